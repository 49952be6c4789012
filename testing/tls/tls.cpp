/*
 * Builds a two-level certificate chain in memory with OpenSSL and writes the parts a test server
 * and its client need as PEM files. The CA signs itself, then its key signs the server
 * certificate; the CA key is never written, so nothing more can be signed once the call returns.
 * The caller owns the directory and hands the result back for removal.
 */
#include "testing/tls/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace vtest {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test TLS: %s failed\n", what);
  std::abort();
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) Fail("key generation");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) Fail("certificate extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  // X.509 counts versions from zero: 2 means v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // The start lies an hour back, so a clock slightly behind still finds the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate names itself, so its subject must be filled in before this
  // point, and issuer_key must be its own key.
  X509* iss = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(iss));
  if (ca) {
    AddExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The hash is taken over the public key set above. The server certificate's keyid is copied
    // from this extension, so the CA must carry it before the server certificate is made.
    AddExt(cert, iss, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert, iss, NID_ext_key_usage, "serverAuth");
    // A client that connects by address is matched against the IP entry, not the DNS one.
    AddExt(cert, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(cert, iss, NID_authority_key_identifier, "keyid");
  }
  if (!X509_sign(cert, issuer_key, EVP_sha256())) Fail("certificate signing");
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || !PEM_write_X509(f, cert)) Fail("writing a certificate");
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)) Fail("writing a key");
  std::fclose(f);
}

}  // namespace

TlsFiles MakeTestTls() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vardex-tls-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the file paths can be built from tmpl only after it.
  if (!::mkdtemp(tmpl.data())) Fail("mkdtemp");
  TlsFiles files{tmpl, tmpl + "/ca.pem", tmpl + "/server.pem", tmpl + "/server-key.pem"};

  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "vardex test CA", 1, nullptr, ca_key, true);
  EVP_PKEY* server_key = NewKey();
  X509* server = NewCert(server_key, "127.0.0.1", 2, ca, ca_key, false);

  WriteCert(files.ca_cert, ca);
  WriteCert(files.server_cert, server);
  WriteKey(files.server_key, server_key);

  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return files;
}

void RemoveTestTls(const TlsFiles& files) {
  std::error_code ec;
  // Errors go into ec and are dropped, so a failed removal does not throw into the test.
  if (!files.dir.empty()) std::filesystem::remove_all(files.dir, ec);
}

}  // namespace vtest
