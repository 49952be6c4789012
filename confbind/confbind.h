// confbind fills a typed record from a configuration value. A record lists
// its fields in a Describe member:
//
//   struct Config {
//     std::string ISOUrl; int64_t Port = 0; Inner Sub; vardex::Value Raw;
//     void Describe(confbind::Fields& f) {   // declaration order = decode order
//       f.Field("iso_url", ISOUrl);          // the key matched in the map
//       f.Field("Port", Port);               // no declared key: the field's own name
//       f.Field("sub", Sub);                 // nested record (anything with Describe)
//       f.Internal("RawConfig", Raw);        // never written by the decoder
//     }
//   };
//   vardex::Error err = confbind::Decode(value, &cfg);
//
// Each key is looked up exactly, then ignoring case; keys that match no field
// are ignored. A null resets its target to the zero value; lists and maps are
// replaced whole, so decoding several values into one record overlays them.
// All problems are collected into one confbind::Error (a plain error when the
// root itself is wrong). Callers discard the record on any error: it may be
// partly written.
//
// Target kinds: bool, std::string, vardex::Value (takes any value), every
// integer type, confbind::Duration, std::vector<T>, std::map<K, T> and
// records. Any other type compiles but always gives "unsupported type" (a
// null still resets it).
//
// Names used in messages (TypeName<T>() / KindName<T>()):
//   bool "bool", std::string "string", vardex::Value "interface {}" (kind
//   "interface"); int "int", unsigned and confbind::Uint "uint" (records use
//   confbind::Uint for every unsigned field); every other integer type by
//   signedness and width: int8_t "int8", uint16_t "uint16", int64_t and
//   long long "int64", uint64_t "uint64", char32_t "uint32", and so on;
//   confbind::Duration "confbind.Duration" (kind "int64");
//   std::vector "[]T" (kind "slice"), std::map "map[K]V" (kind "map"),
//   records kind "struct"; unsupported: double "float64", float "float32",
//   long double "float128", pointers, smart pointers and std::optional "ptr",
//   std::array and C arrays "array", std::function "func", anything else
//   "struct".
//
// Numbers into integers (never undefined behaviour): integer inputs keep
// their 64-bit two's-complement pattern (-1 into uint64 gives 2^64-1); a
// floating-point input is truncated toward zero and reduced modulo 2^64, so
// -1.0 into uint64 gives 18446744073709551615, 2^63..2^64 into uint64 keep
// their value, and values outside the 64-bit range wrap the same way (2^64
// gives 0). NaN and infinities give 0. The 64-bit pattern is then narrowed
// to the target's width by keeping its low bits (300 into uint8 gives 44).
// There is no range check and no error for such numbers.
//
// Maps of a configuration value always have text keys, so a record never
// meets a map with other keys. Decoding recurses along the target's type;
// only a record that contains itself (through a list or map) follows the
// input further, and values are at most 512 deep (base/value.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace confbind {

// A duration in nanoseconds. Decoded like a signed integer from a number
// (texts such as "5m" are parsed by the components themselves).
struct Duration {
  int64_t Nanoseconds = 0;
  constexpr Duration() = default;
  constexpr Duration(int64_t ns) : Nanoseconds(ns) {}  // NOLINT: implicit on purpose
  constexpr operator int64_t() const { return Nanoseconds; }
};

// The unsigned integer of configuration records: 64 bits, so a number keeps
// its value up to below 2^64 and checks see it as the user gave it. Named
// "uint" in messages. (A type of its own: uint64_t is "uint64".)
using Uint = unsigned long long;
static_assert(sizeof(Uint) == 8 && !std::is_same_v<Uint, uint64_t>);

// The aggregate of every problem one decode met, already flattened. Also
// reachable as confbind::Error; find it with
// std::dynamic_pointer_cast<const confbind::Error>(err).
class DecodeError : public vardex::ErrorValue {
 public:
  explicit DecodeError(std::vector<std::string> errors) : Errors(std::move(errors)) {}
  std::vector<std::string> Errors;
  // "%d error(s) decoding:\n\n" and one "* %s" line per problem.
  std::string Error() const override;
};
using Error = DecodeError;

class Fields;

