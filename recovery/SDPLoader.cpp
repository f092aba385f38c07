/*
 * Drives an i.MX boot ROM's serial download protocol through the one transport given to setLoader,
 * which the destructor deletes. Each command packet holds a report id, the command type twice and
 * a big-endian address, sometimes followed by a format byte and a big-endian count, and is padded
 * with zeros to 17 bytes. _ask writes a packet and collects the answer, and the transport's
 * getDataFromBuffer turns that answer into a word. writeLoader and getFingerprint first confirm
 * that the ROM answers a status command. writeLoader then streams the image in data reports, while
 * getFingerprint reads two fuse words with read-register commands.
 */
#include "SDPLoader.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "Log.h"

namespace {

constexpr size_t kCommandLength = 17;  // report id and the 16-byte command
constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr uint8_t kErrorStatus = 0x05, kWriteFile = 0x04, kJumpAddress = 0x0B, kReadRegister = 0x01;
constexpr uint8_t kFormat32 = 0x20;
// How long an answer is awaited, both after single commands and after the last image packet.
constexpr unsigned int kAnswerWaitMs = 100;
// The number of status commands tried before the ROM counts as not answering.
constexpr int kLivenessAttempts = 5;

// Most significant byte first; e.g. 0x401F4410 becomes 40 1F 44 10.
void put_big_endian(std::vector<uint8_t>& packet, unsigned int value) {
  packet.push_back(static_cast<uint8_t>(value >> 24));
  packet.push_back(static_cast<uint8_t>(value >> 16));
  packet.push_back(static_cast<uint8_t>(value >> 8));
  packet.push_back(static_cast<uint8_t>(value));
}

// Report id, the command type twice, the address; format and count follow.
std::vector<uint8_t> command(uint8_t type, unsigned int address) {
  // Seven bytes so far; _fillCommand pads them to the full command length.
  std::vector<uint8_t> packet = {kCommandReport, type, type};
  put_big_endian(packet, address);
  return packet;
}

}  // namespace

// Deletes only a transport that setLoader accepted; loader is null when none was.
SDPLoader::~SDPLoader() { delete loader; }

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
  // Refusing a second transport keeps the one this object owns from being replaced and lost.
  if (!transport || loader) return false;
  loader = transport;
  return true;
}

uint8_t SDPLoader::init() {
  if (!loader) return kNoTransport;
  return loader->init() ? kOk : kCannotOpen;
}

uint8_t SDPLoader::writeLoader(std::vector<uint8_t> image, unsigned int address) {
  if (!loader || !_isConnectionAlive()) return kNoAnswer;
  std::vector<uint8_t> packet;
  // The announced length is the image's full size, which the data reports below then deliver.
  _createWriteFilePacket(packet, address, static_cast<unsigned int>(image.size()));
  _printBuffer(packet);
  // The write result is only logged, not checked.
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(loader->writeData(packet)));
  int total = 0;
  int index = 0;
  for (size_t at = 0; at < image.size(); at += kMaxDataPerPacket, ++index) {
    std::vector<uint8_t> input;
    // A timeout of 0 takes only what is already waiting. Any bytes before the image is complete
    // mean the ROM answered early, so the transfer stops.
    if (loader->readData(input, 0) > 0) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return kInterrupted;
    }
    // The last packet may be short: 2500 bytes go as 1024, 1024 and 452, with index running 0 to
    // 2.
    const size_t n = std::min(kMaxDataPerPacket, image.size() - at);
    // The buffer is reused: the command bytes give way to the data report id, then up to 1024
    // image bytes, 1025 bytes in all.
    packet.assign(1, kDataReport);
    packet.insert(packet.end(), image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + n));
    const int written = loader->writeData(packet);
    total += written;
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
             static_cast<ssize_t>(written), total, index, static_cast<long>(at + n), static_cast<ssize_t>(packet.size()));
    // The ROM can no longer complete the image: sending the rest would only
    // delay the same answer.
    if (written < 0) return kNotCompleted;
  }
  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  std::vector<uint8_t> response;
  // One wait covers the answer to the whole image; success needs the completion word at offset 0.
  loader->readData(response, kAnswerWaitMs);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(response);
  if (_expectSuccess(response)) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return kOk;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return kNotCompleted;
}

