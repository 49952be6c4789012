/*
 * Runs two build steps whose settings come from a callable that reads the bag at run time. The
 * output directory survives a good run and goes only after a cancel or halt, while the file server
 * ends with the clean-up however the run went.
 */
#include "builder/common/iso_steps.h"

#include <fmt/format.h>

#include "builder/common/step_bag.h"

namespace common {

using keys::kHTTPPort;

stagerun::StepAction OutputDirStep::Run(const stagerun::Bag& state) {
  if (auto err = dir_.Create(dirOf_(state))) return Store(state, err);
  return stagerun::StepContinue;
}

void OutputDirStep::Cleanup(const stagerun::Bag& state) {
  if (!dir_.Created()) return;
  if (!state->Has(stagerun::kCancelled) && !state->Has(stagerun::kHalted)) return;
  BagUi(state)->Say("Deleting output directory...");
  dir_.RemoveIfCreated();
}

stagerun::StepAction HTTPServerStep::Run(const stagerun::Bag& state) {
  HTTPSettings settings = settingsOf_(state);
  if (settings.dir.empty()) {
    // Port 0 is stored as well, so a later reader of the key finds a value.
    state->Put(kHTTPPort, 0u);
    return stagerun::StepContinue;
  }
  auto server = std::make_unique<FileServer>();
  if (auto err = server->Open(settings.dir)) {
    return Fail(state, vardex::Errorf("Error starting HTTP server: {}", err->Error()));
  }
  PortChoice choice = server->Listen(settings.portMin, settings.portMax, state);
  if (choice.cancelled) return stagerun::StepHalt;
  if (choice.err) return Fail(state, choice.err);
  // Kept only once it listens; on the earlier returns l_ stays null and Cleanup closes nothing.
  l_ = std::move(server);
  BagUi(state)->Say(fmt::format("Starting HTTP server on port {}", choice.port));
  state->Put(kHTTPPort, choice.port);
  return stagerun::StepContinue;
}

void HTTPServerStep::Cleanup(const stagerun::Bag&) {
  if (l_) l_->Close();
  l_.reset();
}

}  // namespace common
