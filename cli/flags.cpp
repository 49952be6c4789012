/*
 * Parses command-line options into variables that the caller owns. Bool and List record a name
 * with a pointer to its target, and Parse looks up each option and writes through that pointer.
 * Options must therefore be registered before Parse, and their targets must still exist when it
 * runs. Errors other than a help request pass through Fail, and options handled before an error
 * keep their new values.
 */
#include "cli/flags.h"

#include <unistd.h>

namespace cli {
namespace {

const vardex::Error& HelpError() {
  static const vardex::Error err = vardex::MakeError("flag: help requested");
  return err;
}

vardex::Result<bool> ParseBool(const std::string& text) {
  // Only these exact spellings count; "yes" or "tRUE" is an error.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return {true, nullptr};
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return {false, nullptr};
  return {false, vardex::MakeError("parse error")};
}

}  // namespace

void StringList::Set(const std::string& text) {
  values.clear();
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Without a further comma, npos - start is still larger than the text, and substr cuts it to
    // what remains. Empty text thus yields one empty piece, not an empty list.
    values.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

std::string StringList::String() const {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i];
  }
  return out;
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  flags_.push_back({name, true, target, nullptr, usage});
}

void FlagSet::List(const std::string& name, StringList* target, const std::string& usage) {
  flags_.push_back({name, false, nullptr, target, usage});
}

vardex::Error FlagSet::Fail(const std::string& text) {
  std::string line = text + "\n";
  if (Complain) {
    Complain(line);
  } else {
    ssize_t rc = ::write(2, line.data(), line.size());
    (void)rc;
  }
  if (Usage) Usage();
  return vardex::MakeError(text);
}

vardex::Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    // Two dashes at most are stripped, so "---x" leaves "-x" and is refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    bool has_value = false;
    std::string value;
    // Splits at the first "=": "-only=a=b" has the value "a=b". "-only=" has an empty value and
    // does not take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* flag = nullptr;
    for (const auto& f : flags_)
      if (f.name == name) flag = &f;
    if (!flag) {
      // Reached only when no registered option has the name, so a command may define its own "h"
      // or "help".
      if (name == "h" || name == "help") {
        if (Usage) Usage();
        return HelpError();
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (flag->is_bool) {
      if (has_value) {
        auto [b, err] = ParseBool(value);
        if (err) return Fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        *flag->bool_target = b;
      } else {
        *flag->bool_target = true;
      }
      // A switch never takes the next argument: "-debug true" leaves "true" for Args.
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-only -debug" puts "-debug" in the
      // list.
      value = args[++i];
    }
    flag->list_target->Set(value);
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return nullptr;
}

}  // namespace cli
