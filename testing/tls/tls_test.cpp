#include "testing/tls/tls.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

// The material must be accepted by the HTTPS server and trusted by a
// verifying client for 127.0.0.1, or every HTTPS stand-in fails.
TEST(TestTls, ServedCertificateVerifiesFor127001) {
  auto files = vtest::MakeTestTls();
  httplib::SSLServer server(files.server_cert.c_str(), files.server_key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });

  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(files.ca_cert.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(std::chrono::seconds(5));
  auto res = client.Get("/ping");
  server.stop();
  t.join();
  vtest::RemoveTestTls(files);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "pong");
}
