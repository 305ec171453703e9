// The run through a recording view, without any toolkit: what a face needs to get right that a
// whole run against the Qt window can't easily show.
#include <QTest>
#include <climits>

#include "run/updaterun.h"

using namespace pelmora;

namespace {

class RecordingView : public UpdateView {
 public:
  int minimum = 0, maximum = 100, position = 0;

  void setTitle(const std::string&, bool) override {}
  void setMsgCaption(const std::string&, bool) override {}
  void setCell(int, int, const std::string&) override {}
  void repaintGrid() override {}
  void setProgressRange(int min, int max) override {
    minimum = min;
    maximum = max;
  }
  void setProgressPosition(int p) override { position = p; }
  void hideProgress() override {}
  void setCancelCaption(const std::string&) override {}
  Answer messageBox(const std::string&, const std::string&, Icon, Buttons) override {
    return Answer::No;
  }
  void close() override {}
  void pump() override {}
  void launch(const std::filesystem::path&) override {}
  std::string applicationTitle() const override { return "test"; }
  std::string decimalPoint() const override { return "."; }
};

}  // namespace

class TestUpdateRun : public QObject {
  Q_OBJECT

 private slots:
  // The bar works in int, downloads may be larger: the range is scaled, never cut, so the bar
  // still fills from empty to full.
  void progressOfLargeAndUnknownLengths_data() {
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("position");
    const qint64 gib = qint64{1} << 30;
    QTest::newRow("small") << qint64{1000} << qint64{250} << 1000 << 250;
    QTest::newRow("just fits an int") << qint64{INT_MAX} << qint64{INT_MAX} << INT_MAX << INT_MAX;
    QTest::newRow("4 GiB, half way") << 4 * gib << 2 * gib << int(gib) << int(gib / 2);
    QTest::newRow("4 GiB, all") << 4 * gib << 4 * gib << int(gib) << int(gib);
    QTest::newRow("more than announced shows full") << qint64{1000} << qint64{5000} << 1000 << 1000;
    QTest::newRow("unknown length stays at 0") << qint64{0} << qint64{12345} << 0 << 0;
  }
  void progressOfLargeAndUnknownLengths() {
    QFETCH(qint64, expected);
    QFETCH(qint64, received);
    QFETCH(int, maximum);
    QFETCH(int, position);
    RecordingView view;
    UpdateRun run(UpdaterSettings{}, view, "/nonexistent");
    run.IdHTTPWorkBegin(expected);
    QCOMPARE(view.minimum, 0);
    QCOMPARE(view.maximum, maximum);
    QCOMPARE(view.position, 0);
    run.IdHTTPWork(received);
    QCOMPARE(view.position, position);
  }
};

QTEST_GUILESS_MAIN(TestUpdateRun)
#include "tst_updaterun.moc"
