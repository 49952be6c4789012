/*
 * Starts a plugin process that serves one shared shell provisioner.
 */
#include "provisioner/shell/provisioner.h"
#include "vardex/plugin/serve.h"

int main() {
  vardex::plugin::ServeProvisioner(std::make_shared<shell::Provisioner>());
  return 0;
}
