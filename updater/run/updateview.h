// What the update run shows and asks through: the update window's controls as the run sees
// them. One implementation per toolkit (Qt widgets on Linux, Win32 controls on Windows); the
// run itself never touches a widget. All calls come on the user-interface thread. Texts are
// UTF-8.
#pragma once

#include <filesystem>
#include <string>

namespace pelmora {

class UpdateView {
 public:
  enum class Icon { Information, Warning, Question, Error };
  enum class Buttons { Ok, YesNo };
  enum class Answer { Ok, Yes, No };

  virtual ~UpdateView() = default;

  // The headline (_Title) and the status message (_MsgCaption); `now` repaints the label at
  // once, since the run keeps the message loop from painting.
  virtual void setTitle(const std::string& text, bool now) = 0;
  virtual void setMsgCaption(const std::string& text, bool now) = 0;
  // A cell of the download list (_StringGrid); row 0 is the header row. The cell's tooltip is
  // its whole text, since a long status may not fit the column. Not repainted.
  virtual void setCell(int column, int row, const std::string& text) = 0;
  virtual void repaintGrid() = 0;
  // The progress bar; the run keeps the position inside the range.
  virtual void setProgressRange(int minimum, int maximum) = 0;
  virtual void setProgressPosition(int position) = 0;
  virtual void hideProgress() = 0;
  // The caption of _Cancel.
  virtual void setCancelCaption(const std::string& text) = 0;
  // The platform's plain message box, owned by the window; waits for the answer.
  virtual Answer messageBox(const std::string& text, const std::string& caption, Icon icon,
                            Buttons buttons) = 0;
  // Asks the window to close; the request comes back through the window's close handling.
  virtual void close() = 0;
  // Processes the window's waiting messages while the run waits (may re-enter its handlers).
  virtual void pump() = 0;
  // Starts a program through the desktop shell; the outcome isn't examined.
  virtual void launch(const std::filesystem::path& program) = 0;
  // The application's title, which captions the error box.
  virtual std::string applicationTitle() const = 0;
  // The decimal separator of the user's locale, for the size text.
  virtual std::string decimalPoint() const = 0;
};

}  // namespace pelmora
