#include "command/build/build.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/interrupt.h"
#include "base/log.h"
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
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::atomic<bool> interrupted{false};
  std::map<std::string, std::vector<std::shared_ptr<vardex::Artifact>>> artifacts;
  std::map<std::string, vardex::Error> errors;

  void WaitRunners() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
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

// Creates the builds the flags select, in the template's order. False when
// one cannot be created (reported).
bool ChooseBuilds(const std::shared_ptr<vardex::Environment>& env, const vardex::Template& tpl,
                  const Selection& selection, BuildList* builds) {
  vardex::ComponentFinder components = command::EnvironmentFinder(env);
  for (const auto& name : tpl.BuildNames()) {
    if (!selection.except.values.empty() && Contains(selection.except, name)) {
      base::Logf("Skipping build '{}' because specified by -except.", name);
      continue;
    }
    if (!selection.only.values.empty() && !Contains(selection.only, name)) {
      base::Logf("Skipping build '{}' because not specified by -only.", name);
      continue;
    }
    base::Logf("Creating build: {}", name);
    auto [b, err] = tpl.Build(name, components);
    if (err) {
      env->Ui()->Error(fmt::format("Failed to create build '{}': \n\n{}", name, err->Error()));
      return false;
    }
    builds->push_back(b);
  }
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
      std::lock_guard lock(state->mu);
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
        std::lock_guard lock(state->mu);
        if (err) state->errors[name] = err;
        // Artifacts kept next to an error are reported too, so none is lost.
        if (!err || !artifacts.empty()) state->artifacts[name] = artifacts;
        state->running--;
        state->cv.notify_all();
      }));
    } catch (const std::system_error& e) {
      // No thread for this build: it fails without running (a build nobody
      // watches could not be cancelled), and the others go on.
      slot->Close();
      auto err = vardex::Errorf("no thread to run the build on: {}", e.what());
      ui->Error(fmt::format("Build '{}' errored: {}", name, err->Error()));
      std::lock_guard lock(state->mu);
      state->errors[name] = err;
      state->running--;
      state->cv.notify_all();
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
  if (!state.errors.empty()) {
    env.Ui()->Error("\n==> Some builds didn't complete successfully and had errors:");
    for (const auto& [name, err] : state.errors) env.Ui()->Error(fmt::format("--> {}: {}", name, err->Error()));
  }
  if (!state.artifacts.empty()) {
    env.Ui()->Say("\n==> Builds finished. The artifacts of successful builds are:");
    for (const auto& [name, list] : state.artifacts) {
      for (const auto& a : list) {
        env.Ui()->Say(fmt::format("--> {}: ", name) + (a ? a->String() : std::string("<nothing>")));
      }
    }
  } else {
    env.Ui()->Say("\n==> Builds finished but no artifacts were created.");
  }
  // A failed build must not look like success to a script.
  return state.errors.empty() ? 0 : 1;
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
  if (!ChooseBuilds(env, *tpl, selection, &builds)) return 1;
  UiMap build_uis;
  if (!PrepareBuilds(*env, builds, cfg_debug, &build_uis)) return 1;
  auto state = RunBuilds(env, builds, build_uis, cfg_debug);
  return Report(*env, *state);
}

}  // namespace build