// The started image does not speak the protocol: what comes back is not
// an answer.
void SDPLoader::startLoader(unsigned int address) {
  if (!loader) return;
  std::vector<uint8_t> packet;
  _createJumpPacket(packet, address);
  _printBuffer(packet);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(loader->writeData(packet)));
  std::vector<uint8_t> response;
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(loader->readData(response, kAnswerWaitMs)));
  _printBuffer(response);
}

// `id` is not cleared first, so callers start it at zero. A failed low read leaves `id` as it was;
// a failed high read leaves the low word already ORed in.
uint8_t SDPLoader::getFingerprint(unsigned long long& id) {
  if (!loader || !_isConnectionAlive()) return kNoAnswer;
  unsigned int low = 0, high = 0;
  if (!_readRegister(kFuseLowAddress, low)) return kMalformedRead;
  id |= low;
  if (!_readRegister(kFuseHighAddress, high)) return kMalformedRead;
  id |= static_cast<unsigned long long>(high) << 32;
  return kOk;
}

// A status or register command and its answer.
std::vector<uint8_t> SDPLoader::_ask(const std::vector<uint8_t>& packet) {
  // Always waits kAnswerWaitMs for the answer, which may come back empty.
  _printBuffer(packet);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(loader->writeData(packet)));
  Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", packet.size());
  std::vector<uint8_t> response;
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(loader->readData(response, kAnswerWaitMs)));
  _printBuffer(response);
  return response;
}

bool SDPLoader::_readRegister(unsigned int address, unsigned int& value) {
  std::vector<uint8_t> packet;
  _create4ByteReadRegisterPacket(packet, address);
  // The transport ORs into `value`, so it must start at zero, as getFingerprint's words do.
  return loader->getDataFromBuffer(_ask(packet), 0, value);
}

bool SDPLoader::_isConnectionAlive() {
  std::vector<uint8_t> packet;
  _createStatusPacket(packet);
  // Any answer of the transport's shape counts as alive; the status word itself is not compared.
  for (int attempt = 0; attempt < kLivenessAttempts; ++attempt)
    if (_expectResponse(_ask(packet))) return true;
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

void SDPLoader::_createStatusPacket(std::vector<uint8_t>& packet) {
  // A status command carries no address, format or count: everything after the type is zero.
  packet = command(kErrorStatus, 0);
  _fillCommand(packet);
}

void SDPLoader::_createWriteFilePacket(std::vector<uint8_t>& packet, unsigned int address, unsigned int length) {
  packet = command(kWriteFile, address);
  // kFormat32 is followed by the image length, big-endian.
  packet.push_back(kFormat32);
  put_big_endian(packet, length);
  _fillCommand(packet);
}

void SDPLoader::_createJumpPacket(std::vector<uint8_t>& packet, unsigned int address) {
  packet = command(kJumpAddress, address);
  _fillCommand(packet);
}

void SDPLoader::_create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, unsigned int address) {
  packet = command(kReadRegister, address);
  packet.push_back(kFormat32);
  // A count of 4 asks for one 32-bit word.
  put_big_endian(packet, 4);
  _fillCommand(packet);
}

void SDPLoader::_fillCommand(std::vector<uint8_t>& packet) {
  // Pads to 17 bytes but never shortens; e.g. a 12-byte write-file packet (3 + 4 + 1 + 4) gets 5
  // zeros.
  if (packet.size() < kCommandLength) packet.resize(kCommandLength, 0);
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& response) {
  unsigned int word = 0;
  return loader->getDataFromBuffer(response, 0, word) && word == kAck;
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& response) {
  unsigned int word = 0;
  return loader->getDataFromBuffer(response, 0, word);
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& response) {
  unsigned int word = 0;
  // True only when the first word equals kWriteComplete.
  return loader->getDataFromBuffer(response, 0, word) && word == kWriteComplete;
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    // Uppercase hex without zero padding, so 0x0B prints as "B "; four characters hold "FF " and
    // its terminator.
    snprintf(byte, sizeof byte, "%X ", b);
    text += byte;
  }
  Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}
