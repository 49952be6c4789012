/*
 * Checks how waiters learn of a command's exit, and in what order the two hook classes run their
 * entries. The exit tests use real threads and wall-clock bounds, and one reads the kernel's
 * context-switch counters to tell sleeping from polling. The hook tests pass in fakes that append
 * their id to a shared CallLog and return a preset error, so the log shows which entries ran and
 * the result shows which error came back.
 */
#include "vardex/core.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testing/util/recording_ui.h"

namespace {

using vardex::Value;

using vtest::RecordingUi;

TEST(CoreRemoteCmd, WaitReturnsAtOnceWhenExited) {
  vardex::RemoteCmd cmd;
  cmd.SetExited(3);
  auto start = std::chrono::steady_clock::now();
  // Exited is already true, so Wait returns from its first check without taking the lock.
  cmd.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(cmd.ExitStatus.load(), 3);
}

TEST(CoreRemoteCmd, WaitNoticesExitFromAnotherThread) {
  auto cmd = std::make_shared<vardex::RemoteCmd>();
  EXPECT_FALSE(cmd->Exited.load());
  EXPECT_EQ(cmd->ExitStatus.load(), 0);
  auto start = std::chrono::steady_clock::now();
  // The lambda copies the shared pointer, so the writer thread holds its own share of the command
  // while it sets the exit.
  std::thread writer([cmd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    cmd->SetExited(42);
  });
  cmd->Wait();
  auto elapsed = std::chrono::steady_clock::now() - start;
  writer.join();
  EXPECT_EQ(cmd->ExitStatus.load(), 42);
  // The lower bound holds because the clock was read before the writer thread existed, so its
  // whole 120 ms sleep lies inside the measured span. A Wait that returned early would fall below
  // it.
  EXPECT_GE(elapsed, std::chrono::milliseconds(120));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// How often a thread of this process went to sleep; a thread that polls adds
// to it with every pause.
long VoluntarySwitches(pid_t tid) {
  // Linux lists each thread of the process under /proc/self/task by its kernel thread id. When the
  // file can't be opened or has no such line, the result is -1, which the caller must rule out
  // before comparing counts.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  // The prefix must stand at the start of the line, so the nonvoluntary counter doesn't match. It
  // is 24 characters long, hence substr(24); stol skips the blank space before the number.
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

TEST(CoreRemoteCmd, WaitSleepsUntilTheExitWakesIt) {
  auto cmd = std::make_shared<vardex::RemoteCmd>();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    // The kernel's thread id is what /proc uses as the directory name; std::thread::id does not
    // portably give it.
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    cmd->Wait();
    returned = true;
  });
  // Waits for the thread to publish its id, giving up after 500 pauses of at least 2 ms, about one
  // second.
  for (int i = 0; i < 500 && tid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(tid.load(), 0);
  // Asleep in Wait: while nothing happens it does not wake up at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long before = VoluntarySwitches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = VoluntarySwitches(tid);
  ASSERT_GE(before, 0);
  // One switch is tolerated. A loop pausing 10 ms at a time would add about 50 in the 500 ms
  // window.
  EXPECT_LE(after - before, 1);
  EXPECT_FALSE(returned.load());
  cmd->SetExited(7);
  // Joining first makes the check of returned certain, since the thread stores it after Wait comes
  // back.
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(cmd->ExitStatus.load(), 7);
  // WaitFor: false while running, true once exited.
  vardex::RemoteCmd running;
  EXPECT_FALSE(running.WaitFor(std::chrono::milliseconds(1)));
  running.SetExited(0);
  // The flag is tested before any sleep, so the hour is never waited out.
  EXPECT_TRUE(running.WaitFor(std::chrono::hours(1)));
}

// A hook or provisioner that logs its calls into a shared list.
struct CallLog {
  std::vector<std::string> calls;
};

class FakeHook : public vardex::Hook {
 public:
  FakeHook(std::string id, CallLog* log, vardex::Error result) : id_(std::move(id)), log_(log), result_(result) {}
  vardex::Error Run(const std::string& name, std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm,
                    const Value& data) override {
    // Arguments and id are recorded before the preset result is returned, so a failing hook can be
    // inspected as well.
    seen_name = name;
    seen_ui = ui;
    seen_comm = comm;
    seen_data = data;
    log_->calls.push_back(id_);
    return result_;
  }
  std::string seen_name;
  std::shared_ptr<vardex::Ui> seen_ui;
  std::shared_ptr<vardex::Communicator> seen_comm;
  Value seen_data;

 private:
  std::string id_;
  // Not owned: the test's CallLog must outlive every call to the fake.
  CallLog* log_;
  vardex::Error result_;
};

class FakeProvisioner : public vardex::Provisioner {
 public:
  FakeProvisioner(std::string id, CallLog* log, vardex::Error result)
      : id_(std::move(id)), log_(log), result_(result) {}
  // Always succeeds and logs nothing, so the log holds Provision calls only.
  vardex::Error Prepare(const std::vector<Value>&) override { return nullptr; }
  vardex::Error Provision(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm) override {
    seen_ui = ui;
    seen_comm = comm;
    log_->calls.push_back(id_);
    return result_;
  }
  std::shared_ptr<vardex::Ui> seen_ui;
  std::shared_ptr<vardex::Communicator> seen_comm;

 private:
  std::string id_;
  CallLog* log_;
  vardex::Error result_;
};

// Serves only as an identity to compare pointers with. Start reports success but never sets
// Exited, so waiting on a command given to it would not end.
class NullCommunicator : public vardex::Communicator {
 public:
  vardex::Error Download(const std::string&, std::shared_ptr<vardex::ByteSink>) override { return nullptr; }
  vardex::Error Start(std::shared_ptr<vardex::RemoteCmd>) override { return nullptr; }
  vardex::Error Upload(const std::string&, std::shared_ptr<vardex::ByteSource>) override { return nullptr; }
};

TEST(CoreDispatchHook, EventsWithoutHooksSucceed) {
  CallLog log;
  // Running this hook by mistake would show twice, as a returned error and as a log entry.
  auto other = std::make_shared<FakeHook>("other", &log, vardex::MakeError("must not run"));
  struct Row {
    std::map<std::string, std::vector<std::shared_ptr<vardex::Hook>>> mapping;
  };
  // Three ways to have nothing to run: an empty mapping, a mapping with another event only, and
  // the event itself with an empty list.
  std::vector<Row> rows = {{{}}, {{{"other", {other}}}}, {{{"vardex_provision", {}}, {"other", {other}}}}};
  for (auto& row : rows) {
    vardex::DispatchHook hook(row.mapping);
    EXPECT_EQ(hook.Run(vardex::kHookProvision, nullptr, nullptr, Value()), nullptr);
  }
  EXPECT_TRUE(log.calls.empty());
}

TEST(CoreDispatchHook, RunsInOrderAndStopsAtFirstError) {
  CallLog log;
  auto fail = vardex::MakeError("B failed");
  auto a = std::make_shared<FakeHook>("A", &log, nullptr);
  auto b = std::make_shared<FakeHook>("B", &log, fail);
  auto c = std::make_shared<FakeHook>("C", &log, nullptr);
  vardex::DispatchHook hook({{"ev", {a, b, c}}, {"ev2", {c, a}}});
  auto ui = std::make_shared<RecordingUi>();
  auto comm = std::make_shared<NullCommunicator>();
  Value data = Value{{"k", "v"}};

  EXPECT_EQ(hook.Run("ev", ui, comm, data), fail);  // the same error object
  EXPECT_EQ(log.calls, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(a->seen_name, "ev");
  EXPECT_EQ(a->seen_ui, ui);
  // Checked on the second hook, to show that the arguments reach later entries too and not just
  // the first.
  EXPECT_EQ(b->seen_comm, comm);
  EXPECT_EQ(b->seen_data, data);

  log.calls.clear();
  // This event lists C before A, so the expected log follows the list and not the ids.
  EXPECT_EQ(hook.Run("ev2", ui, comm, Value()), nullptr);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"C", "A"}));
}

