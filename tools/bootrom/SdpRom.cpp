/*
 * Runs the serial-download ROM's state machine behind one mutex. UART bytes or HID command reports
 * become 16-byte frames that Execute decodes: WRITE_FILE opens a data phase in which Data gathers
 * exactly the announced count before FinishWrite stores it and answers, READ_REGISTER reads
 * through ByteAt, and JUMP_ADDRESS sets running_, after which all input is ignored. Every answer
 * and stray byte passes through Answer or Stray, which frame it for the link and apply the
 * configured faults. Records of frames, data reports and writes back the locked getters.
 */
#include "SdpRom.h"

#include <algorithm>

namespace bootrom {

namespace {

constexpr size_t kFrameSize = 16;
constexpr size_t kReportPayload = 64;
constexpr uint8_t kCommandReport = 1, kDataReport = 2, kSecurityReport = 3, kStatusReport = 4;
constexpr uint16_t kErrorStatus = 0x0505, kWriteFile = 0x0404, kReadRegister = 0x0101, kJumpAddress = 0x0B0B;
constexpr uint8_t kStrayByte = 0xEE;
constexpr uint32_t kMaxReadCount = 0x10000;  // a read beyond this is cut: the ROM has no more to say
// Recognised only when these are the first four bytes buffered since the last frame, so only at a
// frame boundary.
const Bytes kAssociation = {0x23, 0x45, 0x45, 0x23};

// Reads four bytes from `at` as one word: 00 00 10 00 gives 0x1000.
uint32_t big_endian(const Bytes& frame, size_t at) {
  return static_cast<uint32_t>(frame[at]) << 24 | static_cast<uint32_t>(frame[at + 1]) << 16 |
         static_cast<uint32_t>(frame[at + 2]) << 8 | frame[at + 3];
}

// Lowest byte first: 0x0BADADD4 becomes D4 AD AD 0B.
Bytes little_endian(uint32_t word) {
  return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
          static_cast<uint8_t>(word >> 24)};
}

}  // namespace

SdpRom::SdpRom(SdpRomOptions options, Link link, Sender send)
    : options_(std::move(options)), link_(link), send_(std::move(send)) {
  // One zero-filled buffer per region, at the same index as in options_.regions.
  for (const SdpRegion& region : options_.regions) memory_.emplace_back(region.size, 0);
}

void SdpRom::OnJump(std::function<void(uint32_t)> started) {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = std::move(started);
}

void SdpRom::Receive(uint8_t byte) {
  std::function<void(uint32_t)> started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;  // the started image owns the line now
    // In a data phase every byte is payload, so neither the association bytes nor a frame are
    // recognised until the write completes.
    if (writing_) {
      Data(&byte, 1);
      return;
    }
    frame_.push_back(byte);
    if (frame_ == kAssociation) {
      if (!options_.silent) send_(kAssociation);
      frame_.clear();
      return;
    }
    if (frame_.size() < kFrameSize) return;
    const Bytes frame = std::move(frame_);
    frame_.clear();
    Execute(frame);
    // The callback is copied under the lock and called after it is released; it may call the
    // getters, which lock the same non-recursive mutex.
    if (running_) started = started_;
  }
  if (started) started(*jump_address_);
}

void SdpRom::ReceiveReport(const Bytes& report) {
  std::function<void(uint32_t)> started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || report.empty()) return;
    if (report[0] == kDataReport && writing_) {
      // Recorded with the report id included.
      data_packets_.push_back(report.size());
      Data(report.data() + 1, report.size() - 1);
      return;
    }
    // Command reports that arrive during a data phase are dropped, as are data reports outside
    // one.
    if (report[0] != kCommandReport || writing_) return;
    // At most 16 bytes after the id, zero-padded: a 10-byte report gives its 9 payload bytes and
    // then 7 zeros.
    Bytes frame(report.begin() + 1, report.begin() + static_cast<long>(std::min(report.size(), kFrameSize + 1)));
    frame.resize(kFrameSize, 0);
    Execute(frame);
    if (running_) started = started_;
  }
  if (started) started(*jump_address_);
}

