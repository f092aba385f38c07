/*
 * Simulates a chip's serial boot ROM for tests. Receive takes bytes under the mutex, handles
 * autobaud, builds lines and passes each through Line, by state, to Execute or the write and read
 * transfer handlers. Replies go out through send_, garbled while the host's rate differs from the
 * locked one. Data reaches flash through RAM: 'W' fills RAM with uuencoded lines, each group
 * checked by a sum, then 'P' prepares sectors before each 'E' or 'C', which uses up the
 * preparation. The options force reply codes, silence, refused checksums and delays, and the
 * accessors return copies of state under the mutex.
 */
#include "LpcIspRom.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace bootrom {

namespace {

// ISP return codes.
enum Code {
  kSuccess = 0,
  kInvalidCommand = 1,
  kSrcAddrError = 2,
  kDstAddrError = 3,
  kSrcAddrNotMapped = 4,
  kDstAddrNotMapped = 5,
  kCountError = 6,
  kInvalidSector = 7,
  kSectorNotBlank = 8,
  kSectorNotPrepared = 9,
  kCompareError = 10,
  kParamError = 12,
  kAddrError = 13,
  kAddrNotMapped = 14,
  kCmdLocked = 15,
  kInvalidCode = 16,
  kInvalidBaudRate = 17,
  kInvalidStopBit = 18,
};

// 'U' accepts only this value; anything else returns kInvalidCode and leaves erase, copy and go
// locked.
constexpr uint32_t kUnlockCode = 23130;
// A checksum line follows every 20 data lines, or fewer when the transfer ends earlier.
constexpr int kLinesPerChecksum = 20;
// 45 bytes per line encode to one count character plus 60 data characters.
constexpr uint32_t kBytesPerLine = 45;
// 16 sectors of 4 KiB plus 14 of 32 KiB; sector_start(30) gives 0x80000, the end of the last
// sector.
constexpr int kSectors = 30;

// Sectors 0-15 are 4 KiB from 0; 16-29 are 32 KiB from 0x10000.
uint32_t sector_start(uint32_t sector) { return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000; }
// The inverse of sector_start: 0x1800 lies in sector 1, and 0x12345 lies in sector 16.
uint32_t sector_of(uint32_t address) { return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000; }

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> parts;
  for (std::string part; in >> part;) parts.push_back(part);
  return parts;
}

