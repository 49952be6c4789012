// The checks both ISO builders' Prepare begin with.
#include "builder/common/config_checks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "builder/common/iso_config.h"
#include "testing/util/util.h"

namespace common {
namespace {

TEST(ISOBasicsTest, AnyEntryAtTheOutputPathCounts) {
  vtest::TempDir tmp;
  std::filesystem::create_directory(tmp / "dir");
  std::string file = tmp.File("file", "x");
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  std::string iso = tmp.File("x.iso", "iso");
  struct Case {
    std::string out;
    bool taken;
  };
  const Case cases[] = {
      {tmp / "dir", true},
      {file, true},
      // mkdir would refuse it at run time; say so now.
      {tmp / "dangling", true},
      {tmp / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string md5 = "ABC", url = iso;
    std::vector<vardex::Error> errs;
    CheckISOBasics(8000, 9000, md5, url, c.out, errs);
    EXPECT_EQ(vtest::Problems(Problems(std::move(errs))),
              c.taken ? std::vector<std::string>{"Output directory already exists. It must not exist."}
                      : std::vector<std::string>{});
    EXPECT_EQ(md5, "abc");
    // The output directory is checked after the URL was rendered.
    EXPECT_EQ(url, "file://" + iso);
  }
}

}  // namespace
}  // namespace common
