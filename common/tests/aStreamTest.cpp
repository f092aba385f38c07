/*
 * Exercises the generic stream layer through a scripted transport and through file-backed streams.
 * ScriptedTransport::Create returns the stream and, through its argument, the transport that
 * drives it; the test feeds bytes in and inspects what was written. The transport pointer is used
 * only while the stream lives. The tests check that reads are all-or-nothing, that pushed-back
 * bytes come out before transport bytes, and that records split on multi-byte terminators.
 */
#include "aStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "ScriptedStream.h"
#include "TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::ScriptedTransport;

// aStream_Destroy takes a pointer to the pointer, so the deleter hands it the address of its own
// copy.
struct StreamCloser {
  void operator()(aStream* stream) const { aStream_Destroy(&stream); }
};
using StreamPtr = std::unique_ptr<aStream, StreamCloser>;

TEST(aStream, ReadIsAllOrNothing) {
  ScriptedTransport* transport;
  StreamPtr stream(ScriptedTransport::Create(&transport));
  transport->Feed({1, 2});
  uint8_t buffer[4] = {};
  // Two bytes are buffered but four are asked for, so nothing is consumed. The next four-byte read
  // therefore still starts at 1.
  EXPECT_EQ(aStream_Read(stream.get(), buffer, 4), aErrNotReady);
  transport->Feed({3, 4, 5});
  ASSERT_EQ(aStream_Read(stream.get(), buffer, 4), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
  ASSERT_EQ(aStream_Read(stream.get(), buffer, 1), aErrNone);
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(aStream_Read(stream.get(), buffer, 1), aErrNotReady);
}

TEST(aStream, PushBackRingGrowsInOrder) {
  ScriptedTransport* transport;
  StreamPtr stream(ScriptedTransport::Create(&transport));
  // Wrap the ring around before it has to grow, then grow it twice.
  for (int i = 0; i < 400; ++i) aStreamBufferChar(stream.get(), static_cast<uint8_t>(i));
  uint8_t byte;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNone);
    EXPECT_EQ(byte, static_cast<uint8_t>(i));
  }
  for (int i = 400; i < 1700; ++i) aStreamBufferChar(stream.get(), static_cast<uint8_t>(i));
  transport->Feed({0xEE});
  std::vector<uint8_t> rest(1401);
  // Asking for 1401 bytes takes all 1400 from the ring plus the one fed byte.
  ASSERT_EQ(aStream_Read(stream.get(), rest.data(), rest.size()), aErrNone);
  for (int i = 0; i < 1400; ++i) ASSERT_EQ(rest[i], static_cast<uint8_t>(300 + i)) << i;
  EXPECT_EQ(rest[1400], 0xEE);  // the transport only after the ring
}

TEST(aStream, WriteUsesTheBlockFunctionForBlocks) {
  ScriptedTransport* transport;
  StreamPtr stream(ScriptedTransport::Create(&transport));
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(aStream_Write(stream.get(), bytes, 3), aErrNone);
  EXPECT_EQ(aStream_Write(stream.get(), bytes, 1), aErrNone);
  EXPECT_EQ(transport->Written(), (Bytes{1, 2, 3, 1}));
  // A stream made with only null functions can neither read nor write, so both report aErrMode. A
  // null stream, or a null pointer passed to destroy, gives aErrParam.
  StreamPtr read_only(aStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(aStream_Write(read_only.get(), bytes, 3), aErrMode);
  uint8_t byte;
  EXPECT_EQ(aStream_Read(read_only.get(), &byte, 1), aErrMode);
  EXPECT_EQ(aStream_Read(nullptr, &byte, 1), aErrParam);
  aStream* none = nullptr;
  EXPECT_EQ(aStream_Destroy(&none), aErrParam);
}

TEST(aStream, Records) {
  ScriptedTransport* transport;
  StreamPtr stream(ScriptedTransport::Create(&transport));
  transport->Feed({'a', 'b', '\r'});
  char text[16];
  // Not all there yet: nothing consumed, the partial terminator included.
  EXPECT_EQ(aStream_ReadCStringRecord(stream.get(), text, sizeof text, "\r\n"), aErrNotReady);
  transport->Feed({'\n', 'c', '\r', 'd', '\r', '\n', 'x', 'y', 0});
  ASSERT_EQ(aStream_ReadCStringRecord(stream.get(), text, sizeof text, "\r\n"), aErrNone);
  EXPECT_STREQ(text, "ab");
  // The terminator is the whole pair "\r\n", so the lone '\r' between c and d stays in the record.
  ASSERT_EQ(aStream_ReadCStringRecord(stream.get(), text, sizeof text, "\r\n"), aErrNone);
  EXPECT_STREQ(text, "c\rd");
  ASSERT_EQ(aStream_ReadCString(stream.get(), text, sizeof text), aErrNone);
  EXPECT_STREQ(text, "xy");
  transport->Feed({'1', '2', '3', '4', '5'});
  // A four-byte buffer fills with three characters and the NUL before any 0 byte arrives.
  ASSERT_EQ(aStream_ReadCString(stream.get(), text, 4), aErrNone);  // full before the terminator
  EXPECT_STREQ(text, "123");

  transport->ClearWritten();
  EXPECT_EQ(aStream_WriteCStringRecord(stream.get(), "OK", "\r\n"), aErrNone);
  EXPECT_EQ(aStream_WriteCString(stream.get(), "z"), aErrNone);
  // The expected bytes show a NUL after the record terminator and another after "z".
  EXPECT_EQ(transport->Written(), (Bytes{'O', 'K', '\r', '\n', 0, 'z', 0}));
}

TEST(aStream, FileStreamsAndFlush) {
  testsupport::TempDir temp;
  const std::string in_path = (temp.path() / "in").string();
  const std::string out_path = (temp.path() / "out").string();
  std::ofstream(in_path, std::ios::binary) << "hello, file";
  aStream* in = nullptr;
  aStream* out = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(in_path.c_str(), &in), aErrNone);
  ASSERT_EQ(aStream_CreateFileOutput(out_path.c_str(), &out), aErrNone);
  // Flush copies in to out until the input runs dry. After that, reading in gives aErrEOF, and
  // out, opened for output, refuses reads with aErrMode.
  EXPECT_EQ(aStream_Flush(in, out), aErrNone);
  uint8_t byte;
  EXPECT_EQ(aStream_Read(in, &byte, 1), aErrEOF);
  EXPECT_EQ(aStream_Read(out, &byte, 1), aErrMode);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);
  std::ifstream check(out_path, std::ios::binary);
  // The file is checked only after both streams are destroyed, once the output stream has been
  // closed.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(check), {}), "hello, file");

  aStream* missing = reinterpret_cast<aStream*>(1);
  // A missing input file gives aErrResource, and the non-null dummy is reset to nullptr.
  EXPECT_EQ(aStream_CreateFileInput((temp.path() / "none").c_str(), &missing), aErrResource);
  EXPECT_EQ(missing, nullptr);
}

}  // namespace
