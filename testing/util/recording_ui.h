// A Ui that records what a component shows, for tests that check it.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "vardex/core.h"

namespace vtest {

// Every call is kept as its kind ("ask", "error", "message", "say") and
// text; Ask answers with answer and answer_err. Any thread may call it.
class RecordingUi : public vardex::Ui {
 public:
  vardex::Result<std::string> Ask(const std::string& query) override {
    Add("ask", query);
    return {answer, answer_err};
  }
  void Error(const std::string& m) override { Add("error", m); }
  void Message(const std::string& m) override { Add("message", m); }
  void Say(const std::string& m) override { Add("say", m); }

  // "kind: text" lines of what was shown (questions aside), or the texts of
  // one kind, questions included.
  std::vector<std::string> Lines(const std::string& kind = "") {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, t] : lines_) {
      if (kind.empty()) {
        if (k != "ask") out.push_back(k + ": " + t);
      } else if (k == kind) {
        out.push_back(t);
      }
    }
    return out;
  }
  // Every call as (kind, text), questions included, in order.
  std::vector<std::pair<std::string, std::string>> Calls() {
    base::MutexLock lock(mu_);
    return lines_;
  }
  // Every call as "kind:text", questions included, in order.
  std::vector<std::string> Entries() {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, t] : lines_) out.push_back(k + ":" + t);
    return out;
  }
  // The texts of the calls of the given kinds, in order.
  std::vector<std::string> Texts(const std::vector<std::string>& kinds = {"error", "message", "say"}) {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, t] : lines_)
      if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) out.push_back(t);
    return out;
  }
  // Whether a "kind: text" line was shown.
  bool Has(const std::string& line) {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool Has(const std::string& kind, const std::string& text) {
    auto texts = Lines(kind);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // The position of the first "kind: text" line equal to line; -1 when absent.
  int Index(const std::string& line) {
    auto lines = Lines();
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }
  // Whether any "kind: text" line contains part.
  bool Contains(const std::string& part) {
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::string answer;
  vardex::Error answer_err;
  // Called for every call, on the caller's thread, after it was recorded.
  std::function<void(const std::string& kind, const std::string& text)> OnLine;

 private:
  void Add(const std::string& kind, const std::string& text) {
    {
      base::MutexLock lock(mu_);
      lines_.emplace_back(kind, text);
    }
    if (OnLine) OnLine(kind, text);
  }
  base::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_ GUARDED_BY(mu_);
};

}  // namespace vtest
