#include "command/build/build.h"

#include <atomic>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "cli/flags.h"
#include "command/common/template_file.h"
#include "vardex/template.h"
#include "vardex/ui.h"

namespace build {
namespace {

constexpr vardex::UiColor kColors[] = {vardex::UiColorGreen, vardex::UiColorCyan, vardex::UiColorMagenta,
                                       vardex::UiColorYellow, vardex::UiColorBlue};

// State shared by the command's thread, the runners and the watchers.
struct RunState {
  base::Mutex mu_;
  base::CondVar cv;
  int running GUARDED_BY(mu_) = 0;
  std::atomic<bool> interrupted{false};
  std::map<std::string, std::vector<std::shared_ptr<vardex::Artifact>>> artifacts GUARDED_BY(mu_);
  std::map<std::string, vardex::Error> errors GUARDED_BY(mu_);

  void WaitRunners() {
    base::MutexLock lock(mu_);
    cv.Wait(lock, [&]() REQUIRES(mu_) { return running == 0; });
  }
};

using BuildList = std::vector<std::shared_ptr<vardex::Build>>;
using UiMap = std::map<std::string, std::shared_ptr<vardex::ColoredUi>>;

struct Selection {
  cli::StringList except, only;
};

bool Contains(const cli::StringList& list, const std::string& name) {
  for (const auto& v : list.values)
    if (v == name) return true;
  return false;
}

// Builds being created side by side. Each creation waits for the host to
// start a builder plugin, so a few creators work at once; the results keep
// the template's order.
class Creation {
 public:
  Creation(std::shared_ptr<const vardex::Template> tpl, vardex::ComponentFinder components,
           std::vector<std::string> names)
      : tpl_(std::move(tpl)), components_(std::move(components)), names_(std::move(names)), results_(names_.size()) {}

  // Creates builds until none is left or a failure makes the rest moot;
  // any thread.
  void Work() EXCLUDES(mu_) {
    for (;;) {
      size_t i;
      {
        base::MutexLock lock(mu_);
        // Past a failed build nothing is needed: that one is reported unless
        // an earlier one fails too.
        if (next_ >= names_.size() || next_ > failed_) return;
        i = next_++;
      }
      vardex::Result<std::shared_ptr<vardex::Build>> result;
      try {
        result = tpl_->Build(names_[i], components_);
      } catch (const std::exception& e) {
        // No thread or descriptor for its connection: this build fails, the
        // process goes on.
        result = {nullptr, vardex::MakeError(e.what())};
      }
      base::MutexLock lock(mu_);
      if (result.err) failed_ = std::min(failed_, i);
      results_[i] = std::move(result);
    }
  }

  void HelperStarted() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    helpers_++;
  }
  void HelperDone() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    helpers_--;
    cv_.NotifyAll();
  }
  void WaitHelpers() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return helpers_ == 0; });
  }

  // Once every creator has ended: the position of the first build that
  // could not be created, if any, and each position's result.
  std::optional<size_t> Failed() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return failed_ == kNone ? std::nullopt : std::optional<size_t>(failed_);
  }
  vardex::Result<std::shared_ptr<vardex::Build>> Result(size_t i) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return results_[i];
  }

 private:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();
  const std::shared_ptr<const vardex::Template> tpl_;
  const vardex::ComponentFinder components_;
  const std::vector<std::string> names_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<vardex::Result<std::shared_ptr<vardex::Build>>> results_ GUARDED_BY(mu_);  // by position
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t failed_ GUARDED_BY(mu_) = kNone;
  int helpers_ GUARDED_BY(mu_) = 0;
};

// Creators at once, the command's own thread among them: enough to keep the
// host starting plugins, well below the calls one connection may have in
// flight.
constexpr size_t kCreators = 32;

