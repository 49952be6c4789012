/*
 * Turns configured names into plugin programs and runs the command plugins from start to end.
 * Launch is the common step: it looks the name up in settings_.plugins, checks that the program
 * can be run and makes a client for it, or returns null. Cli keeps its client in commands_ while
 * the command runs, so that Interrupt, called meanwhile from another thread, can signal it. The
 * mutex covers just that list and is released before a command is run or signalled.
 */
#include "host/environment.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/mutex.h"

namespace host {
namespace {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kBuilder:
      return "builder";
    case Kind::kCommand:
      return "command";
    case Kind::kHook:
      return "hook";
    case Kind::kPostProcessor:
      return "post-processor";
    case Kind::kProvisioner:
      return "provisioner";
  }
  return "component";
}

// The regular-file test is needed because access also grants X_OK on a searchable directory. The
// error_code overload makes a missing path count as false instead of throwing.
bool IsExecutable(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A write may take less than it was offered: if 4 of 10 bytes go out, the next round offers 6 from
// offset 4. A call broken off by a signal is repeated; another error ends the output early.
void WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::shared_ptr<vardex::plugin::Client> Environment::Launch(Kind kind, const std::string& type) {
  auto found = settings_.plugins.Find(kind, type);
  if (!found || !IsExecutable(found->path)) {
    base::Logf("No plugin for {} type '{}'", KindName(kind), type);
    return nullptr;
  }
  vardex::plugin::ClientConfig cfg;
  cfg.Cmd.path = found->path;
  cfg.Cmd.args = found->args;
  cfg.Managed = true;
  cfg.MinPort = settings_.min_port;
  cfg.MaxPort = settings_.max_port;
  base::Logf("Starting {} plugin for '{}': {}", KindName(kind), type, found->path);
  return vardex::plugin::Client::New(std::move(cfg));
}

vardex::Result<std::shared_ptr<vardex::Builder>> Environment::Builder(const std::string& name) {
  auto c = Launch(Kind::kBuilder, name);
  if (!c) return {nullptr, nullptr};
  return c->Builder();
}

vardex::Result<std::shared_ptr<vardex::Hook>> Environment::Hook(const std::string& name) {
  auto c = Launch(Kind::kHook, name);
  if (!c) return {nullptr, nullptr};
  return c->Hook();
}

vardex::Result<std::shared_ptr<vardex::PostProcessor>> Environment::PostProcessor(const std::string& name) {
  auto c = Launch(Kind::kPostProcessor, name);
  if (!c) return {nullptr, nullptr};
  return c->PostProcessor();
}

vardex::Result<std::shared_ptr<vardex::Provisioner>> Environment::Provisioner(const std::string& name) {
  auto c = Launch(Kind::kProvisioner, name);
  if (!c) return {nullptr, nullptr};
  return c->Provisioner();
}

// Starts the runnable command plugins one after another just to ask for their synopses, killing
// each before the next, so a call costs one launch per such command.
std::string Environment::Usage(bool* found_any) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<std::string> looked;
  size_t width = 0;
  for (const auto& name : settings_.plugins.Commands()) {
    auto found = settings_.plugins.Find(Kind::kCommand, name);
    if (!found || !IsExecutable(found->path)) {
      if (found) looked.push_back(found->path);
      continue;
    }
    auto c = Launch(Kind::kCommand, name);
    if (!c) continue;
    // Stays blank if the plugin fails below; the command still gets its row, so one broken plugin
    // does not hide the others.
    std::string synopsis;
    auto [cmd, err] = c->Command();
    if (err) {
      base::Logf("Command '{}' is unavailable: {}", name, err->Error());
    } else {
      try {
        synopsis = cmd->Synopsis();
      } catch (const std::exception& e) {
        base::Logf("Command '{}' gave no synopsis: {}", name, e.what());
      }
    }
    c->Kill();
    rows.emplace_back(name, synopsis);
    width = std::max(width, name.size());
  }
  if (found_any) *found_any = !rows.empty();
  std::string text = "usage: vardex COMMAND [ARGS...]\n\n";
  if (rows.empty()) {
    // A host copied away from its plugins: say where they were expected.
    text += "No plugin programs were found; looked for:\n";
    for (const auto& path : looked) text += "    " + path + "\n";
    return text;
  }
  text += "Available commands are:\n";
  // Pads to the longest name plus four: with "build" and "validate" the width is 8, so they get 7
  // and 4 spaces and both synopses start in the same column.
  for (const auto& [name, synopsis] : rows)
    text += "    " + name + std::string(width - name.size() + 4, ' ') + synopsis + "\n";
  return text;
}

vardex::Result<int> Environment::Cli(const std::vector<std::string>& args) {
  if (args.empty()) {
    WriteAll(settings_.usage_fd, Usage());
    return {1, nullptr};
  }
  const std::string& name = args[0];
  auto found = settings_.plugins.Find(Kind::kCommand, name);
  // The lookup comes before the help words, so a configured command called "help" is run rather
  // than answered with the usage.
  if (!found) {
    if (name == "-h" || name == "--help" || name == "help") {
      WriteAll(settings_.usage_fd, Usage());
      return {0, nullptr};
    }
    base::Logf("Unknown command: {}", name);
    WriteAll(settings_.usage_fd, "unknown command " + name + "\n\n" + Usage());
    return {1, nullptr};
  }
  auto c = Launch(Kind::kCommand, name);
  if (!c) {
    bool found_any = false;
    std::string usage = Usage(&found_any);
    // With no plugin at all the usage already says where they were sought.
    if (found_any)
      usage =
          fmt::format("no plugin program was found for the {} command: looked for {}\n\n", name, found->path) + usage;
    WriteAll(settings_.usage_fd, usage);
    return {1, nullptr};
  }
  auto [cmd, err] = c->Command();
  if (err) {
    ui_->Error(fmt::format("Failed to start the {} command: {}", args[0], err->Error()));
    return {1, nullptr};
  }
  {
    // Listed before Run starts so that Interrupt can reach the command. The lock ends with this
    // block: held through Run, it would make Interrupt wait for the command to finish.
    base::MutexLock lock(mu_);
    commands_.push_back(c);
  }
  int code = 1;
  try {
    // shared_from_this needs the environment to be owned by a shared_ptr. The command does not get
    // its own name: {"build", "-x", "a"} passes on {"-x", "a"}.
    code = cmd->Run(shared_from_this(), std::vector<std::string>(args.begin() + 1, args.end()));
  } catch (const std::exception& e) {
    // The wrapper has logged it; the command's outcome is unknown.
    ui_->Error(fmt::format("The {} command failed: {}", args[0], e.what()));
    code = 1;
  }
  {
    base::MutexLock lock(mu_);
    commands_.erase(std::remove(commands_.begin(), commands_.end(), c), commands_.end());
  }
  // A command plugin ends only when the host lets go of it: this one died.
  if (c->Exited()) ui_->Error(fmt::format("The {} command ended unexpectedly.", args[0]));
  // Its last log lines are copied before the command counts as done.
  c->Kill();
  return {code, nullptr};
}

// Signals from a copy of the list, so Cli can add and remove commands meanwhile and the copied
// shared_ptrs keep the clients alive. It takes a mutex, so it must not be called straight from a
// signal handler.
void Environment::Interrupt() {
  ui_->Interrupt();
  std::vector<std::shared_ptr<vardex::plugin::Client>> running;
  {
    base::MutexLock lock(mu_);
    running = commands_;
  }
  for (auto& c : running) {
    base::Logf("Passing the interrupt on to {}", c->Path());
    (void)c->Signal(SIGINT);
  }
}

}  // namespace host
