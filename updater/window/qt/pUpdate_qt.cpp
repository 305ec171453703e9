#include "window/qt/pUpdate_qt.h"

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
#include <QPainter>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <algorithm>

namespace {

const QString kCaption = QStringLiteral("Pelmora在线升级");

QFont songti(bool bold = false) {
  QFont font;
  font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(12);
  font.setBold(bold);
  return font;
}

// Places a control as designed at 96 dpi; a text control grows to its font's line height, so
// the substitute for a missing font never clips its glyphs.
void place(QWidget* widget, int left, int top, int width, int height) {
  widget->setGeometry(left, top, width, std::max(height, widget->fontMetrics().height()));
}

QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

std::filesystem::path toPath(const QString& path) {
  return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Windows marks the focused button with a dotted frame inside its edge, however the focus came.
// Qt's own styles mark it no differently from the default button, or only once a key moved the
// focus, so the mark is drawn here over whatever the application's style draws.
class FocusMarkStyle : public QProxyStyle {
 public:
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element != CE_PushButton || !(option->state & State_HasFocus)) return;
    const QRect frame = option->rect.adjusted(3, 3, -4, -4);
    if (frame.isEmpty()) return;
    // Every other pixel of the frame's outline, as DrawFocusRect draws it.
    QPolygon dots;
    const auto dot = [&](int x, int y) {
      if ((x + y) % 2 == 0) dots << QPoint(x, y);
    };
    for (int x = frame.left(); x <= frame.right(); ++x) {
      dot(x, frame.top());
      dot(x, frame.bottom());
    }
    for (int y = frame.top() + 1; y < frame.bottom(); ++y) {
      dot(frame.left(), y);
      dot(frame.right(), y);
    }
    painter->save();
    painter->setPen(option->palette.color(QPalette::ButtonText));
    painter->drawPoints(dots);
    painter->restore();
  }
};

QMessageBox::Icon boxIcon(pelmora::UpdateView::Icon icon) {
  using I = pelmora::UpdateView::Icon;
  switch (icon) {
    case I::Information:
      return QMessageBox::Information;
    case I::Warning:
      return QMessageBox::Warning;
    case I::Question:
      return QMessageBox::Question;
    case I::Error:
      return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

QString applicationTitle(const QString& executablePath) {
  const QString name = QFileInfo(executablePath).completeBaseName();
  return name.left(1) + name.mid(1).toLower();
}

// The run's view of this window's controls.
class TfrmUpdate::View : public pelmora::UpdateView {
 public:
  explicit View(TfrmUpdate& window) : w(window) {}

  void setTitle(const std::string& text, bool now) override {
    w.Title->setText(fromUtf8(text));
    if (now) w.Title->repaint();
  }
  void setMsgCaption(const std::string& text, bool now) override {
    w.MsgCaption->setText(fromUtf8(text));
    w.MsgCaption->adjustSize();  // the label sizes itself to its text
    if (now) w.MsgCaption->repaint();
  }
  void setCell(int column, int row, const std::string& text) override {
    // Row 0 is the table's horizontal header; rows 1 and 2 are its items.
    QTableWidgetItem* item =
        row == 0 ? w.StringGrid->horizontalHeaderItem(column) : w.StringGrid->item(row - 1, column);
    if (item == nullptr) return;
    item->setText(fromUtf8(text));
    item->setToolTip(item->text());
  }
  void repaintGrid() override { w.StringGrid->repaint(); }
  void setProgressRange(int minimum, int maximum) override {
    // A maximum of 0 (length unknown) shows Qt's busy indicator.
    w.ProgressBar->setMaximum(maximum);
    w.ProgressBar->setMinimum(minimum);
  }
  void setProgressPosition(int position) override { w.ProgressBar->setValue(position); }
  void hideProgress() override { w.ProgressBar->hide(); }
  void setCancelCaption(const std::string& text) override { w.Cancel->setText(fromUtf8(text)); }
  Answer messageBox(const std::string& text, const std::string& caption, Icon icon,
                    Buttons buttons) override {
    QMessageBox box(
        boxIcon(icon), fromUtf8(caption), fromUtf8(text),
        buttons == Buttons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, &w);
    // Labelled as a Chinese system labels them, so that everything the user sees is Chinese.
    if (auto* b = box.button(QMessageBox::Ok)) b->setText(QStringLiteral("确定"));
    if (auto* b = box.button(QMessageBox::Yes)) b->setText(QStringLiteral("是(&Y)"));
    if (auto* b = box.button(QMessageBox::No)) b->setText(QStringLiteral("否(&N)"));
    switch (box.exec()) {
      case QMessageBox::Yes:
        return Answer::Yes;
      case QMessageBox::No:
        return Answer::No;
      default:
        return Answer::Ok;
    }
  }
  void close() override { w.close(); }
  void pump() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }
  void launch(const std::filesystem::path& program) override {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(program.string()))));
  }
  std::string applicationTitle() const override {
    return ::applicationTitle(QCoreApplication::applicationFilePath()).toStdString();
  }
  std::string decimalPoint() const override { return QLocale().decimalPoint().toStdString(); }

 private:
  TfrmUpdate& w;
};

