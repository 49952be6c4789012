// An in-process stand-in for the DigitalOcean API over HTTPS on 127.0.0.1:
// the nine GET paths the client uses, answered with JSON as the real API
// did. It checks the credentials, keeps SSH keys, droplets and images, moves
// each droplet through its statuses as it is queried, keeps a journal of
// every request, and can be scripted per operation and per call.
//
//   vtest::FakeDigitalOceanOptions options;
//   options.authorized_keys = dir + "/authorized_keys";  // read by the sshd fixture
//   vtest::FakeDigitalOcean fake(options);
//   client->SetBaseURL(fake.BaseURL());   // or, through a plugin, the variables
//   client->SetCAFile(fake.CAFile());     // VARDEX_DIGITALOCEAN_BASE_URL, SSL_CERT_FILE
//   fake.Hold(vtest::DoOp::kDropletStatus, 2);  // the second status query waits
//   ...
//   ASSERT_TRUE(fake.WaitHeld(vtest::DoOp::kDropletStatus, 2, 5s));
//   fake.Release(vtest::DoOp::kDropletStatus, 2);
//   EXPECT_THAT(fake.Alive(), IsEmpty());  // nothing leaked
//
// Droplet life: a status query answers the current status; once k queries
// (status_queries, default 1) have answered it while a change is pending,
// the droplet moves on. Created "new" (ip_address null), it moves to
// "active" with active_ip. power_off only from "active" with nothing
// pending: moves to "off". snapshot only from "off" with nothing pending:
// the droplet answers "off" k more times, then moves to "active", and the
// snapshot image joins the end of the image list at that moment (or when
// the droplet is destroyed first: the platform finishes it). An unknown
// id answers 200 {"status":"ERROR","error_message":"Not Found"};
// wrong credentials answer 401 {"status":"ERROR","error_message":"Access
// Denied"}.
//
// The constructor ignores SIGPIPE for the process: a client that aborts a
// request must not kill the test when the server writes its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "testing/httpserver/forward.h"

namespace vtest {

// The operations, named after the client's methods.
enum class DoOp {
  kCreateKey,       // /ssh_keys/new
  kDestroyKey,      // /ssh_keys/<id>/destroy
  kCreateDroplet,   // /droplets/new
  kDestroyDroplet,  // /droplets/<id>/destroy
  kPowerOff,        // /droplets/<id>/power_off
  kSnapshot,        // /droplets/<id>/snapshot
  kImages,          // /images
  kDestroyImage,    // /images/<id>/destroy
  kDropletStatus,   // /droplets/<id>
  kUnknown,         // any other path (answered 404)
};
std::string_view DoOpName(DoOp op);

struct FakeImage {
  uint64_t id = 0;
  std::string name;
  std::string distribution;
};

struct FakeKey {
  uint64_t id = 0;
  std::string name;
  std::string public_key;  // form-decoded, as uploaded
};

struct FakeDroplet {
  uint64_t id = 0;
  std::string name;
  uint64_t image_id = 0, size_id = 0, region_id = 0;
  std::vector<uint64_t> ssh_key_ids;
  std::string status;      // "new", "active", "off"
  std::string ip_address;  // empty: answered as null
};

// One request as it arrived and how it was answered.
struct JournalEntry {
  DoOp op = DoOp::kUnknown;
  int call = 0;                                             // the n-th call of this operation since start, from 1
  std::string path;                                         // "/droplets/2001"
  std::string target;                                       // the raw request target: path, "?" and query as sent
  std::vector<std::pair<std::string, std::string>> params;  // form-decoded, in order
  int http_status = 0;                                      // 0: the connection was dropped
  std::string body;                                         // the answer sent

  // The first decoded value of a parameter, empty when absent.
  std::string Param(std::string_view name) const;
};

struct FakeDigitalOceanOptions {
  std::string client_id = "vardex-test-client";
  std::string api_key = "vardex-test-api-key";
  // Each uploaded public key is appended here (mode 0600); empty: nowhere.
  std::string authorized_keys;
  // Status queries a droplet answers before it moves to its next status.
  int status_queries = 1;
  std::string active_ip = "127.0.0.1";
  // The seeded image list, in this order.
  std::vector<FakeImage> images = DefaultImages();

