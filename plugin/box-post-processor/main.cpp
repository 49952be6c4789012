/*
 * Starts a plugin process that serves one shared drifter post-processor.
 */
#include "post-processor/drifter/post_processor.h"
#include "vardex/plugin/serve.h"

int main() {
  vardex::plugin::ServePostProcessor(std::make_shared<drifter::PostProcessor>());
  return 0;
}
