// The window against the real sandbox gateway: what a person sees for every button. Both
// processes take their regional settings from the same environment, as on a person's machine.
#include <gtest/gtest.h>

#include <QTest>

#include <nlohmann/json.hpp>

#include "SandboxProcess.h"
#include "Unit1.h"
#include "zelsms/ConvertError.h"
#include "zelsms/DateTimeText.h"

namespace zelsms {
namespace {

using nlohmann::json;

class WindowWithSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELSMS_GATEWAY_URL", sandbox.BaseUrl().c_str(), 1);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::keyClicks(&form.EditUsername, "demo");
    QTest::keyClicks(&form.EditPassword, "demo");
    QTest::keyClicks(&form.EditSnderNumber, "10001234");
    QTest::keyClicks(&form.EditTestNumber, "09120000001");
  }
  void TearDown() override { unsetenv("ZELSMS_GATEWAY_URL"); }

  std::string Press(QPushButton& button) {
    form.Memo3.setPlainText("before");
    QTest::mouseClick(&button, Qt::LeftButton);
    return form.Memo3.toPlainText().toStdString();
  }

  testing::SandboxProcess sandbox{{"--expires", "2030-06-01", "--credit", "1000"}};
  TForm1 form;
};

// Under a locale that cannot read the window's fixed dates those buttons show an error box,
// which the window tests cover; here they would only wait for someone to close it.
bool FixedDatesConvert() {
  try {
    (void)StrToDateTime("9/9/2015");
    (void)StrToDateTime("3/2/2016");
    return true;
  } catch (const ConvertError&) {
    return false;
  }
}

TEST_F(WindowWithSandbox, EveryButtonShowsARealAnswer) {
  if (!FixedDatesConvert()) GTEST_SKIP() << "this locale's date format cannot read the fixed dates";
  EXPECT_EQ(Press(form.GetCredit), "1000");
  EXPECT_EQ(Press(form.GetDiscountCredit), "250");
  EXPECT_EQ(Press(form.GetPanelExpireDate), DateTimeToStr(EncodeDateTime(2030, 6, 1)));
  EXPECT_NO_THROW((void)StrToDateTime(Press(form.GetServerTime)));

  const json group = json::parse(Press(form.GroupSms));
  EXPECT_EQ(group["Status"], 1);
  EXPECT_EQ(group["ZelIds"].size(), 1u);
  const json ptp = json::parse(Press(form.PtpSms));
  EXPECT_EQ(ptp["Status"], 1);
  EXPECT_EQ(Press(form.GetCredit), "998");

  const json received = json::parse(Press(form.GetReceiveSms));
  ASSERT_TRUE(received.is_array());
  EXPECT_GE(received.size(), 4u);  // the fixed dates end on 3 February or 2 March, by date order
  EXPECT_EQ(received[0]["Message"], "سلام، پیام آزمایشی");
  EXPECT_EQ(Press(form.ResetReceiveSmsVisitedStatus), "true");
  EXPECT_EQ(Press(form.GetSmsDelivery), "[0,0]");  // the window's fixed ids were never sent here
}

TEST_F(WindowWithSandbox, AWrongPasswordShowsTheGatewaysAnswer) {
  form.EditPassword.clear();
  QTest::keyClicks(&form.EditPassword, "wrong");
  EXPECT_EQ(Press(form.GroupSms), "Invalid username or password");
  EXPECT_EQ(Press(form.GetSmsDelivery), "Invalid username or password");
}

}  // namespace
}  // namespace zelsms
