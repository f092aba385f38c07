/*
 * Drives each UpdateServerRequest operation against an in-process UpdateServer rooted in a
 * temporary directory, and checks three things: the request path the server recorded, the values
 * delivered and the debug lines captured from DEBUG_ServerComm. The fixture starts the server in
 * SetUp and stops it in TearDown. Each test either lays out device files under devices/<serial>
 * for the server to answer from, or overrides one operation's reply with SetRawReply or SetFault.
 * Version sorting, version splitting and Base64 are checked without a server. HTTPRequest::limits
 * is process-wide, so tests that shorten it put the saved copy back.
 */
#include "UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Base64.h"
#include "BirdWriter.h"
#include "HTTPRequest.h"
#include "Log.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "UpdateServer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;

class UpdateServerRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server_.Start(), 0);
    url_ = server_.BaseURL();
  }
  void TearDown() override { server_.Stop(); }

  fs::path Device(const char* serial) {
    const fs::path dir = temp_.path() / "devices" / serial;
    fs::create_directories(dir);
    return dir;
  }
  static void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Requests() holds each received path in order; back() is the latest, so it needs at least one
  // request first.
  std::string LastRequest() const { return server_.Requests().back(); }

  TempDir temp_;
  UpdateServer server_{temp_.str()};
  std::string url_;
  LogCapture log_{DEBUG_ServerComm};
};

TEST_F(UpdateServerRequestTest, QueryBuildSendsTheExactURL) {
  WriteText(Device("001A2B3C") / "latest", "1234 FW-7\n");
  std::string build, firmware;
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(0x1A2B3C, build, firmware, url_.c_str()));
  // The serial goes out as eight upper-case hex digits, zero-padded (0x1A2B3C becomes 001A2B3C),
  // with each parameter followed by "&".
  EXPECT_EQ(LastRequest(), "/cgi/u?op=qu&sn=001A2B3C&");
  EXPECT_TRUE(log_.Contains("GET(" + url_ + "?op=qu&sn=001A2B3C&)\n"));
  EXPECT_EQ(build, "1234");
  EXPECT_EQ(firmware, "FW-7");
}

TEST_F(UpdateServerRequestTest, FirstLineAndEmptyLines) {
  const struct {
    const char* body;
    bool ok;
    const char* build;
    const char* firmware;
  } cases[] = {
      {"ok\n\n1234\n", true, "1234", "unset"},
      {"okay\n77\nfw\r\n", true, "77", "fw"},
      {"ok\r\n5\n\n\nfirm\rware\n", true, "5", "firm"},
      {"OK\n1\n2\n", false, "unset", "unset"},
      {"", false, "unset", "unset"},
      {"\n\nok", true, "unset", "unset"},
  };
  // The table shows the reply rules. The first non-empty line need only begin with lower-case
  // "ok", so "okay" passes and "OK" fails. Empty lines are skipped, so "\n\nok" succeeds. A value
  // ends at "\r", so "firm\rware" gives "firm". Outputs with no value keep their old text.
  for (const auto& c : cases) {
    server_.SetRawReply("qu", c.body);
    std::string build = "unset", firmware = "unset";
    EXPECT_EQ(UpdateServerRequest::QueryBuild(1, build, firmware, url_.c_str()), c.ok) << c.body;
    EXPECT_EQ(build, c.build) << c.body;
    EXPECT_EQ(firmware, c.firmware) << c.body;
  }
  // The failure line carries the full URL with serial 1 padded to 00000001.
  EXPECT_TRUE(log_.Contains("ServerCommClass: QueryBuild failed [" + url_ + "?op=qu&sn=00000001&]\n"));
}

