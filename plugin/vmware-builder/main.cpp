/*
 * Starts a plugin process that serves one shared vmware builder.
 */
#include "builder/vmware/builder.h"
#include "vardex/plugin/serve.h"

int main() {
  vardex::plugin::ServeBuilder(std::make_shared<vmware::Builder>());
  return 0;
}