TfrmUpdate::TfrmUpdate(pelmora::UpdaterSettings settings, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FView(std::make_unique<View>(*this)) {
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
  GroupBox1->setGeometry(9, 256, 463, 89);

  MsgCaption = new QLabel(QStringLiteral("正在更新"), GroupBox1);
  MsgCaption->setObjectName(QStringLiteral("_MsgCaption"));
  MsgCaption->setFont(songti());
  place(MsgCaption, 24, 21, 48, 12);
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
  // Return presses the focused button, as Space does.
  Cancel->setAutoDefault(true);
  auto* focusMark = new FocusMarkStyle;
  focusMark->setParent(this);  // outlives the button: the window deletes its children in order
  Cancel->setStyle(focusMark);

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
  StringGrid->setColumnWidth(0, 259);
  StringGrid->setColumnWidth(1, 194);
  StringGrid->setShowGrid(true);
  StringGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
  StringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the grid for the next control, as it leaves a list view on Windows; the arrow
  // keys still move between the rows.
  StringGrid->setTabKeyNavigation(false);
  for (int column = 0; column < 2; ++column) {
    StringGrid->setHorizontalHeaderItem(column, new QTableWidgetItem());
    for (int row = 0; row < 2; ++row) StringGrid->setItem(row, column, new QTableWidgetItem());
  }

  setTabOrder(Cancel, StringGrid);
  connect(Cancel, &QPushButton::clicked, this, &TfrmUpdate::CancelClick);

  Timer = new QTimer(this);
  Timer->setObjectName(QStringLiteral("Timer"));
  Timer->setInterval(100);
  connect(Timer, &QTimer::timeout, this, &TfrmUpdate::TimerTimer);

  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  const QString dir = settings.appDir.empty()
                          ? QCoreApplication::applicationDirPath()
                          : QFile::decodeName(QByteArray::fromStdString(settings.appDir.string()));
  FRun = std::make_unique<pelmora::UpdateRun>(std::move(settings), *FView, toPath(dir));
  FormCreate();
  Timer->start();
}

TfrmUpdate::~TfrmUpdate() = default;

void TfrmUpdate::FormCreate() { FRun->FormCreate(); }

QString TfrmUpdate::GetBuildInfo() const { return fromUtf8(FRun->GetBuildInfo()); }

void TfrmUpdate::CancelClick() { close(); }

void TfrmUpdate::closeEvent(QCloseEvent* event) { FormCloseQuery(event); }

void TfrmUpdate::FormCloseQuery(QCloseEvent* event) {
  if (!FRun->FormCloseQuery()) {
    event->ignore();
    return;
  }
  Timer->stop();  // closed before the first tick: the run never starts
  event->accept();
}

void TfrmUpdate::TimerTimer() {
  Timer->stop();
  FRun->TimerTimer();
}