TEST_F(UpdateServerRequestTest, BuildListAndItsOrder) {
  WriteText(Device("40F5849A") / "builds", "100;1.2.3\n101\n\n99;1.10.0\r\n100;9.9.9\nab\n");
  UpdateServerRequest::BuildMap builds = {{"stale", "x"}};
  ASSERT_TRUE(UpdateServerRequest::GetBuildList(0x40F5849A, builds, url_.c_str()));
  EXPECT_EQ(LastRequest(), "/cgi/u?op=builds&sn=40F5849A&");
  // A blank line and the "\r" are dropped. A line without ";" keeps an empty version. The repeated
  // build 100 keeps its first version 1.2.3. "ab" is left out, and the earlier "stale" entry is
  // not kept.
  const UpdateServerRequest::BuildMap expected = {{"100", "1.2.3"}, {"101", ""}, {"99", "1.10.0"}};
  EXPECT_EQ(builds, expected);
  const auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
  ASSERT_EQ(sorted.size(), 3u);
  // 1.10.0 sorts before 1.2.3 because the parts compare as numbers (10 > 2), not as text.
  EXPECT_EQ(sorted[0].first, "99");
  EXPECT_EQ(sorted[1].first, "100");
  EXPECT_EQ(sorted[2].first, "101");  // no version: after every parsed one
  EXPECT_TRUE(log_.Contains("GetBuildList processing entry: [100;1.2.3]\n"));
  EXPECT_TRUE(log_.Contains("GetBuildList [99][1.10.0]\n"));

  // A bare "ok" is a successful, empty list and clears the map.
  server_.SetRawReply("builds", "ok\n");
  EXPECT_TRUE(UpdateServerRequest::GetBuildList(0x40F5849A, builds, url_.c_str()));
  EXPECT_TRUE(builds.empty());

  // A reply that is not lines of text (binary after "ok") is a failure,
  // never a list to print.
  std::string binary = "ok\n100;1.2.3\n";
  // 37 and 256 share no factor, so i*37 wrapped to a byte runs through every value from 0 to 255,
  // control bytes included.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 37);
  server_.SetRawReply("builds", binary);
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(0x40F5849A, builds, url_.c_str()));
  // A failed reply still leaves the earlier list emptied.
  EXPECT_TRUE(builds.empty());
}

TEST(SortBuildsByVersion, IsAStrictOrderWhateverTheInput) {
  const UpdateServerRequest::BuildMap builds = {
      {"a", "1.2.259"}, {"b", "1.2.3"},  {"c", "x.y.z"}, {"d", "2.0.0"}, {"e", "2.0"},
      {"f", "0.0.1"},   {"g", "1..3"},   {"h", " 3.1.0"}, {"i", ""},     {"j", "1.2.3.4"},
  };
  const auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
  std::vector<std::string> order;
  for (const auto& [build, version] : sorted) order.push_back(build);
  // 1.2.259 and 1.2.3 are equal in their low patch byte and keep build order;
  // unparseable versions come last in build order.
  EXPECT_EQ(order, (std::vector<std::string>{"h", "d", "a", "b", "f", "c", "e", "g", "i", "j"}));
}

TEST(SplitHelmspireVersion, ExactlyThreeParts) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(UpdateServerRequest::SplitHelmspireVersion("2.10.5"), (Parts{"2", "10", "5"}));
  // An empty middle part is kept; only the number of parts decides.
  EXPECT_EQ(UpdateServerRequest::SplitHelmspireVersion("1..3"), (Parts{"1", "", "3"}));
  EXPECT_TRUE(UpdateServerRequest::SplitHelmspireVersion("2.10").empty());
  EXPECT_TRUE(UpdateServerRequest::SplitHelmspireVersion("2.10.5.1").empty());
  EXPECT_TRUE(UpdateServerRequest::SplitHelmspireVersion("").empty());
}

