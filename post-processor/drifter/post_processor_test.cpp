#include "post-processor/drifter/post_processor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "post-processor/drifter/packagers.h"
#include "testing/util/e2e.h"
#include "testing/util/util.h"

namespace fs = std::filesystem;

namespace {

using vtest::TempDir;

class FakeArtifact : public vardex::Artifact {
 public:
  FakeArtifact(std::string builder_id, std::string id, std::vector<std::string> files)
      : builder_id_(std::move(builder_id)), id_(std::move(id)), files_(std::move(files)) {}
  std::string BuilderId() override { return builder_id_; }
  vardex::Error Destroy() override { return nullptr; }
  std::vector<std::string> Files() override { return files_; }
  std::string Id() override { return id_; }
  std::string String() override { return "fake"; }

 private:
  std::string builder_id_, id_;
  std::vector<std::string> files_;
};

class QuietUi : public vardex::Ui {
 public:
  vardex::Result<std::string> Ask(const std::string&) override { return {"", nullptr}; }
  void Error(const std::string& m) override { lines.push_back("error: " + m); }
  void Message(const std::string& m) override { lines.push_back("message: " + m); }
  void Say(const std::string& m) override { lines.push_back("say: " + m); }
  std::vector<std::string> lines;
};

// Entry names in archive order, and one member's content.
std::string Names(const std::string& box) {
  return vtest::RunPython("import tarfile,sys; print(\" \".join(tarfile.open(sys.argv[1]).getnames()))", {box});
}
std::string Member(const std::string& box, const std::string& name) {
  return vtest::Output("tar", {"-xzOf", box, name});
}

}  // namespace

TEST(DrifterConfigure, ErrorsAndDefaults) {
  {
    drifter::PostProcessor pp;
    auto err = pp.Configure({{"output", "{{"}});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error().rfind("output invalid template: ", 0), 0u) << err->Error();
  }
  {
    drifter::PostProcessor pp;
    auto err = pp.Configure({{"aws", {{"output", 3.0}}}, {"vmware", {{"drifterfile_template", true}}}});
    auto multi = std::dynamic_pointer_cast<const vardex::MultiError>(err);
    ASSERT_NE(multi, nullptr) << vardex::ErrorText(err);
    EXPECT_EQ(multi->Errors.size(), 2u);
  }
  {
    drifter::PostProcessor pp;
    EXPECT_NE(pp.Configure({{"output", 1.0}}), nullptr);
  }
}

TEST(DrifterPostProcess, UnknownArtifactTypes) {
  for (const char* id : {"ostrelle.digitalocean", drifter::BuilderId}) {
    drifter::PostProcessor pp;
    ASSERT_EQ(pp.Configure(vardex::Value::object()), nullptr);
    auto [a, err] =
        pp.PostProcess(std::make_shared<QuietUi>(), std::make_shared<FakeArtifact>(id, "", std::vector<std::string>{}));
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(vardex::ErrorText(err), std::string("Unknown artifact type, can't build box: ") + id);
  }
}

TEST(DrifterPostProcess, VirtualBoxBox) {
  TempDir in, out;
  std::string ovf =
      in.File("machine.ovf",
              "<Envelope>\n  <Adapter slot=\"0\" enabled=\"true\" MACAddress=\"080027AABBCC\" type=\"82540EM\">\n");
  std::string disk = in.File("machine.vmdk", "disk bytes");
  drifter::PostProcessor pp;
  ASSERT_EQ(pp.Configure({{"output", out / "{{.Provider}}-{{.ArtifactId}}.box"}}), nullptr);
  auto ui = std::make_shared<QuietUi>();
  auto [a, err] = pp.PostProcess(
      ui, std::make_shared<FakeArtifact>("lanternix.virtualbox", "VM", std::vector<std::string>{disk, ovf}));
  ASSERT_EQ(err, nullptr) << err->Error();
  std::string box = out / "virtualbox-VM.box";
  EXPECT_EQ(a->String(), "'virtualbox' provider box: " + box);
  EXPECT_EQ(a->Files(), std::vector<std::string>{box});
  EXPECT_EQ(a->Id(), "");
  EXPECT_EQ(Names(box), "Drifterfile machine.ovf machine.vmdk metadata.json\n");
  EXPECT_EQ(Member(box, "Drifterfile"),
            "\nDrifter.configure(\"2\") do |config|\n  config.vm.base_mac = \"080027AABBCC\"\nend\n");
  EXPECT_EQ(Member(box, "metadata.json"), "{\"provider\":\"virtualbox\"}\n");
  EXPECT_EQ(ui->lines.front(), "say: Creating Drifter box for 'virtualbox' provider");
  EXPECT_EQ(ui->lines.back(), "message: Compressing box...");
  EXPECT_EQ(a->Destroy(), nullptr);
  EXPECT_FALSE(fs::exists(box));
}

