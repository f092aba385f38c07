/*
 * Checks a descrambled image before any erase: which firmware blocks would be written, whether
 * each block starts on a 256-byte boundary and ends inside flash once its last copy is rounded up,
 * and whether the block at address 0 holds a vector table whose checksum the chip accepts.
 * LpcImageDefect runs these checks in order and returns the first failure as text.
 */
#include "LpcImageCheck.h"

#include <cstdio>

#include "NXPSerialClass.h"

namespace {

constexpr uint32_t kAddressSize = 4;
constexpr uint32_t kEndMarkPayload = 4;
constexpr uint32_t kFlashEnd = 0x80000;  // 512 KiB
constexpr uint32_t kCopyAlignment = 256;
constexpr uint32_t kChunk = 4096;  // the transfer's chunk, one copy each
constexpr size_t kVectorWords = 8;
constexpr size_t kSkippedWord = 5;

uint32_t little_endian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The last copy of a block is rounded up as the transfer rounds it: the
// flash must hold all of it.
uint64_t copied_end(uint32_t address, uint32_t payload) {
  // Worked through with 4096-byte chunks: a 5000-byte payload gives last = 904, so the end is
  // address + 4096 + CopyLength(904); an 8192-byte payload gives last = 4096, not 0, so the final
  // full chunk is also rounded.
  if (payload == 0) return address;
  const uint32_t last = payload % kChunk == 0 ? kChunk : payload % kChunk;
  return uint64_t{address} + payload - last + NXPSerialClass::CopyLength(last);
}

std::string block_text(const char* pattern, size_t number, uint32_t address) {
  char text[160];
  snprintf(text, sizeof text, pattern, number, address);
  return text;
}

}  // namespace

std::vector<BirdBlock> LpcBlocksToWrite(const BirdFile& file) {
  std::vector<BirdBlock> blocks;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
    // The first block whose payload is exactly four bytes is the end mark; it and every block
    // after it are left out.
    if (block.length - kAddressSize == kEndMarkPayload) break;
    blocks.push_back(block);
  }
  return blocks;
}

bool LpcVectorChecksumValid(const uint8_t* table, size_t length) {
  if (length < kVectorWords * 4) return false;
  // Both sums wrap modulo 2^32, and the table is accepted when either the full eight-word sum or
  // the sum without word 5 is zero.
  uint32_t all = 0, without_fifth = 0;
  for (size_t word = 0; word < kVectorWords; ++word) {
    const uint32_t value = little_endian(table + word * 4);
    all += value;
    if (word != kSkippedWord) without_fifth += value;
  }
  return all == 0 || without_fifth == 0;
}

std::string LpcImageDefect(const BirdFile& file) {
  const std::vector<BirdBlock> blocks = LpcBlocksToWrite(file);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const BirdBlock& block = blocks[i];
    const uint32_t payload = block.length - kAddressSize;
    if (block.address % kCopyAlignment != 0)
      return block_text("firmware block %zu at 0x%08X is not on a 256-byte boundary", i + 1, block.address);
    if (copied_end(block.address, payload) > kFlashEnd)
      return block_text("firmware block %zu at 0x%08X reaches beyond the chip's 512 KiB of flash", i + 1,
                        block.address);
    // Each block's data starts with its four-byte address, so the vector table begins right after
    // it.
    if (block.address == 0 && !LpcVectorChecksumValid(block.data + kAddressSize, payload))
      return "its vector table fails the chip's checksum once descrambled for this chip: the file was made "
             "for another chip, or not scrambled at all";
  }
  return "";
}
