// The operator documents against the reader: the reference names every key of
// the key table with its kind and no other, its section items are ones the
// reader knows, and the sample configuration reads without a warning.
#include "conf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "found_fixture.h"
#include "global.h"
#include "irc.h"
#include "log.h"
#include "section.h"
#include "sitecust.h"

namespace {

// Compares three sources: the reader's key table, the Markdown reference and the sample
// configuration. The table comes from conf_keys_visit, the reference is picked apart with regular
// expressions, and both become maps from key name to kind, checked in each direction. The fixture
// then feeds text made from the documents to conf_init and looks for warnings. The folder is found
// by cutting the path of this source file at its last "/tests/", so the sources must still be
// where they were compiled.
const std::string docs = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) + "/docs/";

std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream in(path);
  // A missing document marks the test as failed but does not stop it; the caller gets an empty
  // list.
  EXPECT_TRUE(in) << path;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The count tells how often a name was met, so that a key described twice can be noticed.
struct key_entry {
  std::string kind;
  int count = 0;
};

std::map<std::string, key_entry> table_keys() {
  std::map<std::string, key_entry> keys;
  // The visitor is a plain function pointer, which a lambda can become only without captures, so
  // the map travels through arg.
  conf_keys_visit(
      [](const char *name, const char *kind, void *arg) {
        auto &k = (*static_cast<std::map<std::string, key_entry> *>(arg))[name];
        k.kind = kind;
        k.count++;
      },
      &keys);
  return keys;
}

// Each key of the reference: a heading "### `name`", then "Type: kind; ...".
std::map<std::string, key_entry> reference_keys() {
  std::map<std::string, key_entry> keys;
  // The kind ends at the first ";", so "Type: integer; default 21" gives "integer".
  const std::regex heading("^### `([^`]+)`$"), type("^Type: ([^;]+);.*");
  auto lines = lines_of(docs + "configuration.md");
  for (size_t i = 0; i < lines.size(); i++) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, heading)) continue;
    auto &k = keys[m[1]];
    k.count++;
    size_t j = i + 1;
    while (j < lines.size() && lines[j].empty()) j++;
    std::smatch t;
    // If the first line after the blanks is no type line, the kind stays empty and the comparison
    // with the table fails for that key.
    if (j < lines.size() && std::regex_match(lines[j], t, type)) k.kind = t[1];
  }
  return keys;
}

// The rows "| `item` | type | ..." of the section block's table.
std::vector<std::pair<std::string, std::string>> section_items() {
  std::vector<std::pair<std::string, std::string>> items;
  const std::regex row("^\\| `([^`]+)` \\| ([^|]+) \\|.*");
  bool inside = false;
  for (const std::string &l : lines_of(docs + "configuration.md")) {
    // Each heading of this level switches the flag, so rows count only between the section heading
    // and the next one.
    if (l.rfind("### ", 0) == 0) inside = l == "### `section`";
    std::smatch m;
    if (inside && std::regex_match(l, m, row)) items.emplace_back(m[1], std::string(m[2]));
  }
  return items;
}

class ConfDocs : public ::testing::Test {
 protected:
  found_tmpdir dir;
  std::string out, err;

  void SetUp() override {
    console_on = 1;
    console_daemon = 0;
    reset();
  }
  void TearDown() override { reset(); }
  // Empties strings and lists; integer settings keep their values, as conf_free does not touch
  // them.
  void reset() {
    conf_free();
    check_free();
    irc_botconf_free();
  }

  // Reads the text as the whole configuration, capturing both streams.
  void read(const std::string &text) {
    std::string path = dir / "davadezu.conf";
    found_write(path, text);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    conf_init(path.c_str());
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
};

TEST(ConfReference, NamesEveryKeyWithItsKindAndNoOther) {
  auto table = table_keys();
  auto reference = reference_keys();
  // An empty table would let the loop over its keys pass without checking a thing.
  ASSERT_GT(table.size(), 50u);
  for (const auto &[name, k] : table) {
    auto it = reference.find(name);
    if (it == reference.end()) {
      ADD_FAILURE() << "key " << name << " is not in configuration.md";
      // The iterator points past the end here and must not be used by the checks below.
      continue;
    }
    EXPECT_EQ(it->second.count, 1) << name << " has more than one entry";
    EXPECT_EQ(it->second.kind, k.kind) << "the type of " << name;
  }
  for (const auto &[name, k] : reference)
    EXPECT_TRUE(table.count(name)) << "configuration.md names " << name << ", which is no key";
  // Indexing adds an empty entry for a missing block, which then fails on its kind. This comes
  // last so that such entries cannot slip into the comparisons above.
  for (const char *block : {"section", "filecheck", "ircbot", "sitecust"})
    EXPECT_EQ(table[block].kind, "block") << block;
}

TEST_F(ConfDocs, SectionItemsOfTheReferenceAreKnownToTheReader) {
  auto items = section_items();
  ASSERT_GT(items.size(), 20u);
  std::string block = "userfile = \"u\";\nsection = {\n";
  for (const auto &[name, type] : items) {
    // The documented type picks the test value, so a wrong type in the table shows up as a warning
    // from the reader.
    std::string value = type == "on/off" ? "on" : type == "integer" ? "1" : "\"a\"";
    if (name == "path") value = "\"/x\"";
    // This item needs a login, a password and a host, so a plain "a" would not do.
    if (name == "remote") value = "\"u:p@127.0.0.1\"";
    block += "  " + name + " = " + value + ";\n";
  }
  read(block + "};\n");
  EXPECT_EQ(out.find("unknown field"), std::string::npos) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  EXPECT_EQ(err, "");
}

// The sample as it is, and with every setting that it leaves commented out
// ("#name = value;") taken in: no warning, no garbage, only known keys.
TEST_F(ConfDocs, SampleConfigurationReadsCleanlyAlsoWithEveryCommentedSetting) {
  std::ifstream in(docs + "davadezu.conf.example");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  std::string sample = text.str();

  auto table = table_keys();
  // The name has to follow the "#" directly, so prose that starts with "# " stays a comment.
  const std::regex setting("^#([A-Za-z0-9_]+) =.*");
  std::string all;
  std::set<std::string> named;
  std::istringstream lines(sample);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, setting)) l = l.substr(1);
    std::smatch k;
    // Matched after the "#" is gone, because the results point into l, which must not change while
    // they are in use. Indented items inside blocks do not match and are not looked up as keys.
    if (std::regex_match(l, k, std::regex("^([A-Za-z0-9_]+) =.*"))) {
      EXPECT_TRUE(table.count(k[1])) << k[1] << " is no key";
      named.insert(k[1]);
    }
    all += l + "\n";
  }
  // The other direction: a key missing from the sample, even as a commented setting, is a failure.
  for (const auto &[name, k] : table) EXPECT_TRUE(named.count(name)) << name << " is not in the sample";

  for (const std::string *t : {&sample, &all}) {
    read(*t);
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    EXPECT_EQ(err, "");
    ASSERT_NE(server_userfile, nullptr);
    // Silence alone could mean that little was read, so the sample must also have produced
    // sections and checks.
    EXPECT_NE(section_node_head, nullptr);
    EXPECT_NE(check_node_head, nullptr);
    // The second text would otherwise be read on top of the lists left by the first.
    reset();
  }
}

}  // namespace
