// One updater per folder: two of them (a double click does it) would race on the temporary
// file. The lock is held for the life of the object and released by the system when the
// process dies, so nothing left by a crash blocks a later run. One implementation per
// platform: on POSIX a lock on a file in the application folder, on Windows a named object of
// the user's session derived from the folder (the file isn't used there).
#pragma once

#include <filesystem>
#include <memory>

namespace pelmora {

class InstanceLock {
 public:
  enum class State {
    Held,         // this process is the one updater of the folder
    Busy,         // another updater holds the folder
    Unavailable,  // no lock could be taken (e.g. a read-only folder, or on Windows a name
                  // another user took): nothing of this user's to race on
  };

  // Tries once, without waiting, to lock `file` (created when missing).
  explicit InstanceLock(const std::filesystem::path& file);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }

 private:
  State state_ = State::Unavailable;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora
