/*
 * Runs one child process at a time: start() forks it, waitUntil() polls it, stop() ends it. They
 * share pid_, which is above zero only while a child remains to be reaped; clearing it after
 * waitpid keeps a later kill off a reused number. startFailure() works on log text alone.
 */
#include "child.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace pelmora::testing {

bool Child::start(std::vector<std::string> args, std::vector<std::string> env) {
  stop();
  // Everything the child needs is made before fork: after it, only exec.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may die before prctl takes effect, and then no signal would come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // An empty env inherits this process's environment; otherwise env replaces it entirely.
    if (env.empty())
      ::execv(argv[0], argv.data());
    else
      ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid_ > 0;
}

Child::Readiness Child::waitUntil(const std::function<bool()>& ready,
                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before ready(), so an exited child gives Ended even if ready() would return true.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Readiness::Ended;
    }
    if (ready()) return Readiness::Ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid_ > 0 ? Readiness::TimedOut : Readiness::Ended;
}

void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Zero means still running: SIGTERM gets ten seconds, then SIGKILL.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string startFailure(std::string_view log) {
  std::string_view last, lastProblem;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    last = line;
    // The last marked line wins: "ERROR a", "FATAL b", "bye" gives "FATAL b".
    for (const char* mark : {"FATAL", "ERROR", "[emerg]", "[crit]", "[alert]"})
      if (line.find(mark) != std::string_view::npos) lastProblem = line;
  }
  const std::string_view line = lastProblem.empty() ? last : lastProblem;
  return line.empty() ? "its log says nothing" : std::string(line);
}

}  // namespace pelmora::testing
