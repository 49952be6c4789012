// In-process stand-ins for the components a build drives and the RPC
// services carry, recording what they were called with.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "testing/util/recording_ui.h"
#include "testing/util/util.h"
#include "vardex/core.h"
#include "vardex/io.h"

namespace vardex::fakes {

using Journal = vtest::Journal;
using LogCapture = vtest::LogCapture;
using RecordingUi = vtest::RecordingUi;

// Destroy records the id in destroyed, when given, and sets the flag.
class FakeArtifact : public Artifact {
 public:
  // destroy_err is what Destroy returns; destroyed may be left null, and then only the flag tells
  // of the call.
  explicit FakeArtifact(std::string id = "a-1", Error destroy_err = nullptr,
                        std::shared_ptr<Journal> destroyed = nullptr)
      : id_(std::move(id)), destroy_err_(std::move(destroy_err)), destroyed_journal_(std::move(destroyed)) {}
  std::string BuilderId() override { return "test.builder"; }
  Error Destroy() override {
    // Set before the error is returned, so true means that Destroy was called, not that it
    // succeeded.
    destroyed = true;
    if (destroyed_journal_) destroyed_journal_->Add(id_);
    return destroy_err_;
  }
  std::vector<std::string> Files() override { return {"a.vmdk", "b.vmx"}; }
  std::string Id() override { return id_; }
  // The text spans two lines, so callers that print or carry it have to cope with a line break
  // inside.
  std::string String() override { return "artifact " + id_ + "\nsecond line"; }
  std::atomic<bool> destroyed{false};

 private:
  std::string id_;
  Error destroy_err_;
  std::shared_ptr<Journal> destroyed_journal_;
};

// Hands out "/cache/KEY" and records every call; "present" is the one
// key it holds.
class FakeCache : public Cache {
 public:
  // Only records the call: it never blocks and excludes nobody, so a test checks locking by the
  // order of entries in calls.
  std::string Lock(const std::string& key) override {
    calls.Add("lock:" + key);
    return "/cache/" + key;
  }
  std::pair<std::string, bool> RLock(const std::string& key) override {
    calls.Add("rlock:" + key);
    // The path is returned for a missing key too, and only the flag tells them apart: "iso" gives
    // "/cache/iso" and false.
    return {"/cache/" + key, key == "present"};
  }
  void RUnlock(const std::string& key) override { calls.Add("runlock:" + key); }
  void Unlock(const std::string& key) override { calls.Add("unlock:" + key); }
  Journal calls;
};

// A communicator whose commands run in-process: the command text selects
// what happens (see Start).
class FakeCommunicator : public Communicator {
 public:
  Error Download(const std::string& path, std::shared_ptr<ByteSink> sink) override {
    // Fails before the sink is touched, so a failed download leaves no partial data behind.
    if (path == "missing") return MakeError("no such file: missing");
    std::string data = "contents of " + path;
    return sink->Write(data.data(), data.size());
  }
  // "echo": copies stdin to stdout; "fail": Start fails; "exit N": status N;
  // "lines N": N numbered lines on stdout, "err" on stderr, then status 0.
  Error Start(std::shared_ptr<RemoteCmd> cmd) override {
    {
      // Recorded ahead of the "fail" check, so commands that could not start are listed too. The
      // three lists grow together under one lock, so an index means the same command in each. The
      // block releases mu_ before it is taken again below.
      base::MutexLock lock(mu_);
      started.push_back(cmd->Command);
      had_stdin.push_back(cmd->Stdin != nullptr);
      masked.push_back(cmd->MaskedCommand);
    }
    if (cmd->Command == "fail") return MakeError("cannot start fail");
    base::MutexLock lock(mu_);
    // The thread holds its own reference to cmd, so the command outlives a caller that drops it.
    // Start returns without waiting for it to finish.
    threads.emplace_back([cmd] {
      const std::string& c = cmd->Command;
      int64_t status = 0;
      if (c == "echo") {
        // With either stream missing nothing is copied, and the command still ends with status 0,
        // as does any text not recognised here.
        if (cmd->Stdin && cmd->Stdout) Copy(*cmd->Stdout, *cmd->Stdin);
      } else if (c.rfind("exit ", 0) == 0) {
        // "exit 3" leaves "3" after the five characters are cut, so the status is 3. The rest must
        // be a number: stoll throws otherwise, and an exception that leaves a thread ends the
        // process.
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
      // Comes last, so that whoever waits for the exit status finds all the output already
      // written.
      cmd->SetExited(status);
    });
    return nullptr;
  }
  Error Upload(const std::string& path, std::shared_ptr<ByteSource> source) override {
    // Asked before Copy, since reading uses up the source.
    auto size = source->Size();
    StringSink sink;
    // Copied without the lock, so a slow source does not hold up other calls. On a read error the
    // part that arrived is still stored, and the error is returned; a second upload to the same
    // path replaces the first.
    auto [n, err] = Copy(sink, *source);
    base::MutexLock lock(mu_);
    uploads[path] = sink.Data();
    upload_sizes[path] = size;
    return err;
  }
  ~FakeCommunicator() override {
    // A thread still joinable when destroyed would end the process. Joining also means that an
    // "echo" whose stdin never ends keeps this destructor waiting.
    for (auto& t : threads) t.join();
  }
  base::Mutex mu_;
  std::vector<std::thread> threads GUARDED_BY(mu_);
  std::vector<std::string> started GUARDED_BY(mu_);
  std::vector<bool> had_stdin GUARDED_BY(mu_);
  std::vector<std::string> masked GUARDED_BY(mu_);
  std::map<std::string, std::string> uploads GUARDED_BY(mu_);
  // As the source told before the first read.
  std::map<std::string, std::optional<uint64_t>> upload_sizes GUARDED_BY(mu_);
};

// Set the public fields before handing the builder over; they are read without a lock. Left alone,
// Prepare succeeds and Run returns neither artifact nor error.
class FakeBuilder : public Builder {
 public:
  // What Run does besides returning artifact and run_err.
  std::function<void(std::shared_ptr<Ui>, std::shared_ptr<Hook>, std::shared_ptr<Cache>)> on_run;
  std::shared_ptr<Artifact> artifact;
  Error prepare_err;
  Error run_err;
  bool block_until_cancel = false;

