// User-interface wrappers that only change the text passing through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vardex/core.h"

namespace vardex {

using UiColor = uint64_t;
inline constexpr UiColor UiColorRed = 31;
inline constexpr UiColor UiColorGreen = 32;
inline constexpr UiColor UiColorYellow = 33;
inline constexpr UiColor UiColorBlue = 34;
inline constexpr UiColor UiColorMagenta = 35;
inline constexpr UiColor UiColorCyan = 36;

// Wraps every text in ANSI colour escapes; ErrorColor 0 means red.
class ColoredUi : public Ui {
 public:
  ColoredUi(UiColor color, UiColor error_color, std::shared_ptr<vardex::Ui> ui)
      : Color(color), ErrorColor(error_color), Ui(std::move(ui)) {}
  UiColor Color;
  UiColor ErrorColor;
  std::shared_ptr<vardex::Ui> Ui;

  Result<std::string> Ask(const std::string& query) override;
  void Error(const std::string& message) override;
  void Message(const std::string& message) override;
  void Say(const std::string& message) override;

  static std::string colorize(const std::string& message, UiColor color, bool bold);
};

// Puts "prefix: " in front of every text.
class PrefixedUi : public Ui {
 public:
  PrefixedUi(std::string say_prefix, std::string message_prefix, std::shared_ptr<vardex::Ui> ui)
      : SayPrefix(std::move(say_prefix)), MessagePrefix(std::move(message_prefix)), Ui(std::move(ui)) {}
  std::string SayPrefix;
  std::string MessagePrefix;
  std::shared_ptr<vardex::Ui> Ui;

  Result<std::string> Ask(const std::string& query) override;
  void Error(const std::string& message) override;
  void Message(const std::string& message) override;
  void Say(const std::string& message) override;
};

}  // namespace vardex
