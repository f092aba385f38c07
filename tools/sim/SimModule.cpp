/*
 * Simulates a module answering the host's packets: Handle takes each packet, answers sync and
 * force-route requests itself, passes packets for other addresses to a sub-module, and hands the
 * rest by their first byte to per-entity handlers that answer through Reply. One mutex guards all
 * state; the public methods lock it, and the private handlers run with it already held by Handle.
 * The update entity collects bytes from DATA or UEI bytes packets in received_, checks them with
 * SUM and commits them with WRITE into flash_ segments, while LOAD and REBOOT switch phase_ and
 * tell the transport to drop the link. Faults set through SetFaults bend answers, and the readback
 * accessors and DumpToFile expose what the host left behind.
 */
#include "SimModule.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

namespace sim {

namespace {

// Entity command bytes compared with packet.data[0] in Handle; kGet and kSet are flag bits of the
// option byte, and kErrorReply is ORed into the index byte of an error answer, which then ends
// with a code such as kInvalidOption.
constexpr uint8_t kForceRouteAddress = 175;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kI2C = 8;
constexpr uint8_t kDebug = 23;
constexpr uint8_t kInformation = 73;
constexpr uint8_t kUpdate = 95;
constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
constexpr uint8_t kErrorReply = 0x80;
constexpr uint8_t kInvalidOption = 29;  // the library's aErrInvalidOption
constexpr uint8_t kNotFound = 3;        // aErrNotFound
constexpr uint8_t kUpdateUEIOption = 10;
constexpr uint8_t kStore = 4;
constexpr uint8_t kStreams = 93;
constexpr uint8_t kFactory = 94;
// Each store slot holds at most this many bytes: writes past it are dropped, and the capacity
// query reports this value.
constexpr size_t kSlotCapacity = 1024;
constexpr uint8_t kMedia = 31;  // aErrMedia
constexpr uint8_t kUptime = 22;
constexpr uint8_t kChipIdentifier = 39;

// Appends big-endian: 0x12345678 pushes 12 34 56 78.
void put32(Bytes& bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// Reads four big-endian bytes, the inverse of put32; the caller must make sure four bytes exist at
// the pointer.
uint32_t get32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

// config_ is declared before phase_, so it is already moved in when phase_'s initializer reads
// starts_in_loader.
Module::Module(ModuleConfig config)
    : config_(std::move(config)), phase_(config_.starts_in_loader ? Phase::LoaderRunning : Phase::Application) {}

// Keyed by the sub-module's own address, so adding a second module with the same address replaces
// the first; the sub-module's Config() locks its own mutex while this one is held.
void Module::AddSubModule(std::shared_ptr<Module> module) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t address = module->Config().address;
  sub_modules_[address] = std::move(module);
}

void Module::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

void Module::SetI2CDevice(uint8_t address, Bytes contents) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The read/write bit is cleared, so 0x51 and 0x50 store the same device, matching the
  // even-address lookup in I2C.
  i2c_devices_[static_cast<uint8_t>(address & 0xFE)] = std::move(contents);
}

Faults Module::GetFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

ModuleConfig Module::Config() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

uint32_t Module::CurrentSerial() {
  std::lock_guard<std::mutex> lock(mutex_);
  return CurrentSerialLocked();
}

std::optional<Packet> Module::Greeting() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a running loader greets; an application or a receiving loader waits for the host.
  if (phase_ != Phase::LoaderRunning) return std::nullopt;
  return Packet{config_.address, {kUpdate, 2}};
}

bool Module::Gone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

// Runs with the mutex held. A negative mark disables its fault; once frozen_ or gone_ is set it
// stays set. With a vanish mark of 512, the first DATA that brings firmware_bytes_ to 512 or more
// sets gone_. Returns true while the module still answers.
bool Module::StillThereAfterFirmwareBytes() {
  const auto reached = [this](int64_t mark) {
    return mark >= 0 && firmware_bytes_ >= static_cast<uint64_t>(mark);
  };
  if (reached(faults_.freeze_after_firmware_bytes)) frozen_ = true;
  if (reached(faults_.vanish_after_firmware_bytes)) gone_ = true;
  return !frozen_ && !gone_;
}

bool Module::RunningLoader() {
  std::lock_guard<std::mutex> lock(mutex_);
  return phase_ == Phase::LoaderRunning;
}

Counters Module::GetCounters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

void Module::CountHeartbeatAnswer() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.heartbeats_answered;
}

