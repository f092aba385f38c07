/*
 * Updates many modules at once by spawning this same program once per module, each with that
 * module's options, and reading every child's output through non-blocking pipes. A
 * BatchTargetSearch finds the modules. Batch::Go starts children as targets arrive, up to the job
 * limit, and polls their pipes and both wake descriptors. It turns their lines into phase,
 * progress, retries and chosen build, then reaps children that have exited. On a terminal it
 * redraws a table; otherwise it prints one line per event. The InterruptCatcher turns a signal
 * into a flag and a wake byte, which makes Go stop every child.
 */
#include "ModuleBatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "BatchTargetSearch.h"
#include "PrintableText.h"
#include "ModuleConnection.h"
#include "aSerialNumber.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Concurrent children when params.jobs is zero.
constexpr uint32_t kDefaultJobs = 8;
// poll returns at least this often, so the stop grace and the redraw move on even when no child
// writes.
constexpr int kPollMs = 100;
// A module's run told to stop ends within milliseconds; one that does not
// is ended.
constexpr auto kStopGrace = std::chrono::seconds(10);
// Spawning the running executable itself keeps every child on the same binary, whatever PATH or
// argv[0] say.
constexpr const char* kSelf = "/proc/self/exe";
// Lines starting with the banner are dropped; the prefixes below are matched against each child
// line in Line.
constexpr const char* kBanner = "Updater (Version";
constexpr const char* kChosenBuild = "Updating firmware with build: ";
constexpr const char* kSkipped = ": skipped";
constexpr const char* kProgress = "Progress ";
constexpr const char* kRetry = "  Retry ";
// How a module's run, stopped in the middle of its firmware, says so.
constexpr const char* kInterruptedNotice = "Interrupted: the module's firmware may be half written";

// Set inside the handler and read in the loop, hence volatile sig_atomic_t.
volatile sig_atomic_t interrupted = 0;
// Self-pipe: the handler's byte makes poll in Wait return at once instead of waiting out kPollMs.
int wake_pipe[2] = {-1, -1};

// Only a flag store and write() happen here; the write end is non-blocking, so a full pipe drops
// the byte instead of blocking.
void on_interrupt(int) {
  interrupted = 1;
  const char byte = 0;
  (void)!write(wake_pipe[1], &byte, 1);
}

// One module's run: its process, its two output streams, what it said.
struct Run {
  size_t index = 0;
  pid_t pid = -1;
  int fds[2] = {-1, -1};  // its standard output, its standard error
  // Bytes after the last line feed, per stream, kept until the rest of the line arrives.
  std::string pending[2];
  Clock::time_point start;
  std::string phase = "starting";
  // -1 until a Progress line is seen; Running leaves the percentage out until then.
  int progress = -1;
  int retries = 0;
  // Build number read from the chosen-build line; 0 when no such line was seen.
  uint32_t chosen = 0;
  bool skipped = false;
  // Last line read from standard error, used as the failure reason.
  std::string last_error;
  bool stop_sent = false;
  // Time SIGINT was sent; after kStopGrace the child gets SIGKILL.
  Clock::time_point stop_time;
};

// Only TCPIP and NETWORK get their own word; any other transport is passed on as USB.
const char* transport_word(linkType transport) {
  switch (transport) {
    case TCPIP: return "TCP";
    case NETWORK: return "NETWORK";
    default: return "USB";
  }
}

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The options of this run that concern one module, as given.
std::vector<std::string> child_arguments(const Parameters& params, uint32_t serial) {
  // -d and -u are always passed; every other option goes only when given here, so the child falls
  // back to the same defaults.
  std::vector<std::string> words = {"updater"};
  if (params.commands.IsSet(GET_BUILD)) words.push_back("-G");
  if (params.commands.IsSet(UPDATE)) words.push_back("-U");
  words.insert(words.end(), {"-d", aSerialNumber_Text(serial), "-u", params.server_url});
  if (!params.storage_directory.empty()) words.insert(words.end(), {"-i", params.storage_directory});
  if (params.transport_given) words.insert(words.end(), {"-t", transport_word(params.transport)});
  if (!params.server_certificate.empty()) words.insert(words.end(), {"--server-cert", params.server_certificate});
  if (!params.client_certificate.empty()) words.insert(words.end(), {"--client-cert", params.client_certificate});
  if (params.router_serial_number != 0) words.insert(words.end(), {"-r", aSerialNumber_Text(params.router_serial_number)});
  if (!params.build.empty()) words.insert(words.end(), {"-b", params.build});
  if (params.override_checks) words.push_back("-OVERRIDE");
  // Loading of the UEI bytes is passed on only when it is off, as -m 0.
  if (!params.ueibytes_load) words.insert(words.end(), {"-m", "0"});
  if (params.log_mask_given) words.insert(words.end(), {"-X", std::to_string(params.log_mask)});
  return words;
}

