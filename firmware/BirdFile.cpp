/*
 * Loads a BIRD file and lets callers read and patch the firmware image inside it. Loading checks
 * that the path is a regular file, reads it whole and inflates everything after the six-byte
 * header into one owned buffer. That buffer is then split into blocks whose data pointers point
 * into it. The information block supplies the serial number, build, version and model at fixed
 * offsets. The serial-offsets block supplies the module addresses that ReplaceSerialNumber writes.
 * The patching, decoding and checksum methods change the buffer in place through the block
 * pointers and do nothing when no blocks were found.
 */
#include "BirdFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Log.h"
#include "aFile.h"
#include "aSerialNumber.h"

const uint8_t BirdFile::BIRD_FILE_SIGNATURE[4] = {'b', 'i', 'r', 'd'};
const uint8_t BirdFile::BIRD_FILE_VERSION[2] = {0x01, 0x01};
// A block's first byte holds its type in the low five bits and its flags in the top three, which
// ScanBlocks shifts down by five.
const uint8_t BirdFile::BIRD_FILE_TYPE_MASK = 0x1F;
const uint8_t BirdFile::BIRD_FILE_FLAG_MASK = 0xE0;

using bird::GetInt;
using bird::GetShort;

namespace {

// The header is four signature bytes and two version bytes, and the compressed content follows
// straight after.
constexpr size_t kHeaderSize = 6;
constexpr size_t kInfoSize = 64;
// Loader and firmware blocks begin with a four-byte load address before their payload.
constexpr size_t kAddressSize = 4;

// Lets unique_ptr close the aFile on every return path of ReadWholeFile and VerifyFile.
struct FileCloser {
  void operator()(aFile* file) const { aFile_Close(&file); }
};
using FilePtr = std::unique_ptr<aFile, FileCloser>;

// Digits of `base` in a fixed-size field: leading blanks skipped, stopping at
// the first character that is not a digit.
uint32_t parse_field(const uint8_t* field, size_t length, int base) {
  size_t i = 0;
  while (i < length && (field[i] == ' ' || field[i] == '\t')) ++i;
  uint32_t value = 0;
  for (; i < length; ++i) {
    const char c = static_cast<char>(field[i]);
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    // For base 16 the field "  1A2B  " skips the two blanks, reads 0x1A2B and stops at the
    // trailing blank.
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
  }
  return value;
}

// Little-endian whatever the host order: 0x12345678 is stored as 78 56 34 12.
void put_le32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Writes the byte meant for module address `target` when that address lies
// in the block's payload; true when it did. Only payload bytes are ever
// patched: an address just below the block would otherwise land on the
// block's load-address word, which the module then takes as its address.
// Bounds in 64 bits, so nothing wraps near the top of the address space.
bool patch_byte(const BirdBlock& block, uint64_t target, uint8_t value) {
  const uint64_t start = block.address;
  // The block length counts the address word, so the payload ends four bytes before start +
  // length. For example, a block at 0x1000 of length 0x104 covers 0x1000 to 0x10FF, and target
  // 0x1010 lands on data[4 + 0x10].
  const uint64_t end = start + block.length - 4;
  if (target < start || target >= end) return false;
  block.data[4 + (target - start)] = value;
  return true;
}

}  // namespace


// The message is built from Reason, so the same wording is also available without an instance.
BirdFileTooLarge::BirdFileTooLarge() : std::runtime_error("Failed to load bird data: " + Reason()) {}

std::string BirdFileTooLarge::Reason() {
  return "its decoded content exceeds the limit of " + std::to_string(BirdFile::kMaxContentSize >> 20) + " MiB (" +
         std::to_string(BirdFile::kMaxContentSize) + " bytes)";
}

// The constructor throws instead of leaving a half-loaded object. It throws BirdFileTooLarge when
// inflation reached kMaxContentSize and a plain runtime_error for every other failure.
BirdFile::BirdFile(const std::string& path) : path_(path) {
  if (Load()) return;
  if (too_large_) throw BirdFileTooLarge();
  throw std::runtime_error("Failed to load bird data");
}