// Runs with the mutex held, so every delay here blocks all other calls into this module. Order:
// steady delay, one-time delay, stray packet, uptime report, the answer, then its duplicate.
void Module::Reply(const Sender& send, Bytes data) {
  if (faults_.slow_reply_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(faults_.slow_reply_ms));
  if (faults_.late_reply_once_ms > 0) {
    // std::exchange clears the delay as it reads it, so it applies to one answer only.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::exchange(faults_.late_reply_once_ms, 0)));
  }
  if (faults_.corrupt_byte_once) {
    faults_.corrupt_byte_once = false;
    send({0x03, {}});  // an odd address: the host loses its framing
  }
  if (faults_.unrelated_before_reply) {
    Bytes uptime = {kSystem, kUptime, 0};
    // The uptime report carries the packet counter as its value.
    put32(uptime, static_cast<uint32_t>(counters_.packets));
    send({config_.address, uptime});
  }
  const Packet answer{config_.address, std::move(data)};
  send(answer);
  if (faults_.duplicate_replies) send(answer);
}

LinkAction Module::Handle(const Packet& packet, const Sender& send) {
  std::shared_ptr<Module> target;
  // -1 means this is not a sync request; 0 or more is the delay to apply before answering it.
  int sync_delay_ms = -1;
  uint8_t own_address = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before counting, so a frozen or vanished module neither answers nor counts packets.
    if (!StillThereAfterFirmwareBytes()) return LinkAction::None;  // nobody there to answer
    ++counters_.packets;
    if (packet.address == kSyncAddress && packet.data.empty()) {
      ++counters_.sync_requests;
      // The one-time delay is taken and cleared under the lock, while the sleep and the answer
      // happen after unlocking.
      sync_delay_ms = faults_.sync_delay_once_ms;
      faults_.sync_delay_once_ms = 0;
      own_address = config_.address;
    }
  }
  if (sync_delay_ms >= 0) {
    if (sync_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sync_delay_ms));
    send({own_address, {}});
    return LinkAction::None;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The force-route packet is recognised whatever this module's own address is, and gets no
    // answer.
    if (packet.address == kForceRouteAddress && packet.data.size() == 1) {
      counters_.force_route = packet.data[0];
      return LinkAction::None;
    }
    // Packets for another address go only to a sub-module at exactly that address; the lock is
    // released first, so the sub-module takes its own lock separately.
    if (packet.address != config_.address) {
      const auto found = sub_modules_.find(packet.address);
      if (found == sub_modules_.end()) return LinkAction::None;  // nobody there
      target = found->second;
    }
  }
  // A module behind the router answers with its own address over the
  // router's link, and never drops that link.
  if (target) {
    target->Handle(packet, send);
    return LinkAction::None;
  }
  // The lock stays held through dispatch, which every private handler below relies on.
  std::lock_guard<std::mutex> lock(mutex_);
  if (packet.data.empty()) return LinkAction::None;
  switch (packet.data[0]) {
    case 0:  // heartbeat answer [0, s + 2]
      if (packet.data.size() == 2) ++counters_.heartbeats_answered;
      return LinkAction::None;
    case kSystem:
      SystemEntity(packet, send);
      return LinkAction::None;
    case kI2C:
      I2C(packet, send);
      return LinkAction::None;
    case kDebug:
      Reply(send, packet.data);
      return LinkAction::None;
    case kInformation:
      ModuleInformation(packet, send);
      return LinkAction::None;
    case kStore:
      StoreSlots(packet, send);
      return LinkAction::None;
    case kFactory:
      Factory(packet, send);
      return LinkAction::None;
    case kStreams:
      Streams(packet, send);
      return LinkAction::None;
    case kUpdate:
      return UpdateEntity(packet, send);
    default:
      // Unknown command: with at least three bytes it is refused, e.g. [50, 0x41, 0x02] answers
      // [50, 0xC1, 0x82, kInvalidOption]; shorter packets go unanswered.
      if (packet.data.size() >= 3)
        Reply(send, {packet.data[0], static_cast<uint8_t>(packet.data[1] | 0xC0),
                     static_cast<uint8_t>(kErrorReply | (packet.data[2] & 0x1F)), kInvalidOption});
      return LinkAction::None;
  }
}

