#include "provisioner/shell/provisioner.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "linepipe/linepipe.h"
#include "text/shell.h"
#include "text/strings.h"
#include "text/template.h"

namespace shell {
namespace {

constexpr const char* kDefaultExecuteCommand = "{{.Vars}} sh {{.Path}}";
constexpr const char* kDefaultRemotePath = "/tmp/script.sh";

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A key placed before the command must be a variable name, or the shell
// would take the entry for a command.
bool IsShellName(const std::string& key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Removes the inline script's temporary file however Provision ends.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

vardex::Error Provisioner::Prepare(const std::vector<vardex::Value>& raws) {
  vardex::Turn turn(turns_);
  for (const auto& raw : raws) {
    if (auto err = confbind::Decode(raw, &config_)) return err;
  }
  if (config_.ExecuteCommand.empty()) config_.ExecuteCommand = kDefaultExecuteCommand;
  if (config_.RemotePath.empty()) config_.RemotePath = kDefaultRemotePath;

  std::vector<vardex::Error> errs;
  if (!config_.Script.empty() && !config_.Scripts.empty())
    errs.push_back(vardex::MakeError("Only one of script or scripts can be specified."));
  if (!config_.Script.empty()) config_.Scripts = {config_.Script};
  if (config_.Scripts.empty() && config_.Inline.empty()) {
    errs.push_back(vardex::MakeError("Either a script file or inline script must be specified."));
  } else if (!config_.Scripts.empty() && !config_.Inline.empty()) {
    errs.push_back(vardex::MakeError("Only a script file or an inline script can be specified, not both."));
  }
  for (const auto& path : config_.Scripts) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
      errs.push_back(vardex::Errorf("Bad script '{}': stat {}: {}", path, path, ::strerror(errno)));
  }
  for (const auto& kv : config_.Vars) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0 || kv.find('=', eq + 1) != std::string::npos ||
        !IsShellName(kv.substr(0, eq)))
      errs.push_back(vardex::Errorf("Environment variable not in format 'key=value': {}", kv));
  }
  // A line feed would end the upload's header line and start another.
  if (config_.RemotePath.find('\n') != std::string::npos)
    errs.push_back(vardex::Errorf("remote_path must not contain a line feed: {}", text::Quote(config_.RemotePath)));
  if (!errs.empty()) return std::make_shared<vardex::MultiError>(std::move(errs));
  return nullptr;
}

vardex::Error Provisioner::Provision(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm) {
  vardex::Turn turn(turns_);
  std::vector<std::string> scripts = config_.Scripts;
  TempFile inline_file;
  if (!config_.Inline.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vardex-shellXXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return vardex::Errorf("Error preparing shell script: {}", ::strerror(errno));
    inline_file.path = tmpl;
    scripts.push_back(tmpl);
    std::string content;
    for (const auto& line : config_.Inline) content += line + "\n";
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return vardex::Errorf("Error preparing shell script: write {}: {}", tmpl, ::strerror(e));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return vardex::Errorf("Error preparing shell script: close {}: {}", tmpl, ::strerror(errno));
  }

  for (const auto& path : scripts) {
    if (auto err = RunScript(path, *ui, *comm)) return err;
  }
  return nullptr;
}

vardex::Error Provisioner::RunScript(const std::string& path, vardex::Ui& ui, vardex::Communicator& comm) {
  ui.Say(fmt::format("Provisioning with shell script: {}", path));
  base::Logf("Opening {} for reading", path);
  auto [source, open_err] = vardex::FileSource::Open(path);
  if (open_err) return vardex::Errorf("Error opening shell script: {}", open_err->Error());
  base::Logf("Uploading {} => {}", path, config_.RemotePath);
  if (auto err = comm.Upload(config_.RemotePath, source))
    return vardex::Errorf("Error uploading shell script: {}", err->Error());

  auto [tpl, parse_err] = text::Template::Parse("command", config_.ExecuteCommand);
  if (parse_err) return parse_err;
  // Each value and the path go to the guest's shell as one word each. The
  // logged command is rendered from masked values, so variable values never
  // reach the log.
  std::vector<std::string> vars, masked;
  for (const auto& kv : config_.Vars) {
    size_t eq = kv.find('=');
    vars.push_back(kv.substr(0, eq + 1) + text::ShellQuote(kv.substr(eq + 1)));
    masked.push_back(kv.substr(0, eq + 1) + std::string(base::kSecretMask));
  }
  auto data = [&](const std::vector<std::string>& v) {
    return vardex::Value{{"Vars", Join(v, " ")}, {"Path", text::ShellQuote(config_.RemotePath)}};
  };
  std::string command = tpl.Execute(data(vars)).value;  // a fill error is ignored
  std::string shown = tpl.Execute(data(masked)).value;

  auto out_pipe = linepipe::Pipe::Make();
  auto err_pipe = linepipe::Pipe::Make();
  auto cmd = std::make_shared<vardex::RemoteCmd>();
  cmd->Command = command;
  cmd->MaskedCommand = shown;
  cmd->Stdout = out_pipe->Writer();
  cmd->Stderr = err_pipe->Writer();
  base::Logf("Executing command: {}", shown);
  if (auto err = comm.Start(cmd)) return vardex::Errorf("Failed executing command: {}", err->Error());

  auto signal = std::make_shared<linepipe::Signal>();
  std::optional<int64_t> status;  // guarded by signal->mu_
  std::thread waiter = base::StartThread([cmd, signal, &status, out_pipe, err_pipe] {
    cmd->Wait();
    {
      std::lock_guard lock(signal->mu_);
      status = cmd->ExitStatus.load(std::memory_order_acquire);
      signal->cv.notify_all();
    }
    out_pipe->CloseWrite();
    err_pipe->CloseWrite();
  });
  auto out_lines = linepipe::DelimReader(out_pipe->Reader(), '\n', signal);
  auto err_lines = linepipe::DelimReader(err_pipe->Reader(), '\n', signal);

  int64_t exit_status = 0;
  while (true) {
    std::optional<std::string> line;
    {
      std::unique_lock lock(signal->mu_);
      signal->cv.wait(lock, [&] {
        return status.has_value() || (line = err_lines->TryTakeLocked()) || (line = out_lines->TryTakeLocked());
      });
      if (!line) {
        exit_status = *status;
        break;
      }
    }
    ui.Message(std::string(text::TrimSpace(*line)));
  }
  waiter.join();
  base::Logf("shell provisioner exited with status {}", exit_status);
  // What is left is shown as read, standard output first.
  while (auto line = out_lines->Next()) ui.Message(*line);
  while (auto line = err_lines->Next()) ui.Message(*line);
  if (exit_status != 0) return vardex::Errorf("Script exited with non-zero exit status: {}", exit_status);
  return nullptr;
}

}  // namespace shell
