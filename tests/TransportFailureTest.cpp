// Whether a failed send may have reached the gateway: the line between a row that is safe
// to send again and one that must not be, for every kind of failure and the HTTP statuses
// that say nothing was taken on.
#include <gtest/gtest.h>

#include "zelsms/TransportFailure.h"

namespace zelsms {
namespace {

TEST(TransportFailure, MayHaveReachedTheGatewayUnlessItProvesOtherwise) {
  using K = TransportFailureKind;
  const struct {
    TransportFailureKind kind;
    int httpStatus;
    bool mayHaveReached;
  } cases[] = {
      {K::None, 0, false},           {K::CouldNotResolve, 0, false}, {K::CouldNotConnect, 0, false},
      {K::Tls, 0, false},            {K::RequestTooLong, 0, false},  {K::HttpStatus, 413, false},
      {K::HttpStatus, 429, false},   {K::HttpStatus, 503, false},    {K::HttpStatus, 500, true},
      {K::HttpStatus, 502, true},    {K::HttpStatus, 504, true},     {K::HttpStatus, 404, true},
      {K::TimedOut, 0, true},        {K::Redirect, 302, true},       {K::TooLarge, 200, true},
      {K::Protocol, 0, true},        {K::Other, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Name(c.kind)) + " " + std::to_string(c.httpStatus));
    TransportFailure failure;
    failure.kind = c.kind;
    failure.httpStatus = c.httpStatus;
    EXPECT_EQ(MayHaveReachedGateway(failure), c.mayHaveReached);
  }
}

}  // namespace
}  // namespace zelsms
