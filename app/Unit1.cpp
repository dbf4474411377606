/*
 * Lays out a small form at fixed pixel positions and turns each button click into one gateway
 * call. The constructor sets the font and colours, then has the controls placed and the buttons
 * wired to their slots. A slot only picks a send method and a lambda; Press builds the client,
 * runs the lambda and shows either its text or a message box. The exchange runs on the GUI thread,
 * so the window does not respond until it returns.
 */
#include "Unit1.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPalette>

#include <algorithm>
#include <exception>
#include <utility>

#include <zelsms/DateTime.h>
#include <zelsms/DateTimeText.h>
#include <zelsms/Zelsms.h>

namespace {

using zelsms::TSendMethod;
using zelsms::ZelSmsClass;

// The fixed test data of the buttons.
const char* const kStartDate = "9/9/2015";
// Unlike 9/9/2015, this text depends on whether the day or the month is read first, which
// StrToDateTime decides.
const char* const kEndDate = "3/2/2016";
// Two ids in one string: GetSmsDelivery gets the comma-separated list whole.
const char* const kZelIds = "345394434,2344423";
const char* const kGroupMessage = "تست";
const char* const kPtpMessage = "تست پیام";
constexpr std::int32_t kSendType = 1;

// Debian's fonts-wine puts a metric-compatible Tahoma outside fontconfig's search path.
const char* const kTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf"};

// One line of Place's table. The control pointer is borrowed from the form's members, and the
// geometry is in pixels relative to the form.
struct Placement {
  QWidget* control;
  const char* name;
  int left, top, width, height;
};

// Shows the busy cursor for the length of one exchange, however the press ends.
class BusyCursor {
 public:
  // Qt keeps override cursors on a stack, so each set needs exactly one restore. A copy of this
  // object would restore twice for one set, hence the deleted copies below.
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// A full stop is added unless the message is empty or ends in a character whose code is not
// above that of "." (so "... value" gets one, "..." and "!" do not).
QString WithFullStop(QString message) {
  // The code of "." is 46: "Unknown error" ends in "r" (114) and gains a stop, while a closing ")"
  // (41) stays as it is. The empty test must come first, since back() needs at least one
  // character.
  if (!message.isEmpty() && message.back().unicode() > u'.') message += u'.';
  return message;
}

// The start date first, so that when neither converts the error names the start date.
// (Arguments of one call are evaluated in no fixed order.)
std::pair<zelsms::TDateTime, zelsms::TDateTime> FixedDateWindow() {
  const zelsms::TDateTime start = zelsms::StrToDateTime(kStartDate);
  const zelsms::TDateTime end = zelsms::StrToDateTime(kEndDate);
  return {start, end};
}

}  // namespace

// Needs the application object, which supplies the file path. An executable called "MyTool.v2.exe"
// gives "Mytool"; the first character keeps the case it has.
QString ApplicationTitle() {
  const QString file = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  const QString stem = file.section(u'.', 0, 0);
  return stem.left(1) + stem.mid(1).toLower();
}

void LoadWindowFont() {
  // The font database needs a running QApplication, so call this after creating one.
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) return;
  for (const char* path : kTahomaFiles) {
    // A failed load gives -1, so 0 is a valid font id. The first file that loads ends the search;
    // when none does, nothing is reported and Qt substitutes another family.
    if (QFontDatabase::addApplicationFont(QString::fromUtf8(path)) >= 0) return;
  }
}

