#pragma once

// End-to-end runs of the real updater inside the test's own network
// namespace: simulated modules answering TCP/IP discovery on the namespace's
// veth address, our update server on 127.0.0.1, a fresh storage directory.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "ProcessRunner.h"
#include "SimTransports.h"
#include "TempDir.h"
#include "UpdateServer.h"

namespace tooltest {

using Bytes = std::vector<uint8_t>;

// What goes into a fixture BIRD file.
struct BirdSpec {
  uint32_t serial = 0;  // the info block's serial number
  std::string model = "HS-CTL4";
  std::string build = "1001";
  std::string version = "2.12.5";
  uint32_t address = 0x00010000;  // load address of the single firmware block
  Bytes firmware = BirdWriter::Pattern({0x11, 0x22, 0x33, 0x44, 0x55}, 700);
  int loader_blocks = 1;  // each of 300 bytes, one after the other
  uint8_t loader_flags = 0;
  uint8_t firmware_flags = 0;
  bool generic = false;  // carries serial-number patch addresses
  uint32_t serial_address = 0x00010010;
  uint32_t descriptor_address = 0x00010040;
};

Bytes MakeBird(const BirdSpec& spec);

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A module on TCP, listening and answering discovery on the veth address.
  std::shared_ptr<sim::Module> AddModule(sim::ModuleConfig config, sim::Faults faults = {});
  // A router module on TCP with modules behind it (their addresses set).
  std::shared_ptr<sim::Module> AddRouter(sim::ModuleConfig config,
                                         const std::vector<std::shared_ptr<sim::Module>>& behind);

  // The server's answers for a module: its builds (the last is the latest)
  // with the BIRD file of each.
  void PublishBuilds(uint32_t serial, const std::vector<std::pair<BirdSpec, std::string>>& builds,
                     const std::string& firmware_id = "fw-hs");
  // One build, given as the file's bytes, as the module's latest.
  void PublishBird(uint32_t serial, const std::string& build, const Bytes& bird);
  void PublishToken(uint32_t serial, const std::string& token);
  // The server's answer to a recovery query for a chip's fingerprint.
  void PublishRecovery(const std::array<uint32_t, 4>& fingerprint, uint32_t serial, uint32_t build);
  // Puts a file into the module's store directory, as a download would.
  void StoreFile(uint32_t serial, const std::string& name, const Bytes& bytes);
  void StoreSetting(uint32_t serial, const std::string& line);
  std::string StoreDir(uint32_t serial) const;
  std::string ReadStoreFile(uint32_t serial, const std::string& name) const;

  // Runs updater WORDS -i STORE -u URL (our server's unless given);
  // interrupted (SIGINT) once `interrupt_when` turns true; `env` adds
  // NAME=VALUE entries to its environment.
  testsupport::ProcessResult Run(std::vector<std::string> words, const std::string& url = "",
                                 const std::function<bool()>& interrupt_when = nullptr,
                                 const std::vector<std::string>& env = {});
  // The same on a terminal: what the terminal showed, both streams as one.
  std::string RunOnTerminal(std::vector<std::string> words, int* exit_code);
  // The same as another user (no root), who is given the store first.
  testsupport::ProcessResult RunAsUser(uid_t user, std::vector<std::string> words);

  static std::string Hex(uint32_t serial);

  testsupport::TempDir store_;
  testsupport::TempDir server_dir_;
  std::unique_ptr<UpdateServer> server_;
  std::vector<std::shared_ptr<sim::Module>> modules_;
  std::vector<std::unique_ptr<sim::TcpTransport>> transports_;
};

// The console's lines, without the banner.
std::vector<std::string> Lines(const std::string& text);

}  // namespace tooltest
