// JSON text decoded into a record of every field kind the decoder knows.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "confbind/confbind.h"

namespace {

struct Inner {
  std::string Name;
  uint64_t Count = 0;
  void Describe(confbind::Fields& f) {
    f.Field("name", Name);
    f.Field("count", Count);
  }
};

struct Record {
  std::string Text;
  bool Flag = false;
  int64_t Signed = 0;
  uint64_t Unsigned = 0;
  uint32_t Small = 0;
  double Real = 0;
  std::vector<std::string> List;
  std::vector<std::vector<std::string>> Nested;
  std::map<std::string, std::string> Map;
  std::map<std::string, vardex::Value> Raw;
  Inner One;
  std::vector<Inner> Many;
  void Describe(confbind::Fields& f) {
    f.Field("text", Text);
    f.Field("flag", Flag);
    f.Field("signed", Signed);
    f.Field("unsigned", Unsigned);
    f.Field("small", Small);
    f.Field("real", Real);
    f.Field("list", List);
    f.Field("nested", Nested);
    f.Field("map", Map);
    f.Field("raw", Raw);
    f.Field("one", One);
    f.Field("many", Many);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [value, err] = vardex::ParseValue(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err) return 0;
  Record r;
  (void)confbind::Decode(value, &r);
  std::map<std::string, vardex::Value> blocks;
  (void)confbind::Decode(value, &blocks);
  return 0;
}
