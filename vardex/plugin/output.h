// What the launcher reads from a plugin's standard output and error: the
// address line, and the error lines it logs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vardex::plugin {

// The address line in what the plugin has written to standard output so
// far: its first line without surrounding white space; nullopt until that
// line has ended.
std::optional<std::string> AddressLine(std::string_view out);

// Where the host dials for an address line: ":port" is on the loopback
// interface.
std::string AddressToDial(const std::string& line);

// Cuts standard error into lines: each whole line is passed on with its
// line end; a piece without one waits for the rest, or for Flush, which
// passes it on as a line of its own. Empty lines are dropped.
class StderrLines {
 public:
  explicit StderrLines(std::function<void(const std::string& line)> emit) : emit_(std::move(emit)) {}
  void Add(std::string_view data);
  void Flush();
  // Whether a piece is waiting for its line end.
  bool Pending() const { return !piece_.empty(); }

 private:
  void Emit(const std::string& line);

  std::function<void(const std::string&)> emit_;
  std::string piece_;
};

}  // namespace vardex::plugin
