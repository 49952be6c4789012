/*
 * Exercises confbind::Decode, which writes a parsed vardex::Value into C++ records whose Describe
 * method lists their keys and fields. Tests build a value, often from JSON text, decode it into
 * Config or a small record such as One<T>, and compare the fields or the exact error text with
 * what is expected. They cover type names, messages, overlaying, key matching, integer conversion
 * and deep input. Where a test decodes repeatedly into one record, the order of calls matters,
 * because each decode starts from what the previous one left.
 */
#include "confbind/confbind.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using vardex::Value;

// A parse error fails the test, but EXPECT_EQ does not stop it, so the value is still returned and
// the caller goes on with it.
Value Parse(std::string_view text) {
  auto [value, err] = vardex::ParseValue(text);
  EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
  return value;
}

// A record with a single field under the key "f".
template <typename T>
struct One {
  // Value-initialised, so numbers start at zero and pointers at null instead of holding an
  // indeterminate value.
  T F{};
  void Describe(confbind::Fields& f) { f.Field("f", F); }
};

// The problems of decoding {"f": input} into a One<T>.
template <typename T>
std::vector<std::string> Problems(const Value& input) {
  // A new target per call keeps table rows independent. An empty result means the decode
  // succeeded. A root-level error is not a confbind::Error, so it comes back as one marked string
  // that cannot be mistaken for an expected message.
  One<T> target;
  vardex::Error err = confbind::Decode(Value{{"f", input}}, &target);
  if (!err) return {};
  auto agg = std::dynamic_pointer_cast<const confbind::Error>(err);
  if (!agg) return {"not an aggregate: " + err->Error()};
  return agg->Errors;
}

// The keys differ in case on purpose of the messages: a bad Size below "sub" must read 'sub.Size',
// exactly as described here.
struct Inner {
  std::string Name;
  int64_t Size = 0;
  void Describe(confbind::Fields& f) {
    f.Field("name", Name);
    f.Field("Size", Size);
  }
};

// Describe fixes two things the tests depend on: the key of each member, which need not resemble
// its name (ISOUrl is "iso_url"), and the order in which problems are reported.
struct Config {
  std::string ISOUrl;
  int64_t Port = 22;  // a default initialiser is not the zero value
  uint64_t Count = 0;
  bool Debug = false;
  std::vector<std::string> BootCommand;
  std::map<std::string, std::string> Vars;
  Inner Sub;
  std::vector<Inner> Disks;
  confbind::Duration Timeout;
  Value Any;
  Value Raw;
  void Describe(confbind::Fields& f) {
    f.Field("iso_url", ISOUrl);
    f.Field("Port", Port);
    f.Field("count", Count);
    f.Field("vardex_debug", Debug);
    f.Field("boot_command", BootCommand);
    f.Field("vars", Vars);
    f.Field("sub", Sub);
    f.Field("disks", Disks);
    f.Field("timeout", Timeout);
    f.Field("any", Any);
    // Internal, unlike Field, means that an input key "RawConfig" neither writes Raw nor reports a
    // problem. A null root still clears it.
    f.Internal("RawConfig", Raw);
  }
};

