/*
 * Runs the updater binary against simulated modules reached over TCP and an update server whose
 * files live in a temporary directory. SetUp starts the server, AddModule and AddRouter start one
 * transport and discovery responder per module, the Publish methods write the server's per-device
 * files, and the Store methods write the updater's own store. Run, RunAsUser and RunOnTerminal
 * append the store and server arguments and launch the binary. TearDown stops every transport and
 * then the server.
 */
#include "ToolFixture.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tooltest {

namespace fs = std::filesystem;

namespace {

// The namespace's own address (tools/run-in-netns.sh).
constexpr const char* kNamespaceAddress = "192.0.2.1";

// Parent directories are created first, so writes into a device directory that does not exist yet
// succeed.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Loader blocks are 300 bytes each, placed back to back: block i starts at 0x20000000 + 300·i, so
// block 2 is at 0x20000258. Serial offsets are added only for generic images.
Bytes MakeBird(const BirdSpec& spec) {
  BirdWriter writer;
  for (int i = 0; i < spec.loader_blocks; ++i)
    writer.AddLoader(0x20000000 + 300 * i, BirdWriter::Pattern({0xA5, 0x5A}, 300), spec.loader_flags);
  writer.AddFirmware(spec.address, spec.firmware, spec.firmware_flags);
  writer.AddInfo(spec.build, spec.version, spec.serial, spec.model);
  if (spec.generic) writer.AddSerialOffsets(spec.serial_address, spec.descriptor_address);
  return writer.File();
}

// Eight uppercase, zero-padded hex digits, e.g. 0xABCD gives "0000ABCD"; the ninth byte holds the
// terminator.
std::string ToolTest::Hex(uint32_t serial) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

void ToolTest::SetUp() {
  // The variable must be exactly "1"; otherwise the test fails before it starts any server or
  // module.
  ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
  server_ = std::make_unique<UpdateServer>(server_dir_.str());
  ASSERT_GT(server_->Start(), 0);
}

void ToolTest::TearDown() {
  for (auto& transport : transports_) transport->Stop();
  server_->Stop();
}

std::shared_ptr<sim::Module> ToolTest::AddModule(sim::ModuleConfig config, sim::Faults faults) {
  auto module = std::make_shared<sim::Module>(config);
  module->SetFaults(faults);
  auto transport = std::make_unique<sim::TcpTransport>(module, kNamespaceAddress, 0);
  EXPECT_TRUE(transport->Start());
  EXPECT_TRUE(transport->StartDiscoveryResponder());
  transports_.push_back(std::move(transport));
  modules_.push_back(module);
  return module;
}

std::shared_ptr<sim::Module> ToolTest::AddRouter(sim::ModuleConfig config,
                                                 const std::vector<std::shared_ptr<sim::Module>>& behind) {
  // The model is always forced to 0x09, whatever the config says; each module in `behind` is then
  // attached as a sub-module of the router.
  config.model = 0x09;
  auto router = AddModule(config);
  for (const auto& module : behind) router->AddSubModule(module);
  return router;
}

// The builds file gets one "build;version" line per entry, in the given order. latest names the
// last entry together with firmware_id. An empty list writes an empty builds file and no latest
// file.
void ToolTest::PublishBuilds(uint32_t serial, const std::vector<std::pair<BirdSpec, std::string>>& builds,
                             const std::string& firmware_id) {
  const fs::path dir = server_dir_.path() / "devices" / Hex(serial);
  std::string list;
  for (const auto& [bird, version] : builds) {
    WriteBytes(dir / (bird.build + ".bird"), MakeBird(bird));
    list += bird.build + ";" + version + "\n";
  }
  WriteText(dir / "builds", list);
  if (!builds.empty()) WriteText(dir / "latest", builds.back().first.build + " " + firmware_id + "\n");
}

void ToolTest::PublishBird(uint32_t serial, const std::string& build, const Bytes& bird) {
  const fs::path dir = server_dir_.path() / "devices" / Hex(serial);
  // WriteBytes creates the device directory, so the append to builds that follows has a directory
  // to write into. Each published build is listed with version 1.0.0, and latest is overwritten to
  // name it.
  WriteBytes(dir / (build + ".bird"), bird);
  std::ofstream(dir / "builds", std::ios::app) << build << ";1.0.0\n";
  WriteText(dir / "latest", build + " fw-hs\n");
}

void ToolTest::PublishRecovery(const std::array<uint32_t, 4>& fingerprint, uint32_t serial, uint32_t build) {
  // The file's name is the four words in hex joined by hyphens, and its content is the serial and
  // the decimal build.
  const std::string name = Hex(fingerprint[0]) + "-" + Hex(fingerprint[1]) + "-" + Hex(fingerprint[2]) + "-" +
                           Hex(fingerprint[3]);
  WriteText(server_dir_.path() / "recovery" / name, Hex(serial) + " " + std::to_string(build) + "\n");
}

void ToolTest::PublishToken(uint32_t serial, const std::string& token) {
  WriteText(server_dir_.path() / "devices" / Hex(serial) / "jwt", token + "\n");
}

std::string ToolTest::StoreDir(uint32_t serial) const {
  return (store_.path() / "updater" / Hex(serial)).string();
}

void ToolTest::StoreFile(uint32_t serial, const std::string& name, const Bytes& bytes) {
  WriteBytes(fs::path(StoreDir(serial)) / name, bytes);
}

void ToolTest::StoreSetting(uint32_t serial, const std::string& line) {
  const fs::path path = fs::path(StoreDir(serial)) / ".settings";
  fs::create_directories(path.parent_path());
  // Lines are appended, so calling this twice with the same key leaves both lines in the file.
  std::ofstream(path, std::ios::app) << line << "\n";
}

std::string ToolTest::ReadStoreFile(uint32_t serial, const std::string& name) const {
  // A missing file yields an empty string.
  std::ifstream in(fs::path(StoreDir(serial)) / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every store entry and the store root are given to `user` so that the run without privileges can
// use them. setpriv sets the real and effective user and group and clears supplementary groups
// before running the updater.
testsupport::ProcessResult ToolTest::RunAsUser(uid_t user, std::vector<std::string> words) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(store_.path()))
    EXPECT_EQ(lchown(entry.path().c_str(), user, user), 0) << entry.path();
  EXPECT_EQ(chown(store_.path().c_str(), user, user), 0);
  const std::string id = std::to_string(user);
  std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                     UPDATER_PATH};
  words.insert(words.begin(), prefix.begin(), prefix.end());
  for (const std::string& word : {std::string("-i"), store_.str(), std::string("-u"), server_->BaseURL()})
    words.push_back(word);
  return testsupport::RunProcess(words, std::chrono::seconds(60));
}

