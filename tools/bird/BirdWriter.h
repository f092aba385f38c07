#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The one writer of BIRD files in the project (fixtures, simulators, the
// demo): header "bird" + version bytes, then a zlib stream of the block
// count, the blocks and a checksum, every number big-endian.
class BirdWriter {
 public:
  using Bytes = std::vector<uint8_t>;

  // Loader and firmware blocks carry their load address before the payload.
  BirdWriter& AddLoader(uint32_t address, const Bytes& payload, uint8_t flags = 0);
  BirdWriter& AddFirmware(uint32_t address, const Bytes& payload, uint8_t flags = 0);
  // Four space-padded 16-character fields; `serial` is written as "%08X".
  BirdWriter& AddInfo(const std::string& build, const std::string& version, uint32_t serial,
                      const std::string& model);
  BirdWriter& AddSerialOffsets(uint32_t serial_address, uint32_t descriptor_address);
  BirdWriter& AddLoaderStart(uint32_t address);
  BirdWriter& AddBlock(uint8_t type, uint8_t flags, const Bytes& data);

  // Makes word 7 of the firmware block at address 0 (an LPC17xx vector
  // table, little-endian words) the two's complement of the sum of words 0
  // to 6, as the chip wants before it runs the image; fails when there is
  // no such block of at least 32 bytes.
  BirdWriter& SetLpcVectorChecksum();

  // Scrambles the firmware payloads for one chip, as recovery images come
  // from the update server: keyed by the chip's fingerprint words.
  BirdWriter& ScrambleFor(const std::array<uint32_t, 4>& fingerprint);

  // Deliberate faults for tests: another block count, bytes after the
  // checksum, other version bytes, content cut short before compression.
  BirdWriter& SetReportedCount(uint32_t count);
  BirdWriter& SetTrailing(const Bytes& bytes);
  BirdWriter& SetVersionBytes(uint8_t first, uint8_t second);
  BirdWriter& CutContent(size_t keep);

  // The uncompressed content and the whole file.
  Bytes Content() const;
  Bytes File() const;
  // False when the file cannot be written.
  bool WriteFile(const std::string& path) const;

  // Helpers for payloads.
  static Bytes Pattern(const Bytes& pattern, size_t size);
  static Bytes FromHex(const std::string& hex);

 private:
  struct Block {
    uint8_t type;
    uint8_t flags;
    Bytes data;
  };
  static constexpr uint8_t kFirmwareType = 1;
  Bytes Scrambled(const Bytes& data) const;

  std::vector<Block> blocks_;
  std::optional<std::array<uint32_t, 4>> scramble_key_;
  std::optional<uint32_t> reported_count_;
  Bytes trailing_;
  std::optional<size_t> cut_;
  uint8_t version_[2] = {0x01, 0x01};
};
