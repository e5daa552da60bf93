// The rule that confines paths to a root: a prefix that ends at a component boundary.
#include "weft_path.h"

#include <gtest/gtest.h>

namespace {

struct under_case {
  const char *path;
  const char *dir;
  bool nocase;
  bool under;
};

const under_case under_cases[] = {
    {"/srv/ftp", "/srv/ftp", false, true},           // the root itself
    {"/srv/ftp/a/b", "/srv/ftp", false, true},       // below it
    {"/srv/ftp/", "/srv/ftp", false, true},          // with its final slash
    {"/srv/ftpx", "/srv/ftp", false, false},         // a sibling sharing the prefix
    {"/srv/ftpx/a", "/srv/ftp", false, false},       // below that sibling
    {"/srv/ft", "/srv/ftp", false, false},           // shorter than the root
    {"/srv", "/srv/ftp", false, false},              // a parent
    {"/srv/ftp/a", "/srv/ftp/", false, true},        // a root given with its final slash
    {"/srv/ftpx", "/srv/ftp/", false, false},        // which still needs the slash in the path
    {"/anything", "/", false, true},                 // "/" holds every absolute path
    {"relative", "/", false, false},                 // but no relative one
    {"/srv/ftp", "", false, false},                  // an empty root holds nothing
    {"", "", false, false},                          //
    {"/SRV/Ftp/a", "/srv/ftp", false, false},        // case counts by default
    {"/SRV/Ftp/a", "/srv/ftp", true, true},          // unless asked not to
    {"/Groups/Staff", "/groups/staff", true, true},  //
    {"/Groups/Staffs", "/groups/staff", true, false},
};

TEST(PathUnder, Cases) {
  for (const auto &c : under_cases)
    EXPECT_EQ(weft_path_under(c.path, c.dir, c.nocase), c.under)
        << "path \"" << c.path << "\" dir \"" << c.dir << "\" nocase " << c.nocase;
}

// The texts need not end where the views end: only the views' characters count.
TEST(PathUnder, ViewsInsideLongerTexts) {
  std::string_view path("/srv/ftp/a/b", 8);  // "/srv/ftp"
  EXPECT_TRUE(weft_path_under(path, "/srv/ftp"));
  std::string_view dir("/srv/ftpx", 8);  // "/srv/ftp"
  EXPECT_TRUE(weft_path_under("/srv/ftp/a", dir));
  EXPECT_FALSE(weft_path_under("/srv/ftpx", dir));
}

}  // namespace