testsupport::ProcessResult ToolTest::Run(std::vector<std::string> words, const std::string& url,
                                         const std::function<bool()>& interrupt_when,
                                         const std::vector<std::string>& env) {
  words.insert(words.begin(), UPDATER_PATH);
  // An empty url means the fixture's own server; the store and server arguments always follow the
  // caller's words.
  for (const std::string& word : {std::string("-i"), store_.str(), std::string("-u"), url.empty() ? server_->BaseURL() : url})
    words.push_back(word);
  return testsupport::RunProcess(words, std::chrono::seconds(60), env, interrupt_when);
}

// Runs the updater on a 40×120 pseudo-terminal and collects everything it writes. A child whose
// execv fails exits with 127.
std::string ToolTest::RunOnTerminal(std::vector<std::string> words, int* exit_code) {
  words.insert(words.begin(), UPDATER_PATH);
  for (const std::string& word : {std::string("-i"), store_.str(), std::string("-u"), server_->BaseURL()})
    words.push_back(word);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // A 100 ms poll timeout makes the loop check the 60-second deadline even while the updater is
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the terminal's other end closed: the run ended
    screen.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  if (pid > 0) {
    // The child is killed only if the deadline has passed; a failed fork, or a child that did not
    // exit normally, gives exit code -1.
    if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  *exit_code = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return screen;
}

// Lines that start with the "Updater (Version" banner are dropped, so tests can compare output
// without it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Updater (Version", 0) != 0) lines.push_back(line);
  return lines;
}

}  // namespace tooltest