// TypeName is the name that messages show and KindName the broader class behind it: Duration has
// the type "confbind.Duration" but the kind "int64". Both int64_t and long long are listed because
// they can be distinct C++ types of the same width, and they must still get the same name.
TEST(ConfbindNames, TargetTypeAndKindNames) {
  struct Row {
    std::string type, kind, want_type, want_kind;
  };
  // The Inner row asks for KindName in both columns, so the table pins down nothing about the
  // TypeName of a record.
  std::vector<Row> rows = {
      {confbind::TypeName<bool>(), confbind::KindName<bool>(), "bool", "bool"},
      {confbind::TypeName<std::string>(), confbind::KindName<std::string>(), "string", "string"},
      {confbind::TypeName<Value>(), confbind::KindName<Value>(), "interface {}", "interface"},
      {confbind::TypeName<int>(), confbind::KindName<int>(), "int", "int"},
      {confbind::TypeName<unsigned>(), confbind::KindName<unsigned>(), "uint", "uint"},
      {confbind::TypeName<confbind::Uint>(), confbind::KindName<confbind::Uint>(), "uint", "uint"},
      {confbind::TypeName<int8_t>(), confbind::KindName<int8_t>(), "int8", "int8"},
      {confbind::TypeName<int16_t>(), confbind::KindName<int16_t>(), "int16", "int16"},
      {confbind::TypeName<int64_t>(), confbind::KindName<int64_t>(), "int64", "int64"},
      {confbind::TypeName<long long>(), confbind::KindName<long long>(), "int64", "int64"},
      {confbind::TypeName<uint8_t>(), confbind::KindName<uint8_t>(), "uint8", "uint8"},
      {confbind::TypeName<uint16_t>(), confbind::KindName<uint16_t>(), "uint16", "uint16"},
      {confbind::TypeName<uint64_t>(), confbind::KindName<uint64_t>(), "uint64", "uint64"},
      {confbind::TypeName<confbind::Duration>(), confbind::KindName<confbind::Duration>(), "confbind.Duration",
       "int64"},
      {confbind::TypeName<std::vector<std::string>>(), confbind::KindName<std::vector<std::string>>(), "[]string",
       "slice"},
      {confbind::TypeName<std::map<std::string, int>>(), confbind::KindName<std::map<std::string, int>>(),
       "map[string]int", "map"},
      {confbind::TypeName<double>(), confbind::KindName<double>(), "float64", "float64"},
      {confbind::TypeName<float>(), confbind::KindName<float>(), "float32", "float32"},
      {confbind::TypeName<int*>(), confbind::KindName<int*>(), "ptr", "ptr"},
      {confbind::TypeName<std::shared_ptr<int>>(), confbind::KindName<std::shared_ptr<int>>(), "ptr", "ptr"},
      {confbind::TypeName<std::array<int, 2>>(), confbind::KindName<std::array<int, 2>>(), "array", "array"},
      {confbind::KindName<Inner>(), confbind::KindName<Inner>(), "struct", "struct"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].type, rows[i].want_type) << "row " << i;
    EXPECT_EQ(rows[i].kind, rows[i].want_kind) << "row " << i;
  }
}

