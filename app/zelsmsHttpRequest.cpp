// zelsmsHttpRequest: starts the test window and runs until it is closed.
#include <QApplication>

#include "ConfiguredGateway.h"
#include "Unit1.h"

int main(int argc, char** argv) {
  (void)UseConfiguredGateway();  // first, while this is the only thread
  // The program takes no command line: only the program name reaches Qt.
  int qtArgc = argc > 0 ? 1 : 0;
  QApplication application(qtArgc, argv);
  QApplication::setApplicationVersion(QStringLiteral(ZELSMS_APP_VERSION));
  LoadWindowFont();
  TForm1 Form1;
  Form1.show();
  return QApplication::exec();
}
