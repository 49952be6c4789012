// vardex: runs a command plugin (build, validate) with the host's
// environment and exits with the command's code.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/thread.h"
#include "host/cache.h"
#include "host/environment.h"
#include "host/terminal_ui.h"
#include "vardex/plugin/launcher.h"

namespace {

void Fail(const std::string& text) {
  std::string line = "vardex: " + text + "\n";
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

// A port from the environment, or the default when the variable is unset.
bool PortSetting(const char* name, int fallback, int* out) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    *out = fallback;
    return true;
  }
  std::string text(v);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    Fail(std::string(name) + " must be a port number between 1 and 65535, not '" + text + "'");
    return false;
  }
  *out = port;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed terminal or pipe loses output; it must not end the host while
  // its plugins still build.
  ::signal(SIGPIPE, SIG_IGN);
  // From here on an interrupt never ends the host: it is passed on below.
  // kill and a closed terminal get the same clean cancellation as Ctrl-C.
  base::InterruptHub::Install();
  base::InterruptHub::Catch(SIGTERM);
  base::InterruptHub::Catch(SIGHUP);
  auto interrupts = base::InterruptHub::Subscribe();

  host::HostSettings settings;
  if (!PortSetting("VARDEX_HOST_MIN_PORT", 10000, &settings.min_port) ||
      !PortSetting("VARDEX_HOST_MAX_PORT", 25000, &settings.max_port))
    return 1;
  if (settings.min_port > settings.max_port) {
    Fail("VARDEX_HOST_MIN_PORT must not be above VARDEX_HOST_MAX_PORT");
    return 1;
  }
  settings.plugins = host::PluginConfig::Defaults(host::ExecutableDir());
  if (const char* file = std::getenv("VARDEX_CONFIG"); file && *file) {
    if (auto err = settings.plugins.Load(file)) {
      Fail("VARDEX_CONFIG: " + err->Error());
      return 1;
    }
  }
  std::string cache_dir = "vardex_cache";
  if (const char* dir = std::getenv("VARDEX_CACHE_DIR"); dir && *dir) cache_dir = dir;
  std::error_code ec;
  auto abs_cache = std::filesystem::absolute(cache_dir, ec);
  if (!ec) cache_dir = abs_cache.lexically_normal().string();

  vardex::plugin::SetUpHost(settings.min_port, settings.max_port);
  auto ui = std::make_shared<host::TerminalUi>(0, 1, host::ColorWanted(1));
  auto cache = std::make_shared<host::FileCache>(cache_dir);
  auto env = std::make_shared<host::Environment>(std::move(settings), ui, cache);

  base::StartDetached([interrupts, env, cache] {
    while (true) {
      interrupts->Wait();
      base::Logf("Received interrupt signal.");
      // A build waiting for another host's cache entry gives up.
      cache->Interrupt();
      env->Interrupt();
    }
  });

  std::vector<std::string> args(argv + 1, argv + argc);
  // The command runs on a thread of its own while the main thread, which
  // the kernel prefers for a signal sent to the process, waits in poll: the
  // handler then runs at once, also under a sanitizer that runs handlers
  // only inside calls it knows to block (a read of a plugin's reply is not).
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) base::Fatal("pipe failed");
  vardex::Result<int> result;
  std::thread cli = base::StartThread([&] {
    result = env->Cli(args);
    char b = 1;
    ssize_t rc = ::write(done[1], &b, 1);
    (void)rc;
  });
  pollfd ended{done[0], POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  cli.join();
  auto& [code, err] = result;
  if (err) Fail(err->Error());
  // Every plugin still running is ended once its log has been copied.
  vardex::plugin::KillManagedClients();
  // Threads of RPC connections may still run: end without static clean-up.
  std::fflush(nullptr);
  ::_exit(code);
}
