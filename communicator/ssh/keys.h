// SSH credentials: a password and a ring of RSA private keys that answers
// public-key authentication, with the public keys' encodings.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace ssh {

// A password; a credential, never logged or shown.
class Password {
 public:
  explicit Password(std::string secret);
  // The answer to the password question; the user name is ignored.
  vardex::Result<std::string> Answer(const std::string& user) const;

 private:
  std::string secret_;
};

// The public half of an RSA key.
class PublicKey {
 public:
  explicit PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::string Type() const { return "ssh-rsa"; }
  // The SSH wire encoding: string "ssh-rsa", mpint e, mpint n.
  std::string Marshal() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// "ssh-rsa <base64 of the wire encoding>\n", as authorized_keys lists it.
std::string MarshalAuthorizedKey(const PublicKey& key);
// The same line for the public half of a PEM (PKCS#1) RSA private key.
vardex::Result<std::string> AuthorizedKeyFromPEM(const std::string& pem);

enum class SignHash { kSha1, kSha256, kSha512 };

// RSA private keys in the order added; answers public-key authentication.
class SimpleKeychain {
 public:
  // Takes the first PEM block of the text as a PKCS#1 RSA private key.
  vardex::Error AddPEMKey(const std::string& key);
  // The public half of key i; no key and no error past either end.
  vardex::Result<std::shared_ptr<PublicKey>> Key(int i) const;
  // A PKCS#1 v1.5 signature of data with key i. SHA-1 unless the server
  // asks for rsa-sha2-256 or rsa-sha2-512.
  vardex::Result<std::string> Sign(int i, const std::string& data, SignHash hash = SignHash::kSha1) const;

 private:
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<EVP_PKEY>> keys_ GUARDED_BY(mu_);
};

}  // namespace ssh
