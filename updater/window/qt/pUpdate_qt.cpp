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
#include <type_traits>

namespace form = pelmora::form;

// The icon lives in this static library: its resources must be pulled in by hand, from outside
// any namespace (the macro declares the function it calls).
static void initResources() { Q_INIT_RESOURCE(resources); }

namespace pelmora::qt {

namespace {

// The design's font; 宋体 where it exists, else a face with the same Chinese glyphs.
QFont designFont(form::Font which) {
  const form::FontDesign design = form::fontDesign(which);
  if (which == form::Font::Window) {
    QFont font(QString::fromUtf8(design.face));
    font.setPixelSize(design.pixelHeight);
    return font;
  }
  QFont font;
  font.setFamilies({QString::fromUtf8(design.face), QStringLiteral("SimSun"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(design.pixelHeight);
  font.setBold(design.bold);
  return font;
}

// Places a control as designed at 96 dpi. A label grows to its font's line height, and as the
// design says to its text, so that the substitute for a missing font never clips its glyphs.
void place(QWidget* widget, const form::ControlDesign& design) {
  using form::Sizing;
  const form::Rect r = design.rect;
  const int line = std::max(r.height, widget->fontMetrics().height());
  switch (design.sizing) {
    case Sizing::Fixed:
      widget->setGeometry(r.left, r.top, r.width, r.height);
      break;
    case Sizing::Line:
      widget->setGeometry(r.left, r.top, r.width, line);
      break;
    case Sizing::AtLeastText:
      widget->setGeometry(r.left, r.top, std::max(r.width, widget->sizeHint().width()), line);
      break;
    case Sizing::FitsText:
      widget->setGeometry(r.left, r.top, r.width, line);
      widget->adjustSize();
      break;
  }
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

QString applicationTitleOf(const QString& executablePath) {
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
    if (auto* b = box.button(QMessageBox::Ok)) b->setText(QString::fromUtf8(pelmora::text::kOk));
    if (auto* b = box.button(QMessageBox::Yes)) b->setText(QString::fromUtf8(pelmora::text::kYes));
    if (auto* b = box.button(QMessageBox::No)) b->setText(QString::fromUtf8(pelmora::text::kNo));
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
    return applicationTitleOf(QCoreApplication::applicationFilePath()).toStdString();
  }
  std::string decimalPoint() const override { return QLocale().decimalPoint().toStdString(); }

 private:
  TfrmUpdate& w;
};

TfrmUpdate::TfrmUpdate(pelmora::UpdaterSettings settings, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FView(std::make_unique<View>(*this)) {
  initResources();
  setupWindow();
  createControls();
  applyLayout();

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

void TfrmUpdate::setupWindow() {
  setObjectName(QStringLiteral("frmUpdate"));
  setWindowTitle(QString::fromUtf8(text::kCaption));
  setFont(designFont(form::Font::Window));
  QPalette face = palette();
  face.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);
}

// A control of the design with its name, parent and initial text.
template <class Widget>
Widget* TfrmUpdate::make(form::Control control) {
  const form::ControlDesign& design = form::design(control);
  auto* widget = new Widget(design.parent ? this->control(*design.parent) : this);
  widget->setObjectName(QString::fromUtf8(design.name));
  const QString text = QString::fromUtf8(design.text);
  if constexpr (std::is_same_v<Widget, QGroupBox>)
    widget->setTitle(text);
  else if constexpr (requires { widget->setText(text); })
    widget->setText(text);
  return widget;
}

void TfrmUpdate::createControls() {
  Panel1 = make<QFrame>(form::Control::Panel1);
  Panel1->setFrameShape(QFrame::NoFrame);
  QPalette white = Panel1->palette();
  white.setColor(QPalette::Window, Qt::white);
  Panel1->setPalette(white);
  Panel1->setAutoFillBackground(true);

  Image1 = make<QLabel>(form::Control::Image1);
  Label1 = make<QLabel>(form::Control::Label1);
  Title = make<QLabel>(form::Control::Title);
  GroupBox1 = make<QGroupBox>(form::Control::GroupBox1);
  // The title stands on the frame's top line, which runs through its middle, as a Windows
  // group box has it (the toolkit's own styles put it above the frame).
  GroupBox1->setStyleSheet(QStringLiteral(
      "QGroupBox { border: 1px solid palette(mid); margin-top: 6px; }"
      "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
      " left: 7px; padding: 0px 2px; }"));
  MsgCaption = make<QLabel>(form::Control::MsgCaption);

  ProgressBar = make<QProgressBar>(form::Control::ProgressBar);
  ProgressBar->setRange(form::kProgressMinimum, form::kProgressMaximum);
  ProgressBar->setValue(form::kProgressPosition);
  ProgressBar->setTextVisible(false);

  Cancel = make<QPushButton>(form::Control::Cancel);
  // Return presses the focused button, as Space does.
  Cancel->setAutoDefault(true);
  auto* focusMark = new FocusMarkStyle;
  focusMark->setParent(this);  // outlives the button: the window deletes its children in order
  Cancel->setStyle(focusMark);
  connect(Cancel, &QPushButton::clicked, this, &TfrmUpdate::CancelClick);

  StringGrid = make<QTableWidget>(form::Control::StringGrid);
  createGrid();

  // The design's tab order, among the controls that take the focus.
  QWidget* previous = nullptr;
  for (const form::ControlDesign& design : form::kControls) {
    QWidget* next = control(design.control);
    if (design.parent || design.tabOrder < 0 || next->focusPolicy() == Qt::NoFocus) continue;
    if (previous != nullptr) setTabOrder(previous, next);
    previous = next;
  }
}

// Row 0 of the download list is the table's header; rows 1 (the status row) and 2 are items.
void TfrmUpdate::createGrid() {
  const int columns = static_cast<int>(form::kGridColumnWidths.size());
  StringGrid->setColumnCount(columns);
  StringGrid->setRowCount(form::kGridRows - 1);
  StringGrid->verticalHeader()->hide();
  StringGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  StringGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  StringGrid->horizontalHeader()->setHighlightSections(false);
  // A grid's fixed row: its texts from the left, as in the rows below.
  StringGrid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  StringGrid->setShowGrid(true);
  StringGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
  StringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the grid for the next control, as it leaves a list view on Windows; the arrow
  // keys still move between the rows.
  StringGrid->setTabKeyNavigation(false);
  for (int column = 0; column < columns; ++column) {
    StringGrid->setHorizontalHeaderItem(column, new QTableWidgetItem());
    for (int row = 0; row < form::kGridRows - 1; ++row)
      StringGrid->setItem(row, column, new QTableWidgetItem());
  }
}

// Gives every control its font and places it as designed at 96 dpi; Qt scales the whole
// window to the screen. The controls that keep the window's font inherit it.
void TfrmUpdate::applyLayout() {
  setFixedSize(form::kClientWidth, form::kClientHeight);
  for (const form::ControlDesign& design : form::kControls) {
    QWidget* widget = control(design.control);
    if (design.font != form::Font::Window) widget->setFont(designFont(design.font));
    place(widget, design);
  }

  const form::Rect picture = form::design(form::Control::Image1).rect;
  Image1->setPixmap(
      QPixmap(QStringLiteral(":/pelmora.png"))
          .scaled(picture.width, picture.height, Qt::KeepAspectRatio, Qt::SmoothTransformation));

  StringGrid->verticalHeader()->setDefaultSectionSize(form::kGridRowHeight);
  StringGrid->horizontalHeader()->setFixedHeight(form::kGridRowHeight);
  for (std::size_t column = 0; column < form::kGridColumnWidths.size(); ++column)
    StringGrid->setColumnWidth(static_cast<int>(column), form::kGridColumnWidths[column]);
}

QWidget* TfrmUpdate::control(form::Control control) const {
  switch (control) {
    case form::Control::Panel1:
      return Panel1;
    case form::Control::Image1:
      return Image1;
    case form::Control::Label1:
      return Label1;
    case form::Control::Title:
      return Title;
    case form::Control::GroupBox1:
      return GroupBox1;
    case form::Control::MsgCaption:
      return MsgCaption;
    case form::Control::ProgressBar:
      return ProgressBar;
    case form::Control::Cancel:
      return Cancel;
    case form::Control::StringGrid:
      return StringGrid;
  }
  return nullptr;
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

}  // namespace pelmora::qt
