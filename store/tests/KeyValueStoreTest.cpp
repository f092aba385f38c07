/*
 * Tests KeyValueStore on real files in a temporary directory. They cover the line rules, sorted
 * saving, merging on load, creation of a missing file, tracking of changes, the typed getters, and
 * saves that fail. The fixture writes and reads files byte for byte and lists the temporary
 * directory, so a test can check the exact file text and that no extra files are left behind.
 * LogCapture holds DEBUG_Attributes messages so that exact log lines can be asserted.
 */
#include "KeyValueStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "Log.h"
#include "LogCapture.h"
#include "ResourceLimit.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::ResourceLimit;
using testsupport::TempDir;

// Matches a ctime-style stamp: day name, month name, day of month padded with a space, time, and a
// four-digit year.
const std::regex kTimeStamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");

// dup returns the lowest unused descriptor number; closing it again leaves that number free, so a
// limit set to it lets no further descriptor be opened.
int LowestFreeDescriptor() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

class KeyValueStoreTest : public ::testing::Test {
 protected:
  std::string WriteText(const std::string& text, const char* name = "settings") {
    const std::string path = (temp_.path() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> FilesInTemp() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir temp_;
  LogCapture log_{DEBUG_Attributes};
};

TEST_F(KeyValueStoreTest, ExampleFileLoadsAndSavesSorted) {
  // Line by line: "A = 1 " is trimmed to A=1, "#C=3" is a comment and is dropped, and "xyz" with
  // no equals sign becomes key xyz with an empty value.
  const std::string path = WriteText("B=2\nA = 1 \n#C=3\nxyz\n");
  KeyValueStore store(path.c_str());
  const std::map<std::string, std::string> expected = {{"A", "1"}, {"B", "2"}, {"xyz", ""}};
  EXPECT_EQ(store.Entries(), expected);
  // Loading is not a change, so this save adds no UPDATED_TIME line.
  EXPECT_FALSE(store.Modified());
  EXPECT_EQ(store.Path(), path);
  store.Save();
  // The map writes keys in order, so A comes before B even though the file listed B first.
  EXPECT_EQ(ReadText(path), "A=1\nB=2\nxyz=\n");
}

TEST_F(KeyValueStoreTest, LineRules) {
  const struct {
    const char* name;
    std::string text;
    std::map<std::string, std::string> entries;
  } cases[] = {
      {"lone_equals_ignored", "=\nk=v\n", {{"k", "v"}}},
      {"short_last_line_ignored", "k=v\nab", {{"k", "v"}}},
      {"three_characters", "a=\n", {{"a", ""}}},
      {"equals_inside_value", "URL=host=a b\n", {{"URL", "host=a b"}}},
      {"empty_key", "  = value \r\n", {{"", "value"}}},
      {"blank_value", "key=    \n", {{"key", ""}}},
      {"indented_key_and_tabs", "\t key \t=\t v w \n", {{"key", "v w"}}},
      {"comment_only_in_first_column", "#a=1\n #b=2\n", {{"#b", "2"}}},
      {"later_line_wins", "k=1\nk=2\n", {{"k", "2"}}},
      {"last_line_without_newline", "k=v", {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    KeyValueStore store(WriteText(c.text, c.name).c_str());
    EXPECT_EQ(store.Entries(), c.entries) << c.name;
  }
}

TEST_F(KeyValueStoreTest, EntriesThatLookLikeCommentsSurviveASave) {
  const std::string path = WriteText(" #b=2\n   \nk=v\n");
  KeyValueStore store(path.c_str());
  // The blank line becomes an empty key, and " #b=2" keeps its leading space because only a '#' in
  // the first column starts a comment.
  const std::map<std::string, std::string> expected = {{"", ""}, {"#b", "2"}, {"k", "v"}};
  EXPECT_EQ(store.Entries(), expected);
  store.Save();
  // The empty key is written as " =" and "#b" with its leading space, so reading the saved file
  // back yields the same three entries.
  EXPECT_EQ(ReadText(path), " =\n #b=2\nk=v\n");
  EXPECT_EQ(KeyValueStore(path.c_str()).Entries(), expected);
}

TEST_F(KeyValueStoreTest, LinesOfAnyLengthLoadAndSurviveASave) {
  // The tool itself writes long lines (a long file path recorded); what
  // follows them must never be lost.
  const std::string long_value = std::string(3000, 'x');
  // The last line lacks a line feed, so both the long-line and the no-newline cases are exercised
  // in one file.
  const std::string path = WriteText("a=1\nb=" + long_value + "\nc=3\nd=4");
  KeyValueStore store(path.c_str());
  EXPECT_EQ(store.GetString("a"), "1");
  EXPECT_EQ(store.GetString("b"), long_value);
  EXPECT_EQ(store.GetString("c"), "3");
  EXPECT_EQ(store.GetString("d"), "4");  // a last line without its line feed
  store.Add("e", "5");
  EXPECT_TRUE(store.Save());
  // Reloading after the save shows that the line after the long value was neither lost nor merged
  // into it.
  EXPECT_EQ(KeyValueStore(path.c_str()).GetString("c"), "3");
  EXPECT_EQ(KeyValueStore(path.c_str()).GetString("b"), long_value);
}

TEST_F(KeyValueStoreTest, LoadMergesOverEntriesItHolds) {
  KeyValueStore store;
  store.Add("keep", "old");
  store.Add("k", "old");
  store.Load(WriteText("k=new\n"));
  EXPECT_EQ(store.GetString("keep"), "old");
  EXPECT_EQ(store.GetString("k"), "new");
  // Both the merge and the overwrite of "k" come from a load, so neither counts as a change.
  EXPECT_FALSE(store.Modified());
}

TEST_F(KeyValueStoreTest, MissingFileIsCreatedWithTimeStamps) {
  const std::string path = (temp_.path() / "new.settings").string();
  KeyValueStore store(path.c_str());
  // The open failure is logged with its error number before the file is created.
  EXPECT_TRUE(log_.Contains("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"));
  std::smatch match;
  const std::string text = ReadText(path);
  // A fresh file holds exactly the two stamps, in key order; the regex anchors the whole text.
  const std::regex file("CREATED_TIME=(.*)\nUPDATED_TIME=(.*)\n");
  ASSERT_TRUE(std::regex_match(text, match, file)) << text;
  EXPECT_TRUE(std::regex_match(match[1].str(), kTimeStamp)) << match[1];
  EXPECT_TRUE(std::regex_match(match[2].str(), kTimeStamp)) << match[2];
  // Stamping a newly created file does not count as a change.
  EXPECT_FALSE(store.Modified());
  EXPECT_EQ(store.Path(), path);
}

TEST_F(KeyValueStoreTest, SettersMarkOnlyChanges) {
  const std::string path = WriteText("k=v\nn=5\n");
  KeyValueStore store(path.c_str());
  // Adding a value equal to the stored one is not a change, so the save rewrites the file without
  // an UPDATED_TIME line.
  store.Add("k", "v");
  store.Add("n", 5);
  EXPECT_FALSE(store.Modified());
  store.Save();
  EXPECT_EQ(ReadText(path), "k=v\nn=5\n");

  // A different value is a change, and a save stamps UPDATED_TIME and clears the flag.
  store.Add("n", 6);
  EXPECT_TRUE(store.Modified());
  store.Save();
  EXPECT_FALSE(store.Modified());
  EXPECT_NE(ReadText(path).find("UPDATED_TIME="), std::string::npos);

  KeyValueStore typed;
  typed.Add("d", 2.5);
  typed.AddHex("h", 0x80000000);
  typed.Add("s", std::string("text"));
  typed.Add("i", -7);
  // Doubles are written with six decimals, and hex values with "0x" and eight upper-case digits:
  // 0x80000000 stays "0x80000000".
  EXPECT_EQ(typed.GetString("d"), "2.500000");
  EXPECT_EQ(typed.GetString("h"), "0x80000000");
  EXPECT_EQ(typed.GetHex("h", 0), 0x80000000u);
  EXPECT_EQ(typed.GetString("i"), "-7");
  EXPECT_TRUE(typed.Modified());
}

TEST_F(KeyValueStoreTest, TypedGetters) {
  KeyValueStore store(WriteText("i=1234.bird\nneg= -12x\nb1=true\nb2=2\nb0=0\nh1=0x0000ABCD\n"
                                "h2=abcd\nh3=zz\nd=2.5e1x\ne=\n")
                          .c_str());
  // GetInt reads the leading number, "1234.bird" gives 1234 and " -12x" gives -12, while the
  // non-empty "zz" gives 0 rather than the default.
  EXPECT_EQ(store.GetInt("i", 9), 1234);
  EXPECT_EQ(store.GetInt("neg", 9), -12);
  EXPECT_EQ(store.GetInt("e", 9), 9);
  EXPECT_EQ(store.GetInt("h3", 9), 0);
  // Only a non-zero number reads as true: "true" gives false and "2" gives true.
  EXPECT_FALSE(store.GetBOOL("b1", true));
  EXPECT_TRUE(store.GetBOOL("b2", false));
  EXPECT_FALSE(store.GetBOOL("b0", true));
  // GetHex takes the digits with or without "0x"; "zz" gives 0, not the default of 7.
  EXPECT_EQ(store.GetHex("h1", 0), 0xABCDu);
  EXPECT_EQ(store.GetHex("h2", 0), 0xABCDu);
  EXPECT_EQ(store.GetHex("h3", 7), 0u);
  EXPECT_DOUBLE_EQ(store.GetDouble("d", 0), 25.0);
  EXPECT_DOUBLE_EQ(store.GetDouble("e", 1.5), 1.5);
  // GetString returns an empty stored value as it is, and falls back to "" when no default is
  // given.
  EXPECT_EQ(store.GetString("missing", "dflt"), "dflt");
  EXPECT_EQ(store.GetString("missing"), "");
  EXPECT_EQ(store.GetString("e", "dflt"), "");
  EXPECT_EQ(store[std::string("missing")], nullptr);
  // GetInt and GetDouble added "e", "h3" and others here only when they were absent; none of it
  // marks a change.
  EXPECT_FALSE(store.Modified());
}

TEST_F(KeyValueStoreTest, InsertingGetterShowsInTheNextSave) {
  const std::string path = WriteText("a=1\n");
  KeyValueStore store(path.c_str());
  // The absent key is added with an empty value, without marking a change, and the next save
  // writes it anyway.
  EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", 42), 42);
  EXPECT_FALSE(store.Modified());
  store.Save();
  // Upper-case keys sort before lower-case ones, so LATEST_DOWNLOAD comes before a.
  EXPECT_EQ(ReadText(path), "LATEST_DOWNLOAD=\na=1\n");
}

TEST_F(KeyValueStoreTest, MergeAndClear) {
  KeyValueStore first, second, empty;
  first.Add("a", "1");
  second.Add("a", "2");
  second.Add("b", "3");
  // This save clears the modified flag, so the checks below see only what the merges do.
  first.Save(WriteText("", "first").c_str());
  // Merging an empty store changes nothing, so the flag stays clear.
  first.Add(empty);
  EXPECT_FALSE(first.Modified());
  first.Add(second);
  EXPECT_TRUE(first.Modified());
  EXPECT_EQ(first.GetString("a"), "2");
  EXPECT_EQ(first.GetString("b"), "3");
  first.Clear();
  EXPECT_TRUE(first.Entries().empty());
  // Clear counts as a change even though it only removes entries.
  EXPECT_TRUE(first.Modified());
}

TEST_F(KeyValueStoreTest, SaveWithoutPathUsesTheDefaultName) {
  const fs::path saved = fs::current_path();
  // The working directory is switched only around the save and is restored before any assertion
  // can end the test.
  fs::current_path(temp_.path());
  KeyValueStore store;
  store.Add("k", "v");
  store.Save();
  fs::current_path(saved);
  EXPECT_EQ(store.Path(), ".settings");
  EXPECT_NE(ReadText((temp_.path() / ".settings").string()).find("k=v\n"), std::string::npos);
  EXPECT_TRUE(log_.Contains("Attibutes: no filename given for attributes, using default:[.settings]\n"));
}

TEST_F(KeyValueStoreTest, FailedSaveLeavesTheOldFileWhole) {
  const std::string path = WriteText("old=content\n");
  const struct {
    const char* name;
    int resource;
    int error;
  } cases[] = {
      {"temporary_file_cannot_be_created", RLIMIT_NOFILE, EMFILE},
      {"write_fails", RLIMIT_FSIZE, EFBIG},
  };
  for (const auto& c : cases) {
    KeyValueStore store(path.c_str());
    // A 100-byte value makes the save need real writes, so an exhausted file-size limit must show
    // up.
    store.Add("new", std::string(100, 'x'));
    {
      // No descriptor may be opened at all, or no byte written.
      ResourceLimit limit(c.resource, c.resource == RLIMIT_NOFILE ? LowestFreeDescriptor() : 0);
      store.Save();
    }
    // The original text survives, the store still counts as modified, and the only file left in
    // the directory is the original.
    EXPECT_EQ(ReadText(path), "old=content\n") << c.name;
    EXPECT_TRUE(store.Modified()) << c.name;
    EXPECT_TRUE(log_.Contains("Attibutes: Error - cannot open attributes file for writting: '" + path +
                              "' (" + std::to_string(c.error) + ")\n"))
        << c.name << log_.Text();
    EXPECT_EQ(FilesInTemp(), std::vector<std::string>{"settings"}) << c.name;
  }
}

TEST_F(KeyValueStoreTest, SaveLeavesNoTemporaryFilesAndKeepsPermissions) {
  const std::string path = WriteText("a=1\n");
  // Mode 0640 is set on purpose, so the test sees whether a save by replacement carries the old
  // mode over.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  KeyValueStore store(path.c_str());
  store.Add("b", "2");
  store.Save();
  // No temporary file is left beside the settings file after the save.
  EXPECT_EQ(FilesInTemp(), std::vector<std::string>{"settings"});
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
