/*
 * Drives the real window with simulated typing and clicks against a scripted local server, and
 * checks both ends: the request that arrived and the text the memo then shows. A test queues or
 * sets the server's answer first and clicks second, because the click returns only after the
 * button's handler has run. Answers that do not convert open a modal box, which a helper reads and
 * closes from a timer. The gateway address travels through an environment variable and the date
 * order through process-wide settings, so both are set up for each test and undone after it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "ClientFixture.h"
#include "ConfiguredGateway.h"
#include "MessageBoxWatch.h"
#include "Settings.h"
#include "Unit1.h"

namespace zelsms {
namespace {

using testing::ScriptedAnswer;

class Window : public testing::ClientFixture {
 protected:
  // The window makes its clients itself, from the one setting a user has.
  void SetUp() override {
    // Has to be in place before the first click, since it is how the window learns the scripted
    // server's address.
    setenv("ZELSMS_GATEWAY_URL", server.BaseUrl().c_str(), 1);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  }

  void TearDown() override { unsetenv("ZELSMS_GATEWAY_URL"); }

  // Typing adds to what a field already holds, so a test that calls this twice must clear the
  // fields it checks in between.
  void TypeFields(const char* username, const char* password) {
    QTest::keyClicks(&form.EditUsername, username);
    QTest::keyClicks(&form.EditPassword, password);
    QTest::keyClicks(&form.EditSnderNumber, "10001234");
    QTest::keyClicks(&form.EditTestNumber, "09120000001");
  }

  void Click(QPushButton& button) { QTest::mouseClick(&button, Qt::LeftButton); }
  std::string Memo() const { return form.Memo3.toPlainText().toStdString(); }

  // Declared before the form, so day-first dates are in force while the form is built and until it
  // has been destroyed.
  testing::ScopedSettings dayFirst{testing::DayFirst()};
  TForm1 form;
};

// Matches a moment that changes with every run, such as 2024-05-01T08%3A03%3A05.123Z, where %3A is
// an encoded colon.
const char* const kSendOn = R"(\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d\.\d{3}Z)";
// The window's fixed dates 9/9/2015 and 3/2/2016 as day-first settings read them: the second is 3
// February.
const char* const kWindow = "&startDate=2015-09-09T00%3A00%3A00.000Z&endDate=2016-02-03T00%3A00%3A00.000Z";

TEST_F(Window, StartsAsLaidOut) {
  EXPECT_EQ(form.windowTitle(), "Form1");
  EXPECT_EQ(form.size(), QSize(633, 217));
  EXPECT_EQ(Memo(), "Memo3");
  EXPECT_EQ(form.EditPassword.echoMode(), QLineEdit::Password);
  EXPECT_EQ(form.Memo3.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(form.Memo3.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(form.Memo3.wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
  EXPECT_FALSE(form.Memo3.isReadOnly());
  EXPECT_EQ(form.GetCredit.text(), "Get Credit");
  EXPECT_EQ(form.GetServerTime.text(), "Get Server Time");
  // Looking the control up by object name checks the name as well as the place; the tab order test
  // compares those names.
  EXPECT_EQ(form.findChild<QPushButton*>("GetPanelExpireDate")->geometry(), QRect(269, 84, 151, 25));
  EXPECT_EQ(form.findChild<QPlainTextEdit*>("Memo3")->geometry(), QRect(424, 24, 198, 116));
  EXPECT_EQ(form.findChild<QLineEdit*>("EditSnderNumber")->geometry(), QRect(501, 157, 121, 21));
  EXPECT_EQ(QFontInfo(form.font()).pixelSize(), 11);
  // The family is checked only where this font file is installed; elsewhere the pixel size alone
  // is.
  if (QFile::exists("/usr/share/wine/fonts/tahoma.ttf")) {
    EXPECT_EQ(QFontInfo(form.font()).family(), "Tahoma");
  }
}

TEST_F(Window, LabelsShowTheirWholeCaptionAndTakeNoFocus) {
  for (QLabel* label : {&form.Label1, &form.Label2, &form.Label3, &form.Label4}) {
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_GE(label->width(), label->sizeHint().width());
    EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
  }
  EXPECT_EQ(form.Label3.geometry().topLeft(), QPoint(417, 160));
}

TEST_F(Window, TabMovesThroughTheControlsInTabOrder) {
  // PtpSms stands at both ends: the first entry checks the starting focus, the last that Tab wraps
  // round after the final control.
  const char* const order[] = {"PtpSms", "ResetReceiveSmsVisitedStatus", "Memo3", "GroupSms",
                               "GetSmsDelivery", "GetReceiveSms", "GetPanelExpireDate", "GetDiscountCredit",
                               "GetCredit", "EditUsername", "EditTestNumber", "EditSnderNumber",
                               "EditPassword", "GetServerTime", "PtpSms"};
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.PtpSms.setFocus();
  for (const char* name : order) {
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), name);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
}

TEST_F(Window, EveryButtonSendsItsRequestAndShowsTheAnswer) {
  // Some answers are converted on their way to the memo: "  $10" is hexadecimal with leading
  // blanks, so 16; "True" becomes "true"; 3/2/2016 8:03:05 gains its leading zeros from the
  // day-first formats. Others are shown as received. In the PtpSms row the plus is an encoded
  // space, escaped because a bare plus would be a regular expression operator.
  const struct {
    QPushButton TForm1::*button;
    const char* answer;
    const char* method;
    const char* segment;
    std::string ownParameters;  // a regular expression
    const char* memo;
  } rows[] = {
      {&TForm1::GetCredit, "1500", "POST", "getCredit", "", "1500"},
      {&TForm1::GetDiscountCredit, "  $10", "POST", "GetDiscountCredit", "", "16"},
      {&TForm1::GetPanelExpireDate, "31/12/2027", "POST", "GetPanelExpireDate", "", "31/12/2027"},
      {&TForm1::GetServerTime, "3/2/2016 8:03:05", "POST", "GetServerTime", "", "03/02/2016 08:03:05"},
      {&TForm1::GetReceiveSms, "[{\"Message\":\"سلام\"}]", "GET", "GetReceiveSms", kWindow, "[{\"Message\":\"سلام\"}]"},
      {&TForm1::ResetReceiveSmsVisitedStatus, "True", "POST", "resetReceiveSmsVisitedStatus", kWindow, "true"},
      {&TForm1::GetSmsDelivery, "3,2", "POST", "GetSmsDelivery", "&zelIds=345394434%2C2344423", "3,2"},
      {&TForm1::GroupSms, "{\"Status\":1}", "POST", "GroupSms",
       std::string("&senderNumber=10001234&numbers=09120000001&sendOn=") + kSendOn +
           "&sendType=1&yourMessageIds=&message=%D8%AA%D8%B3%D8%AA",
       "{\"Status\":1}"},
      {&TForm1::PtpSms, "{\"Status\":1}", "POST", "PtpSms",
       std::string("&senderNumber=10001234&numbers=09120000001&sendOn=") + kSendOn +
           "&sendType=1&yourMessageIds=&message=%D8%AA%D8%B3%D8%AA\\+%D9%BE%DB%8C%D8%A7%D9%85",
       "{\"Status\":1}"},
  };
  TypeFields("alice", "pw!");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.segment);
    // The server's request list grows from row to row, so each row checks that it added exactly
    // one.
    const std::size_t before = server.Requests().size();
    // Overwrites the previous row's answer, so a button that writes nothing cannot pass on text
    // left behind.
    form.Memo3.setPlainText("before");
    server.Enqueue(ScriptedAnswer::Reply(200, row.answer));
    Click(form.*row.button);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.Path(), std::string("/fa/publicapi/") + row.segment);
    // GET carries its parameters in the query and POST in the body; both must have the same form.
    const std::string parameters = request.method == "GET" ? request.Query().value_or("") : request.body;
    // regex_match has to cover the whole string, so an extra, missing or reordered parameter fails
    // the row.
    EXPECT_TRUE(std::regex_match(parameters, std::regex("username=alice&password=pw%21" + row.ownParameters)))
        << parameters;
    EXPECT_EQ(Memo(), row.memo);
  }
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(Window, EmptyFieldsAreSentAsEmptyValues) {
  server.Enqueue(ScriptedAnswer::Reply(200, "0"));
  Click(form.GetCredit);
  EXPECT_EQ(OnlyRequest().body, "username=&password=");
  EXPECT_EQ(Memo(), "0");
}

TEST_F(Window, AFailedExchangeShowsEmptyTextOrFalse) {
  // The body says "True" on purpose: the memo must still show false, which proves that the status
  // 500 counts and not the text.
  server.SetDefault(ScriptedAnswer::Reply(500, "True"));
  Click(form.GetSmsDelivery);
  EXPECT_EQ(Memo(), "");
  Click(form.ResetReceiveSmsVisitedStatus);
  EXPECT_EQ(Memo(), "false");
}

TEST_F(Window, AnAnswerThatDoesNotConvertShowsAnErrorBoxAndLeavesTheMemo) {
  const struct {
    QPushButton TForm1::*button;
    ScriptedAnswer answer;
    const char* text;
  } rows[] = {
      {&TForm1::GetCredit, ScriptedAnswer::Reply(200, "abc"), "'abc' is not a valid integer value."},
      {&TForm1::GetDiscountCredit, ScriptedAnswer::Reply(404, ""), "'' is not a valid integer value."},
      {&TForm1::GetPanelExpireDate, ScriptedAnswer::Reply(200, "2027-12-31"),
       "'2027-12-31' is not a valid date and time."},
      {&TForm1::GetServerTime, ScriptedAnswer::Reply(500, ""), "'' is not a valid date and time."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    server.Enqueue(row.answer);
    // The click does not return while the modal box is open; the helper's timer closes it from
    // inside the box's own event loop.
    const auto box = testing::RunAndDismissMessageBox([&] { Click(form.*row.button); });
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.title, ApplicationTitle());
    EXPECT_EQ(box.text.toStdString(), row.text);
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    // Still the text the window started with, since no row here gets as far as writing an answer.
    EXPECT_EQ(Memo(), "Memo3");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
  EXPECT_EQ(server.Requests().size(), std::size(rows));
  // Still usable afterwards.
  server.Enqueue(ScriptedAnswer::Reply(200, "5"));
  Click(form.GetCredit);
  EXPECT_EQ(Memo(), "5");
}

TEST_F(Window, FixedDatesThatDoNotConvertRaiseBeforeAnyRequest) {
  const struct {
    const char* name;
    RegionalSettings settings;
  } rows[] = {{"year first", testing::YearFirst()}, {"dot separator", testing::DotSeparated()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the fixture's day-first settings for this row only; they are back before the next
    // row starts.
    testing::ScopedSettings scoped(row.settings);
    for (QPushButton* button : {&form.GetReceiveSms, &form.ResetReceiveSmsVisitedStatus}) {
      const auto box = testing::RunAndDismissMessageBox([&] { Click(*button); });
      ASSERT_TRUE(box.seen);
      EXPECT_EQ(box.text.toStdString(), "'9/9/2015' is not a valid date and time.");
      EXPECT_EQ(Memo(), "Memo3");
    }
  }
  // Not even a connection was opened, so the dates are converted before the exchange begins.
  EXPECT_EQ(server.Connections(), 0u);
}

TEST_F(Window, MonthFirstSettingsReadTheFixedDatesTheOtherWay) {
  testing::ScopedSettings monthFirst(testing::MonthFirst());
  server.Enqueue(ScriptedAnswer::Reply(200, "[]"));
  Click(form.GetReceiveSms);
  // 3/2/2016 is now 2 March, while 9/9/2015 reads the same either way.
  EXPECT_EQ(OnlyRequest().Query(),
            "username=&password=&startDate=2015-09-09T00%3A00%3A00.000Z&endDate=2016-03-02T00%3A00%3A00.000Z");
}

TEST_F(Window, TwoPressesAreTwoClientsWithWhatIsTypedThen) {
  server.SetDefault(ScriptedAnswer::Reply(200, "1"));
  TypeFields("first", "one");
  Click(form.GetCredit);
  form.EditUsername.clear();
  form.EditPassword.clear();
  // The two number fields are typed into a second time as well, which does not matter here:
  // getCredit sends only the username and password.
  TypeFields("second", "two");
  Click(form.GetCredit);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // One connection for each press shows that no client is kept from the first to the second.
  EXPECT_EQ(server.Connections(), 2u);
  EXPECT_EQ(requests[0].body, "username=first&password=one");
  EXPECT_EQ(requests[1].body, "username=second&password=two");
}

// Started from its menu entry, the window has no ZELSMS_GATEWAY_URL: the config file names it.
TEST_F(Window, TheConfigFileNamesTheGatewayWhenTheEnvironmentDoesNot) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/zelsms-window-config-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::filesystem::create_directories(std::string(dir) + "/zelsms");
  const std::string path = std::string(dir) + "/zelsms/config";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(path) << "# the gateway\ngateway = " << server.BaseUrl() << "\nuser = someone\n";
  setenv("XDG_CONFIG_HOME", dir, 1);
  // SetUp has set this variable, and it would win over the file.
  unsetenv("ZELSMS_GATEWAY_URL");
  EXPECT_EQ(UseConfiguredGateway(), "");
  server.SetDefault(ScriptedAnswer::Reply(200, "1500"));
  TypeFields("alice", "pw");
  Click(form.GetCredit);
  EXPECT_EQ(Memo(), "1500");
  EXPECT_EQ(OnlyRequest().target, "/fa/publicapi/getCredit");

  // The environment wins over the file.
  setenv("ZELSMS_GATEWAY_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(UseConfiguredGateway(), "");
  EXPECT_STREQ(std::getenv("ZELSMS_GATEWAY_URL"), "http://127.0.0.1:9");

  // A file that cannot be used is reported, and the built-in address stays.
  unsetenv("ZELSMS_GATEWAY_URL");
  std::ofstream(path) << "colour = blue\n";
  EXPECT_NE(UseConfiguredGateway().find("line 1: unknown key \"colour\""), std::string::npos);
  EXPECT_EQ(std::getenv("ZELSMS_GATEWAY_URL"), nullptr);
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

TEST_F(Window, ThePasswordFieldNeverShowsThePassword) {
  TypeFields("alice", "hunter2");
  EXPECT_EQ(form.EditPassword.text(), "hunter2");
  EXPECT_EQ(form.EditPassword.displayText().indexOf("hunter2"), -1);
  // One mask character for each of the seven letters, so the field is neither blank nor partly
  // readable.
  EXPECT_EQ(form.EditPassword.displayText().size(), 7);
}

// With no horizontal scroll bar, every line must fit the memo's width, however long a token
// without spaces is, and what does not fit in its height must be reachable by scrolling.
TEST_F(Window, ALongAnswerWithoutSpacesStaysInSight) {
  std::string answer = "[";
  for (int i = 0; i < 20; ++i) {
    answer += R"({"Message":"x","SenderNumber":989121110001,"ReceiveNumber":"10001234","Id":)" +
              std::to_string(i) + "},";
  }
  // Turns the comma after the last object into the closing bracket, which makes the text a valid
  // JSON array.
  answer.back() = ']';
  server.Enqueue(ScriptedAnswer::Reply(200, answer));
  Click(form.GetReceiveSms);
  ASSERT_EQ(Memo(), answer);

  const int width = form.Memo3.viewport()->width();
  int characters = 0;
  for (QTextBlock block = form.Memo3.document()->firstBlock(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    ASSERT_NE(layout, nullptr);
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      EXPECT_LE(line.naturalTextWidth(), width) << "line " << i << " runs out of sight";
      characters += line.textLength();
    }
  }
  // Without this count the width check would also pass if no line had been laid out; the sum shows
  // that the lines hold the entire answer.
  EXPECT_EQ(characters, QString::fromStdString(answer).size());
  // The scroll bar is hidden, but a range above zero means the text below the visible part can
  // still be scrolled to.
  EXPECT_GT(form.Memo3.verticalScrollBar()->maximum(), 0);
}

}  // namespace
}  // namespace zelsms
