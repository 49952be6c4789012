// The box post-processor's search for the base MAC address in an OVF file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "post-processor/drifter/packagers.h"

namespace {

class OvfArtifact : public vardex::Artifact {
 public:
  explicit OvfArtifact(std::string path) : path_(std::move(path)) {}
  std::string BuilderId() override { return "lanternix.virtualbox"; }
  vardex::Error Destroy() override { return nullptr; }
  std::vector<std::string> Files() override { return {path_}; }
  std::string Id() override { return "VM"; }
  std::string String() override { return "ovf"; }

 private:
  std::string path_;
};

// One file for the whole run, removed at exit.
const std::string& OvfPath() {
  static std::string* path = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* p = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/vardex-fuzz-" + std::to_string(::getpid()) +
                              ".ovf");
    std::atexit([] { ::unlink(OvfPath().c_str()); });
    return p;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  FILE* f = std::fopen(OvfPath().c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  OvfArtifact artifact(OvfPath());
  (void)drifter::VBoxBoxPostProcessor::findBaseMacAddress(artifact);
  return 0;
}
