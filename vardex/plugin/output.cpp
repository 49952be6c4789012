#include "vardex/plugin/output.h"

#include "text/strings.h"

namespace vardex::plugin {

std::optional<std::string> AddressLine(std::string_view out) {
  size_t nl = out.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return std::string(text::TrimSpace(out.substr(0, nl)));
}

std::string AddressToDial(const std::string& line) {
  return line.rfind(":", 0) == 0 ? "127.0.0.1" + line : line;
}

void StderrLines::Add(std::string_view data) {
  piece_.append(data);
  size_t pos = 0;
  while (true) {
    size_t nl = piece_.find('\n', pos);
    if (nl == std::string::npos) break;
    Emit(piece_.substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
  piece_.erase(0, pos);
}

void StderrLines::Flush() {
  if (!piece_.empty()) Emit(piece_);
  piece_.clear();
}

void StderrLines::Emit(const std::string& line) {
  if (line.empty() || line == "\n") return;
  emit_(line);
}

}  // namespace vardex::plugin
