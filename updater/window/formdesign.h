// The update window as designed, once for both of its faces (pUpdate.cpp on Qt,
// pUpdate_win32.cpp on Win32): its size and caption, each control's parent, place, size, initial
// text, font and place in the tab order, and the grid's rows and columns. Nothing here knows a
// toolkit; each face builds its own controls from these rows and places them as they say.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "run/texts.h"

namespace pelmora::form {

// Every place and size is in pixels of a 96 dots-per-inch screen; a face scales them to its own.
inline constexpr int kDesignDpi = 96;
inline constexpr int kClientWidth = 481;
inline constexpr int kClientHeight = 386;

struct FontDesign {
  const char* face;  // UTF-8
  int pixelHeight;   // the character height, without internal leading
  bool bold;
};

enum class Font {
  Window,      // the window's own, which the controls without text keep
  Songti,      // 宋体 9 pt, for every text the user reads
  SongtiBold,  // the same, bold: the program's name on the white strip
};

inline constexpr FontDesign fontDesign(Font font) {
  switch (font) {
    case Font::Window:
      return {"MS Sans Serif", 11, false};
    case Font::Songti:
      return {"宋体", 12, false};
    case Font::SongtiBold:
      return {"宋体", 12, true};
  }
  return {"MS Sans Serif", 11, false};
}

// The controls, in creation order.
enum class Control {
  Panel1,
  Image1,
  Label1,
  Title,
  GroupBox1,
  MsgCaption,
  ProgressBar,
  Cancel,
  StringGrid,
};

struct Rect {
  int left;
  int top;
  int width;
  int height;
};

// How a control's size follows its text, whatever face the platform substitutes for the
// designed one: a substitute may be taller or wider, and a glyph it cuts is a glyph lost.
enum class Sizing {
  Fixed,        // exactly as designed
  Line,         // a label of fixed width, never lower than a line of its font
  AtLeastText,  // a label as designed, wider or lower only when its text needs it
  FitsText,     // a label that sizes itself to its text
};

struct ControlDesign {
  Control control;
  const char* name;               // the designer's name; "_" marks the controls the run touches
  std::optional<Control> parent;  // none: the window
  Rect rect;                      // in the parent's client area
  const char* text;               // the initial text or caption, UTF-8
  Font font;
  Sizing sizing;
  int tabOrder;  // among its parent's controls; -1 for a control that has none
};

// clang-format off
inline constexpr std::array<ControlDesign, 9> kControls{{
//   control               name            parent               left, top, width, height
//     text                 font               sizing               tab order
    {Control::Panel1,      "Panel1",       std::nullopt,        {0,   0,   481, 57},
     "",                    Font::Window,      Sizing::Fixed,       0},
    {Control::Image1,      "Image1",       Control::Panel1,     {424, 13,  41,  41},
     "",                    Font::Window,      Sizing::Fixed,       -1},
    {Control::Label1,      "Label1",       Control::Panel1,     {16,  11,  101, 12},
     text::kCaption,        Font::SongtiBold,  Sizing::AtLeastText, -1},
    {Control::Title,       "_Title",       Control::Panel1,     {32,  32,  361, 12},
     text::kWaiting,        Font::Songti,      Sizing::Line,        -1},
    {Control::GroupBox1,   "GroupBox1",    std::nullopt,        {9,   256, 463, 89},
     text::kStatusGroup,    Font::Songti,      Sizing::Fixed,       1},
    {Control::MsgCaption,  "_MsgCaption",  Control::GroupBox1,  {24,  21,  48,  12},
     text::kUpdating,       Font::Songti,      Sizing::FitsText,    -1},
    {Control::ProgressBar, "_ProgressBar", Control::GroupBox1,  {24,  61,  425, 16},
     "",                    Font::Window,      Sizing::Fixed,       -1},
    {Control::Cancel,      "_Cancel",      std::nullopt,        {376, 352, 83,  25},
     text::kCancel,         Font::Songti,      Sizing::Fixed,       2},
    {Control::StringGrid,  "_StringGrid",  std::nullopt,        {11,  88,  461, 161},
     "",                    Font::Songti,      Sizing::Fixed,       3},
}};
// clang-format on

inline constexpr const ControlDesign& design(Control control) {
  return kControls[static_cast<std::size_t>(control)];
}

// The control's place in the window's client area, through the parents it is designed on.
inline constexpr Rect inWindow(Control control) {
  Rect r = design(control).rect;
  for (auto parent = design(control).parent; parent; parent = design(*parent).parent) {
    r.left += design(*parent).rect.left;
    r.top += design(*parent).rect.top;
  }
  return r;
}

// The progress bar's initial range and position.
inline constexpr int kProgressMinimum = 0;
inline constexpr int kProgressMaximum = 100;
inline constexpr int kProgressPosition = 0;

// The grid: a header row and two rows of texts (the status row and an empty one).
inline constexpr int kGridRows = 3;
inline constexpr int kGridRowHeight = 18;
inline constexpr std::array<int, 2> kGridColumnWidths{259, 194};

// The rows stand in the order of their controls, and each face creates its controls in that
// order, which is also the order the tab key follows.
constexpr bool listedInOrder() {
  int lastTab = -1;
  for (std::size_t i = 0; i < kControls.size(); ++i) {
    if (static_cast<std::size_t>(kControls[i].control) != i) return false;
    if (kControls[i].parent && static_cast<std::size_t>(*kControls[i].parent) >= i) return false;
    if (kControls[i].parent) continue;
    if (kControls[i].tabOrder <= lastTab) return false;
    lastTab = kControls[i].tabOrder;
  }
  return true;
}
static_assert(listedInOrder());

}  // namespace pelmora::form
