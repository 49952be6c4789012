// In-process HTTP and HTTPS servers on free loopback ports for tests
// (cpp-httplib): register handlers on Raw(), then Start().
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "testing/tls/tls.h"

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

// A plain and a TLS server for tests that run the same handlers over both;
// the TLS one's certificate comes from a test CA of its own.
class HttpPair {
 public:
  HttpPair();
  ~HttpPair();  // stops both and removes the TLS files
  HttpPair(const HttpPair&) = delete;
  HttpPair& operator=(const HttpPair&) = delete;

  // Registers handlers on both, the same way.
  void Each(const std::function<void(httplib::Server&)>& add);
  // Starts both; false when either fails.
  bool Start();

  HttpServer& Http() { return http_; }
  HttpServer& Https() { return https_; }
  const std::string& CAFile() const { return tls_.ca_cert; }

 private:
  TlsFiles tls_;
  HttpServer http_;
  HttpServer https_;
};

// The serving side of an HTTPS API stand-in: a throwaway test CA and
// certificate, and one handler for every GET from Serve until Stop.
// Aborts the test process, naming who, when it cannot serve.
class TlsStandInServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TlsStandInServer(std::string who);
  ~TlsStandInServer();  // Stop()
  TlsStandInServer(const TlsStandInServer&) = delete;
  TlsStandInServer& operator=(const TlsStandInServer&) = delete;

  // For settings made before Serve (worker threads, keep-alive, ...).
  httplib::Server& Raw() { return server_.Raw(); }
  void Serve(Handler handler);
  // Stops serving and removes the TLS files. Idempotent; a caller with
  // requests waiting on it releases them first.
  void Stop();

  int Port() const { return server_.Port(); }
  std::string BaseURL() const { return server_.Url(""); }  // no trailing slash
  const std::string& CAFile() const { return tls_.ca_cert; }

 private:
  std::string who_;
  TlsFiles tls_;
  HttpServer server_;
  bool stopped_ = false;
};

}  // namespace vtest