// A short read fails the call. A zero-size file skips the read and yields an empty vector, which
// LoadBytes then rejects as shorter than the header.
bool BirdFile::ReadWholeFile(std::vector<uint8_t>* bytes) {
  FilePtr file(aFile_Open(path_.c_str(), aFileModeRead));
  if (!file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path_.c_str());
    return false;
  }
  size_t size = 0;
  aErr err = aFile_GetSize(file.get(), &size);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", err,
             path_.c_str());
    return false;
  }
  bytes->resize(size);
  size_t read = 0;
  err = size ? aFile_Read(file.get(), bytes->data(), size, &read) : aErrNone;
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", err, path_.c_str());
    return false;
  }
  if (read != size) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
             path_.c_str(), read, size);
    return false;
  }
  return true;
}

// Returns a phrase meant to follow the path in a message, or an empty string when stat and access
// find nothing wrong. errno is read straight after the failing call, before anything else can
// change it.
std::string BirdFile::UnreadableReason(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? "does not exist" : strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (access(path.c_str(), R_OK) != 0) return std::string("cannot be read (") + strerror(errno) + ")";
  return "";
}

// Existence, file kind, reading and parsing are checked in that order. Each failure logs and
// returns false, which the constructor turns into an exception.
bool BirdFile::Load() {
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path_.c_str());
  if (!aFile_Exists(path_.c_str())) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path_.c_str());
    return false;
  }
  // Opening a FIFO or a device would wait for a writer for ever.
  struct stat st;
  if (stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is not a regular file\n", path_.c_str());
    return false;
  }
  // The raw file is needed only until its content is decompressed.
  std::vector<uint8_t> raw;
  return ReadWholeFile(&raw) && LoadBytes(raw.data(), raw.size());
}

bool BirdFile::LoadBytes(const uint8_t* bytes, size_t count) {
  bool loaded = false;
  if (!bytes || count < kHeaderSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is shorter than the %zu byte header\n", path_.c_str(),
             kHeaderSize);
  } else {
    // Signature and version are recorded only when bytes follow the header.
    if (count > kHeaderSize) {
      signature_ = GetInt(bytes);
      version_ = GetShort(bytes + 4);
    }
    if (DecompressData(bytes + kHeaderSize, count - kHeaderSize)) {
      ScanBlocks(content_.get(), content_size_);
      // ScanBlocks' result is not checked here. The file counts as loaded, Defect reports
      // scan_defect_ later, and the offsets come from whatever blocks were parsed before any
      // defect.
      FindSerialNumberOffsets();
      loaded = true;
    }
  }
  // has_serial_offsets_ follows whatever blocks_ holds at this point, whether or not this load
  // succeeded.
  if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
    has_serial_offsets_ = true;
    FindSerialNumberOffsets();
  }
  return loaded;
}

std::string BirdFile::Defect() const { return DefectFor(BLOCK_FIRMWARE, "it holds no firmware"); }

std::string BirdFile::LoaderDefect() const { return DefectFor(BLOCK_LOADER, "it holds no loader"); }

// Whole, and holding a block of this type with more than its address.
std::string BirdFile::DefectFor(BLOCK_TYPE type, const char* missing) const {
  // The checks run in a fixed order: no content, then a scan defect, then a missing block. A block
  // of exactly four bytes holds only its address and counts as missing.
  if (!content_) return "it does not load";
  if (!scan_defect_.empty()) return scan_defect_;
  for (const BirdBlock& block : blocks_)
    if (block.type == type && block.length > kAddressSize) return "";
  return missing;
}

