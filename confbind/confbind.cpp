#include "confbind/confbind.h"

#include <locale.h>
#include <wctype.h>

#include <cmath>

#include <fmt/format.h>

namespace confbind {

std::string DecodeError::Error() const {
  std::string lines;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i) lines += '\n';
    lines += "* " + Errors[i];
  }
  return fmt::format("{} error(s) decoding:\n\n{}", Errors.size(), lines);
}

namespace detail {
namespace {

// Decodes one UTF-8 sequence at s[*i]; an invalid byte stands for itself,
// kept apart from real code points by a negative value.
int32_t NextRune(std::string_view s, size_t* i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(*i);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 1) {
    ++*i;
    return b;
  }
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return -static_cast<int32_t>(b) - 1;
  }
  int32_t rune = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char c = byte(*i + k);
    if ((c & 0xC0) != 0x80) {
      ++*i;
      return -static_cast<int32_t>(b) - 1;
    }
    rune = (rune << 6) | (c & 0x3F);
  }
  *i += len;
  return rune;
}

// Case mappings of the C.UTF-8 locale, kept apart from the global locale;
// null when the system lacks it (then only ASCII letters fold).
locale_t FoldLocale() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool RuneEqualFold(int32_t a, int32_t b) {
  if (a == b) return true;
  if (a < 0 || b < 0) return false;
  if (a < 0x80 && b < 0x80) {
    auto lower = [](int32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return lower(a) == lower(b);
  }
  locale_t loc = FoldLocale();
  if (!loc) return false;
  return ::towlower_l(static_cast<wint_t>(a), loc) == ::towlower_l(static_cast<wint_t>(b), loc) ||
         ::towupper_l(static_cast<wint_t>(a), loc) == ::towupper_l(static_cast<wint_t>(b), loc);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (!RuneEqualFold(NextRune(a, &i), NextRune(b, &j))) return false;
  }
  return i == a.size() && j == b.size();
}

// Truncates toward zero and reduces modulo 2^64; NaN and infinities give 0.
uint64_t DoubleBits(double d) {
  if (!std::isfinite(d)) return 0;
  constexpr double kTwo64 = 18446744073709551616.0;
  double r = std::fmod(std::trunc(d), kTwo64);  // exact, |r| < 2^64
  if (r >= 0) return static_cast<uint64_t>(r);
  return uint64_t{0} - static_cast<uint64_t>(-r);
}

}  // namespace

std::string InputKindName(const vardex::Value& input) {
  switch (input.type()) {
    case vardex::Value::value_t::boolean:
      return "bool";
    case vardex::Value::value_t::number_float:
      return "float64";
    case vardex::Value::value_t::number_integer:
      return "int64";
    case vardex::Value::value_t::number_unsigned:
      return "uint64";
    case vardex::Value::value_t::string:
      return "string";
    case vardex::Value::value_t::array:
      return "slice";
    case vardex::Value::value_t::object:
      return "map";
    default:
      return "invalid";
  }
}

std::string InputTypeName(const vardex::Value& input) {
  // Lists and maps have type names of their own; other values are named by kind.
  if (input.is_array()) return "[]interface {}";
  if (input.is_object()) return "map[string]interface {}";
  return InputKindName(input);
}

vardex::Error ExpectedType(const std::string& name, const std::string& target_type, const vardex::Value& input) {
  return vardex::Errorf("'{}' expected type '{}', got '{}'", name, target_type, InputTypeName(input));
}

vardex::Error Unconvertible(const std::string& name, const std::string& target_type, const vardex::Value& input) {
  return vardex::Errorf("'{}' expected type '{}', got unconvertible type '{}'", name, target_type,
                        InputTypeName(input));
}

vardex::Error ExpectedMap(const std::string& name, const vardex::Value& input) {
  return vardex::Errorf("'{}' expected a map, got '{}'", name, InputKindName(input));
}

vardex::Error ExpectedList(const std::string& name, const vardex::Value& input) {
  return vardex::Errorf("'{}': source data must be an array or slice, got {}", name, InputKindName(input));
}

vardex::Error Unsupported(const std::string& name, const std::string& kind) {
  return vardex::Errorf("{}: unsupported type: {}", name, kind);
}

void AppendErrors(std::vector<std::string>& problems, const vardex::Error& err) {
  if (auto agg = std::dynamic_pointer_cast<const DecodeError>(err)) {
    problems.insert(problems.end(), agg->Errors.begin(), agg->Errors.end());
  } else {
    problems.push_back(err->Error());
  }
}

vardex::Error Aggregate(std::vector<std::string> problems) {
  if (problems.empty()) return nullptr;
  return std::make_shared<DecodeError>(std::move(problems));
}

bool NumberBits(const vardex::Value& input, uint64_t* bits) {
  switch (input.type()) {
    case vardex::Value::value_t::number_integer:
      *bits = static_cast<uint64_t>(input.get<int64_t>());
      return true;
    case vardex::Value::value_t::number_unsigned:
      *bits = input.get<uint64_t>();
      return true;
    case vardex::Value::value_t::number_float:
      *bits = DoubleBits(input.get<double>());
      return true;
    default:
      return false;
  }
}

const vardex::Value* FindKey(const vardex::Value& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it != map.end()) return &*it;
  for (auto entry = map.begin(); entry != map.end(); ++entry) {
    if (EqualFold(entry.key(), key)) return &entry.value();
  }
  return nullptr;
}

std::string FieldName(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string name = parent;
  name += '.';
  name.append(key);
  return name;
}

}  // namespace detail
}  // namespace confbind
