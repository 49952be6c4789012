#include "vardex/ui.h"

#include <fmt/format.h>

namespace vardex {

std::string ColoredUi::colorize(const std::string& message, UiColor color, bool bold) {
  return fmt::format("\x1b[{};{};40m{}\x1b[0m", bold ? 1 : 0, color, message);
}

Result<std::string> ColoredUi::Ask(const std::string& query) { return Ui->Ask(colorize(query, Color, true)); }

void ColoredUi::Error(const std::string& message) {
  Ui->Error(colorize(message, ErrorColor == 0 ? UiColorRed : ErrorColor, true));
}

void ColoredUi::Message(const std::string& message) { Ui->Message(colorize(message, Color, false)); }

void ColoredUi::Say(const std::string& message) { Ui->Say(colorize(message, Color, true)); }

Result<std::string> PrefixedUi::Ask(const std::string& query) {
  return Ui->Ask(fmt::format("{}: {}", SayPrefix, query));
}

void PrefixedUi::Error(const std::string& message) { Ui->Error(fmt::format("{}: {}", SayPrefix, message)); }

void PrefixedUi::Message(const std::string& message) { Ui->Message(fmt::format("{}: {}", MessagePrefix, message)); }

void PrefixedUi::Say(const std::string& message) { Ui->Say(fmt::format("{}: {}", SayPrefix, message)); }

}  // namespace vardex
