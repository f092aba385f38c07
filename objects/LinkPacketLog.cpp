// The packet log: the engine records each packet of the link; a logger
// thread turns the records into text lines.
#include <cstdio>
#include <cstring>

#include "LinkImpl.h"
#include "aPacketLog.h"
#include "aTime.h"

namespace Tolvenar {
namespace Helmspire {

namespace {

constexpr uint32_t kIdleMs = 5;
constexpr size_t kRecordBuffer = 64;
const uint8_t kStartRecord[] = "START";

void write_text(aFile* file, const char* text) {
  size_t written = 0;
  aFile_Write(file, text, strlen(text), &written);
}

// One record a call: "LENGTH > 0xAA 0xBB ..." for a sent packet, "<" for a
// received one; text records are written as their characters.
void log_poll(aFile* file, int identifier) {
  uint8_t type = 0;
  uint8_t record[kRecordBuffer];
  uint32_t length = sizeof record;  // in: room; out: the record's length
  if (aLink_PacketDebug_Read(static_cast<aLinkRef>(identifier), &type, &length, record) != aErrNone) {
    aTime_MSSleep(kIdleMs);
    return;
  }
  char piece[16];
  snprintf(piece, sizeof piece, "%u %s ", static_cast<unsigned>(length), type == aPACKETLOG_SENT ? ">" : "<");
  write_text(file, piece);
  for (uint32_t i = 0; i < length; ++i) {
    if (type == aPACKETLOG_TEXT) {
      if (record[i] == 0) break;  // the text's terminator, not a character to write
      snprintf(piece, sizeof piece, "%c", record[i]);
    } else {
      snprintf(piece, sizeof piece, "0x%X ", record[i]);
    }
    write_text(file, piece);
  }
  write_text(file, "\r\n");
}

}  // namespace

aErr Link::enablePacketLog(const char* path) {
  if (!impl_->link) return aErrConfiguration;
  if (!path) return aErrParam;
  aErr err = aLink_PacketDebug_Enable(impl_->link);
  if (err != aErrNone) return err;
  if (!impl_->logger) {
    impl_->logger = aLogger_Create(static_cast<int>(impl_->link), log_poll, path);
    if (!impl_->logger) return aErrIO;
  }
  err = aLogger_Enable(impl_->logger);
  if (err != aErrNone) return err;
  return aLink_PacketDebug_Write(impl_->link, aPACKETLOG_TEXT, sizeof kStartRecord, kStartRecord);
}

aErr Link::disablePacketLog() {
  if (impl_->link) aLink_PacketDebug_Disable(impl_->link);
  return impl_->logger ? aLogger_Disable(impl_->logger) : aErrNone;
}

}  // namespace Helmspire
}  // namespace Tolvenar
