// The host's cache, terminal Ui and plugin configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "host/cache.h"
#include "host/plugin_config.h"
#include "host/terminal_ui.h"
#include "testing/util/util.h"

namespace host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using vtest::TempDir;

// The last dot decides: "archive.tar.gz" gives ".gz", and the dot inside "4.2.iso" is passed over.
TEST(KeyExtension, Table) {
  struct Case {
    const char* key;
    const char* ext;
  } cases[] = {
      {"http://example.com/os/disk.iso", ".iso"},
      {"file:///tmp/VBoxGuestAdditions_4.2.iso", ".iso"},
      {"http://example.com/a.b/plain", ""},
      {"noext", ""},
      {"http://example.com/x.iso?token=1", ""},  // not an extension a file name should carry
      {"trailing.", ""},
      {"archive.tar.gz", ".gz"},
  };
  for (const auto& tc : cases) EXPECT_EQ(KeyExtension(tc.key), tc.ext) << tc.key;
}

TEST(FileCache, PathsAndExistence) {
  TempDir tmp;
  FileCache cache((fs::path(tmp.path()) / "cache").string());
  std::string key = "http://example.com/disk.iso";
  // The SHA-256 of the key plus its extension, inside the cache directory.
  EXPECT_EQ(cache.Path(key), (fs::path(tmp.path()) / "cache").string() +
                                 "/2bba8b0d87bc8c0cdf5b1f392149d239a5b1fb61d56f39b9f7885dc97e3b6852.iso");
  EXPECT_NE(cache.Path(key), cache.Path(key + "2"));

  auto [rpath, exists] = cache.RLock(key);
  EXPECT_EQ(rpath, cache.Path(key));
  EXPECT_FALSE(exists);
  cache.RUnlock(key);

  std::string wpath = cache.Lock(key);  // creates the directory
  std::ofstream(wpath) << "data";
  cache.Unlock(key);
  EXPECT_TRUE(cache.RLock(key).second);
  cache.RUnlock(key);
}