// The controls are both members and children of the form. Members are destroyed before the QWidget
// base, and each then takes itself off the parent's child list, so the base never tries to delete
// one.
TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      Label4(QStringLiteral("Test Number"), this),
      Label3(QStringLiteral("Sender Number:"), this),
      Label2(QStringLiteral("Password:"), this),
      Label1(QStringLiteral("Username:"), this),
      PtpSms(QStringLiteral("PtpSms"), this),
      ResetReceiveSmsVisitedStatus(QStringLiteral("ResetReceiveSmsVisitedStatus"), this),
      Memo3(QStringLiteral("Memo3"), this),
      GroupSms(QStringLiteral("GroupSms"), this),
      GetSmsDelivery(QStringLiteral("GetSmsDelivery"), this),
      GetReceiveSms(QStringLiteral("GetReceiveSms"), this),
      GetPanelExpireDate(QStringLiteral("GetPanelExpireDate"), this),
      GetDiscountCredit(QStringLiteral("GetDiscountCredit"), this),
      GetCredit(QStringLiteral("Get Credit"), this),
      EditUsername(this),
      EditTestNumber(this),
      EditSnderNumber(this),
      EditPassword(this),
      GetServerTime(QStringLiteral("Get Server Time"), this) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  QFont font(QStringLiteral("Tahoma"));
  // 11 pixels is 8 points at 96 dpi; pixels keep text in step with the fixed positions.
  font.setPixelSize(11);
  // Child widgets inherit this font, so it has to be set before Place measures the label captions.
  setFont(font);
  // This is a copy: the changed colour takes effect only through setPalette.
  QPalette background = palette();
  background.setColor(QPalette::Window, background.color(QPalette::Button));
  setPalette(background);
  setAutoFillBackground(true);

  EditPassword.setEchoMode(QLineEdit::Password);
  Memo3.setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Answers are long tokens (JSON without spaces): breaking only between words would push
  // the rest of one out of sight, since the memo has no horizontal scroll bar.
  Memo3.setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  Memo3.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo3.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Otherwise the memo would take the Tab key as input, and the keyboard focus could not move past
  // it with Tab.
  Memo3.setTabChangesFocus(true);
  Place();
  ConnectHandlers();
  resize(633, 217);
}

void TForm1::Place() {
  const Placement table[] = {
      {&Label4, "Label4", 8, 189, 61, 13},
      {&Label3, "Label3", 417, 160, 78, 13},
      {&Label2, "Label2", 213, 160, 50, 13},
      {&Label1, "Label1", 8, 160, 52, 13},
      {&PtpSms, "PtpSms", 269, 24, 151, 25},
      {&ResetReceiveSmsVisitedStatus, "ResetReceiveSmsVisitedStatus", 8, 115, 193, 25},
      {&Memo3, "Memo3", 424, 24, 198, 116},
      {&GroupSms, "GroupSms", 135, 24, 128, 25},
      {&GetSmsDelivery, "GetSmsDelivery", 8, 84, 121, 25},
      {&GetReceiveSms, "GetReceiveSms", 8, 55, 193, 25},
      {&GetPanelExpireDate, "GetPanelExpireDate", 269, 84, 151, 25},
      {&GetDiscountCredit, "GetDiscountCredit", 202, 55, 218, 25},
      {&GetCredit, "GetCredit", 8, 24, 121, 25},
      {&EditUsername, "EditUsername", 75, 157, 121, 21},
      {&EditTestNumber, "EditTestNumber", 75, 184, 121, 21},
      {&EditSnderNumber, "EditSnderNumber", 501, 157, 121, 21},
      {&EditPassword, "EditPassword", 269, 157, 121, 21},
      {&GetServerTime, "GetServerTime", 135, 84, 128, 25},
  };
  for (const Placement& p : table) {
    p.control->setObjectName(QString::fromLatin1(p.name));
    p.control->setGeometry(p.left, p.top, p.width, p.height);
    // The cast gives null for buttons, fields and the memo, which keep their exact size. Label4 is
    // 61 wide: a size hint of 70 widens it to 70, one of 50 leaves it at 61.
    if (auto* label = qobject_cast<QLabel*>(p.control)) {
      // With a wider fallback font a caption grows its label instead of being clipped.
      label->resize(std::max(p.width, label->sizeHint().width()), p.height);
    }
  }
  // Tab order follows the tab indexes, which differ from the creation order.
  QWidget* const tabOrder[] = {
      &PtpSms,     &ResetReceiveSmsVisitedStatus, &Memo3,          &GroupSms,        &GetSmsDelivery,
      &GetReceiveSms, &GetPanelExpireDate,        &GetDiscountCredit, &GetCredit,    &EditUsername,
      &EditTestNumber, &EditSnderNumber,          &EditPassword,   &GetServerTime};
  QWidget* previous = nullptr;
  for (QWidget* control : tabOrder) {
    // setTabOrder links one pair at a time, so the pairs must be chained from first to last: the
    // 14 controls take 13 calls, and the first has no predecessor.
    if (previous != nullptr) QWidget::setTabOrder(previous, control);
    previous = control;
  }
}