TEST_F(UpdateServerRequestTest, GetBuildCarriesTheBirdFileAsBase64) {
  BirdWriter writer;
  writer.AddFirmware(0x1000, BirdWriter::Pattern({1, 2, 3}, 5000)).AddInfo("77", "2.12.4", 0x40F5849A, "HS-HUB4");
  const auto file = writer.File();
  writer.WriteFile((Device("40F5849A") / "77.bird").string());
  std::string encoded = "stale";
  ASSERT_TRUE(UpdateServerRequest::GetBuild(0x40F5849A, "FW-7", "77", encoded, url_.c_str(), false));
  // The parameters appear in key order, and no_calibration goes out as the text "false" or "true".
  EXPECT_EQ(LastRequest(), "/cgi/u?bld=77&fw=FW-7&no_cal=false&op=bird&sn=40F5849A&");
  size_t length = 0;
  unsigned char* decoded = base64_decode(encoded.c_str(), encoded.size(), &length);
  ASSERT_NE(decoded, nullptr);
  // Comparing the decoded bytes with writer.File() shows the .bird file arrives byte for byte; the
  // buffer from base64_decode is released with free.
  EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + length), file);
  free(decoded);

  // No 78.bird exists, so the result is not checked; the output goes from the earlier base64 text
  // to "".
  UpdateServerRequest::GetBuild(0x40F5849A, "FW-7", "78", encoded, url_.c_str(), true);
  EXPECT_EQ(LastRequest(), "/cgi/u?bld=78&fw=FW-7&no_cal=true&op=bird&sn=40F5849A&");
  EXPECT_EQ(encoded, "");
}

TEST_F(UpdateServerRequestTest, RecoveryInfoNumberBases) {
  const struct {
    const char* body;
    uint32_t serial, build;
  } cases[] = {
      {"ok\n40F5849A\n0x200\n", 0x40F5849A, 512},
      {"ok\n1a2b\n010\n", 0x1A2B, 8},
      {"ok\nFF\n99528558\n", 0xFF, 99528558},
  };
  const uint32_t fingerprint[4] = {1, 2, 3, 0xDEADBEEF};
  // The serial line is always read as hex ("FF" is 255), while the build line takes its base from
  // its prefix: "0x200" is 512, "010" is octal 8, and other text is decimal.
  for (const auto& c : cases) {
    server_.SetRawReply("fix", c.body);
    uint32_t serial = 0, build = 0;
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, serial, build, url_.c_str()));
    EXPECT_EQ(serial, c.serial) << c.body;
    EXPECT_EQ(build, c.build) << c.body;
  }
  // Each fingerprint word goes out as eight upper-case hex digits, and the words are joined by
  // "%20", an encoded space.
  EXPECT_EQ(LastRequest(), "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%20DEADBEEF&op=fix&");
}

TEST_F(UpdateServerRequestTest, RecoveryFromStoredFingerprint) {
  fs::create_directories(temp_.path() / "recovery");
  // A file named by the four fingerprint words joined with dashes holds "40F5849A 1234", which
  // must come back as serial 0x40F5849A and build 1234.
  WriteText(temp_.path() / "recovery" / "00000001-00000002-00000003-DEADBEEF", "40F5849A 1234\n");
  const uint32_t fingerprint[4] = {1, 2, 3, 0xDEADBEEF};
  uint32_t serial = 0, build = 0;
  ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, serial, build, url_.c_str()));
  EXPECT_EQ(serial, 0x40F5849Au);
  EXPECT_EQ(build, 1234u);
}

TEST_F(UpdateServerRequestTest, DeviceTokens) {
  const struct {
    const char* body;
    bool ok;
    const char* token;
  } cases[] = {
      {"ok\nhdr.payload.sig\n", true, "hdr.payload.sig"},
      {"ok\n.hdr..payload.sig\r\n", true, "hdr.payload.sig"},
      {"ok\nhdr.payload.sig.more\n", true, "hdr.payload.sig.more"},
      {"ok\nhdr.payload\n", false, ""},
      {"ok\nhdr.p.sig\n", false, ""},
      {"ok\nab\n", false, ""},
      {"ok\n", false, ""},
      {"ok\nhdr.pay\x01load.sig\n", false, ""},  // not token text: never printed
      {"ok\nh\xff\xfe.payload.sig\n", false, ""},
  };
  // The table shows the token rules. Leading dots are dropped, a doubled dot is collapsed and a
  // trailing "\r" is removed. Four parts pass and two fail, and "hdr.p.sig" fails as well. Any
  // control or non-ASCII byte fails. A failure always leaves the token empty.
  for (const auto& c : cases) {
    server_.SetRawReply("ent_jwt", c.body);
    std::string token;
    EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(0x40F5849A, token, url_.c_str()), c.ok) << c.body;
    EXPECT_EQ(token, c.token) << c.body;
  }
  EXPECT_EQ(LastRequest(), "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&");
}

