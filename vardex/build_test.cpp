#include "vardex/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "testing/components/fakes.h"

namespace vardex {
namespace {

using fakes::FakeArtifact;
using fakes::FakeBuilder;
using fakes::FakeCache;
using fakes::FakeHook;
using fakes::FakePostProcessor;
using fakes::FakeProvisioner;
using fakes::Journal;
using fakes::LogCapture;
using fakes::RecordingUi;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Outcome = FakePostProcessor::Outcome;

std::vector<std::string> Ids(const std::vector<std::shared_ptr<Artifact>>& artifacts) {
  std::vector<std::string> ids;
  for (const auto& a : artifacts) ids.push_back(a->Id());
  return ids;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(CoreBuildTest, PrepareHandsEveryComponentItsConfiguration) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    auto order = std::make_shared<Journal>();
    auto builder = std::make_shared<FakeBuilder>();
    auto p1 = std::make_shared<FakeProvisioner>("p1", order);
    auto p2 = std::make_shared<FakeProvisioner>("p2", order);
    auto pp = std::make_shared<FakePostProcessor>("pp", Outcome::kArtifact, order, order);
    Value builderEntry = {{"type", "fake"}, {"name", "test"}};
    Value p1Entry = {{"type", "shell"}};
    Value p1Override = {{"inline", "x"}};
    Value p2Entry = {{"type", "shell"}, {"n", 2.0}};
    Value ppEntry = {{"type", "pp"}, {"keep_input_artifact", true}};
    coreBuild build("test", builder, builderEntry, "fake", {}, {{{pp, "pp", ppEntry, true}}},
                    {{p1, {p1Entry, p1Override}}, {p2, {p2Entry}}});
    if (debug) build.SetDebug(true);
    ASSERT_EQ(build.Prepare(), nullptr);

    Value core = {{"vardex_debug", debug}};
    EXPECT_THAT(builder->prepare_args, ElementsAre(builderEntry, core));
    EXPECT_THAT(p1->prepare_args, ElementsAre(p1Entry, p1Override, core));
    EXPECT_THAT(p2->prepare_args, ElementsAre(p2Entry, core));
    EXPECT_EQ(pp->configure_calls, 1);
    EXPECT_EQ(pp->configured, ppEntry);
  }
}

TEST(CoreBuildTest, PrepareStopsAtTheFirstFailure) {
  auto order = std::make_shared<Journal>();
  struct Case {
    const char* failing;
    bool logged;
  };
  for (const Case& c : {Case{"builder", true}, Case{"p1", false}, Case{"pp1", false}}) {
    SCOPED_TRACE(c.failing);
    auto builder = std::make_shared<FakeBuilder>();
    auto p1 = std::make_shared<FakeProvisioner>("p1", order);
    auto p2 = std::make_shared<FakeProvisioner>("p2", order);
    auto pp1 = std::make_shared<FakePostProcessor>("pp1", Outcome::kArtifact, order, order);
    auto pp2 = std::make_shared<FakePostProcessor>("pp2", Outcome::kArtifact, order, order);
    Error failure = MakeError("bad\nconfiguration");
    std::string failing = c.failing;
    if (failing == "builder") builder->prepare_err = failure;
    if (failing == "p1") p1->prepare_err = failure;
    if (failing == "pp1") pp1->configure_err = failure;
    coreBuild build("test", builder, Value::object(), "fake", {},
                    {{{pp1, "pp1", Value::object(), false}}, {{pp2, "pp2", Value::object(), false}}},
                    {{p1, {Value::object()}}, {p2, {Value::object()}}});
    LogCapture log;
    EXPECT_EQ(build.Prepare(), failure);  // the very error, unchanged
    if (c.logged) {
      EXPECT_THAT(log.Texts(), ElementsAre("Build 'test' prepare failure: bad\nconfiguration"));
    } else {
      EXPECT_THAT(log.Texts(), IsEmpty());
    }
    EXPECT_EQ(p2->prepare_calls, failing == "pp1" ? 1 : 0);
    EXPECT_EQ(pp2->configure_calls, 0);
    EXPECT_EQ(p1->prepare_calls, failing == "builder" ? 0 : 1);
    EXPECT_EQ(pp1->configure_calls, failing == "pp1" ? 1 : 0);
  }
}

// The hook the builder gets: the template's hooks, and the provisioners
// after them under "vardex_provision" only when there are provisioners.
TEST(CoreBuildTest, RunRegistersProvisionersAfterTheTemplateHooks) {
  for (bool withProvisioners : {false, true}) {
    SCOPED_TRACE(withProvisioners);
    auto order = std::make_shared<Journal>();
    auto builder = std::make_shared<FakeBuilder>();
    auto cache = std::make_shared<FakeCache>();
    std::shared_ptr<Cache> seenCache;
    std::map<std::string, size_t> mappingSizes;
    builder->on_run = [&](std::shared_ptr<Ui>, std::shared_ptr<Hook> hook, std::shared_ptr<Cache> c) {
      seenCache = c;
      auto dispatch = std::dynamic_pointer_cast<DispatchHook>(hook);
      ASSERT_NE(dispatch, nullptr);
      for (const auto& [event, hooks] : dispatch->Mapping) mappingSizes[event] = hooks.size();
      EXPECT_EQ(hook->Run(kHookProvision, nullptr, nullptr, Value()), nullptr);
      EXPECT_EQ(hook->Run("other", nullptr, nullptr, Value()), nullptr);
    };
    HookMap hooks{{kHookProvision, {std::make_shared<FakeHook>("first", order)}},
                  {"other", {std::make_shared<FakeHook>("o", order)}}};
    std::vector<coreBuildProvisioner> provisioners;
    if (withProvisioners) {
      provisioners.push_back({std::make_shared<FakeProvisioner>("p1", order), {Value::object()}});
      provisioners.push_back({std::make_shared<FakeProvisioner>("p2", order), {Value::object()}});
    }
    coreBuild build("test", builder, Value::object(), "fake", hooks, {}, provisioners);
    ASSERT_EQ(build.Prepare(), nullptr);
    auto [artifacts, err] = build.Run(std::make_shared<RecordingUi>(), cache);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(seenCache, cache);
    if (withProvisioners) {
      EXPECT_THAT(mappingSizes, ElementsAre(std::pair<const std::string, size_t>{"other", 1},
                                            std::pair<const std::string, size_t>{kHookProvision, 2}));
      EXPECT_THAT(order->Entries(),
                  ElementsAre("hook first vardex_provision", "provisioner p1", "provisioner p2", "hook o other"));
    } else {
      EXPECT_THAT(mappingSizes, ElementsAre(std::pair<const std::string, size_t>{"other", 1},
                                            std::pair<const std::string, size_t>{kHookProvision, 1}));
      EXPECT_THAT(order->Entries(), ElementsAre("hook first vardex_provision", "hook o other"));
    }
  }
}

TEST(CoreBuildTest, ProvisionersAloneGetTheirOwnEvent) {
  auto order = std::make_shared<Journal>();
  auto builder = std::make_shared<FakeBuilder>();
  builder->on_run = [&](std::shared_ptr<Ui>, std::shared_ptr<Hook> hook, std::shared_ptr<Cache>) {
    EXPECT_EQ(hook->Run(kHookProvision, nullptr, nullptr, Value()), nullptr);
  };
  coreBuild build("test", builder, Value::object(), "fake", {}, {},
                  {{std::make_shared<FakeProvisioner>("p1", order), {Value::object()}}});
  ASSERT_EQ(build.Prepare(), nullptr);
  build.Run(std::make_shared<RecordingUi>(), nullptr);
  EXPECT_THAT(order->Entries(), ElementsAre("provisioner p1"));
}

// A provisioner under way finishes, but after a cancel none starts.
TEST(CoreBuildTest, NoFurtherProvisionerStartsAfterCancel) {
  for (int cancel_in : {1, 2}) {
    SCOPED_TRACE(cancel_in);
    auto order = std::make_shared<Journal>();
    auto builder = std::make_shared<FakeBuilder>();
    Error hook_err;
    builder->on_run = [&](std::shared_ptr<Ui>, std::shared_ptr<Hook> hook, std::shared_ptr<Cache>) {
      hook_err = hook->Run(kHookProvision, nullptr, nullptr, Value());
    };
    std::vector<std::shared_ptr<FakeProvisioner>> ps;
    std::vector<coreBuildProvisioner> provisioners;
    for (const char* name : {"p1", "p2", "p3"}) {
      ps.push_back(std::make_shared<FakeProvisioner>(name, order));
      provisioners.push_back({ps.back(), {Value::object()}});
    }
    coreBuild build("test", builder, Value::object(), "fake", {}, {}, provisioners);
    ps[cancel_in - 1]->on_provision = [&] { build.Cancel(); };
    ASSERT_EQ(build.Prepare(), nullptr);
    build.Run(std::make_shared<RecordingUi>(), nullptr);
    std::vector<std::string> want = {"provisioner p1", "provisioner p2"};
    want.resize(static_cast<size_t>(cancel_in));
    EXPECT_EQ(order->Entries(), want);
    EXPECT_EQ(ErrorText(hook_err), "Build was cancelled.");
  }
}

TEST(CoreBuildTest, UisArePrefixedWithTheBuildAndPostProcessorNames) {
  auto journal = std::make_shared<Journal>();
  auto builder = std::make_shared<FakeBuilder>();
  builder->artifact = std::make_shared<FakeArtifact>("builder", nullptr, journal);
  builder->on_run = [](std::shared_ptr<Ui> ui, std::shared_ptr<Hook>, std::shared_ptr<Cache>) {
    ui->Say("hello");
    ui->Message("detail");
    ui->Error("oops");
  };
  auto pp = std::make_shared<FakePostProcessor>("box", Outcome::kArtifact, journal, journal);
  coreBuild build("vm", builder, Value::object(), "fake", {}, {{{pp, "box", Value::object(), true}}}, {});
  ASSERT_EQ(build.Prepare(), nullptr);
  auto ui = std::make_shared<RecordingUi>();
  LogCapture log;
  build.Run(ui, nullptr);
  ASSERT_NE(pp->last_ui, nullptr);
  pp->last_ui->Say("packing");
  pp->last_ui->Message("file");
  EXPECT_THAT(ui->Entries(), ElementsAre("say:==> vm: hello", "message:    vm: detail", "error:==> vm: oops",
                                         "say:==> vm: Running post-processor: box", "say:==> vm (box): packing",
                                         "message:    vm (box): file"));
  EXPECT_THAT(log.Texts(),
              ElementsAre("Running builder: fake", "Flagging to keep original artifact from post-processor 'box'"));
}

TEST(CoreBuildTest, BuilderFailureOrNoArtifactEndsTheRun) {
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    auto journal = std::make_shared<Journal>();
    auto builder = std::make_shared<FakeBuilder>();
    Error failure = MakeError("builder broke");
    if (fail) {
      builder->artifact = std::make_shared<FakeArtifact>("builder", nullptr, journal);
      builder->run_err = failure;
    }
    auto pp = std::make_shared<FakePostProcessor>("A", Outcome::kArtifact, journal, journal);
    coreBuild build("test", builder, Value::object(), "fake", {}, {{{pp, "A", Value::object(), false}}}, {});
    ASSERT_EQ(build.Prepare(), nullptr);
    LogCapture log;
    auto [artifacts, err] = build.Run(std::make_shared<RecordingUi>(), nullptr);
    EXPECT_THAT(artifacts, IsEmpty());
    EXPECT_EQ(err, fail ? failure : nullptr);
    EXPECT_THAT(journal->Entries(), IsEmpty());  // no post-processor call, no Destroy
    EXPECT_THAT(log.Texts(), ElementsAre("Running builder: fake"));
  }
}