bool BirdFile::DecompressData(const uint8_t* compressed, size_t count) {
  content_size_ = 0;
  too_large_ = false;
  z_stream stream{};
  int result = inflateInit(&stream);
  if (result != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
    return false;
  }
  // Firmware padded with erased flash compresses far better than 8:1, so the
  // buffer grows as the stream demands, up to a hard limit.
  size_t capacity = std::clamp<size_t>(std::min(count, kMaxContentSize / 8) * 8, 4096, kMaxContentSize);
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  size_t produced = 0;
  stream.next_in = const_cast<Bytef*>(compressed);
  // zlib takes a 32-bit count, so at most UINT32_MAX input bytes are offered.
  stream.avail_in = static_cast<uInt>(std::min<size_t>(count, UINT32_MAX));
  do {
    // The buffer doubles when full, for example 4096, then 8192, then 16384, up to
    // kMaxContentSize. When it is full at that cap and inflate still wants room, too_large_ is set
    // so the constructor can say why loading failed.
    if (produced == capacity) {
      if (capacity == kMaxContentSize) {
        result = Z_BUF_ERROR;
        too_large_ = true;
        break;
      }
      const size_t grown = std::min(capacity * 2, kMaxContentSize);
      auto larger = std::make_unique_for_overwrite<uint8_t[]>(grown);
      memcpy(larger.get(), buffer.get(), produced);
      buffer = std::move(larger);
      capacity = grown;
    }
    stream.next_out = buffer.get() + produced;
    stream.avail_out = static_cast<uInt>(capacity - produced);
    result = inflate(&stream, Z_NO_FLUSH);
    produced = capacity - stream.avail_out;
  } while (result == Z_OK || (result == Z_BUF_ERROR && stream.avail_out == 0));
  inflateEnd(&stream);
  if (result != Z_STREAM_END) {
    // A stream that stops short (input exhausted before its end) reports
    // Z_OK or Z_BUF_ERROR from inflate; both mean the file is unusable.
    if (result == Z_OK) result = Z_BUF_ERROR;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
    return false;
  }
  // content_ is replaced only on success, so the blocks always point into the buffer that was just
  // inflated.
  content_ = std::move(buffer);
  content_size_ = static_cast<uint32_t>(produced);
  return true;
}

// The content is a four-byte block count, then blocks made of a type/flags byte, a four-byte
// length and that many data bytes, then a four-byte checksum. Take 21 bytes holding one eight-byte
// block: remaining goes from 17 to 12 to 4. The loop stops because 4 is not above 4, and the last
// word becomes the checksum, leaving 0.
bool BirdFile::ScanBlocks(uint8_t* content, uint32_t size) {
  block_count_ = 0;
  blocks_.clear();
  if (!content || size < 4) {
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(size));
    scan_defect_ = "its content ends before its block count";
    return false;
  }
  const uint32_t reported = GetInt(content);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(reported));
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  size_t p = 4;
  // remaining is signed and 64-bit, so a length of up to 2^32 - 1 compares exactly and no
  // subtraction wraps.
  int64_t remaining = static_cast<int64_t>(size) - 4;
  bool truncated = false;
  while (remaining > 4 && p < size) {
    BirdBlock block;
    block.type = content[p] & BIRD_FILE_TYPE_MASK;
    block.flags = static_cast<uint8_t>((content[p] & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = GetInt(content + p + 1);
    p += 5;
    remaining -= 5;
    const bool has_address = block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE;
    // A block that claims more bytes than are left, or an image too short
    // for its load address, ends the parse: nothing past the content is read.
    if (static_cast<int64_t>(block.length) > remaining ||
        (has_address && block.length < kAddressSize)) {
      truncated = true;
      break;
    }
    block.data = content + p;
    if (has_address) block.address = GetInt(block.data);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             static_cast<int>(block.length));
    // Only whole 16-byte fields within the first 64 bytes of an information block are logged.
    if (block.type == BLOCK_INFO)
      for (size_t field = 0; field + 16 <= std::min<size_t>(block.length, kInfoSize); field += 16)
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                 reinterpret_cast<const char*>(block.data + field));
    p += block.length;
    remaining -= block.length;
    ++block_count_;
    blocks_.push_back(block);
  }

  if (!truncated && remaining >= 4) {
    file_checksum_ = GetInt(content + p);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", file_checksum_);
    remaining -= 4;
  }
  scan_defect_.clear();
  if (truncated || remaining != 0) {
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(remaining));
    // Bytes after the checksum read as the start of one more block, so
    // every leftover shows as a block cut short.
    scan_defect_ = "its content ends inside a block";
  }
  if (block_count_ != reported) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             static_cast<int>(block_count_), static_cast<int>(reported));
    // A count mismatch is recorded only when the size check found nothing, so the size defect
    // takes precedence.
    if (scan_defect_.empty())
      scan_defect_ = "it holds " + std::to_string(block_count_) + " blocks where it says " +
                     std::to_string(reported);
  }
  return scan_defect_.empty();
}