// The wording depends on the target. Strings and bools name the source type, integers add
// "unconvertible", and lists and maps name the source kind, so a JSON array is 'slice' there and
// '[]interface {}' elsewhere. Unsupported targets mention neither the source nor any quotes.
TEST(ConfbindMessages, ExactTextsPerTargetKind) {
  struct Row {
    std::vector<std::string> got;
    std::string want;
  };
  // Map keys are checked like values: {"1":"a"} read into a map with int64_t keys fails at 'f[1]',
  // because the key arrives as the string "1" and strings are not converted to numbers.
  std::vector<Row> rows = {
      {Problems<std::string>(Value(5.0)), "'f' expected type 'string', got 'float64'"},
      {Problems<std::string>(Parse("{}")), "'f' expected type 'string', got 'map[string]interface {}'"},
      {Problems<bool>(Value("true")), "'f' expected type 'bool', got 'string'"},
      {Problems<bool>(Parse("[true]")), "'f' expected type 'bool', got '[]interface {}'"},
      // Integers that were never normalised keep their own type names.
      {Problems<std::string>(Value(int64_t{5})), "'f' expected type 'string', got 'int64'"},
      {Problems<std::string>(Value(uint64_t{5})), "'f' expected type 'string', got 'uint64'"},
      {Problems<unsigned>(Value("12")), "'f' expected type 'uint', got unconvertible type 'string'"},
      {Problems<confbind::Uint>(Value("12")), "'f' expected type 'uint', got unconvertible type 'string'"},
      {Problems<int>(Value(true)), "'f' expected type 'int', got unconvertible type 'bool'"},
      {Problems<int64_t>(Parse("[1]")), "'f' expected type 'int64', got unconvertible type '[]interface {}'"},
      {Problems<uint8_t>(Parse("{}")), "'f' expected type 'uint8', got unconvertible type 'map[string]interface {}'"},
      {Problems<confbind::Duration>(Value("5m")),
       "'f' expected type 'confbind.Duration', got unconvertible type 'string'"},
      {Problems<std::vector<std::string>>(Value("a")), "'f': source data must be an array or slice, got string"},
      {Problems<std::vector<int>>(Parse("{}")), "'f': source data must be an array or slice, got map"},
      {Problems<std::map<std::string, std::string>>(Parse("[]")), "'f' expected a map, got 'slice'"},
      {Problems<std::map<std::string, int>>(Value(1.0)), "'f' expected a map, got 'float64'"},
      {Problems<Inner>(Value("x")), "'f' expected a map, got 'string'"},
      {Problems<Inner>(Value(false)), "'f' expected a map, got 'bool'"},
      {Problems<std::map<int64_t, std::string>>(Parse(R"({"1":"a"})")),
       "'f[1]' expected type 'int64', got unconvertible type 'string'"},
      {Problems<double>(Value(1.5)), "f: unsupported type: float64"},
      {Problems<float>(Value(1.5)), "f: unsupported type: float32"},
      {Problems<std::array<int, 2>>(Parse("[1,2]")), "f: unsupported type: array"},
      {Problems<std::shared_ptr<std::string>>(Value("x")), "f: unsupported type: ptr"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // This has to be an ASSERT: with an empty list, reading got[0] on the next line would be
    // undefined behaviour.
    ASSERT_EQ(rows[i].got.size(), 1u) << "row " << i;
    EXPECT_EQ(rows[i].got[0], rows[i].want) << "row " << i;
  }
  // An any-value target takes everything.
  for (const char* text : {"true", "1.5", "\"x\"", "[1,[2]]", R"({"a":{"b":null}})"}) {
    // Comparing with a second parse of the same text shows that nested content survives unchanged,
    // including the null inside the inner map.
    One<Value> target;
    EXPECT_EQ(confbind::Decode(Value{{"f", Parse(text)}}, &target), nullptr) << text;
    EXPECT_EQ(target.F, Parse(text)) << text;
  }
}

TEST(ConfbindMessages, AggregateTextNamesAndOrder) {
  // One call has to collect all five problems, so decoding goes on after a bad value. They come
  // out in the order of Config::Describe, not of the text: vars precedes sub and disks although
  // the input writes it after them. unknown_key adds no problem.
  Config cfg;
  Value input = Parse(R"({
    "iso_url": 5,
    "boot_command": ["a", 1, "c"],
    "sub": {"name": "n", "Size": "big"},
    "disks": [{"name": "d0"}, {"name": true}],
    "vars": {"k": ["x"]},
    "unknown_key": 1
  })");
  vardex::Error err = confbind::Decode(input, &cfg);
  ASSERT_NE(err, nullptr);
  // A path grows by a key or an index at each level. Indexes count from zero, so the second disk's
  // name is 'disks[1].name', and a map entry shows its key, as in 'vars[k]'.
  EXPECT_EQ(err->Error(),
            "5 error(s) decoding:\n\n"
            "* 'iso_url' expected type 'string', got 'float64'\n"
            "* 'boot_command[1]' expected type 'string', got 'float64'\n"
            "* 'vars[k]' expected type 'string', got '[]interface {}'\n"
            "* 'sub.Size' expected type 'int64', got unconvertible type 'string'\n"
            "* 'disks[1].name' expected type 'string', got 'bool'");
  auto agg = std::dynamic_pointer_cast<const confbind::Error>(err);
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->Errors.size(), 5u);
  // What decoded cleanly was written: the list is replaced, the bad element zero.
  EXPECT_EQ(cfg.BootCommand, (std::vector<std::string>{"a", "", "c"}));
  // A failed field does not undo its siblings: Name is kept although Size was bad. A failed map
  // entry is dropped, whereas a failed list element above stays as a zero so that later elements
  // keep their index.
  EXPECT_EQ(cfg.Sub.Name, "n");
  EXPECT_TRUE(cfg.Vars.empty());
  ASSERT_EQ(cfg.Disks.size(), 2u);
  EXPECT_EQ(cfg.Disks[0].Name, "d0");

  // The heading keeps the form "error(s)" even for a count of one.
  EXPECT_EQ(confbind::DecodeError({"x"}).Error(), "1 error(s) decoding:\n\n* x");
}

