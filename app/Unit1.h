// TForm1: the test window. Four fields (user name, password, sender number, test number),
// one button per gateway operation and Memo3, which shows each result. Every press makes a
// fresh client from the typed credentials, runs one operation with fixed test data and
// shows its answer; nothing is kept between presses.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include <zelsms/Enums.TSendMethod.h>

namespace zelsms {
class ZelSmsClass;
}

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);

  // Declared in creation order; each control's objectName is its member name.
  QLabel Label4;
  QLabel Label3;
  QLabel Label2;
  QLabel Label1;
  QPushButton PtpSms;
  QPushButton ResetReceiveSmsVisitedStatus;
  QPlainTextEdit Memo3;
  QPushButton GroupSms;
  QPushButton GetSmsDelivery;
  QPushButton GetReceiveSms;
  QPushButton GetPanelExpireDate;
  QPushButton GetDiscountCredit;
  QPushButton GetCredit;
  QLineEdit EditUsername;
  QLineEdit EditTestNumber;
  QLineEdit EditSnderNumber;
  QLineEdit EditPassword;
  QPushButton GetServerTime;

 public slots:
  void PtpSmsClick();
  void ResetReceiveSmsVisitedStatusClick();
  void GroupSmsClick();
  void GetSmsDeliveryClick();
  void GetReceiveSmsClick();
  void GetPanelExpireDateClick();
  void GetDiscountCreditClick();
  void GetCreditClick();
  void GetServerTimeClick();

 private:
  void Place();
  void ConnectHandlers();
  // Runs one press: a client from the typed credentials, the operation, and the text it
  // gives into Memo3. An error shows in a message box and leaves Memo3 as it was.
  void Press(zelsms::TSendMethod method, const std::function<std::string(zelsms::ZelSmsClass&)>& operation);
  void ShowError(const QString& message);
};

// The application title as the window shows it in error boxes: the executable's file name
// up to its first ".", every character after the first in lower case.
QString ApplicationTitle();

// Loads the Tahoma the layout was made for when the system has none of its own.
void LoadWindowFont();
