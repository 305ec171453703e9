// Work that can wait for a processor nobody else wants: the thread that holds a LowPriority
// gives way to every thread of normal priority, ours and other programs', so that it costs
// busy work beside it next to nothing and runs at full speed once the processor is free (while
// the disk flushes, or the network is the slower side). Each platform's part is its own
// (lowpriority_posix.cpp, lowpriority_win32.cpp).
//
// How far it gives way differs: on Linux the thread keeps a small share, so it is never stopped
// altogether; on Windows it waits while threads of normal priority run, and raise() is what
// lets it go on at once.
#pragma once

#include <cstdint>

namespace pelmora {

class LowPriority {
 public:
  // Lowers the calling thread, for as long as the object lives (it must die on that thread).
  LowPriority();
  ~LowPriority();
  LowPriority(const LowPriority&) = delete;
  LowPriority& operator=(const LowPriority&) = delete;

  // From any thread: the lowered thread runs at its former priority again, where the system
  // lets a program raise its own threads (Windows always; Linux only with the right to, which
  // a user's program seldom has, and there the small share remains).
  void raise();

 private:
  std::intptr_t thread_ = 0;  // the thread's id (Linux) or a handle of its own (Windows)
  int former_ = 0;            // its priority before
};

}  // namespace pelmora