void Module::SystemEntity(const Packet& packet, const Sender& send) {
  if (packet.data.size() < 3) return;
  const uint8_t option_byte = packet.data[1];
  // The low six bits are the option; kGet and kSet are flag bits above them.
  const uint8_t option = option_byte & 0x3F;
  const uint8_t index = packet.data[2] & 0x1F;
  // The chip identifier needs a sub-index byte, so it has its own handler.
  if ((option_byte & kGet) && option == kChipIdentifier) {
    SubindexedSystemValue(packet, send);
    return;
  }
  if (option_byte & kGet) {
    // A get answers [3, option, index, value]; single-byte values are appended as one byte, wider
    // ones as four big-endian bytes.
    Bytes answer = {kSystem, option, index};
    switch (option) {
      case 1: answer.push_back(config_.address); break;
      case 2: answer.push_back(config_.router_address); break;
      case 7: put32(answer, config_.version); break;
      case 8: answer.push_back(config_.model); break;
      case 9: put32(answer, CurrentSerialLocked()); break;
      case 43: put32(answer, config_.build); break;
      case 45: put32(answer, config_.protocol_features); break;
      case 32: {
        // The name as a bytes value: 24 bytes a packet, then the trailer.
        const std::string& name = config_.name;
        // The trailer is the sequence number, with 0x80 set while more packets follow: a 30-byte
        // name goes as 24 bytes with trailer 0x80, then 6 bytes with trailer 0x01. An empty name
        // still sends one packet, with trailer 0x00.
        uint8_t sequence = 0;
        size_t sent = 0;
        do {
          const size_t chunk = std::min<size_t>(24, name.size() - sent);
          Bytes part = {kSystem, option, index};
          part.insert(part.end(), name.begin() + static_cast<long>(sent),
                      name.begin() + static_cast<long>(sent + chunk));
          sent += chunk;
          part.push_back(static_cast<uint8_t>((sent < name.size() ? 0x80 : 0) | sequence++));
          Reply(send, part);
        } while (sent < name.size());
        return;
      }
      default:
        Reply(send, {kSystem, option, static_cast<uint8_t>(kErrorReply | index), kInvalidOption});
        return;
    }
    Reply(send, answer);
    return;
  }
  // A set is acknowledged with both flag bits set on the option, e.g. option 11 as 0xCB.
  const uint8_t acknowledged = static_cast<uint8_t>(option | 0xC0);
  if (option == 32) {
    SetName(packet, send);
  } else if (option == 20 && packet.data.size() >= 4) {
    // Only records the value; routing does not change.
    counters_.route_to_me = packet.data[3];
    Reply(send, {kSystem, acknowledged, index});
  } else if (option == 11) {
    // A reset is only counted; the module's state stays as it is.
    ++counters_.resets;
    Reply(send, {kSystem, acknowledged, index});
  } else {
    Reply(send, {kSystem, acknowledged, static_cast<uint8_t>(kErrorReply | index), kInvalidOption});
  }
}

// The name as a bytes value: [3, 0xA0, index, up to 24 bytes, trailer],
// taken once its last packet is in, in sequence.
void Module::SetName(const Packet& packet, const Sender& send) {
  const Bytes& d = packet.data;
  // At least the command, option and index bytes plus a trailer.
  if (d.size() < 4) return;
  const uint8_t trailer = d.back();
  const uint8_t sequence = trailer & 0x7F;
  // A packet out of sequence is dropped unless its sequence is 0, which starts the name over.
  if (sequence != name_sequence_) {
    if (sequence != 0) return;  // out of order: dropped
    name_buffer_.clear();
  }
  // The bytes between the index byte and the trailer.
  name_buffer_.insert(name_buffer_.end(), d.begin() + 3, d.end() - 1);
  name_sequence_ = static_cast<uint8_t>((sequence + 1) & 0x7F);
  // More packets follow: nothing is stored or answered yet.
  if (trailer & 0x80) return;
  name_sequence_ = 0;
  // The name changes only when its last packet arrives, and only then is the set acknowledged.
  config_.name.assign(name_buffer_.begin(), name_buffer_.end());
  name_buffer_.clear();
  Reply(send, {kSystem, static_cast<uint8_t>(32 | 0xC0), static_cast<uint8_t>(d[2] & 0x1F)});
}

// Needs the mutex held. The default loader serial applies only while the loader runs and the
// config asks for it; REBOOT brings the configured serial back.
uint32_t Module::CurrentSerialLocked() const {
  return phase_ == Phase::LoaderRunning && config_.loader_uses_default_serial ? kDefaultLoaderSerial
                                                                              : config_.serial;
}

// The flags must equal kGet or kSet exactly. On the update entity, only a set of option 10
// qualifies, and only when uei_bytes is on; on the system entity, gets of the listed options and
// sets of 20 or 11 qualify.
bool Module::SupportsUEI(uint8_t command, uint8_t option, uint8_t flags) const {
  if (command == kUpdate) return option == kUpdateUEIOption && flags == kSet && config_.uei_bytes;
  if (command != kSystem) return false;
  static const uint8_t kGettable[] = {1, 2, 7, 8, 9, 32, 39, 43, 45};
  if (flags == kGet)
    return std::find(std::begin(kGettable), std::end(kGettable), option) != std::end(kGettable);
  return flags == kSet && (option == 20 || option == 11);
}

