// The DigitalOcean client reading answers the fuzzer makes: a loopback HTTPS
// server in the process answers every request with the current input.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <cstdlib>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "builder/digitalocean/api.h"
#include "fuzz/fuzz_util.h"
#include "testing/tls/tls.h"

namespace {

struct Answers {
  explicit Answers(const vtest::TlsFiles& t) : tls(t), server(t.server_cert.c_str(), t.server_key.c_str()) {}
  vtest::TlsFiles tls;
  std::mutex mu;
  std::string body;
  httplib::SSLServer server;
  int port = 0;
};

Answers& TheAnswers() {
  static Answers* a = [] {
    auto* a = new Answers(vtest::MakeTestTls());  // serves until the process ends
    std::atexit([] { vtest::RemoveTestTls(TheAnswers().tls); });
    a->server.Get(".*", [a](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(a->mu);
      res.set_content(a->body, "application/json");
    });
    a->port = a->server.bind_to_any_port("127.0.0.1");
    std::thread([a] { a->server.listen_after_bind(); }).detach();
    while (!a->server.is_running()) std::this_thread::yield();
    return a;
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  auto& answers = TheAnswers();
  {
    std::lock_guard lock(answers.mu);
    answers.body.assign(reinterpret_cast<const char*>(data), size);
  }
  static auto client = [&] {
    auto c = digitalocean::DigitalOceanClient::New("client-id", "api-key");
    c->SetBaseURL("https://127.0.0.1:" + std::to_string(answers.port));
    c->SetCAFile(answers.tls.ca_cert);
    return c;
  }();
  (void)client->CreateKey("k", "ssh-rsa AAAA");
  (void)client->CreateDroplet("d", 66, 1, 1, 2);
  (void)client->Images();
  (void)client->DropletStatus(7);
  return 0;
}