// A decimal argument; false when it is not one.
bool number(const std::string& text, uint32_t* value) {
  // More than ten characters cannot fit in 32 bits; longer text is refused before strtoull runs.
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  const unsigned long long parsed = strtoull(text.c_str(), &end, 10);
  // Trailing non-digits are refused, as are values above UINT32_MAX.
  if (*end != '\0' || parsed > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool numbers(const std::vector<std::string>& args, size_t count, uint32_t* values) {
  // The command word must be followed by exactly count numbers; extra arguments fail as well.
  if (args.size() != count + 1) return false;
  for (size_t i = 0; i < count; ++i)
    if (!number(args[i + 1], &values[i])) return false;
  return true;
}

// Zero maps to a backtick rather than a space; other values add 32, so 1 becomes '!'.
char uu(uint32_t six) { return six == 0 ? '`' : static_cast<char>(six + 32); }

std::string uu_line(const uint8_t* bytes, uint32_t count) {
  std::string line(1, uu(count));
  // Each group of 3 bytes becomes 4 characters; a short last group is padded with zero bytes, but
  // the count character keeps the true length.
  for (uint32_t i = 0; i < count; i += 3) {
    const uint32_t group = static_cast<uint32_t>(bytes[i]) << 16 |
                           static_cast<uint32_t>(i + 1 < count ? bytes[i + 1] : 0) << 8 |
                           (i + 2 < count ? bytes[i + 2] : 0);
    for (int shift = 18; shift >= 0; shift -= 6) line += uu((group >> shift) & 0x3F);
  }
  return line;
}

std::vector<uint8_t> uu_decode(const std::string& line) {
  std::vector<uint8_t> bytes;
  if (line.empty()) return bytes;
  // The mask maps a backtick (96) back to 0. The count caps the bytes taken, and an incomplete
  // group of fewer than four characters is ignored, so a short line decodes fewer bytes than its
  // count.
  const size_t count = static_cast<size_t>((line[0] - 32) & 0x3F);
  for (size_t i = 1; i + 3 < line.size() + 0 && bytes.size() < count; i += 4) {
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) group = group << 6 | ((static_cast<uint8_t>(line[i + j]) - 32) & 0x3F);
    for (int shift = 16; shift >= 0 && bytes.size() < count; shift -= 8)
      bytes.push_back(static_cast<uint8_t>(group >> shift));
  }
  return bytes;
}

uint32_t sum(const std::vector<uint8_t>& bytes) {
  uint32_t total = 0;
  // Plain byte sum modulo 2^32, matching the decimal checksum lines in both directions.
  for (uint8_t b : bytes) total += b;
  return total;
}

void busy(int ms) {
  // Zero or negative delays do nothing.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Flash starts erased (all 0xFF), RAM zeroed, and no sector prepared.
LpcIspRom::LpcIspRom(LpcIspOptions options, Sender send, RateProbe host_rate)
    : options_(std::move(options)),
      send_(std::move(send)),
      host_rate_(std::move(host_rate)),
      prepared_(kSectors, false),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0) {}

// The rate is the one a line began at, until the host is at the chip's
// again: the host may close the port (its settings go back) while the
// line's last bytes still travel.
bool LpcIspRom::RateMismatch() { return host_rate_ && locked_rate_ != 0 && line_rate_ != locked_rate_; }

// The top bit is always set, so a garbled byte can never be '?', '\r' or '\n': a line sent at the
// wrong rate never syncs and never completes.
static uint8_t noise(uint8_t byte) { return static_cast<uint8_t>(0x80 | ((byte * 37 + 11) & 0x7F)); }

void LpcIspRom::Send(const std::string& text) {
  if (!RateMismatch()) {
    send_(text);
    return;
  }
  // The whole reply is garbled, as the host would read it at its own rate.
  std::string garbled = text;
  for (char& c : garbled) c = static_cast<char>(noise(static_cast<uint8_t>(c)));
  send_(garbled);
}

void LpcIspRom::Receive(uint8_t byte) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (host_rate_) {
    const uint32_t now = host_rate_();
    if (line_.empty() || now == locked_rate_) line_rate_ = now;
  }
  if (RateMismatch()) byte = noise(byte);
  switch (state_) {
    case State::Silent:
    case State::Running:
      return;
    case State::Autobaud:
      // The ROM measures the rate on a "?" and ignores anything before it.
      if (byte == '?') {
        // The rate at which '?' arrived becomes the chip's rate; bytes arriving at other rates are
        // noise from then on.
        locked_rate_ = line_rate_;
        Send("Synchronized\r\n");
        state_ = State::SyncWord;
      }
      return;
    default:
      break;
  }
  // The echo covers every byte, including '\r' and '\n', and is sent before the line is handled.
  if (echo_) Send(std::string(1, static_cast<char>(byte)));
  if (byte != '\n') {
    line_ += static_cast<char>(byte);
    return;
  }
  std::string line = line_;
  line_.clear();
  // One trailing '\r' is stripped, so CRLF and LF endings give the same line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Line(line);
}

void LpcIspRom::Line(const std::string& line) {
  switch (state_) {
    case State::SyncWord:
      if (line == "Synchronized") {
        Send("OK\r\n");
        state_ = State::Crystal;
      } else {
        // Any other answer sends the ROM back to autobaud, and the host must start again with '?'.
        state_ = State::Autobaud;
      }
      return;
    case State::Crystal:
      // Any crystal line is accepted.
      Send("OK\r\n");  // the crystal only sets the ROM's own timing
      state_ = State::Command;
      return;
    case State::Command:
      Execute(line);
      return;
    case State::WriteData:
      WriteLine(line);
      return;
    case State::WriteChecksum:
      WriteChecksum(line);
      return;
    case State::ReadData:
      ReadAnswer(line);
      return;
    default:
      return;
  }
}

