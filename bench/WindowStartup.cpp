// Time from the start of main to the first paint of a window, and the process's peak memory:
// `window_startup form` for the test window, `window_startup minimal` for an empty top-level
// widget of the same size. Prints "first_paint_ms=... peak_rss_kb=...".
#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Unit1.h"

namespace {

const auto kStart = std::chrono::steady_clock::now();

class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !_seen) {
      _seen = true;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart).count();
      QTimer::singleShot(0, [ms] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("first_paint_ms=%.2f peak_rss_kb=%ld\n", ms, usage.ru_maxrss);
        QApplication::quit();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool _seen = false;
};

}  // namespace

int main(int argc, char** argv) {
  const bool form = argc > 1 && std::strcmp(argv[1], "form") == 0;
  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  FirstPaint watcher;
  std::unique_ptr<QWidget> window;
  if (form) {
    LoadWindowFont();
    window = std::make_unique<TForm1>();
  } else {
    window = std::make_unique<QWidget>();
    window->resize(633, 217);
  }
  window->installEventFilter(&watcher);
  window->show();
  return QApplication::exec();
}
