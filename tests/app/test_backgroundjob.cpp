// The one way the dialogs run work off the interface thread: results come
// back on the job's own thread after everything the work posted, a new
// start or a stop drops the older result, and nothing outlives the job.
#include <QCoreApplication>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/backgroundjob.h"

namespace {

// Blocks until a stop is requested (or 20 s pass, so a failed check cannot
// hang the tests); says whether the stop came.
bool WaitForStop(const std::stop_token& stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stop.stop_requested()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

class TestBackgroundJob : public QObject {
  Q_OBJECT

 private slots:
  // The work runs on another thread; its posts and then its result arrive
  // on this one, in that order.
  void resultArrivesAfterEveryPost() {
    BackgroundJob job;
    std::vector<std::string> seen;
    std::thread::id workThread;
    std::thread::id doneThread;
    job.Start(
        [&job, &seen, &workThread](std::stop_token) {
          workThread = std::this_thread::get_id();
          for (int i = 0; i < 200; ++i) {
            job.Post([&seen, i] { seen.push_back("line " + std::to_string(i)); });
          }
          return std::string("result");
        },
        [&](std::string result) {
          doneThread = std::this_thread::get_id();
          seen.push_back(result);
        });
    QVERIFY(job.IsActive());
    QTRY_VERIFY_WITH_TIMEOUT(!job.IsActive(), 20000);
    QCOMPARE(seen.size(), std::size_t(201));
    QCOMPARE(seen.front(), std::string("line 0"));
    QCOMPARE(seen[199], std::string("line 199"));
    QCOMPARE(seen.back(), std::string("result"));
    QVERIFY(workThread != std::this_thread::get_id());
    QCOMPARE(doneThread, std::this_thread::get_id());
  }

  // Cancel: the work is asked to stop and its (partial) result still
  // comes.
  void requestStopStillDelivers() {
    BackgroundJob job;
    int delivered = 0;
    bool stopSeen = false;
    job.Start([](std::stop_token stop) { return WaitForStop(stop); },
              [&](bool stopped) {
                ++delivered;
                stopSeen = stopped;
              });
    job.RequestStop();
    QTRY_COMPARE_WITH_TIMEOUT(delivered, 1, 20000);
    QVERIFY(stopSeen);
    QVERIFY(!job.IsActive());
  }

  // A second start stops the first work and waits for it; only the second
  // result is delivered, even when the first was already posted.
  void startingAgainDropsTheOlderResult_data() {
    QTest::addColumn<bool>("firstFinished");  // the first work ended before the second start
    QTest::newRow("first still running") << false;
    QTest::newRow("first result posted, not delivered") << true;
  }

  void startingAgainDropsTheOlderResult() {
    QFETCH(bool, firstFinished);
    BackgroundJob job;
    std::vector<int> delivered;
    auto firstEnded = std::make_shared<std::atomic<bool>>(false);
    job.Start(
        [firstFinished, firstEnded](std::stop_token stop) {
          if (!firstFinished) WaitForStop(stop);
          *firstEnded = true;
          return 1;
        },
        [&](int value) { delivered.push_back(value); });
    // Waited for without handling events, so the result stays queued (the
    // second start joins the thread, which posts it first).
    while (firstFinished && !firstEnded->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    job.Start([](std::stop_token) { return 2; }, [&](int value) { delivered.push_back(value); });
    QVERIFY(firstEnded->load());  // waited for before the second began
    QTRY_VERIFY_WITH_TIMEOUT(!job.IsActive(), 20000);
    QCoreApplication::processEvents();
    QCOMPARE(delivered, std::vector<int>({2}));
  }

  // Stop asks, waits and drops: after it the work has ended and nothing
  // arrives.
  void stopWaitsAndDrops() {
    BackgroundJob job;
    int delivered = 0;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    job.Start(
        [ended](std::stop_token stop) {
          const bool stopped = WaitForStop(stop);
          *ended = true;
          return stopped;
        },
        [&](bool) { ++delivered; });
    job.Stop();
    QVERIFY(ended->load());
    QVERIFY(!job.IsActive());
    QTest::qWait(50);
    QCOMPARE(delivered, 0);
  }

  // The job going away stops and joins its work; the work's posts and
  // result die with it.
  void destructionStopsAndJoins() {
    int delivered = 0;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    {
      BackgroundJob job;
      job.Start(
          [&job, ended, stopped, &delivered](std::stop_token stop) {
            job.Post([&delivered] { ++delivered; });
            *stopped = WaitForStop(stop);
            *ended = true;
            return 0;
          },
          [&](int) { ++delivered; });
    }
    QVERIFY(ended->load());
    QVERIFY(stopped->load());
    QTest::qWait(50);
    QCOMPARE(delivered, 0);
  }
};

QTEST_GUILESS_MAIN(TestBackgroundJob)
#include "test_backgroundjob.moc"