void LpcIspRom::Reply(int code, const std::string& more) { Send(std::to_string(code) + "\r\n" + more); }

void LpcIspRom::Execute(const std::string& line) {
  // Every command line is recorded in arrival order, including forced and silenced ones;
  // WriteRecord saves this list.
  commands_.push_back(line);
  const std::vector<std::string> args = words(line);
  if (args.empty()) return;
  // A first word longer than one character maps to '\0', which falls to the default branch and
  // gives kInvalidCommand.
  const char command = args[0].size() == 1 ? args[0][0] : '\0';
  if (command != 0 && command == options_.silent_after) {
    // No reply to this command or any later byte: Receive returns early in the Silent state.
    state_ = State::Silent;
    return;
  }
  const auto forced = options_.forced_codes.find(command);
  // A forced code is sent before any check and without side effects, so forcing 'W' to 0 replies
  // success but stays in the Command state.
  if (forced != options_.forced_codes.end()) {
    Reply(forced->second);
    return;
  }
  std::string more;
  int code = kInvalidCommand;
  switch (command) {
    case 'U': code = Unlock(args); break;
    case 'A': code = SetEcho(args); return;  // replies itself: echo changes after its reply
    case 'B': code = SetBaud(args); break;
    case 'W': code = BeginWrite(args); break;
    // BeginRead must send its code before the data lines, so it replies itself.
    case 'R': code = BeginRead(args); return;
    case 'P': code = Prepare(args); break;
    case 'E': code = Erase(args); break;
    case 'C': code = Copy(args); break;
    case 'G': code = Go(args); break;
    case 'I': code = BlankCheck(args, &more); break;
    case 'M': code = Compare(args, &more); break;
    case 'J':
      code = args.size() == 1 ? kSuccess : kParamError;
      if (code == kSuccess) more = std::to_string(options_.part_id) + "\r\n";
      break;
    case 'K':
      code = args.size() == 1 ? kSuccess : kParamError;
      if (code == kSuccess)
        more = std::to_string(options_.boot_major) + "\r\n" + std::to_string(options_.boot_minor) + "\r\n";
      break;
    case 'N':
      code = args.size() == 1 ? kSuccess : kParamError;
      // A configured id answer replaces the device_id words line for line.
      if (code == kSuccess && !options_.id_answer.empty())
        for (const std::string& line : options_.id_answer) more += line + "\r\n";
      else if (code == kSuccess)
        for (uint32_t word : options_.device_id) more += std::to_string(word) + "\r\n";
      break;
    default: break;
  }
  // Extra lines follow only success, a sector that is not blank, or a compare mismatch.
  Reply(code, code == kSuccess || code == kSectorNotBlank || code == kCompareError ? more : "");
}

int LpcIspRom::Unlock(const std::vector<std::string>& args) {
  uint32_t code = 0;
  if (!numbers(args, 1, &code)) return kParamError;
  if (code != kUnlockCode) return kInvalidCode;
  unlocked_ = true;
  return kSuccess;
}

int LpcIspRom::SetEcho(const std::vector<std::string>& args) {
  uint32_t on = 0;
  if (!numbers(args, 1, &on) || on > 1) {
    Reply(kParamError);
    return kParamError;
  }
  // The reply goes out under the old echo setting, and only then does echo_ change.
  Reply(kSuccess);
  echo_ = on == 1;
  return kSuccess;
}

int LpcIspRom::SetBaud(const std::vector<std::string>& args) {
  uint32_t values[2];
  if (!numbers(args, 2, values)) return kParamError;
  static const uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200, 230400};
  if (std::find(std::begin(kRates), std::end(kRates), values[0]) == std::end(kRates)) return kInvalidBaudRate;
  if (values[1] != 1 && values[1] != 2) return kInvalidStopBit;
  // Only the values are checked; the simulated line rate does not change.
  return kSuccess;  // the line's own pace stays as the simulator was told
}

