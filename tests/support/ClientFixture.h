// A recording server per test, and clients pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "RecordingServer.h"
#include "zelsms/Zelsms.h"

namespace zelsms::testing {

class ClientFixture : public ::testing::Test {
 protected:
  // A client of this test's server, or of the gateway at `address` when one is given.
  ZelSmsClass Client(TSendMethod method = TSendMethod::Post, const std::string& address = {}) {
    ZelSmsClass client("user", "s3cret", method, address.empty() ? server.BaseUrl() : address);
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
