// The error value shared by every layer: a shared pointer to an immutable
// object with a text; null means success.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vardex {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text.
  virtual std::string Error() const = 0;
};

using Error = std::shared_ptr<const ErrorValue>;

// A plain error that is just its text.
class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

inline Error MakeError(std::string text) { return std::make_shared<TextError>(std::move(text)); }

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return MakeError(fmt::format(format, std::forward<Args>(args)...));
}

// The text of an error, empty for success.
inline std::string ErrorText(const Error& err) { return err ? err->Error() : std::string(); }

// A value together with the error of the operation that produced it.
// Structured bindings work: auto [value, err] = op();
template <typename T>
struct Result {
  T value{};
  vardex::Error err;
};

// Several errors reported as one.
class MultiError : public ErrorValue {
 public:
  MultiError() = default;
  explicit MultiError(std::vector<vardex::Error> errors) : Errors(std::move(errors)) {}
  std::vector<vardex::Error> Errors;
  std::string Error() const override;
};

}  // namespace vardex
