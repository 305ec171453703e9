#include <cstdlib>

#include "system/userfolder.h"

namespace pelmora {

namespace {

// A relative value is meaningless in the environment (the XDG rules say to ignore it).
std::filesystem::path absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

}  // namespace

std::filesystem::path userStateFolder() {
  if (auto state = absoluteFromEnvironment("XDG_STATE_HOME"); !state.empty())
    return state / "pelmora";
  if (auto home = absoluteFromEnvironment("HOME"); !home.empty())
    return home / ".local" / "state" / "pelmora";
  return {};
}

}  // namespace pelmora
