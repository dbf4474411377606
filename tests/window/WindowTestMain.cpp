// Widget tests run headless: Qt's offscreen platform, with a private runtime folder that is
// removed again when the tests end.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "TestEnvironment.h"
#include "Unit1.h"

namespace {

// A folder of its own under $TMPDIR (else /tmp), removed with what Qt left in it.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelsms-window-tests-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~RuntimeFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  zelsms::testing::ClearNetworkEnvironment();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Declared before the application, so that it is removed after Qt has let go of it.
  const RuntimeFolder runtime;
  if (!runtime.path().empty()) setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  LoadWindowFont();
  return RUN_ALL_TESTS();
}