  // Holds the values of the latest Prepare only; prepare_calls tells whether there were more.
  std::vector<Value> prepare_args;
  std::atomic<int> prepare_calls{0};
  std::atomic<int> run_calls{0};
  std::atomic<bool> running{false};

  void Cancel() override {
    // Cancelling is remembered, so a Run that blocks later returns straight away.
    base::MutexLock lock(mu_);
    cancelled_ = true;
    cv_.NotifyAll();
  }
  Error Prepare(const std::vector<Value>& raws) override {
    prepare_calls++;
    prepare_args = raws;
    return prepare_err;
  }
  Result<std::shared_ptr<Artifact>> Run(std::shared_ptr<Ui> ui, std::shared_ptr<Hook> hook,
                                        std::shared_ptr<Cache> cache) override {
    run_calls++;
    // Called before mu_ is taken, so the callback may itself call Cancel.
    if (on_run) on_run(ui, hook, cache);
    if (block_until_cancel) {
      base::MutexLock lock(mu_);
      // Set with mu_ held, which only the wait below releases. A test that sees running and then
      // calls Cancel therefore cannot slip in between the check and the sleep. It is not reset
      // when Run returns.
      running = true;
      // Bounded, so a broken Cancel fails the test instead of hanging it.
      if (!cv_.WaitFor(lock, std::chrono::seconds(20), [&]() REQUIRES(mu_) { return cancelled_; }))
        return {nullptr, MakeError("never cancelled")};
      return {nullptr, MakeError("Build was cancelled.")};
    }
    return {artifact, run_err};
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

class FakeProvisioner : public Provisioner {
 public:
  // Give the same journal to several provisioners and hooks to see the order in which they ran
  // relative to each other. It must not be null, as Provision writes to it unchecked.
  FakeProvisioner(std::string name, std::shared_ptr<Journal> order)
      : name_(std::move(name)), order_(std::move(order)) {}
  Error prepare_err;
  std::vector<Value> prepare_args;
  std::atomic<int> prepare_calls{0};

  Error Prepare(const std::vector<Value>& raws) override {
    prepare_calls++;
    prepare_args = raws;
    return prepare_err;
  }
  // Runs inside Provision, after the call is recorded.
  std::function<void()> on_provision;
  Error Provision(std::shared_ptr<Ui>, std::shared_ptr<Communicator>) override {
    order_->Add("provisioner " + name_);
    if (on_provision) on_provision();
    return nullptr;
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> order_;
};

class FakeHook : public Hook {
 public:
  FakeHook(std::string name, std::shared_ptr<Journal> order) : name_(std::move(name)), order_(std::move(order)) {}
  Error Run(const std::string& event, std::shared_ptr<Ui>, std::shared_ptr<Communicator>, const Value&) override {
    // A hook "a" run for event "start" is entered as "hook a start", so entries differ by event as
    // well as by name.
    order_->Add("hook " + name_ + " " + event);
    return nullptr;
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> order_;
};

// Returns an artifact named after its type, nothing, or an error, and
// records "TYPE(INPUT)" for every call.
class FakePostProcessor : public PostProcessor {
 public:
  enum class Outcome { kArtifact, kNil, kFail };
  // destroyed and destroy_err are not used by the post-processor itself: they are passed to each
  // artifact it makes, so the journal shows which of those were destroyed.
  FakePostProcessor(std::string type, Outcome outcome, std::shared_ptr<Journal> calls,
                    std::shared_ptr<Journal> destroyed, Error destroy_err = nullptr)
      : type_(std::move(type)),
        outcome_(outcome),
        calls_(std::move(calls)),
        destroyed_(std::move(destroyed)),
        destroy_err_(std::move(destroy_err)) {}
  Error configure_err;
  Value configured;
  std::atomic<int> configure_calls{0};
  std::shared_ptr<Ui> last_ui;

  Error Configure(const Value& raw) override {
    configure_calls++;
    configured = raw;
    return configure_err;
  }
  Result<std::shared_ptr<Artifact>> PostProcess(std::shared_ptr<Ui> ui, std::shared_ptr<Artifact> input) override {
    // The input must not be null. As an output's id is its maker's type, a chain can be read from
    // the journal: "zip" given artifact "a-1" enters "zip(a-1)", and "upload" given that result
    // enters "upload(zip)".
    calls_->Add(type_ + "(" + input->Id() + ")");
    last_ui = ui;
    switch (outcome_) {
      case Outcome::kArtifact:
        return {std::make_shared<FakeArtifact>(type_, destroy_err_, destroyed_), nullptr};
      case Outcome::kNil:
        return {nullptr, nullptr};
      case Outcome::kFail:
        break;
    }
    // Reached for kFail alone. The type is in the message, such as "boom-zip", so a test can tell
    // which post-processor failed.
    return {nullptr, MakeError("boom-" + type_)};
  }

 private:
  std::string type_;
  Outcome outcome_;
  std::shared_ptr<Journal> calls_;
  std::shared_ptr<Journal> destroyed_;
  Error destroy_err_;
};

}  // namespace vardex::fakes
