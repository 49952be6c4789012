/*
 * Checks parsing and build assembly from the outside, through ParseTemplate and Template::Build. A
 * table of templates pins the text and order of collected problems, and further tests cover the
 * reader's lone errors, the nesting limit, key matching and what the entries keep. The build tests
 * feed a parsed template a RecordingFinder, whose journal shows which lookups were made and in
 * what order, and whose fakes keep the arguments of Prepare. Death tests cover lookups that are
 * needed but unset.
 */
#include "vardex/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/components/fakes.h"

namespace vardex {
namespace {

using fakes::FakeBuilder;
using fakes::FakeHook;
using fakes::FakePostProcessor;
using fakes::FakeProvisioner;
using fakes::Journal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One row of the table: a template and the exact problems it must give, in order. An empty list
// means that it parses without error.
struct ProblemCase {
  const char* name;
  const char* json;
  std::vector<std::string> problems;
};

// Each row gets past the reader stage, so a template comes back for it. Positions in the messages
// count from one, and a number after "Post-processor" such as 2.3 means the third member of the
// second element. The "#" form appears only where the decoder reported an aggregate.
const ProblemCase kProblemCases[] = {
    {"valid", R"({"builders":[{"type":"a"}],"provisioners":[{"type":"p"}],"post-processors":["x"]})", {}},
    {"empty object", "{}", {}},
    {"builder without type",
     R"({"builders":[{"name":"x"}, {"type":""}]})",
     {"builder 1: missing 'type'", "builder 2: missing 'type'"}},
    {"builder with numeric type",
     R"({"builders":[{"type":5}]})",
     {"builder 1: 'Type' expected type 'string', got 'float64'"}},
    {"builder with numeric name and type",
     R"({"builders":[{"type":"ok"},{"NAME":true,"type":[]}]})",
     {"builder 2: 'Name' expected type 'string', got 'bool'",
      "builder 2: 'Type' expected type 'string', got '[]interface {}'"}},
    {"null builder entry", R"({"builders":[null]})", {"builder 1: missing 'type'"}},
    {"duplicate unnamed builders",
     R"({"builders":[{"type":"a"},{"type":"a"},{"type":"b","name":"a"}]})",
     {"builder with name 'a' already exists", "builder with name 'a' already exists"}},
    {"post-processor of a bad form",
     R"({"post-processors":[5, true, null, "ok"]})",
     {"Post-processor 1 is in a bad format.", "Post-processor 2 is in a bad format.",
      "Post-processor 3 is in a bad format."}},
    {"bad members of a chain",
     R"({"post-processors":["a", ["b", ["c"], 3, null, {"type":"d"}]]})",
     {"Post-processor 2.2: sequences not allowed to be nested in sequences", "Post-processor 2.3 is in a bad format.",
      "Post-processor 2.4 is in a bad format."}},
    {"keep_input_artifact not a boolean",
     R"({"post-processors":[[{"type":"a"},{"type":"b","keep_input_artifact":"yes"}]]})",
     {"Post-processor #1.2: 'keep_input_artifact' expected type 'bool', got 'string'"}},
    {"post-processor without type",
     R"({"post-processors":[[{"type":"a"},{}], {"type":""}]})",
     {"Post-processor 1.2: missing 'type'", "Post-processor 2.1: missing 'type'"}},
    {"provisioner without type", R"({"provisioners":[{"type":"p"},{"x":1}]})", {"provisioner 2: missing 'type'"}},
    {"provisioner override not a map",
     R"({"provisioners":[{"type":"p","override":[1]}]})",
     {"provisioner 1: 'Override' expected a map, got 'slice'"}},
    {"sections in a fixed order",
     R"({"provisioners":[{}],"post-processors":[1],"builders":[{"type":1},{}]})",
     {"builder 1: 'Type' expected type 'string', got 'float64'", "builder 2: missing 'type'",
      "Post-processor 1 is in a bad format.", "provisioner 1: missing 'type'"}},
    {"empty chain is fine", R"({"post-processors":[[]]})", {}},
};

// googletest finds this by argument-dependent lookup and prints a failing case as its JSON instead
// of as raw bytes.
void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.json; }

class ParseProblemTest : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(ParseProblemTest, CollectsEveryProblem) {
  auto [t, err] = ParseTemplate(GetParam().json);
  ASSERT_NE(t, nullptr);  // returned as far as it was filled
  // Comparing whole lists also checks that nothing extra is reported and that the order holds; for
  // a valid row both sides are empty.
  EXPECT_EQ(vtest::MultiProblems(err), GetParam().problems);
  if (err) {
    EXPECT_THAT(err->Error(), testing::StartsWith(std::to_string(GetParam().problems.size()) + " error(s) occurred:"));
  }
}

INSTANTIATE_TEST_SUITE_P(Templates, ParseProblemTest, ::testing::ValuesIn(kProblemCases),
                         [](const ::testing::TestParamInfo<ProblemCase>& info) {
                           // googletest accepts only letters, digits and underscores here and
                           // needs each name to be unique, so two rows must not share a name.
                           return vtest::TestName(info.param.name);
                         });

// Not JSON, or a wrong form under a known key: the reader's one error, no
// template, and none of the collected problems.
TEST(ParseTemplateTest, ReaderErrorsComeAlone) {
  struct Case {
    std::string json;
    std::string error;  // exact text, or a fragment for the JSON library's own
    bool exact;
  };
  // Some rows hold a second mistake that would be a collected problem, such as "provisioners":[{}]
  // with its absent type; it must not show up. The row with "Builders" shows that a message quotes
  // the key as the user spelled it and counts elements from one.
  const Case cases[] = {
      {R"({"builders":[{"type":5}], )", "parse error", false},
      {"", "parse error", false},
      {R"({"builders":"x","provisioners":[{}]})", "key 'builders' must hold a list of objects, not string", true},
      {R"({"Builders":[{"type":"a"}, 3]})", "element 2 of 'Builders' must be an object, not number", true},
      {R"({"provisioners":{}})", "key 'provisioners' must hold a list of objects, not object", true},
      {R"({"hooks":[]})", "key 'hooks' must hold an object of lists of texts, not array", true},
      {R"({"hooks":{"e":"h"}})", "hook event 'e' must hold a list of texts, not string", true},
      {R"({"hooks":{"e":["h", 1]}})", "element 2 of hook event 'e' must be a text, not number", true},
      {R"({"post-processors":{"type":"x"},"builders":[{}]})", "key 'post-processors' must hold a list, not object",
       true},
      {R"([{"builders":[]}])", "a template must be a JSON object, not array", true},
      {std::string(600, '[') + std::string(600, ']'), "value nested deeper than 512 levels", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 60));
    auto [t, err] = ParseTemplate(c.json);
    EXPECT_EQ(t, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<const MultiError>(err), nullptr);
    if (c.exact) {
      EXPECT_EQ(err->Error(), c.error);
    } else {
      EXPECT_THAT(err->Error(), HasSubstr(c.error));
    }
  }
}

