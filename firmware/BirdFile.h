#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdBlock.h"

#include "aUEI.h"

namespace bird {
// Big-endian values as BIRD files store them (the module wire's order).
inline uint32_t GetInt(const uint8_t* bytes) { return aUEI_RetrieveInt(bytes); }
inline uint16_t GetShort(const uint8_t* bytes) { return aUEI_RetrieveShort(bytes); }
}  // namespace bird

// Raised when a file's decoded content would exceed kMaxContentSize: a sound
// file too large to take, not a damaged one.
class BirdFileTooLarge : public std::runtime_error {
 public:
  BirdFileTooLarge();
  // "its decoded content exceeds the limit of 64 MiB (67108864 bytes)"
  static std::string Reason();
};

// A BIRD firmware image, read whole into memory: a 6-byte header, then a
// zlib stream holding typed blocks (loaders, firmware, an information block,
// serial-number patch addresses). Queried and patched in memory only.
class BirdFile {
 public:
  enum BLOCK_TYPE : uint8_t {
    BLOCK_LOADER = 0,
    BLOCK_FIRMWARE = 1,
    BLOCK_SERIAL_OFFSETS = 2,
    BLOCK_INFO = 4,
    BLOCK_LOADER_START = 5,
  };

  static const uint8_t BIRD_FILE_SIGNATURE[4];
  static const uint8_t BIRD_FILE_VERSION[2];
  static const uint8_t BIRD_FILE_TYPE_MASK;
  static const uint8_t BIRD_FILE_FLAG_MASK;
  // Content beyond this size is refused rather than allocated.
  static constexpr size_t kMaxContentSize = 64u << 20;

  BirdFile() = default;
  // Loads the file; raises std::runtime_error("Failed to load bird data"),
  // or BirdFileTooLarge.
  explicit BirdFile(const std::string& path);
  BirdFile(BirdFile&&) noexcept = default;
  BirdFile& operator=(BirdFile&&) noexcept = default;
  BirdFile(const BirdFile&) = delete;
  BirdFile& operator=(const BirdFile&) = delete;

  bool Load();
  // The same from a whole file's bytes in memory (a download before it is
  // stored); the path stays as it is.
  bool LoadBytes(const uint8_t* bytes, size_t count);
  // Why the loaded image cannot go to a module (its content ends inside a
  // block, its block count is wrong, or it holds no firmware), or empty
  // when it can.
  std::string Defect() const;
  // The same for an image that only starts a loader in a chip's RAM: it
  // must load whole and hold a loader.
  std::string LoaderDefect() const;
  // Why the file at `path` cannot even be read as a file ("does not exist",
  // "is a directory", ...), or empty when it can.
  static std::string UnreadableReason(const std::string& path);
  // Header check only: "bird" and two non-zero version bytes.
  static bool VerifyFile(const std::string& path);
  // The same check on bytes in memory (a download before it is stored).
  static bool VerifyHeader(const uint8_t* bytes, size_t count);

  std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
  uint32_t GetSerialNumber() const;
  uint32_t GetBuild() const;
  std::string GetVersion() const;
  // The model field of the information block, without trailing blanks.
  std::string GetModel() const;
  bool ValidateSerialNumber(uint32_t serial) const;
  // True when `model` is a prefix of the file's model field.
  bool ValidateModel(const std::string& model) const;

  bool FindSerialNumberOffsets();
  // Patches the serial number (a little-endian word, and the digits of the
  // USB serial-number descriptor) into the firmware blocks.
  bool ReplaceSerialNumber(uint32_t serial);
  // Descrambles firmware payloads with a chip's 128-bit identifier.
  bool DecodeFirmwareBlocks(const uint32_t* key);

  // Maintenance operations.
  bool ReplaceVectorChecksum();
  bool ValidateData(const uint8_t* pattern, size_t length) const;
  bool DumpBlocks(BLOCK_TYPE type) const;

  // Steps of Load.
  bool ScanBlocks(uint8_t* content, uint32_t size);
  bool DecompressData(const uint8_t* compressed, size_t count);

  const std::string& Path() const { return path_; }
  uint32_t Signature() const { return signature_; }
  uint32_t Version() const { return version_; }
  uint32_t FileChecksum() const { return file_checksum_; }
  uint32_t BlockCount() const { return block_count_; }
  const std::vector<BirdBlock>& Blocks() const { return blocks_; }
  bool HasSerialOffsets() const { return has_serial_offsets_; }
  uint32_t SerialNumberAddress() const { return serial_number_address_; }
  uint32_t DescriptorAddress() const { return descriptor_address_; }
  const uint8_t* Content() const { return content_.get(); }
  uint32_t ContentSize() const { return content_size_; }

 private:
  std::string DefectFor(BLOCK_TYPE type, const char* missing) const;
  bool ReadWholeFile(std::vector<uint8_t>* bytes);
  const BirdBlock* InfoBlock() const;
  std::string InfoField(size_t offset, size_t length) const;

  std::string path_;
  uint32_t signature_ = 0;
  uint32_t version_ = 0;
  uint32_t file_checksum_ = 0;
  uint32_t block_count_ = 0;
  std::vector<BirdBlock> blocks_;
  bool has_serial_offsets_ = false;
  uint32_t serial_number_address_ = 0;
  uint32_t descriptor_address_ = 0;
  std::unique_ptr<uint8_t[]> content_;
  uint32_t content_size_ = 0;
  std::string scan_defect_;  // what ScanBlocks found wrong, empty when nothing
  bool too_large_ = false;   // the content would exceed kMaxContentSize
};
