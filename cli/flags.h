// The commands' option parser: "-name", "--name", "-name=value" or
// "-name value"; parsing stops at the first non-option argument (a lone "-"
// counts as one) and after "--".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

// A list of names set from "a,b,c": the whole list is replaced, pieces are
// not trimmed and empty pieces stay.
struct StringList {
  std::vector<std::string> values;
  void Set(const std::string& text);
  std::string String() const;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Bool(const std::string& name, bool* target, const std::string& usage);
  void List(const std::string& name, StringList* target, const std::string& usage);

  // Called for -h, -help and after a complaint.
  std::function<void()> Usage;
  // Where complaints go; standard error by default.
  std::function<void(const std::string&)> Complain;

  // Parses args; on failure the complaint has been made (not for -h or
  // -help) and Usage called.
  vardex::Error Parse(const std::vector<std::string>& args);
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    bool is_bool;
    bool* bool_target;
    StringList* list_target;
    std::string usage;
  };
  vardex::Error Fail(const std::string& text);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace cli