TEST_F(UpdateServerRequestTest, PingAndFailures) {
  EXPECT_TRUE(UpdateServerRequest::ping(url_.c_str()));
  // ping sends op=hi together with rv=2.
  EXPECT_EQ(LastRequest(), "/cgi/u?op=hi&rv=2&");
  server_.SetFault("hi", UpdateServer::Fault::Status500);
  EXPECT_FALSE(UpdateServerRequest::ping(url_.c_str()));
  // The failure line holds the status and, in brackets, the reply body, here the fault's "internal
  // error" line.
  EXPECT_TRUE(log_.Contains("PING ==> [500] [internal error\n]\n"));
  server_.SetFault("qu", UpdateServer::Fault::Status500);
  std::string build, firmware;
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(1, build, firmware, url_.c_str()));
  EXPECT_TRUE(log_.Contains("QueryBuild ==> [500] [internal error\n]\n"));
  server_.SetFault("builds", UpdateServer::Fault::NotOk);
  UpdateServerRequest::BuildMap builds;
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(1, builds, url_.c_str()));
}

TEST_F(UpdateServerRequestTest, ConnectionRefused) {
  // After Stop nothing listens on the port, so the log carries the transfer's connect error
  // instead of a status.
  const std::string closed = url_;
  server_.Stop();
  EXPECT_FALSE(UpdateServerRequest::ping(closed.c_str()));
  EXPECT_TRUE(log_.Contains("ping ==> [Couldn't connect to server]\n")) << log_.Text();
}

TEST_F(UpdateServerRequestTest, StalledReplyIsAbandoned) {
  const HTTPRequest::Limits saved = HTTPRequest::limits;
  // Shortened so the stalled reply is abandoned well inside the 20-second bound checked below.
  HTTPRequest::limits.low_speed_seconds = 2;
  server_.SetFault("qu", UpdateServer::Fault::Stall);
  std::string build, firmware;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(1, build, firmware, url_.c_str()));
  const auto waited = std::chrono::steady_clock::now() - start;
  HTTPRequest::limits = saved;
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_TRUE(log_.Contains("QueryBuild ==> [Timeout was reached]\n")) << log_.Text();
}

TEST(Base64, Vectors) {
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& c : cases) {
    // length starts at 99 so the check shows base64_encode sets it, to 0 for empty input.
    size_t length = 99;
    char* encoded = base64_encode(reinterpret_cast<const unsigned char*>(c.plain.data()),
                                  c.plain.size(), &length);
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(std::string(encoded, length), c.encoded);
    // Both buffers carry a terminating zero one past the reported length.
    EXPECT_EQ(encoded[length], '\0');
    free(encoded);
    // Empty input encodes to "", but decoding "" is refused, so its round trip is skipped.
    if (c.encoded.empty()) continue;
    unsigned char* decoded = base64_decode(c.encoded.c_str(), c.encoded.size(), &length);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), c.plain);
    EXPECT_EQ(decoded[length], '\0');
    free(decoded);
  }
}

TEST(Base64, RefusedTexts) {
  // The refused texts cover a length not a multiple of four, a character outside the alphabet, "="
  // before the end, too much padding and a blank; null input is refused as well.
  for (const char* text : {"", "Zm9vY", "Zm9v!mFy", "Zg=a", "=Zg=", "Zm9v====", "Z===", "Zm 9"}) {
    size_t length = 0;
    EXPECT_EQ(base64_decode(text, strlen(text), &length), nullptr) << text;
  }
  size_t length = 0;
  EXPECT_EQ(base64_decode(nullptr, 4, &length), nullptr);
}

}  // namespace
