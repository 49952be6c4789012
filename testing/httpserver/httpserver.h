// An in-process HTTP or HTTPS server on a free loopback port for tests
// (cpp-httplib): register handlers on Raw(), then Start().
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace vtest {

class HttpServer {
 public:
  // Plain HTTP.
  HttpServer();
  // HTTPS with a certificate and key in PEM files (see testing/tls).
  HttpServer(const std::string& cert_file, const std::string& key_file);
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& Raw() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves on a thread; false on failure.
  bool Start();
  void Stop();

  uint16_t Port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vtest
