// The lock file beside the updater, which keeps a second updater out of its folder, is the
// updater's user's alone: no other user can hold it, and no link at its name is followed.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include "base/uniquehandle.h"
#include "files.h"
#include "system/instancelock.h"

using namespace pelmora;
using namespace pelmora::testing;

namespace {

// The user "nobody" of Debian and most other systems.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// Sets the umask for the life of the object.
struct Umask {
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// Lays out what stands under the lock's name before the updater comes; false when it can't
// (another user's file needs root).
using LockLayout =
    std::function<bool(const std::filesystem::path& lock, const std::filesystem::path& elsewhere)>;

}  // namespace

Q_DECLARE_METATYPE(LockLayout)
Q_DECLARE_METATYPE(pelmora::InstanceLock::State)

class TestInstanceLock : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  std::filesystem::path folder() const { return dir.path().toStdString(); }
  std::filesystem::path elsewhere() const { return folder() / "elsewhere"; }
  std::filesystem::path lockFile() const { return folder() / "PelmoraUpdate.lock"; }

 private slots:
  void init() {
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
      std::filesystem::remove_all(entry.path());
    QVERIFY(writeFile(elsewhere(), "e"));
    QVERIFY(::chmod(elsewhere().c_str(), 0600) == 0);
  }

  void lockFileIsTheUsersAlone_data() {
    QTest::addColumn<int>("umask");
    QTest::addColumn<LockLayout>("layout");
    const LockLayout nothing = [](const auto&, const auto&) { return true; };
    const auto leftWithMode = [](mode_t mode) -> LockLayout {
      return [mode](const auto& lock, const auto&) {
        return writeFile(lock, "") && ::chmod(lock.c_str(), mode) == 0;
      };
    };
    QTest::newRow("made under umask 022") << 022 << nothing;
    QTest::newRow("made under umask 0") << 0 << nothing;
    QTest::newRow("made under umask 0277") << 0277 << nothing;
    QTest::newRow("left readable to all by an earlier updater") << 022 << leftWithMode(0644);
    QTest::newRow("left writable to all") << 022 << leftWithMode(0666);
  }
  void lockFileIsTheUsersAlone() {
    QFETCH(int, umask);
    QFETCH(LockLayout, layout);
    QVERIFY(layout(lockFile(), elsewhere()));
    const Umask mask(static_cast<mode_t>(umask));
    const InstanceLock lock(lockFile());
    QCOMPARE(lock.state(), InstanceLock::State::Held);
    QVERIFY(std::filesystem::is_regular_file(std::filesystem::symlink_status(lockFile())));
    QCOMPARE(modeOf(lockFile()), mode_t(0600));
  }

  void lockNameThatIsNoFileOfOursLocksNothing_data() {
    QTest::addColumn<LockLayout>("layout");
    QTest::newRow("link to another file") << LockLayout([](const auto& lock, const auto& to) {
      std::filesystem::create_symlink(to, lock);
      return true;
    });
    QTest::newRow("link to nowhere") << LockLayout([](const auto& lock, const auto& to) {
      std::filesystem::create_symlink(to.string() + "-missing", lock);
      return true;
    });
    QTest::newRow("folder") << LockLayout(
        [](const auto& lock, const auto&) { return std::filesystem::create_directory(lock); });
    // Its owner could hold it at will; it is not ours to change or remove.
    QTest::newRow("another user's file") << LockLayout([](const auto& lock, const auto&) {
      return ::geteuid() == 0 && writeFile(lock, "") && ::chmod(lock.c_str(), 0644) == 0 &&
             ::chown(lock.c_str(), kOtherUser, kOtherGroup) == 0;
    });
  }
  void lockNameThatIsNoFileOfOursLocksNothing() {
    QFETCH(LockLayout, layout);
    if (!layout(lockFile(), elsewhere())) QSKIP("another user's file can only be made as root");
    const auto before = std::filesystem::symlink_status(lockFile());
    {
      const InstanceLock lock(lockFile());
      QCOMPARE(lock.state(), InstanceLock::State::Unavailable);
    }
    // Nothing was followed, changed or made: the name and what a link names are as they were.
    QCOMPARE(std::filesystem::symlink_status(lockFile()).type(), before.type());
    QCOMPARE(std::filesystem::symlink_status(lockFile()).permissions(), before.permissions());
    QVERIFY(readFile(elsewhere()) == "e");
    QCOMPARE(modeOf(elsewhere()), mode_t(0600));
    QVERIFY(!std::filesystem::exists(elsewhere().string() + "-missing"));
  }

  // An earlier updater left the lock file readable to all, and someone opened it then: the
  // mode made narrower now would not take that descriptor back.
  void lockFileHeldSinceAnEarlierUpdater() {
    const Umask mask(022);
    QVERIFY(writeFile(lockFile(), "") && ::chmod(lockFile().c_str(), 0644) == 0);
    const pelmora::UniqueFd held(::open(lockFile().c_str(), O_RDONLY | O_CLOEXEC));
    QVERIFY(held && ::flock(held.get(), LOCK_SH | LOCK_NB) == 0);
    const InstanceLock lock(lockFile());
    QCOMPARE(lock.state(), InstanceLock::State::Held);
    QCOMPARE(modeOf(lockFile()), mode_t(0600));
    QCOMPARE(InstanceLock(lockFile()).state(), InstanceLock::State::Busy);  // still one updater
  }

  void anotherUserCannotHoldTheFolder() {
    if (::geteuid() != 0) QSKIP("needs root, to act as another user");
    // An application folder anyone may look into, as installed programs' folders are.
    QVERIFY(::chmod(folder().c_str(), 0755) == 0);
    const Umask mask(022);
    { const InstanceLock earlier(lockFile()); }  // an updater has been here before

    // Another user opens the lock file and holds it shared, for as long as it likes.
    int ready[2], release[2];
    QVERIFY(::pipe(ready) == 0 && ::pipe(release) == 0);
    const std::string path = lockFile().string();
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      char said = 'x';  // could not become the other user
      if (::setgroups(0, nullptr) == 0 && ::setgid(kOtherGroup) == 0 && ::setuid(kOtherUser) == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        said = fd < 0 ? 'o' : ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 'h' : 'n';
      }
      (void)!::write(ready[1], &said, 1);
      (void)!::read(release[0], &said, 1);
      ::_exit(0);
    }
    char said = 0;
    QCOMPARE(::read(ready[0], &said, 1), ssize_t{1});
    const InstanceLock::State state = InstanceLock(lockFile()).state();
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    QCOMPARE(state, InstanceLock::State::Held);
    QCOMPARE(said, 'o');  // not even opened
  }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "tst_instancelock.moc"
