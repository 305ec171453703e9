// A server program that a test starts (nginx, squid): a child process that goes with the test,
// even when the test dies, and is stopped and waited for by its owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::testing {

class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs args[0] (a path) with `args`, in `env` when it isn't empty, else in this process's
  // environment. False when no process could be made.
  bool start(std::vector<std::string> args, std::vector<std::string> env = {});

  enum class Readiness { Ready, Ended, TimedOut };
  // Asks `ready` every 20 ms until it says yes, the child ends, or `limit` passes.
  Readiness waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit);

  // SIGTERM, and SIGKILL after 10 s without an end; waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
};

// Why a server didn't start, in one line of its log: its last line marked fatal or an error
// (squid's FATAL, nginx's [emerg]), else its last line.
std::string startFailure(std::string_view log);

}  // namespace pelmora::testing