// A problem at the root has no field to name, so it is returned as a plain error and not as a
// confbind::Error aggregate. Its path is empty, which is why some texts begin with '' or with a
// bare colon.
TEST(ConfbindMessages, RootProblemsArePlainErrors) {
  struct Row {
    vardex::Error err;
    std::string want;
  };
  Config cfg;
  cfg.ISOUrl = "kept";
  const Config* const_cfg = &cfg;
  Config* null_cfg = nullptr;
  double number = 0;
  std::vector<std::string> list;
  Value input = Parse(R"({"iso_url": "changed"})");
  // A non-pointer and a literal nullptr get "must be a pointer", while a pointer to const and a
  // typed null pointer are pointers that cannot be written through and get the "addressable" text.
  // The last two rows show that a root which is not a record is checked by the rules for its own
  // type.
  std::vector<Row> rows = {
      {confbind::Decode(input, cfg), "val must be a pointer"},
      {confbind::Decode(input, Config{}), "val must be a pointer"},
      {confbind::Decode(input, nullptr), "val must be a pointer"},
      {confbind::Decode(input, const_cfg), "val must be addressable (a pointer)"},
      {confbind::Decode(input, null_cfg), "val must be addressable (a pointer)"},
      {confbind::Decode(Parse("[1]"), &cfg), "'' expected a map, got 'slice'"},
      {confbind::Decode(Value("x"), &cfg), "'' expected a map, got 'string'"},
      {confbind::Decode(input, &number), ": unsupported type: float64"},
      {confbind::Decode(input, &list), "'': source data must be an array or slice, got map"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_NE(rows[i].err, nullptr) << "row " << i;
    EXPECT_EQ(rows[i].err->Error(), rows[i].want) << "row " << i;
    EXPECT_EQ(std::dynamic_pointer_cast<const confbind::Error>(rows[i].err), nullptr) << "row " << i;
  }
  // The calls above ran while the table was being built, and several offered "changed" for
  // iso_url. The old text shows that a refused target is left unwritten.
  EXPECT_EQ(cfg.ISOUrl, "kept");

  // One problem below the root is still an aggregate.
  auto err = confbind::Decode(Parse(R"({"Port": "x"})"), &cfg);
  ASSERT_NE(std::dynamic_pointer_cast<const confbind::Error>(err), nullptr);
  EXPECT_EQ(err->Error(), "1 error(s) decoding:\n\n* 'Port' expected type 'int64', got unconvertible type 'string'");
}

TEST(ConfbindOverlay, LaterValuesChangeOnlyTheirKeys) {
  // Three inputs go into one record in turn. A key that an input does not mention keeps its
  // earlier value, so iso_url and Port still come from entry after the other two decodes, and
  // Debug comes from core alone.
  Config cfg;
  Value entry = Parse(R"({
    "iso_url": "http://a/x.iso", "Port": 2222, "boot_command": ["a", "b", "c"],
    "vars": {"k1": "v1", "k2": "v2"}, "sub": {"name": "n", "Size": 3}, "timeout": 5e9,
    "any": {"deep": [1]}
  })");
  Value override_ = Parse(R"({"boot_command": ["z"], "vars": {"k3": "v3"}, "sub": {"Size": 4}})");
  Value core = Parse(R"({"vardex_debug": true})");
  for (const Value* v : {&entry, &override_, &core}) ASSERT_EQ(confbind::Decode(*v, &cfg), nullptr);

  EXPECT_EQ(cfg.ISOUrl, "http://a/x.iso");
  EXPECT_EQ(cfg.Port, 2222);
  EXPECT_TRUE(cfg.Debug);
  EXPECT_EQ(cfg.BootCommand, std::vector<std::string>{"z"});                // replaced, not merged
  EXPECT_EQ(cfg.Vars, (std::map<std::string, std::string>{{"k3", "v3"}}));  // replaced, not merged
  EXPECT_EQ(cfg.Sub.Name, "n");                                             // a record is overlaid
  EXPECT_EQ(cfg.Sub.Size, 4);
  // The number 5e9 is taken as nanoseconds, that is five seconds.
  EXPECT_EQ(cfg.Timeout, 5'000'000'000);
  EXPECT_EQ(cfg.Any, Parse(R"({"deep": [1]})"));
}

TEST(ConfbindOverlay, NullResetsToZeroValue) {
  // The first decode fills the fields so that the second, made up of nulls, has something to
  // clear. Null and absent differ: an absent key leaves the field alone, a null one sets it to the
  // zero of its type.
  Config cfg;
  ASSERT_EQ(confbind::Decode(Parse(R"({
    "iso_url": "u", "Port": 1, "count": 2, "vardex_debug": true, "boot_command": ["a"],
    "vars": {"k": "v"}, "sub": {"name": "n", "Size": 3}, "disks": [{}], "timeout": 7, "any": 1
  })"),
                             &cfg),
            nullptr);
  ASSERT_EQ(confbind::Decode(Parse(R"({
    "iso_url": null, "Port": null, "count": null, "vardex_debug": null, "boot_command": null,
    "vars": null, "sub": null, "disks": null, "timeout": null, "any": null
  })"),
                             &cfg),
            nullptr);
  EXPECT_EQ(cfg.ISOUrl, "");
  EXPECT_EQ(cfg.Port, 0);  // zero, not the default initialiser
  EXPECT_EQ(cfg.Count, 0u);
  EXPECT_FALSE(cfg.Debug);
  EXPECT_TRUE(cfg.BootCommand.empty());
  EXPECT_TRUE(cfg.Vars.empty());
  EXPECT_EQ(cfg.Sub.Name, "");
  EXPECT_EQ(cfg.Sub.Size, 0);
  EXPECT_TRUE(cfg.Disks.empty());
  EXPECT_EQ(cfg.Timeout, 0);
  EXPECT_TRUE(cfg.Any.is_null());

  // Null elements and entries are zero values; a null unsupported field is reset without a problem.
  One<std::vector<int64_t>> list;
  // The null keeps its place in the list: [1, null, 3] gives three elements, with 3 still at index
  // 2.
  EXPECT_EQ(confbind::Decode(Parse(R"({"f": [1, null, 3]})"), &list), nullptr);
  EXPECT_EQ(list.F, (std::vector<int64_t>{1, 0, 3}));
  One<double> number;
  number.F = 2.5;
  // Any number here would be reported as "unsupported type: float64"; a null only needs the zero
  // value, so it works for a type that cannot be decoded.
  EXPECT_EQ(confbind::Decode(Parse(R"({"f": null})"), &number), nullptr);
  EXPECT_EQ(number.F, 0.0);

  // A null root zeroes every described field.
  cfg.ISOUrl = "u";
  cfg.Port = 22;
  // Raw is filled as well, because a null root clears even the Internal field, which no input key
  // can reach.
  cfg.Raw = 1.0;
  EXPECT_EQ(confbind::Decode(Value(), &cfg), nullptr);
  EXPECT_EQ(cfg.ISOUrl, "");
  EXPECT_EQ(cfg.Port, 0);
  EXPECT_TRUE(cfg.Raw.is_null());
}

