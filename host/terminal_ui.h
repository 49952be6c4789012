// The host's user interface on the terminal: every Say, Message and Error
// text is written as one line to standard output as it comes (the log owns
// standard error); Ask writes its question as a line and reads one line of
// standard input. Without colour, ANSI colour sequences ("ESC [ ... m") are
// taken out of every text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "vardex/core.h"

namespace host {

// Whether colour sequences go to out_fd: never when NO_COLOR is set to a
// non-empty value, else always when CLICOLOR_FORCE is set to one other than
// "0", else only when out_fd is a terminal.
bool ColorWanted(int out_fd);

class TerminalUi : public vardex::Ui {
 public:
  TerminalUi(int in_fd, int out_fd, bool color = false) : in_(in_fd), out_(out_fd), color_(color) {}

  // The answer without its line end. Fails when standard input has ended
  // before a line, or when Interrupt is called while it waits.
  vardex::Result<std::string> Ask(const std::string& query) override;
  void Error(const std::string& message) override { WriteLine(message); }
  void Message(const std::string& message) override { WriteLine(message); }
  void Say(const std::string& message) override { WriteLine(message); }

  // Makes every Ask that waits now give up (an interrupt, so that a paused
  // build can be cancelled).
  void Interrupt() { interrupts_.fetch_add(1); }

 private:
  void WriteLine(const std::string& text);

  int in_;
  int out_;
  bool color_;
  base::Mutex out_mu_;
  base::Mutex ask_mu_;                     // one question at a time
  std::string input_ GUARDED_BY(ask_mu_);  // read past the last answer
  std::atomic<uint64_t> interrupts_{0};
};

}  // namespace host