// Creates the builds the flags select, in the template's order. False when
// one cannot be created (the first in that order is reported).
bool ChooseBuilds(const std::shared_ptr<vardex::Environment>& env, std::shared_ptr<const vardex::Template> tpl,
                  const Selection& selection, BuildList* builds) {
  std::vector<std::string> names;
  for (const auto& name : tpl->BuildNames()) {
    if (!selection.except.values.empty() && Contains(selection.except, name)) {
      base::Logf("Skipping build '{}' because specified by -except.", name);
      continue;
    }
    if (!selection.only.values.empty() && !Contains(selection.only, name)) {
      base::Logf("Skipping build '{}' because not specified by -only.", name);
      continue;
    }
    base::Logf("Creating build: {}", name);
    names.push_back(name);
  }
  auto creation = std::make_shared<Creation>(tpl, command::EnvironmentFinder(env), names);
  // Helpers that the system cannot give leave more to the others.
  for (size_t i = 1; i < std::min(kCreators, names.size()); ++i) {
    creation->HelperStarted();
    if (!base::TryStartDetached([creation] {
          creation->Work();
          creation->HelperDone();
        })) {
      creation->HelperDone();
      break;
    }
  }
  creation->Work();
  creation->WaitHelpers();
  if (auto failed = creation->Failed()) {
    env->Ui()->Error(
        fmt::format("Failed to create build '{}': \n\n{}", names[*failed], creation->Result(*failed).err->Error()));
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) builds->push_back(creation->Result(i).value);
  return true;
}

// Gives each build its colour and prepares it. False when a Prepare fails
// (reported).
bool PrepareBuilds(vardex::Environment& env, const BuildList& builds, bool debug, UiMap* build_uis) {
  if (debug) env.Ui()->Say("Debug mode enabled. Builds will not be parallelized.");
  for (size_t i = 0; i < builds.size(); ++i) {
    auto ui = std::make_shared<vardex::ColoredUi>(kColors[i % 5], 0, env.Ui());
    std::string name = builds[i]->Name();
    (*build_uis)[name] = ui;
    ui->Say(fmt::format("{} output will be in this color.", name));
  }
  env.Ui()->Say("");

  base::Logf("Build debug mode: {}", debug);
  for (const auto& b : builds) {
    base::Logf("Preparing build: {}", b->Name());
    b->SetDebug(debug);
    if (auto err = b->Prepare()) {
      env.Ui()->Error(err->Error());
      return false;
    }
  }
  return true;
}

// Runs the builds, each on a thread of its own (one after another when
// debug is set), with a watcher that cancels it on an interrupt; returns
// once every build and every cancellation has finished.
std::shared_ptr<RunState> RunBuilds(const std::shared_ptr<vardex::Environment>& env, const BuildList& builds,
                                    UiMap& build_uis, bool debug) {
  auto state = std::make_shared<RunState>();
  std::vector<std::thread> runners, watchers;
  std::vector<std::shared_ptr<base::InterruptSlot>> slots;
  for (const auto& b : builds) {
    std::string name = b->Name();
    {
      base::MutexLock lock(state->mu_);
      state->running++;
    }
    // Subscribed here, on the command's thread, so an interrupt from now on
    // reaches this build.
    auto slot = base::InterruptHub::Subscribe();
    slots.push_back(slot);
    auto ui = build_uis[name];
    try {
      // Sleeps until the interrupt or the end of the run: a watcher per build
      // costs no wake-ups while the builds run.
      watchers.push_back(base::StartThread([state, slot, b, name] {
        if (!slot->WaitUnlessClosed()) return;
        // Taken: the command waits for this watcher before it reports.
        state->interrupted = true;
        base::Logf("Stopping build: {}", name);
        b->Cancel();
        base::Logf("Build cancelled: {}", name);
      }));
      runners.push_back(base::StartThread([state, b, name, ui, env] {
        base::Logf("Starting build run: {}", name);
        // A cache the host cannot hand over (out of descriptors, say) fails
        // this build, not the whole command.
        std::shared_ptr<vardex::Cache> cache;
        vardex::Error err;
        std::vector<std::shared_ptr<vardex::Artifact>> artifacts;
        try {
          cache = env->Cache();
        } catch (const std::exception& e) {
          err = vardex::MakeError(e.what());
        }
        if (!err) {
          auto run = b->Run(ui, cache);
          artifacts = std::move(run.value);
          err = run.err;
        }
        if (err) {
          ui->Error(fmt::format("Build '{}' errored: {}", name, err->Error()));
        } else {
          ui->Say(fmt::format("Build '{}' finished.", name));
        }
        base::MutexLock lock(state->mu_);
        if (err) state->errors[name] = err;
        // Artifacts kept next to an error are reported too, so none is lost.
        if (!err || !artifacts.empty()) state->artifacts[name] = artifacts;
        state->running--;
        state->cv.NotifyAll();
      }));
    } catch (const std::system_error& e) {
      // No thread for this build: it fails without running (a build nobody
      // watches could not be cancelled), and the others go on.
      slot->Close();
      auto err = vardex::Errorf("no thread to run the build on: {}", e.what());
      ui->Error(fmt::format("Build '{}' errored: {}", name, err->Error()));
      base::MutexLock lock(state->mu_);
      state->errors[name] = err;
      state->running--;
      state->cv.NotifyAll();
    }
    if (debug) {
      base::Logf("Debug enabled, so waiting for build to finish: {}", name);
      state->WaitRunners();
    }
    if (state->interrupted) {
      base::Logf("Interrupted, not going to start any more builds.");
      break;
    }
  }

  base::Logf("Waiting on builds to complete...");
  state->WaitRunners();
  for (auto& t : runners) t.join();
  base::Logf("Builds completed. Waiting on interrupt barrier...");
  // Watchers that took an interrupt finish their cancellation; the others stop.
  for (auto& slot : slots) slot->Close();
  for (auto& t : watchers) t.join();
  return state;
}

