#include "testing/httpserver/httpserver.h"

#include <chrono>

#include "base/thread.h"

namespace vtest {

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

HttpServer::HttpServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start() {
  if (!server_->is_valid()) return false;
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  port_ = static_cast<uint16_t>(port);
  // listen_after_bind blocks until the server stops, hence the thread. The port is already bound
  // and stored by now.
  thread_ = base::StartThread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the server runs, so a quick Stop would hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server_->is_running();
}

void HttpServer::Stop() {
  // The thread is joinable only between a launch and its join, so stopping an unstarted or already
  // stopped server does nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

HttpPair::HttpPair() : tls_(MakeTestTls()), https_(tls_.server_cert, tls_.server_key) {}

HttpPair::~HttpPair() {
  http_.Stop();
  https_.Stop();
  RemoveTestTls(tls_);
}

void HttpPair::Each(const std::function<void(httplib::Server&)>& add) {
  add(http_.Raw());
  add(https_.Raw());
}

bool HttpPair::Start() {
  bool http = http_.Start();
  // The TLS server is started even when the plain one failed; && http on the left would skip it.
  return https_.Start() && http;
}

TlsStandInServer::TlsStandInServer(std::string who)
    : who_(std::move(who)), tls_(MakeTestTls()), server_(tls_.server_cert, tls_.server_key) {
  if (!server_.Raw().is_valid()) base::Fatal(who_ + ": TLS server could not load its certificate");
}

TlsStandInServer::~TlsStandInServer() { Stop(); }

void TlsStandInServer::Serve(Handler handler) {
  server_.Raw().Get(".*", std::move(handler));
  if (!server_.Start()) base::Fatal(who_ + ": cannot serve on 127.0.0.1");
}

void TlsStandInServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  server_.Stop();
  RemoveTestTls(tls_);
}

}  // namespace vtest