TEST(DrifterPostProcess, VirtualBoxOvfProblemsLeaveNothing) {
  TempDir in, out;
  struct Case {
    std::string file, content, error;
  } cases[] = {
      {"machine.OVF", "<Adapter slot=\"0\" MACAddress=\"1\"", "ovf file couldn't be found"},
      {"machine.ovf", "<Adapter slot=\"0\"\n MACAddress=\"1\"", "can't find base mac address in OVF"},
  };
  for (const auto& c : cases) {
    drifter::VBoxBoxPostProcessor pp;
    ASSERT_EQ(pp.Configure({{"output", out / "x.box"}}), nullptr);
    auto [a, err] =
        pp.PostProcess(std::make_shared<QuietUi>(),
                       std::make_shared<FakeArtifact>("lanternix.virtualbox", "VM",
                                                      std::vector<std::string>{in.File(c.file, c.content)}));
    EXPECT_EQ(vardex::ErrorText(err), c.error);
    EXPECT_FALSE(fs::exists(out / "x.box"));
  }
}

TEST(DrifterPostProcess, AwsDrifterfileRangesInRegionOrder) {
  TempDir out;
  drifter::PostProcessor pp;
  ASSERT_EQ(pp.Configure({{"aws", {{"output", out / "aws.box"}}}}), nullptr);
  auto [a, err] =
      pp.PostProcess(std::make_shared<QuietUi>(),
                     std::make_shared<FakeArtifact>("lanternix.amazonebs", "us-west-2:ami-2,us-east-1:ami-1",
                                                    std::vector<std::string>{}));
  ASSERT_EQ(err, nullptr) << err->Error();
  std::string box = out / "aws.box";
  EXPECT_EQ(Names(box), "Drifterfile metadata.json\n");
  EXPECT_EQ(Member(box, "Drifterfile"),
            "\nDrifter.configure(\"2\") do |config|\n  config.vm.provider \"aws\" do |aws|\n    \n"
            "\taws.region_config \"us-east-1\", ami: \"ami-1\"\n\t\n"
            "\taws.region_config \"us-west-2\", ami: \"ami-2\"\n\t\n  end\nend\n");

  for (const char* bad : {"us-east-1", ""}) {
    drifter::AWSBoxPostProcessor aws;
    auto [b, berr] =
        aws.PostProcess(std::make_shared<QuietUi>(),
                        std::make_shared<FakeArtifact>("lanternix.amazonebs", bad, std::vector<std::string>{}));
    EXPECT_EQ(vardex::ErrorText(berr), std::string("Poorly formatted artifact ID: ") + bad);
  }
}

