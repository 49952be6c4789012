/*
 * Exercises atomic replacement against real files in a temporary directory. The tests compare the
 * target's content and the full directory listing afterwards, so a leftover temporary file fails
 * them as surely as wrong content does.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/util/util.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order declared, so tmp_ must stay above dir_, which takes its
// path.
class AtomicFileTest : public ::testing::Test {
 protected:
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  vtest::TempDir tmp_{"atomic-file"};
  fs::path dir_ = tmp_.path();
};

// Whatever stands at the target, it is replaced by a regular file and
// nothing a link points at is touched.
TEST_F(AtomicFileTest, ReplacesWhatStandsAtTheTargetAndFollowsNoLink) {
  fs::path victim = dir_ / "victim";
  fs::path target = dir_ / "out.box";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  for (const Case& c : {
           Case{"nothing", [] {}},
           Case{"an older file", [&] { std::ofstream(target) << "old content that is longer"; }},
           Case{"a link to a file", [&] { fs::create_symlink(victim, target); }},
           Case{"a dangling link",
                [&] {
                  fs::remove(victim);
                  fs::create_symlink(victim, target);
                }},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, since the previous one left its target and perhaps
    // its victim.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(victim) << "precious";
    c.plant();
    // Taken after planting, because the dangling-link case removes the victim. The later check
    // then also shows that the write didn't create a file through the link.
    bool victim_there = fs::exists(victim);
    ASSERT_EQ(WriteFileAtomic(target.string(), "new"), nullptr);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(vtest::ReadFile(target), "new");
    EXPECT_EQ(fs::exists(victim), victim_there);
    if (victim_there) {
      EXPECT_EQ(vtest::ReadFile(victim), "precious");
    }
    // No temporary file is left beside it.
    EXPECT_EQ(Names(),
              victim_there ? (std::vector<std::string>{"out.box", "victim"}) : (std::vector<std::string>{"out.box"}));
  }
}

TEST_F(AtomicFileTest, FailuresLeaveTheTargetAsItWasAndNoFileBehind) {
  fs::path target = dir_ / "out.box";
  std::ofstream(target) << "old";
  {
    // Abandoned half-way: the destructor removes the new file.
    auto [file, err] = AtomicFile::Create(target.string());
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(file->WriteAll("partial", 7), nullptr);
    // Proves that the temporary file existed, so its absence after the scope is the destructor's
    // work.
    EXPECT_TRUE(fs::exists(file->TempPath()));
  }
  EXPECT_EQ(vtest::ReadFile(target), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.box"});

  // A directory in the way fails the rename.
  fs::create_directory(dir_ / "sub");
  // Creating and writing the neighbour succeeds here; only the last step fails, as a regular file
  // can't be renamed over a directory. This covers the clean-up inside Commit.
  auto err = WriteFileAtomic((dir_ / "sub").string(), "x");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("rename " + (dir_ / "sub").string() + ": "), std::string::npos) << err->Error();
  EXPECT_EQ(Names(), (std::vector<std::string>{"out.box", "sub"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));

  // A missing directory fails at once, naming the target.
  std::string missing = (dir_ / "nowhere" / "x.box").string();
  err = WriteFileAtomic(missing, "x");
  ASSERT_NE(err, nullptr);
  // The message carries the target's path, not the temporary name that open was really given. A
  // missing directory isn't a name clash, so Create doesn't retry.
  EXPECT_EQ(err->Error(), "open " + missing + ": No such file or directory");
}

TEST_F(AtomicFileTest, ModeIsTheRequestedLessTheUmask) {
  // The umask can only be read by setting it, so a throwaway value goes in and the old one is put
  // back at once.
  mode_t mask = ::umask(022);
  ::umask(mask);
  fs::path target = dir_ / "f";
  ASSERT_EQ(WriteFileAtomic(target.string(), "x", 0640), nullptr);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // With a umask of 022 the result stays 0640; with 077 it becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
}

}  // namespace
}  // namespace base
