// What the launcher reads from a plugin: the input cut at each NUL byte is
// standard output first, then the reads of standard error, an empty one
// standing for a pause in which the pending piece is logged on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/socket.h"
#include "vardex/plugin/output.h"

namespace {

std::string WithoutLineEnds(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\n') out += c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view out = in.substr(0, nul);
  if (auto line = vardex::plugin::AddressLine(out)) {
    if (line->find('\n') != std::string::npos) __builtin_trap();
    (void)base::SplitHostPort(vardex::plugin::AddressToDial(*line));
  }
  if (nul == std::string_view::npos) return 0;
  in.remove_prefix(nul + 1);

  std::string logged, written;
  vardex::plugin::StderrLines lines([&](const std::string& line) {
    // One line each, never an empty one, with its line end only at its end.
    size_t nl = line.find('\n');
    if (line.empty() || line == "\n" || (nl != std::string::npos && nl + 1 != line.size())) __builtin_trap();
    logged += line;
  });
  while (true) {
    nul = in.find('\0');
    std::string_view read = in.substr(0, nul);
    written += read;
    if (read.empty())
      lines.Flush();
    else
      lines.Add(read);
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  lines.Flush();
  // Nothing is lost but empty lines.
  if (lines.Pending() || WithoutLineEnds(logged) != WithoutLineEnds(written)) __builtin_trap();
  return 0;
}
