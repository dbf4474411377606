// Uses the installed headers and library the way an embedding program would.
#include <zelsms/Answers.h>
#include <zelsms/Enums.TSmsStatus.h>
#include <zelsms/FormEncoding.h>
#include <zelsms/MessageLength.h>
#include <zelsms/Model.h>
#include <zelsms/Zelsms.h>

#include <cstdlib>
#include <iostream>

int main() {
  unsetenv("ZELSMS_GATEWAY_URL");  // the built-in address is what this checks
  zelsms::ZelSmsClass client("user", "secret", zelsms::TSendMethod::Post);
  zelsms::ReturnSmsResult result;
  const bool ok = client.GatewayAddress() == "http://gateway.zelsms.example" &&
                  zelsms::FormEncode("a b") == "a+b" && !zelsms::ToSmsStatus(5) &&
                  result.ZelIds.empty() && zelsms::ParseSendResult(R"({"Status":1})").Status ==
                  zelsms::TSmsReturn::tsSuccessful && zelsms::MeasureMessage("سلام").segments == 1;
  std::cout << (ok ? "consumer ok" : "consumer saw something unexpected") << "\n";
  return ok ? 0 : 1;
}
