/*
 * Starts a plugin process that serves one shared virtualbox builder.
 */
#include "builder/virtualbox/builder.h"
#include "vardex/plugin/serve.h"

int main() {
  vardex::plugin::ServeBuilder(std::make_shared<virtualbox::Builder>());
  return 0;
}
