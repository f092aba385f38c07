#include "ScriptedStream.h"

namespace testsupport {

aStream* ScriptedTransport::Create(ScriptedTransport** transport) {
  *transport = new ScriptedTransport;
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
}

void ScriptedTransport::FailReads(aErr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_error_ = error;
}

aErr ScriptedTransport::Get(uint8_t* byte, void* reference) {
  ScriptedTransport* self = static_cast<ScriptedTransport*>(reference);
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (self->read_error_ != aErrNone) return self->read_error_;
  if (self->input_.empty()) return aErrNotReady;
  *byte = self->input_.front();
  self->input_.pop_front();
  return aErrNone;
}

aErr ScriptedTransport::Put(uint8_t byte, void* reference) { return Write(&byte, 1, reference); }

aErr ScriptedTransport::Write(const uint8_t* bytes, size_t length, void* reference) {
  ScriptedTransport* self = static_cast<ScriptedTransport*>(reference);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->written_.insert(self->written_.end(), bytes, bytes + length);
  return aErrNone;
}

aErr ScriptedTransport::Delete(void* reference) {
  delete static_cast<ScriptedTransport*>(reference);
  return aErrNone;
}

}  // namespace testsupport