void SdpRom::Execute(const Bytes& frame) {
  // Type in bytes 0–1, address 2–5, format 6, count 7–10, data 11–14; byte 15 is not read.
  const Command command{static_cast<uint16_t>(frame[0] << 8 | frame[1]), big_endian(frame, 2), frame[6],
                        big_endian(frame, 7), big_endian(frame, 11)};
  frames_.push_back(frame);
  // Kept so that LengthDelta can tell whether this command's answers are targeted.
  command_ = command.type;
  switch (command.type) {
    case kErrorStatus:
      Answer(little_endian(error_status_));
      return;
    case kWriteFile:
      // Acceptance is fixed now from whether the whole count fits in one region; a rejected write
      // still takes its data before answering.
      write_ = {command.address, {}, RegionOf(command.address, command.count) >= 0};
      write_count_ = command.count;
      stray_sent_ = false;
      writing_ = true;
      // A zero count has no data phase and is answered at once.
      if (write_count_ == 0) FinishWrite();
      return;
    case kReadRegister:
      ReadRegister(command);
      return;
    case kJumpAddress:
      Jump(command);
      return;
    default:
      // Stays in error_status_, and later ERROR_STATUS commands answer it until another error
      // replaces it.
      error_status_ = kBadCommand;
      Answer(little_endian(kBadCommand));
  }
}

void SdpRom::Data(const uint8_t* bytes, size_t count) {
  // Bytes past the announced count are dropped: a 1023-byte data report for a write with 1000
  // bytes left keeps 1000.
  const size_t take = std::min<size_t>(count, write_count_ - write_.bytes.size());
  write_.bytes.insert(write_.bytes.end(), bytes, bytes + take);
  // Sent once per write, before FinishWrite, so the stray precedes the completion answer.
  if (options_.stray_after_bytes >= 0 && !stray_sent_ &&
      write_.bytes.size() >= static_cast<size_t>(options_.stray_after_bytes))
    Stray();
  if (write_.bytes.size() == write_count_) FinishWrite();
}

void SdpRom::FinishWrite() {
  writing_ = false;
  if (write_.accepted) {
    const int region = RegionOf(write_.address, write_count_);
    std::copy(write_.bytes.begin(), write_.bytes.end(),
              memory_[region].begin() + (write_.address - options_.regions[region].start));
  } else {
    error_status_ = kBadAddress;
  }
  // Rejected writes are recorded too, with their bytes, but Jump only counts accepted ones.
  writes_.push_back(write_);
  Answer(little_endian(write_.accepted ? options_.completion_word.value_or(kWriteComplete) : kBadAddress));
}

void SdpRom::ReadRegister(const Command& command) {
  Bytes bytes;
  // A count of 0x20000 reads only 0x10000 bytes.
  const uint32_t count = std::min(command.count, kMaxReadCount);
  for (uint32_t i = 0; i < count; ++i) bytes.push_back(ByteAt(command.address + i));
  Answer(bytes);
}

// The ROM says its security mode, then either hands the chip to the image
// (and says nothing more) or reports why it would not.
void SdpRom::Jump(const Command& command) {
  // Set even when the jump is refused, so JumpAddress reports the last one asked for.
  jump_address_ = command.address;
  bool written = false;
  // The address must fall inside the bytes of some accepted write: 0x400 bytes written at
  // 0x20000000 allow 0x20000000 to 0x200003FF; the >= test keeps the unsigned subtraction from
  // wrapping.
  for (const SdpWrite& write : writes_)
    written |= write.accepted && command.address >= write.address &&
               command.address - write.address < write.bytes.size();
  if (!written) {
    error_status_ = kBadAddress;
    Answer(little_endian(kBadAddress));
    return;
  }
  if (!options_.silent) {
    const Bytes security = little_endian(options_.security_word);
    if (link_ == Link::Uart) {
      send_(security);
    } else {
      Bytes report = {kSecurityReport};
      report.insert(report.end(), security.begin(), security.end());
      send_(report);
    }
  }
  // Set even when silent, so input is ignored from now on either way.
  running_ = true;
}