uint8_t* LpcIspRom::Memory(uint32_t address, uint32_t count) {
  // Computed in 64 bits so address + count cannot wrap. A range counts only if it lies wholly in
  // flash (from 0) or wholly in RAM, and a null return means it is not mapped.
  const uint64_t end = uint64_t{address} + count;
  if (end <= kFlashSize) return flash_.data() + address;
  if (address >= kRamStart && end <= uint64_t{kRamStart} + kRamSize) return ram_.data() + (address - kRamStart);
  return nullptr;
}

int LpcIspRom::BeginWrite(const std::vector<std::string>& args) {
  uint32_t values[2];
  if (!numbers(args, 2, values)) return kParamError;
  if (values[0] % 4 != 0) return kAddrError;
  if (values[1] % 4 != 0) return kCountError;
  // The destination must be RAM; flash is only reached through 'C'.
  if (values[0] < kRamStart || uint64_t{values[0]} + values[1] > uint64_t{kRamStart} + kRamSize)
    return kAddrNotMapped;
  transfer_address_ = values[0];
  transfer_count_ = values[1];
  block_start_ = 0;
  block_.clear();
  block_lines_ = 0;
  // A count of 0 succeeds and stays in Command. Otherwise the state changes before Execute sends
  // the "0" reply, so the next line is taken as data.
  if (values[1] > 0) state_ = State::WriteData;
  return kSuccess;
}

void LpcIspRom::WriteLine(const std::string& line) {
  const std::vector<uint8_t> bytes = uu_decode(line);
  block_.insert(block_.end(), bytes.begin(), bytes.end());
  ++block_lines_;
  ++data_lines_;
  // For a count of 100 with 45-byte lines, the checksum is due after the third line (45 + 45 +
  // 10), since the bytes reach the remaining count.
  if (block_lines_ == kLinesPerChecksum || block_start_ + block_.size() >= transfer_count_)
    state_ = State::WriteChecksum;
}

void LpcIspRom::WriteChecksum(const std::string& line) {
  uint32_t checksum = 0;
  // An unparsable line is recorded as 0 and treated as a bad checksum.
  const bool parsed = number(line, &checksum);
  checksums_.push_back(checksum);
  const int nth = static_cast<int>(checksums_.size());
  // Refusals count checksum lines from 1: with resend_from 2 and resend_count 1, only the second
  // checksum is refused, even if it is correct.
  const bool refused = options_.resend_from > 0 && nth >= options_.resend_from &&
                       nth < options_.resend_from + options_.resend_count;
  const bool good = parsed && checksum == sum(block_) && !refused;
  block_lines_ = 0;
  if (!good) {
    // A refused group is discarded without touching RAM; the host resends its lines.
    block_.clear();
    state_ = State::WriteData;
    Send("RESEND\r\n");
    return;
  }
  // Decoded bytes beyond the requested count are not copied.
  const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(block_.size()), transfer_count_ - block_start_);
  std::copy(block_.begin(), block_.begin() + count, ram_.begin() + (transfer_address_ - kRamStart + block_start_));
  block_start_ += count;
  block_.clear();
  state_ = block_start_ >= transfer_count_ ? State::Command : State::WriteData;
  Send("OK\r\n");
}

int LpcIspRom::BeginRead(const std::vector<std::string>& args) {
  uint32_t values[2];
  int code = kSuccess;
  if (!numbers(args, 2, values)) code = kParamError;
  else if (values[0] % 4 != 0) code = kAddrError;
  else if (values[1] % 4 != 0) code = kCountError;
  else if (!Memory(values[0], values[1])) code = kAddrNotMapped;
  Reply(code);
  // A count of 0 sends only the code and stays in Command.
  if (code != kSuccess || values[1] == 0) return code;
  transfer_address_ = values[0];
  transfer_count_ = values[1];
  block_start_ = 0;
  state_ = State::ReadData;
  SendReadBlock();
  return code;
}