TEST(FileCache, LocksExcludeAndMayBeReleasedByAnotherThread) {
  TempDir tmp;
  FileCache cache(fs::path(tmp.path()).string());
  cache.Lock("k");
  std::atomic<int> stage{0};
  // Takes two read holds and ends without releasing them; the main thread gives them back one at a
  // time below.
  std::thread reader([&] {
    cache.RLock("k");  // waits for the writer
    stage = 1;
    cache.RLock("k");  // readers share
    stage = 2;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stage.load(), 0);
  std::thread([&] { cache.Unlock("k"); }).join();  // released by another thread
  reader.join();
  EXPECT_EQ(stage.load(), 2);

  std::atomic<bool> written{false};
  std::thread writer([&] {
    cache.Lock("k");  // waits for both readers
    written = true;
    cache.Unlock("k");
  });
  cache.RUnlock("k");
  // One of the two read holds is left, so the writer still has to wait: releasing one reader must
  // lower a count, not free the key.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(written.load());
  cache.RUnlock("k");
  writer.join();
  EXPECT_TRUE(written.load());
  // Other keys are independent, and an unbalanced unlock is ignored.
  cache.Lock("a");
  // Taken while "a" is still held by this thread: if the keys shared a lock, the test would hang
  // here.
  cache.Lock("b");
  cache.Unlock("a");
  cache.Unlock("b");
  cache.Unlock("never-locked");
  cache.RUnlock("never-locked");
}

// Two caches on one directory stand for two hosts: the file locks exclude
// across them as the in-process locks do within one.
TEST(FileCache, LocksHoldAcrossCachesOnOneDirectory) {
  TempDir tmp;
  FileCache one(fs::path(tmp.path()).string()), two(fs::path(tmp.path()).string());
  one.Lock("k");
  std::atomic<int> stage{0};
  std::thread other([&] {
    two.RLock("k");  // waits for the other cache's writer
    stage = 1;
    two.RLock("k");
    stage = 2;
    two.RUnlock("k");
    two.RUnlock("k");
    two.Lock("k");  // waits for the other cache's reader
    stage = 3;
    two.Unlock("k");
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stage.load(), 0);
  one.Unlock("k");
  // Polls for up to 500 times 10 ms, 5 s in all, so that a failed handover is reported by the
  // check below before join can block.
  for (int i = 0; i < 500 && stage < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stage.load(), 3);
  other.join();

  one.RLock("k");
  two.RLock("k");  // readers of both share
  two.RUnlock("k");
  std::atomic<bool> written{false};
  std::thread writer([&] {
    two.Lock("k");
    written = true;
    two.Unlock("k");
  });
  // The second cache has given up its own read hold, so what keeps its writer out is the hold of
  // the first.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(written.load());
  one.RUnlock("k");
  writer.join();
  EXPECT_TRUE(written.load());
}

// What cannot be a lock file is refused, naming it: never followed, waited
// on or quietly done without. The lock can be had once it is gone.
TEST(FileCache, ALockFileThatIsNoRegularFileIsRefused) {
  TempDir tmp;
  FileCache cache(fs::path(tmp.path()).string());
  std::string lock_file = cache.Path("k") + ".lock";
  // Never created by the test, so the link dangles. Opening the link with creation allowed would
  // make this file, which the check after the lock attempts would notice.
  fs::path victim = fs::path(tmp.path()) / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock_file.c_str(), 0644), 0); }},
      {"link", [&] { fs::create_symlink(victim, lock_file); }},
      {"directory", [&] { fs::create_directory(lock_file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    for (bool write : {true, false}) {
      // Runs on another thread because opening a FIFO can block for ever, and the test needs to
      // limit the wait.
      auto refused = std::async(std::launch::async, [&]() -> std::string {
        try {
          if (write) {
            cache.Lock("k");
            cache.Unlock("k");
          } else {
            cache.RLock("k");
            cache.RUnlock("k");
          }
        } catch (const std::runtime_error& e) {
          return e.what();
        }
        return "locked";
      });
      if (refused.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "waited on the lock file";
        // With O_NONBLOCK this open fails at once if no reader is there, instead of waiting too.
        // The descriptor is closed only after the wait, so that a blocked reader has its writer
        // until it is done.
        int unblock = ::open(lock_file.c_str(), O_WRONLY | O_NONBLOCK);  // a FIFO's reader opens then
        refused.wait();
        ::close(unblock);
      }
      EXPECT_EQ(refused.get(), "cache lock file " + lock_file + " is not a regular file") << write;
    }
    EXPECT_FALSE(fs::exists(victim));
    fs::remove(lock_file);
    cache.Lock("k");
    cache.Unlock("k");
    // The next case plants its own object under this name, and mkfifo and create_symlink fail if
    // the name is taken.
    fs::remove(lock_file);
  }
}

// Another host holds the entry: an interrupt ends the wait within a second,
// and after it nothing waits; a lock free at once is still had.
TEST(FileCache, AnInterruptEndsTheWaitForAnotherHostsLock) {
  TempDir tmp;
  FileCache one(fs::path(tmp.path()).string()), two(fs::path(tmp.path()).string());
  one.Lock("k");
  auto waiting = std::async(std::launch::async, [&]() -> std::string {
    try {
      two.Lock("k");
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "locked";
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  auto interrupted = std::chrono::steady_clock::now();
  two.Interrupt();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
  std::string expected = "interrupted while waiting for the lock on " + two.Path("k") + ".lock";
  EXPECT_EQ(waiting.get(), expected);
  // The first cache still holds the key, so this lock would have to wait and throws instead. The
  // unlock below must come before the next Lock for that one to succeed.
  EXPECT_THROW(two.RLock("k"), std::runtime_error);
  one.Unlock("k");
  two.Lock("k");
  two.Unlock("k");
}

// A host that died while downloading left its new file beside the entry;
// the next writer removes it (and nothing else), a reader does not.
TEST(FileCache, TheWriteLockRemovesWhatDeadWritersLeft) {
  TempDir tmp;
  FileCache cache(fs::path(tmp.path()).string());
  fs::path entry = cache.Path("http://example.com/disk.iso");
  std::string name = entry.filename().string();
  auto plant = [&](const std::string& file) {
    std::ofstream(fs::path(tmp.path()) / file) << "partial";
    return fs::path(tmp.path()) / file;
  };
  fs::path dead = plant("." + name + ".a1b2c3");
  // Near misses that must survive: a seventh character in the suffix, capitals in it, a leftover
  // of another entry, and the entry itself.
  std::vector<fs::path> kept = {plant("." + name + ".a1b2c3d"), plant("." + name + ".A1B2C3"),
                                plant(".other.iso.a1b2c3"), plant(name)};
  cache.RLock("http://example.com/disk.iso");
  cache.RUnlock("http://example.com/disk.iso");
  EXPECT_TRUE(fs::exists(dead));
  cache.Lock("http://example.com/disk.iso");
  // Checked while the lock is still held, which shows that Lock does the removal and not Unlock.
  EXPECT_FALSE(fs::exists(dead));
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  cache.Unlock("http://example.com/disk.iso");
}

// Puts a TerminalUi between two pipes: the test types into in_[1] and reads what was shown from
// out_[0]. Nothing reads while the Ui writes, so a test's output has to fit in the pipe's buffer.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    ui_ = std::make_unique<TerminalUi>(in_[0], out_[1]);
  }
  // A test that closes an end early sets it to -1, so that its number, perhaps reused since, is
  // not closed twice.
  void TearDown() override {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]})
      if (fd >= 0) ::close(fd);
  }
  // Closes the write end first, because read reports the end only when no writer is left. It is
  // thus for one call per test, after the last thing the Ui writes.
  std::string Output() {
    ::close(out_[1]);
    out_[1] = -1;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  void Type(const std::string& text) { ASSERT_EQ(::write(in_[1], text.data(), text.size()), ssize_t(text.size())); }
  int in_[2], out_[2];
  std::unique_ptr<TerminalUi> ui_;
};

