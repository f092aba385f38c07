// The TCP transport against a real peer on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "TcpListener.h"
#include "aStream.h"
#include "aTime.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Listener = testsupport::TcpListener;

// Reads one byte at a time until wanted bytes arrive or timeout_ms passes. The unsigned
// subtraction of tick counts stays right if the counter wraps. A short result shows missing data.
Bytes ReadAvailable(aStream* stream, size_t wanted, int timeout_ms = 3000) {
  Bytes got;
  const uint32_t start = aTime_GetMSTicks();
  while (got.size() < wanted && aTime_GetMSTicks() - start < static_cast<uint32_t>(timeout_ms)) {
    uint8_t byte;
    if (aStream_Read(stream, &byte, 1) == aErrNone)
      got.push_back(byte);
    else
      aStream_WaitReadable(stream, 50);
  }
  return got;
}

// SO_LINGER with a zero timeout makes close send a reset instead of an orderly FIN, so the stream
// sees a reset rather than end of file.
void ResetConnection(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

// Loopback in network byte order, the form passed to aStream_CreateSocket throughout.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

TEST(aStreamSocket, ExchangesBytes) {
  Listener listener;
  aStream* stream = nullptr;
  // The connect completes into the listen backlog, so create can return before Accept is called.
  ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  uint8_t byte;
  // A fresh connection with no data reads aErrNotReady instead of blocking.
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  const Bytes hello = {1, 2, 3, 4};
  ASSERT_EQ(write(peer, hello.data(), hello.size()), 4);
  EXPECT_EQ(ReadAvailable(stream, 4), hello);
  EXPECT_EQ(aStream_Write(stream, hello.data(), hello.size()), aErrNone);
  uint8_t echoed[4];
  // MSG_WAITALL makes recv wait for all four bytes, even if they arrive in separate segments.
  ASSERT_EQ(recv(peer, echoed, 4, MSG_WAITALL), 4);
  EXPECT_EQ(Bytes(echoed, echoed + 4), hello);
  close(peer);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// The listener is destroyed at the end of the block, so nothing listens on the port and the
// connect is refused. stream starts non-null to show that failure writes nullptr.
TEST(aStreamSocket, RefusedConnection) {
  uint16_t port;
  {
    Listener closed;
    port = closed.port();
  }
  aStream* stream = reinterpret_cast<aStream*>(1);
  EXPECT_EQ(aStream_CreateSocket(kLoopback, port, &stream), aErrConnection);
  EXPECT_EQ(stream, nullptr);
}

TEST(aStreamSocket, ReconnectsAfterThePeerResets) {
  Listener listener;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
  const int first = listener.Accept();
  ResetConnection(first);
  // The read notices the reset, reconnects, and finds nothing yet.
  uint8_t byte;
  // Retries for about half a second while reads return aErrNotReady. The reconnect must happen
  // inside these reads for the Accept below to get a second connection.
  for (int i = 0; i < 50 && aStream_Read(stream, &byte, 1) == aErrNotReady; ++i) aTime_MSSleep(10);
  const int second = listener.Accept();
  ASSERT_GE(second, 0);
  const uint8_t after = 0x5A;
  ASSERT_EQ(write(second, &after, 1), 1);
  EXPECT_EQ(ReadAvailable(stream, 1), Bytes{0x5A});
  close(second);
  aStream_Destroy(&stream);
}

TEST(aStreamSocket, ReconnectsAfterThePeerClosesInOrder) {
  // A module that restarts closes its connection and listens again.
  Listener listener;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
  const int first = listener.Accept();
  aTime_MSSleep(300);  // an established conversation, not a refusal
  close(first);
  uint8_t byte;
  // Each pass reads once, then waits briefly for the stream's new connection. The first connection
  // accepted sends a marker byte, which must come out of the same stream object.
  for (int i = 0; i < 50 && aStream_Read(stream, &byte, 1) == aErrNotReady; ++i) {
    const int second = listener.Accept(10);
    if (second < 0) continue;
    const uint8_t after = 0x6B;
    ASSERT_EQ(write(second, &after, 1), 1);
    EXPECT_EQ(ReadAvailable(stream, 1), Bytes{0x6B});
    close(second);
    aStream_Destroy(&stream);
    return;
  }
  ADD_FAILURE() << "the stream never reconnected";
  aStream_Destroy(&stream);
}

TEST(aStreamSocket, PeerThatClosesAtOnceRefusesService) {
  // A module held by another program accepts and closes straight away: the
  // stream reports the lost connection instead of reconnecting in a loop.
  Listener listener;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
  close(listener.Accept());
  uint8_t byte;
  aErr err = aErrNotReady;
  // Up to 100 short waits give the stream time to notice the close. The repeated read below shows
  // the aErrConnection state stays.
  for (int i = 0; i < 100 && err == aErrNotReady; ++i) {
    aStream_WaitReadable(stream, 10);
    err = aStream_Read(stream, &byte, 1);
  }
  EXPECT_EQ(err, aErrConnection);
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
  // A 300 ms Accept that finds nothing shows the stream did not dial again.
  EXPECT_LT(listener.Accept(300), 0);  // no new connection was tried
  aStream_Destroy(&stream);
}

// Bytes arrive a burst at a time: those taken from the socket and not yet
// read make the stream readable, and every byte comes out once, in order.
TEST(aStreamSocket, BurstsAreReadWholeAndInOrder) {
  Listener listener;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  Bytes burst(10000);
  // Adding i/256 shifts each 256-byte block, so the pattern does not repeat every 256 bytes. For
  // example, i = 256 gives 1793, stored as 1 rather than 0, so a dropped or repeated block is
  // detected.
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 7 + i / 256);
  ASSERT_EQ(write(peer, burst.data(), 4), 4);
  Bytes got = ReadAvailable(stream, 1);
  ASSERT_EQ(got.size(), 1u);
  // One of four bytes has been read. The other three sit in the stream's own buffer, perhaps with
  // the socket already empty, and WaitReadable must still count them.
  EXPECT_EQ(aStream_WaitReadable(stream, 2000), aErrNone);  // three bytes still wait
  got = ReadAvailable(stream, 3);
  EXPECT_EQ(got, Bytes(burst.begin() + 1, burst.begin() + 4));
  // Nothing is left in the stream or the socket, so a 50 ms wait times out.
  EXPECT_EQ(aStream_WaitReadable(stream, 50), aErrTimeout);
  ASSERT_EQ(write(peer, burst.data() + 4, burst.size() - 4), static_cast<ssize_t>(burst.size() - 4));
  EXPECT_EQ(ReadAvailable(stream, burst.size() - 4), Bytes(burst.begin() + 4, burst.end()));
  close(peer);
  aStream_Destroy(&stream);
}

TEST(aStreamSocket, LargeWritesArriveWhole) {
  Listener listener;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
  const int peer = listener.Accept();
  // 4 MiB is more than loopback socket buffers hold, so the write can only finish while a peer
  // drains it. The reader thread does the draining, and join comes before the comparison so
  // received is no longer touched.
  Bytes big(4 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  Bytes received;
  std::thread reader([&] {
    uint8_t chunk[65536];
    while (received.size() < big.size()) {
      const ssize_t n = recv(peer, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.insert(received.end(), chunk, chunk + n);
    }
  });
  EXPECT_EQ(aStream_Write(stream, big.data(), big.size()), aErrNone);
  reader.join();
  EXPECT_EQ(received, big);
  close(peer);
  aStream_Destroy(&stream);
}

TEST(aStreamSocket, WriteThatCannotFinishIsAnError) {
  Listener listener;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
  const int peer = listener.Accept();  // never reads
  // 64 MiB sent to a peer that never reads fills both socket buffers. The write must then give up
  // with aErrIO, and the 10 s bound shows it does not hang.
  Bytes huge(64 << 20, 0xAB);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aStream_Write(stream, huge.data(), huge.size()), aErrIO);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  close(peer);
  aStream_Destroy(&stream);
}

}  // namespace