void Module::ModuleInformation(const Packet& packet, const Sender& send) {
  const Bytes& d = packet.data;
  if (d.size() < 2) return;
  // d[1] selects the query; requests too short for it go unanswered.
  switch (d[1]) {
    case 1:
      // [73, 1, command, option, d[4], flags] asks whether that access takes UEI values; the
      // answer echoes the request and ends with 0 or kInvalidOption.
      if (d.size() >= 6)
        Reply(send, {kInformation, 1, d[2], d[3], d[4],
                     static_cast<uint8_t>(SupportsUEI(d[2], d[3], d[5]) ? 0 : kInvalidOption)});
      return;
    case 4:
      // Queries 4, 5 and 6 get fixed answers: 1, 1 and 0 after the echoed bytes.
      if (d.size() >= 3) Reply(send, {kInformation, 4, d[2], 1});
      return;
    case 5:
      if (d.size() >= 4) Reply(send, {kInformation, 5, d[2], d[3], 1});
      return;
    case 6:
      if (d.size() >= 4) Reply(send, {kInformation, 6, d[2], d[3], 0});
      return;
    case 255: {
      Bytes answer = {kInformation, 255};
      put32(answer, config_.build);
      Reply(send, answer);
      return;
    }
    default:
      return;
  }
}

// [3, 0x40 | option, 0x20 | index, sub-index] -> [3, option, index,
// sub-index, value (4 bytes)].
void Module::SubindexedSystemValue(const Packet& packet, const Sender& send) {
  const Bytes& d = packet.data;
  const uint8_t option = d[1] & 0x3F, index = d[2] & 0x1F;
  // The request must be exactly four bytes and the sub-index below the identifier's four entries;
  // anything else is refused.
  if (d.size() != 4 || d[3] >= config_.chip_identifier.size()) {
    Reply(send, {kSystem, option, static_cast<uint8_t>(kErrorReply | index), kInvalidOption});
    return;
  }
  Bytes answer = {kSystem, option, index, d[3]};
  put32(answer, config_.chip_identifier[d[3]]);
  Reply(send, answer);
}

// Writes (even address) probe or set a device; reads (odd address) answer
// [8, index, address, count, status, bytes...].
void Module::I2C(const Packet& packet, const Sender& send) {
  const Bytes& d = packet.data;
  if (d.size() < 5) return;
  // length is the number of bytes a read asks for.
  const uint8_t index = d[1], address = d[2], length = d[3];
  const uint8_t device = address & 0xFE;
  const auto found = i2c_devices_.find(device);
  // An address counts as present when a sub-module or a registered device sits at its even
  // address.
  const bool present = sub_modules_.count(device) != 0 || found != i2c_devices_.end();
  const uint8_t absent = static_cast<uint8_t>(0x80 | kNotFound);
  // A write records the probe and, for a registered device, replaces its contents with the bytes
  // after the fifth; an address with only a sub-module keeps nothing. The answer reports count 0
  // and status 0 or absent.
  if ((address & 1) == 0) {
    counters_.i2c_probes.push_back(address);
    if (found != i2c_devices_.end() && d.size() > 5) found->second.assign(d.begin() + 5, d.end());
    Reply(send, {kI2C, index, address, 0, present ? uint8_t{0} : absent});
    return;
  }
  if (!present) {
    Reply(send, {kI2C, index, address, length, absent});
    return;
  }
  // A 20-byte answer of 0xEE bytes goes out first, once, before the real answer.
  if (faults_.stale_i2c_answer_once) {
    faults_.stale_i2c_answer_once = false;
    Bytes stale = {kI2C, index, address, 20, 0};
    stale.resize(stale.size() + 20, 0xEE);
    Reply(send, stale);
  }
  Bytes answer = {kI2C, index, address, length, 0};
  const Bytes contents = found != i2c_devices_.end() ? found->second : Bytes{};
  // Bytes past the device's contents read as 0xFF: contents {1, 2} with length 4 answer 01 02 FF
  // FF.
  for (uint8_t i = 0; i < length; ++i) answer.push_back(i < contents.size() ? contents[i] : 0xFF);
  Reply(send, answer);
}

void Module::FinishLoaderBlock() {
  // A block is open only between a PREPARE in the loader-receive phase and the next PREPARE or
  // LOAD.
  if (!loader_block_open_) return;
  loader_blocks_.emplace_back(prepared_address_, received_);
  received_.clear();
  loader_block_open_ = false;
}

