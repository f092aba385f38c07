// Who may drive a served module: on this host, processes of the user who
// serves it and of root; with CURVE, holders of an allowed key; and no
// misconfiguration leaves a server or a client in plain text in silence.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "FdCapture.h"
#include "ProcessRunner.h"
#include "ServerFixture.h"
#include "TempDir.h"
#include "aStreamClient.h"

// Passed to posix_spawn so that the simulator starts with this test process's environment.
extern char** environ;

namespace servertest {
namespace {

namespace fs = std::filesystem;

// Two non-root users that differ from each other and from root (0); the tests only rely on them
// being distinct.
constexpr uid_t kOwner = 65534;    // nobody
constexpr uid_t kStranger = 65533;

// Root (0) runs the words unchanged, since the test itself runs as root; any other user gets a
// setpriv prefix that sets real and effective uid and gid to that number and drops every
// supplementary group. Example: AsUser(65533, {"probe", "5"}) gives {"/usr/bin/setpriv",
// "--reuid=65533", "--regid=65533", "--clear-groups", "--", "probe", "5"}.
std::vector<std::string> AsUser(uid_t user, std::vector<std::string> words) {
  if (user == 0) return words;
  const std::string id = std::to_string(user);
  std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  command.insert(command.end(), words.begin(), words.end());
  return command;
}

// helmspire-sim as another user, serving its module on 127.0.0.1.
class ServingProcess {
 public:
  // Writes the config, spawns the simulator with its standard output on a pipe, and reads lines
  // until one names the served port; if the child ends first, fgets reaches end of file and port_
  // stays 0, which the tests assert against.
  ServingProcess(uid_t user, const fs::path& folder) {
    const std::string config = (folder / "served.conf").string();
    std::ofstream(config) << "[module]\ntransport = tcp\nserial = 40F5849A\nmodel = 12\naddress = 2\n"
                             "name = untouched\nlink_server = 127.0.0.1\n";
    // The folder is made by root; the serving user can only open served.conf inside it with read
    // and search rights for others.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> words = AsUser(user, {HELMSPIRE_SIM, config});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets fgets see end of file once the child's output closes,
    // instead of blocking forever.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256] = "";
    while (lines && port_ == 0 && fgets(line, sizeof line, lines)) {
      const char* colon = strrchr(line, ':');
      // The port is the number after the last colon of the first line containing " served "; a
      // line ending in ":40123" gives port_ 40123.
      if (strstr(line, " served ") && colon) port_ = static_cast<uint16_t>(atoi(colon + 1));
    }
    if (lines) fclose(lines);
  }
  // pid_ stays at or below 0 when spawning failed, so there is nothing to stop; otherwise SIGTERM
  // is followed by up to 100 non-blocking reaps 50 ms apart, about 5 s.
  ~ServingProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) aTime_MSSleep(50);
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The probe program gets the port as its first argument and runs as `user` for at most 30 s; only
// its standard output is returned, which the tests compare with "ok 1\n" or "ok 0\n".
std::string Probe(uid_t user, uint16_t port, std::vector<std::string> words) {
  words.insert(words.begin(), {LINK_CLIENT_PROBE, std::to_string(port)});
  const testsupport::ProcessResult result = testsupport::RunProcess(AsUser(user, words), std::chrono::seconds(30));
  return result.out;
}

// The name the module holds, read by root (always admitted).
std::string ModuleName(uint16_t port) {
  // Root is always admitted, so this read does not depend on the access rules being tested.
  RawClient root(port);
  root.Send(SystemGet(32));
  std::string name;
  while (std::optional<Bytes> reply = root.Receive(3000)) {
    // Bytes 0 to 4 of each reply are skipped and the last one is left out: its high bit (0x80)
    // says whether more of the name follows, as in the pooled packets of the routing tests.
    name.append(reply->begin() + 5, reply->end() - 1);
    if ((reply->back() & 0x80) == 0) break;
  }
  return name;
}

TEST(ServerAccess, ALocalServerAdmitsItsOwnerAndRootOnly) {
  ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
  testsupport::TempDir folder;
  ServingProcess served(kOwner, folder.path());
  ASSERT_NE(served.port(), 0) << "the simulator did not serve its module";
  const struct {
    const char* who;
    uid_t user;
    bool admitted;
  } cases[] = {
      {"another process of the owner", kOwner, true},
      {"root", 0, true},
      {"another user", kStranger, false},
  };
  for (const auto& c : cases) {
    // Each user is tried twice, through this library's client and as a raw ZeroMQ client, and both
    // must get the same verdict.
    SCOPED_TRACE(c.who);
    const std::string answered = c.admitted ? "ok 1\n" : "ok 0\n";
    EXPECT_EQ(Probe(c.user, served.port(), {"1", "8"}), answered) << "through this library's client";
    EXPECT_EQ(Probe(c.user, served.port(), {"raw"}), answered) << "as a plain ZeroMQ client";
  }
  // The stranger's rename must be refused and the name read back unchanged before the owner
  // renames it; reversed, "untouched" would no longer prove anything.
  EXPECT_EQ(Probe(kStranger, served.port(), {"name", "stranger"}), "ok 0\n");
  EXPECT_EQ(ModuleName(served.port()), "untouched") << "another user's packet reached the module";
  EXPECT_EQ(Probe(kOwner, served.port(), {"name", "renamed"}), "ok 1\n");
  EXPECT_EQ(ModuleName(served.port()), "renamed");
}

// Any local user, when the serving program says so in so many words.
TEST_F(ServerTest, ALocalServerMayAdmitAnyLocalUser) {
  StartModule(Config());
  server_ = aServer_Create(static_cast<int>(device_), 0, true);
  ASSERT_NE(server_, nullptr);
  // Admitting any local user is set before the start; afterwards the same call returns aErrBusy,
  // so the setting is fixed once the server runs.
  ASSERT_EQ(aServer_AdmitAnyLocalUser(server_, true), aErrNone);
  ASSERT_EQ(aServer_Start(server_), aErrNone);
  EXPECT_EQ(aServer_AdmitAnyLocalUser(server_, false), aErrBusy);
  aServer_GetPort(server_, &port_);
  EXPECT_EQ(Probe(kStranger, port_, {"raw"}), "ok 1\n");
}

TEST_F(ServerTest, NoCurveMisconfigurationFailsOpen) {
  testsupport::TempDir keys;
  fs::create_directories(keys.path() / "allowed");
  const std::string server_cert = MakeCertificate(keys.path() / "server");
  const std::string client_cert = MakeCertificate(keys.path() / "client");
  const std::string allowed = (keys.path() / "allowed").string();
  fs::create_directories(keys.path() / "public-only");
  const std::string public_only = (keys.path() / "public-only" / "server").string();
  // Copying only the public file NAME, without NAME_secret, gives a certificate that holds no
  // secret key.
  fs::copy_file(server_cert, public_only);
  const std::string exposed = MakeCertificate(keys.path() / "exposed");
  // Making the secret file readable by others must be refused, with advice naming the exact file
  // to chmod 600.
  chmod((exposed + "_secret").c_str(), 0644);

  StartModule(Config());
  StartServer();
  const struct {
    const char* name;
    std::function<aErr()> call;
    aErr expected;
    std::string says;
  } cases[] = {
      {"server: no allowed folder", [&] { return aLink_SetServerCurve(server_cert.c_str(), nullptr); }, aErrParam,
       "allowed clients"},
      {"client: no own certificate", [&] { return aStream_SetClientCurve(server_cert.c_str(), nullptr); }, aErrParam,
       "its own certificate"},
      {"one client: no own certificate",
       [&] {
         aStream* stream = nullptr;
         // Port 1 is never reached: with a non-empty server certificate and an empty own one,
         // check_client_certificates returns aErrParam before any socket is made.
         return aStream_CreateClientSecured(kLoopback, 1, server_cert.c_str(), "", &stream);
       },
       aErrParam, "its own certificate"},
      {"server: public key only", [&] { return aLink_SetServerCurve(public_only.c_str(), allowed.c_str()); },
       aErrConfiguration, "holds no secret key"},
      {"client: public key only", [&] { return aStream_SetClientCurve(server_cert.c_str(), public_only.c_str()); },
       aErrConfiguration, "holds no secret key"},
      {"server: secret readable by others", [&] { return aLink_SetServerCurve(exposed.c_str(), allowed.c_str()); },
       aErrConfiguration, "chmod 600 " + exposed + "_secret"},
      {"client: secret readable by others", [&] { return aStream_SetClientCurve(server_cert.c_str(), exposed.c_str()); },
       aErrConfiguration, "chmod 600 " + exposed + "_secret"},
      {"server: CURVE after the start", [&] { return aServer_SetCurve(server_, server_cert.c_str(), allowed.c_str()); },
       aErrBusy, "before the server starts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard error is captured per case, so each expected message must come from that case's
    // call alone.
    testsupport::FdCapture err(2, testsupport::FdCapture::Kind::Pipe);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_NE(err.Read().find(c.says), std::string::npos);
  }
  // The server that was refused its keys stays as it was: for this host's
  // users alone, which the plain client in this root process is.
  RawClient plain(port_);
  plain.Send(SystemGet(8));
  EXPECT_TRUE(plain.Receive(3000));
  // Two nulls turn authentication off, as before.
  EXPECT_EQ(aLink_SetServerCurve(nullptr, nullptr), aErrNone);
  EXPECT_EQ(aStream_SetClientCurve(nullptr, nullptr), aErrNone);
}

TEST_F(ServerTest, AServerForOtherHostsNeedsKeysOrPlainTextAskedFor) {
  in_addr interface{};
  inet_pton(AF_INET, "192.0.2.1", &interface);
  StartModule(Config());
  // Not local-only, with neither CURVE keys nor plain text asked for.
  server_ = aServer_Create(static_cast<int>(device_), interface.s_addr, false);
  ASSERT_NE(server_, nullptr);
  {
    testsupport::FdCapture err(2, testsupport::FdCapture::Kind::Pipe);
    EXPECT_EQ(aServer_Start(server_), aErrConfiguration);
    EXPECT_NE(err.Read().find("needs CURVE keys"), std::string::npos);
  }
  uint16_t port = 0;
  uint32_t used = interface.s_addr;
  // The older entry point with the same interface and no keys also refuses, returning 0 instead of
  // a port.
  EXPECT_EQ(aLink_CreateServer(device_, &port, &used, false), 0u);
  aServer_Destroy(&server_);
}

// Several authenticated servers in one process, each with its own folder
// of allowed clients.
TEST(ServerAccess, TwoAuthenticatedServersInOneProcess) {
  ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
  testsupport::TempDir keys;
  struct Served {
    std::string certificate, client;
    std::shared_ptr<sim::Module> module;
    std::unique_ptr<sim::TcpTransport> tcp;
    aLinkRef device = 0;
    aServer* server = nullptr;
    uint16_t port = 0;
  } served[2];
  for (int i = 0; i < 2; ++i) {
    Served& s = served[i];
    // Each server's allowed folder holds only its own client's public certificate, so a client is
    // admitted by exactly one of the two servers.
    const fs::path allowed = keys.path() / ("allowed" + std::to_string(i));
    fs::create_directories(allowed);
    s.certificate = MakeCertificate(keys.path() / ("server" + std::to_string(i)));
    s.client = MakeCertificate(keys.path() / ("client" + std::to_string(i)));
    fs::copy_file(s.client, allowed / "client");
    sim::ModuleConfig config;
    config.serial = 0x40F50000 + i;
    config.address = kModuleAddress;
    // Distinct models (10 and 11) show which module answered.
    config.model = static_cast<uint8_t>(10 + i);
    s.module = std::make_shared<sim::Module>(config);
    // Port 0 lets the transport pick a free port, read back through port().
    s.tcp = std::make_unique<sim::TcpTransport>(s.module, "127.0.0.1", 0);
    ASSERT_TRUE(s.tcp->Start());
    s.device = aLink_CreateTCPIP(config.serial, kLoopback, s.tcp->port());
    s.server = aServer_Create(static_cast<int>(s.device), 0, true);
    ASSERT_EQ(aServer_SetCurve(s.server, s.certificate.c_str(), allowed.c_str()), aErrNone);
    ASSERT_EQ(aServer_Start(s.server), aErrNone);
    aServer_GetPort(s.server, &s.port);
  }
  for (int client = 0; client < 2; ++client) {
    for (int server = 0; server < 2; ++server) {
      SCOPED_TRACE("client " + std::to_string(client) + " of server " + std::to_string(server));
      aStream* stream = nullptr;
      ASSERT_EQ(aStream_CreateClientSecured(kLoopback, served[server].port, served[server].certificate.c_str(),
                                            served[client].client.c_str(), &stream),
                aErrNone);
      aLinkRef link = aLink_Create(stream);
      uint8_t model = 0;
      const aErr asked = _aLink_GetModel(link, kModuleAddress, &model);
      // Matching pairs must reach their own module; crossed pairs must fail, since the other
      // server's folder lacks that client's key.
      if (client == server) {
        EXPECT_EQ(asked, aErrNone);
        EXPECT_EQ(model, 10 + server);
      } else {
        EXPECT_NE(asked, aErrNone) << "admitted with another server's key";
      }
      aLink_Destroy(&link);
    }
  }
  // Same order as ServerTest::TearDown: server, then its device link, then the transport.
  for (Served& s : served) {
    aServer_Destroy(&s.server);
    aLink_Destroy(&s.device);
    s.tcp->Stop();
  }
}

}  // namespace
}  // namespace servertest
