#pragma once

// The ways a simulated module is reached: a TCP listening socket (with the
// TCP/IP discovery responder), a pseudo-terminal carrying COBS frames, or an
// emulated USB device.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "PacketReader.h"
#include "SimModule.h"

namespace fakeusb {
class FakeUsbBus;
class FakeUsbDevice;
}  // namespace fakeusb

namespace sim {

class TcpTransport {
 public:
  // Listens on `address` (dotted text) and `port` (0: any free port).
  TcpTransport(std::shared_ptr<Module> module, const std::string& address, uint16_t port);
  ~TcpTransport();
  bool Start();
  void Stop();
  uint16_t port() const { return port_; }
  // Also answer TCP/IP discovery requests (multicast 232.2.2.2:9888).
  bool StartDiscoveryResponder();

  // For benchmarks: each restart's time with the port closed, and how soon
  // after the port reopened a host connected again.
  struct RestartTimes {
    double closed_for_ms;
    double found_after_ms;
    bool into_loader;
  };
  // The restarts since the last call that a host has come back from.
  std::vector<RestartTimes> TakeRestartTimes();

 private:
  void Serve();
  // False when the module dropped the link (its loader started, or it rebooted).
  bool ServeClient(int fd);
  void Restart(int fd);
  void NoteReturn();
  void ResetForgottenOnTraffic();
  void Respond();
  bool Listen();

  std::shared_ptr<Module> module_;
  std::string address_;
  uint16_t port_;
  int listener_ = -1;
  int responder_ = -1;
  std::vector<int> forgotten_;  // connections of a silent restart
  std::mutex restarts_mutex_;
  std::vector<RestartTimes> restarts_;
  // Set while the port is open again and nobody has connected yet.
  std::optional<std::chrono::steady_clock::time_point> reopened_at_;
  RestartTimes reopened_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::thread responder_thread_;
};

class SerialTransport {
 public:
  explicit SerialTransport(std::shared_ptr<Module> module);
  ~SerialTransport();
  // Opens a pseudo-terminal; the host opens path().
  bool Start();
  void Stop();
  const std::string& path() const { return path_; }
  // Line noise: one stray byte inside the next frame sent.
  void InjectStrayByte() { stray_byte_ = true; }

 private:
  void Serve();
  void Send(const Packet& packet);

  std::shared_ptr<Module> module_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stray_byte_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class UsbTransport {
 public:
  // `bus` must outlive the transport; the process runs under umockdev.
  UsbTransport(std::shared_ptr<Module> module, fakeusb::FakeUsbBus& bus, uint16_t vendor);
  ~UsbTransport();
  void Start();
  // Waits until a pending re-enumeration has finished.
  void Settle();

 private:
  struct OutWork {
    fakeusb::FakeUsbDevice* device = nullptr;
    std::shared_ptr<PacketReader> reader;
    Bytes data;
  };
  void Plug();
  void Reenumerate();
  void Work();
  void Handle(const OutWork& item);

  std::shared_ptr<Module> module_;
  fakeusb::FakeUsbBus& bus_;
  uint16_t vendor_;
  std::mutex mutex_;
  fakeusb::FakeUsbDevice* device_ = nullptr;
  std::thread reenumeration_;
  // OUT data waiting for the module, which works on its own thread.
  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  std::deque<OutWork> work_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace sim
