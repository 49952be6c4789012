// The common state of the stand-in tool scripts (VBoxManage, the Fusion
// tools): a directory of their own, their place on PATH, their call log
// and their failure rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtest {

// The directory of the build's programs (vardex-test-sshd and the like).
std::string TestBinDir();

// A fresh state directory (mode 0755: a guest's user reaches it) with
// program_dirs and TestBinDir() first on this process's PATH while the
// object lives. The destructor restores PATH, unsets what Export set and
// removes the directory.
class StandInTools {
 public:
  StandInTools(std::string_view prefix, const std::vector<std::string>& program_dirs);
  ~StandInTools();
  StandInTools(const StandInTools&) = delete;
  StandInTools& operator=(const StandInTools&) = delete;

  const std::string& Dir() const { return dir_; }
  // The file a guest command creates to power the machine off.
  std::string HaltMarker() const { return dir_ + "/guest/halt"; }
  // Every call so far, as the scripts log them: one JSON list a line.
  std::vector<std::vector<std::string>> Calls() const;
  bool Called(const std::vector<std::string>& call) const;
  // Makes calls fail: a rule per line (see the scripts).
  void FailOn(const std::string& rule) const;

 protected:
  // Sets "NAME=VALUE" entries in this process's environment.
  void Export(const std::vector<std::string>& entries);

 private:
  std::string dir_;
  std::string old_path_;
  bool had_path_ = false;
  std::vector<std::string> exported_;
};

// Puts a python3 that only fails first on this process's PATH while the
// object lives: a script that names the system interpreter runs anyway.
class ShadowedPython3 {
 public:
  ShadowedPython3();
  ~ShadowedPython3();
  ShadowedPython3(const ShadowedPython3&) = delete;
  ShadowedPython3& operator=(const ShadowedPython3&) = delete;

 private:
  std::string dir_;
  std::string old_path_;
};

}  // namespace vtest
