// Fuzz target for the administrator's policy (run/policy.h): the policy file's lines, judged
// as a run judges them, and the input itself as a version prefix and as an update server.
// Besides not crashing: each value is found once under the program's own name, every line
// the judge writes is one line, and what is in force passes its own reader again.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "run/policy.h"

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const PolicyLines lines = parsePolicyFile(text);
  std::set<std::string> names;
  for (const PolicyStore::Value& value : lines.values) {
    bool known = false;
    for (const std::string_view name : policy::kNames) known = known || value.name == name;
    if (!known || !names.insert(value.name).second) std::abort();
  }

  PolicyStore store;
  store.where = "fuzz";
  store.state = PolicyStore::State::Read;
  store.isFile = true;
  store.file = std::string(text);
  const Policy policy = judgePolicy(store);
  for (const std::string& line : policy.log)
    if (!line.starts_with("policy fuzz: ") || line.find('\n') != std::string::npos) std::abort();
  if (policy.server && !isUpdateServer(*policy.server)) std::abort();
  if (policy.prefix && !policy.prefix->admits(policy.prefix->parts)) std::abort();

  if (const auto prefix = parseVersionPrefix(text)) {
    if (prefix->count < 1 || prefix->count > 4 || prefix->text != text) std::abort();
    // The numbers past the prefix are free: the prefix followed by any last number still fits.
    Version other = prefix->parts;
    if (prefix->count < 4) other.parts[3] = static_cast<std::uint16_t>(other.parts[3] + 1);
    if (!prefix->admits(other)) std::abort();
  }
  return 0;
}
