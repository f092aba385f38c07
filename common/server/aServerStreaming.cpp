// Stream packets gathered on the device link's input worker and handed to
// the broker in frames of whole packets: one message per flush, not per
// sample.
#include <cstring>

#include "aDebug.h"
#include "aPacket.h"
#include "aServerInternal.h"
#include "aUEI.h"

namespace {

bool is_heartbeat(const aPacket* packet) { return packet->dataSize == 2 && packet->data[0] == 0; }

void flush(aServer* server) {
  zframe_t* frame = zframe_new(server->stream_buffer, server->stream_buffer_length);
  if (zframe_send(&frame, server->streaming_producer, ZFRAME_DONTWAIT) != 0) {
    aDebug_Print(aDEBUG_SERVER, "Failed to send packet out!\n");
    zframe_destroy(&frame);
  }
  server->stream_buffer_length = 0;
}

}  // namespace

bool _streamingPacketFilter(const aPacket* packet, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  bool consumed = false;
  if (aUEI_isStreamPacket(packet)) {
    size_t length = 0;
    aPacket_GetBytes(packet, server->stream_buffer + server->stream_buffer_length,
                     kStreamBufferSize - server->stream_buffer_length, &length);
    server->stream_buffer_length = static_cast<uint16_t>(server->stream_buffer_length + length);
    consumed = true;
  }
  if ((is_heartbeat(packet) || server->stream_buffer_length > kStreamFlushAbove) && server->stream_buffer_length > 0)
    flush(server);
  return consumed;
}
