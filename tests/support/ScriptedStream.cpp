/*
 * Backs an aStream with four static callbacks that recover the transport from the reference
 * pointer. Every member is guarded by one mutex, so the test thread and the stream's users can
 * interleave.
 */
#include "ScriptedStream.h"

#include <chrono>

namespace testsupport {

aStream* ScriptedTransport::Create(ScriptedTransport** transport) {
  *transport = new ScriptedTransport;
  // The stream's Delete callback frees the transport, so the test must not delete it itself.
  return aStream_Create(Get, Put, Write, Delete, *transport);
}

void ScriptedTransport::Feed(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> ScriptedTransport::Written() {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

void ScriptedTransport::ClearWritten() {
  std::lock_guard<std::mutex> lock(mutex_);
  written_.clear();
  write_sizes_.clear();
}

void ScriptedTransport::FailReads(aErr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_error_ = error;
}

void ScriptedTransport::FailWrites(aErr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_error_ = error;
}

void ScriptedTransport::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void ScriptedTransport::SetWriteGate(bool open) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = open;
  }
  gate_changed_.notify_all();
}

int ScriptedTransport::WritesWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Writers still leaving the wait after the gate opens are not counted.
  return gate_open_ ? 0 : writes_waiting_;
}

std::vector<size_t> ScriptedTransport::WriteSizes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_sizes_;
}

aErr ScriptedTransport::Get(uint8_t* byte, void* reference) {
  ScriptedTransport* self = static_cast<ScriptedTransport*>(reference);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // A set read error wins over queued input, which stays until the error is cleared.
  if (self->read_error_ != aErrNone) return self->read_error_;
  if (self->input_.empty()) return aErrNotReady;
  *byte = self->input_.front();
  self->input_.pop_front();
  return aErrNone;
}

// A single byte goes out as a one-byte block, so it shows in WriteSizes as 1.
aErr ScriptedTransport::Put(uint8_t byte, void* reference) { return Write(&byte, 1, reference); }

aErr ScriptedTransport::Write(const uint8_t* bytes, size_t length, void* reference) {
  ScriptedTransport* self = static_cast<ScriptedTransport*>(reference);
  std::unique_lock<std::mutex> lock(self->mutex_);
  // Counted before waiting so WritesWaiting sees it; after 10 s the write goes on even if the gate
  // is still closed.
  ++self->writes_waiting_;
  self->gate_changed_.wait_for(lock, std::chrono::seconds(10), [self] { return self->gate_open_; });
  --self->writes_waiting_;
  // Checked after the gate, so a failed write records nothing.
  if (self->write_error_ != aErrNone) return self->write_error_;
  const std::vector<uint8_t> block(bytes, bytes + length);
  self->written_.insert(self->written_.end(), block.begin(), block.end());
  self->write_sizes_.push_back(length);
  if (self->responder_) {
    // The responder runs with the mutex held, so it must not call this transport's methods; its
    // answer is readable as soon as Write returns.
    const std::vector<uint8_t> answer = self->responder_(block);
    self->input_.insert(self->input_.end(), answer.begin(), answer.end());
  }
  return aErrNone;
}

aErr ScriptedTransport::Delete(void* reference) {
  delete static_cast<ScriptedTransport*>(reference);
  return aErrNone;
}

}  // namespace testsupport