TEST(ParseTemplateTest, DepthLimitIsExactly512) {
  // The template object itself is one level.
  auto nested = [](int levels) {
    // Three levels surround the brackets: the template object, the list of builders and the entry.
    // With 509 more the value is 512 deep, the deepest accepted; 510 make 513.
    return R"({"builders":[{"type":"a","deep":)" + std::string(levels, '[') + std::string(levels, ']') + "}]}";
  };
  EXPECT_EQ(ParseTemplate(nested(509)).err, nullptr);
  EXPECT_EQ(ErrorText(ParseTemplate(nested(510)).err), "value nested deeper than 512 levels");
}

TEST(ParseTemplateTest, TopLevelKeysMatchIgnoringCase) {
  // The underscore and joined spellings hold a 5, which would give a "bad format" problem if
  // either were read as "post-processors".
  auto [t, err] = ParseTemplate(R"({
    "BUILDERS": [{"type": "a"}],
    "Hooks": {"e": ["h1", "h2"]},
    "Provisioners": [{"type": "p"}],
    "Post-Processors": ["x"],
    "post_processors": [5],
    "postprocessors": [5]
  })");
  ASSERT_EQ(err, nullptr);
  EXPECT_THAT(t->BuildNames(), ElementsAre("a"));
  EXPECT_THAT(t->Hooks.at("e"), ElementsAre("h1", "h2"));
  ASSERT_EQ(t->Provisioners.size(), 1u);
  ASSERT_EQ(t->PostProcessors.size(), 1u);  // only the hyphenated key counts
  EXPECT_EQ(t->PostProcessors[0][0].Type, "x");
}

