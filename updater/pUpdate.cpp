/*
 * Builds the update window and drives one update run from a single timer tick. The run reads the
 * installed version, asks the server for its own, and either downloads, checks and replaces the
 * executable or reports that there is nothing to fetch. Network calls pump window messages, so a
 * click or a close can arrive in the middle of the run; FRunning, FCloseRequested and the text of
 * the Cancel button decide what such a close does. Each ending sets that button to the finished
 * text, which later closes read as the sign that the run is over.
 */
#include "pUpdate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <ctime>
#include <exception>
#include <thread>

#include "authenticode.h"
#include "mappedfile.h"
#include "peversion.h"
#include "replace.h"

namespace {

constexpr char kVersionPath[] = "/pelmora/versioninfo.asp";
constexpr char kExecutablePath[] = "/pelmora/pelmora.exe";
constexpr char kTempName[] = "pelmora.tmp~";
constexpr char kMainName[] = "Pelmora.exe";
// Counted as SetCell counts, with the header as row 0, so the table item behind it is in row
// kStatusRow - 1 = 0.
constexpr int kStatusRow = 1;

// Texts of the window; the application's own, shown exactly as they stand.
const QString kCaption = QStringLiteral("Pelmora在线升级");
// Doubles as state: FormCloseQuery compares the Cancel button's text with it, so the button must
// be given exactly this string when a run ends.
const QString kFinished = QStringLiteral("完成");
const QString kBoxCaption = QStringLiteral("在线升级");

QFont songti(bool bold = false) {
  QFont font;
  // Families are tried in order, so the later names serve systems that lack the first ones.
  font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(12);
  font.setBold(bold);
  return font;
}

// Places a control as designed at 96 dpi; a text control grows to its font's line height, so
// the substitute for a missing font never clips its glyphs.
void place(QWidget* widget, int left, int top, int width, int height) {
  // A 12-pixel-high label whose font needs 15 becomes 15 high; a control already taller than its
  // font keeps its designed height.
  widget->setGeometry(left, top, width, std::max(height, widget->fontMetrics().height()));
}

// Progress bars hold int while byte counts are 64-bit: 3,000,000,000 becomes 2,147,483,647 instead
// of wrapping to a negative number.
int clampToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

std::filesystem::path toPath(const QString& path) {
  return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// The platform's plain message box: owner, body, caption, icon, buttons; waits for the answer.
QMessageBox::StandardButton messageBox(QWidget* owner, const QString& text, QMessageBox::Icon icon,
                                       QMessageBox::StandardButtons buttons,
                                       const QString& caption = kBoxCaption) {
  // exec() runs an event loop of its own, so timers and other events are still delivered while the
  // box waits for its answer.
  QMessageBox box(icon, caption, text, buttons, owner);
  // button() gives null for a button the box wasn't asked to show, hence the test before each
  // relabelling.
  if (auto* b = box.button(QMessageBox::Ok)) b->setText(QStringLiteral("确定"));
  if (auto* b = box.button(QMessageBox::Yes)) b->setText(QStringLiteral("是(&Y)"));
  if (auto* b = box.button(QMessageBox::No)) b->setText(QStringLiteral("否(&N)"));
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

// Only the last suffix is dropped, so "My.Tool.exe" gives "My.tool". An empty name gives an empty
// title.
QString applicationTitle(const QString& executablePath) {
  const QString name = QFileInfo(executablePath).completeBaseName();
  return name.left(1) + name.mid(1).toLower();
}

// FSettings is declared before IdHTTP in the class and so is initialised first; IdHTTP can
// therefore take its host from the member after the parameter has been moved from. Swapping the
// two declarations would break this.
TfrmUpdate::TfrmUpdate(pelmora::UpdaterSettings settings, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FSettings(std::move(settings)),
      IdHTTP(FSettings.host) {
  // The icon lives in this static library: its resources must be pulled in by hand.
  Q_INIT_RESOURCE(resources);
  setObjectName(QStringLiteral("frmUpdate"));
  setWindowTitle(kCaption);
  setFixedSize(481, 386);
  QFont windowFont(QStringLiteral("MS Sans Serif"));
  windowFont.setPixelSize(11);
  setFont(windowFont);
  QPalette face = palette();
  face.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);

  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameShape(QFrame::NoFrame);
  QPalette white = Panel1->palette();
  white.setColor(QPalette::Window, Qt::white);
  Panel1->setPalette(white);
  Panel1->setAutoFillBackground(true);
  Panel1->setGeometry(0, 0, 481, 57);

  Image1 = new QLabel(Panel1);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(424, 13, 41, 41);
  Image1->setPixmap(QPixmap(QStringLiteral(":/pelmora.png"))
                        .scaled(41, 41, Qt::KeepAspectRatio, Qt::SmoothTransformation));

  Label1 = new QLabel(kCaption, Panel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setFont(songti(true));
  place(Label1, 16, 11, 101, 12);

  Title = new QLabel(QStringLiteral("正在等待执行更新"), Panel1);
  Title->setObjectName(QStringLiteral("_Title"));
  Title->setFont(songti());
  place(Title, 32, 32, 361, 12);

  GroupBox1 = new QGroupBox(QStringLiteral("状态"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setFont(songti());
  // Children are placed relative to this box: MsgCaption at (24, 21) appears at (33, 277) in the
  // window.
  GroupBox1->setGeometry(9, 256, 463, 89);

  MsgCaption = new QLabel(QStringLiteral("正在更新"), GroupBox1);
  MsgCaption->setObjectName(QStringLiteral("_MsgCaption"));
  MsgCaption->setFont(songti());
  place(MsgCaption, 24, 21, 48, 12);
  // Replaces the width of 48 just given with the one the text needs; SetMsgCaption does the same
  // for each later text, as no layout resizes the label.
  MsgCaption->adjustSize();

  ProgressBar = new QProgressBar(GroupBox1);
  ProgressBar->setObjectName(QStringLiteral("_ProgressBar"));
  ProgressBar->setGeometry(24, 61, 425, 16);
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
  ProgressBar->setTextVisible(false);

  Cancel = new QPushButton(QStringLiteral("取消"), this);
  Cancel->setObjectName(QStringLiteral("_Cancel"));
  Cancel->setFont(songti());
  Cancel->setGeometry(376, 352, 83, 25);

  // Row 0 of the download list is the table's header; rows 1 (the status row) and 2 are items.
  StringGrid = new QTableWidget(2, 2, this);
  StringGrid->setObjectName(QStringLiteral("_StringGrid"));
  StringGrid->setFont(songti());
  StringGrid->setGeometry(11, 88, 461, 161);
  StringGrid->verticalHeader()->hide();
  StringGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  StringGrid->verticalHeader()->setDefaultSectionSize(18);
  StringGrid->horizontalHeader()->setFixedHeight(18);
  StringGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  StringGrid->horizontalHeader()->setHighlightSections(false);
  // The two columns take 259 + 194 = 453 of the table's 461 pixels, which leaves 8 for the frame.
  StringGrid->setColumnWidth(0, 259);
  StringGrid->setColumnWidth(1, 194);
  StringGrid->setShowGrid(true);
  StringGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
  StringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A cell without an item yields null from item(), and SetCell and CheckForUpdate use that
  // pointer unchecked, so all four cells are filled here.
  for (int row = 0; row < 2; ++row)
    for (int column = 0; column < 2; ++column)
      StringGrid->setItem(row, column, new QTableWidgetItem());

  setTabOrder(Cancel, StringGrid);
  connect(Cancel, &QPushButton::clicked, this, &TfrmUpdate::CancelClick);

  Timer = new QTimer(this);
  Timer->setObjectName(QStringLiteral("Timer"));
  // The run starts from a tick, not from the constructor, because it blocks this thread: the
  // caller first gets to show the window and enter the event loop.
  Timer->setInterval(100);
  connect(Timer, &QTimer::timeout, this, &TfrmUpdate::TimerTimer);

  IdHTTP.setConnectTimeout(FSettings.connectTimeout);
  IdHTTP.setReadTimeout(FSettings.readTimeout);
  // The hooks hold a bare `this`, which is sound because the client is a member of the window. The
  // pump handles all kinds of events, user input included, so slots can run inside a get or head
  // call.
  IdHTTP.setHooks({
      .workBegin = [this](std::int64_t expected) { IdHTTPWorkBegin(expected); },
      .work = [this](std::int64_t count) { IdHTTPWork(count); },
      // The anti-freeze: window messages are processed while a network call waits.
      .pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); },
  });

  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // Must come before the run can start: it sets the paths that GetBuildInfo and DownloadAndReplace
  // use.
  FormCreate();
  Timer->start();
}

TfrmUpdate::~TfrmUpdate() = default;

// Settles the working paths. A configured directory wins over the program's own, and a missing
// final slash is added: "/opt/pelmora" gives "/opt/pelmora/" and "/opt/pelmora/Pelmora.exe".
// Setting the labels also creates the header items that SetCell's row 0 relies on.
void TfrmUpdate::FormCreate() {
  StringGrid->setHorizontalHeaderLabels({QStringLiteral("下载内容"), QStringLiteral("状态")});
  const QString dir = FSettings.appDir.empty()
                          ? QCoreApplication::applicationDirPath()
                          : QFile::decodeName(QByteArray::fromStdString(FSettings.appDir.string()));
  FAppDir = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
  FMainExe = FAppDir + QLatin1String(kMainName);
}

QString TfrmUpdate::GetBuildInfo() const {
  return QString::fromStdString(pelmora::installedVersionText(toPath(FMainExe)));
}

// Goes through closeEvent like the title bar's close button, so both get the same decision from
// FormCloseQuery.
void TfrmUpdate::CancelClick() { close(); }

void TfrmUpdate::closeEvent(QCloseEvent* event) { FormCloseQuery(event); }

// The order of the tests matters. A close already asked for during the run passes without a
// question. The finished text is tested before FRunning because FinishWithoutDownload calls
// close() from inside the run, where FRunning is still true; the other way round, that close would
// be put off.
void TfrmUpdate::FormCloseQuery(QCloseEvent* event) {
  if (FEndWithoutQuestion) {
    event->accept();
    return;
  }
  if (Cancel->text() == kFinished) {
    if (messageBox(this, QStringLiteral("在线升级完成，是否现在运行Pelmora?"),
                   QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
      // The launch's outcome isn't examined: the updater ends either way.
      try {
        if (FSettings.launch)
          FSettings.launch(toPath(FMainExe));
        else
          QDesktopServices::openUrl(QUrl::fromLocalFile(FMainExe));
      } catch (const std::exception& e) {
        // A launch that throws is reported, and the close is still accepted below.
        ShowException(QString::fromLocal8Bit(e.what()));
      }
    }
    event->accept();
    return;
  }
  if (FRunning) {
    // The run can't be interrupted halfway (a half-replaced executable is worse than a late
    // close): note the request and end once the run returns.
    FCloseRequested = true;
    event->ignore();
    return;
  }
  Timer->stop();  // closed before the first tick: the run never starts
  event->accept();
}

// The timer repeats, and the run pumps events, so it is stopped first; otherwise a tick 100 ms
// later would enter here again during a download. FRunning is the second guard.
void TfrmUpdate::TimerTimer() {
  Timer->stop();
  if (FRunning) return;
  FRunning = true;
  try {
    // Exceptions end here, since Qt doesn't support them passing through its event loop. After
    // one, FRunning is cleared as usual, so the window can be closed again.
    UpdateRun();
  } catch (const std::exception& e) {
    ShowException(QString::fromLocal8Bit(e.what()));
  } catch (...) {
    ShowException(QString());
  }
  FRunning = false;
  // Carries out a close that was put off during the run. FinishWithoutDownload may have closed the
  // window by now, hence the visibility test.
  if (FCloseRequested && isVisible()) {
    FEndWithoutQuestion = true;
    close();
  }
}

void TfrmUpdate::ShowException(const QString& message) {
  QString text = message;
  // Compares character codes: "failed" gains a full stop, "failed." stays, and so does "failed!"
  // because '!' sorts below '.'.
  if (!text.isEmpty() && text.back() > QLatin1Char('.')) text += QLatin1Char('.');
  messageBox(this, text, QMessageBox::Critical, QMessageBox::Ok,
             applicationTitle(QCoreApplication::applicationFilePath()));
}

// An expected size of zero or less leaves the range at 0 to 0, which QProgressBar shows as a busy
// indicator rather than a percentage.
void TfrmUpdate::IdHTTPWorkBegin(std::int64_t expected) {
  ProgressBar->setMaximum(clampToInt(expected));
  ProgressBar->setMinimum(0);
  ProgressBar->setValue(0);
}

void TfrmUpdate::IdHTTPWork(std::int64_t count) { SetProgressPosition(count); }

void TfrmUpdate::SetTitle(const QString& text, bool now) {
  Title->setText(text);
  if (now) Title->repaint();
}

void TfrmUpdate::SetMsgCaption(const QString& text, bool now) {
  MsgCaption->setText(text);
  MsgCaption->adjustSize();
  if (now) MsgCaption->repaint();
}

void TfrmUpdate::SetProgressPosition(std::int64_t position) {
  // A position outside the range shows as the nearer end; QProgressBar would ignore it.
  const auto low = std::min(ProgressBar->minimum(), ProgressBar->maximum());
  const auto high = std::max(ProgressBar->minimum(), ProgressBar->maximum());
  // The clamp is done in 64 bits before narrowing: with a range of 0 to 1000, a position of 1200
  // shows as 1000.
  ProgressBar->setValue(clampToInt(std::clamp<std::int64_t>(position, low, high)));
}

void TfrmUpdate::SetCell(int column, int row, const QString& text) {
  if (row == 0)
    StringGrid->horizontalHeaderItem(column)->setText(text);
  else
    StringGrid->item(row - 1, column)->setText(text);
  StringGrid->repaint();
}

void TfrmUpdate::UpdateRun() {
  SetTitle(QStringLiteral("正在获取服务器更新资料..."), true);
  SetMsgCaption(QStringLiteral("正在获取服务器更新资料"), true);
  ProgressBar->setValue(1);
  StringGrid->repaint();
  ProgressBar->setValue(100);
  // A plain sleep, without pumping: clicks made during the pause wait until the first network call
  // handles events.
  std::this_thread::sleep_for(FSettings.startPause);

  // Read once, before the check: CheckForUpdate and later VerifyDownload both compare against this
  // stored text through InstalledVersion.
  FInstalledVersion = GetBuildInfo();
  const CheckOutcome outcome = CheckForUpdate();
  if (outcome == CheckOutcome::UpdateDue)
    DownloadAndReplace();
  else
    FinishWithoutDownload(outcome);
}

// Asks for the version text first and for the executable's size only if that version is newer.
// FOfferedVersion is set just on the UpdateDue path, and VerifyDownload refuses any file without
// it.
TfrmUpdate::CheckOutcome TfrmUpdate::CheckForUpdate() {
  std::string reply;
  if (IdHTTP.get(kVersionPath, reply, FSettings.maxVersionReply) != pelmora::HttpError::None)
    return CheckOutcome::Failed;
  // A reply that isn't a version (an error page sent with 200, an empty body) must never
  // start a download.
  const std::string_view offeredText = pelmora::trimVersionReply(reply);
  const auto offered = pelmora::parseVersion(offeredText);
  if (!offered) return CheckOutcome::Failed;
  // An offer equal to the installed version, or older, counts as up to date.
  if (!(InstalledVersion() < *offered)) return CheckOutcome::UpToDate;

  std::int64_t announced = -1;
  if (IdHTTP.head(kExecutablePath, announced) != pelmora::HttpError::None)
    return CheckOutcome::Failed;
  const std::string size = pelmora::sizeText(announced, QLocale().decimalPoint().toStdString());
  // Written without a repaint; the SetCell call at the start of DownloadAndReplace repaints the
  // whole table and so shows it.
  StringGrid->item(kStatusRow - 1, 0)
      ->setText(QStringLiteral("Pelmora ") + QString::fromStdString(std::string(offeredText)) +
                QStringLiteral(" 文件大小:") + QString::fromStdString(size));
  FOfferedVersion = offered;
  return CheckOutcome::UpdateDue;
}

// The texts are set without an immediate repaint because the message box's event loop paints them.
// The button must read as finished before close(), or FormCloseQuery would see a run still under
// way and ignore the close.
void TfrmUpdate::FinishWithoutDownload(CheckOutcome outcome) {
  const bool failed = outcome == CheckOutcome::Failed;
  SetTitle(failed ? QStringLiteral("无法获取服务器更新资料．")
                  : QStringLiteral("感谢使用Pelmora在线升级．"),
           false);
  SetMsgCaption(failed
                    ? QStringLiteral("无法连接升级服务器或服务器资料有误，请稍后再试．")
                    : QStringLiteral("您的计算机的Pelmora软件及组件都是最新的，没有可升级文件．"),
                false);
  ProgressBar->hide();
  Cancel->setText(kFinished);
  messageBox(this, MsgCaption->text(), failed ? QMessageBox::Warning : QMessageBox::Information,
             QMessageBox::Ok);
  close();
}

void TfrmUpdate::Step(const char* step) const {
  if (FSettings.onStep) FSettings.onStep(step);
}

// Text that doesn't parse falls back to a default Version, so an unreadable installation doesn't
// stop the check.
pelmora::Version TfrmUpdate::InstalledVersion() const {
  return pelmora::parseVersion(FInstalledVersion.toStdString()).value_or(pelmora::Version{});
}

// Checks the file as it was written to disk, not the download buffer. The signature comes first,
// then the version in the file's own resources. The mapping ends when this returns, before
// replaceFile needs the file.
bool TfrmUpdate::VerifyDownload(const std::filesystem::path& temp) const {
  const pelmora::MappedFile file(temp, FSettings.maxDownload);
  if (!file.ok() || pelmora::verifyAuthenticode(file.bytes(), FSettings.trust,
                                                std::time(nullptr)) != pelmora::SignatureCheck::Ok)
    return false;
  // No rollback through the plain-HTTP channel: a validly signed older build served under a
  // newer version text must not get in, so the file must be the version that was offered.
  const auto own = pelmora::readFileVersion(file.bytes());
  if (!own || !FOfferedVersion) return false;
  // Each 32-bit half packs two 16-bit parts, the higher first: ms 0x00020005 and ls 0x0001000A
  // give 2.5.1.10.
  const pelmora::Version version{
      {static_cast<std::uint16_t>(own->ms >> 16), static_cast<std::uint16_t>(own->ms & 0xFFFF),
       static_cast<std::uint16_t>(own->ls >> 16), static_cast<std::uint16_t>(own->ls & 0xFFFF)}};
  // With 3.1 offered, a file that says 3.0 is refused even if 2.9 is installed.
  return version == *FOfferedVersion && InstalledVersion() < version;
}

void TfrmUpdate::DownloadAndReplace() {
  IdHTTP.setOnlyWhenIdle(false);
  const QString downloading = QStringLiteral("正在下载更新文件...");
  SetTitle(downloading, true);
  SetMsgCaption(downloading, true);
  SetCell(1, kStatusRow, QStringLiteral("下载中(HTTP)..."));

  // The lambda lets each step leave early with its own status text, while the lines after it run
  // for success and failure alike, so onStep gets "end" in both cases. An exception skips them and
  // goes to TimerTimer.
  const QString status = [&]() -> QString {
    // The temporary file lies in the same directory as the target, so the replacement needn't
    // cross volumes.
    const auto temp = toPath(FAppDir + QLatin1String(kTempName));
    const auto target = toPath(FMainExe);
    {
      pelmora::ByteBuffer buffer;
      Step("download");
      if (IdHTTP.get(kExecutablePath, buffer, FSettings.maxDownload) != pelmora::HttpError::None)
        return QStringLiteral("失败-HTTP 网络出错或源文件不存在.");
      SetCell(1, kStatusRow, QStringLiteral("下载完成,后续处理..."));
      Step("write");
      if (!pelmora::writeFileDurably(temp, buffer.view()))
        return QStringLiteral("失败-无法写入临时文件.");
    }  // the buffer goes before the file is mapped for the check
    Step("verify");
    if (!VerifyDownload(temp)) {
      std::error_code ignored;
      // The error_code overload doesn't throw, so a failed removal can't hide the verification
      // message.
      std::filesystem::remove(temp, ignored);
      return QStringLiteral("失败-文件签名校验未通过.");
    }
    Step("replace");
    if (!pelmora::replaceFile(temp, target))
      return QStringLiteral("失败-无法替换Pelmora.exe,请关闭Pelmora后重试.");
    return kFinished;
  }();
  Step("end");
  SetCell(1, kStatusRow, status);

  const QString done = QStringLiteral("执行在线升级完毕.");
  SetTitle(done, true);
  SetMsgCaption(done, true);
  ProgressBar->hide();
  // Set only now that the work is done: with this text in place earlier, a close arriving through
  // the pump would be accepted in the middle of the run.
  Cancel->setText(kFinished);
}
