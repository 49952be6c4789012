// The download client of the ISO builders: reuses a file already in place
// with the right digest, uses a local file URL in place, or downloads an
// HTTP(S) URL into the target path; then verifies the digest.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "httpc/request.h"
#include "vardex/io.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace common {

// A resettable message digest (OpenSSL EVP).
class Digest {
 public:
  // "md5", "sha1", "sha256" or "sha512"; null for any other name.
  static std::shared_ptr<Digest> New(const std::string& name);
  static std::shared_ptr<Digest> MD5() { return New("md5"); }
  static std::shared_ptr<Digest> SHA256() { return New("sha256"); }
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Reset();
  void Update(const void* data, size_t size);
  // The digest of everything fed since the last Reset, as raw bytes.
  std::string Sum() const;

 private:
  explicit Digest(const EVP_MD* md);
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Aborts a download under way (or the next one); Download then fails.
  virtual void Cancel() = 0;
  virtual vardex::Error Download(vardex::ByteSink& dst, const std::string& url) = 0;
  virtual uint64_t Progress() = 0;  // bytes received so far
  virtual uint64_t Total() = 0;     // bytes announced; 0 when unknown
};

// HTTP and HTTPS through libcurl: redirects followed, TLS verified, a
// non-2xx answer is an error ("HTTP status %d %s").
class HTTPDownloader : public Downloader {
 public:
  // ca_file: the CA certificates to trust; empty: SSL_CERT_FILE when set,
  // otherwise the system's.
  explicit HTTPDownloader(std::string ca_file = "");

  void Cancel() override { cancel_.Cancel(); }
  vardex::Error Download(vardex::ByteSink& dst, const std::string& url) override;
  uint64_t Progress() override { return progress_.load(); }
  uint64_t Total() override { return total_.load(); }

 private:
  std::string ca_file_;
  std::atomic<uint64_t> progress_{0};
  std::atomic<uint64_t> total_{0};
  httpc::Cancellation cancel_;
};

using DownloaderMap = std::map<std::string, std::shared_ptr<Downloader>>;

struct DownloadConfig {
  std::string Url;
  std::string TargetPath;
  // Scheme (lower case) to downloader; absent: "http" and "https" share
  // one new HTTPDownloader.
  std::optional<common::DownloaderMap> DownloaderMap;
  // False: a file URL is used in place.
  bool CopyFile = false;
  std::shared_ptr<Digest> Hash;         // may be absent
  std::optional<std::string> Checksum;  // expected digest bytes
  // CA file of the default table's downloader (tests); empty as above.
  std::string CAFile;
};

class DownloadClient {
 public:
  explicit DownloadClient(std::shared_ptr<DownloadConfig> config);

  // The final local path (the target path, or a file URL's own path).
  vardex::Result<std::string> Get();
  // Truncated percentage of the current download; 0 while nothing is
  // known, at most 100.
  unsigned PercentProgress();
  vardex::Result<bool> VerifyChecksum(const std::string& path);
  // Aborts the download under way; Get then returns an error and leaves
  // no partial file behind.
  void Cancel();

 private:
  vardex::Error CompareSum(const std::string& sum);

  std::shared_ptr<DownloadConfig> config_;
  std::mutex mu_;
  std::shared_ptr<Downloader> downloader_;  // under mu_
  bool cancelled_ = false;                  // under mu_
};

}  // namespace common
