/*
 * Serializes a list of typed blocks into a BIRD image. The Add methods append blocks, and loader
 * and firmware blocks get a big-endian load address in front of the payload. The Set, Cut and
 * ScrambleFor calls only record options, and Content applies them each time it runs. Content
 * writes the count, then each block as a packed type/flags byte, a big-endian length and its data
 * (firmware scrambled on the way out), then a CRC-32, trailing bytes and the cut. File
 * zlib-compresses that behind a six-byte header. SetLpcVectorChecksum alone edits stored data at
 * once, so it must follow the AddFirmware it patches, and it checksums the plain payload.
 */
#include "BirdWriter.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

// Most significant byte first, so 0x01020304 becomes 01 02 03 04.
void put_be32(BirdWriter::Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void put_field(BirdWriter::Bytes& out, const std::string& text) {
  // Always emits exactly 16 bytes: shorter text is padded with spaces and longer text is cut at
  // 16, so "1234" becomes four digits followed by twelve spaces.
  for (size_t i = 0; i < 16; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : ' ');
}

// Keeps the address as the first four data bytes; Scrambled starts at index 4 so this word stays
// plain, and SetLpcVectorChecksum reads it to find address 0.
BirdWriter::Bytes with_address(uint32_t address, const BirdWriter::Bytes& payload) {
  BirdWriter::Bytes data;
  put_be32(data, address);
  data.insert(data.end(), payload.begin(), payload.end());
  return data;
}

}  // namespace

BirdWriter& BirdWriter::AddBlock(uint8_t type, uint8_t flags, const Bytes& data) {
  // Type is masked to 5 bits and flags to 3 because Content packs both into one byte as flags << 5
  // | type; type 9 with flags 7 becomes 0xE9, while type 33 would silently become type 1 and be
  // treated as firmware.
  blocks_.push_back({static_cast<uint8_t>(type & 0x1F), static_cast<uint8_t>(flags & 0x7), data});
  return *this;
}

BirdWriter& BirdWriter::AddLoader(uint32_t address, const Bytes& payload, uint8_t flags) {
  return AddBlock(0, flags, with_address(address, payload));
}

BirdWriter& BirdWriter::AddFirmware(uint32_t address, const Bytes& payload, uint8_t flags) {
  return AddBlock(1, flags, with_address(address, payload));
}

BirdWriter& BirdWriter::AddInfo(const std::string& build, const std::string& version,
                                uint32_t serial, const std::string& model) {
  // Nine bytes hold the eight hex digits "%08X" always yields for a 32-bit value plus the
  // terminating NUL.
  char serial_text[9];
  snprintf(serial_text, sizeof serial_text, "%08X", serial);
  Bytes data;
  put_field(data, build);
  put_field(data, version);
  put_field(data, serial_text);
  put_field(data, model);
  // Type 4 with flags 0; the four fields make a 64-byte block.
  return AddBlock(4, 0, data);
}

BirdWriter& BirdWriter::AddSerialOffsets(uint32_t serial_address, uint32_t descriptor_address) {
  Bytes data;
  put_be32(data, serial_address);
  put_be32(data, descriptor_address);
  // Type 2, eight bytes of data: the serial address, then the descriptor address.
  return AddBlock(2, 0, data);
}

BirdWriter& BirdWriter::AddLoaderStart(uint32_t address) {
  Bytes data;
  put_be32(data, address);
  // Type 5, the address alone.
  return AddBlock(5, 0, data);
}

BirdWriter& BirdWriter::SetReportedCount(uint32_t count) {
  reported_count_ = count;
  return *this;
}

BirdWriter& BirdWriter::SetTrailing(const Bytes& bytes) {
  trailing_ = bytes;
  return *this;
}

// Applied in Content after the checksum and trailing bytes, so the cut can remove the checksum;
// the shortened content is still compressed normally.
BirdWriter& BirdWriter::CutContent(size_t keep) {
  cut_ = keep;
  return *this;
}

BirdWriter& BirdWriter::SetVersionBytes(uint8_t first, uint8_t second) {
  version_[0] = first;
  version_[1] = second;
  return *this;
}

