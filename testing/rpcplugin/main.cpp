// A plugin for the cross-process tests of the RPC layer. The first argument
// picks the component it serves:
//   builder         Prepare keeps its configurations; Run follows the "mode"
//                   key of the first one: "wait-cancel" (says "running", waits
//                   for Cancel), "lines" (runs the provision hook with a
//                   communicator whose command prints "count" lines), else it
//                   returns an artifact.
//   command         Help tells whether the session token is still in the
//                   environment; Run says its arguments and returns their count.
//   provisioner     Provision runs "hello" through the communicator.
//   post-processor  PostProcess wraps the artifact's id.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "vardex/core.h"
#include "vardex/plugin/handshake.h"
#include "vardex/plugin/serve.h"

namespace {

using namespace std::chrono_literals;
using vardex::Error;
using vardex::Result;
using vardex::Value;

class Artifact : public vardex::Artifact {
 public:
  explicit Artifact(std::string id) : id_(std::move(id)) {}
  std::string BuilderId() override { return "test.rpcplugin"; }
  Error Destroy() override { return nullptr; }
  std::vector<std::string> Files() override { return {"disk.img"}; }
  std::string Id() override { return id_; }
  std::string String() override { return "test artifact " + id_; }

 private:
  std::string id_;
};

// Runs every command in-process: "count" numbered lines on standard output.
class LinesCommunicator : public vardex::Communicator {
 public:
  explicit LinesCommunicator(int count) : count_(count) {}
  Error Download(const std::string&, std::shared_ptr<vardex::ByteSink>) override {
    return vardex::MakeError("download is not supported");
  }
  Error Start(std::shared_ptr<vardex::RemoteCmd> cmd) override {
    int count = count_;
    std::thread([cmd, count] {
      std::string chunk;
      for (int i = 0; i < count; ++i) {
        chunk += "output line " + std::to_string(i) + "\n";
        if (chunk.size() >= 32768 || i == count - 1) {
          if (cmd->Stdout) (void)cmd->Stdout->Write(chunk.data(), chunk.size());
          chunk.clear();
        }
      }
      cmd->SetExited(0);
    }).detach();
    return nullptr;
  }
  Error Upload(const std::string&, std::shared_ptr<vardex::ByteSource>) override { return nullptr; }

 private:
  int count_;
};

class Builder : public vardex::Builder {
 public:
  void Cancel() override { cancelled_ = true; }
  Error Prepare(const std::vector<Value>& raws) override {
    config_ = raws.empty() ? Value() : raws[0];
    return nullptr;
  }
  Result<std::shared_ptr<vardex::Artifact>> Run(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Hook> hook,
                                                std::shared_ptr<vardex::Cache>) override {
    std::string mode = config_.is_object() ? config_.value("mode", "") : "";
    if (mode == "wait-cancel") {
      ui->Say("running");
      for (int i = 0; i < 3000 && !cancelled_; ++i) std::this_thread::sleep_for(10ms);
      return {nullptr, vardex::MakeError(cancelled_ ? "Build was cancelled." : "Cancel never arrived")};
    }
    if (mode == "lines") {
      int count = static_cast<int>(config_.value("count", 0.0));
      if (auto err = hook->Run(vardex::kHookProvision, ui, std::make_shared<LinesCommunicator>(count), Value()))
        return {nullptr, err};
    }
    return {std::make_shared<Artifact>("built"), nullptr};
  }

 private:
  std::atomic<bool> cancelled_{false};
  Value config_;
};

class Command : public vardex::Command {
 public:
  std::string Help() override {
    return std::getenv(vardex::plugin::kEnvSessionToken) ? "token visible" : "token hidden";
  }
  int Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) override {
    std::string joined;
    for (const auto& a : args) joined += a + ";";
    env->Ui()->Say(joined);
    return static_cast<int>(args.size());
  }
  std::string Synopsis() override { return "test command"; }
};

class Provisioner : public vardex::Provisioner {
 public:
  Error Prepare(const std::vector<Value>&) override { return nullptr; }
  Error Provision(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm) override {
    auto cmd = std::make_shared<vardex::RemoteCmd>();
    cmd->Command = "hello";
    if (auto err = comm->Start(cmd)) return err;
    cmd->Wait();
    ui->Say("exit " + std::to_string(cmd->ExitStatus.load()));
    return nullptr;
  }
};

class PostProcessor : public vardex::PostProcessor {
 public:
  Error Configure(const Value&) override { return nullptr; }
  Result<std::shared_ptr<vardex::Artifact>> PostProcess(std::shared_ptr<vardex::Ui>,
                                                        std::shared_ptr<vardex::Artifact> in) override {
    return {std::make_shared<Artifact>("box(" + in->Id() + ")"), nullptr};
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string kind = argc > 1 ? argv[1] : "builder";
  if (kind == "command") {
    vardex::plugin::ServeCommand(std::make_shared<Command>());
  } else if (kind == "provisioner") {
    vardex::plugin::ServeProvisioner(std::make_shared<Provisioner>());
  } else if (kind == "post-processor") {
    vardex::plugin::ServePostProcessor(std::make_shared<PostProcessor>());
  } else {
    vardex::plugin::ServeBuilder(std::make_shared<Builder>());
  }
  return 0;
}
