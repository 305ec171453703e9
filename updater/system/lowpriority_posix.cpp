// Linux schedules each thread on its own: a thread's policy and nice value, set by its id,
// change that thread alone. SCHED_IDLE runs it only on a processor nobody else wants (a share
// of about 0.3 % against a busy thread, where the nice value 19 would still take 1.5 %).
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "system/lowpriority.h"

namespace pelmora {

LowPriority::LowPriority() : thread_(::gettid()) {
  former_ = ::sched_getscheduler(static_cast<pid_t>(thread_));
  const sched_param none{};
  if (::sched_setscheduler(static_cast<pid_t>(thread_), SCHED_IDLE, &none) != 0)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_), 19);
}

LowPriority::~LowPriority() = default;

void LowPriority::raise() {
  const sched_param none{};
  ::sched_setscheduler(static_cast<pid_t>(thread_), former_ < 0 ? SCHED_OTHER : former_, &none);
}

}  // namespace pelmora
