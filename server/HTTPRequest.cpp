/*
 * Performs one blocking HTTP GET with libcurl. GET builds the URL, configure applies the callback,
 * TLS checks and the time-outs from the static limits and trusted_certificates, and _rcv_data
 * appends each received chunk to the HTTPResponse that GET returns. Any libcurl failure becomes
 * std::runtime_error; an HTTP error status does not, and is left for callers to check.
 */
#include "HTTPRequest.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

#include "Log.h"

// Shared by every request; changes affect all later GET calls.
HTTPRequest::Limits HTTPRequest::limits;
std::string HTTPRequest::trusted_certificates;

namespace {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// libcurl write callback; returning the full size * count tells libcurl every byte was taken,
// while any other value would make it abort the transfer.
size_t _rcv_data(char* data, size_t size, size_t count, void* user) {
  HTTPResponse* response = static_cast<HTTPResponse*>(user);
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n",
           static_cast<int>(size), static_cast<int>(count),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)),
           std::string(data, size * count).c_str());
  response->process(data, size * count);
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(size * count));
  return size * count;
}

// Sets the options one after another, stopping at the first failure.
CURLcode configure(CURL* curl, const std::string& url, HTTPResponse* response) {
  CURLcode code = CURLE_OK;
  // Once one option fails, later calls are skipped, so the first error code is the one returned.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_WRITEFUNCTION, _rcv_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(response));
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // https peers are checked against the system's certificate store.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  if (!HTTPRequest::trusted_certificates.empty()) set(CURLOPT_CAINFO, HTTPRequest::trusted_certificates.c_str());
  set(CURLOPT_SSL_VERIFYSTATUS, 0L);
  set(CURLOPT_CONNECTTIMEOUT, HTTPRequest::limits.connect_timeout_seconds);
  set(CURLOPT_LOW_SPEED_LIMIT, HTTPRequest::limits.low_speed_bytes_per_second);
  set(CURLOPT_LOW_SPEED_TIME, HTTPRequest::limits.low_speed_seconds);
  set(CURLOPT_NOSIGNAL, 1L);  // time-outs must not raise signals in a threaded program
  return code;
}

}  // namespace

std::string HTTPRequest::BuildURL(const std::string& base,
                                  const std::map<std::string, std::string>& query) {
  std::string url = base;
  if (!query.empty()) url += "?";
  // No escaping is done and a trailing '&' remains: base "b" with {op: hi, rv: 2} gives
  // "b?op=hi&rv=2&".
  for (const auto& [key, value] : query) url += key + "=" + value + "&";
  return url;
}

HTTPResponse HTTPRequest::GET(const std::string& base,
                              const std::map<std::string, std::string>& query) {
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("Could not create curl instance");
  HTTPResponse response(BuildURL(base, query));
  CURLcode code = configure(curl.get(), response.get_request(), &response);
  Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request().c_str());
  // Status is read only after a successful transfer; a 404 still reaches set_status and is
  // returned normally.
  if (code == CURLE_OK) code = curl_easy_perform(curl.get());
  long status = 0;
  if (code == CURLE_OK) code = curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
  response.set_status(status);
  return response;
}
