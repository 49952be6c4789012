/*
 * Starts a plugin process that serves one shared amazonebs builder.
 */
#include "builder/amazonebs/builder.h"
#include "vardex/plugin/serve.h"

int main() {
  vardex::plugin::ServeBuilder(std::make_shared<amazonebs::Builder>());
  return 0;
}
