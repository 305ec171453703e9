#include "run/unattended.h"

#include <utility>

#include "run/updaterun.h"
#include "run/updateview.h"

namespace pelmora {
namespace {

// The run's face when nobody looks: it shows nothing, and anything it asked would be answered
// at once (it asks nothing in these modes), so that nothing can wait for a user.
class SilentView : public UpdateView {
 public:
  void setTitle(const std::string&, bool) override {}
  void setMsgCaption(const std::string&, bool) override {}
  void setCell(int, int, const std::string&) override {}
  void repaintGrid() override {}
  void setProgressRange(int, int) override {}
  void setProgressPosition(int) override {}
  void hideProgress() override {}
  void setCancelCaption(const std::string&) override {}
  Answer messageBox(const std::string&, const std::string&, Icon, Buttons buttons) override {
    return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
  }
  void close() override {}
  void pump() override {}
  void launch(const std::filesystem::path&) override {}
  std::string applicationTitle() const override { return "Pelmoraupdate"; }
  // The size text goes only to the status row, which nobody sees.
  std::string decimalPoint() const override { return "."; }
};

}  // namespace

RunResult runUnattended(UpdaterSettings settings, RunMode mode,
                        const std::filesystem::path& appDir) {
  settings.mode = mode;
  settings.launch = [](const std::filesystem::path&) {};  // never Pelmora.exe
  const std::filesystem::path folder = settings.appDir.empty() ? appDir : settings.appDir;
  SilentView view;
  UpdateRun run(std::move(settings), view, folder);
  run.FormCreate();
  run.TimerTimer();
  return {.mode = mode,
          .folderBusy = run.folderBusy(),
          .failure = run.lastFailure(),
          .installed = run.installedText(),
          .offered = run.offeredText()};
}

}  // namespace pelmora
