// Runs a child program with pipes on its three standard streams. One poll
// loop feeds its input and drains its output so neither side can block the
// other, and the deadline bounds the whole run.
#include "internal/base/subprocess_for_test.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"

// The process's own environment, passed unchanged by the first RunProgram overload.
extern char** environ;

namespace base::testutil {
namespace {

// Both ends are close-on-exec, so the child keeps only the copies that dup2 puts on 0, 1 and 2,
// and its stdin reaches end of file once the parent closes the write end.
bool makePipe(Fd& read, Fd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read.Reset(fds[0]);
  write.Reset(fds[1]);
  return true;
}

Result<ProgramOutput> runWith(const std::vector<std::string>& argv, std::string_view input,
                              std::chrono::milliseconds timeout, char* const* envp) {
  // A child that exits before reading all of its input must not kill us.
  ::signal(SIGPIPE, SIG_IGN);

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.Get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // args[0] is used as a path exactly as given, because posix_spawn does not search PATH; argv
  // must not be empty.
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return base::Fail(fmt::format("spawn {}: {}", argv[0], std::strerror(spawned)));
  // The parent closes its copies of the child's ends. Without this the output pipes would never
  // report end of file, and the loop would run until the deadline.
  inRead.Reset();
  outWrite.Reset();
  errWrite.Reset();
  ::fcntl(inWrite.Get(), F_SETFL, O_NONBLOCK);

  ProgramOutput result;
  size_t written = 0;
  // Empty input closes the child's stdin at once, so a program that reads it sees end of file.
  if (input.empty()) inWrite.Reset();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  // The loop ends when both output pipes have closed; the input side alone does not keep it
  // running.
  while (outRead.Get() >= 0 || errRead.Get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // A closed Fd holds -1, which poll skips, so the array keeps fixed positions: 0 for input, 1
    // for output, 2 for error.
    std::array<pollfd, 3> fds{
        {{inWrite.Get(), POLLOUT, 0}, {outRead.Get(), POLLIN, 0}, {errRead.Get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (inWrite.Get() >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(inWrite.Get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A write error other than EAGAIN, such as EPIPE from a child that stopped reading, drops
      // the rest of the input.
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) inWrite.Reset();
    }
    for (auto [index, stream, text] :
         {std::tuple{1, &outRead, &result.out}, {2, &errRead, &result.err}}) {
      if (stream->Get() < 0 || (fds[index].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(stream->Get(), buffer, sizeof buffer);
      if (n > 0) {
        text->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        stream->Reset();
      }
    }
  }
  // On time-out the child is killed before waitpid, so the wait does not block on a child that is
  // still running.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return base::Fail(fmt::format("{} timed out", argv[0]), base::ErrorKind::kTimeout);
  // A child ended by a signal gets exit code -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, std::string_view input,
                                 std::chrono::milliseconds timeout) {
  return runWith(argv, input, timeout, environ);
}

Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, std::string_view input,
                                 std::chrono::milliseconds timeout,
                                 const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  return runWith(argv, input, timeout, envp.data());
}

}  // namespace base::testutil
