// The VirtualBox demo script as a user runs it, with its build step and
// the vardex run stubbed out: what it leaves in its work directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/util/util.h"
#include "text/shell.h"

namespace {

namespace fs = std::filesystem;

std::string BinDir() {
  const char* dir = std::getenv("VARDEX_BIN_DIR");
  return dir ? dir : "";
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(VBoxDemo, PasswordFilesAreOwnerOnlyAndTheLogGoesToAFile) {
  ASSERT_FALSE(BinDir().empty());
  vtest::TempDir dir;
  const std::string root = dir / "tree";
  fs::create_directories(root + "/testing/vboxmanage");
  fs::create_directories(root + "/examples");
  fs::create_directories(dir / "bin");
  fs::copy_file(std::string(VARDEX_SOURCE_DIR) + "/testing/vboxmanage/demo.sh", root + "/testing/vboxmanage/demo.sh");
  fs::copy_file(std::string(VARDEX_SOURCE_DIR) + "/examples/virtualbox.json", root + "/examples/virtualbox.json");
  // The real helpers, with the build step left out.
  dir.File("tree/testing/demo_build.sh", vtest::ReadFile(std::string(VARDEX_SOURCE_DIR) + "/testing/demo_build.sh") +
                                             "\ndemo_build() { bin=" + text::ShellQuote(dir / "bin") + "; }\n");
  fs::create_symlink(BinDir() + "/vardex-vbox-sites", dir / "bin/vardex-vbox-sites");
  // In place of the build: what the two files are while it runs, and a box.
  dir.Program("bin/vardex",
              "#!/bin/sh\necho 'a diagnostic line' >&2\n"
              "stat -c '%a %n' sites.env template.json >modes.txt && : >vardex_virtualbox.box\n");

  const std::string work = dir / "work";
  ::umask(022);
  int status = std::system(("sh " + text::ShellQuote(root + "/testing/vboxmanage/demo.sh") + " " +
                            text::ShellQuote(work) + " >" + text::ShellQuote(dir / "demo.log") + " 2>&1")
                               .c_str());
  ASSERT_EQ(status, 0) << vtest::ReadFile(dir / "demo.log");
  EXPECT_EQ(vtest::ReadFile(work + "/modes.txt"), "600 sites.env\n600 template.json\n");
  EXPECT_NE(vtest::ReadFile(work + "/sites.env").find("SSH_PASSWORD="), std::string::npos);
  EXPECT_EQ(Mode(work + "/sites.env"), 0600u);
  EXPECT_EQ(Mode(work + "/template.json"), 0600u);
  // The log goes to a file, named at the end; the terminal keeps the build's lines.
  EXPECT_EQ(vtest::ReadFile(work + "/vardex.log"), "a diagnostic line\n");
  const std::string shown = vtest::ReadFile(dir / "demo.log");
  EXPECT_EQ(shown.find("a diagnostic line"), std::string::npos) << shown;
  EXPECT_NE(shown.find("The diagnostic log is " + work + "/vardex.log."), std::string::npos) << shown;
}

}  // namespace
