#include "communicator/ssh/keys.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <cctype>

#include "base/log.h"
#include "communicator/ssh/wire.h"

namespace ssh {

Password::Password(std::string secret) : secret_(std::move(secret)) { base::RegisterSecret(secret_); }

vardex::Result<std::string> Password::Answer(const std::string&) const { return {secret_, nullptr}; }

namespace {

std::string BigNum(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return std::string();
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The bytes of the first PEM block of a text; headers ("Key: value"
// lines) are skipped, the type label is not checked.
vardex::Result<std::string> FirstPemBlock(const std::string& text) {
  size_t begin = text.find("-----BEGIN ");
  if (begin == std::string::npos) return {"", vardex::MakeError("no PEM block found in key")};
  size_t body = text.find("-----", begin + 11);
  if (body == std::string::npos) return {"", vardex::MakeError("no PEM block found in key")};
  body = text.find('\n', body);
  size_t end = text.find("-----END ", body == std::string::npos ? begin : body);
  if (body == std::string::npos || end == std::string::npos)
    return {"", vardex::MakeError("no PEM block found in key")};
  std::string b64;
  size_t pos = body + 1;
  while (pos < end) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos || eol > end) eol = end;
    std::string line = text.substr(pos, eol - pos);
    if (line.find(':') == std::string::npos)
      for (char c : line)
        if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
    pos = eol + 1;
  }
  std::string out(b64.size(), '\0');
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  EVP_DecodeInit(ctx);
  int n = 0, m = 0;
  int rc = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  int rc2 = rc < 0 ? -1 : EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_ENCODE_CTX_free(ctx);
  if (rc < 0 || rc2 < 0) return {"", vardex::MakeError("PEM block is not valid base64")};
  out.resize(static_cast<size_t>(n + m));
  return {out, nullptr};
}

vardex::Result<std::shared_ptr<EVP_PKEY>> ParsePkcs1(const std::string& der) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                         OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (!dctx) return {nullptr, vardex::MakeError("crypto/rsa: no PKCS#1 decoder")};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (!ok || !pkey) {
    EVP_PKEY_free(pkey);
    return {nullptr, vardex::MakeError("crypto/rsa: the key is not a PKCS#1 RSA private key")};
  }
  return {std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free), nullptr};
}

vardex::Result<std::shared_ptr<EVP_PKEY>> ParsePem(const std::string& text) {
  auto [der, err] = FirstPemBlock(text);
  if (err) return {nullptr, err};
  return ParsePkcs1(der);
}

}  // namespace

std::string PublicKey::Marshal() const {
  std::string out;
  wire::PutString(out, Type());
  wire::PutMpint(out, BigNum(key_.get(), OSSL_PKEY_PARAM_RSA_E));
  wire::PutMpint(out, BigNum(key_.get(), OSSL_PKEY_PARAM_RSA_N));
  return out;
}

std::string MarshalAuthorizedKey(const PublicKey& key) { return key.Type() + " " + Base64(key.Marshal()) + "\n"; }

vardex::Result<std::string> AuthorizedKeyFromPEM(const std::string& pem) {
  auto [key, err] = ParsePem(pem);
  if (err) return {"", err};
  return {MarshalAuthorizedKey(PublicKey(key)), nullptr};
}

vardex::Error SimpleKeychain::AddPEMKey(const std::string& key) {
  auto [parsed, err] = ParsePem(key);
  if (err) return err;
  base::MutexLock lock(mu_);
  keys_.push_back(parsed);
  return nullptr;
}

vardex::Result<std::shared_ptr<PublicKey>> SimpleKeychain::Key(int i) const {
  base::MutexLock lock(mu_);
  if (i < 0 || static_cast<size_t>(i) >= keys_.size()) return {nullptr, nullptr};
  return {std::make_shared<PublicKey>(keys_[static_cast<size_t>(i)]), nullptr};
}

vardex::Result<std::string> SimpleKeychain::Sign(int i, const std::string& data, SignHash hash) const {
  std::shared_ptr<EVP_PKEY> key;
  {
    base::MutexLock lock(mu_);
    if (i < 0 || static_cast<size_t>(i) >= keys_.size()) return {"", vardex::Errorf("no key with index {}", i)};
    key = keys_[static_cast<size_t>(i)];
  }
  const EVP_MD* md = hash == SignHash::kSha512 ? EVP_sha512() : hash == SignHash::kSha256 ? EVP_sha256() : EVP_sha1();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig;
  size_t len = 0;
  bool ok = EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return {"", vardex::MakeError("crypto/rsa: signing failed")};
  return {sig, nullptr};
}

}  // namespace ssh
