// The machine's update policy as the system keeps it, read but not judged: on Linux a file that
// only root can have written, on Windows a key under HKEY_LOCAL_MACHINE, which only
// administrators can write. Nothing here reads a user's own settings: a policy a user could set
// would let the user loosen or redirect what the administrator decided. What the values mean is
// run/policy.h's to judge.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

struct PolicyStore {
  enum class State {
    Absent,   // no file or key: no policy
    Refused,  // there, but not to be trusted or not readable: `why`
    Read,     // `file` or `values` hold what is there
  };
  // How a value was stored.
  enum class Type {
    Line,    // a line of the policy file: text, whatever the value
    String,  // REG_SZ
    Dword,   // REG_DWORD, its number in decimal
    Other,   // any other registry type (its name in `text`)
  };
  struct Value {
    std::string name;  // as the store spells it
    Type type = Type::Line;
    std::string text;  // UTF-8
  };

  std::string where;  // the file's path, or the key as HKLM\...: for the log
  State state = State::Absent;
  std::string why;
  bool isFile = false;
  std::string file;           // the policy file's bytes
  std::vector<Value> values;  // the registry's values among those asked for
};

// The largest policy file read, and the longest registry string: a policy is a few short lines.
inline constexpr std::size_t kMaxPolicyBytes = 64 * 1024;

// Reads the policy at `location`: on Linux a file, read only when it is a regular file owned by
// root that neither its group nor others may write, opened without following a link; on
// Windows a key under HKEY_LOCAL_MACHINE (in its 64-bit view), of which only the values in
// `names` are read. Never throws.
PolicyStore readPolicyStore(const std::string& location, std::span<const std::string_view> names);

}  // namespace pelmora
