// What the builder's run tests share: a recording Ui, a hook, one sshd as
// every droplet's guest, and a prepared builder aimed at the API stand-in.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "builder/digitalocean/builder.h"
#include "testing/digitalocean/fake_api.h"
#include "testing/sshd/sshd.h"
#include "testing/util/recording_ui.h"
#include "vardex/core.h"

namespace digitalocean::fixture {

using RecordingUi = vtest::RecordingUi;

// Adapts a callable to the Hook interface, so a test can pass a lambda. The Ui and the Value data
// are left out of the call; fn_ sees just the hook name and the communicator, and what it returns
// becomes the result of Run.
class FuncHook : public vardex::Hook {
 public:
  using Fn = std::function<vardex::Error(const std::string&, std::shared_ptr<vardex::Communicator>)>;
  explicit FuncHook(Fn fn) : fn_(std::move(fn)) {}
  vardex::Error Run(const std::string& name, std::shared_ptr<vardex::Ui>, std::shared_ptr<vardex::Communicator> comm,
                    const vardex::Value&) override {
    return fn_(name, std::move(comm));
  }

 private:
  Fn fn_;
};

// Short pauses, so a whole run takes well under a second.
inline Timings FastTimings() {
  // Fields not set here keep the defaults of Timings.
  Timings t;
  t.StatusPoll = std::chrono::milliseconds(20);
  t.SSHAttemptPause = std::chrono::milliseconds(50);
  t.SSHDialLimit = std::chrono::milliseconds(2000);
  t.CancelCheck = std::chrono::milliseconds(100);
  return t;
}

// One sshd for the whole test program; the stand-in appends each uploaded
// key to its authorized_keys.
class SharedSshd {
 public:
  static vtest::Sshd* Get() {
    // A function-local static is initialised once, on the first Get(), even with several threads.
    // A failed start is reported in the test that made that first call and isn't retried, so
    // callers check the pointer for null. The std::move is needed because s is a structured
    // binding, which a return doesn't move by itself.
    static std::unique_ptr<vtest::Sshd> sshd = [] {
      auto [s, err] = vtest::Sshd::Start();
      if (err) ADD_FAILURE() << err->Error() << " (run scripts/install-deps as root)";
      return std::move(s);
    }();
    return sshd.get();
  }
  static void Stop() {
    if (auto* s = Get()) s->Stop();
  }
};

// A stand-in and a builder prepared against it.
struct Harness {
  // The builder's callback captures this and reads fake when it runs. fake is declared before
  // builder, so it is constructed first and destroyed after the harness drops its builder.
  explicit Harness(vardex::Value overrides = vardex::Value::object(), Timings timings = FastTimings())
      : fake(Options()), builder(std::make_shared<Builder>(Seams{timings, [this](DigitalOceanClient& client) {
                                                                   client.SetBaseURL(fake.BaseURL());
                                                                   client.SetCAFile(fake.CAFile());
                                                                 }})) {
    vtest::Sshd* sshd = SharedSshd::Get();
    vardex::Value raw = {{"client_id", "vardex-test-client"},
                         {"api_key", "vardex-test-api-key"},
                         {"ssh_username", vtest::kSshdUser},
                         {"ssh_port", sshd ? sshd->Port() : 1},
                         {"event_delay", "10ms"},
                         {"state_timeout", "20s"},
                         {"ssh_timeout", "20s"},
                         {"snapshot_name", "snap {{.CreateTime}}"}};
    // Overrides replace whole top-level keys: {"event_delay": "0s"} changes that entry and keeps
    // the rest. The result of Prepare is stored, not asserted, so a test can expect a failure.
    raw.update(overrides);
    prepare_err = builder->Prepare({raw});
  }
  static vtest::FakeDigitalOceanOptions Options() {
    vtest::FakeDigitalOceanOptions o;
    if (vtest::Sshd* sshd = SharedSshd::Get()) o.authorized_keys = sshd->AuthorizedKeysPath();
    return o;
  }
  vardex::Result<std::shared_ptr<vardex::Artifact>> Run() { return builder->Run(ui, hook, nullptr); }
  int TotalCalls() const {
    int n = 0;
    // Relies on DoOp counting up from 0 without gaps and on kUnknown staying its last value.
    for (int op = 0; op <= static_cast<int>(vtest::DoOp::kUnknown); ++op) n += fake.Calls(static_cast<vtest::DoOp>(op));
    return n;
  }

  vtest::FakeDigitalOcean fake;
  std::shared_ptr<Builder> builder;
  vardex::Error prepare_err;
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
  std::shared_ptr<FuncHook> hook =
      std::make_shared<FuncHook>([](const std::string&, std::shared_ptr<vardex::Communicator> comm) {
        // By default a run's hook succeeds only if it was handed a communicator.
        return comm ? nullptr : vardex::MakeError("no communicator");
      });
};

}  // namespace digitalocean::fixture