template <typename T>
concept Record = requires(T& t, Fields& f) {
  t.Describe(f);
};

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
struct IsPtrLike : std::false_type {};
template <typename T>
struct IsPtrLike<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsPtrLike<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsPtrLike<std::weak_ptr<T>> : std::true_type {};
template <typename T>
struct IsPtrLike<std::optional<T>> : std::true_type {};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <typename T>
struct IsFunction : std::false_type {};
template <typename T>
struct IsFunction<std::function<T>> : std::true_type {};

template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
std::string IntegerName() {
  if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_same_v<T, unsigned> || std::is_same_v<T, Uint>)
    return "uint";
  else
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
}

// Message helpers and conversions (confbind.cpp).
std::string InputTypeName(const vardex::Value& input);
std::string InputKindName(const vardex::Value& input);
vardex::Error ExpectedType(const std::string& name, const std::string& target_type, const vardex::Value& input);
vardex::Error Unconvertible(const std::string& name, const std::string& target_type, const vardex::Value& input);
vardex::Error ExpectedMap(const std::string& name, const vardex::Value& input);
vardex::Error ExpectedList(const std::string& name, const vardex::Value& input);
vardex::Error Unsupported(const std::string& name, const std::string& kind);
// Appends an error's problems, flattening an aggregate.
void AppendErrors(std::vector<std::string>& problems, const vardex::Error& err);
vardex::Error Aggregate(std::vector<std::string> problems);
// The 64-bit pattern of a number input; false for a non-number.
bool NumberBits(const vardex::Value& input, uint64_t* bits);
// Finds the entry for key: exact match first, else the first key (in sorted
// order) equal to it under simple case folding.
const vardex::Value* FindKey(const vardex::Value& map, std::string_view key);
std::string FieldName(const std::string& parent, std::string_view key);

}  // namespace detail

template <typename T>
std::string TypeName();
template <typename T>
std::string KindName();

// Handed to a record's Describe; visits its fields in declaration order.
class Fields {
 public:
  template <typename T>
  void Field(std::string_view key, T& target);
  // A field that the decoder never writes, even when its key matches (a
  // null for the whole record still resets it).
  template <typename T>
  void Internal(std::string_view key, T& target);

 private:
  template <typename T>
  friend vardex::Error DecodeAt(const std::string& name, const vardex::Value& input, T& target);
  template <typename T>
  friend void Zero(T& target);

  enum class Mode { kDecode, kZero };
  Fields(Mode mode, const vardex::Value* input, const std::string* parent, std::vector<std::string>* problems)
      : mode_(mode), input_(input), parent_(parent), problems_(problems) {}

  Mode mode_;
  const vardex::Value* input_;
  const std::string* parent_;
  std::vector<std::string>* problems_;
};

// Sets a target to its zero value: false, empty, 0, null, or (for a record)
// every described field zeroed.
template <typename T>
void Zero(T& target) {
  if constexpr (Record<T>) {
    Fields f(Fields::Mode::kZero, nullptr, nullptr, nullptr);
    target.Describe(f);
  } else if constexpr (std::is_same_v<T, vardex::Value>) {
    target = vardex::Value();
  } else if constexpr (std::is_array_v<T>) {
    for (auto& element : target) Zero(element);
  } else if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T>) {
    target = T{};
  }
}