// Blocks are returned by value, but their data pointers still point into this object's content.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks_)
    if (block.type == type) found.push_back(block);
  return found;
}

// Only the first serial-offsets block is read: its first word is the serial number address and its
// second is the descriptor address. When that block is missing or shorter than eight bytes, both
// addresses keep their earlier values.
bool BirdFile::FindSerialNumberOffsets() {
  if (block_count_ == 0) return false;
  const auto offsets = std::find_if(blocks_.begin(), blocks_.end(), [](const BirdBlock& b) {
    return b.type == BLOCK_SERIAL_OFFSETS;
  });
  if (offsets == blocks_.end() || !offsets->data || offsets->length < 8) return false;
  serial_number_address_ = GetInt(offsets->data);
  descriptor_address_ = GetInt(offsets->data + 4);
  Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
           static_cast<int>(serial_number_address_), static_cast<int>(descriptor_address_));
  return true;
}

// Writes the serial as four little-endian bytes at serial_number_address_. It writes the first
// eight characters of its text two bytes apart from descriptor_address_. Every firmware block that
// holds a byte gets it, and an address of 0 means that field is skipped. The old value is logged
// only when the whole word lies in one block.
bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
  const std::string digits = aSerialNumber_Text(serial);
  bool result = false;
  // A field may straddle two adjacent blocks: each gets the bytes it holds.
  for (const BirdBlock& block : blocks_) {
    if (block.type != BLOCK_FIRMWARE) continue;
    if (serial_number_address_ != 0) {
      const uint64_t s = serial_number_address_;
      if (s >= block.address && s + 4 <= uint64_t{block.address} + block.length - 4)
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                 get_le32(block.data + 4 + (s - block.address)), serial);
      for (int i = 0; i < 4; ++i) patch_byte(block, s + i, static_cast<uint8_t>(serial >> (8 * i)));
      result = true;
    }
    if (descriptor_address_ != 0)
      for (int i = 0; i < 8; ++i)
        if (patch_byte(block, uint64_t{descriptor_address_} + 2 * i, static_cast<uint8_t>(digits[i]))) result = true;
  }
  return result;
}

// Each key word becomes four bytes, most significant first; for example, 0x11223344 gives 11 22 33
// 44. Every payload byte after the address word is XORed with the key byte, which cycles every 16
// bytes, and with the previous byte's new value. The chain starts at zero in each block, and the
// data changes in place.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t* key) {
  uint8_t k[16];
  for (int word = 0; word < 4; ++word)
    for (int byte = 0; byte < 4; ++byte)
      k[word * 4 + byte] = static_cast<uint8_t>(key[word] >> (24 - 8 * byte));
  for (const BirdBlock& block : blocks_) {
    if (block.type != BLOCK_FIRMWARE) continue;
    uint8_t chain = 0;
    for (uint32_t i = kAddressSize, index = 0; i < block.length; ++i, index = (index + 1) % 16) {
      block.data[i] ^= k[index] ^ chain;
      chain = block.data[i];
    }
  }
  return true;
}

// The first information block wins when there are several.
const BirdBlock* BirdFile::InfoBlock() const {
  for (const BirdBlock& block : blocks_)
    if (block.type == BLOCK_INFO) return &block;
  return nullptr;
}

// `length` bytes at `offset` of the information block, or empty when the
// block is missing or too short to hold them.
std::string BirdFile::InfoField(size_t offset, size_t length) const {
  const BirdBlock* info = InfoBlock();
  if (!info || info->length < offset + length) return {};
  return std::string(reinterpret_cast<const char*>(info->data + offset), length);
}

// The serial is eight hexadecimal characters at offset 32; for example, "0000ABCD" gives 0xABCD. A
// missing or short information block gives 0.
uint32_t BirdFile::GetSerialNumber() const {
  const std::string field = InfoField(32, 8);
  return parse_field(reinterpret_cast<const uint8_t*>(field.data()), field.size(), 16);
}

// The build is decimal digits in the first 15 bytes.
uint32_t BirdFile::GetBuild() const {
  const std::string field = InfoField(0, 15);
  return parse_field(reinterpret_cast<const uint8_t*>(field.data()), field.size(), 10);
}

