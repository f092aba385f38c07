#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "aStream.h"

namespace testsupport {

// An in-memory transport for stream and link tests: bytes fed by the test
// are read back through get (aErrNotReady when there are none), and
// everything written is kept. Thread-safe, so a link's workers may use it
// while the test feeds and inspects it. The stream owns the transport.
class ScriptedTransport {
 public:
  // Makes a stream over a new transport; `*transport` stays valid until the
  // stream is destroyed.
  static aStream* Create(ScriptedTransport** transport);

  void Feed(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> Written();
  void ClearWritten();
  // Every later get fails with this (aErrNone to recover).
  void FailReads(aErr error);
  // Every later write fails with this and writes nothing (aErrNone to recover).
  void FailWrites(aErr error);
  // A scripted peer: called with each block written; what it returns is
  // fed back as input.
  using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>;
  void SetResponder(Responder responder);
  // While closed, writes wait (bounded) until it opens.
  void SetWriteGate(bool open);
  // How many writes wait at the closed gate now.
  int WritesWaiting();
  // The size of every block written, in order.
  std::vector<size_t> WriteSizes();

 private:
  static aErr Get(uint8_t* byte, void* reference);
  static aErr Put(uint8_t byte, void* reference);
  static aErr Write(const uint8_t* bytes, size_t length, void* reference);
  static aErr Delete(void* reference);

  std::mutex mutex_;
  std::deque<uint8_t> input_;
  std::vector<uint8_t> written_;
  std::vector<size_t> write_sizes_;
  aErr read_error_ = aErrNone;
  aErr write_error_ = aErrNone;
  Responder responder_;
  bool gate_open_ = true;
  int writes_waiting_ = 0;
  std::condition_variable gate_changed_;
};

}  // namespace testsupport
