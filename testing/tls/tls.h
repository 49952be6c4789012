// Test TLS material: a throwaway CA and a server certificate for 127.0.0.1
// and localhost, written as PEM files into a fresh temporary directory.
#pragma once

#include <string>

namespace vtest {

struct TlsFiles {
  std::string dir;          // removed by RemoveTestTls
  std::string ca_cert;      // trust this (CURLOPT_CAINFO, SSL_CERT_FILE)
  std::string server_cert;  // serve these
  std::string server_key;
};

// Makes new files on every call; aborts the test process on failure.
TlsFiles MakeTestTls();
void RemoveTestTls(const TlsFiles& files);

}  // namespace vtest