// Up to 20 lines from the block start, then their checksum.
void LpcIspRom::SendReadBlock() {
  const uint8_t* memory = Memory(transfer_address_, transfer_count_);
  uint32_t offset = block_start_;
  uint32_t checksum = 0;
  for (int lines = 0; lines < kLinesPerChecksum && offset < transfer_count_; ++lines) {
    const uint32_t count = std::min(kBytesPerLine, transfer_count_ - offset);
    // For 100 bytes this sends lines of 45, 45 and 10 bytes, then the sum of all 100 bytes.
    Send(uu_line(memory + offset, count) + "\r\n");
    for (uint32_t i = 0; i < count; ++i) checksum += memory[offset + i];
    offset += count;
  }
  block_lines_ = static_cast<int>(offset - block_start_);  // bytes in this block
  Send(std::to_string(checksum) + "\r\n");
}

void LpcIspRom::ReadAnswer(const std::string& line) {
  if (line == "OK") {
    // block_lines_ holds the byte count of the block just sent, so OK moves to the next block.
    block_start_ += static_cast<uint32_t>(block_lines_);
    if (block_start_ >= transfer_count_) {
      state_ = State::Command;
      return;
    }
  } else if (line != "RESEND") {
    // The unexpected line is not executed as a command; only the next line will be.
    state_ = State::Command;  // a host that lost the thread starts over with a command
    return;
  }
  // After RESEND the same block is sent again; after OK the following block is sent.
  SendReadBlock();
}

bool LpcIspRom::SectorsPrepared(uint32_t first, uint32_t last) {
  // The range is inclusive; callers have already bounded last below kSectors.
  for (uint32_t s = first; s <= last; ++s)
    if (!prepared_[s]) return false;
  return true;
}

int LpcIspRom::Prepare(const std::vector<std::string>& args) {
  uint32_t values[2];
  if (!numbers(args, 2, values)) return kParamError;
  // Prepare needs no unlock, unlike erase and copy.
  if (values[1] < values[0] || values[1] >= kSectors) return kInvalidSector;
  for (uint32_t s = values[0]; s <= values[1]; ++s) prepared_[s] = true;
  return kSuccess;
}

int LpcIspRom::Erase(const std::vector<std::string>& args) {
  uint32_t values[2];
  if (!numbers(args, 2, values)) return kParamError;
  if (!unlocked_) return kCmdLocked;
  if (values[1] < values[0] || values[1] >= kSectors) return kInvalidSector;
  if (!SectorsPrepared(values[0], values[1])) return kSectorNotPrepared;
  // The fixed delay runs once, then a per-sector delay follows each erased sector.
  busy(options_.erase_ms);
  for (uint32_t s = values[0]; s <= values[1]; ++s) {
    const uint32_t start = sector_start(s);
    // sector_start(s + 1) is the end of sector s, so sector 29 is cleared up to 0x80000.
    std::fill(flash_.begin() + start, flash_.begin() + sector_start(s + 1), 0xFF);
    prepared_[s] = false;  // a preparation serves one operation
    busy(options_.erase_ms_per_sector);
  }
  return kSuccess;
}

int LpcIspRom::Copy(const std::vector<std::string>& args) {
  uint32_t values[3];
  if (!numbers(args, 3, values)) return kParamError;
  if (!unlocked_) return kCmdLocked;
  const uint32_t flash = values[0], ram = values[1], count = values[2];
  // Checks run in a fixed order and the first failure is returned: alignment, then size, then
  // mapping, then preparation.
  if (flash % 256 != 0) return kDstAddrError;
  if (ram % 4 != 0) return kSrcAddrError;
  if (count != 256 && count != 512 && count != 1024 && count != 4096) return kCountError;
  if (uint64_t{flash} + count > kFlashSize) return kDstAddrNotMapped;
  if (ram < kRamStart || uint64_t{ram} + count > uint64_t{kRamStart} + kRamSize) return kSrcAddrNotMapped;
  // A copy can cross a sector boundary: 4096 bytes at 0xF800 end at 0x107FF, so sectors 15 and 16
  // must both be prepared.
  const uint32_t first = sector_of(flash), last = sector_of(flash + count - 1);
  if (!SectorsPrepared(first, last)) return kSectorNotPrepared;
  // AND rather than assignment: flash 0x0F copied over with RAM 0xF0 becomes 0x00, so unerased
  // flash can only lose bits.
  for (uint32_t i = 0; i < count; ++i) flash_[flash + i] &= ram_[ram - kRamStart + i];  // flash only clears bits
  for (uint32_t s = first; s <= last; ++s) prepared_[s] = false;
  busy(options_.copy_ms_per_256 * static_cast<int>(count / 256));
  return kSuccess;
}

