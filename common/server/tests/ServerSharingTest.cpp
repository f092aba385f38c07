// Sharing a served module: client processes, authenticated clients, the
// client stream's own duties (interrupts, writes that cannot go).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "ProcessRunner.h"
#include "ServerFixture.h"
#include "TempDir.h"
#include "aStreamClient.h"

// posix_spawn takes the environment explicitly, so the child is given this process's own.
extern char** environ;

namespace servertest {
namespace {

TEST_F(ServerTest, TwoClientProcessesShareOneModule) {
  Serve(Config());
  constexpr int kRequests = 50;
  testsupport::ProcessResult results[2];
  // The second probe runs on its own thread so that both processes send at once and their requests
  // interleave at the server; each run is cut off after 60 s.
  std::thread second([&] {
    results[1] = testsupport::RunProcess(
        {LINK_CLIENT_PROBE, std::to_string(port_), std::to_string(kRequests), "9"}, std::chrono::seconds(60));
  });
  results[0] = testsupport::RunProcess(
      {LINK_CLIENT_PROBE, std::to_string(port_), std::to_string(kRequests), "8"}, std::chrono::seconds(60));
  second.join();
  for (const auto& result : results) {
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // Each probe counts only replies that answer its own option, so "ok 50" from both means no
    // reply crossed between the processes.
    EXPECT_EQ(result.out, "ok " + std::to_string(kRequests) + "\n");
  }
}

// CZMQ catches SIGINT for itself; a client process must still end on it.
TEST_F(ServerTest, AnInterruptReachesTheClientProcess) {
  Serve(Config());
  // The child's stdout goes into this pipe so that the interrupt is sent only after the probe has
  // printed "ready", once its client link is up.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string port = std::to_string(port_);
  char* argv[] = {const_cast<char*>(LINK_CLIENT_PROBE), const_cast<char*>(port.c_str()), const_cast<char*>("hold"),
                  nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, LINK_CLIENT_PROBE, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that dies before printing makes read return 0, and
  // the assertion fails instead of blocking.
  close(out[1]);
  char ready[8] = {};
  ASSERT_GT(read(out[0], ready, sizeof ready - 1), 0);
  close(out[0]);
  kill(pid, SIGINT);
  int status = 0;
  pid_t ended = 0;
  // Polls 50 times at 100 ms with WNOHANG, which gives about 5 s for the child to end.
  for (int i = 0; i < 50 && ended == 0; ++i) {
    aTime_MSSleep(100);
    ended = waitpid(pid, &status, WNOHANG);
  }
  // A child still running is killed and reaped, so none outlives the test.
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_NE(ended, 0) << "still running 5 s after the interrupt";
  // The probe must die by SIGINT itself. Reaching the end of its wait and exiting with code 3
  // fails here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
}

TEST_F(ServerTest, AuthenticatedServerAdmitsOnlyKnownClients) {
  testsupport::TempDir keys;
  std::filesystem::create_directories(keys.path() / "allowed");
  const std::string server_cert = MakeCertificate(keys.path() / "server");
  const std::string known = MakeCertificate(keys.path() / "known");
  const std::string stranger = MakeCertificate(keys.path() / "stranger");
  std::filesystem::copy_file(known, keys.path() / "allowed" / "known");  // the public half

  StartModule(Config());
  server_ = aServer_Create(static_cast<int>(device_), 0, true);
  ASSERT_NE(server_, nullptr);
  // A certificate path that does not exist is refused with aErrNotFound, and the server stays
  // unsecured for the real call below.
  EXPECT_EQ(aServer_SetCurve(server_, (keys.path() / "missing").c_str(), keys.str().c_str()), aErrNotFound);
  ASSERT_EQ(aServer_SetCurve(server_, server_cert.c_str(), (keys.path() / "allowed").c_str()), aErrNone);
  ASSERT_EQ(aServer_Start(server_), aErrNone);
  aServer_GetPort(server_, &port_);
  aServer_SetModel(server_, kModel);

  // The module's packet count is taken here, so the check after the loop shows whether any
  // rejected client's request got through.
  const uint64_t before = ModulePackets();
  for (const std::string& client : {stranger, std::string()}) {
    SCOPED_TRACE(client.empty() ? "plain client" : "unknown key");
    aStream* stream = nullptr;
    // The plain client passes an empty server key as well as an empty client key.
    ASSERT_EQ(aStream_CreateClientSecured(kLoopback, port_, client.empty() ? "" : server_cert.c_str(),
                                          client.c_str(), &stream),
              aErrNone);
    aLinkRef link = aLink_Create(stream);
    uint8_t model = 0;
    EXPECT_NE(_aLink_GetModel(link, kModuleAddress, &model), aErrNone);
    aLink_Destroy(&link);
  }
  EXPECT_EQ(ModulePackets(), before) << "a stranger's packet reached the module";

  // The known client's certificate applies to the one aLink_CreateClient call below. Nulls are
  // passed straight after.
  ASSERT_EQ(aStream_SetClientCurve(server_cert.c_str(), known.c_str()), aErrNone);
  aLinkRef link = aLink_CreateClient(kLoopback, port_, 0);
  aStream_SetClientCurve(nullptr, nullptr);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(link, kModuleAddress, &model), aErrNone);
  EXPECT_EQ(model, kModel);
  aLink_Destroy(&link);
}

// When the client's broker cannot take the writes (it is stuck handing the
// server's flood to a reader that never reads), a write reports failure
// instead of losing the packet in silence.
TEST(ClientStream, AWriteThatCannotBeQueuedFails) {
  zsock_t* flood = zsock_new(ZMQ_ROUTER);
  // Binding to port "*" makes zsock_bind return the port it chose, or -1 on failure.
  const int port = zsock_bind(flood, "tcp://127.0.0.1:*");
  ASSERT_GT(port, 0);
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateClient(kLoopback, static_cast<uint16_t>(port), &stream), aErrNone);
  const uint8_t hello[] = {2, 0};
  // The first write lets the ROUTER learn the client's identity frame, which it needs to address
  // the flood.
  ASSERT_EQ(aStream_Write(stream, hello, sizeof hello), aErrNone);
  zmsg_t* first = zmsg_recv(flood);
  zframe_t* identity = zmsg_pop(first);
  zmsg_destroy(&first);
  const uint8_t packet[] = {2, 4, 3, 8, 0, 12};
  for (int i = 0; i < 2000000; ++i) {
    zframe_t* to = zframe_dup(identity);
    zframe_t* frame = zframe_new(packet, sizeof packet);
    // With ZFRAME_DONTWAIT, frames beyond the socket's high-water mark are dropped instead of
    // blocking this loop. Nothing on the client side reads them.
    zframe_send(&to, flood, ZFRAME_MORE | ZFRAME_DONTWAIT);
    zframe_send(&frame, flood, ZFRAME_DONTWAIT);
    zframe_destroy(&to);
    zframe_destroy(&frame);
  }
  aErr result = aErrNone;
  const uint32_t start = aTime_GetMSTicks();
  // Writes stop at the first failure, after 2000000 writes, or after 30 s. The unsigned tick
  // difference stays correct across a wrap.
  for (int i = 0; i < 2000000 && result == aErrNone && aTime_GetMSTicks() - start < 30000; ++i)
    result = aStream_Write(stream, packet, sizeof packet);
  EXPECT_NE(result, aErrNone);
  aStream_Destroy(&stream);
  zframe_destroy(&identity);
  zsock_destroy(&flood);
}

}  // namespace
}  // namespace servertest