TEST_F(UiTest, LinesAndAnswers) {
  ui_->Say("headline");
  ui_->Message("detail");
  ui_->Error("failure");
  // Three answers arrive in a single write, so an Ask must not lose what follows its own newline.
  // The "\r" is dropped, and "third", lacking a newline, is given out once the input ends.
  Type("first\r\nsecond\nthird");
  EXPECT_EQ(ui_->Ask("q1?").value, "first");
  EXPECT_EQ(ui_->Ask("q2?").value, "second");
  ::close(in_[1]);
  in_[1] = -1;
  EXPECT_EQ(ui_->Ask("q3?").value, "third");  // the last piece before the end
  auto [none, err] = ui_->Ask("q4?");
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(Output(), "headline\ndetail\nfailure\nq1?\nq2?\nq3?\nq4?\n");
}

TEST_F(UiTest, ColorSequencesOnlyWhenWanted) {
  const std::string colored = "\x1b[1;32;40m==> a: Say\x1b[0m";
  // Two colour sequences go, while "\x1b[K" stays because it ends in K, "[1m" because no escape
  // precedes it, and the last escape because nothing follows it.
  const std::string mixed = "\x1b[0;31;40mx\x1b[0m\x1b[Kkept [1m \x1b";
  ui_->Say(colored);
  ui_->Error(mixed);
  ui_->Message("\x1b[mplain\x1b[0m");
  TerminalUi color(in_[0], out_[1], true);
  color.Say(colored);
  // Only colour sequences go; other escapes and brackets stay.
  EXPECT_EQ(Output(), "==> a: Say\nx\x1b[Kkept [1m \x1b\nplain\n" + colored + "\n");
}

// Sets or unsets an environment variable for one scope.
class EnvSetting {
 public:
  // The old value is copied at once, since the pointer from getenv may not outlast setenv. A null
  // value unsets the variable.
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvSetting() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // No value means the variable was not set before, and the destructor then unsets it again.
  std::optional<std::string> old_;
};