class Batch {
 public:
  Batch(CLI_Display& display, const Parameters& params, BatchTargetSearch& search)
      : display_(display), params_(params), search_(search) {
    // The live table needs standard output on a terminal and no --json; otherwise each event
    // prints as its own line.
    terminal_ = isatty(STDOUT_FILENO) == 1 && !params.json;
    jobs_ = params.jobs != 0 ? params.jobs : kDefaultJobs;
  }

  // Modules start as the search finds them, not once it has ended.
  std::vector<ModuleOutcome> Go() {
    size_t next = 0;
    bool searched = false;
    // Loops while the search may still add targets, targets wait to start, or children run. Each
    // pass gathers, fills free slots, forwards a stop, redraws, then waits up to kPollMs and
    // reaps.
    while (!searched || next < targets_.size() || !running_.empty()) {
      if (!searched) Gather(&searched);
      while (!interrupted && running_.size() < jobs_ && next < targets_.size()) Start(next++);
      if (interrupted) StopAll();
      // After a stop, leaves as soon as every child has been reaped, even if the search has not
      // ended.
      if (interrupted && running_.empty()) break;
      Draw();
      // Checked before Wait, so a finished batch does not sit out one more poll timeout.
      if (searched && running_.empty() && next == targets_.size()) break;
      Wait();
      Reap();
    }
    Draw();
    // Targets that never got a child keep their search data and get this reason.
    for (size_t i = next; i < targets_.size(); ++i) outcomes_[i].reason = "interrupted before its turn";
    return outcomes_;
  }

  bool FoundNone() const { return targets_.empty(); }

 private:
  void Gather(bool* searched) {
    // Taken first: once the search has ended, all it had to say is queued.
    std::vector<BatchTarget> found = search_.Take(searched);
    const auto messages = search_.TakeMessages();
    // A message between the redrawn lines would leave them out of place:
    // they are drawn afresh below it.
    if (!messages.empty()) drawn_ = false;
    for (const auto& [level, text] : messages) display_.message(level, "%s", text.c_str());
    // Each target appends one entry to targets_, outcomes_ and finished_, keeping all three
    // indexed alike; Run::index points into all of them.
    for (BatchTarget& target : found) {
      ModuleOutcome outcome;
      outcome.serial = target.serial;
      outcome.model = target.model;
      outcome.build_before = target.build;
      outcomes_.push_back(std::move(outcome));
      targets_.push_back(std::move(target));
      finished_.push_back(false);
      changed_ = true;
    }
  }

