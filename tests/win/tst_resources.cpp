// PelmoraUpdate.exe's resources, linked into this test program: the icon at every size, the
// version resource with its Chinese description, and the manifest together with what it
// changes in a running process. And the Wine prefix's fonts, which the window's Chinese texts
// need.
#include <doctest/doctest.h>

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/multibyte_win32.h"
#include "window/win32/gdihandle_win32.h"

namespace {

// GRPICONDIR / GRPICONDIRENTRY: an icon group in a module's resources names its images.
#pragma pack(push, 2)
struct GroupEntry {
  // With two-byte packing an entry takes 14 bytes, the stride used in the resource. Natural
  // alignment would pad it to 16, and every entry after the first would be read from the wrong
  // place.
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

// Looks in the running program's own module and takes the type before the name, the reverse of
// FindResourceW. A missing resource gives an empty span. The bytes belong to the module, so there
// is nothing to free.
std::span<const std::uint8_t> resource(const wchar_t* type, const wchar_t* name) {
  const HMODULE self = ::GetModuleHandleW(nullptr);
  HRSRC found = ::FindResourceW(self, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(self, found);
  if (loaded == nullptr) return {};
  return {static_cast<const std::uint8_t*>(::LockResource(loaded)), ::SizeofResource(self, found)};
}

// The key names the string table by language and code page in hex: 0804 is simplified Chinese,
// 04b0 is 1200, UTF-16. A table under another language isn't found and gives an empty string,
// which fails the comparisons below.
std::wstring versionString(const std::vector<std::uint8_t>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
  if (!::VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0) return {};
  const auto* text = static_cast<const wchar_t*>(value);
  // The reported length can include the terminator, which would make the string unequal to a
  // literal; wcsnlen drops it and never reads past the length.
  return std::wstring(text, ::wcsnlen(text, length));
}

// Widens char by char, which is right for ASCII only.
std::wstring widen(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

}  // namespace

TEST_CASE("the icon holds every size the shell asks for, and each one loads") {
  const auto group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  // The header is three 16-bit words, six bytes; the last of them is the number of images.
  REQUIRE(group.size() >= 6);
  // Little-endian: bytes 7 and 0 give 7, and the group must then hold at least 6 + 7 * 14 = 104
  // bytes.
  const WORD count = static_cast<WORD>(group[4] | group[5] << 8);
  REQUIRE(group.size() >= 6 + count * sizeof(GroupEntry));
  std::set<std::pair<int, int>> found;  // (size, bits per pixel)
  for (WORD i = 0; i < count; ++i) {
    GroupEntry entry;
    // Copied out rather than cast, as the packed entries needn't lie at an address aligned for the
    // struct. The second entry starts at byte 20.
    std::memcpy(&entry, group.data() + 6 + i * sizeof(GroupEntry), sizeof entry);
    // A byte can't hold 256, so the format stores that width as 0.
    const int size = entry.width == 0 ? 256 : entry.width;
    found.emplace(size, entry.bitCount);

    // The entry's id is the name of its RT_ICON resource. The sizes must agree, because the
    // group's byte count is what gets passed on with the image's data.
    const auto image = resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
    REQUIRE(image.size() == entry.bytes);
    // Width and height 0: the image's own size, which must be what the group says.
    HICON icon = ::CreateIconFromResourceEx(const_cast<BYTE*>(image.data()), entry.bytes, TRUE,
                                            0x00030000, 0, 0, LR_DEFAULTCOLOR);
    REQUIRE(icon != nullptr);
    ICONINFO info{};
    // GetIconInfo creates copies of the colour and mask bitmaps, so they have to be deleted as
    // well as the icon.
    REQUIRE(::GetIconInfo(icon, &info));
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    CHECK(bitmap.bmWidth == size);
    CHECK(bitmap.bmHeight == size);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
  }
  // Sizes 48, 32 and 16 come in both 32 and 8 bits per pixel, 24 in 32 only. Comparing whole sets
  // catches an unexpected image as well as a missing one.
  const std::set<std::pair<int, int>> expected = {{48, 32}, {32, 32}, {24, 32}, {16, 32},
                                                  {48, 8},  {32, 8},  {16, 8}};
  CHECK(found == expected);
}

TEST_CASE("the version resource, with its Chinese description intact") {
  std::wstring self(MAX_PATH, L'\0');
  // The call returns the length without the terminator, so the resize cuts off the unused zeros.
  self.resize(::GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
  DWORD ignored = 0;
  // The size is 0 when there is no version resource, which leaves the block empty for the check
  // below.
  std::vector<std::uint8_t> block(::GetFileVersionInfoSizeW(self.c_str(), &ignored));
  REQUIRE(!block.empty());
  REQUIRE(::GetFileVersionInfoW(self.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));

  CHECK(versionString(block, L"FileDescription") == L"Pelmora 在线升级");
  CHECK(versionString(block, L"OriginalFilename") == L"PelmoraUpdate.exe");
  CHECK(versionString(block, L"FileVersion") == widen(PELMORA_UPDATER_VERSION));
  void* value = nullptr;
  UINT length = 0;
  // The root block holds the binary version data. The pointer leads into block, which must outlive
  // it.
  REQUIRE(::VerQueryValueW(block.data(), L"\\", &value, &length));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  const std::wstring words = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                             std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                             std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." +
                             std::to_wstring(LOWORD(fixed->dwFileVersionLS));
  CHECK(words == widen(PELMORA_UPDATER_VERSION));
  CHECK(fixed->dwFileType == VFT_APP);
}

TEST_CASE("the manifest asks for what the build chose") {
  // Windows takes an executable's manifest from id 1 when it creates the process.
  const auto manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  // The resource has no terminator, so the view needs its size. Without a manifest the view is
  // empty and each search below fails.
  const std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
  CHECK(text.find(std::string("level=\"") + PELMORA_EXECUTION_LEVEL + "\"") != text.npos);
  CHECK(text.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"") != text.npos);
  // Wine reports per-monitor awareness with or without it, so only the text can be checked.
  CHECK(text.find(">PerMonitorV2, PerMonitor</dpiAwareness>") != text.npos);
  // The older element, for systems that don't know dpiAwareness.
  CHECK(text.find(">true/pm</dpiAware>") != text.npos);
}

TEST_CASE("the manifest takes effect: common controls 6 come from the side-by-side assembly") {
  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
  REQUIRE(::InitCommonControlsEx(&controls));
  // (Wine's version 6 calls itself 5.81 in DllGetVersion, so ask the activation context.)
  ACTCTX_SECTION_KEYED_DATA redirection{};
  // The size must be set before the call, which otherwise fails.
  redirection.cbSize = sizeof redirection;
  // The lookup succeeds only if the active context redirects this DLL name, as the manifest's
  // dependency does. Flags 0 ask for no context handle, so there is none to release.
  CHECK(::FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                   L"comctl32.dll", &redirection));
}

TEST_CASE("the fonts a Chinese Windows names draw Chinese text") {
  const pelmora::UniqueDc dc(::CreateCompatibleDC(nullptr));
  REQUIRE(dc);
  const std::wstring_view text = L"在线升级完成，是否现在运行";
  // Two fonts, each under its English and its Chinese name.
  for (const wchar_t* face : {L"SimSun", L"宋体", L"Microsoft YaHei", L"微软雅黑"}) {
    const std::string name = pelmora::toUtf8(face);
    CAPTURE(name);
    // DEFAULT_CHARSET: the face name alone must lead to a font with the glyphs.
    const pelmora::UniqueFont font(::CreateFontW(
        -16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face));
    // This alone proves little: GDI makes a font object even for an unknown face and substitutes
    // another when it is selected. The glyph lookup is the real test.
    REQUIRE(font);
    // The old font is put back at the end of each pass, because a font must not be deleted while
    // it is selected into a DC.
    const HGDIOBJ old = ::SelectObject(dc.get(), font.get());
    std::vector<WORD> glyphs(text.size());
    REQUIRE(::GetGlyphIndicesW(dc.get(), text.data(), static_cast<int>(text.size()), glyphs.data(),
                               GGI_MARK_NONEXISTING_GLYPHS) == text.size());
    // The flag above turns a character without a glyph into 0xFFFF; without it, the font's default
    // glyph would be returned and go unnoticed.
    CHECK(std::ranges::none_of(glyphs, [](WORD g) { return g == 0xFFFF; }));
    ::SelectObject(dc.get(), old);
  }
}
