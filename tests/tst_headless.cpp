// The updater without a window, for scripts and scheduled tasks: its command line, its exit
// codes as the programs themselves return them against a scripted server, and a run that
// shows and asks nothing.
#include <sys/stat.h>
#include <unistd.h>
#include <QProcess>
#include <QTest>
#include <filesystem>
#include <memory>

#include "base/serverlayout.h"
#include "files.h"
#include "httpserver.h"
#include "pewriter.h"
#include "run/commandline.h"
#include "run/exitcode.h"
#include "run/updaterun.h"
#include "signing.h"
#include "system/instancelock.h"
#include "updateoffer.h"
#include "windowharness.h"

using namespace pelmora;
using namespace pelmora::testing;

namespace {

// What the folder and the server hold when the updater starts.
enum class Scene {
  UpToDate,       // 1.0.0.3 installed and offered
  Newer,          // 1.0.0.3 installed, 1.0.0.4 offered and signed
  CheckFails,     // the version query gets a 404
  DownloadFails,  // the executable's GET gets a 404
  Unsigned,       // 1.0.0.4 offered without a signature
  TempBlocked,    // a folder stands under the temporary file's name
  MainHeld,       // Pelmora.exe can't be replaced: a folder with a file in it stands there
  Locked,         // another updater holds the folder
  TurnedOff,      // the administrator's policy file says UpdatesEnabled=0
};

// Which program runs.
enum class Program {
  Shipped,   // the built PelmoraUpdate, copied into the folder: its build's server is never asked
  StandIn,   // its entry with the test server (headless_child.cpp)
};

// Counts whatever a run asks or shows that would need a user.
class StrictView : public UpdateView {
 public:
  int asked = 0;     // message boxes
  int launched = 0;  // programs started
  void setTitle(const std::string&, bool) override {}
  void setMsgCaption(const std::string&, bool) override {}
  void setCell(int, int, const std::string&) override {}
  void repaintGrid() override {}
  void setProgressRange(int, int) override {}
  void setProgressPosition(int) override {}
  void hideProgress() override {}
  void setCancelCaption(const std::string&) override {}
  Answer messageBox(const std::string&, const std::string&, Icon, Buttons) override {
    // Counted rather than failed on the spot, so the run goes on to its end; runAsksNothing()
    // compares the count with 0 afterwards.
    ++asked;
    return Answer::Yes;
  }
  void close() override {}
  void pump() override {}
  // Counts what the run starts through the view; the folder's own `launched` is checked beside it.
  void launch(const std::filesystem::path&) override { ++launched; }
  std::string applicationTitle() const override { return "test"; }
  std::string decimalPoint() const override { return "."; }
};

RunResult failedWith(RunMode mode, Failure::Phase phase, Failure::Kind kind,
                     std::optional<TempFile::Placed> placed = {}, std::string offered = "") {
  return {.mode = mode,
          .failure = Failure{.phase = phase, .kind = kind, .placed = placed},
          .installed = "1.0.0.3",
          .offered = std::move(offered)};
}

}  // namespace

// Every type used as a data column is declared here, outside the unnamed namespace, as the macro
// needs global scope; Scene and Program can still be named, being in the same source file.
Q_DECLARE_METATYPE(Scene)
Q_DECLARE_METATYPE(CommandStyle)
Q_DECLARE_METATYPE(RunMode)
Q_DECLARE_METATYPE(Program)
Q_DECLARE_METATYPE(RunResult)
Q_DECLARE_METATYPE(ExitCode)
Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(std::optional<RunMode>)

class TestHeadless : public QObject {
  Q_OBJECT

  std::unique_ptr<SigningPki> pki_;
  // Made once in initTestCase() and only read afterwards: the same bytes are laid out or served
  // and later compared with what stands in the folder. unsignedExe_ has newExe_'s version and
  // lacks only the signature.
  std::string oldExe_, newExe_, unsignedExe_;

  // Builds a program image of the given version. It signs with pki_, so pki_ has to exist before
  // the first call that asks for a signature.
  std::string exe(const char* version, bool sign) {
    PeOptions options;
    options.fileVersion = testing::parseFileVersion(version);
    const auto image = buildPe(options);
    const auto bytes = sign ? pki_->sign(image, {}) : image;
    return {bytes.begin(), bytes.end()};
  }