int LpcIspRom::Go(const std::vector<std::string>& args) {
  uint32_t address = 0;
  // Both modes, T and A, are accepted and behave alike here.
  if (args.size() != 3 || !number(args[1], &address) || (args[2] != "T" && args[2] != "A")) return kParamError;
  if (!unlocked_) return kCmdLocked;
  if (!Memory(address, 4)) return kAddrNotMapped;
  start_address_ = address;
  // The reply is still sent, but every byte received afterwards is ignored.
  state_ = State::Running;
  return kSuccess;
}

int LpcIspRom::BlankCheck(const std::vector<std::string>& args, std::string* more) {
  uint32_t values[2];
  if (!numbers(args, 2, values)) return kParamError;
  if (values[1] < values[0] || values[1] >= kSectors) return kInvalidSector;
  for (uint32_t a = sector_start(values[0]); a < sector_start(values[1] + 1); a += 4) {
    if (flash_[a] == 0xFF && flash_[a + 1] == 0xFF && flash_[a + 2] == 0xFF && flash_[a + 3] == 0xFF) continue;
    // The first word that is not all 0xFF is reported as its decimal address and its little-endian
    // value.
    const uint32_t word = flash_[a] | flash_[a + 1] << 8 | flash_[a + 2] << 16 | static_cast<uint32_t>(flash_[a + 3]) << 24;
    *more = std::to_string(a) + "\r\n" + std::to_string(word) + "\r\n";
    return kSectorNotBlank;
  }
  return kSuccess;
}

int LpcIspRom::Compare(const std::vector<std::string>& args, std::string* more) {
  uint32_t values[3];
  if (!numbers(args, 3, values)) return kParamError;
  if (values[0] % 4 != 0 || values[1] % 4 != 0) return kAddrError;
  if (values[2] % 4 != 0) return kCountError;
  const uint8_t* a = Memory(values[0], values[2]);
  const uint8_t* b = Memory(values[1], values[2]);
  if (!a || !b) return kAddrNotMapped;
  for (uint32_t i = 0; i < values[2]; ++i) {
    if (a[i] == b[i]) continue;
    *more = std::to_string(i & ~3u) + "\r\n";
    return kCompareError;
  }
  return kSuccess;
}

std::vector<uint8_t> LpcIspRom::Flash() {
  // The accessors return copies taken under the mutex, so callers never see a partly updated
  // state.
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_;
}

std::vector<uint8_t> LpcIspRom::Ram() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ram_;
}

std::vector<std::string> LpcIspRom::Commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

int LpcIspRom::DataLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_lines_;
}

std::vector<uint32_t> LpcIspRom::Checksums() {
  std::lock_guard<std::mutex> lock(mutex_);
  return checksums_;
}

bool LpcIspRom::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::Running;
}

uint32_t LpcIspRom::StartAddress() {
  std::lock_guard<std::mutex> lock(mutex_);
  return start_address_;
}

bool LpcIspRom::Echo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return echo_;
}

// Writes the raw flash image, including the erased 0xFF regions.
bool LpcIspRom::WriteFlash(const std::string& path) {
  const std::vector<uint8_t> flash = Flash();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
  return static_cast<bool>(out);
}

bool LpcIspRom::WriteRecord(const std::string& path) {
  std::ofstream out(path);
  // Writes one recorded command line per file line, in arrival order.
  for (const std::string& command : Commands()) out << command << "\n";
  return static_cast<bool>(out);
}

}  // namespace bootrom
