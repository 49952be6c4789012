// An in-process EC2 Query API endpoint over HTTPS on 127.0.0.1 for tests.
//
// It checks the signature version 2 of every request itself (from the Host
// header, the path and the form-decoded query) and answers 403 AuthFailure
// when it differs, when the access key is not its own, or when Version,
// SignatureVersion, SignatureMethod or Timestamp is missing. It keeps an
// inventory of key pairs (real RSA keys), security groups with their rules,
// instances and images, and a journal of every request.
//
// Instances: RunInstances needs an existing KeyName, existing groups and a
// seeded (or available) image. An instance walks a path of states, one step
// on every DescribeInstances that reports it: pending then running by default
// (SetLaunchStates changes it for later launches); StopInstances sets
// stopping then stopped, TerminateInstances shutting-down then terminated.
// Its dnsName is empty except while running. Images made by CreateImage walk
// pending then available on each DescribeImages (SetImageStates).
// DescribeInstances filters by "client-token" and DescribeImages by "name";
// any other filter is refused.
//
// Scripting: Script(action, n, reply) acts on the n-th call of that action
// since start (from 1, auth failures included): answer with a raw status and
// body, drop the connection, delay, or hold until Release (WaitForHeld tells
// when the held call has arrived). Stop releases every hold and delay.
//
// Typical use by a builder test:
//   vtest::Ec2StandIn ec2({.authorized_keys = dir + "/authorized_keys"});
//   ec2.AddSourceImage("ami-source");
//   client.SetEndpoint(ec2.Endpoint()); client.SetCAFile(ec2.CAFile());
//     (or, through a plugin: VARDEX_EC2_ENDPOINT and SSL_CERT_FILE)
//   ... configure access_key/secret_key from ec2.options() and run ...
//   EXPECT_TRUE(ec2.Living().Empty()) << ec2.Living().String();
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "testing/httpserver/forward.h"

namespace vtest {

// One request as the stand-in received it.
struct Ec2Call {
  std::string action;
  int call = 0;                               // n-th call of this action, from 1
  std::map<std::string, std::string> params;  // form-decoded query
  std::string query;                          // the query as sent, escapes untouched
  std::string host;                           // Host header
  std::string path;
  bool authorized = false;  // the signature and the protocol parameters held
  int status = 0;           // status answered; 0 while in flight or dropped
};

// What to do with one scripted call. Delay and hold happen first; then the
// call is answered as scripted (kind) or served normally.
struct Ec2Reply {
  enum class Kind { kNormal, kAnswer, kDrop, kLoseAnswer };
  Kind kind = Kind::kNormal;
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool hold = false;
  std::string location;  // a Location header of the scripted answer
  // Applied to the body of a call served normally.
  std::function<std::string(std::string)> rewrite;

  // Raw status and body (an error XML from ErrorXml, an empty body, ...).
  static Ec2Reply Answer(int status, std::string body);
  // An EC2 error answer with that code and message.
  static Ec2Reply Error(int status, const std::string& code, const std::string& message);
  // Sends the status line and headers, then closes before the body.
  static Ec2Reply Drop();
  // Serves the call (the inventory changes), then drops its answer the way
  // Drop does: the caller cannot tell what happened.
  static Ec2Reply LoseAnswer();
  static Ec2Reply Delay(std::chrono::milliseconds delay);
  // A redirect with no body.
  static Ec2Reply Redirect(int status, std::string location);
  // Serves the call (the inventory changes) and answers with what fn makes
  // of the body: a hostile answer about a real resource.
  static Ec2Reply Rewrite(std::function<std::string(std::string)> fn);
  static Ec2Reply Hold();
};

// The EC2 error document: Response>Errors>Error>{Code,Message} and RequestID.
std::string Ec2ErrorXml(const std::string& code, const std::string& message, const std::string& request_id = "");

class Ec2StandIn {
 public:
  struct Options {
    std::string access_key = "AKIDVARDEXSTANDIN";
    std::string secret_key = "stand-in/secret+key=value";
    // When set, rewritten with one "ssh-rsa AAAA... name" line per key pair
    // on every change (mode 0600); created empty at start.
    std::string authorized_keys;
    int key_bits = 2048;
    std::string dns_name = "127.0.0.1";  // dnsName of a running instance
  };

