/*
 * Exercises the file wrapper on files written into a per-test temporary directory: opening and its
 * error codes, mode checks on reads and writes, end-of-file and line reading, seeking within
 * bounds, closing and deletion. The fixture writes fixture files in binary so byte counts match
 * the text exactly, and FilePtr closes each handle when it goes out of scope.
 */
#include "aFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"

namespace {

using testsupport::TempDir;

struct FileCloser {
  // Close takes the handle's address; here it clears only the local copy, so the unique_ptr still
  // releases exactly once.
  void operator()(aFile* file) const { aFile_Close(&file); }
};
using FilePtr = std::unique_ptr<aFile, FileCloser>;

class aFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const char* name) const { return (temp_.path() / name).string(); }
  std::string WriteText(const char* name, const std::string& text) const {
    std::ofstream(PathOf(name), std::ios::binary) << text;
    return PathOf(name);
  }
  TempDir temp_;
};

TEST_F(aFileTest, Exists) {
  EXPECT_TRUE(aFile_Exists(WriteText("f", "x").c_str()));
  const std::string directory = temp_.str();
  EXPECT_FALSE(aFile_Exists(directory.c_str()));
  EXPECT_FALSE(aFile_Exists(PathOf("missing").c_str()));
  EXPECT_FALSE(aFile_Exists(nullptr));
}

TEST_F(aFileTest, OpenFailures) {
  // One character past the maximum path length.
  const std::string long_path(aFILE_MAX_PATH + 1, 'a');
  const std::string existing = WriteText("f", "x");
  const std::string directory = temp_.str();
  const struct {
    const char* path;
    int mode;
    aErr error;
  } cases[] = {
      {existing.c_str(), 3, aErrMode},
      {existing.c_str(), -1, aErrMode},
      {"", 0, aErrParam},
      {nullptr, 0, aErrParam},
      {long_path.c_str(), 0, aErrFileNameLength},
      {"/nonexistent-dir/x", 0, aErrNotFound},
      {"/nonexistent-dir/x", 1, aErrIO},
      {directory.c_str(), 1, aErrIO},
  };
  for (const auto& c : cases) {
    aErr error = aErrNone;
    EXPECT_EQ(aFile_Open(c.path, c.mode, &error), nullptr);
    EXPECT_EQ(error, c.error) << (c.path ? c.path : "null") << " mode " << c.mode;
  }
}