TEST(ParseTemplateTest, EntriesKeepTheirWholeObject) {
  // The first and last builders have no name and both become "vmware", so the last is rejected.
  // The entry named "ignored-duplicate" is kept, since that name is unique.
  auto [t, err] = ParseTemplate(R"({
    "builders": [{"type": "vmware", "iso_url": "http://x"}, {"TYPE": "vmware", "Name": "second", "n": 3},
                 {"type": "vmware", "name": "ignored-duplicate"}, {"type": "vmware"}],
    "post-processors": ["box", [{"type": "a", "keep_input_artifact": true, "x": 1}, "b"], []],
    "provisioners": [{"type": "shell", "Override": {"second": {"inline": ["y"]}}}]
  })");
  ASSERT_NE(t, nullptr);
  EXPECT_THAT(vtest::MultiProblems(err), ElementsAre("builder with name 'vmware' already exists"));
  EXPECT_THAT(t->BuildNames(), ElementsAre("ignored-duplicate", "second", "vmware"));
  // The first unnamed entry stays.
  EXPECT_EQ(t->Builders.at("vmware").rawConfig, Value::parse(R"({"type": "vmware", "iso_url": "http://x"})"));
  EXPECT_EQ(t->Builders.at("second").Type, "vmware");
  EXPECT_EQ(t->Builders.at("second").rawConfig.at("n"), Value(3.0));

  ASSERT_EQ(t->PostProcessors.size(), 3u);
  ASSERT_EQ(t->PostProcessors[0].size(), 1u);
  EXPECT_EQ(t->PostProcessors[0][0].rawConfig, Value::parse(R"({"type": "box"})"));
  EXPECT_FALSE(t->PostProcessors[0][0].KeepInputArtifact);
  ASSERT_EQ(t->PostProcessors[1].size(), 2u);
  EXPECT_TRUE(t->PostProcessors[1][0].KeepInputArtifact);
  EXPECT_EQ(t->PostProcessors[1][0].rawConfig, Value::parse(R"({"type": "a", "keep_input_artifact": true, "x": 1})"));
  EXPECT_EQ(t->PostProcessors[1][1].rawConfig, Value::parse(R"({"type": "b"})"));
  EXPECT_THAT(t->PostProcessors[2], IsEmpty());

  ASSERT_EQ(t->Provisioners.size(), 1u);
  EXPECT_EQ(t->Provisioners[0].rawConfig.at("Override").at("second").at("inline")[0], "y");
}

TEST(ParseTemplateTest, EmptyTemplatesHaveNoBuilds) {
  // A null template and null sections count as absent, not as wrong forms.
  for (const char* json : {"{}", "null", R"({"builders": null, "hooks": null, "post-processors": null})"}) {
    SCOPED_TRACE(json);
    auto [t, err] = ParseTemplate(json);
    ASSERT_EQ(err, nullptr);
    EXPECT_THAT(t->BuildNames(), IsEmpty());
  }
}

// A finder whose lookups record each call and return fakes, or nothing for
// the type "missing", or an error for the type "broken".
struct RecordingFinder {
  // calls lists the lookups, order is the journal handed to the fakes; keeping them apart lets a
  // test compare the lookups alone.
  std::shared_ptr<Journal> calls = std::make_shared<Journal>();
  std::shared_ptr<Journal> order = std::make_shared<Journal>();
  // Kept as one object so a test can check that Build returns this very error and not a copy of
  // its text.
  Error broken = MakeError("lookup broke");
  // Fakes by type, so a test can look at their arguments after Prepare. A second lookup of the
  // same type replaces the first.
  std::map<std::string, std::shared_ptr<FakeBuilder>> builders;
  std::map<std::string, std::shared_ptr<FakeProvisioner>> provisioners;

  template <typename T, typename Make>
  Result<std::shared_ptr<T>> Lookup(const std::string& kind, const std::string& type, Make make) {
    // Recorded before the outcome is chosen, so failed lookups count as well.
    calls->Add(kind + " " + type);
    if (type == "broken") return {nullptr, broken};
    if (type == "missing") return {nullptr, nullptr};
    return {make(), nullptr};
  }

  ComponentFinder Finder() {
    ComponentFinder f;
    // The lookups capture this, so the RecordingFinder must outlive the ComponentFinder and any
    // copy of its members.
    f.Builder = [this](const std::string& type) {
      return Lookup<Builder>("builder", type, [&] {
        auto b = std::make_shared<FakeBuilder>();
        builders[type] = b;
        return b;
      });
    };
    f.Hook = [this](const std::string& type) {
      return Lookup<Hook>("hook", type, [&] { return std::make_shared<FakeHook>(type, order); });
    };
    f.PostProcessor = [this](const std::string& type) {
      return Lookup<PostProcessor>("post-processor", type, [&] {
        return std::make_shared<FakePostProcessor>(type, FakePostProcessor::Outcome::kArtifact, order, order);
      });
    };
    f.Provisioner = [this](const std::string& type) {
      return Lookup<Provisioner>("provisioner", type, [&] {
        auto p = std::make_shared<FakeProvisioner>(type, order);
        provisioners[type] = p;
        return p;
      });
    };
    return f;
  }
};

// Returns the template even after a parse error, only marking the test as failed: ASSERT_EQ would
// need a function returning void.
std::shared_ptr<Template> MustParse(const std::string& json) {
  auto [t, err] = ParseTemplate(json);
  EXPECT_EQ(err, nullptr) << ErrorText(err);
  return t;
}

TEST(TemplateBuildTest, LooksComponentsUpInOrder) {
  // "b-event" comes first in the JSON, but the hooks are kept in a map sorted by event, so h1 and
  // h3 are looked up before h2. The empty chain causes no lookup.
  auto t = MustParse(R"({
    "builders": [{"type": "vm", "name": "one"}],
    "hooks": {"b-event": ["h2"], "a-event": ["h1", "h3"]},
    "post-processors": [["pa", "pb"], [], "pc"],
    "provisioners": [{"type": "p1"}, {"type": "p2"}]
  })");
  RecordingFinder finder;
  auto [build, err] = t->Build("one", finder.Finder());
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(build->Name(), "one");
  EXPECT_THAT(finder.calls->Entries(),
              ElementsAre("builder vm", "hook h1", "hook h3", "hook h2", "post-processor pa", "post-processor pb",
                          "post-processor pc", "provisioner p1", "provisioner p2"));
}

