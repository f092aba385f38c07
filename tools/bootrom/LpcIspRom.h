#pragma once

// A simulated LPC17xx boot ROM speaking the serial in-system-programming
// dialogue, written from the chip's side: autobaud ("?", "Synchronized",
// the crystal), echo of everything received until "A 0", the commands U, A,
// B, W, R, P, E, C, G, I, J, K, M and N with the ISP return codes,
// UU-encoded data with a checksum every 20 lines answered OK or RESEND.
// 512 KiB of flash in 30 sectors (16 of 4 KiB, then 14 of 32 KiB), erased
// to 0xFF; 32 KiB of RAM at 0x10000000. A sector must be prepared before
// each erase or copy into it; copies are 256, 512, 1024 or 4096 bytes to
// 256-aligned flash, and, as in flash, can only clear bits.
//
// As the chip's autobaud does, the ROM keeps the rate it measured on the
// "?" until it is reset: bytes the host sends or expects at another rate
// are noise to both ends (a framing error reads as some byte with its top
// bit set).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bootrom {

struct LpcIspOptions {
  std::array<uint32_t, 4> device_id = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
  uint32_t part_id = 0x26013F37;  // an LPC1768, which is what hosts expect here
  uint8_t boot_major = 4, boot_minor = 1;
  // Busy time of the flash: per erase command (a real chip erases one
  // sector or several consecutive ones in about 100 ms), and more per
  // sector erased; per 256 bytes copied.
  int erase_ms = 0;
  int erase_ms_per_sector = 0;
  int copy_ms_per_256 = 0;
  // Faults: answer RESEND to `resend_count` checksum lines from the
  // `resend_from`th (counted from 1 over the whole session); fall silent
  // once this command letter has been received (0: never); answer this code
  // to a command letter instead of carrying it out.
  int resend_from = 0;
  int resend_count = 1;
  char silent_after = 0;
  std::map<char, int> forced_codes;
  // Fault: these lines answer N after its return code, instead of the four
  // identifier words (a chip, or line, that garbles them).
  std::vector<std::string> id_answer;
};

class LpcIspRom {
 public:
  using Sender = std::function<void(const std::string&)>;
  // The host's line rate now; without one the rate is never checked.
  using RateProbe = std::function<uint32_t()>;

  static constexpr uint32_t kFlashSize = 512 * 1024;
  static constexpr uint32_t kRamStart = 0x10000000;
  static constexpr uint32_t kRamSize = 32 * 1024;

  LpcIspRom(LpcIspOptions options, Sender send, RateProbe host_rate = nullptr);

  // One byte from the host, as it arrives.
  void Receive(uint8_t byte);

  std::vector<uint8_t> Flash();
  std::vector<uint8_t> Ram();
  // Every command line as received, in order ("W 268439552 4096").
  std::vector<std::string> Commands();
  // What the host sent during writes: data lines, and each checksum line's
  // value in order.
  int DataLines();
  std::vector<uint32_t> Checksums();
  bool Running();  // started with G
  uint32_t StartAddress();
  bool Echo();
  // The flash image and the commands, for a run that ends.
  bool WriteFlash(const std::string& path);
  bool WriteRecord(const std::string& path);

 private:
  enum class State { Autobaud, SyncWord, Crystal, Command, WriteData, WriteChecksum, ReadData, Running, Silent };

  bool RateMismatch();
  void Send(const std::string& text);
  void Line(const std::string& line);
  void Execute(const std::string& line);
  void Reply(int code, const std::string& more = "");
  int Unlock(const std::vector<std::string>& args);
  int SetEcho(const std::vector<std::string>& args);
  int SetBaud(const std::vector<std::string>& args);
  int BeginWrite(const std::vector<std::string>& args);
  int BeginRead(const std::vector<std::string>& args);
  int Prepare(const std::vector<std::string>& args);
  int Erase(const std::vector<std::string>& args);
  int Copy(const std::vector<std::string>& args);
  int Go(const std::vector<std::string>& args);
  int BlankCheck(const std::vector<std::string>& args, std::string* more);
  int Compare(const std::vector<std::string>& args, std::string* more);
  void WriteLine(const std::string& line);
  void WriteChecksum(const std::string& line);
  void SendReadBlock();
  void ReadAnswer(const std::string& line);
  uint8_t* Memory(uint32_t address, uint32_t count);
  bool SectorsPrepared(uint32_t first, uint32_t last);

  LpcIspOptions options_;
  Sender send_;
  RateProbe host_rate_;
  uint32_t locked_rate_ = 0;  // 0: still measuring
  uint32_t line_rate_ = 0;    // the host's rate as the line began
  std::mutex mutex_;
  State state_ = State::Autobaud;
  std::string line_;
  bool echo_ = true;
  bool unlocked_ = false;
  std::vector<bool> prepared_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  std::vector<std::string> commands_;
  uint32_t start_address_ = 0;
  int data_lines_ = 0;
  std::vector<uint32_t> checksums_;
  // A data transfer in progress (W or R).
  uint32_t transfer_address_ = 0;
  uint32_t transfer_count_ = 0;
  uint32_t block_start_ = 0;
  std::vector<uint8_t> block_;
  int block_lines_ = 0;
};

}  // namespace bootrom
