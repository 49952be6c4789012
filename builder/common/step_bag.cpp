#include "builder/common/step_bag.h"

namespace common {
namespace {

constexpr stagerun::Key<std::shared_ptr<vardex::Ui>> kUi{"ui"};
constexpr stagerun::Key<vardex::Error> kError{"error"};

}  // namespace

std::shared_ptr<vardex::Ui> BagUi(const stagerun::Bag& state) { return state->Lookup(kUi).value_or(nullptr); }

stagerun::StepAction Fail(const stagerun::Bag& state, vardex::Error err) {
  state->Put(kError, err);
  BagUi(state)->Error(err->Error());
  return stagerun::StepHalt;
}

stagerun::StepAction Store(const stagerun::Bag& state, vardex::Error err) {
  state->Put(kError, err);
  return stagerun::StepHalt;
}

vardex::Error StoredError(const stagerun::Bag& state) { return state->Lookup(kError).value_or(nullptr); }

}  // namespace common
