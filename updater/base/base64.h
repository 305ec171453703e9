// Base64 (RFC 4648 section 4, with padding), as HTTP's authentication schemes carry bytes in a
// header: Basic's user and password, Negotiate's and NTLM's tokens. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// `bytes` as base64.
std::string base64Encode(std::string_view bytes);
// The bytes of `text`; nothing for text that isn't whole base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace pelmora
