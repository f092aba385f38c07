#pragma once

// Another host on the test's network: helmspire-sim run in a second network
// namespace (run-in-peer-netns.sh), its modules at 192.0.2.2. Ended with
// SIGTERM, the simulator writes what each module received to
// PREFIX + SERIAL + ".dump".
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class PeerHost {
 public:
  // Waits for `lines` lines of the simulator's report (one per module and
  // one more per module it serves), at most 10 s.
  PeerHost(const std::string& peer_script, const std::string& simulator, const std::string& config,
           const std::string& dump_prefix, int lines);
  ~PeerHost();
  PeerHost(const PeerHost&) = delete;
  PeerHost& operator=(const PeerHost&) = delete;

  void Stop();
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  std::string output_;
};

// The bytes of the flash segment at `address` in a simulator's dump
// ("flash ADDRESS: XX XX ..."); empty when there is none.
std::vector<uint8_t> FlashInDump(const std::string& dump_path, uint32_t address);

}  // namespace testsupport