TEST(TemplateBuildTest, ReportsTheFirstLookupFailure) {
  struct Case {
    std::string json;
    std::string error;
    size_t calls;  // lookups made before stopping
  };
  const std::string builder = R"("builders": [{"type": "vm", "name": "one"}])";
  // The counts show that Build stops at once: in the hook row they are the builder, "h" and
  // "missing", and the "h" after it is not looked up. In the post-processor row the builder, "a",
  // "b" and "missing" make four.
  const Case cases[] = {
      {R"({"builders": [{"type": "missing", "name": "one"}], "provisioners": [{"type": "p"}]})",
       "Builder type not found: missing", 1},
      {"{" + builder + R"(, "hooks": {"e": ["h", "missing", "h"]}, "provisioners": [{"type": "p"}]})",
       "Hook not found: missing", 3},
      {"{" + builder + R"(, "post-processors": ["a", ["b", "missing"]], "provisioners": [{"type": "p"}]})",
       "PostProcessor type not found: missing", 4},
      {"{" + builder + R"(, "provisioners": [{"type": "p"}, {"type": "missing"}]})",
       "Provisioner type not found: missing", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto t = MustParse(c.json);
    RecordingFinder finder;
    auto [build, err] = t->Build("one", finder.Finder());
    EXPECT_EQ(build, nullptr);
    EXPECT_EQ(ErrorText(err), c.error);
    EXPECT_EQ(finder.calls->Entries().size(), c.calls);

    // A lookup's own error is returned unchanged.
    std::string brokenJson = c.json;
    brokenJson.replace(brokenJson.find("missing"), 7, "broken");
    auto t2 = MustParse(brokenJson);
    RecordingFinder finder2;
    auto [build2, err2] = t2->Build("one", finder2.Finder());
    EXPECT_EQ(build2, nullptr);
    // Compares the pointers, so an error wrapped or rebuilt on the way would fail.
    EXPECT_EQ(err2, finder2.broken);
  }
}

TEST(TemplateBuildTest, UnknownBuildNameCallsNoLookup) {
  auto t = MustParse(R"({"builders": [{"type": "vm"}], "provisioners": [{"type": "p"}]})");
  RecordingFinder finder;
  auto [build, err] = t->Build("nope", finder.Finder());
  EXPECT_EQ(build, nullptr);
  EXPECT_EQ(ErrorText(err), "No such build found in template: nope");
  EXPECT_THAT(finder.calls->Entries(), IsEmpty());
}

// The provisioner's override for the build becomes its second configuration
// value; other builds, and an override that is null, get none.
TEST(TemplateBuildTest, OverridesApplyPerBuildName) {
  // "nobuild" names no builder; such an override is no parse error and is left unused.
  auto t = MustParse(R"({
    "builders": [{"type": "vm", "name": "a"}, {"type": "vm", "name": "b"}, {"type": "vm", "name": "c"}],
    "provisioners": [{"type": "shell", "inline": "x",
                      "override": {"a": {"inline": "y"}, "c": null, "nobuild": {"inline": "z"}}}]
  })");
  Value entry = t->Provisioners[0].rawConfig;
  // Prepare adds this value after the configuration from the template, so it comes last in the
  // expected lists.
  Value core = {{"vardex_debug", false}};
  struct Case {
    std::string name;
    std::vector<Value> expected;
  };
  for (const Case& c :
       {Case{"a", {entry, Value{{"inline", "y"}}, core}}, Case{"b", {entry, core}}, Case{"c", {entry, core}}}) {
    SCOPED_TRACE(c.name);
    // A new finder for each build keeps the arguments recorded for one build apart from the next.
    RecordingFinder finder;
    auto [build, err] = t->Build(c.name, finder.Finder());
    ASSERT_EQ(err, nullptr);
    // The recorded prepare_args are compared below, so Prepare has to run first.
    ASSERT_EQ(build->Prepare(), nullptr);
    EXPECT_EQ(finder.provisioners.at("shell")->prepare_args, c.expected);
    EXPECT_EQ(finder.builders.at("vm")->prepare_args, (std::vector<Value>{t->Builders.at(c.name).rawConfig, core}));
  }
}