TEST(DrifterPostProcess, VMwareBoxWithAndWithoutDrifterfile) {
  TempDir in, out;
  std::string vmx = in.File("m.vmx", "vmx"), disk = in.File("disk.vmdk", "d");
  auto artifact = std::make_shared<FakeArtifact>("lanternix.vmware", "VM", std::vector<std::string>{vmx, disk});
  {
    drifter::PostProcessor pp;
    ASSERT_EQ(pp.Configure({{"output", out / "plain.box"}}), nullptr);
    auto [a, err] = pp.PostProcess(std::make_shared<QuietUi>(), artifact);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(Names(out / "plain.box"), "disk.vmdk m.vmx metadata.json\n");
  }
  {
    // The block gives only the template: the top-level output applies.
    drifter::PostProcessor pp;
    ASSERT_EQ(
        pp.Configure({{"output", out / "tpl.box"}, {"vmware", {{"drifterfile_template", in.File("t", "static\n")}}}}),
        nullptr);
    auto [a, err] = pp.PostProcess(std::make_shared<QuietUi>(), artifact);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(Member(out / "tpl.box", "Drifterfile"), "static\n");
  }
  {
    drifter::VMwareBoxPostProcessor pp;
    ASSERT_EQ(pp.Configure({{"output", out / "f.box"}, {"drifterfile_template", in.File("f", "{{.Name}}")}}), nullptr);
    auto [a, err] = pp.PostProcess(std::make_shared<QuietUi>(), artifact);
    EXPECT_NE(err, nullptr) << "the VMware data has no fields";
  }
  {
    drifter::VMwareBoxPostProcessor pp;
    ASSERT_EQ(pp.Configure({{"output", out / "g.box"}, {"drifterfile_template", in / "missing"}}), nullptr);
    auto [a, err] = pp.PostProcess(std::make_shared<QuietUi>(), artifact);
    EXPECT_NE(vardex::ErrorText(err).find("No such file or directory"), std::string::npos);
  }
}

TEST(DrifterConfigure, NullProviderBlockUsesTopLevelOutput) {
  TempDir out;
  drifter::PostProcessor pp;
  ASSERT_EQ(pp.Configure({{"output", out / "top.box"}, {"aws", nullptr}}), nullptr);
  auto [a, err] = pp.PostProcess(
      std::make_shared<QuietUi>(),
      std::make_shared<FakeArtifact>("lanternix.amazonebs", "us-east-1:ami-1", std::vector<std::string>{}));
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(a->Files(), std::vector<std::string>{out / "top.box"});
  EXPECT_TRUE(fs::exists(out / "top.box"));
}

TEST(DrifterPostProcess, VirtualBoxMacAddressMatchesAnyByteButALineFeed) {
  TempDir in;
  struct Case {
    std::string content, mac;
  } cases[] = {
      {"<Adapter slot=\"0\" enabled=\"true\" MACAddress=\"080027AABBCC\" type=\"x\"", "080027AABBCC"},
      // Bytes that are not UTF-8 (a Latin-1 description, say) are still matched by the dot.
      {"<Adapter slot=\"0\" note=\"caf\xe9\" MACAddress=\"080027112233\"", "080027112233"},
      {"<Adapter slot=\"1\" MACAddress=\"A\"/>\n<Adapter slot=\"0\" a=\"\xff\" MACAddress=\"B\"/>", "B"},
  };
  for (const auto& c : cases) {
    FakeArtifact artifact("lanternix.virtualbox", "VM", {in.File("m.ovf", c.content)});
    auto [mac, err] = drifter::VBoxBoxPostProcessor::findBaseMacAddress(artifact);
    EXPECT_EQ(vardex::ErrorText(err), "") << c.content;
    EXPECT_EQ(mac, c.mac) << c.content;
  }
}

// An artifact whose first question waits until released.
class SlowArtifact : public FakeArtifact {
 public:
  SlowArtifact(std::promise<void>* asked, std::shared_future<void> released)
      : FakeArtifact("ostrelle.digitalocean", "", {}), asked_(asked), released_(std::move(released)) {}
  std::string BuilderId() override {
    asked_->set_value();
    released_.wait_for(std::chrono::seconds(30));
    return FakeArtifact::BuilderId();
  }

 private:
  std::promise<void>* asked_;
  std::shared_future<void> released_;
};

// A Configure that arrives during a PostProcess waits for it.
TEST(DrifterPostProcess, ConfigureWaitsForARunningPostProcess) {
  drifter::PostProcessor pp;
  ASSERT_EQ(pp.Configure(vardex::Value::object()), nullptr);
  std::promise<void> asked, release;
  auto artifact = std::make_shared<SlowArtifact>(&asked, release.get_future().share());
  auto run = std::async(std::launch::async, [&] { return pp.PostProcess(std::make_shared<QuietUi>(), artifact); });
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto configure = std::async(std::launch::async, [&] { return pp.Configure({{"output", "x.box"}}); });
  EXPECT_EQ(configure.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  EXPECT_NE(run.get().err, nullptr);
  EXPECT_EQ(configure.get(), nullptr);
}
