#include "UpdateServer.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Base64.h"

namespace {

namespace fs = std::filesystem;

// A stalled reply still ends by itself eventually, so a forgotten server
// never holds a test run.
constexpr auto kLongestStall = std::chrono::seconds(120);

// Returns an empty string when the key is absent.
std::string param(const std::multimap<std::string, std::string>& params, const std::string& key) {
  const auto found = params.find(key);
  return found == params.end() ? "" : found->second;
}

// Reads the whole file as bytes and returns false only when it cannot be opened, so an empty file
// gives true and empty text.
bool read_file(const fs::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The encoder hands back a buffer plus its length, released here with free; a null result becomes
// an empty string.
std::string base64(const std::string& bytes) {
  size_t length = 0;
  char* encoded = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                &length);
  std::string text(encoded ? encoded : "", encoded ? length : 0);
  free(encoded);
  return text;
}

}  // namespace

// Without a certificate, Start serves plain HTTP.
UpdateServer::UpdateServer(std::string directory) : directory_(std::move(directory)) {}

// With a certificate, Start serves HTTPS, passing the certificate and key to the TLS server.
UpdateServer::UpdateServer(std::string directory, std::string certificate, std::string key)
    : directory_(std::move(directory)), certificate_(std::move(certificate)), key_(std::move(key)) {}

// Stopping here joins the listener thread before the members it uses are destroyed.
UpdateServer::~UpdateServer() { Stop(); }

int UpdateServer::Start(int port) {
  if (certificate_.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    auto secure = std::make_unique<httplib::SSLServer>(certificate_.c_str(), key_.c_str());
    // If the certificate or key cannot be loaded, Start fails with -1 before binding anything.
    if (!secure->is_valid()) return -1;
    server_ = std::move(secure);
  }
  // The target is recorded before the answer is computed, so a stalled op still shows up in
  // Requests().
  server_->Get("/cgi/u", [this](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request.target);
    }
    if (request_log_) fprintf(request_log_, "GET %s\n", request.target.c_str());
    const Reply reply = Answer(param(request.params, "op"), request.params);
    response.status = reply.status;
    response.set_content(reply.body, "text/plain");
  });
  // Port 0 asks for any free port and stores the one chosen; otherwise port_ is the requested
  // port, or -1 when binding fails.
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ < 0) return -1;
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop issued before the accept loop runs would be missed and leave the
  // loop running for ever: return only once it runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The port is returned even if the accept loop has not started after the roughly 5 s allowed
  // (5000 waits of 1 ms).
  return port_;
}

// stopping_ is set under the lock before notify_all, so a handler about to wait finds it already
// true and returns at once.
void UpdateServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
  // Resetting server_ means a second Stop, such as the one from the destructor, finds nothing to
  // stop or join.
  server_.reset();
}

std::string UpdateServer::BaseURL() const {
  return (certificate_.empty() ? "http://" : "https://") + std::string("127.0.0.1:") + std::to_string(port_) +
         "/cgi/u";
}

// A later call for the same op replaces the earlier fault.
void UpdateServer::SetFault(const std::string& op, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[op] = fault;
}

// A raw reply outranks any fault for its op: Answer returns this body with status 200 before
// checking faults.
void UpdateServer::SetRawReply(const std::string& op, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  raw_replies_[op] = body;
}

// Unknown names return false and leave *fault unchanged.
bool UpdateServer::ParseFault(const std::string& name, Fault* fault) {
  static const std::map<std::string, Fault> kNames = {
      {"none", Fault::None},           {"status500", Fault::Status500},
      {"notok", Fault::NotOk},         {"truncated", Fault::Truncated},
      {"notbase64", Fault::NotBase64}, {"stall", Fault::Stall},
  };
  const auto found = kNames.find(name);
  if (found == kNames.end()) return false;
  *fault = found->second;
  return true;
}

// Returns a copy, so callers can read it while handlers keep appending.
std::vector<std::string> UpdateServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void UpdateServer::WaitUntilStopped() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns when Stop runs or after kLongestStall (120 s), whichever comes first; the predicate
  // also absorbs spurious wake-ups.
  stopping_changed_.wait_for(lock, kLongestStall, [this] { return stopping_; });
}

// For example, sn=ABC gives <directory>/devices/ABC.
std::string UpdateServer::Device(const std::multimap<std::string, std::string>& params) const {
  return (fs::path(directory_) / "devices" / param(params, "sn")).string();
}

UpdateServer::Reply UpdateServer::Answer(const std::string& op,
                                         const std::multimap<std::string, std::string>& params) {
  // Both lookups are done under the lock, which is released before WaitUntilStopped because that
  // function locks mutex_ itself.
  Fault fault = Fault::None;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto raw = raw_replies_.find(op);
    if (raw != raw_replies_.end()) return {200, raw->second};
    const auto found = faults_.find(op);
    if (found != faults_.end()) fault = found->second;
  }
  if (fault == Fault::Status500) return {500, "internal error\n"};
  if (fault == Fault::NotOk) return {200, "error: refused\n"};
  if (fault == Fault::Stall) {
    WaitUntilStopped();
    return {200, ""};
  }

  const fs::path device = Device(params);
  std::string text;
  if (op == "hi") return {200, "ok\n"};
  if (op == "qu") {
    // The latest file holds two whitespace-separated fields, build then firmware; a missing field
    // becomes an empty line.
    if (!read_file(device / "latest", &text)) return {200, "error: unknown device\n"};
    std::istringstream fields(text);
    std::string build, firmware;
    fields >> build >> firmware;
    return {200, "ok\n" + build + "\n" + firmware + "\n"};
  }
  if (op == "builds") {
    if (!fs::is_directory(device)) return {200, "error: unknown device\n"};
    // A known device with no builds file still answers ok, with an empty list.
    if (!read_file(device / "builds", &text)) text.clear();
    return {200, "ok\n" + text};
  }
  if (op == "bird") {
    if (!read_file(device / (param(params, "bld") + ".bird"), &text))
      return {200, "error: unknown build\n"};
    std::string encoded = base64(text);
    // Only bird is affected by Truncated and NotBase64; Truncated keeps half the text plus one
    // character, so 100 characters become 51.
    if (fault == Fault::Truncated) encoded.resize(encoded.size() / 2 + 1);
    if (fault == Fault::NotBase64) encoded = "this is *not* base64!";
    return {200, "ok\n" + encoded + "\n"};
  }
  if (op == "fix") {
    std::string fingerprint = param(params, "fp");
    // Spaces in fp become dashes to form the file name, so "ab cd" looks up recovery/ab-cd.
    for (char& c : fingerprint)
      if (c == ' ') c = '-';
    if (!read_file(fs::path(directory_) / "recovery" / fingerprint, &text))
      return {200, "error: unknown chip\n"};
    std::istringstream fields(text);
    std::string serial, build;
    fields >> serial >> build;
    return {200, "ok\n" + serial + "\n" + build + "\n"};
  }
  if (op == "ent_jwt") {
    // The token file is passed through unchanged after the ok line.
    if (!read_file(device / "jwt", &text)) return {200, "error: no token\n"};
    return {200, "ok\n" + text + "\n"};
  }
  return {200, "error: unknown operation\n"};
}
