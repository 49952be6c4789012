// Text templates parsed and executed over a small data map, and durations.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/duration.h"
#include "text/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)text::ParseDuration(in);
  auto [tpl, err] = text::Template::Parse("fuzz", in);
  if (err) return 0;
  static const vardex::Value kData = {
      {"Name", "vardex"}, {"Count", 3.0}, {"Flag", true}, {"List", {"a", "b"}}, {"Map", {{"k", "v"}}}};
  (void)tpl.Execute(kData);
  return 0;
}
