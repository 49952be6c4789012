// In-process stand-ins for the components a build drives, recording what
// they were called with.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "testing/util/util.h"
#include "vardex/core.h"

namespace vardex::fakes {

// A list that several threads append to.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeArtifact : public Artifact {
 public:
  FakeArtifact(std::string id, std::shared_ptr<Journal> destroyed, Error destroy_err = nullptr)
      : id_(std::move(id)), destroyed_(std::move(destroyed)), destroy_err_(std::move(destroy_err)) {}
  std::string BuilderId() override { return "fake.builder"; }
  Error Destroy() override {
    destroyed_->Add(id_);
    return destroy_err_;
  }
  std::vector<std::string> Files() override { return {}; }
  std::string Id() override { return id_; }
  std::string String() override { return "fake artifact " + id_; }

 private:
  std::string id_;
  std::shared_ptr<Journal> destroyed_;
  Error destroy_err_;
};

class RecordingUi : public Ui {
 public:
  Result<std::string> Ask(const std::string& query) override {
    journal.Add("ask:" + query);
    return {"answer", nullptr};
  }
  void Error(const std::string& message) override { journal.Add("error:" + message); }
  void Message(const std::string& message) override { journal.Add("message:" + message); }
  void Say(const std::string& message) override { journal.Add("say:" + message); }
  Journal journal;
};

class FakeCache : public Cache {
 public:
  std::string Lock(const std::string& key) override { return "/cache/" + key; }
  std::pair<std::string, bool> RLock(const std::string& key) override { return {"/cache/" + key, false}; }
  void RUnlock(const std::string&) override {}
  void Unlock(const std::string&) override {}
};

class FakeBuilder : public Builder {
 public:
  // What Run does besides returning artifact and run_err.
  std::function<void(std::shared_ptr<Ui>, std::shared_ptr<Hook>, std::shared_ptr<Cache>)> on_run;
  std::shared_ptr<Artifact> artifact;
  Error prepare_err;
  Error run_err;
  bool block_until_cancel = false;

  std::vector<Value> prepare_args;
  std::atomic<int> prepare_calls{0};
  std::atomic<int> run_calls{0};
  std::atomic<bool> running{false};

  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  Error Prepare(const std::vector<Value>& raws) override {
    prepare_calls++;
    prepare_args = raws;
    return prepare_err;
  }
  Result<std::shared_ptr<Artifact>> Run(std::shared_ptr<Ui> ui, std::shared_ptr<Hook> hook,
                                        std::shared_ptr<Cache> cache) override {
    run_calls++;
    if (on_run) on_run(ui, hook, cache);
    if (block_until_cancel) {
      std::unique_lock lock(mu_);
      running = true;
      // Bounded, so a broken Cancel fails the test instead of hanging it.
      if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return cancelled_; }))
        return {nullptr, MakeError("never cancelled")};
      return {nullptr, MakeError("Build was cancelled.")};
    }
    return {artifact, run_err};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

class FakeProvisioner : public Provisioner {
 public:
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
    calls_->Add(type_ + "(" + input->Id() + ")");
    last_ui = ui;
    switch (outcome_) {
      case Outcome::kArtifact:
        return {std::make_shared<FakeArtifact>(type_, destroyed_, destroy_err_), nullptr};
      case Outcome::kNil:
        return {nullptr, nullptr};
      case Outcome::kFail:
        break;
    }
    return {nullptr, MakeError("boom-" + type_)};
  }

 private:
  std::string type_;
  Outcome outcome_;
  std::shared_ptr<Journal> calls_;
  std::shared_ptr<Journal> destroyed_;
  Error destroy_err_;
};

using LogCapture = vtest::LogCapture;

}  // namespace vardex::fakes