  struct Rule {
    std::string protocol;
    int from_port = 0;
    int to_port = 0;
    std::vector<std::string> cidrs;
    std::vector<std::string> groups;  // group ids or names as sent
    bool operator==(const Rule&) const = default;
  };
  struct KeyPair {
    std::string name;
    std::string fingerprint;
    std::string private_pem;     // PKCS#1 "BEGIN RSA PRIVATE KEY"
    std::string authorized_key;  // "ssh-rsa AAAA... name"
  };
  struct Group {
    std::string id;
    std::string name;
    std::string description;
    std::vector<Rule> rules;
  };
  struct Instance {
    std::string id;
    std::string reservation_id;
    std::string image_id;
    std::string instance_type;
    std::string key_name;
    std::vector<std::string> group_ids;
    std::string state;
    std::string dns_name;
  };
  struct Image {
    std::string id;
    std::string name;
    std::string instance_id;  // empty for seeded images
    std::string state;
    bool seeded = false;
  };
  // What the stand-in still holds, for leak checks: every key pair and
  // group, instances not terminated, images made by CreateImage.
  struct Alive {
    std::vector<std::string> key_pairs;
    std::vector<std::string> groups;     // ids
    std::vector<std::string> instances;  // ids
    std::vector<std::string> images;     // ids
    bool Empty() const { return key_pairs.empty() && groups.empty() && instances.empty() && images.empty(); }
    std::string String() const;
  };

  // Starts serving at once; aborts the test process when it cannot.
  Ec2StandIn();
  explicit Ec2StandIn(Options options);
  ~Ec2StandIn();
  Ec2StandIn(const Ec2StandIn&) = delete;
  Ec2StandIn& operator=(const Ec2StandIn&) = delete;

  // Releases holds and delays, stops the server, removes the TLS files.
  void Stop();

  std::string Endpoint() const;  // "https://127.0.0.1:<port>"
  int Port() const;
  std::string CAFile() const;
  const Options& options() const { return options_; }

  // Inventory.
  void AddSourceImage(const std::string& id, const std::string& name = "");
  void SetLaunchStates(std::vector<std::string> states);
  void SetImageStates(std::vector<std::string> states);
  std::vector<KeyPair> KeyPairs() const;
  std::vector<Group> Groups() const;
  std::vector<Instance> Instances() const;
  std::vector<Image> Images() const;
  Alive Living() const;
  // What a run left, as JSON: key pair names, group ids, every instance's
  // id and state, and the images a run made (the seeded ones aside).
  std::string InventoryJson() const;

  // Scripting.
  void Script(const std::string& action, int call, Ec2Reply reply);
  bool WaitForHeld(const std::string& action, int call, std::chrono::milliseconds timeout);
  void Release(const std::string& action, int call);

  // Journal.
  std::vector<Ec2Call> Journal() const;
  std::vector<Ec2Call> Calls(const std::string& action) const;
  bool WaitForCalls(const std::string& action, int count, std::chrono::milliseconds timeout);

 private:
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Query = std::map<std::string, std::string>;

  void Handle(const httplib::Request& req, httplib::Response& res);
  std::string CheckAuth(const Ec2Call& call) const;
  Answer Dispatch(const std::string& action, const Query& q);
  std::string NextRequestId() REQUIRES(mu_);
  std::string NewId(const char* prefix);
  void WriteAuthorizedKeys() REQUIRES(mu_);

  Answer CreateKeyPair(const Query& q);
  Answer DeleteKeyPair(const Query& q);
  Answer CreateSecurityGroup(const Query& q);
  Answer ChangeIngress(const Query& q, bool authorize);
  Answer DeleteSecurityGroup(const Query& q);
  Answer RunInstances(const Query& q);
  Answer DescribeInstances(const Query& q);
  Answer ChangeInstances(const Query& q, const std::string& action);
  Answer CreateImage(const Query& q);
  Answer DescribeImages(const Query& q);
  Answer DeregisterImage(const Query& q);
  Answer CreateTags(const Query& q);

  Options options_;
  std::unique_ptr<TlsStandInServer> server_;
  bool stopped_ = false;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int> counts_ GUARDED_BY(mu_);
  std::vector<Ec2Call> journal_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, int>, Ec2Reply> scripts_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, int>, int> holds_ GUARDED_BY(mu_);  // 1 arrived, 2 released

  std::vector<std::string> launch_states_ GUARDED_BY(mu_){"pending", "running"};
  std::vector<std::string> image_states_ GUARDED_BY(mu_){"pending", "available"};
  std::map<std::string, KeyPair> keys_ GUARDED_BY(mu_);
  std::map<std::string, Group> groups_ GUARDED_BY(mu_);  // by id
  struct InstanceRec {
    Instance info;
    std::vector<std::string> path;
    size_t step = 0;
    std::map<std::string, std::string> tags;
    int launch_index = 0;
  };
  std::map<std::string, InstanceRec> instances_ GUARDED_BY(mu_);
  std::vector<std::string> instance_order_ GUARDED_BY(mu_);
  struct ImageRec {
    Image info;
    std::vector<std::string> path;
    size_t step = 0;
  };
  std::map<std::string, ImageRec> images_ GUARDED_BY(mu_);
  std::map<std::string, std::string> tokens_ GUARDED_BY(mu_);              // ClientToken to reservation id
  std::map<std::string, std::string> reservation_tokens_ GUARDED_BY(mu_);  // and back
};

}  // namespace vtest
