// The owners of GDI and common-control objects a Win32 window makes for itself: fonts, icons,
// image lists, and memory device contexts. Each is freed by its own call.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include "base/uniquehandle.h"

namespace pelmora {

// A font or brush of CreateFont, CreateSolidBrush and the like.
template <class Object>
struct GdiObjectTraits : NullHandleTraits<Object> {
  static void close(Object object) noexcept { ::DeleteObject(object); }
};
using UniqueFont = UniqueHandle<GdiObjectTraits<HFONT>>;
using UniqueBrush = UniqueHandle<GdiObjectTraits<HBRUSH>>;

// An icon that CreateIcon* or LoadImage (without LR_SHARED) made.
struct IconTraits : NullHandleTraits<HICON> {
  static void close(HICON icon) noexcept { ::DestroyIcon(icon); }
};
using UniqueIcon = UniqueHandle<IconTraits>;

struct ImageListTraits : NullHandleTraits<HIMAGELIST> {
  static void close(HIMAGELIST list) noexcept { ImageList_Destroy(list); }
};
using UniqueImageList = UniqueHandle<ImageListTraits>;

// A device context of CreateCompatibleDC or CreateDC (not GetDC's, which is released instead).
struct DcTraits : NullHandleTraits<HDC> {
  static void close(HDC dc) noexcept { ::DeleteDC(dc); }
};
using UniqueDc = UniqueHandle<DcTraits>;

}  // namespace pelmora
