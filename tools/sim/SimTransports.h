#pragma once

// The ways a simulated module is reached: a TCP listening socket (with the
// TCP/IP discovery responder), a pseudo-terminal carrying COBS frames, or an
// emulated USB device.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

 private:
  void Serve();
  // False when the module dropped the link (its loader started, or it rebooted).
  bool ServeClient(int fd);
  void Respond();
  bool Listen();

  std::shared_ptr<Module> module_;
  std::string address_;
  uint16_t port_;
  int listener_ = -1;
  int responder_ = -1;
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

 private:
  void Serve();
  void Send(const Packet& packet);

  std::shared_ptr<Module> module_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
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
  void Plug();
  void Reenumerate();
  void GreetOnce(fakeusb::FakeUsbDevice& device);

  std::shared_ptr<Module> module_;
  fakeusb::FakeUsbBus& bus_;
  uint16_t vendor_;
  std::mutex mutex_;
  fakeusb::FakeUsbDevice* device_ = nullptr;
  std::thread reenumeration_;
  std::atomic<bool> greeted_{false};  // since the device was plugged
  std::thread greeter_;
};

}  // namespace sim
