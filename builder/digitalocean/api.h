// Client of the DigitalOcean API: every operation is one HTTPS GET whose
// query carries the caller's parameters and then the account's client id
// and API key, answered by a JSON object whose "status" tells success.
//
// One client is shared (std::shared_ptr) by the builder's steps, their
// status poller and the artifact; requests may run on several threads at
// once. Each request uses its own curl handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "httpc/request.h"
#include "text/hex.h"

namespace confbind {
class Fields;
}

namespace digitalocean {

// The endpoint used when VARDEX_DIGITALOCEAN_BASE_URL is not set.
inline constexpr std::string_view kDefaultBaseURL = "https://api.digitalocean.com";
// A request gives up when it cannot connect within kConnectTimeoutSeconds, or when
// its answer stalls (no byte for kStallTimeoutSeconds): a hung request would
// otherwise hold up a cancelled build forever.
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kStallTimeoutSeconds = 120;
// Answers larger than this are refused before they are stored.
inline constexpr size_t kMaxAnswerBytes = 32u << 20;

// One element of the image list.
struct Image {
  uint64_t Id = 0;
  std::string Name;
  std::string Distribution;
  void Describe(confbind::Fields& f);
};

// The image-list answer.
struct ImagesResp {
  std::vector<Image> Images;
  void Describe(confbind::Fields& f);
};

// Sends one GET and returns its answer; httpc::Get unless a test or a fuzz
// target answers in the process.
using Transport =
    std::function<httpc::Answer(const std::string& url, const httpc::Options& options, httpc::Cancellation* cancel)>;

// What DropletStatus reports.
struct DropletState {
  std::string IPAddress;  // empty when the API gave none (null or absent)
  std::string Status;     // "new", "active", "off", ...
};

class DigitalOceanClient {
 public:
  // A client for the account. The base URL is VARDEX_DIGITALOCEAN_BASE_URL
  // when set (tests through a plugin), else kDefaultBaseURL; the trusted CA
  // file is SSL_CERT_FILE when set, else the system's. The credentials are
  // registered with the logger's secret backstop.
  static std::shared_ptr<DigitalOceanClient> New(std::string client_id, std::string api_key);

  // Seams for tests: change these before the client is shared.
  void SetBaseURL(std::string url) { base_url_ = std::move(url); }
  void SetCAFile(std::string path) { ca_file_ = std::move(path); }
  void SetTransport(Transport transport) { transport_ = std::move(transport); }

  const std::string& BaseURL() const { return base_url_; }
  const std::string& ClientID() const { return client_id_; }
  const std::string& APIKey() const { return api_key_; }
  const std::string& CAFile() const { return ca_file_; }

  // The request URL; with masked set, the words "CLIENT_ID" and "API_KEY"
  // stand where the credentials go (built from the parts, for logs and
  // error texts).
  std::string RequestURL(std::string_view path, std::string_view query, bool masked) const;

  vardex::Result<uint64_t> CreateKey(const std::string& name, const std::string& public_key) const;
  vardex::Error DestroyKey(uint64_t key_id) const;
  // Note the argument order differs from the query's (image, size, region).
  vardex::Result<uint64_t> CreateDroplet(const std::string& name, uint64_t size_id, uint64_t image_id,
                                         uint64_t region_id, uint64_t key_id) const;
  vardex::Error DestroyDroplet(uint64_t droplet_id) const;
  vardex::Error PowerOffDroplet(uint64_t droplet_id) const;
  vardex::Error CreateSnapshot(uint64_t droplet_id, const std::string& name) const;
  vardex::Result<std::vector<Image>> Images() const;
  vardex::Error DestroyImage(uint64_t image_id) const;
  vardex::Result<DropletState> DropletStatus(uint64_t droplet_id) const;

  // Aborts every request in flight at the moment of the call (from any
  // thread); each fails with an error. Later requests are not affected, so
  // clean-ups after a cancellation still reach the API.
  void Abort() const;

  struct InFlight;  // one running request (api.cpp)

 private:
  DigitalOceanClient(std::string client_id, std::string api_key);
  friend vardex::Result<vardex::Value> NewRequest(const DigitalOceanClient& client, std::string_view path,
                                                  std::string_view query);

  std::string base_url_;
  std::string client_id_;
  std::string api_key_;
  std::string ca_file_;
  Transport transport_;

  mutable std::mutex mu_;
  mutable std::set<InFlight*> in_flight_;
};

// The common request routine of every operation: sends the GET, checks the
// HTTP status and the answer's "status", and returns the answer object.
vardex::Result<vardex::Value> NewRequest(const DigitalOceanClient& client, std::string_view path,
                                         std::string_view query);

// URL query (form) encoding: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX".
using text::QueryEscape;

}  // namespace digitalocean