TEST(ConfbindOverlay, InternalFieldsAndUnknownKeys) {
  Config cfg;
  // Raw gets content of its own first, so that a write would be noticed. Neither the exact key nor
  // its lower-case spelling may change it, and like the unknown key they cause no error.
  cfg.Raw = Parse(R"({"own": 1})");
  ASSERT_EQ(confbind::Decode(Parse(R"({"RawConfig": "x", "rawconfig": 2, "nothing_here": [1], "iso_url": "u"})"), &cfg),
            nullptr);
  EXPECT_EQ(cfg.Raw, Parse(R"({"own": 1})"));
  EXPECT_EQ(cfg.ISOUrl, "u");
}

TEST(ConfbindOverlay, MapKeepsCleanEntriesAfterProblems) {
  One<std::map<std::string, int64_t>> target;
  // "old" must be gone afterwards even though the decode reports a problem: the new map holds just
  // the entries that decoded, and the previous content is neither kept nor merged in.
  target.F = {{"old", 1}};
  auto err = confbind::Decode(Parse(R"({"f": {"a": 1, "b": "x", "c": 3}})"), &target);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "1 error(s) decoding:\n\n* 'f[b]' expected type 'int64', got unconvertible type 'string'");
  EXPECT_EQ(target.F, (std::map<std::string, int64_t>{{"a", 1}, {"c", 3}}));
}

