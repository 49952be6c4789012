// The commands' option parser over arguments the fuzzer makes (cut at each
// NUL byte), with the build command's flags.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t nul; (nul = in.find('\0')) != std::string_view::npos; in.remove_prefix(nul + 1))
    args.emplace_back(in.substr(0, nul));
  args.emplace_back(in);

  bool debug = false;
  cli::StringList except, only;
  cli::FlagSet flags("build");
  int usage = 0, complaints = 0;
  flags.Usage = [&] { ++usage; };
  flags.Complain = [&](const std::string& line) {
    if (line.empty() || line.back() != '\n') __builtin_trap();
    ++complaints;
  };
  flags.Bool("debug", &debug, "debug mode for builds");
  flags.List("except", &except, "build all builds except these");
  flags.List("only", &only, "only build the given builds by name");
  auto err = flags.Parse(args);
  if (err) {
    // A failure always shows the usage; every failure but a request for help complains first.
    if (usage != 1 || complaints > 1) __builtin_trap();
    return 0;
  }
  if (usage || complaints) __builtin_trap();
  // What is left is the tail of the arguments.
  const auto& rest = flags.Args();
  if (rest.size() > args.size() || !std::equal(rest.begin(), rest.end(), args.end() - rest.size())) __builtin_trap();
  if (only.String().size() > size || except.String().size() > size) __builtin_trap();
  return 0;
}