TEST(CoreProvisionHook, RunsProvisionersInOrderAndStopsAtFirstError) {
  auto ui = std::make_shared<RecordingUi>();
  auto comm = std::make_shared<NullCommunicator>();
  {
    // With no provisioners the loop body is never entered, and Cancelled stays null.
    vardex::ProvisionHook empty;
    EXPECT_EQ(empty.Run(vardex::kHookProvision, ui, comm, Value()), nullptr);
  }
  // The event name and data make no difference.
  for (const char* name : {"vardex_provision", "", "something_else"}) {
    CallLog log;
    auto fail = vardex::MakeError("first failed");
    auto first = std::make_shared<FakeProvisioner>("1", &log, fail);
    auto second = std::make_shared<FakeProvisioner>("2", &log, nullptr);
    vardex::ProvisionHook failing({first, second});
    EXPECT_EQ(failing.Run(name, ui, comm, Value(1.0)), fail) << name;
    // The second provisioner would have succeeded; its absence from the log shows that the first
    // error ended the run.
    EXPECT_EQ(log.calls, std::vector<std::string>{"1"}) << name;
    EXPECT_EQ(first->seen_ui, ui);
    EXPECT_EQ(first->seen_comm, comm);

    log.calls.clear();
    // Reuses the second provisioner, which still writes to this iteration's log; clearing the log
    // removed the entry of the failed run.
    vardex::ProvisionHook passing({second, std::make_shared<FakeProvisioner>("3", &log, nullptr)});
    EXPECT_EQ(passing.Run(name, ui, comm, Value()), nullptr) << name;
    EXPECT_EQ(log.calls, (std::vector<std::string>{"2", "3"})) << name;
  }
}

}  // namespace
