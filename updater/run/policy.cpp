/*
 * Turns what the policy store holds into the settings in force and a log that explains them. A
 * policy file's text is first split into named values by parsePolicyFile; registry values already
 * come that way, and from there both go through the same checks in judgePolicy. A value that fails
 * its check leaves its setting at the default and adds a log line, so one bad value doesn't cost
 * the others. The functions keep no state between calls.
 */
#include "run/policy.h"

#include <algorithm>

#include "base/strparse.h"
#include "net/authority.h"

namespace pelmora {

namespace {

constexpr std::size_t kShown = 64;  // bytes of a refused line or value that the log shows

// The dots follow the closing quote, so they can't pass for part of the text: 70 bytes show as the
// first 64 in quotes, then "...".
std::string quoted(std::string_view text) {
  std::string out = "\"" + std::string(text.substr(0, kShown)) + "\"";
  if (text.size() > kShown) out += "...";
  return out;
}

// The updater's own spelling of `name`, or nothing when it names no value of the policy.
std::optional<std::string_view> knownName(std::string_view name) {
  // Returns a view of the constant, not of `name`, so the result outlives the text it came from
  // and callers can compare it exactly.
  for (const std::string_view known : policy::kNames)
    if (str::equalsIgnoreCase(name, known)) return known;
  return std::nullopt;
}

const char* storedAs(PolicyStore::Type type) {
  switch (type) {
    case PolicyStore::Type::Line:
      return "a line of the file";
    case PolicyStore::Type::String:
      return "REG_SZ";
    case PolicyStore::Type::Dword:
      return "REG_DWORD";
    case PolicyStore::Type::Other:
      break;
  }
  // Reached for Other only; judgePolicy takes that type's name from the value's text instead.
  return "";
}

}  // namespace

PolicyLines parsePolicyFile(std::string_view text) {
  PolicyLines out;
  constexpr std::string_view bom = "\xEF\xBB\xBF";  // as Notepad saves UTF-8
  // Left in place, the mark would become part of the first line's key, or hide its '#'.
  if (text.starts_with(bom)) text.remove_prefix(bom.size());
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Counted before any line is skipped, so the notes give the line numbers an editor shows.
    ++number;
    // Goes before the trimming, which would otherwise stop at the '\r' and keep the blanks in
    // front of it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = str::trimBlanks(line);
    if (line.empty() || line.front() == '#') continue;
    const std::string at = "line " + std::to_string(number) + ": ";
    // The first '=' divides the line; later ones belong to the value.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      out.ignored.push_back(at + "no '=' in " + quoted(line));
      continue;
    }
    const std::string_view key = str::trimBlanks(line.substr(0, equals));
    const auto name = knownName(key);
    if (!name) {
      out.ignored.push_back(at + "unknown key " + quoted(key));
      continue;
    }
    // Compares names only, before any value is judged: after "UpdatesEnabled=x", a later
    // "UpdatesEnabled=0" is still dropped, and neither takes effect.
    if (std::any_of(out.values.begin(), out.values.end(),
                    [&](const PolicyStore::Value& v) { return v.name == *name; })) {
      out.ignored.push_back(at + std::string(*name) + " again; its first line counts");
      continue;
    }
    out.values.push_back({.name = std::string(*name),
                          .type = PolicyStore::Type::Line,
                          .text = std::string(str::trimBlanks(line.substr(equals + 1)))});
  }
  return out;
}

bool VersionPrefix::admits(const Version& version) const {
  return std::equal(parts.parts.begin(), parts.parts.begin() + static_cast<std::ptrdiff_t>(count),
                    version.parts.begin());
}

std::optional<VersionPrefix> parseVersionPrefix(std::string_view text) {
  std::string_view numbers = text;
  if (numbers.ends_with('.')) numbers.remove_suffix(1);
  const auto parts = parseVersion(numbers);
  if (!parts) return std::nullopt;
  // Counted without the closing dot: "1.2." and "1.2" both have one dot left, so two numbers.
  const auto count = static_cast<std::size_t>(std::count(numbers.begin(), numbers.end(), '.')) + 1;
  // A dot after the fourth number announces a fifth, which no version has.
  if (count == 4 && numbers.size() != text.size()) return std::nullopt;
  return VersionPrefix{.parts = *parts, .count = count, .text = std::string(text)};
}

