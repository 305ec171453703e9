// Windows only: UTF-8, the updater's own text everywhere, to and from UTF-16, what the wide
// Windows API takes and gives. Checked against sizes an int can't hold, which the API counts in.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// `utf8` in UTF-16; empty when it is empty, too long or can't be converted. Invalid bytes
// become U+FFFD, as Windows converts them.
std::wstring toUtf16(std::string_view utf8);

// `utf16` in UTF-8; empty when it is empty, too long or can't be converted. Lone surrogates
// become U+FFFD.
std::string toUtf8(std::wstring_view utf16);

}  // namespace pelmora