void Module::Commit(size_t count) {
  // Count is clamped to what has arrived. A segment ending exactly at prepared_address_ is
  // extended; otherwise flash_[prepared_address_] starts a new one. With 256 bytes at 0x1000 and
  // prepared_address_ 0x1100, the same segment grows. Bytes left over stay in received_ for the
  // next WRITE, and the address advances by the count.
  count = std::min(count, received_.size());
  // Contiguous writes extend one flash segment.
  auto segment = flash_.begin();
  for (; segment != flash_.end(); ++segment)
    if (segment->first + segment->second.size() == prepared_address_) break;
  Bytes& target = segment != flash_.end() ? segment->second : flash_[prepared_address_];
  target.insert(target.end(), received_.begin(), received_.begin() + static_cast<long>(count));
  received_.erase(received_.begin(), received_.begin() + static_cast<long>(count));
  prepared_address_ += static_cast<uint32_t>(count);
}

LinkAction Module::UpdateEntity(const Packet& packet, const Sender& send) {
  const Bytes& d = packet.data;
  if (d.size() < 2) return LinkAction::None;
  // The UEI bytes path; a vanish fault it triggered drops the link.
  if (d[1] == (kSet | kUpdateUEIOption)) {
    UpdateBytes(packet, send);
    return gone_ ? LinkAction::Drop : LinkAction::None;
  }
  switch (d[1]) {
    case 0: {  // INIT
      // INIT moves an application or a receiving loader to loader-receive; a running loader keeps
      // its phase.
      phase_ = phase_ == Phase::LoaderRunning ? phase_ : Phase::LoaderReceive;
      Bytes answer = {kUpdate, 0};
      if (!faults_.short_init_reply) put32(answer, config_.load_base);
      Reply(send, answer);
      return LinkAction::None;
    }
    case 1: {  // DATA
      // The data bytes after the two header bytes, kept to 8 bits.
      const uint8_t count = static_cast<uint8_t>(d.size() - 2);
      // wrong_count refuses the packet by reporting one byte fewer, and the bytes are not stored;
      // 1 clears itself after one use, any other nonzero value keeps refusing.
      if (faults_.wrong_count != 0) {
        if (faults_.wrong_count == 1) faults_.wrong_count = 0;
        ++counters_.data_resends;
        Reply(send, {kUpdate, 1, static_cast<uint8_t>(count - 1)});
        return LinkAction::None;
      }
      received_.insert(received_.end(), d.begin() + 2, d.end());
      counters_.data_sizes.push_back(count);
      for (size_t i = 2; i < d.size(); ++i) running_sum_ += d[i];
      // Only bytes arriving while the loader runs count as firmware bytes, which the freeze,
      // vanish and disconnect marks measure.
      if (phase_ == Phase::LoaderRunning) firmware_bytes_ += count;
      // A freeze leaves the link up and silent; a vanish drops it.
      if (!StillThereAfterFirmwareBytes()) return gone_ ? LinkAction::Drop : LinkAction::None;
      // The bytes are kept and summed; only the answer is withheld.
      if (faults_.drop_reply_once) {
        faults_.drop_reply_once = false;
        return LinkAction::None;
      }
      Reply(send, {kUpdate, 1, count});
      // The link drops after the answer is sent, and the mark is cleared, so this happens once.
      if (faults_.disconnect_after_firmware_bytes >= 0 &&
          firmware_bytes_ >= static_cast<uint64_t>(faults_.disconnect_after_firmware_bytes)) {
        faults_.disconnect_after_firmware_bytes = -1;
        return LinkAction::Drop;
      }
      return LinkAction::None;
    }
    case 2:  // LOAD: start the loader, which comes back on a new link
      // Records an open loader block before anything else, so it is kept even when the module
      // vanishes here.
      FinishLoaderBlock();
      if (faults_.vanish_at_load) {
        gone_ = true;
        return LinkAction::Drop;
      }
      phase_ = Phase::LoaderRunning;
      if (!faults_.silent_load) Reply(send, {kUpdate, 2});
      // silent_load applies to one LOAD; every LOAD drops the link whether answered or not.
      faults_.silent_load = false;
      return LinkAction::Drop;
    case 3: {  // PREPARE flags, address
      // Needs [95, 3, flags, four-byte big-endian address].
      if (d.size() < 7) return LinkAction::None;
      if (phase_ == Phase::LoaderReceive) FinishLoaderBlock();
      counters_.prepare_flags.push_back(d[2]);
      prepared_address_ = get32(&d[3]);
      // Uncommitted bytes from an earlier PREPARE are discarded, and the running sum restarts.
      received_.clear();
      running_sum_ = 0;
      loader_block_open_ = phase_ == Phase::LoaderReceive;
      // The firmware prepare status wins only while the loader runs and it is nonzero.
      const uint8_t status =
          phase_ == Phase::LoaderRunning && faults_.firmware_prepare_status ? faults_.firmware_prepare_status
                                                                          : faults_.prepare_status;
      // The block size goes big-endian: 256 answers 0x01 0x00.
      Reply(send, {kUpdate, 7, status, static_cast<uint8_t>(config_.block_size >> 8),
                   static_cast<uint8_t>(config_.block_size)});
      return LinkAction::None;
    }
    case 4: {  // SUM of what arrived since PREPARE or the last SUM
      uint32_t sum = running_sum_;
      running_sum_ = 0;
      // One extra added to the sum, once.
      if (faults_.wrong_sum_once) {
        faults_.wrong_sum_once = false;
        ++sum;
      }
      Bytes answer = {kUpdate, 7, 0};
      put32(answer, sum);
      Reply(send, answer);
      return LinkAction::None;
    }
    case 5: {  // WRITE count
      if (d.size() < 4) return LinkAction::None;
      // write_status applies every time; the firmware write failure forces status 1 once, only
      // while the loader runs.
      uint8_t status = faults_.write_status;
      if (phase_ == Phase::LoaderRunning && faults_.firmware_write_fail_once) {
        faults_.firmware_write_fail_once = false;
        status = 1;
      }
      if (status == 0) {
        // The count is big-endian: d[2] 0x01 and d[3] 0x00 commit 256 bytes. Nothing is committed
        // or recorded unless the status is 0.
        Commit(static_cast<size_t>(d[2] << 8 | d[3]));
        counters_.write_counts.push_back(static_cast<uint32_t>(d[2] << 8 | d[3]));
      }
      Reply(send, {kUpdate, 7, status});
      return LinkAction::None;
    }
    case 6:  // REBOOT into the new firmware
      // No answer: the module comes back as an application with next_build and next_version, and
      // the link drops.
      phase_ = Phase::Application;
      config_.build = config_.next_build;
      config_.version = config_.next_version;
      return LinkAction::Drop;
    default:
      return LinkAction::None;
  }
}

