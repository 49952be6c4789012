// The default Drifterfiles, rendered as the packagers render them.
#include "post-processor/drifter/packagers.h"

#include <gtest/gtest.h>

#include <string>

#include "text/template.h"

namespace drifter {
namespace {

TEST(DefaultDrifterfiles, Render) {
  struct Case {
    const char* what;
    const char* source;
    const char* data;
    std::string want;
  } cases[] = {
      {"aws drifterfile ranges in sorted key order", defaultAWSDrifterfile,
       R"({"Images":{"us-west-2":"ami-2","eu-west-1":"ami-3","us-east-1":"ami-1"}})",
       "\n"
       "Drifter.configure(\"2\") do |config|\n"
       "  config.vm.provider \"aws\" do |aws|\n"
       "    \n"
       "\taws.region_config \"eu-west-1\", ami: \"ami-3\"\n"
       "\t\n"
       "\taws.region_config \"us-east-1\", ami: \"ami-1\"\n"
       "\t\n"
       "\taws.region_config \"us-west-2\", ami: \"ami-2\"\n"
       "\t\n"
       "  end\n"
       "end\n"},
      {"aws drifterfile without images", defaultAWSDrifterfile, R"({"Images":{}})",
       "\nDrifter.configure(\"2\") do |config|\n  config.vm.provider \"aws\" do |aws|\n    \n  end\nend\n"},
      {"vbox drifterfile", defaultVBoxDrifterfile, R"({"BaseMacAddress":"0800279C2E41"})",
       "\nDrifter.configure(\"2\") do |config|\n  config.vm.base_mac = \"0800279C2E41\"\nend\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [data, perr] = vardex::ParseValue(c.data);
    ASSERT_EQ(perr, nullptr) << vardex::ErrorText(perr);
    auto [out, err] = text::Render("t", c.source, data);
    EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace drifter
