// A GoogleTest fixture whose suite shares one plain and one TLS server,
// both with the handlers the test class registers:
//
//   class MyTest : public vtest::HttpPairSuite<MyTest> {
//    public:
//     static void Handlers(httplib::Server& raw) { raw.Get(...); }
//     static void BeforeStop() { ... }  // optional: ends answers still running
//   };
#pragma once

#include <gtest/gtest.h>

#include "testing/httpserver/httpserver.h"

namespace vtest {

template <typename Suite>
class HttpPairSuite : public ::testing::Test {
 public:
  static void BeforeStop() {}

 protected:
  static void SetUpTestSuite() {
    servers_ = new HttpPair();
    http_ = &servers_->Http();
    https_ = &servers_->Https();
    servers_->Each(&Suite::Handlers);
    EXPECT_TRUE(servers_->Start());
  }
  static void TearDownTestSuite() {
    Suite::BeforeStop();
    delete servers_;
    servers_ = nullptr;
  }

  static inline HttpPair* servers_ = nullptr;
  static inline HttpServer* http_ = nullptr;
  static inline HttpServer* https_ = nullptr;
};

}  // namespace vtest