// Option 10 set as a UEI bytes value: packets of [95, 0x8A, specifier,
// bytes..., trailer], acknowledged once the last has arrived.
void Module::UpdateBytes(const Packet& packet, const Sender& send) {
  const Bytes& d = packet.data;
  const uint8_t index = d.size() > 2 ? (d[2] & 0x1F) : 0;
  const uint8_t acknowledged = 0xC0 | kUpdateUEIOption;
  // Refused when the config has UEI bytes off, or the packet lacks command, option, specifier and
  // trailer.
  if (!config_.uei_bytes || d.size() < 4) {
    Reply(send, {kUpdate, acknowledged, static_cast<uint8_t>(kErrorReply | index), kInvalidOption});
    return;
  }
  const uint8_t trailer = d.back();
  const uint8_t sequence = trailer & 0x7F;
  // Sequence numbers wrap at 128: only a 0 where a 0 is due starts over.
  if (sequence != uei_bytes_sequence_) {
    if (sequence != 0) return;  // out of order: dropped
    uei_bytes_buffer_.clear();
  }
  // The bytes between the specifier and the trailer.
  uei_bytes_buffer_.insert(uei_bytes_buffer_.end(), d.begin() + 3, d.end() - 1);
  uei_bytes_sequence_ = static_cast<uint8_t>((sequence + 1) & 0x7F);
  // More packets follow: nothing is acknowledged yet.
  if (trailer & 0x80) return;
  uei_bytes_sequence_ = 0;
  // The assembled value is handled as one DATA packet: appended to received_, summed, and counted
  // as firmware bytes while the loader runs.
  received_.insert(received_.end(), uei_bytes_buffer_.begin(), uei_bytes_buffer_.end());
  for (uint8_t byte : uei_bytes_buffer_) running_sum_ += byte;
  if (phase_ == Phase::LoaderRunning) firmware_bytes_ += uei_bytes_buffer_.size();
  uei_bytes_buffer_.clear();
  // A frozen or vanished module does not acknowledge.
  if (!StillThereAfterFirmwareBytes()) return;
  Reply(send, {kUpdate, acknowledged, index});
}

