// A recording server per test, with clients pointed at it through the one setting.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "RecordingServer.h"
#include "zelsms/Zelsms.h"

namespace zelsms::testing {

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELSMS_GATEWAY_URL", server.BaseUrl().c_str(), 1); }
  void TearDown() override { unsetenv("ZELSMS_GATEWAY_URL"); }

  ZelSmsClass Client(TSendMethod method = TSendMethod::Post) {
    ZelSmsClass client("user", "s3cret", method);
    TransportOptions options;
    options.connectTimeout = std::chrono::milliseconds(2000);
    options.totalTimeout = std::chrono::milliseconds(5000);
    client.SetTransportOptions(options);
    return client;
  }

  // The one request the test expects to have reached the server.
  RecordedRequest OnlyRequest() {
    const auto requests = server.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  RecordingServer server;
};

}  // namespace zelsms::testing