struct MemberSpec {
  std::string type;
  bool keep = false;
  Outcome outcome = Outcome::kArtifact;
};

struct ChainCase {
  const char* name;
  std::vector<std::vector<MemberSpec>> chains;
  std::vector<std::string> results;
  std::vector<std::string> destroyed;
  std::vector<std::string> errors;
  std::vector<std::string> calls;
  std::vector<std::string> failingDestroys = {};
};

const MemberSpec kA{"A"}, kB{"B"}, kC{"C"};
const MemberSpec kAKeep{"A", true}, kBKeep{"B", true};
const MemberSpec kAFail{"A", false, Outcome::kFail}, kBFail{"B", false, Outcome::kFail};
const MemberSpec kANil{"A", false, Outcome::kNil}, kBNil{"B", false, Outcome::kNil};

const ChainCase kChainCases[] = {
    {"no chains", {}, {"builder"}, {}, {}, {}},
    {"one member", {{kA}}, {"A"}, {"builder"}, {}, {"A(builder)"}},
    {"first member keeps", {{kAKeep}}, {"builder", "A"}, {}, {}, {"A(builder)"}},
    {"second chain keeps", {{kA}, {kBKeep}}, {"builder", "A", "B"}, {}, {}, {"A(builder)", "B(builder)"}},
    {"both chains keep", {{kAKeep}, {kBKeep}}, {"builder", "A", "B"}, {}, {}, {"A(builder)", "B(builder)"}},
    {"two members", {{kA, kB}}, {"B"}, {"A", "builder"}, {}, {"A(builder)", "B(A)"}},
    {"second member keeps", {{kA, kBKeep}}, {"A", "B"}, {"builder"}, {}, {"A(builder)", "B(A)"}},
    {"three members, middle keeps",
     {{kA, kBKeep, kC}},
     {"A", "C"},
     {"B", "builder"},
     {},
     {"A(builder)", "B(A)", "C(B)"}},
    // An abandoned chain keeps the builder's artifact and what the failing
    // member received; later chains still run.
    {"second member fails",
     {{kA, kBFail}, {kC}},
     {"builder", "A", "C"},
     {},
     {"Post-processor failed: boom-B"},
     {"A(builder)", "B(A)", "C(builder)"}},
    {"first member fails",
     {{kAFail}, {kB}},
     {"builder", "B"},
     {},
     {"Post-processor failed: boom-A"},
     {"A(builder)", "B(builder)"}},
    {"first member returns nothing", {{kANil}}, {"builder"}, {}, {}, {"A(builder)"}},
    {"second member returns nothing", {{kA, kBNil, kC}}, {"builder", "A"}, {}, {}, {"A(builder)", "B(A)"}},
    {"empty chain", {{}}, {"builder"}, {}, {}, {}},
    {"empty chain beside another", {{}, {kA}}, {"builder", "A"}, {}, {}, {"A(builder)"}},
    {"failing destroys are collected",
     {{kA, kB}},
     {"B"},
     {"A", "builder"},
     {"Failed cleaning up prior artifact: cannot destroy A",
      "Error destroying builder artifact: cannot destroy builder"},
     {"A(builder)", "B(A)"},
     {"A", "builder"}},
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainTest, ResultsDestroysAndErrors) {
  const ChainCase& c = GetParam();
  auto failsDestroy = [&](const std::string& id) -> Error {
    for (const auto& f : c.failingDestroys)
      if (f == id) return MakeError("cannot destroy " + id);
    return nullptr;
  };
  auto destroyed = std::make_shared<Journal>();
  auto calls = std::make_shared<Journal>();
  auto builder = std::make_shared<FakeBuilder>();
  builder->artifact = std::make_shared<FakeArtifact>("builder", failsDestroy("builder"), destroyed);
  std::vector<PostProcessorChain> chains;
  for (const auto& launch : c.chains) {
    PostProcessorChain chain;
    for (const auto& m : launch) {
      auto pp = std::make_shared<FakePostProcessor>(m.type, m.outcome, calls, destroyed, failsDestroy(m.type));
      chain.push_back({pp, m.type, Value::object(), m.keep});
    }
    chains.push_back(std::move(chain));
  }
  coreBuild build("test", builder, Value::object(), "fake", {}, chains, {});
  ASSERT_EQ(build.Prepare(), nullptr);
  LogCapture log;
  auto [artifacts, err] = build.Run(std::make_shared<RecordingUi>(), nullptr);
  EXPECT_EQ(Ids(artifacts), c.results);
  EXPECT_EQ(destroyed->Entries(), c.destroyed);
  EXPECT_EQ(vtest::MultiProblems(err), c.errors);
  EXPECT_EQ(calls->Entries(), c.calls);

  auto lines = log.Texts();
  bool builderDestroyed = std::count(c.destroyed.begin(), c.destroyed.end(), "builder") > 0;
  EXPECT_EQ(Count(lines, "Deleting original artifact for build 'test'"), builderDestroyed ? 1u : 0u);
  size_t flagged = Count(lines, "Flagging to keep original artifact from post-processor 'A'") +
                   Count(lines, "Flagging to keep original artifact from post-processor 'B'");
  bool anyFirstKeeps = false;
  for (const auto& launch : c.chains) anyFirstKeeps = anyFirstKeeps || (!launch.empty() && launch[0].keep);
  EXPECT_EQ(flagged, anyFirstKeeps ? 1u : 0u);
  for (const auto& id : c.destroyed) {
    if (id == "builder") continue;
    // The prior artifact's deletion is logged with the next member's type.
    std::string next = id == "A" ? "B" : "C";
    EXPECT_EQ(Count(lines, "Deleting prior artifact from post-processor '" + next + "'"), 1u) << id;
  }
  bool nil = false;
  for (const auto& launch : c.chains)
    for (const auto& m : launch) nil = nil || m.outcome == Outcome::kNil;
  EXPECT_EQ(Count(lines, "Nil artifact, halting post-processor chain."), nil ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainTest, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                           return vtest::TestName(info.param.name);
                         });

