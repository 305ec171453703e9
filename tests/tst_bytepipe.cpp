// The pipe that hashes and writes a download beside the window: every byte reaches the
// consumer once and in order, the queue stays within its bound however slow the consumer, and
// a consumer that fails stops the pipe without losing track of it.
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "system/bytepipe.h"

using namespace pelmora;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> counting(std::size_t size, std::size_t from = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((from + i) * 7);
  return bytes;
}

// A consumer held until released, which records what it was given.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::uint8_t> seen;

  BytePipe::Consume consumer() {
    return [this](std::span<const std::uint8_t> bytes) {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
      seen.insert(seen.end(), bytes.begin(), bytes.end());
      return true;
    };
  }
  void release() {
    {
      const std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

}  // namespace

class TestBytePipe : public QObject {
  Q_OBJECT

 private slots:
  void everyByteOnceAndInOrder() {
    std::vector<std::uint8_t> seen;
    BytePipe pipe([&](std::span<const std::uint8_t> bytes) {
      seen.insert(seen.end(), bytes.begin(), bytes.end());
      return true;
    }, std::size_t{1} << 20);
    // Pushes of every size around the pipe's pieces, then more after a drain: it goes on.
    std::vector<std::uint8_t> sent;
    for (const std::size_t size : {1, 7, 4096, 262143, 262144, 262145, 3000000, 5}) {
      const auto bytes = counting(size, sent.size());
      sent.insert(sent.end(), bytes.begin(), bytes.end());
      QVERIFY(pipe.push(bytes));
    }
    QVERIFY(pipe.drain());
    QCOMPARE(seen.size(), sent.size());
    QVERIFY(seen == sent);
    const auto more = counting(100, sent.size());
    QVERIFY(pipe.push(more));
    QVERIFY(pipe.drain());
    QCOMPARE(seen.size(), sent.size() + 100);
  }

  void aSlowConsumerHoldsTheQueueToItsBound() {
    Gate gate;
    constexpr std::size_t bound = std::size_t{1} << 20;
    BytePipe pipe(gate.consumer(), bound);
    const auto piece = counting(std::size_t{256} << 10);
    // Up to the bound the pushes go through at once; past it, there is no room.
    for (int i = 0; i < 4; ++i) QVERIFY(pipe.push(piece));
    QVERIFY(!pipe.hasRoom(piece.size(), 20ms));
    // A push past the bound waits for the consumer, and goes through once it moves.
    std::atomic<bool> pushed = false;
    std::thread late([&] {
      pipe.push(piece);
      pushed = true;
    });
    std::this_thread::sleep_for(50ms);
    QVERIFY(!pushed);
    gate.release();
    late.join();
    QVERIFY(pushed);
    QVERIFY(pipe.hasRoom(piece.size(), 1000ms));
    QVERIFY(pipe.drain());
    QCOMPARE(gate.seen.size(), 5 * piece.size());
  }

  void aFailedConsumerStopsThePipe() {
    std::size_t calls = 0;
    BytePipe pipe([&](std::span<const std::uint8_t>) { return ++calls < 2; }, std::size_t{1} << 20);
    const auto piece = counting(std::size_t{256} << 10);
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
      refused = !pipe.push(piece);
      if (!refused) std::this_thread::sleep_for(1ms);
    }
    QVERIFY(refused);
    QVERIFY(pipe.failed());
    QVERIFY(!pipe.drain());
    QCOMPARE(calls, std::size_t{2});  // nothing more reached the consumer after its failure
    QVERIFY(pipe.hasRoom(piece.size(), 0ms));  // a caller waiting for room isn't held
  }

  // A producer held at the bound is let go when the consumer fails, and told so.
  void aFailureReleasesAWaitingProducer() {
    Gate gate;
    std::atomic<int> calls = 0;
    BytePipe pipe(
        [&](std::span<const std::uint8_t> bytes) {
          gate.consumer()(bytes);
          return ++calls < 1;
        },
        std::size_t{1} << 20);
    const auto piece = counting(std::size_t{256} << 10);
    for (int i = 0; i < 4; ++i) QVERIFY(pipe.push(piece));
    std::atomic<int> result = -1;
    std::thread late([&] { result = pipe.push(piece) ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    QCOMPARE(result.load(), -1);
    gate.release();  // the first piece is consumed, and its consumer fails
    late.join();
    QCOMPARE(result.load(), 0);
    QVERIFY(!pipe.drain());
    QCOMPARE(calls.load(), 1);
  }

  void droppedWithBytesStillQueued() {
    Gate gate;
    {
      BytePipe pipe(gate.consumer(), std::size_t{1} << 20);
      QVERIFY(pipe.push(counting(std::size_t{600} << 10)));
      QVERIFY(pipe.push(counting(10)));
      gate.release();
    }  // the destructor stops the thread and drops the rest, without waiting for a drain
    QVERIFY(gate.seen.size() <= (std::size_t{600} << 10) + 10);
  }
};

QTEST_GUILESS_MAIN(TestBytePipe)
#include "tst_bytepipe.moc"