std::string BirdFile::GetVersion() const {
  const std::string field = InfoField(16, 15);
  // The version is the 15 bytes at offset 16, cut at the first blank or NUL. With neither present,
  // find_first_of gives npos and the whole field is kept.
  return field.substr(0, field.find_first_of(std::string(" \0", 2)));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return serial == GetSerialNumber(); }

std::string BirdFile::GetModel() const {
  std::string field = InfoField(48, 16);
  field = field.substr(0, field.find('\0'));
  // For an all-blank field, npos + 1 wraps to 0 and the whole field is erased.
  field.erase(field.find_last_not_of(' ') + 1);
  return field;
}

bool BirdFile::ValidateModel(const std::string& model) const {
  if (!InfoBlock() || InfoField(48, 16).empty()) return false;
  const std::string field = GetModel();
  // The given model must be a prefix of the stored one: a stored "ABC12" accepts "ABC" and "ABC12"
  // but not "ABC123". An empty model matches any file whose information block reaches the model
  // field.
  if (model.size() > field.size() || field.compare(0, model.size(), model) != 0) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(),
           model.c_str());
  return true;
}

// Only the first six bytes are read. A shorter file leaves read below the header size, and
// VerifyHeader then fails.
bool BirdFile::VerifyFile(const std::string& path) {
  FilePtr file(aFile_Open(path.c_str(), aFileModeRead));
  if (!file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    return false;
  }
  uint8_t header[kHeaderSize];
  size_t read = 0;
  aFile_Read(file.get(), header, sizeof header, &read);
  return VerifyHeader(header, read);
}

bool BirdFile::VerifyHeader(const uint8_t* bytes, size_t count) {
  // The version bytes need only be non-zero; they are not compared with BIRD_FILE_VERSION.
  return bytes && count >= kHeaderSize && memcmp(bytes, BIRD_FILE_SIGNATURE, 4) == 0 &&
         bytes[4] != 0 && bytes[5] != 0;
}

// For each firmware block loaded at address 0, words 0 to 4 and word 6 are summed, and the
// negation is written into word 7. Those seven words then sum to zero modulo 2^32; for example, a
// sum of 0x10 writes 0xFFFFFFF0. Word 5 is neither summed nor changed.
bool BirdFile::ReplaceVectorChecksum() {
  for (const BirdBlock& block : blocks_) {
    if (block.type != BLOCK_FIRMWARE || block.address != 0) continue;
    if (block.length < kAddressSize + 32) continue;  // no full vector table
    uint8_t* words = block.data + kAddressSize;
    uint32_t sum = 0;
    for (int i : {0, 1, 2, 3, 4, 6}) sum += get_le32(words + 4 * i);
    const uint32_t old_value = get_le32(words + 28);
    const uint32_t new_value = 0u - sum;
    Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", old_value,
             new_value);
    put_le32(words + 28, new_value);
  }
  return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, size_t length) const {
  Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path_.c_str());
  bool found = false;
  for (const BirdBlock& block : blocks_) {
    if (block.type != BLOCK_FIRMWARE || !pattern) continue;
    // The scan starts at the block's first data byte, so the address word is searched too. Every
    // match offset is logged, not just the first.
    for (int64_t i = 0; i < static_cast<int64_t>(block.length) - static_cast<int64_t>(length); ++i) {
      if (memcmp(block.data + i, pattern, length) != 0) continue;
      Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
      found = true;
    }
  }
  Log::log(DEBUG_BirdFile, "\n");
  return found;
}

// Prints to stdout rather than the log. Every 50 bytes a new line starts with a six-digit decimal
// offset. The previous row's printable characters follow its hex bytes, with non-printable bytes
// shown as blanks.
bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
  printf("BIRDFILE: BLOCK DUMP [%s]\n", path_.c_str());
  for (const BirdBlock& block : blocks_) {
    if (block.type != type) continue;
    std::string text;
    for (uint32_t i = 0; i < block.length; ++i) {
      if (i % 50 == 0) {
        printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
        text.clear();
      }
      const uint8_t byte = block.data[i];
      text += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : ' ';
      printf("%02X ", byte);
    }
    printf(" %s\n", text.c_str());
  }
  printf("\n");
  return true;
}
