#pragma once

// The host side of an i.MX boot ROM's serial download protocol, over one
// transport that it owns: checks that the ROM answers, writes an image into
// the chip's memory, jumps to it, and reads the chip's unique identifier
// from its fuses. Every operation starts with the liveness check.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SDPLoader_Interface.h"

class SDPLoader {
 public:
  // Result codes.
  static constexpr uint8_t kOk = 0;
  static constexpr uint8_t kNoTransport = 1;
  static constexpr uint8_t kNoAnswer = 2;
  static constexpr uint8_t kInterrupted = 3;
  static constexpr uint8_t kNotCompleted = 4;
  static constexpr uint8_t kCannotOpen = 6;
  static constexpr uint8_t kMalformedRead = 7;

  static constexpr uint32_t kWriteComplete = 0x88888888;
  static constexpr uint32_t kAck = 0xF0F0F0F0;
  static constexpr uint32_t kFuseLowAddress = 0x401F4410;
  static constexpr uint32_t kFuseHighAddress = 0x401F4420;
  static constexpr size_t kMaxDataPerPacket = 1024;

  SDPLoader() = default;
  ~SDPLoader();
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes ownership; false (and the transport stays the caller's) when
  // `transport` is null or one is already set.
  bool setLoader(SDPLoader_Interface* transport);
  uint8_t init();
  uint8_t writeLoader(std::vector<uint8_t> image, unsigned int address);
  void startLoader(unsigned int address);
  // ORs fuse word 0x401F4410 into the low half of `id`, 0x401F4420 into
  // the high half.
  uint8_t getFingerprint(unsigned long long& id);

 private:
  bool _isConnectionAlive();
  void _createStatusPacket(std::vector<uint8_t>& packet);
  void _createWriteFilePacket(std::vector<uint8_t>& packet, unsigned int address, unsigned int length);
  void _createJumpPacket(std::vector<uint8_t>& packet, unsigned int address);
  void _create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, unsigned int address);
  void _fillCommand(std::vector<uint8_t>& packet);
  bool _expectAck(const std::vector<uint8_t>& response);
  bool _expectResponse(const std::vector<uint8_t>& response);
  bool _expectSuccess(const std::vector<uint8_t>& response);
  void _printBuffer(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> _ask(const std::vector<uint8_t>& packet);
  bool _readRegister(unsigned int address, unsigned int& value);

  SDPLoader_Interface* loader = nullptr;
};
