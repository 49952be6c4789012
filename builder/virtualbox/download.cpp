// The download client of the download steps: a file already at the target
// whose digest matches is reused, a file URL is used in place, HTTP and
// HTTPS are fetched with libcurl into the target and then verified.
#include "builder/virtualbox/download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.h"

namespace virtualbox {
namespace {

std::mutex factory_mu;
DownloadFactory& Factory() {
  static DownloadFactory factory;
  return factory;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class CurlDownload : public DownloadJob {
 public:
  explicit CurlDownload(DownloadRequest request) : request_(std::move(request)) {}

  vardex::Result<std::string> Get() override {
    if (Matches(request_.TargetPath).value) return {request_.TargetPath, nullptr};

    std::string scheme;
    size_t colon = request_.Url.find(':');
    if (colon != std::string::npos) {
      scheme = request_.Url.substr(0, colon);
      for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string path;
    if (scheme == "file") {
      std::string rest = request_.Url.substr(colon + 1);
      if (rest.starts_with("//")) {
        size_t slash = rest.find('/', 2);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
      }
      path = PercentDecode(rest.substr(0, rest.find_first_of("?#")));
    } else if (scheme == "http" || scheme == "https") {
      path = request_.TargetPath;
      if (auto err = Fetch()) return {"", err};
    } else {
      return {"", vardex::Errorf("No downloader for scheme: {}", scheme)};
    }

    if (request_.Hash.empty()) return {path, nullptr};
    auto [match, err] = Matches(path);
    if (err) return {path, err};
    if (!match) return {path, vardex::Errorf("checksums didn't match expected: {}", ToHex(request_.Checksum))};
    return {path, nullptr};
  }

  unsigned PercentProgress() override {
    double total = static_cast<double>(total_.load());
    if (total <= 0) return 0;
    double percent = static_cast<double>(progress_.load()) / total * 100;
    return percent > 100 ? 100u : static_cast<unsigned>(percent);
  }

  void Cancel() override { cancelled_ = true; }

 private:
  // Whether the file's digest is the expected one.
  vardex::Result<bool> Matches(const std::string& path) {
    if (request_.Hash.empty() || request_.Checksum.empty()) {
      return {false, vardex::MakeError("Checksum or Hash isn't set on download.")};
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {false, vardex::Errorf("open {}: {}", path, std::strerror(errno))};
    const EVP_MD* md = request_.Hash == "md5" ? EVP_md5() : EVP_sha256();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    std::vector<char> buf(1 << 20);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx, buf.data(), n);
    std::fclose(f);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    return {std::string(reinterpret_cast<char*>(out), len) == request_.Checksum, nullptr};
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlDownload*>(user);
    size_t bytes = size * n;
    if (std::fwrite(data, 1, bytes, self->file_) != bytes) return 0;
    self->progress_ += bytes;
    return bytes;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlDownload*>(user);
    std::string line(data, size * n);
    // Each response of a redirect chain starts with its status line.
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      size_t sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
      self->reason_ = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
      while (!self->reason_.empty() && (self->reason_.back() == '\r' || self->reason_.back() == '\n')) {
        self->reason_.pop_back();
      }
    }
    return size * n;
  }

  static int OnProgress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<CurlDownload*>(user);
    if (dltotal > 0) self->total_ = static_cast<uint64_t>(dltotal);
    return self->cancelled_ ? 1 : 0;
  }

  vardex::Error Fetch() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    file_ = std::fopen(request_.TargetPath.c_str(), "wb");
    if (!file_) return vardex::Errorf("open {}: {}", request_.TargetPath, std::strerror(errno));
    progress_ = 0;
    total_ = 0;

    CURL* curl = curl_easy_init();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, request_.Url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlDownload::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlDownload::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlDownload::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer ends after a minute below one byte per second.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    bool closed_ok = std::fclose(file_) == 0;
    file_ = nullptr;

    vardex::Error err;
    if (cancelled_) err = vardex::MakeError("download cancelled");
    else if (rc != CURLE_OK) err = vardex::Errorf("{}", errbuf[0] ? errbuf : curl_easy_strerror(rc));
    else if (status < 200 || status > 299) err = vardex::Errorf("HTTP status {} {}", status, reason_);
    else if (!closed_ok) err = vardex::Errorf("write {}: {}", request_.TargetPath, std::strerror(errno));
    // Nothing partial stays in the cache.
    if (err) std::remove(request_.TargetPath.c_str());
    return err;
  }

  DownloadRequest request_;
  FILE* file_ = nullptr;
  std::string reason_;
  std::atomic<uint64_t> progress_{0}, total_{0};
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<DownloadJob> NewDownload(const DownloadRequest& request) {
  {
    std::lock_guard lock(factory_mu);
    if (Factory()) return Factory()(request);
  }
  return std::make_shared<CurlDownload>(request);
}

void SetDownloadFactoryForTest(DownloadFactory factory) {
  std::lock_guard lock(factory_mu);
  Factory() = std::move(factory);
}

vardex::Result<std::string> DecodeHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    char bad = hi < 0 ? hex[i] : hex[i + 1];
    if (hi < 0 || lo < 0) {
      return {"", vardex::Errorf("invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                                 std::string("'") + bad + "'")};
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  if (hex.size() % 2 != 0) return {"", vardex::MakeError("odd length hex string")};
  return {out, nullptr};
}

}  // namespace virtualbox