TEST(TemplateBuildTest, OnlyTheBuilderLookupIsNeededWithoutOtherSections) {
  // Both sections are present but empty, which must not count as using hooks or post-processors.
  auto t = MustParse(R"({"builders": [{"type": "vm"}], "hooks": {"e": []}, "post-processors": [[]]})");
  RecordingFinder recording;
  ComponentFinder finder;
  // The temporary ComponentFinder is gone after this line, but the copied lookup refers to
  // recording, which lives on.
  finder.Builder = recording.Finder().Builder;
  auto [build, err] = t->Build("vm", finder);
  EXPECT_EQ(err, nullptr);
  EXPECT_NE(build, nullptr);
}

class TemplateBuildDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program anew for the child process instead of only
  // forking, which avoids trouble when other threads are running.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TemplateBuildDeathTest, MissingLookupsStopTheProcess) {
  struct Case {
    const char* json;
    const char* drop;
    const char* message;
  };
  // Each template uses the lookup that its row drops, and the other lookups stay set, so the
  // message can come only from the one removed.
  const Case cases[] = {
      {R"({"builders": [{"type": "vm"}]})", "builder", "no builder function"},
      {R"({"builders": [{"type": "vm"}], "provisioners": [{"type": "p"}]})", "provisioner", "no provisioner function"},
      {R"({"builders": [{"type": "vm"}], "hooks": {"e": ["h"]}})", "hook", "no hook function"},
      {R"({"builders": [{"type": "vm"}], "post-processors": ["x"]})", "post-processor", "no post-processor function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto t = MustParse(c.json);
    RecordingFinder recording;
    ComponentFinder finder = recording.Finder();
    std::string drop = c.drop;
    if (drop == "builder") finder.Builder = nullptr;
    if (drop == "provisioner") finder.Provisioner = nullptr;
    if (drop == "hook") finder.Hook = nullptr;
    if (drop == "post-processor") finder.PostProcessor = nullptr;
    // The call runs in a child process, so the loop goes on after each death. The message is
    // matched against the child's standard error.
    EXPECT_DEATH(t->Build("vm", finder), c.message);
  }
}

}  // namespace
}  // namespace vardex
