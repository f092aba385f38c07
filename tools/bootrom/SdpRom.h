#pragma once

// A simulated i.MX RT boot ROM speaking the serial download protocol, written
// from the chip's side. Commands are 16-byte frames (multi-byte fields
// big-endian): ERROR_STATUS, WRITE_FILE, READ_REGISTER and JUMP_ADDRESS are
// carried out, anything else is answered with an error status. Every answer
// starts with the 4-byte security-mode word; a completed write ends with
// 0x88888888.
//
// Over a UART, frames are cut from the byte stream at fixed 16-byte steps
// and a partial frame is never dropped, however long the line stays idle; at
// a frame boundary the association bytes 23 45 45 23 are echoed. Over USB
// HID, a command is the payload of report 1, data come in report 2, and the
// ROM answers with report 3 (the security-mode word) and report 4 (64 bytes).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace bootrom {

using Bytes = std::vector<uint8_t>;

struct SdpRegion {
  uint32_t start;
  uint32_t size;
};

struct SdpRomOptions {
  uint32_t security_word = 0x56787856;  // an open part: HAB in development mode
  // The unique-ID fuse words at 0x401F4410 and 0x401F4420.
  uint32_t fuse_low = 0x2A1B3C4D;
  uint32_t fuse_high = 0x09172536;
  // Memory a write may fill: ITCM, DTCM and on-chip RAM.
  std::vector<SdpRegion> regions = {{0x00000000, 0x20000}, {0x20000000, 0x20000}, {0x20200000, 0x80000}};
  // Faults: never answer anything; end a completed write with this word
  // instead of 0x88888888; send one unsolicited byte (UART) or report (HID)
  // once this many data bytes of a write arrived (negative: never); add
  // this many bytes to (or cut them from) the end of every answer to this
  // command type (0: to every command); on HID the bytes added come as one
  // more report.
  bool silent = false;
  std::optional<uint32_t> completion_word;
  int stray_after_bytes = -1;
  int status_length_delta = 0;
  uint16_t malformed_command = 0;
};

struct SdpWrite {
  uint32_t address;
  Bytes bytes;
  bool accepted;  // inside one memory region
};

class SdpRom {
 public:
  enum class Link { Uart, Hid };
  // UART: bytes to the host; HID: one input report, its id first.
  using Sender = std::function<void(const Bytes&)>;

  static constexpr uint32_t kWriteComplete = 0x88888888;
  static constexpr uint32_t kStatusOk = 0xF0F0F0F0;
  static constexpr uint32_t kBadCommand = 0x0BAD0C0D;
  static constexpr uint32_t kBadAddress = 0x0BADADD4;
  static constexpr uint32_t kFuseLowAddress = 0x401F4410;
  static constexpr uint32_t kFuseHighAddress = 0x401F4420;

  SdpRom(SdpRomOptions options, Link link, Sender send);

  // UART: one byte as it arrives.
  void Receive(uint8_t byte);
  // HID: one output report as written, its id first.
  void ReceiveReport(const Bytes& report);

  // Runs once the ROM jumped to a written image, with its address.
  void OnJump(std::function<void(uint32_t)> started);

  std::vector<uint16_t> Commands();  // command types, in order
  std::vector<Bytes> Frames();       // the 16-byte commands, in order
  std::vector<size_t> DataPackets(); // HID: the length of each data report, its id included
  std::vector<SdpWrite> Writes();
  std::optional<uint32_t> JumpAddress();  // the last jump asked for
  bool Running();                         // jumped into a written image
  Bytes Memory(uint32_t address, uint32_t count);

 private:
  struct Command {
    uint16_t type;
    uint32_t address;
    uint8_t format;
    uint32_t count;
    uint32_t data;
  };
  void Execute(const Bytes& frame);
  void Data(const uint8_t* bytes, size_t count);
  void FinishWrite();
  void ReadRegister(const Command& command);
  void Jump(const Command& command);
  void Answer(const Bytes& payload);
  int LengthDelta() const;
  void SendStatus(uint32_t word);
  void Stray();
  int RegionOf(uint32_t address, uint32_t count) const;  // index of the region holding it all, or -1
  uint8_t ByteAt(uint32_t address) const;

  SdpRomOptions options_;
  Link link_;
  Sender send_;
  std::function<void(uint32_t)> started_;
  std::mutex mutex_;
  std::vector<Bytes> memory_;  // one per region
  Bytes frame_;
  bool writing_ = false;
  SdpWrite write_{};
  uint32_t write_count_ = 0;
  bool stray_sent_ = false;
  uint32_t error_status_ = kStatusOk;
  uint16_t command_ = 0;  // the one being answered
  std::vector<Bytes> frames_;
  std::vector<size_t> data_packets_;
  std::vector<SdpWrite> writes_;
  std::optional<uint32_t> jump_address_;
  bool running_ = false;
};

}  // namespace bootrom