  // Lays out `folder` and scripts `server` for `scene`; a lock it takes is held in `lock`.
  bool prepare(Scene scene, UpdaterFolder& folder, HttpServer& server,
               std::unique_ptr<InstanceLock>& lock) {
    UpdateOffer offer(scene == Scene::UpToDate ? "1.0.0.3" : "1.0.0.4",
                      scene == Scene::Unsigned ? unsignedExe_ : newExe_);
    // The two failing scenes replace one reply each and leave the rest of the offer whole, so the
    // run gets exactly as far as that reply. This has to come before offerUpdate(), which scripts
    // the server from the offer.
    if (scene == Scene::CheckFails) offer.version = {.bytes = response(404, "Not Found")};
    if (scene == Scene::DownloadFails) offer.downloads = {{.bytes = response(404, "Not Found")}};
    offerUpdate(server, offer);
    // Returns early because the folder takes the name under which the other scenes write the old
    // executable. The file inside lets exitCodes() see afterwards that the folder was left alone.
    if (scene == Scene::MainHeld)
      return std::filesystem::create_directory(folder.mainExe()) &&
             writeFile(folder.mainExe() / "keep", "k");
    if (!writeFile(folder.mainExe(), oldExe_)) return false;
    // With a folder under that name the temporary file can't be created, while the server's side
    // stays in order, so the failure can only be the disk's.
    if (scene == Scene::TempBlocked) return std::filesystem::create_directory(folder.temp());
    // The file is made root's and writable by its owner alone. Giving a file to root takes
    // privileges, so without them this returns false; exitCodes() skips the scene before it gets
    // here.
    if (scene == Scene::TurnedOff) {
      const auto policy = folder.path() / "update-policy";
      return writeFile(policy, "UpdatesEnabled=0\n") && ::chown(policy.c_str(), 0, 0) == 0 &&
             ::chmod(policy.c_str(), 0644) == 0;
    }
    // The lock is taken by the test's own process and handed to the caller, who has to keep it
    // until the updater has ended. Unless it is really held, the scene isn't the one asked for.
    if (scene == Scene::Locked) {
      lock = std::make_unique<InstanceLock>(folder.path() / layout::kLockName);
      return lock->state() == InstanceLock::State::Held;
    }
    return true;
  }

 private slots:
  // Runs once before the other tests. The signing keys come first, as the images are signed with
  // them; if they can't be made, the check ends the set-up here and QTest runs none of the tests.
  void initTestCase() {
    pki_ = std::make_unique<SigningPki>();
    QVERIFY2(pki_->ok(), pki_->error().c_str());
    oldExe_ = exe("1.0.0.3", true);
    newExe_ = exe("1.0.0.4", true);
    unsignedExe_ = exe("1.0.0.4", false);
  }

  void commandLine_data() {
    QTest::addColumn<CommandStyle>("style");
    QTest::addColumn<std::vector<std::string>>("args");
    QTest::addColumn<std::optional<RunMode>>("mode");  // nothing: usage
    const auto W = CommandStyle::Windows, P = CommandStyle::Posix;
    // An empty optional: the command line is refused and the usage shown.
    const std::optional<RunMode> usage;
    using A = std::vector<std::string>;
    // No argument at all means the window, whereas one empty argument, further down, is a usage
    // error. The explicit std::optional gives the value the column's exact type, which QTest
    // checks.
    QTest::newRow("Windows: nothing, the window") << W << A{} << std::optional(RunMode::Window);
    QTest::newRow("Windows: /check") << W << A{"/check"} << std::optional(RunMode::Check);
    QTest::newRow("Windows: /update") << W << A{"/update"} << std::optional(RunMode::Update);
    // Letter case doesn't count for the Windows style but does for the Posix one, where "--Check"
    // is refused.
    QTest::newRow("Windows: /UPDATE, as Windows users write") << W << A{"/UPDATE"}
                                                               << std::optional(RunMode::Update);
    QTest::newRow("Windows: --check is Linux's") << W << A{"--check"} << usage;
    QTest::newRow("Windows: -check") << W << A{"-check"} << usage;
    QTest::newRow("Windows: /checkx") << W << A{"/checkx"} << usage;
    // One switch at the most, even when the second only repeats the first.
    QTest::newRow("Windows: /check /update") << W << A{"/check", "/update"} << usage;
    QTest::newRow("Windows: /check twice") << W << A{"/check", "/check"} << usage;
    QTest::newRow("Windows: an empty argument") << W << A{""} << usage;
    QTest::newRow("Windows: /") << W << A{"/"} << usage;
    QTest::newRow("Windows: /?") << W << A{"/?"} << usage;
    QTest::newRow("Linux: nothing, the window") << P << A{} << std::optional(RunMode::Window);
    QTest::newRow("Linux: --check") << P << A{"--check"} << std::optional(RunMode::Check);
    QTest::newRow("Linux: --update") << P << A{"--update"} << std::optional(RunMode::Update);
    QTest::newRow("Linux: letter case counts") << P << A{"--Check"} << usage;
    QTest::newRow("Linux: /check is Windows'") << P << A{"/check"} << usage;
    QTest::newRow("Linux: -check") << P << A{"-check"} << usage;
    QTest::newRow("Linux: --check=yes") << P << A{"--check=yes"} << usage;
    QTest::newRow("Linux: --update --check") << P << A{"--update", "--check"} << usage;
    // Options that a Qt application would take for itself are refused like any other unknown
    // argument.
    QTest::newRow("Linux: a Qt option") << P << A{"-platform", "offscreen"} << usage;
    QTest::newRow("Linux: --help") << P << A{"--help"} << usage;
    // Seven characters, a NUL and an "x" make nine. Without the explicit length the string would
    // end at the NUL and be a plain "--check", and the row would test nothing new.
    QTest::newRow("Linux: a NUL inside") << P << A{std::string("--check\0x", 9)} << usage;
  }
  void commandLine() {
    QFETCH(CommandStyle, style);
    QFETCH(std::vector<std::string>, args);
    QFETCH(std::optional<RunMode>, mode);
    QCOMPARE(parseCommandLine(args, style), mode);
  }

