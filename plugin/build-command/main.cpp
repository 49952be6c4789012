/*
 * Starts a plugin process that serves one shared build command.
 */
#include "command/build/build.h"
#include "vardex/plugin/serve.h"

int main() {
  vardex::plugin::ServeCommand(std::make_shared<build::Command>());
  return 0;
}