bool isUpdateServer(std::string_view text) {
  constexpr std::string_view kHttps = "https://";
  // Shortens only this function's view; judgePolicy stores the value with its scheme.
  if (str::equalsIgnoreCase(text.substr(0, kHttps.size()), kHttps))
    text.remove_prefix(kHttps.size());
  return net::readAuthority(text, {.host = net::HostCharacters::Name}).has_value();
}

Policy judgePolicy(const PolicyStore& store) {
  Policy policy;
  const std::string at = "policy " + store.where + ": ";
  switch (store.state) {
    case PolicyStore::State::Absent:
      return policy;
    case PolicyStore::State::Refused:
      policy.log.push_back(at + "ignored whole: " + store.why);
      return policy;
    case PolicyStore::State::Read:
      break;
  }
  std::vector<PolicyStore::Value> values = store.values;
  if (store.isFile) {
    PolicyLines lines = parsePolicyFile(store.file);
    for (const std::string& note : lines.ignored) policy.log.push_back(at + note + "; ignored");
    values = std::move(lines.values);
  }
  // Also logged when the file had lines but every one was ignored.
  if (values.empty()) policy.log.push_back(at + "sets no value");

  for (const PolicyStore::Value& value : values) {
    const auto name = knownName(value.name);
    if (!name) continue;  // the registry's values are read by name: never
    const bool number = *name == policy::kUpdatesEnabled;
    // A file's line carries no type, so it passes here and is judged by its text alone.
    const bool typed =
        value.type == PolicyStore::Type::Line ||
        value.type == (number ? PolicyStore::Type::Dword : PolicyStore::Type::String);
    if (!typed) {
      const std::string type =
          value.type == PolicyStore::Type::Other ? value.text : storedAs(value.type);
      policy.log.push_back(at + std::string(*name) + " ignored: it is " + type +
                           ", where it must be " + (number ? "REG_DWORD" : "REG_SZ"));
      continue;
    }
    const std::string given = std::string(*name) + "=" + quoted(value.text);
    if (*name == policy::kUpdatesEnabled) {
      // Compared as text, so "01" or "true" in a file is refused.
      if (value.text == "0" || value.text == "1") {
        policy.updatesOff = value.text == "0";
        policy.log.push_back(at + std::string(*name) + "=" + value.text +
                             (policy.updatesOff ? ": updating is turned off" : ": updating is on"));
      } else {
        policy.log.push_back(at + given + " ignored: it must be 0 (off) or 1 (on)");
      }
    } else if (*name == policy::kUpdateServer) {
      if (isUpdateServer(value.text)) {
        policy.server = value.text;
        policy.log.push_back(at + std::string(*name) + "=" + value.text +
                             ": every request goes to this server");
      } else {
        policy.log.push_back(at + given +
                             " ignored: it is not host[:port] or https://host[:port]; the "
                             "built-in server stays");
      }
    } else if (auto prefix = parseVersionPrefix(value.text)) {
      // Only TargetVersionPrefix gets this far. The closing dot is dropped so that "1.2." and
      // "1.2" both log as "1.2.*".
      std::string numbers = prefix->text;
      if (numbers.ends_with('.')) numbers.pop_back();
      policy.log.push_back(at + std::string(*name) + "=" + value.text + ": " +
                           (prefix->count < 4 ? "only versions " + numbers + ".* count as newer"
                                              : "only version " + numbers + " counts as newer"));
      // Moved last, since the log line above still reads it.
      policy.prefix = std::move(prefix);
    } else {
      policy.log.push_back(at + given +
                           " ignored: it is not one to four version numbers (such as 1.2.)");
    }
  }
  return policy;
}

}  // namespace pelmora
