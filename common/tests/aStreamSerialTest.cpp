// The serial transports against a pseudo-terminal standing in for the port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aStream.h"
#include "aTime.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The test holds the master side; the stream under test opens the slave.
class PtyPair {
 public:
  // openpty fills name with the slave's path, which the stream opens on its own. Both descriptors
  // stay open for the object's lifetime, so the slave can still be inspected after the stream
  // configures it.
  PtyPair() {
    char name[256];
    openpty(&master_, &slave_, name, nullptr, nullptr);
    path_ = name;
  }
  ~PtyPair() {
    close(master_);
    close(slave_);
  }
  const char* path() const { return path_.c_str(); }
  // Termios settings belong to the terminal, not to one descriptor, so this sees what the stream
  // applied through its own open of the same device.
  termios SlaveSettings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  // A failing ASSERT in a void helper returns only from this helper, not from the calling test.
  void Send(const Bytes& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Reads chunks until wanted bytes arrive or 2 s pass with nothing readable. It may return fewer
  // bytes, or more if extra bytes came in one read, so callers compare the whole result.
  Bytes Receive(size_t wanted) {
    Bytes got;
    pollfd p{master_, POLLIN, 0};
    while (got.size() < wanted && poll(&p, 1, 2000) == 1) {
      uint8_t buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

// Reads one byte per call for up to 200 tries, waiting up to 10 ms after each miss, so a byte that
// never comes costs about 2 s. aErrPacket ends the loop at once because a rejected frame yields no
// bytes. last keeps the final call's error for the caller.
Bytes ReadAll(aStream* stream, size_t wanted, aErr* last = nullptr) {
  Bytes got;
  for (int i = 0; i < 200 && got.size() < wanted; ++i) {
    uint8_t byte;
    const aErr err = aStream_Read(stream, &byte, 1);
    if (last) *last = err;
    if (err == aErrNone)
      got.push_back(byte);
    else if (err == aErrPacket)
      break;
    else
      aStream_WaitReadable(stream, 10);
  }
  return got;
}

// Each row pairs stream codes with the termios values expected. Baud index 6 gives B115200, 0
// gives B2400, 7 gives B230400 and 8 gives B0; parity code 1 asks for parity and stop code 1 for
// two stop bits.
TEST(aStreamSerial, SettingsAreApplied) {
  const struct {
    int baud_index, parity, data_bits, stop_bits;
    speed_t speed;
    bool parity_on, two_stop;
  } cases[] = {
      {6, 0, 0, 0, B115200, false, false},
      {0, 1, 1, 1, B2400, true, true},
      {7, 0, 0, 0, B230400, false, false},
      {8, 0, 0, 0, B0, false, false},
  };
  for (const auto& c : cases) {
    PtyPair pty;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path(), c.baud_index, c.parity, c.data_bits, c.stop_bits, &stream),
              aErrNone);
    const termios t = pty.SlaveSettings();
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baud_index;
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud_index;
    // A pseudo-terminal always keeps 8 data bits without parity, so only
    // the input flag shows that parity was asked for.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ((t.c_iflag & IGNPAR) != 0, c.parity_on);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    // A zero lflag means raw input with no line editing or echo. Zero VMIN and VTIME make a read
    // return at once with what is there, which lets aStream_Read answer aErrNotReady instead of
    // blocking.
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  }
}

// stream starts as a non-null dummy, so the first check proves a failed create writes nullptr.
// Code 2 is rejected for data bits and for stop bits. A missing path is aErrNotFound, while
// /dev/null opens but fails terminal setup.
TEST(aStreamSerial, OpenFailures) {
  PtyPair pty;
  aStream* stream = reinterpret_cast<aStream*>(1);
  EXPECT_EQ(aStream_CreateSerial(pty.path(), 6, 0, 2, 0, &stream), aErrParam);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(aStream_CreateSerial(pty.path(), 6, 0, 0, 2, &stream), aErrParam);
  EXPECT_EQ(aStream_CreateSerial("/dev/no-such-port", 6, 0, 0, 0, &stream), aErrNotFound);
  EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, 0, 0, 0, &stream), aErrIO);  // not a terminal
}

TEST(aStreamSerial, PlainBytesBothWays) {
  PtyPair pty;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path(), 6, 0, 0, 0, &stream), aErrNone);
  uint8_t byte;
  // Nothing has been sent, so the raw stream reports aErrNotReady rather than blocking. The bytes
  // 0 and 0xFF then pass unchanged.
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  pty.Send({'?', 0, 0xFF});
  EXPECT_EQ(ReadAll(stream, 3), (Bytes{'?', 0, 0xFF}));
  const Bytes reply = {'O', 'K', '\r', '\n'};
  EXPECT_EQ(aStream_Write(stream, reply.data(), reply.size()), aErrNone);
  EXPECT_EQ(pty.Receive(4), reply);
  aStream_Destroy(&stream);
}

TEST(aStreamSerial, PacketsTravelAsCobsFrames) {
  PtyPair pty;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial_Packetized(pty.path(), 6, 0, 0, 0, &stream), aErrNone);
  // In COBS, 0x06 says five non-zero bytes follow, here 4 2 1 2 and one extra byte, and 0x00 ends
  // the frame. The second payload holds a zero, so 0x03 carries 4 1 and stands for that zero, and
  // 0x02 carries the trailing 0x5A. One write of both payloads comes out as two frames.
  const Bytes first = {4, 2, 1, 2}, second = {4, 1, 0};
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(aStream_Write(stream, both.data(), both.size()), aErrNone);
  EXPECT_EQ(pty.Receive(13), (Bytes{0x06, 0x04, 0x02, 0x01, 0x02, 0x39, 0x00,  //
                                    0x03, 0x04, 0x01, 0x02, 0x5A, 0x00}));

  // Frames from the module: a good one, one with a bad CRC, one whose block
  // runs past its end, an oversized one, then a good one again.
  pty.Send({0x00, 0x06, 0x04, 0x02, 0x01, 0x02, 0x39, 0x00});
  EXPECT_EQ(ReadAll(stream, 4), first);
  aErr last = aErrNone;
  // Only the last byte before 0x00 differs from the good frame.
  pty.Send({0x06, 0x04, 0x02, 0x01, 0x02, 0x38, 0x00});
  EXPECT_EQ(ReadAll(stream, 1, &last), Bytes{});
  EXPECT_EQ(last, aErrPacket);
  // Code 0x09 promises eight bytes, but the delimiter comes after five.
  pty.Send({0x09, 0x04, 0x02, 0x01, 0x02, 0x39, 0x00});
  EXPECT_EQ(ReadAll(stream, 1, &last), Bytes{});
  EXPECT_EQ(last, aErrPacket);
  Bytes oversized(40, 0x11);
  oversized.push_back(0x00);
  pty.Send(oversized);
  EXPECT_EQ(ReadAll(stream, 1, &last), Bytes{});
  EXPECT_EQ(last, aErrPacket);
  pty.Send({0x03, 0x04, 0x01, 0x02, 0x5A, 0x00});
  // After three rejected frames the next good frame still decodes, so bad input does not knock the
  // reader out of step.
  EXPECT_EQ(ReadAll(stream, 3), second);
  aStream_Destroy(&stream);
}

}  // namespace