// Reports the errors and artifacts of finished builds; the command's exit
// status.
int Report(vardex::Environment& env, RunState& state) {
  if (state.interrupted) {
    env.Ui()->Say("Cleanly cancelled builds after being interrupted.");
    return 1;
  }
  // The runners have ended; what they left is read once.
  std::map<std::string, vardex::Error> errors;
  std::map<std::string, std::vector<std::shared_ptr<vardex::Artifact>>> artifacts;
  {
    base::MutexLock lock(state.mu_);
    errors = state.errors;
    artifacts = state.artifacts;
  }
  if (!errors.empty()) {
    env.Ui()->Error("\n==> Some builds didn't complete successfully and had errors:");
    for (const auto& [name, err] : errors) env.Ui()->Error(fmt::format("--> {}: {}", name, err->Error()));
  }
  if (!artifacts.empty()) {
    env.Ui()->Say("\n==> Builds finished. The artifacts of successful builds are:");
    for (const auto& [name, list] : artifacts) {
      for (const auto& a : list) {
        env.Ui()->Say(fmt::format("--> {}: ", name) + (a ? a->String() : std::string("<nothing>")));
      }
    }
  } else {
    env.Ui()->Say("\n==> Builds finished but no artifacts were created.");
  }
  // A failed build must not look like success to a script.
  return errors.empty() ? 0 : 1;
}

}  // namespace

std::string Command::Help() {
  return "Usage: vardex build TEMPLATE\n"
         "\n"
         "  Will execute multiple builds in parallel as defined in the template.\n"
         "  The various artifacts created by the template will be outputted.\n"
         "\n"
         "Options:\n"
         "\n"
         "  -debug                     Debug mode enabled for builds\n"
         "  -except=foo,bar,baz        Build all builds other than these\n"
         "  -only=foo,bar,baz          Only build the given builds by name";
}

std::string Command::Synopsis() { return "build image(s) from template"; }

int Command::Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) {
  bool cfg_debug = false;
  Selection selection;
  cli::FlagSet flags("build");
  flags.Usage = [&] { env->Ui()->Say(Help()); };
  flags.Bool("debug", &cfg_debug, "debug mode for builds");
  flags.List("except", &selection.except, "build all builds except these");
  flags.List("only", &selection.only, "only build the given builds by name");
  if (flags.Parse(args)) return 1;
  if (flags.Args().size() != 1) {
    flags.Usage();
    return 1;
  }
  if (!selection.only.values.empty() && !selection.except.values.empty()) {
    env->Ui()->Error("Only one of '-except' or '-only' may be specified.\n");
    env->Ui()->Error(Help());
    return 1;
  }

  auto [tpl, tpl_err] = command::ReadAndParseTemplate(*env, flags.Args()[0]);
  if (tpl_err) return 1;
  BuildList builds;
  if (!ChooseBuilds(env, tpl, selection, &builds)) return 1;
  UiMap build_uis;
  if (!PrepareBuilds(*env, builds, cfg_debug, &build_uis)) return 1;
  auto state = RunBuilds(env, builds, build_uis, cfg_debug);
  return Report(*env, *state);
}

}  // namespace build