// The security-mode word, then the payload: raw on a UART, in 64-byte
// reports on HID.
void SdpRom::Answer(const Bytes& payload) {
  if (options_.silent) return;
  const Bytes security = little_endian(options_.security_word);
  if (link_ == Link::Uart) {
    Bytes bytes = security;
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Zeros are appended or bytes cut, never below empty: word plus 4 bytes with delta -6 leaves
    // 2; delta -20 leaves none.
    bytes.resize(static_cast<size_t>(std::max<long>(0, static_cast<long>(bytes.size()) + LengthDelta())));
    send_(bytes);
    return;
  }
  Bytes report = {kSecurityReport};
  report.insert(report.end(), security.begin(), security.end());
  send_(report);
  size_t at = 0;
  // A do-while, so an empty payload still sends one all-zero status report.
  do {
    report.assign(1 + kReportPayload, 0);
    report[0] = kStatusReport;
    // A 100-byte payload goes as a report of 64 bytes, then one of 36 padded with zeros to 64.
    const size_t n = std::min(kReportPayload, payload.size() - at);
    std::copy(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n), report.begin() + 1);
    at += n;
    // A negative delta shortens only the last report, and keeps at least its id byte.
    if (at >= payload.size() && LengthDelta() < 0)
      report.resize(static_cast<size_t>(std::max<long>(1, static_cast<long>(report.size()) + LengthDelta())));
    send_(report);
  } while (at < payload.size());
  // A report cannot grow past its descriptor's size: extra bytes come as
  // one more, short report.
  if (LengthDelta() > 0) {
    // The report is delta bytes long, id included: a delta of 3 sends 04 00 00.
    report.assign(static_cast<size_t>(LengthDelta()), 0);
    report[0] = kStatusReport;
    send_(report);
  }
}

int SdpRom::LengthDelta() const {
  // A malformed_command of 0 targets every command type.
  const bool targeted = options_.malformed_command == 0 || options_.malformed_command == command_;
  return targeted ? options_.status_length_delta : 0;
}

void SdpRom::Stray() {
  stray_sent_ = true;
  if (link_ == Link::Uart) {
    send_({kStrayByte});
    return;
  }
  // On HID the stray is a full status report with 0xEE as its first payload byte.
  Bytes report(1 + kReportPayload, 0);
  report[0] = kStatusReport;
  report[1] = kStrayByte;
  send_(report);
}

int SdpRom::RegionOf(uint32_t address, uint32_t count) const {
  for (size_t i = 0; i < options_.regions.size(); ++i) {
    const SdpRegion& region = options_.regions[i];
    const uint32_t offset = address - region.start;
    // Written to avoid overflow in address + count: for a region at 0x20000000 of 0x20000, address
    // 0x2001FF00 with count 0x100 fits, count 0x101 does not.
    if (address >= region.start && offset <= region.size && count <= region.size - offset) return static_cast<int>(i);
  }
  return -1;
}

uint8_t SdpRom::ByteAt(uint32_t address) const {
  // The unsigned difference wraps for addresses below the fuse address, so one comparison tests
  // the four-byte window; fuses are checked before regions, and unmapped addresses read as 0.
  if (address - kFuseLowAddress < 4) return little_endian(options_.fuse_low)[address - kFuseLowAddress];
  if (address - kFuseHighAddress < 4) return little_endian(options_.fuse_high)[address - kFuseHighAddress];
  for (size_t i = 0; i < options_.regions.size(); ++i)
    if (address - options_.regions[i].start < options_.regions[i].size) return memory_[i][address - options_.regions[i].start];
  return 0;
}

std::vector<uint16_t> SdpRom::Commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint16_t> types;
  // The type comes from the first two bytes of each recorded frame.
  for (const Bytes& frame : frames_) types.push_back(static_cast<uint16_t>(frame[0] << 8 | frame[1]));
  return types;
}

std::vector<Bytes> SdpRom::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<size_t> SdpRom::DataPackets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_packets_;
}

std::vector<SdpWrite> SdpRom::Writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::optional<uint32_t> SdpRom::JumpAddress() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jump_address_;
}

bool SdpRom::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

Bytes SdpRom::Memory(uint32_t address, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes bytes;
  // Read through ByteAt, so fuse words appear and unmapped bytes read as 0.
  for (uint32_t i = 0; i < count; ++i) bytes.push_back(ByteAt(address + i));
  return bytes;
}

}  // namespace bootrom
