// Shared set-up of the RPC tests: a port range of their own and a session
// token, and a helper that serves a server in-process and dials it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/util/util.h"
#include "vardex/plugin/handshake.h"
#include "vardex/rpc/client.h"
#include "vardex/rpc/handover.h"
#include "vardex/rpc/server.h"
#include "vardex/rpc/settings.h"

namespace vardex::rpc::testing {

using LogCapture = vtest::LogCapture;

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spread parallel test processes over the range; searches go upward.
    SetPortRange(vtest::SpreadStart(20000, 40, 250), 31999);
    SetSessionToken(plugin::NewSessionToken());
  }

  // Serves the server on a single-use listener and dials it.
  std::shared_ptr<Client> Connect(std::shared_ptr<Server> server) {
    auto [address, err] = ServeSingleConn(server);
    EXPECT_EQ(err, nullptr) << ErrorText(err);
    auto [client, derr] = Client::Dial(address);
    EXPECT_EQ(derr, nullptr) << ErrorText(derr);
    return client;
  }
};

// A free port picked by the kernel and released again.
inline int FreePort() {
  auto [s, err] = base::Socket::Listen("127.0.0.1", 0);
  return s.LocalPort();
}

// Polls a condition until a deadline, often: the RPC tests wait for short steps.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  return vtest::Eventually(cond, deadline, std::chrono::milliseconds(5));
}

}  // namespace vardex::rpc::testing
