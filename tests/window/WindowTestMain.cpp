// Widget tests run headless: Qt's offscreen platform, with a private runtime folder.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <string>

#include "TestEnvironment.h"
#include "Unit1.h"

int main(int argc, char** argv) {
  zelsms::testing::ClearNetworkEnvironment();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string runtime = "/tmp/zelsms-window-tests-XXXXXX";
  if (mkdtemp(runtime.data()) != nullptr) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  LoadWindowFont();
  return RUN_ALL_TESTS();
}
