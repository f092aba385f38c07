#pragma once

// Modules answer a TCP/IP discovery request on one fixed port, and of
// several sockets bound to it only one receives each answer: two programs
// (or two runs of the tool) discovering at once take each other's answers.
// A turn makes them wait for each other, within a bound. It is held by a
// name in the abstract socket namespace, which belongs to the network
// namespace, as the port does, and goes with the process that holds it.
class DiscoveryTurn {
 public:
  // Waits up to `waitMs` for the turn; without it (a holder that never
  // lets go) the discovery goes on all the same.
  DiscoveryTurn(const char* name, int waitMs);
  ~DiscoveryTurn();
  DiscoveryTurn(const DiscoveryTurn&) = delete;
  DiscoveryTurn& operator=(const DiscoveryTurn&) = delete;

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
