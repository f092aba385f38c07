// The module's packets, handed to the broker from the device link's input
// worker: stream packets gathered in frames of whole packets (one message
// per flush, not per sample), every other packet at once as a frame of
// its own, for the broker to match with the request it has out.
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

void hand_over(aServer* server, const aPacket* packet) {
  zframe_t* frame = server_packet_frame(packet);
  if (!frame || zframe_send(&frame, server->packets_producer, ZFRAME_DONTWAIT) != 0) {
    aDebug_Print(aDEBUG_SERVER, "failed to send sync message\n");
    zframe_destroy(&frame);
  }
}

}  // namespace

bool _serverPacketFilter(const aPacket* packet, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  const bool stream = aUEI_isStreamPacket(packet);
  if (stream) {
    size_t length = 0;
    aPacket_GetBytes(packet, server->stream_buffer + server->stream_buffer_length,
                     kStreamBufferSize - server->stream_buffer_length, &length);
    server->stream_buffer_length = static_cast<uint16_t>(server->stream_buffer_length + length);
  }
  if ((is_heartbeat(packet) || server->stream_buffer_length > kStreamFlushAbove) && server->stream_buffer_length > 0)
    flush(server);
  if (stream || is_heartbeat(packet)) return stream;
  hand_over(server, packet);
  return true;
}
