/*
 * Starts a plugin process that serves one shared digitalocean builder.
 */
#include "builder/digitalocean/builder.h"
#include "vardex/plugin/serve.h"

int main() {
  vardex::plugin::ServeBuilder(std::make_shared<digitalocean::Builder>());
  return 0;
}