  // Every kind of failure, in each step where it can happen, has its code.
  void exitCodeOfEachOutcome_data() {
    // The mapping alone, with no process, folder or server: each result is made up by hand.
    // exitCodes() checks the numbers as the programs return them.
    QTest::addColumn<RunResult>("result");
    QTest::addColumn<ExitCode>("code");
    using P = Failure::Phase;
    using K = Failure::Kind;
    const auto C = RunMode::Check, U = RunMode::Update;
    QTest::newRow("check: nothing newer")
        << RunResult{.mode = C, .installed = "1.0.0.3"} << ExitCode::UpToDate;
    // The same versions mean different things in the two modes: after a check a newer version
    // still waits, so the code is Offered, while an update without a failure has installed it and
    // ends as UpToDate.
    QTest::newRow("check: newer offered")
        << RunResult{.mode = C, .installed = "1.0.0.3", .offered = "1.0.0.4"} << ExitCode::Offered;
    QTest::newRow("update: nothing newer")
        << RunResult{.mode = U, .installed = "1.0.0.3"} << ExitCode::UpToDate;
    QTest::newRow("update: updated")
        << RunResult{.mode = U, .installed = "1.0.0.3", .offered = "1.0.0.4"} << ExitCode::UpToDate;
    QTest::newRow("busy, whatever else") << RunResult{.mode = U, .folderBusy = true}
                                         << ExitCode::Busy;
    QTest::newRow("version query fails") << failedWith(C, P::Check, K::Http)
                                         << ExitCode::CheckFailed;
    QTest::newRow("version reply is no version") << failedWith(U, P::Check, K::Version)
                                                 << ExitCode::CheckFailed;
    // For failed queries the step decides: the version, offer and size queries count as the check,
    // and only the executable's own download gives DownloadFailed.
    QTest::newRow("size query fails") << failedWith(C, P::SizeProbe, K::Http)
                                      << ExitCode::CheckFailed;
    QTest::newRow("download fails") << failedWith(U, P::Download, K::Http)
                                    << ExitCode::DownloadFailed;
    // A bad signature is Refused in whichever step it is found, during the download or when the
    // finished file is verified.
    QTest::newRow("signature refused on the way") << failedWith(U, P::Download, K::Signature)
                                                  << ExitCode::Refused;
    QTest::newRow("signature refused") << failedWith(U, P::Verify, K::Signature)
                                       << ExitCode::Refused;
    QTest::newRow("size unlike the file's own") << failedWith(U, P::Download, K::Size)
                                                << ExitCode::Refused;
    // Kind::Version depends on the step: in the version query it is a failed check, but in the
    // verified file it means that the program isn't the one offered, so it is refused.
    QTest::newRow("not the version offered, or another program")
        << failedWith(U, P::Verify, K::Version) << ExitCode::Refused;
    QTest::newRow("no free space") << failedWith(U, P::Download, K::NoSpace) << ExitCode::Disk;
    QTest::newRow("temporary file not made") << failedWith(U, P::Download, K::Disk)
                                             << ExitCode::Disk;
    QTest::newRow("temporary file not flushed") << failedWith(U, P::Write, K::Disk)
                                                << ExitCode::Disk;
    QTest::newRow("temporary file not read back") << failedWith(U, P::Verify, K::Disk)
                                                  << ExitCode::Disk;
    // Kind::Placed alone isn't enough for a code: NotOurs is a matter of the disk, Failed means
    // that Pelmora.exe couldn't be replaced.
    QTest::newRow("temporary file swapped before the rename")
        << failedWith(U, P::Replace, K::Placed, TempFile::Placed::NotOurs) << ExitCode::Disk;
    QTest::newRow("Pelmora.exe not replaced")
        << failedWith(U, P::Replace, K::Placed, TempFile::Placed::Failed) << ExitCode::InUse;
    QTest::newRow("exception before an offer") << failedWith(U, P::Run, K::Exception)
                                               << ExitCode::CheckFailed;
    QTest::newRow("exception after an offer")
        << failedWith(U, P::Run, K::Exception, {}, "1.0.0.4") << ExitCode::DownloadFailed;
    // Adds the fault to a Kind::Offer failure; failedWith() has filled `failure`, so it can be
    // written through directly.
    const auto offerFault = [&](P phase, Failure::OfferFault fault) {
      RunResult result = failedWith(U, phase, K::Offer);
      result.failure->offer = fault;
      return result;
    };
    QTest::newRow("offer query fails") << failedWith(C, P::Offer, K::Http)
                                       << ExitCode::CheckFailed;
    QTest::newRow("offer not signed") << offerFault(P::Offer, Failure::OfferFault::Unsigned)
                                      << ExitCode::CheckFailed;
    QTest::newRow("offer expired, nothing newer")
        << offerFault(P::Offer, Failure::OfferFault::Expired) << ExitCode::CheckFailed;
    // A size query that fails over HTTP is a failed check, but one that answers with another
    // length than the offer's counts as a failed download.
    QTest::newRow("size query unlike the offer's length")
        << offerFault(P::SizeProbe, Failure::OfferFault::Length) << ExitCode::DownloadFailed;
    QTest::newRow("file unlike the offer's digest")
        << offerFault(P::Verify, Failure::OfferFault::Digest) << ExitCode::Refused;
    // Shares Phase::Check with the failed version query, so the kind has to be looked at and not
    // the step alone.
    QTest::newRow("turned off by the policy") << failedWith(U, P::Check, K::TurnedOff)
                                              << ExitCode::TurnedOff;
  }
  void exitCodeOfEachOutcome() {
    QFETCH(RunResult, result);
    QFETCH(ExitCode, code);
    QCOMPARE(exitCodeOf(result), code);
  }

