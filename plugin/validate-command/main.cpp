/*
 * Starts a plugin process that serves one shared validate command.
 */
#include "command/validate/validate.h"
#include "vardex/plugin/serve.h"

int main() {
  vardex::plugin::ServeCommand(std::make_shared<validate::Command>());
  return 0;
}