void Module::StoreSlots(const Packet& packet, const Sender& send) {
  const Bytes& d = packet.data;
  if (d.size() < 3) return;
  const uint8_t code = d[1];
  if ((code == 1 || code == 2) && d.size() >= 4) {  // capacity, size
    // Code 1 reports the fixed capacity, code 2 the slot's current size; both go as two big-endian
    // bytes, and slots_[] creates an empty slot if none exists.
    const size_t value = code == 1 ? kSlotCapacity : slots_[{d[2], d[3]}].size();
    Reply(send, {kStore, code, d[2], d[3], static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
  } else if ((code == 3 || code == 4) && d.size() >= 4) {  // open for read or write
    // Handles are numbered from 1 in order of opening; mode 3 reads and mode 4 writes, with the
    // position starting at 0.
    const uint8_t handle = next_handle_++;
    handles_[handle] = {d[2], d[3], code, 0};
    // Opening for write empties the slot.
    if (code == 4) slots_[{d[2], d[3]}].clear();
    Reply(send, {kStore, code, d[2], d[3], handle});
  } else if (code == 7) {  // write
    const auto open = handles_.find(d[2]);
    // Writing needs a handle opened with mode 4; otherwise the answer carries code | 0x80 and
    // kMedia.
    if (open == handles_.end() || open->second.mode != 4) {
      Reply(send, {kStore, static_cast<uint8_t>(code | 0x80), d[2], kMedia});
      return;
    }
    Bytes& slot = slots_[{open->second.store, open->second.slot}];
    uint8_t sum = 0;
    // Bytes past the capacity are dropped, and the answered sum is the 8-bit sum of the stored
    // bytes only: 0xF0 and 0x20 answer 0x10.
    for (size_t i = 3; i < d.size() && slot.size() < kSlotCapacity; ++i) {
      slot.push_back(d[i]);
      sum = static_cast<uint8_t>(sum + d[i]);
    }
    Reply(send, {kStore, code, d[2], sum});
  } else if (code == 6) {  // read
    const auto open = handles_.find(d[2]);
    if (open == handles_.end() || open->second.mode != 3) {
      Reply(send, {kStore, static_cast<uint8_t>(code | 0x80), d[2], kMedia});
      return;
    }
    const Bytes& slot = slots_[{open->second.store, open->second.slot}];
    Bytes answer = {kStore, code, d[2]};
    // Up to 25 bytes from the handle's position; at the end the answer is the header alone.
    const size_t chunk = std::min<size_t>(25, slot.size() - open->second.position);
    answer.insert(answer.end(), slot.begin() + static_cast<long>(open->second.position),
                  slot.begin() + static_cast<long>(open->second.position + chunk));
    open->second.position += chunk;
    Reply(send, answer);
  } else if (code == 8) {  // close
    // Close is acknowledged even for a handle that was never open.
    handles_.erase(d[2]);
    Reply(send, {kStore, code, d[2], 0});
  }
}

void Module::Factory(const Packet& packet, const Sender& send) {
  const Bytes& d = packet.data;
  if (d.size() < 2) return;
  const uint8_t code = d[1], area = code & 0x0F;
  // Acknowledgements echo the request's sub-code, whose low bits are the area.
  if (code == 0x20) {  // end of a transfer
    // 0x20 ends a transfer and resets the read position.
    factory_position_ = 0;
    Reply(send, {kFactory, code});
    return;
  }
  // Write codes carry 0x10; with 0x40 also set the area is cleared before appending.
  if (code & 0x10) {  // write: 0x50 starts over, 0x10 appends
    if (code & 0x40) factory_[area].clear();
    factory_[area].insert(factory_[area].end(), d.begin() + 2, d.end());
    Reply(send, {kFactory, code});
    return;
  }
  // factory_position_ is one position shared by every area; a read with 0x40 restarts it at 0.
  if (code & 0x40) factory_position_ = 0;  // the first read of a transfer
  const Bytes& data = factory_[area];
  const size_t chunk = std::min<size_t>(26, data.size() - std::min(factory_position_, data.size()));
  // Up to 26 bytes per read, and the answer's second byte is the area rather than the request's
  // code.
  Bytes answer = {kFactory, area};
  answer.insert(answer.end(), data.begin() + static_cast<long>(factory_position_),
                data.begin() + static_cast<long>(factory_position_ + chunk));
  factory_position_ += chunk;
  Reply(send, answer);
}

void Module::Streams(const Packet& packet, const Sender& send) {
  const Bytes& d = packet.data;
  if (d.size() < 3) return;
  const uint8_t option = d[1] & 0x3F;
  if ((d[1] & kSet) && (option == 1 || option == 2) && d.size() >= 7) {
    // The key is the four big-endian bytes at d[3..6]; option 1 enables the stream, option 2
    // disables it.
    streams_[get32(&d[3])] = option == 1;
    Reply(send, {kStreams, static_cast<uint8_t>(option | 0xC0), 0});
  } else if ((d[1] & kGet) && option == 1) {
    // The get reports 1 when any stream is enabled.
    bool any = false;
    for (const auto& [key, on] : streams_) any = any || on;
    Reply(send, {kStreams, 1, 0, static_cast<uint8_t>(any ? 1 : 0)});
  } else {
    Reply(send, {kStreams, static_cast<uint8_t>(d[1] | 0xC0), static_cast<uint8_t>(kErrorReply | (d[2] & 0x1F)),
                 kInvalidOption});
  }
}

void Module::SetUnsolicitedSender(Sender sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsolicited_ = std::move(sender);
}

bool Module::SendUnasked(const Bytes& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The sender runs while the mutex is held.
  if (!unsolicited_) return false;
  unsolicited_({config_.address, data});
  return true;
}

bool Module::StreamEnabled(uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Exact key match only; 0xFF wildcards count only in SendStreamSample.
  const auto found = streams_.find(key);
  return found != streams_.end() && found->second;
}

bool Module::SendStreamSample(uint8_t command, uint8_t option, uint8_t index, uint8_t type,
                              uint32_t value, uint8_t subindex, uint64_t timestamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keys as the host enables them: module, command, option, index, where
  // 0xFF in the last three stands for any value.
  const uint8_t wanted[4] = {config_.address, command, option, index};
  const auto enabled = [&wanted](const std::pair<const uint32_t, bool>& entry) {
    if (!entry.second) return false;
    for (int i = 0; i < 4; ++i) {
      // Element i is key byte i from the top, with the module address compared exactly: key
      // 0x02FF0100 matches module 2, any command, option 1, index 0.
      const uint8_t element = static_cast<uint8_t>(entry.first >> (24 - 8 * i));
      if (element != wanted[i] && !(i > 0 && element == 0xFF)) return false;
    }
    return true;
  };
  if (std::none_of(streams_.begin(), streams_.end(), enabled) || !unsolicited_) return false;
  // The index goes with 0x40 set.
  Bytes data = {command, option, static_cast<uint8_t>(0x40 | index), type};
  // Types 5 and above carry a sub-index byte.
  if (type >= 5) data.push_back(subindex);
  // The timestamp is eight big-endian bytes.
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(timestamp >> shift));
  // The low two bits of the type give the value's width: 1 is one byte, 2 is two, anything else
  // four; type 6 sends two.
  const int width = (type & 3) == 1 ? 1 : (type & 3) == 2 ? 2 : 4;
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(value >> shift));
  data.push_back(0);  // the bytes trailer: a sample, not a bytes value
  unsolicited_({config_.address, data});
  return true;
}

