#pragma once

// A simulated Helmspire module, written from the module's side of each
// exchange: it takes the packets the host sends and answers them. Transports
// (TCP, serial with COBS, emulated USB) deliver packets to Handle and carry
// the answers back. A router module forwards packets for the modules on its
// I2C network and answers I2C probes for their addresses.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

struct Packet {
  uint8_t address = 0;
  Bytes data;
};

// A packet to this address with no data asks the module to answer with an
// empty packet from its own address (the link's synchronisation).
constexpr uint8_t kSyncAddress = 173;

// The serial number a generic loader image enumerates with.
constexpr uint32_t kDefaultLoaderSerial = 0xEFCFADFA;

// How a restarting module leaves its TCP connection: with a reset, with an
// orderly close, or silently (the connection is simply forgotten; the
// module's new self resets it when the host next sends on it).
enum class Restart { Reset, Close, Silent };

struct ModuleConfig {
  uint32_t serial = 0x40F5849A;
  uint8_t model = 0x02;
  uint32_t version = 0x2F020C04;  // packed 2.12.4
  uint32_t build = 1000;
  std::string name = "Sim module";
  uint8_t address = 2;
  uint8_t router_address = 0;
  uint32_t protocol_features = 0;  // bit 31: pooled packets
  bool uei_bytes = false;          // update entity option 10 accepts UEI bytes
  uint8_t heartbeat_seconds = 0;   // 0: no heartbeats
  uint32_t load_base = 0x20000000;
  uint16_t block_size = 256;
  // After LOAD the loader comes back under the default loader serial number.
  bool loader_uses_default_serial = false;
  // Comes up running its loader, as one started in RAM by a boot ROM does;
  // REBOOT then starts the firmware it received.
  bool starts_in_loader = false;
  // What the module runs after a REBOOT.
  uint32_t next_build = 1001;
  uint32_t next_version = 0x2F020C05;
  Restart restart = Restart::Reset;
  // How long a restarting module's TCP port stays closed.
  int restart_ms = 300;
  // The chip's unique identifier, as system option 39 reports it by
  // sub-index 0 to 3.
  std::array<uint32_t, 4> chip_identifier = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
};

struct Faults {
  bool wrong_sum_once = false;
  bool drop_reply_once = false;   // the next DATA reply is not sent
  int wrong_count = 0;            // 0 never, 1 once, 2 always: DATA reports one byte fewer
  uint8_t prepare_status = 0;
  uint8_t write_status = 0;
  int64_t disconnect_after_firmware_bytes = -1;  // drop the link in the middle of the firmware
  int slow_reply_ms = 0;
  bool corrupt_byte_once = false;  // a stray odd byte before the next answer
  bool refuse_connections = false;
  bool silent_load = false;  // LOAD drops the link without answering
  // Once the loader runs (the firmware phase): PREPARE answers this status,
  // and the next WRITE fails once.
  uint8_t firmware_prepare_status = 0;
  bool firmware_write_fail_once = false;
  // The next synchronisation request is answered this much later.
  int sync_delay_once_ms = 0;
  // Every answer is sent twice.
  bool duplicate_replies = false;
  // An unrelated packet (an uptime report) goes out before every answer.
  bool unrelated_before_reply = false;
  // Before the next I2C read answer, a leftover answer of an earlier,
  // longer read of the same address.
  bool stale_i2c_answer_once = false;
  // Once this many firmware bytes arrived, the module freezes (answers
  // nothing, keeps its link) or vanishes (drops its link and never comes
  // back).
  int64_t freeze_after_firmware_bytes = -1;
  int64_t vanish_after_firmware_bytes = -1;
  // LOAD goes unanswered and the module never comes back.
  bool vanish_at_load = false;
  // INIT is answered without the load base.
  bool short_init_reply = false;
  // The next answer goes out this much later (the module keeps working on
  // it, and takes nothing else meanwhile).
  int late_reply_once_ms = 0;
};

// What a transport must do after an answer.
enum class LinkAction { None, Drop };

struct Counters {
  uint64_t packets = 0;
  uint64_t data_resends = 0;  // DATA packets whose count was refused
  uint64_t heartbeats_answered = 0;
  uint64_t sync_requests = 0;
  int route_to_me = -1;       // last value set, or -1
  int force_route = -1;       // last value, or -1
  std::vector<size_t> data_sizes;     // bytes of each accepted DATA packet
  std::vector<uint32_t> write_counts;  // count of each successful WRITE
  std::vector<uint8_t> i2c_probes;     // I2C addresses written to, in order
  std::vector<uint8_t> prepare_flags;  // the flags byte of each PREPARE
  uint64_t resets = 0;                 // system resets asked for
};

class Module {
 public:
  using Sender = std::function<void(const Packet&)>;

  explicit Module(ModuleConfig config);

