#include "testing/util/standin_tools.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/util/util.h"

namespace vtest {

namespace fs = std::filesystem;

std::string TestBinDir() { return VARDEX_TEST_BIN_DIR; }

StandInTools::StandInTools(std::string_view prefix, const std::vector<std::string>& program_dirs) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::permissions(dir_, fs::perms(0755));
  const char* path = std::getenv("PATH");
  // Tells an unset PATH from an empty one, so that the destructor can put back either.
  had_path_ = path != nullptr;
  old_path_ = path ? path : "";
  std::string new_path;
  for (const auto& dir : program_dirs) new_path += dir + ":";
  // With program_dirs {"/a", "/b"} and an old PATH of "/usr/bin" this gives "/a:/b:",
  // TestBinDir(), then ":/usr/bin". Earlier entries win a lookup.
  new_path += TestBinDir() + (had_path_ ? ":" + old_path_ : std::string(":/usr/local/bin:/usr/bin:/bin"));
  ::setenv("PATH", new_path.c_str(), 1);
}

StandInTools::~StandInTools() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (had_path_)
    ::setenv("PATH", old_path_.c_str(), 1);
  else
    ::unsetenv("PATH");
  for (const auto& name : exported_) ::unsetenv(name.c_str());
}

void StandInTools::Export(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    ::setenv(name.c_str(), entry.substr(eq + 1).c_str(), 1);
    exported_.push_back(name);
  }
}

std::vector<std::vector<std::string>> StandInTools::Calls() const {
  std::vector<std::vector<std::string>> calls;
  // A log that does not exist yet reads as empty, which means no calls.
  std::istringstream in(ReadFile(dir_ + "/calls.log"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return calls;
}

bool StandInTools::Called(const std::vector<std::string>& call) const {
  auto calls = Calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

void StandInTools::FailOn(const std::string& rule) const {
  // The temporary stream closes at the end of this statement, so the rule is in the file before
  // the next tool runs.
  std::ofstream(dir_ + "/fail", std::ios::app) << rule << "\n";
}

ShadowedPython3::ShadowedPython3() {
  std::string tmpl = (fs::temp_directory_path() / "vardex-python3-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::ofstream(dir_ + "/python3") << "#!/bin/sh\necho 'python3 from PATH was run' >&2\nexit 97\n";
  fs::permissions(dir_ + "/python3", fs::perms(0755));
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "/usr/local/bin:/usr/bin:/bin";
  ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
}

ShadowedPython3::~ShadowedPython3() {
  ::setenv("PATH", old_path_.c_str(), 1);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace vtest