  void Start(size_t index) {
    auto run = std::make_unique<Run>();
    run->index = index;
    int out[2], err[2];
    // Close-on-exec ends are never inherited by other children; the dup2 copies placed on
    // descriptors 1 and 2 lose the flag and so reach this child.
    if (pipe2(out, O_CLOEXEC) != 0) return Refuse(index, "no pipe for its output");
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return Refuse(index, "no pipe for its output");
    }
    const std::vector<std::string> words = child_arguments(params_, targets_[index].serial);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    // Inherited batch variables are dropped first, so each child sees exactly one value of each.
    for (char** variable = environ; *variable; ++variable)
      if (!starts_with(*variable, kModuleOfBatchVariable) && !starts_with(*variable, kModuleAtVariable))
        environment.push_back(*variable);
    environment.push_back(std::string(kModuleOfBatchVariable) + "=1");
    // Searched for again, a module on TCP/IP would wait its turn behind the
    // search still running here.
    const linkSpec& spec = targets_[index].spec;
    // ModuleAtFromEnvironment reads this variable back, splitting host and port at the last colon.
    if (spec.type == TCPIP) environment.push_back(std::string(kModuleAtVariable) + "=" + LinkAddressText(spec));
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so no child can wait on the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int spawned = posix_spawn(&run->pid, kSelf, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The write ends close right after the spawn, so end of file arrives once the child's copies
    // are closed.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
      close(out[0]);
      close(err[0]);
      return Refuse(index, std::string("could not start: ") + strerror(spawned));
    }
    // Our ends only: a module's run keeps writing to a blocking pipe, and a
    // read here must never wait on one module while the others go on.
    for (int fd : {out[0], err[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    run->fds[0] = out[0];
    run->fds[1] = err[0];
    run->start = Clock::now();
    running_.push_back(std::move(run));
    changed_ = true;
  }

  // A target that never got a child is marked finished with its reason and no running entry; Draw
  // then shows its outcome text.
  void Refuse(size_t index, const std::string& reason) {
    changed_ = true;
    finished_[index] = true;
    outcomes_[index].reason = reason;
    Event(targets_[index].serial, reason, true);
  }

  // Tells every module's run to stop, as Ctrl-C at a terminal does (which
  // reaches them as well, as one group); one that lingers is ended.
  void StopAll() {
    for (const std::unique_ptr<Run>& run : running_) {
      if (!run->stop_sent) {
        kill(run->pid, SIGINT);
        run->stop_sent = true;
        run->stop_time = Clock::now();
      } else if (Clock::now() - run->stop_time > kStopGrace) {
        kill(run->pid, SIGKILL);
      }
    }
  }

  void Wait() {
    // Slots 0 and 1 are the wake pipe and the search's wake descriptor; open child streams follow
    // in running_ order, which the loop below walks the same way.
    std::vector<pollfd> polls = {{wake_pipe[0], POLLIN, 0}, {search_.WakeDescriptor(), POLLIN, 0}};
    for (const std::unique_ptr<Run>& run : running_)
      for (int fd : run->fds)
        if (fd >= 0) polls.push_back({fd, POLLIN, 0});
    // On a timeout or a poll error nothing is read; an interrupt seen here is acted on at the next
    // pass.
    if (poll(polls.data(), polls.size(), kPollMs) <= 0) return;
    char byte;
    // Drains every wake byte, so poll does not keep returning for an old one; the non-blocking
    // read ends the loop once the pipe is empty.
    while (read(wake_pipe[0], &byte, 1) == 1) {
    }
    size_t at = 2;
    for (const std::unique_ptr<Run>& run : running_)
      for (int stream = 0; stream < 2; ++stream)
        if (run->fds[stream] >= 0 && polls[at++].revents != 0) Take(*run, stream);
  }

  // One read per ready stream per pass. End of file or a hard error closes the stream and hands on
  // an unterminated last line; EAGAIN and EINTR leave the stream open for the next poll.
  void Take(Run& run, int stream) {
    if (run.fds[stream] < 0) return;
    char buffer[4096];
    const ssize_t n = read(run.fds[stream], buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      close(run.fds[stream]);
      run.fds[stream] = -1;
      if (!run.pending[stream].empty()) Line(run, stream, run.pending[stream]);
      run.pending[stream].clear();
      return;
    }
    if (n < 0) return;
    std::string& pending = run.pending[stream];
    pending.append(buffer, static_cast<size_t>(n));
    // Pending "A\nB" yields line A and keeps B until its line feed or end of file.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      Line(run, stream, pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }

  // Blank and banner lines are ignored. Progress lines only set the percentage. Any other line may
  // count a retry, record the chosen build or mark a skip; it then becomes the shown phase, and a
  // standard-error line also becomes the last error.
  void Line(Run& run, int stream, const std::string& line) {
    if (line.empty() || line.rfind(kBanner, 0) == 0) return;
    changed_ = true;
    const uint32_t serial = targets_[run.index].serial;
    if (line.rfind(kProgress, 0) == 0) {
      // atoi reads the leading digits after the prefix and gives 0 when there are none.
      run.progress = atoi(line.c_str() + strlen(kProgress));
      // A log needs the half-way mark and the end, not every tenth.
      if (run.progress == 50 || run.progress == 100) Event(serial, line, false);
      return;
    }
    if (line.rfind(kRetry, 0) == 0) ++run.retries;
    // A chosen-build line without digits gives 0, the same as no choice.
    if (line.rfind(kChosenBuild, 0) == 0) run.chosen = static_cast<uint32_t>(strtoul(line.c_str() + strlen(kChosenBuild), nullptr, 10));
    // Any line ending with kSkipped marks the run as skipped.
    if (line.size() > strlen(kSkipped) && line.compare(line.size() - strlen(kSkipped), std::string::npos, kSkipped) == 0)
      run.skipped = true;
    if (stream == 1) run.last_error = line;
    run.phase = line;
    if (!terminal_) Event(serial, line, stream == 1);
  }

  // Not on a terminal: each event a line of its own, named by the module.
  void Event(uint32_t serial, const std::string& text, bool error) {
    if (terminal_) return;
    // With --json, standard output carries only the document, so every event goes to stderr.
    FILE* stream = error || params_.json ? stderr : stdout;
    fprintf(stream, "%08X: %s\n", serial, TerminalText(text, TextLayout::kNone).c_str());
  }

  void Reap() {
    for (auto it = running_.begin(); it != running_.end();) {
      Run& run = **it;
      int status = 0;
      // A child is reaped only after both its streams reach end of file, so no output written
      // before exit is lost; WNOHANG keeps a running child from blocking the loop.
      if (run.fds[0] >= 0 || run.fds[1] >= 0 || waitpid(run.pid, &status, WNOHANG) != run.pid) {
        ++it;
        continue;
      }
      Finish(run, status);
      it = running_.erase(it);
    }
  }

  void Finish(const Run& run, int status) {
    changed_ = true;
    finished_[run.index] = true;
    ModuleOutcome& outcome = outcomes_[run.index];
    // Seconds from spawn to reap.
    outcome.seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
    outcome.reason.clear();
    // Only a normal exit with status 0 counts as success; death by a signal always fails.
    const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (succeeded && run.skipped) {
      outcome.result = ModuleOutcome::Result::kSkipped;
      // A skip with no chosen build keeps the build the search found.
      outcome.build_after = run.chosen != 0 ? run.chosen : outcome.build_before;
    } else if (succeeded && params_.commands.IsSet(UPDATE)) {
      outcome.result = ModuleOutcome::Result::kUpdated;
      outcome.build_after = run.chosen;
    } else if (succeeded) {  // -G alone: fetched, the module untouched
      outcome.result = ModuleOutcome::Result::kUpdated;
      outcome.build_after = outcome.build_before;
    } else {
      outcome.result = ModuleOutcome::Result::kFailed;
      outcome.build_after = 0;
      // Reasons in order of preference: a stop during firmware writing, any other stop, the
      // child's last stderr line, the ending signal, then the exit status.
      if (run.stop_sent && run.last_error.rfind(kInterruptedNotice, 0) == 0)
        outcome.reason = "interrupted with its firmware half written: running the update again is safe";
      else if (run.stop_sent) outcome.reason = "interrupted";
      else if (!run.last_error.empty()) outcome.reason = run.last_error;
      else if (WIFSIGNALED(status)) outcome.reason = std::string("ended by signal ") + strsignal(WTERMSIG(status));
      else outcome.reason = "exit status " + std::to_string(WEXITSTATUS(status));
    }
  }

  // On a terminal: a line per module, redrawn in place.
  void Draw() {
    if (!terminal_ || (drawn_ && !changed_)) return;
    // Moves the cursor up over the previous table so its rows are overwritten; each row's
    // \r\x1b[2K clears what a longer old row left behind.
    if (drawn_ && lines_drawn_ > 0) printf("\x1b[%zuA", lines_drawn_);  // "0A" would still move one line
    drawn_ = true;
    // Rows grow as targets are found; the next redraw moves up by this count.
    lines_drawn_ = targets_.size();
    changed_ = false;
    for (size_t i = 0; i < targets_.size(); ++i) {
      std::string state = "waiting";
      for (const std::unique_ptr<Run>& run : running_)
        if (run->index == i) state = Running(*run);
      // Waiting means neither running nor finished; a finished target shows its outcome.
      if (state == "waiting" && finished_[i]) state = TerminalText(OutcomeText(outcomes_[i]), TextLayout::kNone);
      // The model is padded and cut to 14 columns.
      printf("\r\x1b[2K%08X  %-14.14s %s\n", targets_[i].serial,
             TerminalText(targets_[i].model, TextLayout::kNone).c_str(), state.c_str());
    }
  }

  static std::string Running(const Run& run) {
    // The phase is cut to 50 characters to keep a row short.
    std::string text = TerminalText(run.phase, TextLayout::kNone).substr(0, 50);
    if (run.progress >= 0) text += "  " + std::to_string(run.progress) + "%";
    if (run.retries > 0) text += "  retries " + std::to_string(run.retries);
    return text;
  }

  CLI_Display& display_;
  const Parameters& params_;
  BatchTargetSearch& search_;
  std::vector<BatchTarget> targets_;
  std::vector<ModuleOutcome> outcomes_;
  std::vector<bool> finished_;
  std::vector<std::unique_ptr<Run>> running_;
  bool terminal_ = false;
  bool drawn_ = false;
  size_t lines_drawn_ = 0;
  bool changed_ = false;
  uint32_t jobs_ = 1;
};

// The table lists the modules in the order they were named, or by serial
// number; the search heard them in its own order.
void order_like_the_command(const Parameters& params, std::vector<ModuleOutcome>& outcomes) {
  const auto rank = [&](uint32_t serial) {
    if (params.all_modules) return static_cast<size_t>(serial);
    return static_cast<size_t>(std::find(params.serial_list.begin(), params.serial_list.end(), serial) -
                               params.serial_list.begin());
  };
  std::stable_sort(outcomes.begin(), outcomes.end(),
                   [&](const ModuleOutcome& a, const ModuleOutcome& b) { return rank(a.serial) < rank(b.serial); });
}

// Ctrl-C while modules are updated: their runs are told to stop, and this
// one stays to say which finished.
class InterruptCatcher {
 public:
  // Clears any earlier flag and makes a non-blocking wake pipe; if that fails, both ends are -1.
  InterruptCatcher() {
    interrupted = 0;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Earlier dispositions are kept in saved_, one slot per signal, for the destructor to put
    // back.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, &saved_[index(signal_number)]);
  }
  ~InterruptCatcher() {
    // Handlers are restored before the pipe closes, so no later signal reaches on_interrupt with
    // the pipe gone.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &saved_[index(signal_number)], nullptr);
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
  }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

 private:
  // SIGINT, SIGTERM and SIGHUP map to slots 0, 1 and 2.
  static int index(int signal_number) { return signal_number == SIGINT ? 0 : signal_number == SIGTERM ? 1 : 2; }
  struct sigaction saved_[3] {};
};

}  // namespace

// Catcher, search and batch live in an inner scope, so the handlers are restored and the search
// destroyed before anything is printed. Returns 130 after an interrupt, 1 when nothing was found
// or any module failed, else 0.
int RunModuleBatch(CLI_Display& display, Updater& updater, const Parameters& params) {
  std::vector<ModuleOutcome> outcomes;
  bool stopped = false;
  {
    const InterruptCatcher catcher;
    BatchTargetSearch search(params, updater.StorageDirectory());
    Batch batch(display, params, search);
    outcomes = batch.Go();
    stopped = interrupted != 0;
    // An interrupted run that found nothing still prints its empty table instead of this error.
    if (batch.FoundNone() && !stopped) {
      display.message(UpdaterDisplayInterface::Error, "No modules found to update");
      return 1;
    }
  }
  order_like_the_command(params, outcomes);
  if (params.json)
    PrintBatchJson(outcomes);
  else
    PrintBatchTable(outcomes);
  if (stopped) return 130;
  for (const ModuleOutcome& outcome : outcomes)
    if (outcome.result == ModuleOutcome::Result::kFailed) return 1;
  return 0;
}

std::optional<linkSpec> ModuleAtFromEnvironment(uint32_t serial) {
  const char* text = getenv(kModuleAtVariable);
  if (!text) return std::nullopt;
  const char* colon = strrchr(text, ':');
  in_addr address{};
  char* end = nullptr;
  // A host longer than any IPv4 dotted text is refused before it is copied.
  if (!colon || colon - text >= INET_ADDRSTRLEN) return std::nullopt;
  const std::string host(text, colon);
  const unsigned long port = strtoul(colon + 1, &end, 10);
  // *end must be the terminator, so "9000x" is refused; an empty port reads as 0 and is refused as
  // well.
  if (inet_pton(AF_INET, host.c_str(), &address) != 1 || *end != '\0' || port == 0 || port > 65535) return std::nullopt;
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serial_num = serial;
  spec.address = address.s_addr;
  spec.port = static_cast<uint32_t>(port);
  return spec;
}