  // Handles one packet from the host; answers go through `send`. Returns
  // what the transport must do with the link afterwards.
  LinkAction Handle(const Packet& packet, const Sender& send);

  // Router: a module at an even address on this module's I2C network.
  void AddSubModule(std::shared_ptr<Module> module);

  void SetFaults(const Faults& faults);
  // A device on this module's I2C bus (even address) and what it reads as.
  void SetI2CDevice(uint8_t address, Bytes contents);
  Faults GetFaults();
  ModuleConfig Config();
  // The serial number it currently enumerates with (changes after LOAD when
  // the loader uses the default one, and back after REBOOT).
  uint32_t CurrentSerial();
  bool RunningLoader();
  // Gone for good (a vanishing fault): its transports stop listening.
  bool Gone();
  // What a running loader says to a host that connects: [95, 2].
  std::optional<Packet> Greeting();
  Counters GetCounters();
  void CountHeartbeatAnswer();

  // Unsolicited packets (stream samples) go out through this sender, set
  // by the transport while a host is connected (null: none).
  void SetUnsolicitedSender(Sender sender);
  // Sends a packet from this module that nobody asked for; false when
  // nobody is connected.
  bool SendUnasked(const Bytes& data);
  // Sends a stream sample of the given type (1-3, 5-7) for an enabled
  // stream of (command, option, index); false when that stream is off or
  // nobody is connected.
  bool SendStreamSample(uint8_t command, uint8_t option, uint8_t index, uint8_t type,
                        uint32_t value, uint8_t subindex = 0, uint64_t timestamp = 0);
  bool StreamEnabled(uint32_t key);
  // Store slots and factory data, as the host left them.
  Bytes StoreSlot(uint8_t store, uint8_t slot);
  Bytes FactoryData(uint8_t area);

  // Flash as written by WRITE: the bytes at an address range, when all of
  // them were written; and every loader block received, in order.
  std::optional<Bytes> ReadFlash(uint32_t address, size_t length);
  std::vector<std::pair<uint32_t, Bytes>> FlashSegments();
  std::vector<std::pair<uint32_t, Bytes>> LoaderBlocks();
  // "address: hex bytes" per segment, then the loader blocks.
  bool DumpToFile(const std::string& path);

 private:
  enum class Phase { Application, LoaderReceive, LoaderRunning };

  void Reply(const Sender& send, Bytes data);
  void SystemEntity(const Packet& packet, const Sender& send);
  void SetName(const Packet& packet, const Sender& send);
  void ModuleInformation(const Packet& packet, const Sender& send);
  LinkAction UpdateEntity(const Packet& packet, const Sender& send);
  void UpdateBytes(const Packet& packet, const Sender& send);
  void I2C(const Packet& packet, const Sender& send);
  void SubindexedSystemValue(const Packet& packet, const Sender& send);
  void StoreSlots(const Packet& packet, const Sender& send);
  void Factory(const Packet& packet, const Sender& send);
  void Streams(const Packet& packet, const Sender& send);
  void FinishLoaderBlock();
  // Freezes or vanishes when the firmware bytes reach a fault's mark; true
  // when the module is no longer there to answer.
  bool StillThereAfterFirmwareBytes();
  void Commit(size_t count);
  bool SupportsUEI(uint8_t command, uint8_t option, uint8_t flags) const;
  uint32_t CurrentSerialLocked() const;

  std::mutex mutex_;
  ModuleConfig config_;
  Faults faults_;
  Counters counters_;
  Phase phase_ = Phase::Application;
  bool frozen_ = false;
  bool gone_ = false;
  std::map<uint8_t, std::shared_ptr<Module>> sub_modules_;
  // Update entity state.
  uint32_t prepared_address_ = 0;
  Bytes received_;         // since PREPARE, not yet written
  uint32_t running_sum_ = 0;  // since PREPARE or SUM
  uint64_t firmware_bytes_ = 0;
  bool loader_block_open_ = false;
  std::vector<std::pair<uint32_t, Bytes>> loader_blocks_;
  std::map<uint32_t, Bytes> flash_;
  Bytes uei_bytes_buffer_;
  uint8_t uei_bytes_sequence_ = 0;  // next expected
  Bytes name_buffer_;
  uint8_t name_sequence_ = 0;
  // Store slots: contents by (store, slot), open handles.
  struct OpenSlot {
    uint8_t store, slot, mode;
    size_t position;
  };
  std::map<std::pair<uint8_t, uint8_t>, Bytes> slots_;
  std::map<uint8_t, OpenSlot> handles_;
  uint8_t next_handle_ = 1;
  std::map<uint8_t, Bytes> i2c_devices_;
  std::map<uint8_t, Bytes> factory_;
  size_t factory_position_ = 0;
  std::map<uint32_t, bool> streams_;
  Sender unsolicited_;
};

}  // namespace sim