Bytes Module::StoreSlot(uint8_t store, uint8_t slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  // slots_[] creates an empty slot when none exists, so an unknown slot reads as empty.
  return slots_[{store, slot}];
}

Bytes Module::FactoryData(uint8_t area) {
  std::lock_guard<std::mutex> lock(mutex_);
  // factory_[] likewise creates an empty area when none exists.
  return factory_[area];
}

std::optional<Bytes> Module::ReadFlash(uint32_t address, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole range must lie inside one segment; otherwise nothing is returned.
  for (const auto& [start, bytes] : flash_)
    if (address >= start && address + length <= start + bytes.size())
      return Bytes(bytes.begin() + (address - start), bytes.begin() + (address - start + length));
  return std::nullopt;
}

std::vector<std::pair<uint32_t, Bytes>> Module::FlashSegments() {
  std::lock_guard<std::mutex> lock(mutex_);
  // In order of start address, as the map keeps them.
  return {flash_.begin(), flash_.end()};
}

std::vector<std::pair<uint32_t, Bytes>> Module::LoaderBlocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loader_blocks_;
}

bool Module::DumpToFile(const std::string& path) {
  // Takes no lock itself; FlashSegments and LoaderBlocks each lock, so their two snapshots are
  // taken separately.
  std::ofstream out(path);
  auto dump = [&out](const char* kind, const std::vector<std::pair<uint32_t, Bytes>>& parts) {
    for (const auto& [address, bytes] : parts) {
      char head[32];
      // Each line reads like "flash 00001000: 01 02", with the address in eight hex digits.
      snprintf(head, sizeof head, "%s %08X:", kind, address);
      out << head;
      for (uint8_t byte : bytes) {
        char hex[4];
        snprintf(hex, sizeof hex, " %02X", byte);
        out << hex;
      }
      out << "\n";
    }
  };
  dump("flash", FlashSegments());
  dump("loader", LoaderBlocks());
  // False when the file could not be opened or a write failed.
  return static_cast<bool>(out);
}

}  // namespace sim
