// Serial transport over termios: raw and non-blocking throughout. A port
// that is no real UART (a pty master, a USB adapter that went away) ignores
// VMIN 0 and would block a read or write for ever.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string>

#include "aSerialSettings.h"
#include "aStream.h"
#include "aStreamSerialInternal.h"

namespace {

constexpr uint16_t kSerialTag = 0xBEEF;
// A port that takes no byte for this long is not going to.
constexpr int kWriteStallMs = 2000;

struct SerialRef {
  uint16_t check;
  int baud_index;
  std::string path;
  int fd;
  // saved holds the port's settings from before the open and is put back on delete; applied holds
  // the raw settings in force.
  termios saved;
  termios applied;
};

SerialRef* as_serial(void* reference) {
  SerialRef* serial = static_cast<SerialRef*>(reference);
  return (serial && serial->check == kSerialTag) ? serial : nullptr;
}

speed_t speed_of(int baud_index) {
  static const speed_t kSpeeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  // An index outside 0..7 gives B0.
  return (baud_index >= 0 && baud_index < 8) ? kSpeeds[baud_index] : B0;
}

aErr open_port(SerialRef* serial, int parity, int data_bits, int stop_bits) {
  serial->fd = open(serial->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (serial->fd < 0) {
    if (errno == ENOENT) return aErrNotFound;
    return errno == EACCES ? aErrPermission : aErrIO;
  }
  // If this fails, fd stays open and serial_open closes it.
  if (tcgetattr(serial->fd, &serial->saved) != 0) return aErrIO;
  termios& t = serial->applied;
  t = serial->saved;
  // c_cflag is replaced entirely: receiver on, modem lines ignored, even parity when parity is
  // nonzero, CS7 for dataBits 1 and two stop bits for stopBits 1. For example, parity 1 with
  // dataBits 0 and stopBits 0 gives CREAD|CLOCAL|PARENB|CS8.
  t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (data_bits == 1 ? CS7 : CS8) |
              (stop_bits == 1 ? CSTOPB : 0);
  t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
  t.c_oflag = 0;
  t.c_lflag = 0;
  // VMIN and VTIME of 0, together with O_NONBLOCK, make a read return at once.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  const speed_t speed = speed_of(serial->baud_index);
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 ||
      tcsetattr(serial->fd, TCSANOW, &t) != 0 || tcflush(serial->fd, TCIOFLUSH) != 0)
    return aErrIO;
  // The settings are remembered only after they have been applied. The result is ignored, so when
  // the table is full only serial_delete restores the port.
  aSerialSettings_Remember(serial->fd, &serial->saved);
  return aErrNone;
}

}  // namespace

aErr serial_get(uint8_t* byte, void* reference) {
  SerialRef* serial = as_serial(reference);
  if (!serial) return aErrParam;
  const ssize_t n = read(serial->fd, byte, 1);
  if (n == 1) return aErrNone;
  // Nothing available, whether 0 bytes or EAGAIN, is aErrNotReady; any other failure is aErrIO.
  if (n == 0 || errno == EAGAIN) return aErrNotReady;
  return aErrIO;
}

aErr serial_write(const uint8_t* bytes, size_t length, void* reference) {
  SerialRef* serial = as_serial(reference);
  if (!serial) return aErrParam;
  using Clock = std::chrono::steady_clock;
  Clock::time_point progress = Clock::now();
  while (length > 0) {
    const ssize_t n = write(serial->fd, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      progress = Clock::now();
      continue;
    }
    // After EAGAIN, EINTR or a zero-byte write, the loop waits up to 10 ms for POLLOUT and tries
    // again.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
    if (Clock::now() - progress >= std::chrono::milliseconds(kWriteStallMs)) return aErrTimeout;
    pollfd p{serial->fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  // tcdrain returns once all output has been transmitted, so aErrNone means the bytes left the
  // port.
  return tcdrain(serial->fd) == 0 ? aErrNone : aErrIO;
}

aErr serial_put(uint8_t byte, void* reference) { return serial_write(&byte, 1, reference); }

aErr serial_wait(void* reference, int ms) {
  SerialRef* serial = as_serial(reference);
  if (!serial) return aErrParam;
  pollfd p{serial->fd, POLLIN, 0};
  // poll returns 1 only when input is readable; expiry and errors both count as aErrTimeout.
  return poll(&p, 1, ms) == 1 ? aErrNone : aErrTimeout;
}

aErr serial_delete(void* reference) {
  SerialRef* serial = as_serial(reference);
  if (!serial) return aErrParam;
  if (serial->fd >= 0) {
    // The settings are restored and dropped from the signal-time table before close, so RestoreAll
    // never touches a closed or reused descriptor.
    tcsetattr(serial->fd, TCSANOW, &serial->saved);
    aSerialSettings_Forget(serial->fd);
    close(serial->fd);
  }
  serial->check = 0;
  delete serial;
  return aErrNone;
}

aErr serial_open(const char* path, int baudIndex, int parity, int dataBits, int stopBits,
                 void** reference) {
  *reference = nullptr;
  // dataBits and stopBits must each be 0 or 1. Parity and baudIndex are not checked here.
  if (!path || (dataBits != 0 && dataBits != 1) || (stopBits != 0 && stopBits != 1)) return aErrParam;
  SerialRef* serial = new (std::nothrow) SerialRef{kSerialTag, baudIndex, path, -1, {}, {}};
  if (!serial) return aErrMemory;
  const aErr err = open_port(serial, parity, dataBits, stopBits);
  if (err != aErrNone) {
    if (serial->fd >= 0) close(serial->fd);
    delete serial;
    return err;
  }
  *reference = serial;
  return aErrNone;
}

aErr aStream_CreateSerial(const char* path, int baudIndex, int parity, int dataBits, int stopBits,
                          aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  void* serial = nullptr;
  const aErr err = serial_open(path, baudIndex, parity, dataBits, stopBits, &serial);
  if (err != aErrNone) return err;
  *stream = aStream_Create(serial_get, serial_put, serial_write, serial_delete, serial);
  if (!*stream) {
    // serial_delete restores the port's settings and closes it before the failure is reported.
    serial_delete(serial);
    return aErrMemory;
  }
  aStream_SetWaitReadable(*stream, serial_wait);
  return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* path, int baudIndex, int parity, int dataBits,
                                     int stopBits, aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  void* serial = nullptr;
  const aErr err = serial_open(path, baudIndex, parity, dataBits, stopBits, &serial);
  if (err != aErrNone) return err;
  // The serial functions become the inner transport of the COBS layer, which owns the port from
  // then on; serial_delete is called here only when that creation fails.
  const aErr made = aStream_CreateCobsEncoding(serial_get, serial_put, serial_write, serial_delete,
                                               serial, stream, serial_wait);
  if (made != aErrNone) serial_delete(serial);
  return made;
}
