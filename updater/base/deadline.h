// Deadlines as the network code keeps them: a point on the steady clock, and the whole
// milliseconds left until it for the waits that take a duration.
#pragma once

#include <chrono>

namespace pelmora {

// The time left until `deadline`, rounded up so that a wait for it never ends early; zero or
// less once it has passed.
inline std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace pelmora
