#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a BIRD file holds and whether it can be used, as `updater -C` shows
// it. Built from the file alone; nothing is written.
struct BirdFileSummary {
  struct Block {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t address = 0;  // load address; 0 for blocks that have none
    uint32_t size = 0;     // bytes that go to the chip (payload without address), or the block's length
  };
  struct SerialOffsets {
    uint32_t serial_number_address = 0;
    uint32_t descriptor_address = 0;
  };

  std::string path;
  // Why the file cannot be used, or empty for a sound file: readable, with
  // a BIRD header, whole, and holding firmware or a loader.
  std::string defect;
  bool header_valid = false;
  bool loaded = false;  // the content decompressed: the fields below are read from it
  uint16_t format_version = 0;
  bool has_info = false;
  uint32_t build = 0;
  std::string version;
  uint32_t serial_number = 0;
  std::string model;
  uint32_t declared_block_count = 0;
  std::vector<Block> blocks;
  std::optional<SerialOffsets> serial_offsets;

  bool Sound() const { return defect.empty(); }
};

BirdFileSummary SummariseBirdFile(const std::string& path);

// "loader", "firmware", "serial offsets", "info", "loader start" or
// "unknown".
const char* BirdBlockTypeName(uint8_t type);
