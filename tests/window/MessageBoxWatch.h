// Reads and dismisses the message box that an action opens, so that a test can click a button
// whose handler shows a modal box and still go on.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <functional>

namespace zelsms::testing {

struct SeenMessageBox {
  bool seen = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

inline SeenMessageBox RunAndDismissMessageBox(const std::function<void()>& action) {
  SeenMessageBox seen;
  QTimer poll;
  poll.setInterval(10);
  QElapsedTimer clock;
  clock.start();
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      if (clock.elapsed() > 20'000) poll.stop();  // bounded: a box that never comes ends the wait
      return;
    }
    seen = {true, box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
    box->accept();
  });
  poll.start();
  action();
  poll.stop();
  return seen;
}

}  // namespace zelsms::testing