TEST(ConfbindCase, ExactKeyFirstThenFolded) {
  // The three keys are capitalised, lower-case and non-ASCII. The last one shows that case folding
  // reaches beyond ASCII, since "ÄRGER" has to match "ärger".
  struct Entry {
    std::string Type;
    std::string Name;
    std::string Umlaut;
    void Describe(confbind::Fields& f) {
      f.Field("Type", Type);
      f.Field("name", Name);
      f.Field("ärger", Umlaut);
    }
  };
  struct Row {
    const char* input;
    std::string type, name, umlaut;
  };
  // In the first two rows both input keys match "Type" when case is ignored, yet the exact
  // spelling wins on whichever side of the other it sorts. In the fifth row no key is exactly
  // "name", so the first in sorted order is taken: 'N' (0x4E) comes before 'n' (0x6E), which gives
  // "first".
  std::vector<Row> rows = {
      {R"({"type": "lower", "Type": "exact"})", "exact", "", ""},
      {R"({"Type": "exact", "TYPE": "upper"})", "exact", "", ""},
      {R"({"TYPE": "upper"})", "upper", "", ""},
      {R"({"NAME": "n", "tYpE": "t"})", "t", "n", ""},
      {R"({"NAME": "first", "nAME": "second"})", "", "first", ""},  // sorted key order
      {R"({"ÄRGER": "u"})", "", "", "u"},
      {R"({"names": "x", "nam": "y"})", "", "", ""},  // not a prefix match
  };
  for (const auto& row : rows) {
    // A new Entry for each row, because an unmatched key leaves its field untouched and a shared
    // record would carry values into the next row.
    Entry e;
    ASSERT_EQ(confbind::Decode(Parse(row.input), &e), nullptr) << row.input;
    EXPECT_EQ(e.Type, row.type) << row.input;
    EXPECT_EQ(e.Name, row.name) << row.input;
    EXPECT_EQ(e.Umlaut, row.umlaut) << row.input;
  }
  // A message names the field by its key, not by the map's spelling.
  Entry e;
  auto err = confbind::Decode(Parse(R"({"TYPE": 5})"), &e);
  EXPECT_EQ(vardex::ErrorText(err), "1 error(s) decoding:\n\n* 'Type' expected type 'string', got 'float64'");
}