TEST(CoreBuildTest, CancelStopsARunningBuilder) {
  auto builder = std::make_shared<FakeBuilder>();
  builder->block_until_cancel = true;
  coreBuild build("test", builder, Value::object(), "fake", {}, {}, {});
  ASSERT_EQ(build.Prepare(), nullptr);
  Result<std::vector<std::shared_ptr<Artifact>>> result;
  std::thread runner([&] { result = build.Run(std::make_shared<RecordingUi>(), nullptr); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!builder->running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(builder->running);
  build.Cancel();
  runner.join();
  EXPECT_THAT(result.value, IsEmpty());
  EXPECT_EQ(ErrorText(result.err), "Build was cancelled.");
}

TEST(CoreBuildTest, NameIsTheBuildName) {
  coreBuild build("my-build", std::make_shared<FakeBuilder>(), Value::object(), "fake", {}, {}, {});
  EXPECT_EQ(build.Name(), "my-build");
}

class CoreBuildDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CoreBuildDeathTest, MisuseStopsTheProcess) {
  auto builder = std::make_shared<FakeBuilder>();
  builder->prepare_err = MakeError("bad");
  {
    coreBuild build("test", builder, Value::object(), "fake", {}, {}, {});
    EXPECT_DEATH(build.Run(std::make_shared<RecordingUi>(), nullptr), "Prepare must be called first");
  }
  {
    coreBuild build("test", builder, Value::object(), "fake", {}, {}, {});
    LogCapture quiet;
    EXPECT_NE(build.Prepare(), nullptr);
    // A failed Prepare cannot be repeated.
    EXPECT_DEATH(build.Prepare(), "prepare already called");
    EXPECT_DEATH(build.SetDebug(true), "prepare has already been called");
  }
}

}  // namespace
}  // namespace vardex
