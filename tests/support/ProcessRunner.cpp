/*
 * Spawns a program with standard output and error on two pipes, and reads both until each reaches
 * end-of-file or the deadline passes. It then reaps the child and reports how it ended. An
 * optional predicate, checked between reads, triggers a single SIGINT.
 */
#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

extern char** environ;

namespace testsupport {

namespace {

// Both ends are close-on-exec, so the spawned program keeps none of them except the copies dup2
// places on 1 and 2.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void CloseWrite() {
    close(fds[1]);
    fds[1] = -1;
  }
};

// The pointers refer into `texts`, which must outlive them unchanged; the trailing null ends the
// array as exec expects.
std::vector<char*> to_pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout,
                         const std::vector<std::string>& extra_env,
                         const std::function<bool()>& interrupt_when) {
  ProcessResult result;
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);

  std::vector<std::string> args = argv;
  std::vector<std::string> env;
  // The child sees this process's environment with extra_env appended after it.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> arg_pointers = to_pointers(args);
  std::vector<char*> env_pointers = to_pointers(env);

  pid_t pid = -1;
  // posix_spawn treats argv[0] as the path itself, with no PATH search.
  const int spawned = posix_spawn(&pid, arg_pointers[0], &actions, nullptr,
                                  arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.err = std::string("spawn failed: ") + strerror(spawned);
    return result;
  }
  // If these stayed open, the parent's own write ends would keep the pipes alive and reads would
  // never see end-of-file.
  out.CloseWrite();
  err.CloseWrite();
  bool interrupted = false;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<pollfd, 2> polls = {pollfd{out.fds[0], POLLIN, 0},
                                 pollfd{err.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (interrupt_when && !interrupted && interrupt_when()) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    // While the predicate is still pending, poll waits at most 5 ms so it is asked again soon;
    // otherwise it waits until the deadline.
    const int wait = interrupt_when && !interrupted ? std::min<int>(5, static_cast<int>(left.count()))
                                                    : static_cast<int>(left.count());
    if (poll(polls.data(), polls.size(), wait) < 0) break;
    for (size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(polls[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        polls[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  // Blocks until the child ends, which is soon after a timeout because it was sent SIGKILL.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace testsupport
