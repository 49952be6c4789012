/*
 * Drives the RPC proxies against fake objects served over a connection, then compares what the
 * fake saw with what the proxy returned. The fixture's Serve joins fake, server and client, and
 * Broken gives a client whose peer has hung up, for the failure policy. The fakes choose their
 * behaviour from a mode string or from the name or command they receive, so one class covers
 * success, error and absent results. Some tests use bare handlers that answer wrongly instead, and
 * others occupy the port range or count descriptors and context switches.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "testing/components/fakes.h"
#include "testing/rpc/rpc_fixture.h"
#include "vardex/rpc/errors.h"
#include "vardex/rpc/services.h"
#include "vardex/rpc/wire.h"

namespace vardex::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using Strings = std::vector<std::string>;

class ServicesTest : public testing::RpcTest {
 protected:
  // T is deduced from both arguments, so they must agree on the interface type. That is why
  // callers convert first, as in std::shared_ptr<vardex::Ui>(ui): a pointer to RecordingUi would
  // make the deduction fail.
  template <typename T>
  std::shared_ptr<Client> Serve(void (*reg)(Server&, std::shared_ptr<T>), std::shared_ptr<T> obj) {
    auto server = Server::New();
    reg(*server, obj);
    return Connect(server);
  }
  // A client whose connection has already broken.
  std::shared_ptr<Client> Broken() {
    auto [l, err] = ListenInRange();
    // Accepting blocks until somebody dials, so it runs on its own thread while this one dials.
    std::thread t([l = l] {
      auto [conn, e] = l->AcceptAuthenticated();
      conn.Shutdown();
    });
    auto [client, derr] = Client::Dial(l->Address());
    // After the join the peer's shutdown has already happened, so calls on the returned client do
    // not race with it.
    t.join();
    return client;
  }
};

// ---- Ui

TEST_F(ServicesTest, UiForwardsEveryOperation) {
  auto ui = std::make_shared<fakes::RecordingUi>();
  ui->answer = "yes";
  UiProxy proxy(Serve(&RegisterUi, std::shared_ptr<vardex::Ui>(ui)));
  proxy.Say("head");
  // The line break must arrive inside one entry, not split the message in two.
  proxy.Message("detail\nline");
  proxy.Error("bad");
  auto [answer, err] = proxy.Ask("really?");
  EXPECT_EQ(answer, "yes");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(ui->Entries(), (Strings{"say:head", "message:detail\nline", "error:bad", "ask:really?"}));

  // The fake now holds both an answer and an error. The proxy must return the error text unchanged
  // and an empty answer, so that "ignored" does not reach a caller who skips the error check.
  ui->answer = "ignored";
  ui->answer_err = MakeError("no terminal");
  auto [a2, e2] = proxy.Ask("q");
  EXPECT_EQ(a2, "");
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e2->Error(), "no terminal");
}

TEST_F(ServicesTest, UiRaisesOnFailedCalls) {
  // Say, Message and Error return nothing, so an exception is their one way to report a lost call;
  // Ask has an error result and uses that.
  UiProxy proxy(Broken());
  EXPECT_THROW(proxy.Say("x"), CallFailure);
  EXPECT_THROW(proxy.Message("x"), CallFailure);
  EXPECT_THROW(proxy.Error("x"), CallFailure);
  auto [answer, err] = proxy.Ask("q");
  EXPECT_EQ(answer, "");
  EXPECT_NE(err, nullptr);
}

// ---- Cache

TEST_F(ServicesTest, CacheForwardsAndRaises) {
  auto cache = std::make_shared<fakes::FakeCache>();
  CacheProxy proxy(Serve(&RegisterCache, std::shared_ptr<vardex::Cache>(cache)));
  // The path is built from the key, so this shows the key going out and the path coming back.
  EXPECT_EQ(proxy.Lock("k"), "/cache/k");
  proxy.Unlock("k");
  // The flag crosses together with the path: an absent entry still has a path, with false beside
  // it.
  EXPECT_EQ(proxy.RLock("present"), std::make_pair(std::string("/cache/present"), true));
  EXPECT_EQ(proxy.RLock("absent"), std::make_pair(std::string("/cache/absent"), false));
  proxy.RUnlock("absent");
  // The order counts as well as the content. A proxy call waits for its reply before the next one
  // starts, so the log follows the calls.
  EXPECT_EQ(cache->calls.Entries(), (Strings{"lock:k", "unlock:k", "rlock:present", "rlock:absent", "runlock:absent"}));

  CacheProxy broken(Broken());
  EXPECT_THROW(broken.Lock("k"), CallFailure);
  EXPECT_THROW(broken.RLock("k"), CallFailure);
  EXPECT_THROW(broken.RUnlock("k"), CallFailure);
  EXPECT_THROW(broken.Unlock("k"), CallFailure);
}

// ---- Artifact

TEST_F(ServicesTest, ArtifactForwardsAndSurfacesNoFailure) {
  // The line break in the error shows below that the text is neither cut at its first line nor
  // given a prefix.
  auto art = std::make_shared<fakes::FakeArtifact>("ami-1", MakeError("cannot delete\nsnapshot"));
  ArtifactProxy proxy(Serve(&RegisterArtifact, std::shared_ptr<vardex::Artifact>(art)));
  EXPECT_EQ(proxy.BuilderId(), "test.builder");
  EXPECT_EQ(proxy.Id(), "ami-1");
  EXPECT_EQ(proxy.String(), "artifact ami-1\nsecond line");
  EXPECT_EQ(proxy.Files(), (Strings{"a.vmdk", "b.vmx"}));
  auto err = proxy.Destroy();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "cannot delete\nsnapshot");
  EXPECT_TRUE(art->destroyed);

  ArtifactProxy ok(
      Serve(&RegisterArtifact, std::shared_ptr<vardex::Artifact>(std::make_shared<fakes::FakeArtifact>())));
  EXPECT_EQ(ok.Destroy(), nullptr);

  ArtifactProxy broken(Broken());
  // The four getters turn a lost connection into empty values, so from Files() alone a caller
  // cannot tell a lost artifact from one without files. Destroy is the operation that shows the
  // loss.
  EXPECT_EQ(broken.Files(), Strings{});
  EXPECT_EQ(broken.Id(), "");
  EXPECT_EQ(broken.BuilderId(), "");
  EXPECT_EQ(broken.String(), "");
  EXPECT_NE(broken.Destroy(), nullptr);
}

// ---- Builder

class FakeBuilder : public vardex::Builder {
 public:
  // Sets a flag that Run polls from another thread, hence the atomic.
  void Cancel() override { cancelled = true; }
  vardex::Error Prepare(const std::vector<Value>& raws) override {
    std::lock_guard lock(mu);
    prepared = raws;
    return prepare_err;
  }
  Result<std::shared_ptr<vardex::Artifact>> Run(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Hook> hook,
                                                std::shared_ptr<vardex::Cache> cache) override {
    // Speaks first, so a test can tell that the build is under way, then looks for the flag up to
    // 1000 times at 10 ms, about ten seconds. The limit keeps a lost cancel from hanging the test,
    // and the error text tells the two endings apart.
    if (mode == "wait-cancel") {
      ui->Say("running");
      for (int i = 0; i < 1000 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
      return {nullptr, MakeError(cancelled ? "Build was cancelled." : "never cancelled")};
    }
    // Uses the objects handed over while Run is still unanswered, and passes the hook a
    // communicator made on this side. The last message joins the cache path and the hook's error
    // text, so a test can check both in one entry.
    if (mode == "callbacks") {
      ui->Say("say from builder");
      auto path = cache->Lock("iso");
      cache->Unlock("iso");
      auto err = hook->Run(kHookProvision, ui, std::make_shared<fakes::FakeCommunicator>(), Value{{"k", 1.0}});
      ui->Message(path + " " + ErrorText(err));
      return {std::make_shared<fakes::FakeArtifact>("after-callbacks"), nullptr};
    }
    if (mode == "artifact-and-error") return {std::make_shared<fakes::FakeArtifact>(), MakeError("half done")};
    if (mode == "nothing") return {nullptr, nullptr};
    // Raises what a failed proxy call inside a builder would raise, instead of returning an error.
    if (mode == "throw") throw CallFailure(MakeError("plugin connection lost"));
    return {std::make_shared<fakes::FakeArtifact>("built"), nullptr};
  }
  // Chooses what Run does; the default, like any value Run does not test for, gives an artifact
  // named "built".
  std::string mode = "artifact";
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::vector<Value> prepared;
  vardex::Error prepare_err;
};

// Records its call and then works through the objects it was given: it runs one command, waits for
// it and reports the status to the Ui. Either object may be null, and its part is then skipped.
class FakeHook : public vardex::Hook {
 public:
  vardex::Error Run(const std::string& name, std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm,
                    const Value& data) override {
    {
      // Held for the two lists alone and released before the Ui and communicator calls, which may
      // go over a connection and block.
      std::lock_guard lock(mu);
      names.push_back(name);
      datas.push_back(data);
    }
    if (ui) ui->Say("hook saw " + name);
    if (comm) {
      auto cmd = std::make_shared<RemoteCmd>();
      // The fake communicator takes the exit status from the command text, so this leads to the
      // message "status 4".
      cmd->Command = "exit 4";
      if (auto err = comm->Start(cmd)) return err;
      cmd->Wait();
      if (ui) ui->Message("status " + std::to_string(cmd->ExitStatus.load()));
    }
    // Returned after the callbacks have run, so a test can see both their effects and the failure
    // in one call.
    return err;
  }
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<Value> datas;
  vardex::Error err;
};

TEST_F(ServicesTest, BuilderPrepareKeepsOrderKindsAndAggregateText) {
  auto b = std::make_shared<FakeBuilder>();
  BuilderProxy proxy(Serve(&RegisterBuilder, std::shared_ptr<vardex::Builder>(b)));
  std::vector<Value> configs = {Value{{"a", {{"b", {{"c", {1.0, 2.0}}}}}}}, Value{{"vardex_debug", false}}};
  EXPECT_EQ(proxy.Prepare(configs), nullptr);
  EXPECT_EQ(b->prepared, configs);
  // Asks for the kind by itself, since a comparison of values might treat an integer 1 and a float
  // 1.0 as equal.
  EXPECT_TRUE(b->prepared[0]["a"]["b"]["c"][0].is_number_float());

  auto multi = std::make_shared<vardex::MultiError>(
      std::vector<vardex::Error>{MakeError("x is required"), MakeError("y is bad")});
  // Two errors cross as one text. The MultiError type need not survive; its Error() string must.
  b->prepare_err = multi;
  auto err = proxy.Prepare({});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), multi->Error());

  // A configuration nested past the limit is refused by the server.
  Value deep = 1.0;
  // Wraps the number in one array more than the limit allows: were kMaxValueDepth 3, four arrays
  // would surround 1.0.
  for (int i = 0; i < kMaxValueDepth + 1; ++i) deep = Value::array({deep});
  EXPECT_NE(proxy.Prepare({deep}), nullptr);
}

TEST_F(ServicesTest, BuilderRunResults) {
  struct Case {
    std::string mode;
    bool artifact;
    std::string error;
  };
  // When the builder returns an artifact and an error, the error wins and the artifact is dropped.
  // "nothing" expects a null artifact with an empty text, which is what ErrorText gives for no
  // error.
  for (const Case& c :
       {Case{"artifact", true, ""}, Case{"artifact-and-error", false, "half done"}, Case{"nothing", false, ""}}) {
    SCOPED_TRACE(c.mode);
    auto b = std::make_shared<FakeBuilder>();
    b->mode = c.mode;
    BuilderProxy proxy(Serve(&RegisterBuilder, std::shared_ptr<vardex::Builder>(b)));
    auto [art, err] = proxy.Run(std::make_shared<fakes::RecordingUi>(), std::make_shared<FakeHook>(),
                                std::make_shared<fakes::FakeCache>());
    EXPECT_EQ(art != nullptr, c.artifact);
    EXPECT_EQ(ErrorText(err), c.error);
    // Id and Files are asked for after Run has returned, so the artifact must stay usable beyond
    // the call that produced it.
    if (art) {
      EXPECT_EQ(art->Id(), "built");
      EXPECT_EQ(art->Files(), (Strings{"a.vmdk", "b.vmx"}));
    }
  }
}

TEST_F(ServicesTest, BuilderRunCallsBackThroughOneConnection) {
  auto b = std::make_shared<FakeBuilder>();
  b->mode = "callbacks";
  BuilderProxy proxy(Serve(&RegisterBuilder, std::shared_ptr<vardex::Builder>(b)));
  auto ui = std::make_shared<fakes::RecordingUi>();
  auto hook = std::make_shared<FakeHook>();
  // The hook's failure does not fail the build: the builder puts the text into a message and goes
  // on, so Run still returns an artifact and no error.
  hook->err = MakeError("provisioner failed");
  auto cache = std::make_shared<fakes::FakeCache>();
  auto [art, err] = proxy.Run(ui, hook, cache);
  ASSERT_EQ(err, nullptr) << ErrorText(err);
  ASSERT_NE(art, nullptr);
  EXPECT_EQ(art->Id(), "after-callbacks");
  // The first and last entries come from the builder, the middle two from the hook. The hook
  // received the Ui back from the builder, yet its lines reach the same RecordingUi, in calling
  // order.
  EXPECT_EQ(ui->Entries(), (Strings{"say:say from builder", "say:hook saw vardex_provision", "message:status 4",
                                    "message:/cache/iso provisioner failed"}));
  EXPECT_EQ(cache->calls.Entries(), (Strings{"lock:iso", "unlock:iso"}));
  EXPECT_EQ(hook->datas, std::vector<Value>{(Value{{"k", 1.0}})});
}

TEST_F(ServicesTest, HostTurnsARaisedFailureIntoTheRunsError) {
  // Must come before Serve: the Server constructor reads the setting once, and a server already
  // built keeps the value it read.
  SetCatchHandlerExceptions(true);
  auto b = std::make_shared<FakeBuilder>();
  b->mode = "throw";
  BuilderProxy proxy(Serve(&RegisterBuilder, std::shared_ptr<vardex::Builder>(b)));
  // Hook and cache can be null here because this mode throws before touching them.
  auto [art, err] = proxy.Run(std::make_shared<fakes::RecordingUi>(), nullptr, nullptr);
  EXPECT_EQ(art, nullptr);
  EXPECT_EQ(ErrorText(err), "plugin connection lost");
}

TEST_F(ServicesTest, BuilderCancelReachesARunningBuild) {
  auto b = std::make_shared<FakeBuilder>();
  b->mode = "wait-cancel";
  BuilderProxy proxy(Serve(&RegisterBuilder, std::shared_ptr<vardex::Builder>(b)));
  auto ui = std::make_shared<fakes::RecordingUi>();
  Result<std::shared_ptr<vardex::Artifact>> result;
  // Run blocks until the build ends, so it gets a thread while Cancel goes out from this one over
  // the same client. The server runs overlapping calls on separate threads, so the cancel is not
  // queued behind the build.
  std::thread run([&] { result = proxy.Run(ui, std::make_shared<FakeHook>(), std::make_shared<fakes::FakeCache>()); });
  // Waits for the "running" entry, so that the cancel arrives during the build and not ahead of
  // it.
  ASSERT_TRUE(Eventually([&] { return !ui->Entries().empty(); }));
  proxy.Cancel();
  // Joined before result is read, as the other thread writes it.
  run.join();
  EXPECT_EQ(result.value, nullptr);
  EXPECT_EQ(ErrorText(result.err), "Build was cancelled.");

  BuilderProxy broken(Broken());
  EXPECT_THROW(broken.Cancel(), CallFailure);
  EXPECT_NE(broken.Run(ui, nullptr, nullptr).err, nullptr);
}

TEST_F(ServicesTest, BuilderRunFailsBeforeCallingWithoutFreePorts) {
  auto b = std::make_shared<FakeBuilder>();
  auto client = Serve(&RegisterBuilder, std::shared_ptr<vardex::Builder>(b));
  // Narrows the range to a single port and then occupies it. The client is already connected, so
  // what fails is the listener that Run needs for handing over the Ui.
  int port = testing::FreePort();
  SetPortRange(port, port);
  auto hold = NetListenerInRange(port, port);
  BuilderProxy proxy(client);
  auto [art, err] = proxy.Run(std::make_shared<fakes::RecordingUi>(), nullptr, nullptr);
  EXPECT_EQ(art, nullptr);
  EXPECT_NE(err, nullptr);
}

// ---- Hook and Provisioner (communicator and Ui on one address)

TEST_F(ServicesTest, AFailedCallFreesItsHandOver) {
  // The peer has no Hook service: every call fails after the hand-over,
  // and the hand-over's listener is closed again rather than kept.
  HookProxy proxy(Connect(Server::New()));
  // A hand-over that was not freed would keep at least its listening descriptor, so 20 leaked ones
  // would stand well above the allowance of 2.
  size_t before = vtest::OpenDescriptors();
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(ErrorText(proxy.Run("x", std::make_shared<fakes::RecordingUi>(), nullptr, Value()))
                  .find("can't find method Hook.Run"),
              std::string::npos);
  // Polled, because a hand-over's listener is closed by the thread that serves it, which may
  // happen after Run has returned.
  EXPECT_TRUE(Eventually([&] { return vtest::OpenDescriptors() <= before + 2; })) << vtest::OpenDescriptors() - before;
}

TEST_F(ServicesTest, HookRunCarriesDataUiAndCommunicator) {
  auto hook = std::make_shared<FakeHook>();
  HookProxy proxy(Serve(&RegisterHook, std::shared_ptr<vardex::Hook>(hook)));
  auto ui = std::make_shared<fakes::RecordingUi>();
  auto comm = std::make_shared<fakes::FakeCommunicator>();
  // The null inside the nested record must arrive as a field holding null and not vanish, since
  // the whole value is compared below.
  Value data = {{"list", {1.0, 2.0}}, {"nested", {{"m", nullptr}}}};
  EXPECT_EQ(proxy.Run("custom", ui, comm, data), nullptr);
  // Null data has to stay null and not turn into an empty record.
  EXPECT_EQ(proxy.Run("no-data", ui, comm, Value()), nullptr);
  EXPECT_EQ(hook->names, (Strings{"custom", "no-data"}));
  EXPECT_EQ(hook->datas, (std::vector<Value>{data, Value()}));
  // Each "status 4" was obtained through the caller's communicator and reported through the
  // caller's Ui, so a pair of lines shows both objects working within one call.
  EXPECT_EQ(ui->Entries(),
            (Strings{"say:hook saw custom", "message:status 4", "say:hook saw no-data", "message:status 4"}));

  hook->err = MakeError("exact\nhook text");
  auto err = proxy.Run("x", ui, comm, Value());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "exact\nhook text");
}

// Uploads a script and then runs a command through the communicator, stopping at the first
// failure. The command text fixes the exit status at 2, so Provision ends in an error even when
// the upload and the start succeed.
class FakeProvisioner : public vardex::Provisioner {
 public:
  vardex::Error Prepare(const std::vector<Value>& raws) override {
    prepared = raws;
    // Lets a test choose the outcome by the number of configurations: two pass, three fail.
    return raws.size() > 2 ? MakeError("too many") : nullptr;
  }
  vardex::Error Provision(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm) override {
    ui->Say("provisioning");
    if (auto err = comm->Upload("/tmp/script.sh", std::make_shared<StringSource>("#!/bin/sh\necho hi\n"))) return err;
    auto cmd = std::make_shared<RemoteCmd>();
    cmd->Command = "exit 2";
    if (auto err = comm->Start(cmd)) return err;
    cmd->Wait();
    return cmd->ExitStatus != 0 ? Errorf("Script exited with non-zero exit status: {}", cmd->ExitStatus.load())
                                : nullptr;
  }
  std::vector<Value> prepared;
};

TEST_F(ServicesTest, ProvisionerPrepareAndProvision) {
  auto p = std::make_shared<FakeProvisioner>();
  ProvisionerProxy proxy(Serve(&RegisterProvisioner, std::shared_ptr<vardex::Provisioner>(p)));
  EXPECT_EQ(proxy.Prepare({Value{{"inline", {"a", "b"}}}, Value{{"vardex_debug", true}}}), nullptr);
  EXPECT_EQ(p->prepared.size(), 2u);
  // Null configurations still count as elements. Three arrive, 3 > 2 holds, and the error comes
  // back; had they been dropped, Prepare would succeed.
  EXPECT_EQ(ErrorText(proxy.Prepare({Value(), Value(), Value()})), "too many");

  auto ui = std::make_shared<fakes::RecordingUi>();
  auto comm = std::make_shared<fakes::FakeCommunicator>();
  auto err = proxy.Provision(ui, comm);
  EXPECT_EQ(ErrorText(err), "Script exited with non-zero exit status: 2");
  // The uploads are written by calls on other threads, so they are read under the fake's own lock.
  base::MutexLock lock(comm->mu_);
  EXPECT_EQ(comm->uploads["/tmp/script.sh"], "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ui->Entries(), Strings{"say:provisioning"});
}

// ---- PostProcessor

class FakePostProcessor : public vardex::PostProcessor {
 public:
  vardex::Error Configure(const Value& raw) override {
    // Stored before the check, so even a refused configuration can be inspected.
    configured = raw;
    return raw.is_object() ? nullptr : MakeError("1 error(s) decoding:\n\n* not a map");
  }
  Result<std::shared_ptr<vardex::Artifact>> PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                        std::shared_ptr<vardex::Artifact> in) override {
    // Calls back for the input's id during the operation, so the caller's artifact has to be
    // reachable from the server side while PostProcess runs.
    ui->Say("packaging " + in->Id());
    if (mode == "none") return {nullptr, nullptr};
    if (mode == "error") return {std::make_shared<fakes::FakeArtifact>(), MakeError("box failed")};
    return {std::make_shared<fakes::FakeArtifact>("box-of-" + in->Id()), nullptr};
  }
  std::string mode = "artifact";
  Value configured;
};

TEST_F(ServicesTest, PostProcessorConfigureAndPostProcess) {
  auto p = std::make_shared<FakePostProcessor>();
  PostProcessorProxy proxy(Serve(&RegisterPostProcessor, std::shared_ptr<vardex::PostProcessor>(p)));
  Value config = {{"output", "x.box"}, {"n", 3.0}};
  EXPECT_EQ(proxy.Configure(config), nullptr);
  EXPECT_EQ(p->configured, config);
  EXPECT_EQ(ErrorText(proxy.Configure(Value("text"))), "1 error(s) decoding:\n\n* not a map");

  auto ui = std::make_shared<fakes::RecordingUi>();
  auto in = std::make_shared<fakes::FakeArtifact>("in-1");
  struct Case {
    std::string mode;
    std::string id;
    std::string error;
  };
  // "box-of-in-1" is made from the input's id, so it proves that one artifact went in and another
  // came out. In the "error" case the fake returns an artifact as well, but the caller must get
  // none.
  for (const Case& c : {Case{"artifact", "box-of-in-1", ""}, Case{"none", "", ""}, Case{"error", "", "box failed"}}) {
    SCOPED_TRACE(c.mode);
    p->mode = c.mode;
    auto [out, err] = proxy.PostProcess(ui, in);
    EXPECT_EQ(out ? out->Id() : "", c.id);
    EXPECT_EQ(ErrorText(err), c.error);
  }
  // One line per case, since the fake speaks before it looks at its mode.
  EXPECT_EQ(ui->Entries().size(), 3u);
}

// ---- Command and Environment

class FakeEnvironment : public vardex::Environment {
 public:
  // Gives a builder for "known", an error for "broken" and neither for other names, which is how
  // an unknown component is reported.
  Result<std::shared_ptr<vardex::Builder>> Builder(const std::string& name) override {
    if (name == "known") return {std::make_shared<FakeBuilder>(), nullptr};
    if (name == "broken") return {nullptr, MakeError("plugin for broken failed to start")};
    return {nullptr, nullptr};
  }
  std::shared_ptr<vardex::Cache> Cache() override { return cache; }
  Result<int> Cli(const std::vector<std::string>& args) override {
    // The status 5 beside the error is there to be discarded: the proxy must report 0 with the
    // error.
    if (!args.empty() && args[0] == "fail") return {5, MakeError("cli failed")};
    // The number of arguments serves as the status, so {"a", "b"} gives 2 and shows that both
    // arrived.
    return {static_cast<int>(args.size()), nullptr};
  }
  Result<std::shared_ptr<vardex::Hook>> Hook(const std::string& name) override {
    if (name == "known") return {std::make_shared<FakeHook>(), nullptr};
    return {nullptr, nullptr};
  }
  Result<std::shared_ptr<vardex::PostProcessor>> PostProcessor(const std::string& name) override {
    if (name == "known") return {std::make_shared<FakePostProcessor>(), nullptr};
    return {nullptr, nullptr};
  }
  Result<std::shared_ptr<vardex::Provisioner>> Provisioner(const std::string& name) override {
    if (name == "known") return {std::make_shared<FakeProvisioner>(), nullptr};
    return {nullptr, nullptr};
  }
  std::shared_ptr<vardex::Ui> Ui() override { return ui; }
  std::shared_ptr<fakes::FakeCache> cache = std::make_shared<fakes::FakeCache>();
  // A test may replace this between calls; Ui() returns whatever it holds at that moment.
  std::shared_ptr<fakes::RecordingUi> ui = std::make_shared<fakes::RecordingUi>();
};

TEST_F(ServicesTest, EnvironmentLookups) {
  auto env = std::make_shared<FakeEnvironment>();
  EnvironmentProxy proxy(Serve(&RegisterEnvironment, std::shared_ptr<vardex::Environment>(env)));

  auto [b, berr] = proxy.Builder("known");
  ASSERT_EQ(berr, nullptr);
  ASSERT_NE(b, nullptr);
  // Calls through the returned builder, as a pointer that is not null does not yet show a working
  // connection.
  EXPECT_EQ(b->Prepare({Value(1.0)}), nullptr);
  EXPECT_NE(proxy.Hook("known").value, nullptr);
  EXPECT_NE(proxy.PostProcessor("known").value, nullptr);
  EXPECT_NE(proxy.Provisioner("known").value, nullptr);

  // Absent: no component and no error, so the template's "not found" applies.
  for (auto found : {proxy.Builder("nope").value != nullptr || proxy.Builder("nope").err != nullptr,
                     proxy.Hook("nope").value != nullptr, proxy.PostProcessor("nope").value != nullptr,
                     proxy.Provisioner("nope").value != nullptr})
    EXPECT_FALSE(found);

  // Unlike an unknown name, a component that failed to start brings its own error text.
  auto [none, nerr] = proxy.Builder("broken");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ErrorText(nerr), "plugin for broken failed to start");

  proxy.Ui()->Say("through env");
  EXPECT_EQ(env->ui->Entries(), Strings{"say:through env"});
  EXPECT_EQ(proxy.Cache()->Lock("x"), "/cache/x");

  auto [status, cerr] = proxy.Cli({"a", "b"});
  EXPECT_EQ(status, 2);
  EXPECT_EQ(cerr, nullptr);
  auto [fstatus, ferr] = proxy.Cli({"fail"});
  EXPECT_EQ(fstatus, 0);
  EXPECT_EQ(ErrorText(ferr), "cli failed");

  EnvironmentProxy broken(Broken());
  // Ui and Cache return bare pointers with no room for an error, so a lost connection has to
  // raise.
  EXPECT_THROW(broken.Ui(), CallFailure);
  EXPECT_THROW(broken.Cache(), CallFailure);
  EXPECT_EQ(broken.Cli({}).value, 0);
  EXPECT_NE(broken.Builder("known").err, nullptr);
}

TEST_F(ServicesTest, EnvironmentUiKeepsOneConnectionWhileTheUiStaysTheSame) {
  auto env = std::make_shared<FakeEnvironment>();
  auto client = Serve(&RegisterEnvironment, std::shared_ptr<vardex::Environment>(env));
  EnvironmentProxy proxy(client);
  // Many lookups, one message each, every Ui kept (as a build keeps its
  // own): all messages arrive, and one connection serves them. A new
  // connection per lookup would hold two descriptors each.
  size_t before = vtest::OpenDescriptors();
  Strings want;
  std::vector<std::shared_ptr<vardex::Ui>> kept;
  for (int i = 0; i < 50; ++i) {
    kept.push_back(proxy.Ui());
    kept.back()->Say("line " + std::to_string(i));
    want.push_back("say:line " + std::to_string(i));
  }
  EXPECT_EQ(env->ui->Entries(), want);
  // Fifty Uis at two descriptors each would add 100, so an allowance of 10 tells shared from
  // separate connections with room for noise.
  EXPECT_LE(vtest::OpenDescriptors(), before + 10);

  // Each message goes to the Ui the environment returns at that moment.
  auto first = env->ui;
  auto second = std::make_shared<fakes::RecordingUi>();
  // Swaps the Ui behind a connection that is already in use. A proxy that simply kept its first
  // hand-over would send the next two lines to the old Ui.
  env->ui = second;
  proxy.Ui()->Say("to the second");
  proxy.Ui()->Message("still the second");
  EXPECT_EQ(second->Entries(), (Strings{"say:to the second", "message:still the second"}));
  EXPECT_EQ(first->Entries(), want);

  // A caller that names no Ui it holds gets a new hand-over every time,
  // each served on its own connection.
  env->ui = first;
  // Goes around EnvironmentProxy, which would reuse the connection it has. The reply is the
  // address text itself, so it can be dialled directly.
  auto [ra, aerr] = client->Call("Environment.Ui", Value());
  auto [rb, berr] = client->Call("Environment.Ui", Value());
  ASSERT_EQ(aerr, nullptr);
  ASSERT_EQ(berr, nullptr);
  std::string a = ra.get<std::string>(), b = rb.get<std::string>();
  EXPECT_NE(a, b);
  for (const std::string& address : {a, b}) {
    auto [c, derr] = Client::Dial(address);
    ASSERT_EQ(derr, nullptr);
    UiProxy(c).Say("via " + address);
  }
  auto lines = first->Entries();
  // Guards the index size() - 2 below. The last two lines are compared because this Ui already
  // holds the 50 from the loop.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "say:via " + a);
  EXPECT_EQ(lines.back(), "say:via " + b);
}

// An argument that is not a record fails its call; the object is not called
// with a record of zero values (no configurations, no arguments).
TEST_F(ServicesTest, ArgumentsThatAreNotRecordsFailTheCall) {
  auto b = std::make_shared<FakeBuilder>();
  // A marker that a call would overwrite: Prepare replaces the vector even when it is given an
  // empty list.
  b->prepared = {Value("untouched")};
  auto p = std::make_shared<FakeProvisioner>();
  p->prepared = {Value("untouched")};
  auto builder = Serve(&RegisterBuilder, std::shared_ptr<vardex::Builder>(b));
  auto provisioner = Serve(&RegisterProvisioner, std::shared_ptr<vardex::Provisioner>(p));
  auto env = Serve(&RegisterEnvironment, std::shared_ptr<vardex::Environment>(std::make_shared<FakeEnvironment>()));
  // The empty list is the subtle one: read loosely, it could pass for no configurations and let
  // the call through.
  for (const Value& arg : {Value(), Value("Configs"), Value(1.0), Value::array()}) {
    SCOPED_TRACE(arg.dump());
    EXPECT_NE(builder->Call("Builder.Prepare", arg).err, nullptr);
    EXPECT_NE(provisioner->Call("Provisioner.Prepare", arg).err, nullptr);
    EXPECT_NE(env->Call("Environment.Cli", arg).err, nullptr);
  }
  EXPECT_EQ(b->prepared, std::vector<Value>{Value("untouched")});
  EXPECT_EQ(p->prepared, std::vector<Value>{Value("untouched")});
}

class FakeCommand : public vardex::Command {
 public:
  std::string Help() override { return "Usage: vardex build [options] TEMPLATE\n"; }
  int Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) override {
    env->Ui()->Say("args: " + std::to_string(args.size()));
    // The lookup goes back to the caller's environment, and its outcome becomes the exit status.
    // Without arguments the name is empty, which the fake environment does not know, so the status
    // is 1.
    auto [b, err] = env->Builder(args.empty() ? "" : args[0]);
    return b ? 0 : 1;
  }
  std::string Synopsis() override { return "build image(s) from template"; }
};

TEST_F(ServicesTest, CommandOperations) {
  CommandProxy proxy(Serve(&RegisterCommand, std::shared_ptr<vardex::Command>(std::make_shared<FakeCommand>())));
  EXPECT_EQ(proxy.Help(), "Usage: vardex build [options] TEMPLATE\n");
  EXPECT_EQ(proxy.Synopsis(), "build image(s) from template");
  auto env = std::make_shared<FakeEnvironment>();
  EXPECT_EQ(proxy.Run(env, {"known", "x"}), 0);
  EXPECT_EQ(proxy.Run(env, {"missing"}), 1);
  EXPECT_EQ(env->ui->Entries(), (Strings{"say:args: 2", "say:args: 1"}));

  CommandProxy broken(Broken());
  EXPECT_THROW(broken.Help(), CallFailure);
  EXPECT_THROW(broken.Synopsis(), CallFailure);
  // Run returns a plain int, and any number could be taken for a real exit status, so the loss is
  // raised.
  EXPECT_THROW(broken.Run(env, {}), CallFailure);
}

// ---- Communicator

TEST_F(ServicesTest, CommunicatorStartWithStreams) {
  auto comm = std::make_shared<fakes::FakeCommunicator>();
  CommunicatorProxy proxy(Serve(&RegisterCommunicator, std::shared_ptr<vardex::Communicator>(comm)));

  auto cmd = std::make_shared<RemoteCmd>();
  cmd->Command = "echo";
  // The fake's "echo" sends its input back as output, so this text crosses in both directions
  // before it is compared.
  cmd->Stdin = std::make_shared<StringSource>("piped input\n");
  auto out = std::make_shared<StringSink>();
  cmd->Stdout = out;
  ASSERT_EQ(proxy.Start(cmd), nullptr);
  ASSERT_TRUE(Eventually([&] { return cmd->Exited.load(); }));
  EXPECT_EQ(out->Data(), "piped input\n");
  EXPECT_EQ(cmd->ExitStatus, 0);

  // No standard input: the other side's record has none.
  auto three = std::make_shared<RemoteCmd>();
  three->Command = "exit 3";
  three->MaskedCommand = "exit <masked>";  // what log lines show crosses too
  ASSERT_EQ(proxy.Start(three), nullptr);
  ASSERT_TRUE(Eventually([&] { return three->Exited.load(); }));
  // The command has already ended here, so Wait must return at once and not wait for a further
  // signal.
  three->Wait();
  EXPECT_EQ(three->ExitStatus, 3);
  base::MutexLock lock(comm->mu_);
  // One entry per command, in starting order: the first had input and no masked text, the second
  // the reverse.
  EXPECT_EQ(comm->had_stdin, (std::vector<bool>{true, false}));
  EXPECT_EQ(comm->masked, (std::vector<std::string>{"", "exit <masked>"}));
}

// Keeps every command running until the test ends it.
class HeldCommunicator : public vardex::Communicator {
 public:
  vardex::Error Download(const std::string&, std::shared_ptr<ByteSink>) override { return nullptr; }
  vardex::Error Start(std::shared_ptr<RemoteCmd> cmd) override {
    std::lock_guard lock(mu);
    // Nothing here ends the command; keeping the pointer lets a test call SetExited on it later.
    cmds.push_back(cmd);
    return nullptr;
  }
  vardex::Error Upload(const std::string&, std::shared_ptr<ByteSource>) override { return nullptr; }
  // Null until a command has arrived, so a test can poll for it; afterwards the latest one.
  std::shared_ptr<RemoteCmd> Held() {
    std::lock_guard lock(mu);
    return cmds.empty() ? nullptr : cmds.back();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<RemoteCmd>> cmds;
};

// Forwards every operation to the next communicator.
class RelayCommunicator : public vardex::Communicator {
 public:
  explicit RelayCommunicator(std::shared_ptr<vardex::Communicator> next) : next_(std::move(next)) {}
  vardex::Error Download(const std::string& p, std::shared_ptr<ByteSink> s) override { return next_->Download(p, s); }
  vardex::Error Start(std::shared_ptr<RemoteCmd> c) override { return next_->Start(c); }
  vardex::Error Upload(const std::string& p, std::shared_ptr<ByteSource> s) override { return next_->Upload(p, s); }

 private:
  // In the test below this is itself a proxy, so a forwarded operation crosses a second
  // connection.
  std::shared_ptr<vardex::Communicator> next_;
};

// Counts the voluntary context switches of the whole process. A thread that blocks adds one, so a
// polling thread shows up as a rising count even when it uses hardly any processor time.
long ProcessSleeps() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

TEST_F(ServicesTest, CommunicatorExitWakesEveryHopWithoutPolling) {
  // Two hops, as a command travels from a provisioner through a relay.
  auto held = std::make_shared<HeldCommunicator>();
  // Built from the inside out: held is served to inner, relay forwards to inner, and relay is
  // served to outer. A Start on outer therefore crosses two connections before it reaches held.
  auto inner =
      std::make_shared<CommunicatorProxy>(Serve(&RegisterCommunicator, std::shared_ptr<vardex::Communicator>(held)));
  auto relay = std::make_shared<RelayCommunicator>(inner);
  CommunicatorProxy outer(Serve(&RegisterCommunicator, std::shared_ptr<vardex::Communicator>(relay)));

  auto cmd = std::make_shared<RemoteCmd>();
  cmd->Command = "held";
  ASSERT_EQ(outer.Start(cmd), nullptr);
  ASSERT_TRUE(Eventually([&] { return held->Held() != nullptr; }));
  // While the command runs, no thread of either hop wakes up to look.
  std::this_thread::sleep_for(50ms);
  // Taken after a pause in which the threads busy with the start can settle, so their last sleeps
  // are not counted.
  long before = ProcessSleeps();
  std::this_thread::sleep_for(500ms);
  long after = ProcessSleeps();
  // This thread's own 500 ms sleep accounts for one switch. A single thread polling every 10 ms
  // would add about 50, far beyond the limit of 4.
  EXPECT_LE(after - before, 4);
  EXPECT_FALSE(cmd->Exited.load());
  // The exit is passed on at once by each hop; Wait returns with its status.
  held->Held()->SetExited(5);
  // Returns once the status 5, set on the innermost command, has come back over both connections.
  cmd->Wait();
  EXPECT_EQ(cmd->ExitStatus.load(), 5);
}

TEST_F(ServicesTest, CommunicatorOutputArrivesBeforeExited) {
  auto comm = std::make_shared<fakes::FakeCommunicator>();
  CommunicatorProxy proxy(Serve(&RegisterCommunicator, std::shared_ptr<vardex::Communicator>(comm)));
  std::string want;
  // The text comes to 208890 bytes: 6 a line for "line ", and the line end, which makes 120000,
  // plus 88890 digits for the numbers 0 to 19999.
  for (int i = 0; i < 20000; ++i) want += "line " + std::to_string(i) + "\n";
  // Repeated, because an exit that overtakes the output depends on timing and might not show in
  // one round.
  for (int round = 0; round < 5; ++round) {
    auto cmd = std::make_shared<RemoteCmd>();
    cmd->Command = "lines 20000";
    auto out = std::make_shared<StringSink>();
    auto err = std::make_shared<StringSink>();
    cmd->Stdout = out;
    cmd->Stderr = err;
    ASSERT_EQ(proxy.Start(cmd), nullptr);
    ASSERT_TRUE(Eventually([&] { return cmd->Exited.load(); }, 20s));
    // Read right after Exited: nothing may still be on its way.
    EXPECT_EQ(out->Data().size(), want.size());
    // The size check before this reports a cut-off result as two short numbers; this one also
    // catches altered or reordered lines.
    EXPECT_EQ(out->Data(), want);
    EXPECT_EQ(err->Data(), "err");
  }
}

TEST_F(ServicesTest, CommunicatorStartFailures) {
  auto comm = std::make_shared<fakes::FakeCommunicator>();
  CommunicatorProxy proxy(Serve(&RegisterCommunicator, std::shared_ptr<vardex::Communicator>(comm)));
  auto cmd = std::make_shared<RemoteCmd>();
  cmd->Command = "fail";
  cmd->Stdout = std::make_shared<StringSink>();
  EXPECT_EQ(ErrorText(proxy.Start(cmd)), "cannot start fail");

  // An exit record that never comes (the other side answers and hangs up):
  // the command ends with a non-zero status instead of hanging Wait.
  auto server = Server::New();
  server->Handle("Communicator.Start", [](const Value& args) -> Result<Value> {
    auto [conn, err] = DialAddress(args["ResponseAddress"].get<std::string>());
    return {Value(), err};  // conn closes here without a record
  });
  CommunicatorProxy lost(Connect(server));
  auto lost_cmd = std::make_shared<RemoteCmd>();
  lost_cmd->Command = "anything";
  // Start succeeds because the peer answered the call; the loss shows later, in the exit status.
  ASSERT_EQ(lost.Start(lost_cmd), nullptr);
  ASSERT_TRUE(Eventually([&] { return lost_cmd->Exited.load(); }));
  EXPECT_EQ(lost_cmd->ExitStatus, kLostExitStatus);
}

// A reply or answer that is not a record at all (a foreign or broken peer) is
// a failure: never an exit status 0, never "no artifact and no error".
TEST_F(ServicesTest, RepliesAndAnswersThatAreNotRecordsFail) {
  // Value(0.0) is the sharpest case: taken loosely as a number, it would be exit status 0, which
  // means success.
  for (const Value& body : {Value(), Value("done"), Value(0.0), Value::array()}) {
    SCOPED_TRACE(body.dump());
    auto server = Server::New();
    server->Handle("Communicator.Start", [body](const Value& args) -> Result<Value> {
      auto [conn, err] = DialAddress(args["ResponseAddress"].get<std::string>());
      if (!err) (void)WriteRecord(conn, body);
      return {Value(), err};
    });
    // Each handler dials the caller's hand-over and lets it go, so it ends.
    server->Handle("Builder.Run", [body](const Value& args) -> Result<Value> {
      (void)Client::Dial(args["RPCAddress"].get<std::string>());
      auto [conn, err] = DialAddress(args["ResponseAddress"].get<std::string>());
      // The call gets a normal null reply; the bad body goes to the response address, where the
      // caller expects the result.
      if (!err) (void)WriteRecord(conn, body);
      return {Value(), err};
    });
    server->Handle("PostProcessor.PostProcess", [body](const Value& args) -> Result<Value> {
      (void)Client::Dial(args.get<std::string>());
      // Here the result travels in the reply itself, so that is where the bad body goes; the same
      // holds for Cache.RLock below.
      return {body, nullptr};
    });
    server->Handle("Cache.RLock", [body](const Value&) -> Result<Value> { return {body, nullptr}; });
    auto client = Connect(server);

    auto cmd = std::make_shared<RemoteCmd>();
    cmd->Command = "anything";
    ASSERT_EQ(CommunicatorProxy(client).Start(cmd), nullptr);
    ASSERT_TRUE(Eventually([&] { return cmd->Exited.load(); }));
    // The same status as for a record that did not arrive, so callers have one value to test for
    // both.
    EXPECT_EQ(cmd->ExitStatus, kLostExitStatus);

    auto [built, berr] = BuilderProxy(client).Run(std::make_shared<fakes::RecordingUi>(), std::make_shared<FakeHook>(),
                                                  std::make_shared<fakes::FakeCache>());
    EXPECT_EQ(built, nullptr);
    EXPECT_NE(berr, nullptr);

    auto [processed, perr] = PostProcessorProxy(client).PostProcess(std::make_shared<fakes::RecordingUi>(),
                                                                    std::make_shared<fakes::FakeArtifact>());
    EXPECT_EQ(processed, nullptr);
    EXPECT_NE(perr, nullptr);

    EXPECT_THROW(CacheProxy(client).RLock("k"), CallFailure);
  }
}

TEST_F(ServicesTest, CommunicatorUploadAndDownload) {
  auto comm = std::make_shared<fakes::FakeCommunicator>();
  CommunicatorProxy proxy(Serve(&RegisterCommunicator, std::shared_ptr<vardex::Communicator>(comm)));
  // 5 << 20 is 5242880 bytes, so this upload exercises the copying of a stream and not one small
  // write.
  std::string big(5 << 20, 'z');
  EXPECT_EQ(proxy.Upload("/big", std::make_shared<StringSource>(big)), nullptr);
  EXPECT_EQ(proxy.Upload("/empty", std::make_shared<StringSource>("")), nullptr);
  // A source that does not tell its length.
  struct Unsized : StringSource {
    using StringSource::StringSource;
    std::optional<uint64_t> Size() override { return std::nullopt; }
  };
  EXPECT_EQ(proxy.Upload("/unsized", std::make_shared<Unsized>("data")), nullptr);
  {
    // The scope releases the fake's mutex before the download below, which uses the same fake from
    // another thread and may need it.
    base::MutexLock lock(comm->mu_);
    EXPECT_EQ(comm->uploads["/big"], big);
    // Tested before the line below, where operator[] would create a missing entry and so match the
    // empty text.
    EXPECT_TRUE(comm->uploads.count("/empty"));
    EXPECT_EQ(comm->uploads["/empty"], "");
    EXPECT_EQ(comm->uploads["/unsized"], "data");
    // The length crosses with the stream, so the communicator can stream it.
    EXPECT_EQ(comm->upload_sizes["/big"], std::optional<uint64_t>(big.size()));
    // Zero is a known length and must stay distinct from the unknown length of "/unsized".
    EXPECT_EQ(comm->upload_sizes["/empty"], std::optional<uint64_t>(0));
    EXPECT_EQ(comm->upload_sizes["/unsized"], std::nullopt);
  }
  auto sink = std::make_shared<StringSink>();
  EXPECT_EQ(proxy.Download("/etc/motd", sink), nullptr);
  EXPECT_EQ(sink->Data(), "contents of /etc/motd");
  EXPECT_EQ(ErrorText(proxy.Download("missing", std::make_shared<StringSink>())), "no such file: missing");
}

TEST_F(ServicesTest, CommunicatorUploadWithoutFreePort) {
  auto comm = std::make_shared<fakes::FakeCommunicator>();
  auto client = Serve(&RegisterCommunicator, std::shared_ptr<vardex::Communicator>(comm));
  int port = testing::FreePort();
  SetPortRange(port, port);
  auto hold = NetListenerInRange(port, port);
  // Were the port not held, a listener could still be opened and the calls below might succeed.
  ASSERT_NE(hold, nullptr);
  CommunicatorProxy proxy(client);
  EXPECT_EQ(ErrorText(proxy.Upload("/x", std::make_shared<StringSource>("data"))),
            "couldn't allocate listener for upload reader");
  EXPECT_EQ(ErrorText(proxy.Download("/x", std::make_shared<StringSink>())),
            "couldn't allocate listener for download writer");
  base::MutexLock lock(comm->mu_);
  // No upload reached the communicator: without a listener the operation fails on the proxy's
  // side.
  EXPECT_TRUE(comm->uploads.empty());
}

}  // namespace
}  // namespace vardex::rpc