BirdWriter& BirdWriter::SetLpcVectorChecksum() {
  // Words 0 to 6 are summed and the result is stored as word 7, so the table must reach 32 bytes
  // past the 4-byte address.
  constexpr size_t kWords = 7, kPayloadAt = 4;
  for (Block& block : blocks_) {
    const bool at_zero = block.data.size() >= kPayloadAt && block.data[0] == 0 && block.data[1] == 0 &&
                         block.data[2] == 0 && block.data[3] == 0;
    // Only the first firmware block with address 0 and at least 36 data bytes is patched; shorter
    // or differently addressed blocks are skipped.
    if (block.type != kFirmwareType || !at_zero || block.data.size() < kPayloadAt + 32) continue;
    uint8_t* table = block.data.data() + kPayloadAt;
    uint32_t sum = 0;
    for (size_t word = 0; word < kWords; ++word)
      sum += static_cast<uint32_t>(table[word * 4]) | static_cast<uint32_t>(table[word * 4 + 1]) << 8 |
             static_cast<uint32_t>(table[word * 4 + 2]) << 16 | static_cast<uint32_t>(table[word * 4 + 3]) << 24;
    // Unsigned wraparound makes the eight words sum to zero: if words 0 to 6 total 0x10, word 7
    // becomes 0xFFFFFFF0, stored little-endian as F0 FF FF FF.
    const uint32_t check = 0u - sum;
    for (size_t byte = 0; byte < 4; ++byte) table[kWords * 4 + byte] = static_cast<uint8_t>(check >> (8 * byte));
    return *this;
  }
  // Reached only after every block was checked and none qualified.
  throw std::invalid_argument("no firmware block at address 0 holds a vector table");
}

BirdWriter& BirdWriter::ScrambleFor(const std::array<uint32_t, 4>& fingerprint) {
  scramble_key_ = fingerprint;
  return *this;
}

// Each payload byte XOR the key byte XOR the plain byte before it: what the
// tool's descrambling undoes.
BirdWriter::Bytes BirdWriter::Scrambled(const Bytes& data) const {
  // Requires scramble_key_ to be set; Content only calls this when it is. The 16-byte key is the
  // four words big-endian, so the key index k restarts at 0 on the first payload byte.
  Bytes key;
  for (uint32_t word : *scramble_key_) put_be32(key, word);
  Bytes out = data;
  uint8_t previous = 0;
  for (size_t i = 4, k = 0; i < data.size(); ++i, k = (k + 1) % key.size()) {
    // previous holds the plain byte, not the scrambled one: for key 01 02 03 04 and payload 10 20
    // 30 this gives 11, 32, 13.
    out[i] = static_cast<uint8_t>(data[i] ^ key[k] ^ previous);
    previous = data[i];
  }
  return out;
}

BirdWriter::Bytes BirdWriter::Content() const {
  Bytes content;
  // A reported count replaces the real one only in this word; the blocks that follow are
  // unchanged.
  put_be32(content, reported_count_.value_or(static_cast<uint32_t>(blocks_.size())));
  for (const Block& block : blocks_) {
    content.push_back(static_cast<uint8_t>(block.flags << 5 | block.type));
    put_be32(content, static_cast<uint32_t>(block.data.size()));
    // Any type-1 block is scrambled, including one added through AddBlock. It is scrambled into a
    // copy, so blocks_ stays plain and Content can be called again with the same result.
    const Bytes data = scramble_key_ && block.type == kFirmwareType ? Scrambled(block.data) : block.data;
    content.insert(content.end(), data.begin(), data.end());
  }
  // The module's loader owns the meaning of the checksum; CRC-32 of what
  // precedes it is ours.
  put_be32(content, static_cast<uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size()))));
  // Trailing bytes come after the CRC and are not covered by it.
  content.insert(content.end(), trailing_.begin(), trailing_.end());
  // A keep of 0 still has a value and empties the content; a keep at or beyond the size changes
  // nothing.
  if (cut_ && *cut_ < content.size()) content.resize(*cut_);
  return content;
}

BirdWriter::Bytes BirdWriter::File() const {
  const Bytes content = Content();
  // compressBound is zlib's worst case; the buffer is sized to it, and compress2 overwrites
  // compressed_size with the real length for the shrink below.
  uLongf compressed_size = compressBound(content.size());
  // Six-byte header: the letters "bird" and the two version bytes, which default to 01 01.
  Bytes file = {'b', 'i', 'r', 'd', version_[0], version_[1]};
  file.resize(6 + compressed_size);
  if (compress2(file.data() + 6, &compressed_size, content.data(), content.size(),
                Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  file.resize(6 + compressed_size);
  return file;
}

bool BirdWriter::WriteFile(const std::string& path) const {
  const Bytes file = File();
  // Truncates any existing file; a failed open or write leaves the stream false, which is
  // returned.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

BirdWriter::Bytes BirdWriter::Pattern(const Bytes& pattern, size_t size) {
  Bytes out(size);
  // An empty pattern leaves all size bytes zero; pattern AB CD with size 5 gives AB CD AB CD AB.
  for (size_t i = 0; i < size && !pattern.empty(); ++i) out[i] = pattern[i % pattern.size()];
  return out;
}

BirdWriter::Bytes BirdWriter::FromHex(const std::string& hex) {
  Bytes out;
  std::string digits;
  // Non-hex characters are dropped, so "01:02:03" and "010203" both give 01 02 03.
  for (char c : hex)
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) throw std::invalid_argument("odd number of hex digits: " + hex);
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}
