#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// Our stand-in for the update server: the single endpoint "/cgi/u" on
// 127.0.0.1, answering from a directory laid out as
//
//   devices/SSSSSSSS/latest      "BUILD FIRMWARE_ID"
//   devices/SSSSSSSS/builds      one "BUILD;VERSION" per line
//   devices/SSSSSSSS/BUILD.bird  the BIRD file of a build
//   devices/SSSSSSSS/jwt         the module's feature token
//   recovery/W0-W1-W2-W3         "SERIAL BUILD" for a chip fingerprint
//
// (SSSSSSSS and Wn as "%08X"). Any operation can be told to fail.
class UpdateServer {
 public:
  enum class Fault {
    None,
    Status500,   // HTTP 500
    NotOk,       // a first line that is not "ok"
    Truncated,   // BIRD reply cut in the middle of its base64 line
    NotBase64,   // BIRD reply that is not base64 at all
    Stall,       // accept the request, then send nothing until stopped
  };

  explicit UpdateServer(std::string directory);
  // Serves https with this certificate and key (PEM files) instead.
  UpdateServer(std::string directory, std::string certificate, std::string key);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Listens on 127.0.0.1:port (0 for any free port); returns the port, or
  // -1 when it cannot bind.
  int Start(int port = 0);
  void Stop();
  std::string BaseURL() const;

  // `op` is the request's op value: hi, qu, builds, bird, fix, ent_jwt.
  void SetFault(const std::string& op, Fault fault);
  static bool ParseFault(const std::string& name, Fault* fault);
  // Answer `op` with exactly this body (status 200), whatever is stored.
  void SetRawReply(const std::string& op, const std::string& body);
  // Request targets received so far, in order.
  std::vector<std::string> Requests() const;
  // Also write each request line to this stream (may be null).
  void SetRequestLog(FILE* log) { request_log_ = log; }

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  Reply Answer(const std::string& op, const std::multimap<std::string, std::string>& params);
  std::string Device(const std::multimap<std::string, std::string>& params) const;
  void WaitUntilStopped();

  std::string directory_;
  std::string certificate_, key_;  // empty: plain http
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = -1;
  FILE* request_log_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::map<std::string, Fault> faults_;
  std::map<std::string, std::string> raw_replies_;
  std::vector<std::string> requests_;
};
