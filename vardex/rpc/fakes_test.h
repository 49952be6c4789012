// Small in-process stand-ins for the objects the RPC services carry.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vardex/core.h"
#include "vardex/rpc/handover.h"

namespace vardex::rpc::fakes {

// A call log that several threads may append to; Get returns a copy, so a test can walk it while
// calls keep arriving.
class Lines {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Logs each call as "kind:text" in order. Set answer and ask_err before calls begin, since only
// lines is locked.
class Ui : public vardex::Ui {
 public:
  Result<std::string> Ask(const std::string& q) override {
    lines.Add("ask:" + q);
    return {answer, ask_err};
  }
  void Error(const std::string& m) override { lines.Add("error:" + m); }
  void Message(const std::string& m) override { lines.Add("message:" + m); }
  void Say(const std::string& m) override { lines.Add("say:" + m); }
  Lines lines;
  std::string answer;
  vardex::Error ask_err;
};

class Cache : public vardex::Cache {
 public:
  std::string Lock(const std::string& key) override {
    calls.Add("lock:" + key);
    return "/cache/" + key;
  }
  // The path comes back on a miss too; the bool alone tells, and it is true just for the key
  // "present".
  std::pair<std::string, bool> RLock(const std::string& key) override {
    calls.Add("rlock:" + key);
    return {"/cache/" + key, key == "present"};
  }
  void RUnlock(const std::string& key) override { calls.Add("runlock:" + key); }
  void Unlock(const std::string& key) override { calls.Add("unlock:" + key); }
  Lines calls;
};

class Artifact : public vardex::Artifact {
 public:
  explicit Artifact(std::string id = "a-1", vardex::Error destroy_err = nullptr)
      : id_(std::move(id)), destroy_err_(std::move(destroy_err)) {}
  std::string BuilderId() override { return "test.builder"; }
  vardex::Error Destroy() override {
    // Set even when destroy_err_ is returned, so it records the attempt, not success. Atomic, as
    // Destroy may run on another thread than the check.
    destroyed = true;
    return destroy_err_;
  }
  std::vector<std::string> Files() override { return {"a.vmdk", "b.vmx"}; }
  std::string Id() override { return id_; }
  std::string String() override { return "artifact " + id_ + "\nsecond line"; }
  std::atomic<bool> destroyed{false};

 private:
  std::string id_;
  vardex::Error destroy_err_;
};

// A communicator whose commands run in-process: the command text selects
// what happens (see Start).
class Communicator : public vardex::Communicator {
 public:
  vardex::Error Download(const std::string& path, std::shared_ptr<ByteSink> sink) override {
    if (path == "missing") return MakeError("no such file: missing");
    std::string data = "contents of " + path;
    return sink->Write(data.data(), data.size());
  }
  // "echo": copies stdin to stdout; "fail": Start fails; "exit N": status N;
  // "lines N": N numbered lines on stdout, "err" on stderr, then status 0.
  vardex::Error Start(std::shared_ptr<RemoteCmd> cmd) override {
    {
      // Recorded before the "fail" check, so a command that fails to start is listed too. One
      // index across the three vectors describes one command. The block ends the lock because mu
      // is taken again below, and a std::mutex can't be locked twice by one thread.
      std::lock_guard lock(mu);
      started.push_back(cmd->Command);
      had_stdin.push_back(cmd->Stdin != nullptr);
      masked.push_back(cmd->MaskedCommand);
    }
    if (cmd->Command == "fail") return MakeError("cannot start fail");
    std::lock_guard lock(mu);
    // Capturing cmd by value keeps the command and its streams alive after the caller lets go of
    // them.
    threads.emplace_back([cmd] {
      const std::string& c = cmd->Command;
      int64_t status = 0;
      if (c == "echo") {
        if (cmd->Stdin && cmd->Stdout) CopyStream(*cmd->Stdout, *cmd->Stdin);
      } else if (c.rfind("exit ", 0) == 0) {
        status = std::stoll(c.substr(5));
      } else if (c.rfind("lines ", 0) == 0) {
        int n = std::stoi(c.substr(6));
        std::string chunk;
        for (int i = 0; i < n; ++i) {
          chunk += "line " + std::to_string(i) + "\n";
          if (chunk.size() > 60000 || i == n - 1) {
            (void)cmd->Stdout->Write(chunk.data(), chunk.size());
            chunk.clear();
          }
        }
        if (cmd->Stderr) (void)cmd->Stderr->Write("err", 3);
      }
      // Comes after all output, so whoever waits for the exit finds the streams complete. Unknown
      // command texts arrive here with status 0.
      cmd->SetExited(status);
    });
    return nullptr;
  }
  vardex::Error Upload(const std::string& path, std::shared_ptr<ByteSource> source) override {
    StringSink sink;
    // Copied before mu is taken, so a slow source doesn't block Start. Whatever arrived before an
    // error is still stored, and a repeated path replaces the earlier upload.
    auto [n, err] = Copy(sink, *source);
    std::lock_guard lock(mu);
    uploads[path] = sink.Data();
    return err;
  }
  ~Communicator() override {
    // Waits for every command, so an "echo" whose stdin never ends would hang here.
    for (auto& t : threads) t.join();
  }
  // Held whenever Start or Upload changes the containers below.
  std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<std::string> started;
  std::vector<bool> had_stdin;
  std::vector<std::string> masked;
  std::map<std::string, std::string> uploads;
};

}  // namespace vardex::rpc::fakes