  // A fixed list of images with non-zero ids; with also_named, one more
  // image of that name sits in the middle of it (a seeded image named like
  // a snapshot comes before the snapshot in list order).
  static std::vector<FakeImage> DefaultImages(std::string_view also_named = "");
};

class FakeDigitalOcean {
 public:
  // Every call of an operation (for the scripting calls).
  static constexpr int kEveryCall = 0;

  explicit FakeDigitalOcean(FakeDigitalOceanOptions options = {});
  ~FakeDigitalOcean();  // Stop()
  FakeDigitalOcean(const FakeDigitalOcean&) = delete;
  FakeDigitalOcean& operator=(const FakeDigitalOcean&) = delete;

  std::string BaseURL() const;  // "https://127.0.0.1:<port>", no trailing slash
  const std::string& CAFile() const;
  int Port() const;

  // Releases every hold, stops the server and removes the TLS files. Idempotent.
  void Stop();

  // Scripts the call-th call of op (from 1; kEveryCall for all its calls).
  // A specific call wins over kEveryCall; a later script replaces an earlier
  // one for the same call.
  void Answer(DoOp op, int call, int http_status, std::string body);  // raw answer
  void Redirect(DoOp op, int call, int http_status, std::string location);  // empty body
  void Drop(DoOp op, int call);                                       // close without answering
  // Acts on the request as usual, then closes without sending the answer.
  void DropAnswer(DoOp op, int call);
  void Delay(DoOp op, int call, std::chrono::milliseconds delay);  // then answer normally
  void Hold(DoOp op, int call);                                    // wait for Release, then answer normally
  // Waits until the call-th call of op (a specific one) has arrived at its hold.
  bool WaitHeld(DoOp op, int call, std::chrono::milliseconds timeout);
  // Releases that held call (kEveryCall: every call of op, present and future).
  void Release(DoOp op, int call);

  void SetStatusQueries(int k);
  void SetActiveIP(std::string ip);

  std::vector<JournalEntry> Journal() const;  // in the order answers were completed
  int Calls(DoOp op) const;                   // calls that arrived so far
  std::vector<FakeKey> Keys() const;
  std::vector<FakeDroplet> Droplets() const;
  std::vector<FakeImage> Images() const;  // the current list, seeds included
  // What the client created and has not removed: keys, droplets and
  // snapshot images, one line each ("ssh_key 1001 vardex-..."); for leak
  // checks.
  std::vector<std::string> Alive() const;

 private:
  struct Action;
  struct Pending {
    std::string next_status;
    int queries_left = 0;
    std::optional<FakeImage> image;  // joins the list on arrival
  };
  struct Droplet {
    FakeDroplet d;
    std::optional<Pending> pending;
  };

  void Script(DoOp op, int call, Action action);
  void Handle(const httplib::Request& req, httplib::Response& res);
  // The normal answer; returns the HTTP status and body.
  std::pair<int, std::string> Serve(DoOp op, uint64_t id,
                                    const std::vector<std::pair<std::string, std::string>>& params);
  void DropConnection(const httplib::Request& req);
  void AppendAuthorizedKey(const std::string& key);

  FakeDigitalOceanOptions options_;
  std::unique_ptr<TlsStandInServer> server_;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::map<std::pair<DoOp, int>, std::shared_ptr<Action>> script_ GUARDED_BY(mu_);
  std::set<std::pair<DoOp, int>> held_ GUARDED_BY(mu_);     // calls waiting at their hold
  std::set<std::pair<DoOp, int>> arrived_ GUARDED_BY(mu_);  // calls that reached a hold
  std::set<std::pair<DoOp, int>> released_ GUARDED_BY(mu_);
  std::map<DoOp, int> calls_ GUARDED_BY(mu_);
  std::vector<JournalEntry> journal_ GUARDED_BY(mu_);
  std::vector<FakeKey> keys_ GUARDED_BY(mu_);
  std::vector<Droplet> droplets_ GUARDED_BY(mu_);
  std::vector<FakeImage> images_ GUARDED_BY(mu_);
  std::set<uint64_t> snapshot_ids_ GUARDED_BY(mu_);
  uint64_t next_key_id_ GUARDED_BY(mu_) = 1001;
  uint64_t next_droplet_id_ GUARDED_BY(mu_) = 2001;
  uint64_t next_image_id_ GUARDED_BY(mu_) = 5000001;
};

}  // namespace vtest