TEST(ColorWanted, TerminalAndConventions) {
  // A pseudo-terminal gives the test a terminal descriptor even where it runs without one, and
  // O_NOCTTY keeps it from becoming the controlling terminal. grantpt and unlockpt have to come
  // before the other side is opened.
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  int terminal = ::open(::ptsname(pty), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A null setting leaves the variable unset. Read together, the rows show the order: NO_COLOR as
  // "1" beats a terminal and as "yes" beats CLICOLOR_FORCE; CLICOLOR_FORCE as "1" beats a pipe,
  // while "0" leaves the choice to the descriptor.
  struct Case {
    const char* name;
    bool tty;
    const char* no_color;
    const char* force;
    bool want;
  } cases[] = {
      {"terminal", true, nullptr, nullptr, true},
      {"pipe", false, nullptr, nullptr, false},
      {"NO_COLOR on a terminal", true, "1", nullptr, false},
      {"empty NO_COLOR", true, "", nullptr, true},
      {"CLICOLOR_FORCE on a pipe", false, nullptr, "1", true},
      {"CLICOLOR_FORCE=0 on a pipe", false, nullptr, "0", false},
      {"empty CLICOLOR_FORCE on a pipe", false, nullptr, "", false},
      {"CLICOLOR_FORCE=0 on a terminal", true, nullptr, "0", true},
      {"NO_COLOR wins over CLICOLOR_FORCE", false, "yes", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or cleared for each case and restored at the end of the round, so
    // neither the caller's environment nor the case before has a say.
    EnvSetting no_color("NO_COLOR", c.no_color);
    EnvSetting force("CLICOLOR_FORCE", c.force);
    EXPECT_EQ(ColorWanted(c.tty ? terminal : pipe_fds[1]), c.want);
  }
  for (int fd : {pty, terminal, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

TEST_F(UiTest, InterruptEndsAWaitingQuestion) {
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ui_->Interrupt();
  });
  auto [answer, err] = ui_->Ask("continue?");
  t.join();
  EXPECT_NE(err, nullptr);
  // A later question waits for its answer again.
  Type("yes\n");
  EXPECT_EQ(ui_->Ask("again?").value, "yes");
}

TEST(PluginConfig, DefaultsAndFile) {
  TempDir tmp;
  auto c = PluginConfig::Defaults("/opt/vardex/bin");
  // In these rows a program is named after its type and kind, except that "drifter" is served by
  // box-post-processor.
  struct Case {
    Kind kind;
    const char* type;
    const char* path;
  } defaults[] = {
      {Kind::kBuilder, "vmware", "/opt/vardex/bin/vmware-builder"},
      {Kind::kBuilder, "virtualbox", "/opt/vardex/bin/virtualbox-builder"},
      {Kind::kBuilder, "amazon-ebs", "/opt/vardex/bin/amazon-ebs-builder"},
      {Kind::kBuilder, "digitalocean", "/opt/vardex/bin/digitalocean-builder"},
      {Kind::kProvisioner, "shell", "/opt/vardex/bin/shell-provisioner"},
      {Kind::kPostProcessor, "drifter", "/opt/vardex/bin/box-post-processor"},
      {Kind::kCommand, "build", "/opt/vardex/bin/build-command"},
      {Kind::kCommand, "validate", "/opt/vardex/bin/validate-command"},
  };
  for (const auto& tc : defaults) {
    auto found = c.Find(tc.kind, tc.type);
    ASSERT_TRUE(found) << tc.type;
    EXPECT_EQ(found->path, tc.path);
  }
  EXPECT_FALSE(c.Find(Kind::kProvisioner, "vmware"));

  // A program may be a path, or a list with the path first and its arguments after it. "bin/other"
  // is relative and is taken from the directory of c.json, not the working directory.
  std::ofstream(fs::path(tmp.path()) / "c.json") << R"({"builders": {"vmware": "bin/other", "mine": ["/x/y", "--flag"]},
                                           "commands": {"hello": "/x/hello"}})";
  ASSERT_EQ(c.Load((fs::path(tmp.path()) / "c.json").string()), nullptr);
  EXPECT_EQ(c.Find(Kind::kBuilder, "vmware")->path, (fs::path(tmp.path()) / "bin/other").string());
  EXPECT_EQ(c.Find(Kind::kBuilder, "mine")->args, std::vector<std::string>{"--flag"});
  // Load adds to the defaults: a type the file does not name keeps its program, and the commands
  // of both come back as one sorted list.
  EXPECT_EQ(c.Find(Kind::kBuilder, "virtualbox")->path, "/opt/vardex/bin/virtualbox-builder");
  EXPECT_EQ(c.Commands(), (std::vector<std::string>{"build", "hello", "validate"}));

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"[1]", "must be a JSON object"},
      {R"({"builder": {}})", "unknown key 'builder'"},
      {R"({"builders": []})", "'builders' must map type names to programs"},
      {R"({"hooks": {"h": 1}})", "hooks 'h' must be a program path"},
      {R"({"hooks": {"h": []}})", "hooks 'h' must be a program path"},
      {R"({"hooks": {"h": ["a", 2]}})", "hooks 'h' must be a program path"},
      {"{", ""},
  };
  for (const auto& tc : bad) {
    // Opening truncates what the case before left, and the temporary stream closes the file before
    // Load reads it.
    std::ofstream(fs::path(tmp.path()) / "bad.json") << tc.text;
    auto before = c.Find(Kind::kBuilder, "vmware")->path;
    auto err = c.Load((fs::path(tmp.path()) / "bad.json").string());
    ASSERT_NE(err, nullptr) << tc.text;
    EXPECT_NE(err->Error().find(tc.error), std::string::npos) << err->Error();
    EXPECT_EQ(c.Find(Kind::kBuilder, "vmware")->path, before);  // nothing half-applied
  }
  EXPECT_NE(c.Load((fs::path(tmp.path()) / "missing.json").string()), nullptr);
}

}  // namespace
}  // namespace host
