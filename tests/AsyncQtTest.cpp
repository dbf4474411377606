// The non-blocking client in a Qt program: the result is handed from the client's event thread
// to a QObject on the thread of the Qt event loop with a queued call, and the loop keeps running
// while the gateway takes its time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <optional>

#include "RecordingServer.h"
#include "zelsms/AsyncClient.h"

namespace zelsms {
namespace {

using testing::ScriptedAnswer;

TEST(AsyncQt, AResultReachesAQtObjectOnItsOwnThreadWhileTheLoopRuns) {
  int argc = 1;
  char name[] = "async_qt_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  testing::RecordingServer server;
  ScriptedAnswer slow = ScriptedAnswer::Reply(200, "1500");
  slow.byteDelay = std::chrono::milliseconds(4);  // the answer takes a quarter of a second
  server.SetDefault(slow);
  AsyncClient client("user", "s3cret", TSendMethod::Post, server.BaseUrl());

  QObject receiver;  // lives on this thread, the loop's
  std::optional<std::int32_t> credit;
  QThread* deliveredOn = nullptr;
  int ticks = 0;
  QTimer ticking;
  QObject::connect(&ticking, &QTimer::timeout, [&] { ++ticks; });
  ticking.start(10);
  QTimer::singleShot(20'000, &app, [] { QCoreApplication::exit(1); });

  client.GetCredit([&](AsyncResult<std::int32_t> result, const RequestHandle& request) {
    // The client's event thread: convert here, show on the loop's thread.
    std::optional<std::int32_t> value;
    try {
      value = result.Get();
    } catch (const ConvertError&) {
    }
    const std::string failure = request.Failure().reason;
    QMetaObject::invokeMethod(
        &receiver,
        [&, value, failure] {
          EXPECT_EQ(failure, "");
          credit = value;
          deliveredOn = QThread::currentThread();
          QCoreApplication::quit();
        },
        Qt::QueuedConnection);
  });

  EXPECT_EQ(app.exec(), 0) << "no result within 20 s";
  EXPECT_EQ(credit, 1500);
  EXPECT_EQ(deliveredOn, app.thread());
  EXPECT_GT(ticks, 3) << "the loop stood still while the request was out";
}

}  // namespace
}  // namespace zelsms