TEST_F(aFileTest, ModesGuardReadsAndWrites) {
  const std::string path = WriteText("f", "abc");
  char buffer[8];
  size_t count = 99;
  // A read-mode handle refuses writes, printf and switching buffering off, each with aErrMode.
  FilePtr reader(aFile_Open(path.c_str(), aFileModeRead));
  ASSERT_TRUE(reader);
  EXPECT_EQ(aFile_Write(reader.get(), "x", 1, &count), aErrMode);
  EXPECT_EQ(aFile_Printf(reader.get(), "x"), aErrMode);
  EXPECT_EQ(aFile_SetUnbuffered(reader.get()), aErrMode);

  FilePtr writer(aFile_Open(PathOf("w").c_str(), aFileModeWrite));
  ASSERT_TRUE(writer);
  EXPECT_EQ(aFile_Read(writer.get(), buffer, 1, &count), aErrMode);
  EXPECT_EQ(aFile_Write(writer.get(), "hello ", 6, &count), aErrNone);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(aFile_Printf(writer.get(), "%d", 42), aErrNone);
  // Closing flushes "hello 42" before the file is reopened for appending.
  writer.reset();

  FilePtr appender(aFile_Open(PathOf("w").c_str(), aFileModeAppend));
  ASSERT_TRUE(appender);
  EXPECT_EQ(aFile_SetUnbuffered(appender.get()), aErrNone);
  // A null count is accepted on write.
  EXPECT_EQ(aFile_Write(appender.get(), "!", 1, nullptr), aErrNone);
  EXPECT_EQ(aFile_Seek(appender.get(), 0, aSeekStart), aErrNone);
  // Append mode allows reading after a seek; the file holds nine bytes, "hello 42!", but the
  // eight-byte buffer stops at "hello 42".
  EXPECT_EQ(aFile_Read(appender.get(), buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(std::string(buffer, count), "hello 42");
}

TEST_F(aFileTest, ReadsAtEndOfFile) {
  FilePtr file(aFile_Open(WriteText("f", "ab").c_str(), aFileModeRead));
  char buffer[10];
  size_t count = 99;
  // Asking for more than remains returns the two bytes with aErrNone; only a read that finds
  // nothing left gives aErrEOF, while a zero-byte read succeeds with count 0.
  EXPECT_EQ(aFile_Read(file.get(), buffer, 10, &count), aErrNone);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(aFile_Read(file.get(), buffer, 0, &count), aErrNone);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(aFile_Read(file.get(), buffer, 10, &count), aErrEOF);
  EXPECT_EQ(aFile_Read(file.get(), nullptr, 10, &count), aErrParam);
}

TEST_F(aFileTest, ReadLine) {
  FilePtr file(aFile_Open(WriteText("f", "one\nlonger line\nend").c_str(), aFileModeRead));
  char buffer[8];
  size_t length = 0;
  // An eight-byte buffer holds up to seven characters plus a terminator, keeping the newline when
  // it fits.
  EXPECT_EQ(aFile_ReadLine(file.get(), buffer, sizeof buffer, &length), aErrNone);
  EXPECT_STREQ(buffer, "one\n");
  EXPECT_EQ(length, 4u);
  // "longer line\n" is twelve characters, so the first seven come back with aErrOverrun and the
  // next call continues with "line\n".
  EXPECT_EQ(aFile_ReadLine(file.get(), buffer, sizeof buffer, &length), aErrOverrun);
  EXPECT_STREQ(buffer, "longer ");
  EXPECT_EQ(aFile_ReadLine(file.get(), buffer, sizeof buffer, &length), aErrNone);
  EXPECT_STREQ(buffer, "line\n");
  EXPECT_EQ(aFile_ReadLine(file.get(), buffer, sizeof buffer, &length), aErrNone);
  // A last line without a newline still succeeds; the call after it gives aErrEOF with length 0.
  EXPECT_STREQ(buffer, "end");
  EXPECT_EQ(aFile_ReadLine(file.get(), buffer, sizeof buffer, &length), aErrEOF);
  EXPECT_EQ(length, 0u);
}

TEST_F(aFileTest, SeekSizeAndPosition) {
  FilePtr file(aFile_Open(WriteText("f", "0123456789").c_str(), aFileModeRead));
  size_t size = 0, position = 99;
  EXPECT_EQ(aFile_GetSize(file.get(), &size), aErrNone);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(aFile_GetPosition(file.get(), &position), aErrNone);
  EXPECT_EQ(position, 0u);
  // A failed seek leaves the position unchanged: seeking to 10 is allowed, but 11, -1, a start
  // before 0 (8 minus 9) or one past the end gives aErrRange, and an unknown origin such as 7
  // gives aErrParam.
  const struct {
    long offset;
    int origin;
    aErr result;
    size_t position;
  } cases[] = {
      {10, aSeekStart, aErrNone, 10}, {11, aSeekStart, aErrRange, 10},
      {-1, aSeekStart, aErrRange, 10}, {-4, aSeekEnd, aErrNone, 6},
      {2, aSeekCurrent, aErrNone, 8},  {-9, aSeekCurrent, aErrRange, 8},
      {1, aSeekEnd, aErrRange, 8},     {0, 7, aErrParam, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aFile_Seek(file.get(), c.offset, c.origin), c.result) << c.offset << " " << c.origin;
    EXPECT_EQ(aFile_GetPosition(file.get(), &position), aErrNone);
    EXPECT_EQ(position, c.position);
  }
  EXPECT_EQ(aFile_GetSize(file.get(), &size), aErrNone);
  EXPECT_EQ(aFile_GetPosition(file.get(), &position), aErrNone);
  EXPECT_EQ(position, 8u);  // GetSize puts the position back
}

TEST_F(aFileTest, CloseClearsAndRefuses) {
  aFile* file = aFile_Open(WriteText("f", "x").c_str(), aFileModeRead);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(aFile_Close(&file), aErrNone);
  EXPECT_EQ(file, nullptr);
  // Close nulls the caller's pointer, so closing again gives aErrParam, and a null handle is
  // refused by the other calls too.
  EXPECT_EQ(aFile_Close(&file), aErrParam);
  EXPECT_EQ(aFile_Close(nullptr), aErrParam);
  char buffer[4];
  EXPECT_EQ(aFile_Read(nullptr, buffer, 1, nullptr), aErrParam);
  EXPECT_EQ(aFile_Seek(nullptr, 0, 0), aErrParam);
}

TEST_F(aFileTest, Delete) {
  const std::string path = WriteText("f", "x");
  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A second delete gives aErrNotFound, a directory gives aErrIO and an empty path gives
  // aErrParam.
  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
  const std::string directory = temp_.str();
  EXPECT_EQ(aFile_Delete(directory.c_str()), aErrIO);
  EXPECT_EQ(aFile_Delete(""), aErrParam);
}

}  // namespace
