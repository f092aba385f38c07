/*
 * Exposes a simulated Module to a host over one of three links, each served by its own thread that
 * feeds received bytes through a PacketReader into Module::Handle and sends the answers back.
 * TcpTransport serves one client at a time; when Handle returns LinkAction::Drop it closes its
 * port for the configured restart time, ends the old connection in the module's restart mode and
 * records how long the port stayed closed. TcpTransport can also answer multicast discovery
 * requests on a second thread. SerialTransport frames each packet with a CRC-8 and COBS over a
 * pseudo-terminal. UsbTransport plugs a fake USB device, queues OUT data for a worker thread and
 * plugs a new device after a drop. Each transport installs the module's unsolicited sender while
 * its link is up, and the TCP and serial links send periodic heartbeats.
 */
#include "SimTransports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <utility>

#include "FakeUsb.h"
#include "PacketReader.h"
#include "cobs.h"
#include "crc8.h"

namespace sim {

namespace {

// Poll timeout of every serving loop; it bounds how long a loop takes to notice stopping_, a
// heartbeat falling due or a forgotten connection to reset.
constexpr int kPollMs = 50;
// Requests arrive on the group and port below; answers go to the requester's address on the reply
// port, not to the port the request came from.
constexpr uint16_t kDiscoveryPort = 9888;
constexpr uint16_t kDiscoveryReplyPort = 9889;
constexpr const char* kDiscoveryGroup = "232.2.2.2";

// Loops over partial sends until all bytes are out. MSG_NOSIGNAL turns a send to a closed peer
// into an error return rather than SIGPIPE; any error or zero-byte send gives false, and the bytes
// already sent stay sent.
bool send_all(int fd, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Heartbeats [0, s] every interval, s alternating between the two states.
class Heartbeat {
 public:
  // The first heartbeat falls due one full interval after construction, not at once.
  explicit Heartbeat(uint8_t seconds) : seconds_(seconds), next_(Now() + seconds * 1000) {}
  template <typename Send>
  void Tick(uint8_t address, Send&& send) {
    // Zero seconds turns heartbeats off. Example with 2 seconds: {0, 0} at about 2000 ms, {0, 1}
    // at 4000 ms, {0, 0} at 6000 ms; each due time counts from the tick that sent the previous
    // packet, so a late tick shifts the later ones.
    if (seconds_ == 0 || Now() < next_) return;
    next_ = Now() + seconds_ * 1000;
    send(Packet{address, {0, state_}});
    state_ ^= 1;
  }

 private:
  // Steady clock in milliseconds, so changes to the wall clock do not move heartbeats.
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  uint8_t seconds_;
  int64_t next_;
  uint8_t state_ = 0;
};

}  // namespace

TcpTransport::TcpTransport(std::shared_ptr<Module> module, const std::string& address, uint16_t port)
    : module_(std::move(module)), address_(address), port_(port) {}

// Stopping here joins both threads before the members they use are destroyed.
TcpTransport::~TcpTransport() { Stop(); }

// Listen runs first so that a bind failure reaches the caller and port() already holds the real
// port when Start returns.
bool TcpTransport::Start() {
  if (!Listen()) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

bool TcpTransport::Listen() {
  // SO_REUSEADDR lets a restart bind the same port again at once, while connections of the
  // previous listener may still linger.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  if (inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 4) != 0)
    return false;
  // With port 0 the kernel picks a free port; reading it back makes port() and the discovery reply
  // report the real one.
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  return true;
}

void TcpTransport::Stop() {
  // Threads are joined before their sockets close, so neither loop polls a closed descriptor. The
  // serving thread may still be inside Restart's sleeps when this is called. A second call finds
  // nothing to join and both descriptors at -1.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (responder_thread_.joinable()) responder_thread_.join();
  if (listener_ >= 0) close(listener_);
  if (responder_ >= 0) close(responder_);
  listener_ = responder_ = -1;
}

// Accepts one host at a time and serves it to the end before accepting the next; a later host
// waits in the listen backlog.
void TcpTransport::Serve() {
  while (!stopping_) {
    // Forgotten connections are checked here as well, so they get their reset even while no host
    // is being served.
    ResetForgottenOnTraffic();
    if (listener_ < 0) {  // a module that vanished
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    pollfd p{listener_, POLLIN, 0};
    // A timeout or poll error just starts the next round, which rechecks stopping_.
    if (poll(&p, 1, kPollMs) != 1) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Any accepted connection ends the wait timed since the last reopen, even one refused just
    // below.
    NoteReturn();
    if (module_->GetFaults().refuse_connections) {  // held by another program
      close(fd);
      continue;
    }
    // True means the host left or the transport is stopping; false means the module dropped the
    // link, and the connection goes to Restart instead of being closed here.
    if (ServeClient(fd)) {
      close(fd);
      continue;
    }
    Restart(fd);
  }
  for (int forgotten : forgotten_) close(forgotten);
}

// A module that restarts is unreachable for a moment: its port refuses
// connections until it is back (closed first, so that a host that sees the
// connection end is refused at once). How the old connection ends is the
// module's own way.
void TcpTransport::Restart(int fd) {
  // Timed from before the port closes, so closed_for_ms covers the close, the restart_ms sleep and
  // any Listen retries.
  const auto closed_at = std::chrono::steady_clock::now();
  close(listener_);
  listener_ = -1;
  switch (module_->Config().restart) {
    case sim::Restart::Reset: {
      // Linger on with a zero timeout makes close send a reset instead of the orderly close.
      const linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(fd);
      break;
    }
    case sim::Restart::Close:
      // Shutdown sends the orderly close in both directions before the descriptor is released.
      shutdown(fd, SHUT_RDWR);
      close(fd);
      break;
    case sim::Restart::Silent:
      // The connection stays open with nobody reading it, until ResetForgottenOnTraffic sees the
      // host send on it.
      forgotten_.push_back(fd);
      break;
  }
  // listener_ stays at -1, so Serve only sleeps from here on.
  if (module_->Gone()) return;  // its port stays closed for good
  std::this_thread::sleep_for(std::chrono::milliseconds(module_->Config().restart_ms));
  // Up to 50 attempts 20 ms apart, about one second, in case the port cannot be bound yet; each
  // failed Listen has opened a socket, closed before the next try. A stop request ends the retries
  // early.
  for (int attempt = 0; attempt < 50 && !stopping_ && !Listen(); ++attempt) {
    close(listener_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // found_after_ms stays 0 until NoteReturn fills it at the next accepted connection; into_loader
  // records whether the module came back running its loader.
  reopened_at_ = std::chrono::steady_clock::now();
  reopened_ = {std::chrono::duration<double, std::milli>(*reopened_at_ - closed_at).count(), 0,
               module_->RunningLoader()};
}

// Only the first connection after a reopen counts, since reopened_at_ is cleared here. Example:
// port reopened at t and a host connects at t + 35 ms, so found_after_ms is 35. Only restarts_ is
// read from other threads and needs the lock; reopened_at_ and reopened_ stay on the serving
// thread.
void TcpTransport::NoteReturn() {
  if (!reopened_at_) return;
  reopened_.found_after_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *reopened_at_).count();
  reopened_at_.reset();
  std::lock_guard<std::mutex> lock(restarts_mutex_);
  restarts_.push_back(reopened_);
}

std::vector<TcpTransport::RestartTimes> TcpTransport::TakeRestartTimes() {
  std::lock_guard<std::mutex> lock(restarts_mutex_);
  // Returns the list and leaves it empty, so each restart is reported once.
  return std::exchange(restarts_, {});
}

// The restarted module knows nothing of a connection it forgot: whatever
// the host sends there is answered with a reset.
void TcpTransport::ResetForgottenOnTraffic() {
  for (auto it = forgotten_.begin(); it != forgotten_.end();) {
    pollfd p{*it, POLLIN, 0};
    // A zero timeout only checks. POLLIN is also set when the host closed its end, and that
    // connection gets the reset too.
    if (poll(&p, 1, 0) != 1) {
      ++it;
      continue;
    }
    const linger reset{1, 0};
    setsockopt(*it, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(*it);
    // erase returns the next element, so the loop neither skips nor revisits one.
    it = forgotten_.erase(it);
  }
}

bool TcpTransport::ServeClient(int fd) {
  const int on = 1;
  // Nagle off, so each small packet leaves at once instead of waiting to be coalesced.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  PacketReader reader;
  // A new Heartbeat per connection: the first one goes out one interval after the host connects.
  Heartbeat heartbeat(module_->Config().heartbeat_seconds);
  bool open = true;
  // A failed send marks the connection closed; the loop then ends and ServeClient returns true, as
  // when the host leaves.
  const auto send = [&](const Packet& packet) { open = send_all(fd, WireBytes(packet)) && open; };
  // Packets the module sends on its own go straight to this socket from whichever thread calls the
  // sender; their send result is not checked.
  module_->SetUnsolicitedSender([fd](const Packet& packet) { send_all(fd, WireBytes(packet)); });
  // Unsolicited packets stop when this host goes.
  struct Unset {
    Module& module;
    ~Unset() { module.SetUnsolicitedSender(nullptr); }
  } unset{*module_};
  // A greeting, when the module has one, is the first thing the host reads.
  if (const std::optional<Packet> greeting = module_->Greeting()) send(*greeting);
  while (!stopping_ && open) {
    ResetForgottenOnTraffic();
    heartbeat.Tick(module_->Config().address, send);
    pollfd p{fd, POLLIN, 0};
    // Timeout or poll error: the next round still ticks the heartbeat and checks stopping_.
    if (poll(&p, 1, kPollMs) != 1) continue;
    uint8_t buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close by the host and negative a receive error; both end this client
    // normally.
    if (n <= 0) return true;
    // Bytes go in one at a time, so a packet may span several receives and one receive may hold
    // several packets; the reader keeps partial packets between receives.
    for (ssize_t i = 0; i < n && open; ++i) {
      const std::optional<Packet> packet = reader.Take(buffer[i]);
      // On a drop the rest of this buffer is discarded, and the Unset guard clears the unsolicited
      // sender before Restart runs.
      if (packet && module_->Handle(*packet, send) == LinkAction::Drop) return false;
    }
  }
  return true;
}

// The responder runs on a thread of its own, which Stop joins.
bool TcpTransport::StartDiscoveryResponder() {
  responder_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(responder_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // SO_REUSEPORT lets each TcpTransport in the process bind the discovery port and join the group,
  // so every module answers a request.
  setsockopt(responder_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound to any address rather than the group; the membership below uses INADDR_ANY to let the
  // kernel pick the interface.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(kDiscoveryPort);
  ip_mreq group{};
  inet_pton(AF_INET, kDiscoveryGroup, &group.imr_multiaddr);
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  if (bind(responder_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(responder_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
    return false;
  responder_thread_ = std::thread([this] { Respond(); });
  return true;
}

// A 16-byte request whose first byte is 1 gets the module's 16-byte reply,
// sent to the requester's address on the reply port.
void TcpTransport::Respond() {
  while (!stopping_) {
    pollfd p{responder_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) != 1) continue;
    // The buffer is larger than a request, so a longer datagram shows a length other than 16 and
    // is ignored.
    uint8_t request[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(responder_, request, sizeof request, 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
    // A module that is gone stays silent here too.
    if (n != 16 || request[0] != 1 || module_->Gone()) continue;
    // Config and serial are read per request, so the reply follows a serial that changed when the
    // loader started.
    const ModuleConfig config = module_->Config();
    const uint32_t serial = module_->CurrentSerial();
    uint8_t reply[16] = {};
    // Layout, all other bytes zero: address at 1, port at 2 and 3 and serial at 4 to 7, both least
    // significant byte first, model at 12. Example: port 0x1234 and serial 0x40F5849A give 34 12
    // and 9A 84 F5 40.
    reply[1] = config.address;
    reply[2] = static_cast<uint8_t>(port_);
    reply[3] = static_cast<uint8_t>(port_ >> 8);
    for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
    reply[12] = config.model;
    // The reply goes to the requester's address, but always to the reply port.
    from.sin_port = htons(kDiscoveryReplyPort);
    sendto(responder_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}

SerialTransport::SerialTransport(std::shared_ptr<Module> module) : module_(std::move(module)) {}

SerialTransport::~SerialTransport() { Stop(); }

bool SerialTransport::Start() {
  char name[256];
  termios raw;
  // Raw mode passes bytes unchanged in both directions, with no line editing or echo; name
  // receives the device path of the slave end.
  cfmakeraw(&raw);
  if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) return false;
  // Close-on-exec keeps child processes from holding either end.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  path_ = name;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void SerialTransport::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  // Cleared after the join but before master_ closes, since the sender writes to master_ through
  // Send.
  module_->SetUnsolicitedSender(nullptr);
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  master_ = slave_ = -1;
}

// One COBS frame per packet: wire bytes and CRC-8, encoded, then a zero.
void SerialTransport::Send(const Packet& packet) {
  Bytes frame = WireBytes(packet);
  // The CRC-8 of the wire bytes is appended before encoding, so the receiver checks it after
  // decoding.
  frame.push_back(crc8_create(frame.data(), frame.size()));
  // Sized two bytes over the frame, then shrunk to the length cobs_encode reports.
  Bytes encoded(frame.size() + 2);
  encoded.resize(cobs_encode(frame.data(), frame.size(), encoded.data()));
  // The extra byte lands right after the first COBS code byte, so the frame decodes wrongly or
  // fails its CRC at the receiver. The flag is cleared in the same step, so only one frame gets
  // it.
  if (stray_byte_.exchange(false)) encoded.insert(encoded.begin() + 1, 0x55);  // line noise
  encoded.push_back(0);
  (void)!write(master_, encoded.data(), encoded.size());
}

// Splits the host's bytes at zeros, each zero closing one COBS frame; bytes of an unfinished frame
// wait in frame for the next read.
void SerialTransport::Serve() {
  Bytes frame;
  Heartbeat heartbeat(module_->Config().heartbeat_seconds);
  const auto send = [this](const Packet& packet) { Send(packet); };
  module_->SetUnsolicitedSender(send);
  while (!stopping_) {
    heartbeat.Tick(module_->Config().address, send);
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) != 1) continue;
    uint8_t buffer[512];
    // On a read error n is negative and the loop below does nothing.
    const ssize_t n = read(master_, buffer, sizeof buffer);
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != 0) {
        frame.push_back(buffer[i]);
        continue;
      }
      // Decoding never lengthens, so the encoded length is enough room; the buffer is then shrunk
      // to what cobs_decode reports.
      Bytes decoded(frame.size());
      decoded.resize(cobs_decode(frame.data(), frame.size(), decoded.data()));
      // Cleared whatever the outcome, so a bad frame never spills into the next.
      frame.clear();
      // Frames under 3 decoded bytes, or whose last byte is not the CRC-8 of the rest, are dropped
      // with no answer; an empty frame from two zeros in a row is one of these.
      if (decoded.size() < 3 || !crc8_check(decoded.data(), decoded.size() - 1, decoded.back())) continue;
      decoded.pop_back();
      // A new reader per frame: a packet must lie wholly inside one frame, and a partial packet is
      // dropped with the reader.
      PacketReader reader;
      for (uint8_t byte : decoded)
        if (const std::optional<Packet> packet = reader.Take(byte)) module_->Handle(*packet, send);
    }
  }
}

UsbTransport::UsbTransport(std::shared_ptr<Module> module, fakeusb::FakeUsbBus& bus, uint16_t vendor)
    : module_(std::move(module)), bus_(bus), vendor_(vendor) {}

// stopping_ is set under work_mutex_ so the worker cannot test it and then miss the notify. Work
// returns as soon as it sees stopping_, so OUT work still queued is never handled. The
// reenumeration thread is joined before the unsolicited sender, which points at the device, is
// cleared.
UsbTransport::~UsbTransport() {
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  if (worker_.joinable()) worker_.join();
  Settle();
  module_->SetUnsolicitedSender(nullptr);
}

// The worker starts before the device is plugged, so OUT data has a consumer from the first
// transfer on.
void UsbTransport::Start() {
  worker_ = std::thread([this] { Work(); });
  std::lock_guard<std::mutex> lock(mutex_);
  Plug();
}

void UsbTransport::Settle() {
  // Only the latest reenumeration thread can be pending, since Reenumerate joins the one before
  // it.
  if (reenumeration_.joinable()) reenumeration_.join();
}

// Callers hold mutex_.
void UsbTransport::Plug() {
  // Each plug presents a new device with the model as product id and the current serial as serial
  // string, so a module running its loader under another serial shows that serial.
  fakeusb::DeviceIdentity identity;
  identity.vendor = vendor_;
  identity.product = module_->Config().model;
  char serial[9];
  // Eight uppercase hex digits and the terminator fill the buffer exactly: 0x40F5849A gives
  // "40F5849A".
  snprintf(serial, sizeof serial, "%08X", module_->CurrentSerial());
  identity.serial = serial;
  device_ = &bus_.Plug(identity);
  fakeusb::FakeUsbDevice* device = device_;
  if (module_->GetFaults().refuse_connections) device->FailClaim(EBUSY);  // held by another program
  // Unsolicited packets wait in this device's IN queue for the host's reads.
  module_->SetUnsolicitedSender([device](const Packet& packet) { device->QueueIn(WireBytes(packet)); });
  // A running loader greets its host as soon as its link is up: the
  // greeting waits in the IN endpoint for the host's first read.
  if (const std::optional<Packet> greeting = module_->Greeting()) device->QueueIn(WireBytes(*greeting));
  // One reader per plugged device, shared by all its OUT work items so a packet split over
  // transfers still joins up; a new plug starts a fresh reader and drops any partial packet.
  auto reader = std::make_shared<PacketReader>();
  // The handler runs on umockdev's thread and must not block: the module
  // itself works on its own thread, as a device's firmware does.
  device_->OnOut([this, reader](fakeusb::FakeUsbDevice& out_device, const Bytes& data) {
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      work_.push_back({&out_device, reader, data});
    }
    work_ready_.notify_one();
  });
}

// The only thread that takes work_, so this transport's Handle calls run one at a time, in arrival
// order.
void UsbTransport::Work() {
  for (;;) {
    OutWork item;
    {
      std::unique_lock<std::mutex> lock(work_mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      // Stopping wins over queued work.
      if (stopping_) return;
      item = std::move(work_.front());
      work_.pop_front();
    }
    // Handled outside the lock, so OUT callbacks can keep queuing meanwhile.
    Handle(item);
  }
}

// Answers to each packet are gathered and queued as one IN transfer. A drop is remembered but the
// rest of the transfer is still handled; the device goes only after the last byte, so with two
// packets in one transfer and the first dropping, both are answered first.
void UsbTransport::Handle(const OutWork& item) {
  bool drop = false;
  for (uint8_t byte : item.data) {
    const std::optional<Packet> packet = item.reader->Take(byte);
    if (!packet) continue;
    Bytes answers;
    const auto send = [&answers](const Packet& answer) {
      const Bytes wire = WireBytes(answer);
      answers.insert(answers.end(), wire.begin(), wire.end());
    };
    drop = module_->Handle(*packet, send) == LinkAction::Drop || drop;
    if (!answers.empty()) item.device->QueueIn(answers);
  }
  if (drop) Reenumerate();
}

void UsbTransport::Reenumerate() {
  if (reenumeration_.joinable()) reenumeration_.join();  // long finished: drops are far apart
  reenumeration_ = std::thread([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the answer go out
    // mutex_ keeps this unplug and the new plug from interleaving with a plug from Start.
    std::lock_guard<std::mutex> lock(mutex_);
    bus_.Unplug(*device_);
    if (module_->Gone()) return;  // never back
    // The device stays absent for 100 ms before a new one is plugged.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Plug();
  });
}

}  // namespace sim
