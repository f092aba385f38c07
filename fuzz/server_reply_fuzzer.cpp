// Arbitrary reply bodies through every operation's reply handling.
#include <cstdint>
#include <string>

#include "UpdateServerRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each handler below reads the same reply; the outputs are discarded, so only crashes and
  // sanitizer findings count.
  HTTPResponse reply("http://127.0.0.1/cgi/u?op=fuzz&");
  reply.set_status(200);
  reply.process(reinterpret_cast<const char*>(data), size);
  std::string build, firmware, base64, token;
  UpdateServerRequest::BuildMap builds;
  uint32_t serial = 0, number = 0;
  UpdateServerRequest::HandlePing(reply);
  UpdateServerRequest::HandleQueryBuild(reply, build, firmware);
  UpdateServerRequest::HandleGetBuild(reply, base64);
  UpdateServerRequest::HandleGetBuildList(reply, builds);
  // Sorts whatever HandleGetBuildList left in the map, including an empty one.
  UpdateServerRequest::SortBuildsByVersion(builds);
  UpdateServerRequest::HandleGetRecoveryInfo(reply, serial, number);
  UpdateServerRequest::HandleGetDeviceJWT(reply, token);
  return 0;
}