TEST(ConfbindIntegers, ConversionsAtTheEdges) {
  // Both powers of two are exact as doubles. Just below 2^64 doubles lie 2048 apart and just above
  // it 4096 apart, so the offsets in the rows are the smallest steps that can be represented
  // there.
  const double two63 = 9223372036854775808.0;
  const double two64 = 18446744073709551616.0;
  const int64_t min64 = std::numeric_limits<int64_t>::min();
  const uint64_t max_u64 = std::numeric_limits<uint64_t>::max();
  // One input and what each target width must hold. The fraction is cut toward zero, then the low
  // bits are kept: 300 = 256 + 44 leaves 44 in a uint8_t, and 200 read as int8_t is 200 - 256 =
  // -56. For -3.9 the result is -3, whose unsigned 64-bit pattern is max_u64 - 2 and whose low
  // byte is 253.
  struct Row {
    Value input;
    int64_t i64;
    uint64_t u64;
    int i32;
    uint8_t u8;
    int8_t i8;
  };
  // 1e19 exceeds the int64_t range, so its signed reading is 1e19 - 2^64 = -8446744073709551616.
  // Its low 32 bits are 2313682944, which as an int is 2313682944 - 2^32 = -1981284352, and its
  // low byte is 0. NaN and the infinities give 0 by rule, while the largest double gives 0 by
  // wrapping, being a multiple of 2^64.
  std::vector<Row> rows = {
      {Value(0.0), 0, 0, 0, 0, 0},
      {Value(3.9), 3, 3, 3, 3, 3},
      {Value(-3.9), -3, max_u64 - 2, -3, 253, -3},
      {Value(0.5), 0, 0, 0, 0, 0},
      {Value(-0.5), 0, 0, 0, 0, 0},
      {Value(-1.0), -1, max_u64, -1, 255, -1},
      {Value(300.0), 300, 300, 300, 44, 44},
      {Value(200.0), 200, 200, 200, 200, -56},
      {Value(4294967297.0), 4294967297, 4294967297, 1, 1, 1},
      {Value(1e19), -8446744073709551616, 10000000000000000000u, -1981284352, 0, 0},
      {Value(two63), min64, uint64_t{1} << 63, 0, 0, 0},
      {Value(-two63), min64, uint64_t{1} << 63, 0, 0, 0},
      {Value(two64 - 2048), -2048, max_u64 - 2047, -2048, 0, 0},
      // Outside the 64-bit range the truncated value wraps modulo 2^64.
      {Value(two64), 0, 0, 0, 0, 0},
      {Value(two64 + 4096), 4096, 4096, 4096, 0, 0},
      {Value(-two64 - 4096), -4096, max_u64 - 4095, -4096, 0, 0},
      {Value(std::nan("")), 0, 0, 0, 0, 0},
      {Value(std::numeric_limits<double>::infinity()), 0, 0, 0, 0, 0},
      {Value(-std::numeric_limits<double>::infinity()), 0, 0, 0, 0, 0},
      {Value(std::numeric_limits<double>::max()), 0, 0, 0, 0, 0},
      // Integer inputs keep their two's-complement pattern.
      {Value(int64_t{-1}), -1, max_u64, -1, 255, -1},
      {Value(max_u64), -1, max_u64, -1, 255, -1},
      {Value(int64_t{257}), 257, 257, 257, 1, 1},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    struct Targets {
      // The starting value 7 appears in no row, so a field that was skipped cannot pass for one
      // that was correctly set to 0.
      int64_t I64 = 7;
      uint64_t U64 = 7;
      confbind::Uint U = 7;  // the records' unsigned fields
      int I32 = 7;
      uint8_t U8 = 7;
      int8_t I8 = 7;
      confbind::Duration D = 7;
      void Describe(confbind::Fields& f) {
        f.Field("i64", I64);
        f.Field("u64", U64);
        f.Field("u", U);
        f.Field("i32", I32);
        f.Field("u8", U8);
        f.Field("i8", I8);
        f.Field("d", D);
      }
    } t;
    // The same input goes to all seven targets in one decode. U is compared with the u64 column
    // and D with the i64 column, so Uint has to be 64 bits wide although its type name is just
    // "uint".
    Value input = {{"i64", row.input}, {"u64", row.input}, {"u", row.input}, {"i32", row.input},
                   {"u8", row.input},  {"i8", row.input},  {"d", row.input}};
    ASSERT_EQ(confbind::Decode(input, &t), nullptr) << "row " << i;
    EXPECT_EQ(t.I64, row.i64) << "row " << i;
    EXPECT_EQ(t.U64, row.u64) << "row " << i;
    EXPECT_EQ(t.U, row.u64) << "row " << i;
    EXPECT_EQ(t.I32, row.i32) << "row " << i;
    EXPECT_EQ(t.U8, row.u8) << "row " << i;
    EXPECT_EQ(t.I8, row.i8) << "row " << i;
    EXPECT_EQ(t.D.Nanoseconds, row.i64) << "row " << i;
  }
}

TEST(ConfbindDepth, RecursionFollowsTheTargetNotTheInput) {
  // 512 lists nested in each other, far deeper than any target type below.
  std::string deep = std::string(512, '[') + std::string(512, ']');
  Value input = Parse(deep);
  // A list of lists of integers reads two levels; the third is one problem.
  One<std::vector<std::vector<int>>> nested;
  auto err = confbind::Decode(Value{{"f", input}}, &nested);
  // Decoding stops at f[0][0], where the target wants an int and meets another list. The levels
  // beneath are not visited, so there is one problem and not hundreds.
  EXPECT_EQ(vardex::ErrorText(err),
            "1 error(s) decoding:\n\n* 'f[0][0]' expected type 'int', got unconvertible type '[]interface {}'");
  // An any-value target takes the whole value.
  One<Value> any;
  ASSERT_EQ(confbind::Decode(Value{{"f", input}}, &any), nullptr);
  EXPECT_EQ(any.F, input);
}

}  // namespace
