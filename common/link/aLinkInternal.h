#pragma once

// The link engine's own state, shared by its registry, workers and
// operations; not part of the library's interface.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "aLink.h"
#include "aMutex.h"
#include "aPacketLog.h"
#include "aThread.h"

enum SyncState { SYNC_CLEARED, SYNC_START, SYNC_FIRST, SYNC_SECOND, SYNC_THIRD, SYNC_FOURTH };

struct aLinkObject {
  uint16_t check;
  aLinkRef id;
  std::atomic<bool> running;
  std::atomic<int> status;
  uint64_t input_fifo;
  uint64_t output_fifo;
  aPacket* packet;  // being assembled by the input worker
  aThread* input_thread;
  aThread* output_thread;
  std::atomic<bool> input_started;
  std::atomic<bool> output_started;
  aStream* stream;
  SyncState sync_state;  // input worker only
  uint8_t sync_address;
  // Set by aLink_Sync, which sends the requests itself: the worker re-arms
  // its state machine before it takes the next byte.
  std::atomic<bool> sync_rearm;
  std::atomic<uint32_t> sync_sent_ms;  // when the last six requests were queued
  aPacketLog* log;
  std::atomic<bool> log_enabled;
  int32_t log_size;
  aMutex* log_mutex;
  aPacketFilter user_filter;
  void* user_filter_reference;
  aMutex* user_filter_mutex;
  std::atomic<bool> pooled;
  // Held while bytes go to the stream, and while the output worker takes
  // packets from its FIFO: a caller that writes directly can then never
  // overtake a packet queued before its own.
  std::mutex write_mutex;
  // Packets the output worker could not write (a caller's own write
  // returns its error instead).
  std::atomic<uint32_t> write_failures;
};

constexpr uint16_t kLinkTag = 0xCEED;

struct aServer;

// The link object of an id, or null (registry lookup).
aLinkObject* link_lookup(aLinkRef id);
// Registry services for the link creators and the network server: a new
// entry (use count 0), one more use, a device link's transport and serial
// number, the server attached to a device link (destroyed with it), the
// device link a server's client link serves (destroyed with the client).
aLinkRef link_add_entry(linkType type, uint32_t a, uint32_t b, uint32_t c);
bool link_count_use(aLinkRef id);
bool link_device_info(aLinkRef id, linkType* type, uint32_t* serial);
bool link_attach_server(aLinkRef device, aServer* server);
aServer* link_detach_server(aLinkRef device);
bool link_set_parent(aLinkRef client, aLinkRef parent);
// A network client made with these certificates is made with them again
// on a reset.
bool link_set_client_certificates(aLinkRef client, const std::string& serverCertificate,
                                  const std::string& clientCertificate);
// One attempt to open the link's transport again (aLink_Reset makes up to
// twenty); the link starts over either way.
aErr link_reopen(aLinkRef id);
// Worker entry points.
void* link_input_worker(void* argument);
void* link_output_worker(void* argument);
// Input worker: enters status 4 and queues the six synchronisation packets,
// at most once per idle period.
void link_start_sync(aLinkObject* link);
// Any thread: enters status 4 and queues the six packets at once.
void link_request_sync(aLinkObject* link);
// Sends a caller's packet: written at once when nothing is queued before
// it and no other write is going on, else queued behind the rest.
aErr link_send(aLinkObject* link, const aPacket* packet);
// Sends packets that belong together (a pooled bytes write) in as few
// stream writes as they fit, or queues them all behind what is queued.
aErr link_send_all(aLinkObject* link, const std::vector<const aPacket*>& packets);
// Queues a packet of `length` bytes to `address` on the output FIFO.
aErr link_queue(aLinkObject* link, uint8_t address, uint8_t length, const uint8_t* data);
// Appends a record to the debug log when it is enabled.
void link_log_packet(aLinkObject* link, uint8_t type, const aPacket* packet);