  // The programs as a script or a timer starts them, one row per exit code. The child has no
  // display, and a Qt platform that doesn't exist: any QApplication it made would abort it.
  void exitCodes_data() {
    QTest::addColumn<Program>("program");
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    // Compared only as a beginning, so a row may stop before details such as the server's status
    // line. Empty in the usage rows, where standard output has to stay empty.
    QTest::addColumn<QString>("line");     // on standard output, after "PelmoraUpdate: "
    QTest::addColumn<QString>("mainExe");  // afterwards: "old", "new" or "folder"
    const auto S = Program::StandIn;
    const QStringList check{"--check"}, update{"--update"};
    QTest::newRow("0: up to date (--check)") << S << Scene::UpToDate << check << 0
                                             << "up to date (1.0.0.3)" << "old";
    QTest::newRow("0: up to date (--update)") << S << Scene::UpToDate << update << 0
                                              << "up to date (1.0.0.3)" << "old";
    QTest::newRow("0: updated (--update)") << S << Scene::Newer << update << 0
                                           << "updated from 1.0.0.3 to 1.0.0.4" << "new";
    QTest::newRow("1: a newer version is offered (--check)")
        << S << Scene::Newer << check << 1
        << "a newer version is offered: 1.0.0.4 (installed 1.0.0.3)" << "old";
    QTest::newRow("2: the check failed") << S << Scene::CheckFails << update << 2
                                         << "failed: version query: failing status" << "old";
    QTest::newRow("3: the download failed") << S << Scene::DownloadFails << update << 3
                                            << "failed: download: failing status" << "old";
    // The step named is the download and not the verification: the missing signature is noticed
    // while the file is still arriving.
    QTest::newRow("4: refused (not signed)") << S << Scene::Unsigned << update << 4
                                             << "failed: download: the image is not signed"
                                             << "old";
    QTest::newRow("5: the temporary file can't be made")
        << S << Scene::TempBlocked << update << 5
        << "failed: download: the temporary file could not be made" << "old";
    QTest::newRow("6: Pelmora.exe can't be replaced")
        << S << Scene::MainHeld << update << 6
        << "failed: replacing Pelmora.exe: the rename failed" << "folder";
    // The shipped program can be used here because a held lock ends the run before any query, so
    // no server is needed.
    QTest::newRow("7: another updater is running (the shipped program)")
        << Program::Shipped << Scene::Locked << check << 7
        << "another updater is at work in this folder; nothing done" << "old";
    QTest::newRow("8: turned off by the policy")
        << S << Scene::TurnedOff << update << 8
        << "updating is turned off by the administrator's policy; nothing done" << "old";
    // "/check" is the Windows spelling, which the program built here has to refuse instead of
    // taking it for a check.
    QTest::newRow("64: usage (the shipped program)")
        << Program::Shipped << Scene::Newer << QStringList{"/check"} << 64 << "" << "old";
    QTest::newRow("64: usage, two switches") << S << Scene::Newer << QStringList{"--check", "--update"}
                                             << 64 << "" << "old";
  }
  void exitCodes() {
    QFETCH(Program, program);
    QFETCH(Scene, scene);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, line);
    QFETCH(QString, mainExe);