// Call it once: a second call would connect every button again, and one click would then run its
// slot twice.
void TForm1::ConnectHandlers() {
  connect(&PtpSms, &QPushButton::clicked, this, &TForm1::PtpSmsClick);
  connect(&ResetReceiveSmsVisitedStatus, &QPushButton::clicked, this,
          &TForm1::ResetReceiveSmsVisitedStatusClick);
  connect(&GroupSms, &QPushButton::clicked, this, &TForm1::GroupSmsClick);
  connect(&GetSmsDelivery, &QPushButton::clicked, this, &TForm1::GetSmsDeliveryClick);
  connect(&GetReceiveSms, &QPushButton::clicked, this, &TForm1::GetReceiveSmsClick);
  connect(&GetPanelExpireDate, &QPushButton::clicked, this, &TForm1::GetPanelExpireDateClick);
  connect(&GetDiscountCredit, &QPushButton::clicked, this, &TForm1::GetDiscountCreditClick);
  connect(&GetCredit, &QPushButton::clicked, this, &TForm1::GetCreditClick);
  connect(&GetServerTime, &QPushButton::clicked, this, &TForm1::GetServerTimeClick);
}

// The operation runs before Press returns and is not kept, so a lambda may capture the form.
void TForm1::Press(TSendMethod method, const std::function<std::string(ZelSmsClass&)>& operation) {
  // Nothing may leave a slot into Qt's event loop: every error ends here, in one place.
  try {
    const std::string password = EditPassword.text().toStdString();
    const std::string username = EditUsername.text().toStdString();
    std::string shown;
    {
      // Made before the client, so the cursor is restored after the client is gone. The block also
      // ends before a catch clause runs, so an error box appears with the normal cursor.
      BusyCursor busy;
      ZelSmsClass client(username, password, method);
      shown = operation(client);
    }
    // Reached only when the operation returned; the new text replaces the previous answer.
    Memo3.setPlainText(QString::fromStdString(shown));
  } catch (const std::exception& error) {
    ShowError(QString::fromStdString(error.what()));
  } catch (...) {
    ShowError(QStringLiteral("Unknown error"));
  }
}

void TForm1::ShowError(const QString& message) {
  QMessageBox box(QMessageBox::Critical, ApplicationTitle(), WithFullStop(message), QMessageBox::Ok, this);
  // Blocks in an event loop of its own until the user dismisses the box.
  box.exec();
}

void TForm1::GetCreditClick() {
  Press(TSendMethod::Post, [](ZelSmsClass& c) { return std::to_string(c.GetCredit()); });
}

void TForm1::GetDiscountCreditClick() {
  Press(TSendMethod::Post, [](ZelSmsClass& c) { return std::to_string(c.GetDiscountCredit()); });
}

void TForm1::GetPanelExpireDateClick() {
  Press(TSendMethod::Post, [](ZelSmsClass& c) { return zelsms::DateTimeToStr(c.GetPanelExpireDate()); });
}

void TForm1::GetServerTimeClick() {
  Press(TSendMethod::Post, [](ZelSmsClass& c) { return zelsms::DateTimeToStr(c.GetServertime()); });
}

void TForm1::GetReceiveSmsClick() {
  // The one slot that uses Get; the other eight use Post. The dates are converted inside the
  // lambda so that a conversion error is also caught by Press.
  Press(TSendMethod::Get, [](ZelSmsClass& c) {
    const auto [start, end] = FixedDateWindow();
    return c.GetReceiveSms(start, end);
  });
}

void TForm1::ResetReceiveSmsVisitedStatusClick() {
  Press(TSendMethod::Post, [](ZelSmsClass& c) {
    const auto [start, end] = FixedDateWindow();
    // A false result is shown as an answer in the memo; only an exception leads to the error box.
    const bool reset = c.ResetReceiveSmsVisitedStatus(start, end);
    return std::string(reset ? "true" : "false");
  });
}

void TForm1::GetSmsDeliveryClick() {
  Press(TSendMethod::Post, [](ZelSmsClass& c) { return c.GetSmsDelivery(kZelIds); });
}

void TForm1::GroupSmsClick() {
  // The sender and test numbers are read from the fields, and the time is taken, while Press runs
  // the lambda, so each press uses their current values.
  Press(TSendMethod::Post, [this](ZelSmsClass& c) {
    return c.GroupSms(EditSnderNumber.text().toStdString(), EditTestNumber.text().toStdString(),
                      zelsms::Now(), kSendType, "", kGroupMessage);
  });
}

// Takes the same inputs as GroupSmsClick, apart from the message text.
void TForm1::PtpSmsClick() {
  Press(TSendMethod::Post, [this](ZelSmsClass& c) {
    return c.PtpSms(EditSnderNumber.text().toStdString(), EditTestNumber.text().toStdString(),
                    zelsms::Now(), kSendType, "", kPtpMessage);
  });
}