// Decodes input into target under the given name (the empty text at the
// root); returns null, a plain error, or a confbind::Error.
template <typename T>
vardex::Error DecodeAt(const std::string& name, const vardex::Value& input, T& target) {
  using vardex::Value;
  if (input.is_null()) {
    Zero(target);
    return nullptr;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!input.is_boolean()) return detail::ExpectedType(name, TypeName<T>(), input);
    target = input.get<bool>();
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!input.is_string()) return detail::ExpectedType(name, TypeName<T>(), input);
    target = input.get_ref<const std::string&>();
    return nullptr;
  } else if constexpr (std::is_same_v<T, Value>) {
    target = input;
    return nullptr;
  } else if constexpr (detail::kIsInteger<T> || std::is_same_v<T, Duration>) {
    uint64_t bits = 0;
    if (!detail::NumberBits(input, &bits)) return detail::Unconvertible(name, TypeName<T>(), input);
    if constexpr (std::is_same_v<T, Duration>) {
      target = Duration(static_cast<int64_t>(bits));
    } else {
      target = static_cast<T>(bits);  // keeps the low bits (two's complement)
    }
    return nullptr;
  } else if constexpr (detail::IsMap<T>::value) {
    if (!input.is_object()) return detail::ExpectedMap(name, input);
    T fresh;
    std::vector<std::string> problems;
    for (const auto& [key, value] : input.items()) {
      std::string entry = name + "[" + key + "]";
      typename T::key_type k{};
      if (auto err = DecodeAt(entry, Value(key), k)) {
        detail::AppendErrors(problems, err);
        continue;
      }
      typename T::mapped_type v{};
      if (auto err = DecodeAt(entry, value, v)) {
        detail::AppendErrors(problems, err);
        continue;
      }
      fresh.insert_or_assign(std::move(k), std::move(v));
    }
    target = std::move(fresh);
    return detail::Aggregate(std::move(problems));
  } else if constexpr (detail::IsVector<T>::value) {
    if (!input.is_array()) return detail::ExpectedList(name, input);
    T fresh(input.size());
    std::vector<std::string> problems;
    for (size_t i = 0; i < input.size(); ++i) {
      if (auto err = DecodeAt(name + "[" + std::to_string(i) + "]", input[i], fresh[i]))
        detail::AppendErrors(problems, err);
    }
    target = std::move(fresh);
    return detail::Aggregate(std::move(problems));
  } else if constexpr (Record<T>) {
    if (!input.is_object()) return detail::ExpectedMap(name, input);
    std::vector<std::string> problems;
    Fields f(Fields::Mode::kDecode, &input, &name, &problems);
    target.Describe(f);
    return detail::Aggregate(std::move(problems));
  } else {
    return detail::Unsupported(name, KindName<T>());
  }
}

template <typename T>
void Fields::Field(std::string_view key, T& target) {
  if (mode_ == Mode::kZero) {
    Zero(target);
    return;
  }
  const vardex::Value* value = detail::FindKey(*input_, key);
  if (!value) return;
  if (auto err = DecodeAt(detail::FieldName(*parent_, key), *value, target)) detail::AppendErrors(*problems_, err);
}

template <typename T>
void Fields::Internal(std::string_view /*key*/, T& target) {
  if (mode_ == Mode::kZero) Zero(target);
}

// Decodes input into *target. A null or const target gives "val must be
// addressable (a pointer)" and changes nothing.
template <typename T>
vardex::Error Decode(const vardex::Value& input, T* target) {
  if constexpr (std::is_const_v<T>) {
    return vardex::MakeError("val must be addressable (a pointer)");
  } else {
    if (!target) return vardex::MakeError("val must be addressable (a pointer)");
    return DecodeAt(std::string(), input, *target);
  }
}

// A target passed by value or reference is refused: "val must be a pointer".
template <typename T>
requires(!std::is_pointer_v<std::remove_cvref_t<T>>) vardex::Error
    Decode(const vardex::Value& /*input*/, T&& /*target*/) {
  return vardex::MakeError("val must be a pointer");
}

template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, vardex::Value>)
    return "interface {}";
  else if constexpr (std::is_same_v<T, Duration>)
    return "confbind.Duration";
  else if constexpr (detail::kIsInteger<T>)
    return detail::IntegerName<T>();
  else if constexpr (detail::IsVector<T>::value)
    return "[]" + TypeName<typename T::value_type>();
  else if constexpr (detail::IsMap<T>::value)
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  else
    return KindName<T>();
}

template <typename T>
std::string KindName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, vardex::Value>)
    return "interface";
  else if constexpr (std::is_same_v<T, Duration>)
    return "int64";
  else if constexpr (detail::kIsInteger<T>)
    return detail::IntegerName<T>();
  else if constexpr (std::is_floating_point_v<T>)
    return "float" + std::to_string(sizeof(T) * 8);
  else if constexpr (detail::IsVector<T>::value)
    return "slice";
  else if constexpr (detail::IsMap<T>::value)
    return "map";
  else if constexpr (std::is_pointer_v<T> || std::is_member_pointer_v<T> || detail::IsPtrLike<T>::value)
    return "ptr";
  else if constexpr (std::is_array_v<T> || detail::IsStdArray<T>::value)
    return "array";
  else if constexpr (std::is_function_v<T> || detail::IsFunction<T>::value)
    return "func";
  else
    return "struct";
}

}  // namespace confbind