    // Has to come before prepare(), which would fail at the change of owner and turn a missing
    // privilege into a failed test.
    if (scene == Scene::TurnedOff && ::geteuid() != 0)
      QSKIP("needs root, to make the policy file root's");
    // All three live until the child has ended. They are destroyed in reverse order, so the lock
    // is let go before the server and the folder are.
    UpdaterFolder folder;
    HttpServer server;
    std::unique_ptr<InstanceLock> lock;
    QVERIFY(prepare(scene, folder, server, lock));
    // The test's own trust anchor, written to a file because the child is another process and
    // learns of it only by its path.
    const std::filesystem::path anchor = folder.path() / "anchor.pem";
    QVERIFY(writeFile(anchor, pki_->trust().anchorPem));
    std::filesystem::path binary = PELMORA_HEADLESS_CHILD;
    // Copied, so that it stands in the same folder as the Pelmora.exe and the lock it is meant to
    // find.
    if (program == Program::Shipped) {
      binary = folder.path() / "PelmoraUpdate";
      std::filesystem::copy_file(PELMORA_UPDATER_PROGRAM, binary);
    }

    QProcess child;
    // Starts empty and replaces the inherited environment, so the child sees only what is inserted
    // here, and nothing of the display or the settings of whoever runs the test.
    QProcessEnvironment env;
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("QT_QPA_PLATFORM", "no-such-platform");
    env.insert("PELMORA_TEST_HOST", QString::fromStdString(server.host()));
    env.insert("PELMORA_TEST_FOLDER", QString::fromStdString(folder.path().string()));
    env.insert("PELMORA_TEST_ANCHOR", QString::fromStdString(anchor.string()));
    env.insert("PELMORA_TEST_PUBLISHER", QString::fromStdString(pki_->trust().publisherName));
    // Given in this scene only; the other rows run without a policy path.
    if (scene == Scene::TurnedOff)
      env.insert("PELMORA_TEST_POLICY",
                 QString::fromStdString((folder.path() / "update-policy").string()));
    // Anything the child keeps under this directory stays in the row's own folder, away from the
    // user's home and from the other rows.
    env.insert("XDG_STATE_HOME", QString::fromStdString((folder.path() / "state").string()));
    child.setProcessEnvironment(env);
    child.start(QString::fromStdString(binary.string()), args);
    // Also false if the child never started or is still running after a minute, as it would be if
    // it waited for an answer.
    QVERIFY(child.waitForFinished(60000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const QString err = QString::fromUtf8(child.readAllStandardError());
    // Checked before the code, because exitCode() means something only after a normal exit. A
    // crash shows the child's error output.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, qPrintable(err));
    QCOMPARE(child.exitCode(), code);

    // A usage error speaks on standard error alone, so a script that reads standard output gets
    // nothing it could take for a result.
    if (code == 64) {
      QCOMPARE(out, QString());
      QVERIFY2(err.startsWith("usage: PelmoraUpdate [--check | --update]\n"), qPrintable(err));
      QVERIFY(!std::filesystem::exists(folder.log()));  // nothing done at all
      QCOMPARE(server.requests().size(), std::size_t{0});
    } else {
      // The beginning, the final line break and the count of one together mean exactly one line,
      // whatever details follow the expected words.
      QVERIFY2(out.startsWith("PelmoraUpdate: " + line) && out.endsWith("\n") &&
                   out.count('\n') == 1,
               qPrintable(out + err));
      QVERIFY(folder.logged("outcome: "));
    }
    // Connections are counted here, not requests: these two scenes have to stop before the server
    // is even contacted.
    if (scene == Scene::Locked || scene == Scene::TurnedOff) QCOMPARE(server.connections(), 0);
    // A check may ask for versions and sizes but must not fetch the executable, even when a newer
    // one is offered.
    if (args == QStringList{"--check"}) QCOMPARE(downloadRequests(server), std::size_t{0});
    // Compared byte for byte, so a half-written or wrongly replaced executable shows even if its
    // version were right.
    if (mainExe == "old") QVERIFY(readFile(folder.mainExe()) == oldExe_);
    if (mainExe == "new") QVERIFY(readFile(folder.mainExe()) == newExe_);
    if (mainExe == "folder") QVERIFY(readFile(folder.mainExe() / "keep") == "k");
    // No ending may leave the temporary file behind. In TempBlocked the name is still taken by the
    // folder that prepare() put there.
    if (scene != Scene::TempBlocked) QVERIFY(!std::filesystem::exists(folder.temp()));
  }

  // The run itself, in either mode, asks nothing and starts nothing, whatever its end: the box
  // of a task's session nobody sees would wait for ever.
  void runAsksNothing_data() {
    QTest::addColumn<RunMode>("mode");
    QTest::addColumn<Scene>("scene");
    for (const RunMode mode : {RunMode::Check, RunMode::Update}) {
      const char* name = mode == RunMode::Check ? "check" : "update";
      // Two modes by six scenes make twelve rows. A check has to stay as silent as an update, also
      // in scenes such as MainHeld whose obstacle lies in the replacing.
      for (const auto& [scene, what] :
           {std::pair{Scene::UpToDate, "up to date"}, std::pair{Scene::Newer, "newer"},
            std::pair{Scene::CheckFails, "check fails"}, std::pair{Scene::Unsigned, "refused"},
            std::pair{Scene::MainHeld, "not replaced"}, std::pair{Scene::Locked, "locked"}})
        QTest::addRow("%s: %s", name, what) << mode << scene;
    }
  }
  // Runs the updater's code inside the test process with a view that counts, since a child process
  // could show only its output and not what it tried to ask.
  void runAsksNothing() {
    QFETCH(RunMode, mode);
    QFETCH(Scene, scene);
    UpdaterFolder folder;
    HttpServer server;
    std::unique_ptr<InstanceLock> lock;
    QVERIFY(prepare(scene, folder, server, lock));
    UpdaterSettings settings = folder.settings(server.host());
    settings.trust = pki_->trust();
    settings.mode = mode;
    StrictView view;
    // `settings` is moved from and not used again. The view and the folder are declared earlier,
    // so they outlive the run.
    UpdateRun run(std::move(settings), view, folder.path());
    // The two handlers are called by hand and in this order, as there is no window to be created
    // and no timer to fire.
    run.FormCreate();
    run.TimerTimer();
    QCOMPARE(view.asked, 0);
    QCOMPARE(view.launched, 0);
    QVERIFY(folder.launched.empty());
    // Even a close that came (none can without a window) would neither ask nor start Pelmora.
    QVERIFY(run.FormCloseQuery());
    // Looked at again because the counts add up over the view's life: still 0 means that neither
    // the run nor the close asked anything.
    QCOMPARE(view.asked, 0);
    QVERIFY(folder.launched.empty());
  }
};

// No GUI application is made in the test either; the programs it starts are processes of their
// own.
QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
