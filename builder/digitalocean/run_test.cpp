// Whole runs against the API stand-in with a real sshd as the droplet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "builder/digitalocean/steps.h"
#include "communicator/ssh/ssh.h"
#include "testing/digitalocean/builder_fixture.h"
#include "testing/util/util.h"

namespace digitalocean {
namespace {

using namespace std::chrono_literals;
using fixture::Harness;
using ::testing::HasSubstr;
using ::testing::Not;
using vtest::DoOp;

// What the stand-in still holds: "k" key, "d" droplet, "s" snapshot image.
std::string Remains(const vtest::FakeDigitalOcean& fake) {
  std::string out;
  if (!fake.Keys().empty()) out += "k";
  if (!fake.Droplets().empty()) out += "d";
  for (const auto& line : fake.Alive())
    if (line.starts_with("image ")) out += "s";
  return out;
}

TEST(DigitalOceanRun, BuildsASnapshotThroughTheSteps) {
  vtest::LogCapture log;
  Harness h;
  ASSERT_EQ(h.prepare_err, nullptr) << vardex::ErrorText(h.prepare_err);
  std::string output;
  h.hook =
      std::make_shared<fixture::FuncHook>([&](const std::string& name, std::shared_ptr<vardex::Communicator> comm) {
        EXPECT_EQ(name, "vardex_provision");
        auto cmd = std::make_shared<vardex::RemoteCmd>();
        cmd->Command = "echo provisioned by $(id -un)";
        struct Sink : vardex::ByteSink {
          std::string* into;
          explicit Sink(std::string* s) : into(s) {}
          vardex::Error Write(const void* d, size_t n) override {
            into->append(static_cast<const char*>(d), n);
            return nullptr;
          }
        };
        cmd->Stdout = std::make_shared<Sink>(&output);
        if (auto err = comm->Start(cmd)) return err;
        cmd->Wait();
        return cmd->ExitStatus == 0 ? nullptr : vardex::MakeError("command failed");
      });

  auto [artifact, err] = h.Run();
  ASSERT_EQ(err, nullptr) << vardex::ErrorText(err) << "\n" << ::testing::PrintToString(h.ui->Lines());
  ASSERT_NE(artifact, nullptr);
  const std::string name = h.builder->Config().SnapshotName;
  EXPECT_EQ(artifact->String(), "A snapshot was created: " + name);
  EXPECT_EQ(artifact->Id(), name);
  EXPECT_THAT(output, HasSubstr("provisioned by vardex-test"));
  EXPECT_EQ(h.fake.Images().back().name, name);
  EXPECT_EQ(static_cast<Artifact&>(*artifact).SnapshotId(), h.fake.Images().back().id);
  EXPECT_EQ(Remains(h.fake), "s");

  EXPECT_EQ(h.ui->Lines(), (std::vector<std::string>{
                               "say: Creating temporary ssh key for droplet...",
                               "say: Creating droplet...",
                               "say: Waiting for droplet to become active...",
                               "say: Connecting to the droplet via SSH...",
                               "say: Waiting for droplet to power off...",
                               "say: Creating snapshot: " + name,
                               "say: Waiting for snapshot to complete...",
                               "say: Destroying droplet...",
                               "say: Deleting temporary ssh key...",
                           }));

  // The key: an authorized-keys line of a 2014-bit RSA key; the names.
  auto journal = h.fake.Journal();
  ASSERT_GE(journal.size(), 2u);
  ASSERT_EQ(journal[0].op, DoOp::kCreateKey);
  ASSERT_EQ(journal[1].op, DoOp::kCreateDroplet);
  std::string pub = journal[0].Param("ssh_pub_key");
  ASSERT_TRUE(pub.starts_with("ssh-rsa ") && pub.ends_with("\n")) << pub;
  const std::regex name_form("vardex-[0-9a-f]{32}");
  std::string key_name = journal[0].Param("name"), droplet_name = journal[1].Param("name");
  EXPECT_TRUE(std::regex_match(key_name, name_form)) << key_name;
  EXPECT_TRUE(std::regex_match(droplet_name, name_form)) << droplet_name;
  EXPECT_NE(key_name, droplet_name);
  EXPECT_EQ(key_name[7 + 12], '4');  // the identifier's version digit
  EXPECT_EQ(journal[1].Param("ssh_key_ids"), "1001");
  EXPECT_EQ(journal[1].Param("size_id"), "66");
  EXPECT_EQ(journal[1].Param("image_id"), "284203");
  EXPECT_EQ(journal[1].Param("region_id"), "1");

  for (const char* line :
       {"Waiting for up to 20s for droplet to become active", "Checking droplet status... (attempt: 2)",
        "Waiting for up to 20s for droplet to become off", "Waiting up to 20s for SSH connection", "Connected to SSH!",
        "Sleeping for 10ms, event_delay", "Running the provision hook"}) {
    EXPECT_TRUE(log.Has(line)) << line;
  }
  EXPECT_TRUE(log.Contains("Snapshot image ID: " + std::to_string(h.fake.Images().back().id)));
  EXPECT_TRUE(log.Has("temporary ssh key name: " + key_name));
}

TEST(DigitalOceanRun, TemporaryKeyIsA2014BitRsaKey) {
  auto [key, err] = MakeTemporaryKey();
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(key.private_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << key.private_pem.substr(0, 40);
  EXPECT_EQ(key.private_pem.find("Proc-Type"), std::string::npos);
  BIO* bio = BIO_new_mem_buf(key.private_pem.data(), static_cast<int>(key.private_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pkey), 2014);
  EVP_PKEY_free(pkey);
  auto [line, lerr] = ssh::AuthorizedKeyFromPEM(key.private_pem);
  ASSERT_EQ(lerr, nullptr);
  EXPECT_EQ(key.authorized_key, line);
  EXPECT_NE(MakeTemporaryKey().value.private_pem, key.private_pem);
}

// Every API call of a run, and the SSH wait, once failing and once held
// while the build is cancelled.
TEST(DigitalOceanRun, FailOrCancelAtEveryCallCleansUp) {
  enum Mode {
    kStatus,      // answered 500
    kDrop,        // connection closed before the stand-in acts
    kDropAnswer,  // the stand-in acts, the answer is lost
    kCancel,      // held while the build is cancelled
  };
  // A status query's failure is retried, so the run goes on; a lost answer
  // leaves what the stand-in made without the client knowing its id.
  struct Cell {
    const char* what;
    DoOp op;  // kUnknown: the SSH wait
    int call;
    Mode mode;
    std::string error;  // start of the run's error; empty: none
    bool artifact;
    std::string remains;     // see Remains()
    std::string shown = "";  // start of a line shown with the Ui's Error
  };
  const std::string kNon200 = "Received non-200 HTTP status from DigitalOcean: 500";
  const std::vector<Cell> cells = {
      {"create key", DoOp::kCreateKey, 1, kStatus, "Error creating temporary SSH key: " + kNon200, false, ""},
      {"create key", DoOp::kCreateKey, 1, kDrop, "Error creating temporary SSH key: GET ", false, ""},
      {"create key", DoOp::kCreateKey, 1, kDropAnswer, "Error creating temporary SSH key: GET ", false, "k"},
      {"create key", DoOp::kCreateKey, 1, kCancel, "", false, ""},
      {"create droplet", DoOp::kCreateDroplet, 1, kStatus, "Error creating droplet: " + kNon200, false, ""},
      {"create droplet", DoOp::kCreateDroplet, 1, kDrop, "Error creating droplet: GET ", false, ""},
      {"create droplet", DoOp::kCreateDroplet, 1, kDropAnswer, "Error creating droplet: GET ", false, "d"},
      {"create droplet", DoOp::kCreateDroplet, 1, kCancel, "", false, ""},
      {"active wait, first query", DoOp::kDropletStatus, 1, kStatus, "", true, "s"},
      {"active wait, first query", DoOp::kDropletStatus, 1, kDrop, "", true, "s"},
      {"active wait, first query", DoOp::kDropletStatus, 1, kCancel, "", false, ""},
      {"active wait, second query", DoOp::kDropletStatus, 2, kDropAnswer, "", true, "s"},
      {"active wait, second query", DoOp::kDropletStatus, 2, kCancel, "", false, ""},
      {"droplet address", DoOp::kDropletStatus, 3, kStatus, "Error retrieving droplet ID: " + kNon200, false, ""},
      {"droplet address", DoOp::kDropletStatus, 3, kDrop, "Error retrieving droplet ID: GET ", false, ""},
      {"droplet address", DoOp::kDropletStatus, 3, kCancel, "", false, ""},
      {"power off", DoOp::kPowerOff, 1, kStatus, "Error powering off droplet: " + kNon200, false, ""},
      {"power off", DoOp::kPowerOff, 1, kDrop, "Error powering off droplet: GET ", false, ""},
      {"power off", DoOp::kPowerOff, 1, kDropAnswer, "Error powering off droplet: GET ", false, ""},
      {"power off", DoOp::kPowerOff, 1, kCancel, "", false, ""},
      {"off wait", DoOp::kDropletStatus, 4, kStatus, "", true, "s"},
      {"off wait", DoOp::kDropletStatus, 5, kDrop, "", true, "s"},
      {"off wait", DoOp::kDropletStatus, 4, kCancel, "", false, ""},
      {"off wait", DoOp::kDropletStatus, 5, kCancel, "", false, ""},
      {"snapshot", DoOp::kSnapshot, 1, kStatus, "Error creating snapshot: " + kNon200, false, ""},
      {"snapshot", DoOp::kSnapshot, 1, kDrop, "Error creating snapshot: GET ", false, ""},
      {"snapshot", DoOp::kSnapshot, 1, kDropAnswer, "Error creating snapshot: GET ", false, "s"},
      {"snapshot", DoOp::kSnapshot, 1, kCancel, "", false, "s"},
      {"snapshot wait", DoOp::kDropletStatus, 6, kDropAnswer, "", true, "s"},
      {"snapshot wait", DoOp::kDropletStatus, 7, kStatus, "", true, "s"},
      {"snapshot wait", DoOp::kDropletStatus, 6, kCancel, "", false, "s"},
      {"snapshot wait", DoOp::kDropletStatus, 7, kCancel, "", false, "s"},
      {"image list", DoOp::kImages, 1, kStatus, "Error looking up snapshot ID: " + kNon200, false, "s"},
      {"image list", DoOp::kImages, 1, kDrop, "Error looking up snapshot ID: GET ", false, "s"},
      {"image list", DoOp::kImages, 1, kCancel, "", true, "s"},
      {"destroy droplet", DoOp::kDestroyDroplet, 1, kStatus, "", true, "ds",
       "Error destroying droplet. Please destroy it manually: curl "
       "'BASE/droplets/2001/destroy?client_id=CLIENT_ID&api_key=API_KEY'"},
      {"destroy droplet", DoOp::kDestroyDroplet, 1, kDrop, "", true, "ds",
       "Error destroying droplet. Please destroy it manually: curl 'BASE/droplets/2001/destroy?"},
      {"destroy droplet", DoOp::kDestroyDroplet, 1, kDropAnswer, "", true, "s",
       "Error destroying droplet. Please destroy it manually: "},
      {"destroy droplet", DoOp::kDestroyDroplet, 1, kCancel, "", true, "s"},
      {"destroy key", DoOp::kDestroyKey, 1, kStatus, "", true, "ks",
       "Error cleaning up ssh key. Please delete the key manually: curl "
       "'BASE/ssh_keys/1001/destroy?client_id=CLIENT_ID&api_key=API_KEY'"},
      {"destroy key", DoOp::kDestroyKey, 1, kDrop, "", true, "ks", "Error cleaning up ssh key. Please delete"},
      {"destroy key", DoOp::kDestroyKey, 1, kDropAnswer, "", true, "s", "Error cleaning up ssh key. Please delete"},
      {"destroy key", DoOp::kDestroyKey, 1, kCancel, "", true, "s"},
      {"ssh wait", DoOp::kUnknown, 0, kStatus, "Timeout waiting for SSH to become available.", false, ""},
      {"ssh wait", DoOp::kUnknown, 0, kCancel, "", false, ""},
  };

  // The one port where no droplet's sshd listens.
  auto closed = base::Socket::Listen("127.0.0.1", 0);
  ASSERT_EQ(closed.err, nullptr);
  const uint16_t closed_port = closed.value.LocalPort();
  closed.value.Close();

  // Calls that end only when released: the waits give up on their own.
  auto released_by_test = [](const Cell& c) { return c.op != DoOp::kDropletStatus || c.call == 3; };

  for (const Cell& c : cells) {
    SCOPED_TRACE(std::string(c.what) + " call " + std::to_string(c.call) + " mode " + std::to_string(c.mode));
    vtest::LogCapture log;
    vardex::Value overrides = vardex::Value::object();
    if (c.op == DoOp::kUnknown) {
      overrides["ssh_port"] = closed_port;
      overrides["ssh_timeout"] = c.mode == kCancel ? "30s" : "1s";
    }
    Harness h(overrides);
    ASSERT_EQ(h.prepare_err, nullptr) << vardex::ErrorText(h.prepare_err);
    if (c.op != DoOp::kUnknown) {
      switch (c.mode) {
        case kStatus:
          h.fake.Answer(c.op, c.call, 500, R"({"status":"ERROR","error_message":"injected"})");
          break;
        case kDrop:
          h.fake.Drop(c.op, c.call);
          break;
        case kDropAnswer:
          h.fake.DropAnswer(c.op, c.call);
          break;
        case kCancel:
          h.fake.Hold(c.op, c.call);
          break;
      }
    }

    auto run = std::async(std::launch::async, [&] { return h.Run(); });
    std::future<void> cancel;
    if (c.mode == kCancel) {
      if (c.op == DoOp::kUnknown) {
        ASSERT_TRUE(log.WaitFor("Waiting up to 30s for SSH connection", 30s));
      } else {
        ASSERT_TRUE(h.fake.WaitHeld(c.op, c.call, 30s));
      }
      cancel = std::async(std::launch::async, [&] { h.builder->Cancel(); });
      ASSERT_TRUE(log.WaitFor("Cancelling the step runner...", 10s));
      if (c.op != DoOp::kUnknown && released_by_test(c)) {
        std::this_thread::sleep_for(200ms);  // the cancel reaches the runner first
        h.fake.Release(c.op, c.call);
      }
    }
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the run did not end";
    auto [artifact, err] = run.get();
    const int calls_at_return = h.TotalCalls();
    if (c.mode == kCancel) {
      if (c.op != DoOp::kUnknown) h.fake.Release(c.op, c.call);
      ASSERT_EQ(cancel.wait_for(10s), std::future_status::ready);
    }

    // The run's result.
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
    } else {
      EXPECT_TRUE(vardex::ErrorText(err).starts_with(c.error)) << vardex::ErrorText(err);
    }
    EXPECT_EQ(artifact != nullptr, c.artifact);
    if (c.mode == kCancel && !c.artifact) {
      EXPECT_TRUE(log.Has("Failed to find snapshot_name in state. Bug?"));
    }
    if (c.op == DoOp::kUnknown && c.mode == kCancel) {
      EXPECT_TRUE(log.Has("Interrupt detected, quitting waiting for SSH."));
    }

    // What is left on the platform.
    EXPECT_EQ(Remains(h.fake), c.remains) << ::testing::PrintToString(h.fake.Alive());

    // Clean-ups in reverse order: the droplet goes before the key.
    auto journal = h.fake.Journal();
    int destroy_droplet = -1, destroy_key = -1;
    for (size_t i = 0; i < journal.size(); ++i) {
      if (journal[i].op == DoOp::kDestroyDroplet) destroy_droplet = static_cast<int>(i);
      if (journal[i].op == DoOp::kDestroyKey) destroy_key = static_cast<int>(i);
    }
    if (destroy_droplet >= 0) {
      EXPECT_LT(destroy_droplet, destroy_key);
    }
    auto says = h.ui->Lines("say");
    auto said = [&](const std::string& t) { return std::find(says.begin(), says.end(), t) - says.begin(); };
    if (destroy_droplet >= 0) {
      EXPECT_LT(said("Destroying droplet..."), said("Deleting temporary ssh key..."));
    }

    std::vector<std::string> errors = h.ui->Lines("error");
    if (!c.shown.empty()) {
      std::string shown = c.shown;
      if (auto at = shown.find("BASE"); at != std::string::npos) shown.replace(at, 4, h.fake.BaseURL());
      bool found = false;
      for (const auto& e : errors) found = found || e.starts_with(shown);
      EXPECT_TRUE(found) << shown << "\n" << ::testing::PrintToString(errors);
    }
    if (!c.error.empty()) {
      EXPECT_THAT(errors, ::testing::Contains(vardex::ErrorText(err)));
    }

    // Nothing reaches the stand-in after Run returned.
    std::this_thread::sleep_for(c.mode == kCancel ? 300ms : 50ms);
    EXPECT_EQ(h.TotalCalls(), calls_at_return);

    // The credentials appear nowhere.
    std::vector<std::string> seen = log.Texts();
    for (const auto& l : h.ui->Lines()) seen.push_back(l);
    seen.push_back(vardex::ErrorText(err));
    for (const auto& line : seen) {
      EXPECT_THAT(line, Not(HasSubstr("vardex-test-client")));
      EXPECT_THAT(line, Not(HasSubstr("vardex-test-api-key")));
    }
  }
}

}  // namespace
}  // namespace digitalocean
