// The one UTF-8 <-> UTF-16 conversion of the Windows side, at the edges that matter to its
// callers: the window's Chinese texts, characters outside the BMP, and input it can't convert.
#include <doctest/doctest.h>

#include <string>

#include "base/multibyte_win32.h"

using pelmora::toUtf16;
using pelmora::toUtf8;

TEST_CASE("texts go to UTF-16 and back unchanged") {
  for (const std::string& text :
       {std::string("Pelmora"), std::string("下载完成,后续处理..."),
        std::string("\xF0\x9F\x98\x80 outside the BMP"), std::string("a\0b", 3)}) {
    CAPTURE(text);
    CHECK(toUtf8(toUtf16(text)) == text);
  }
  CHECK(toUtf16("下载") == std::wstring(L"\u4E0B\u8F7D"));
  CHECK(toUtf16("\xF0\x9F\x98\x80") == std::wstring(L"\xD83D\xDE00"));  // a surrogate pair
}

TEST_CASE("empty and unconvertible input") {
  CHECK(toUtf16("").empty());
  CHECK(toUtf8(L"").empty());
  // Bytes that are no UTF-8 become U+FFFD rather than vanishing or ending the text.
  CHECK(toUtf16("a\xFF"
                "b") == std::wstring(L"a\uFFFDb"));
  // A lone surrogate likewise.
  CHECK(toUtf8(std::wstring(L"a\xD800"
                            L"b")) == std::string("a\xEF\xBF\xBD"
                                                  "b"));
}
