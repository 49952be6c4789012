/*
 * Serves a small in-memory imitation of the EC2 query API over TLS. Each request is journalled and
 * counted by action, may be held or delayed by a script, and is then checked for its signature and
 * either answered from the script or dispatched to the handler for its action. Handlers work on
 * maps of key pairs, groups, instances and images that share one mutex, which also guards the
 * journal, scripts and holds. Instances and images carry a list of states, and a describe request
 * that reports them moves them one state on. Stop has to wake held requests before the server
 * ends.
 */
#include "testing/ec2/ec2_stand_in.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/thread.h"
#include "testing/httpserver/httpserver.h"
#include "testing/util/util.h"
#include "text/big_endian.h"

namespace vtest {
namespace {

constexpr const char* kXmlns = "http://ec2.amazonaws.com/doc/2011-12-15/";

// Escapes text for element content and double-quoted attributes, so a<b becomes a&lt;b. The result
// must not be passed through again, or the ampersand itself would be escaped a second time.
std::string Xml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A later value of a name wins.
std::map<std::string, std::string> ParseQuery(std::string_view target) {
  std::map<std::string, std::string> params;
  auto q = target.find('?');
  // Without a query there are no parameters, and CheckAuth then refuses the request for the first
  // one it misses.
  if (q == std::string_view::npos) return params;
  for (auto& [name, value] : FormPairs(target.substr(q + 1))) params[name] = std::move(value);
  return params;
}

// The signing side's percent-encoding, written here on its own so the
// stand-in does not trust the client's code.
std::string SignEncode(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned, so those from 0x80 up print as two hex digits: a space gives
  // %20, a slash %2F and the byte 0xC3 %C3. A signed char could format as a negative number.
  for (unsigned char c : s) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Three bytes become four characters, rounded up: a 32-byte digest gives 4 * ((32 + 2) / 3) = 44.
// EVP_EncodeBlock also writes a NUL that its return value does not count; it falls on the string's
// own terminator.
std::string Base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n);
  return out;
}

// Computes the version 2 signature from decoded parameters. The map supplies the sorted order that
// the scheme requires, and names and values are encoded again here, so the client's own choice of
// escapes does not matter.
std::string Signature(const std::string& secret, const std::string& host, const std::string& path,
                      const std::map<std::string, std::string>& params) {
  std::string canonical;
  for (const auto& [name, value] : params) {
    // The signature cannot cover itself. Other parameters are included, even ones that no handler
    // reads.
    if (name == "Signature") continue;
    if (!canonical.empty()) canonical += '&';
    canonical += SignEncode(name) + "=" + SignEncode(value);
  }
  std::string text = "GET\n" + host + "\n" + path + "\n" + canonical;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &len);
  return Base64(digest, len);
}

// A state that is not in the table, such as one made up by a test, gets code 0, the same as
// "pending". The name next to the code in the XML still tells them apart.
int StateCode(const std::string& state) {
  static const std::map<std::string, int> codes = {{"pending", 0},     {"running", 16},  {"shutting-down", 32},
                                                   {"terminated", 48}, {"stopping", 64}, {"stopped", 80}};
  auto it = codes.find(state);
  return it == codes.end() ? 0 : it->second;
}

// For "instanceState" and "running" this gives
// <instanceState><code>16</code><name>running</name></instanceState>.
std::string StateXml(const char* element, const std::string& state) {
  return fmt::format("<{0}><code>{1}</code><name>{2}</name></{0}>", element, StateCode(state), Xml(state));
}

// Values of "Label.1", "Label.2", ... in numeric order.
std::vector<std::string> ListParam(const std::map<std::string, std::string>& q, const std::string& label) {
  std::vector<std::string> out;
  // Numbering starts at 1 and ends at the first gap: with Label.1 and Label.3 present, only the
  // first is returned.
  for (int i = 1;; ++i) {
    auto it = q.find(fmt::format("{}.{}", label, i));
    if (it == q.end()) break;
    out.push_back(it->second);
  }
  return out;
}

// Filter.N.Name and Filter.N.Value.M as name to values.
std::map<std::string, std::set<std::string>> Filters(const std::map<std::string, std::string>& q) {
  std::map<std::string, std::set<std::string>> out;
  for (int n = 1;; ++n) {
    auto name = q.find(fmt::format("Filter.{}.Name", n));
    if (name == q.end()) break;
    // The entry is created before any value is read, so a filter without values stays in the map
    // with an empty set and matches nothing. Values of a name given twice are merged.
    auto& values = out[name->second];
    for (const auto& v : ListParam(q, fmt::format("Filter.{}.Value", n))) values.insert(v);
  }
  return out;
}

// A missing parameter and an empty one look the same to the caller. Code that has to tell them
// apart looks in the map itself, as ChangeIngress does for IpProtocol.
std::string Param(const std::map<std::string, std::string>& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() ? "" : it->second;
}

// Accepts a whole decimal number between -1000000 and 1000000 and leaves out untouched on failure.
// "22" and "-1" pass; "" and "22x" do not. On overflow strtol returns its largest or smallest
// value, which the range check rejects before the narrowing to int.
bool ParseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < -1000000 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

void PutU32(std::string& out, uint32_t v) { text::AppendBigEndian32(out, v); }

// Writes a length-prefixed big-endian integer as SSH defines it. The top bit is a sign there, so a
// positive number that has it set gets a leading zero byte. 65537 becomes 00 00 00 03 01 00 01,
// while a 2048-bit modulus takes 257 bytes rather than 256.
void PutMpint(std::string& out, const BIGNUM* bn) {
  std::string bytes(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  PutU32(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
}

// A fresh RSA key pair: PKCS#1 PEM, the SSH public line and the SHA-1
// fingerprint of the PKCS#8 DER form (what the service reports for keys it
// makes).
bool MakeKeyPair(int bits, const std::string& name, Ec2StandIn::KeyPair& out) {
  // The key is owned here and freed on every return path. A failure further down can leave out
  // partly filled, so callers must use it only when the result is true.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!pkey) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  // The traditional form is PKCS#1, with an "RSA PRIVATE KEY" header; the generic PEM writer would
  // produce PKCS#8 instead.
  bool ok = PEM_write_bio_PrivateKey_traditional(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (ok) {
    char* data = nullptr;
    // The pointer refers to memory inside the BIO, so the text is copied before BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    out.private_pem.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  if (!ok) return false;

  // Starting from null makes OpenSSL allocate both numbers, which then have to be freed here.
  // BN_free accepts null, so the error path works whichever call failed.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    BN_free(e);
    return false;
  }
  std::string blob;
  // The blob is the name with its length of 7, then the exponent, then the modulus. SSH fixes this
  // order, and a key with the two swapped would not match at login.
  PutU32(blob, 7);
  blob += "ssh-rsa";
  PutMpint(blob, e);
  PutMpint(blob, n);
  BN_free(n);
  BN_free(e);
  out.authorized_key =
      "ssh-rsa " + Base64(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()) + " " + name;

  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey.get());
  if (!p8) return false;
  unsigned char* der = nullptr;
  // A null der asks OpenSSL to allocate the buffer, so it is released with OPENSSL_free. The hash
  // has to be taken before that.
  int der_len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (der_len <= 0) return false;
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(der_len), sha);
  OPENSSL_free(der);
  std::string fp;
  // Prints the 20 bytes as colon-separated pairs, 59 characters in all; the first byte gets no
  // colon because fp is still empty.
  for (unsigned char b : sha) fp += fmt::format("{}{:02x}", fp.empty() ? "" : ":", b);
  out.fingerprint = fp;
  out.name = name;
  return true;
}

}  // namespace

// ---- replies ----

Ec2Reply Ec2Reply::Answer(int status, std::string body) {
  // Handle sends this kind in place of calling Dispatch, so a scripted answer leaves the inventory
  // unchanged, even for an action such as RunInstances.
  Ec2Reply r;
  r.kind = Kind::kAnswer;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Ec2Reply Ec2Reply::Error(int status, const std::string& code, const std::string& message) {
  return Answer(status, Ec2ErrorXml(code, message, "scripted-request"));
}

// The request is recorded but not carried out, and the client sees a broken transfer.
Ec2Reply Ec2Reply::Drop() {
  Ec2Reply r;
  r.kind = Kind::kDrop;
  return r;
}

// The request is carried out and its answer is then withheld. The client sees the same failure as
// with Drop, but the resource exists, which is the case that client tokens are for.
Ec2Reply Ec2Reply::LoseAnswer() {
  Ec2Reply r;
  r.kind = Kind::kLoseAnswer;
  return r;
}

// Sets just the delay and keeps the default kind, so what happens after the wait is decided as it
// would be for an unscripted reply.
Ec2Reply Ec2Reply::Delay(std::chrono::milliseconds delay) {
  Ec2Reply r;
  r.delay = delay;
  return r;
}

Ec2Reply Ec2Reply::Redirect(int status, std::string location) {
  Ec2Reply r = Answer(status, "");
  r.location = std::move(location);
  return r;
}

// The function receives the handler's finished body and returns the one to send. It runs after the
// action has taken effect, and the status stays as the handler set it.
Ec2Reply Ec2Reply::Rewrite(std::function<std::string(std::string)> fn) {
  Ec2Reply r;
  r.rewrite = std::move(fn);
  return r;
}

// The request waits in Handle until Release is called for the same action and call number, or
// until Stop.
Ec2Reply Ec2Reply::Hold() {
  Ec2Reply r;
  r.hold = true;
  return r;
}

// Errors use a plain Response envelope rather than the one named after the action. The arguments
// are escaped here because messages quote values sent by the client, so callers pass raw text.
std::string Ec2ErrorXml(const std::string& code, const std::string& message, const std::string& request_id) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>{}</Code><Message>{}</Message>"
      "</Error></Errors><RequestID>{}</RequestID></Response>",
      Xml(code), Xml(message), Xml(request_id));
}

std::string Ec2StandIn::Alive::String() const {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
  };
  return fmt::format("key pairs [{}], groups [{}], instances [{}], images [{}]", join(key_pairs), join(groups),
                     join(instances), join(images));
}

// ---- life cycle ----

Ec2StandIn::Ec2StandIn() : Ec2StandIn(Options()) {}

Ec2StandIn::Ec2StandIn(Options options)
    : options_(std::move(options)), server_(std::make_unique<TlsStandInServer>("EC2 stand-in")) {
  // One request per connection, so that nothing idles when the server stops.
  server_->Raw().set_keep_alive_max_count(1);
  // No key exists yet, so this empties the file: keys from an earlier run stop working before the
  // first request is served.
  if (!options_.authorized_keys.empty()) {
    base::MutexLock lock(mu_);
    WriteAuthorizedKeys();
  }
  // Serving starts last because requests may arrive at once on other threads and use the members
  // set up above.
  server_->Serve([this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
}

Ec2StandIn::~Ec2StandIn() { Stop(); }

void Ec2StandIn::Stop() {
  // A second call does nothing, so the destructor may follow an explicit Stop. The flag is not
  // covered by mu_, which makes Stop a matter for the owning thread.
  if (stopped_) return;
  stopped_ = true;
  {
    // Setting the flag under the mutex keeps a waiter from missing it between testing its
    // condition and going to sleep. The notification comes before the server is stopped so that
    // held requests can finish.
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  server_->Stop();
}

std::string Ec2StandIn::Endpoint() const { return server_->BaseURL(); }
int Ec2StandIn::Port() const { return server_->Port(); }
std::string Ec2StandIn::CAFile() const { return server_->CAFile(); }

// ---- inventory access ----

void Ec2StandIn::AddSourceImage(const std::string& id, const std::string& name) {
  // The single-entry path keeps the image "available" however often it is described. The seeded
  // flag, the last field, keeps it out of Living and InventoryJson, and adding the same id again
  // replaces the record.
  base::MutexLock lock(mu_);
  ImageRec rec;
  rec.info = Image{id, name.empty() ? id : name, "", "available", true};
  rec.path = {"available"};
  images_[id] = rec;
}

void Ec2StandIn::SetLaunchStates(std::vector<std::string> states) {
  base::MutexLock lock(mu_);
  // An empty list is ignored because RunInstances takes the first entry as the initial state.
  // Running instances hold their own copy, so a change affects later launches only.
  if (!states.empty()) launch_states_ = std::move(states);
}

void Ec2StandIn::SetImageStates(std::vector<std::string> states) {
  base::MutexLock lock(mu_);
  // The same rule as for launch states: CreateImage reads the first entry, and images already made
  // keep the path they were given.
  if (!states.empty()) image_states_ = std::move(states);
}

std::vector<Ec2StandIn::KeyPair> Ec2StandIn::KeyPairs() const {
  base::MutexLock lock(mu_);
  std::vector<KeyPair> out;
  for (const auto& [name, key] : keys_) out.push_back(key);
  return out;
}

std::vector<Ec2StandIn::Group> Ec2StandIn::Groups() const {
  base::MutexLock lock(mu_);
  std::vector<Group> out;
  for (const auto& [id, g] : groups_) out.push_back(g);
  return out;
}

std::vector<Ec2StandIn::Instance> Ec2StandIn::Instances() const {
  base::MutexLock lock(mu_);
  std::vector<Instance> out;
  // Follows instance_order_ to give launch order. The map alone would sort by random id.
  for (const auto& id : instance_order_) out.push_back(instances_.at(id).info);
  return out;
}

std::vector<Ec2StandIn::Image> Ec2StandIn::Images() const {
  base::MutexLock lock(mu_);
  std::vector<Image> out;
  for (const auto& [id, img] : images_) out.push_back(img.info);
  return out;
}

Ec2StandIn::Alive Ec2StandIn::Living() const {
  base::MutexLock lock(mu_);
  Alive alive;
  for (const auto& [name, key] : keys_) alive.key_pairs.push_back(name);
  for (const auto& [id, g] : groups_) alive.groups.push_back(id);
  // An instance counts as alive until it is seen as "terminated". TerminateInstances only gets it
  // to "shutting-down", and it takes a later DescribeInstances to complete the step, so a client
  // that never polls leaves it listed here.
  for (const auto& id : instance_order_)
    if (instances_.at(id).info.state != "terminated") alive.instances.push_back(id);
  for (const auto& [id, img] : images_)
    if (!img.info.seeded) alive.images.push_back(id);
  return alive;
}

// ---- scripting and journal ----

void Ec2StandIn::Script(const std::string& action, int call, Ec2Reply reply) {
  base::MutexLock lock(mu_);
  // Call numbers are per action and start at 1. The entry is looked up when the request arrives,
  // so it has to be in place by then; scripting the same call again replaces it.
  scripts_[{action, call}] = std::move(reply);
}

bool Ec2StandIn::WaitForHeld(const std::string& action, int call, std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(lock, timeout, [&]() REQUIRES(mu_) {
    auto it = holds_.find({action, call});
    // A hold is 1 while its request waits and 2 once released. Accepting both means that a release
    // which has already happened does not make this time out.
    return it != holds_.end() && it->second >= 1;
  });
}

void Ec2StandIn::Release(const std::string& action, int call) {
  {
    base::MutexLock lock(mu_);
    // Release may come before the request: Handle then finds the 2 and does not wait. The value is
    // never reset, which is harmless because a call number does not occur twice.
    holds_[{action, call}] = 2;
  }
  cv_.NotifyAll();
}

std::vector<Ec2Call> Ec2StandIn::Journal() const {
  base::MutexLock lock(mu_);
  return journal_;
}

std::vector<Ec2Call> Ec2StandIn::Calls(const std::string& action) const {
  base::MutexLock lock(mu_);
  std::vector<Ec2Call> out;
  for (const auto& c : journal_)
    if (c.action == action) out.push_back(c);
  return out;
}

bool Ec2StandIn::WaitForCalls(const std::string& action, int count, std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(lock, timeout, [&]() REQUIRES(mu_) {
    // Counts go up on arrival, before authentication and before the action runs. A true result
    // therefore does not mean that the call's effects are visible yet.
    auto it = counts_.find(action);
    return it != counts_.end() && it->second >= count;
  });
}

// ---- request handling ----

std::string Ec2StandIn::NextRequestId() { return fmt::format("7a62c49f-347e-4fc4-9331-{:012x}", ++next_id_); }

// Formats four random bytes as eight hex digits after the prefix, for instance i-0a1b2c3d. Ids
// therefore carry no order, which is why instances have a separate order list.
std::string Ec2StandIn::NewId(const char* prefix) {
  unsigned char bytes[4];
  RAND_bytes(bytes, sizeof bytes);
  return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", prefix, bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Returns an empty string for an accepted request and otherwise the message for the 403 answer.
// The presence check comes first so that the at() calls below cannot throw. Timestamp and Version
// have to be present and are covered by the signature, but their values are not judged.
std::string Ec2StandIn::CheckAuth(const Ec2Call& call) const {
  for (const char* name :
       {"AWSAccessKeyId", "Version", "SignatureVersion", "SignatureMethod", "Timestamp", "Signature"}) {
    if (!call.params.count(name)) return fmt::format("Request is missing the parameter {}.", name);
  }
  if (call.params.at("AWSAccessKeyId") != options_.access_key) return "The access key is not known to this service.";
  if (call.params.at("SignatureVersion") != "2" || call.params.at("SignatureMethod") != "HmacSHA256")
    return "Only signature version 2 with HmacSHA256 is supported.";
  // Host and path are taken as the client sent them, so a client that signs without the port it
  // puts into the Host header is refused.
  std::string want = Signature(options_.secret_key, call.host, call.path, call.params);
  const std::string& got = call.params.at("Signature");
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be found
  // equal first.
  if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), want.size()) != 0)
    return "The request signature we calculated does not match the signature you provided.";
  return "";
}

void Ec2StandIn::Handle(const httplib::Request& req, httplib::Response& res) {
  Ec2Call call;
  call.params = ParseQuery(req.target);
  if (auto q = req.target.find('?'); q != std::string::npos) call.query = req.target.substr(q + 1);
  call.action = Param(call.params, "Action");
  call.host = req.get_header_value("Host");
  call.path = req.path;

  Ec2Reply reply;
  size_t index;
  std::pair<std::string, int> key;
  {
    base::MutexLock lock(mu_);
    // Refused requests are counted too, so a script for call 2 applies to the second arrival
    // whatever became of the first.
    call.call = ++counts_[call.action];
    key = {call.action, call.call};
    if (auto it = scripts_.find(key); it != scripts_.end()) reply = it->second;
    // An index is kept rather than a reference, because other requests may grow the vector and
    // move its elements before this one finishes.
    index = journal_.size();
    journal_.push_back(call);
  }
  cv_.NotifyAll();

  {
    base::MutexLock lock(mu_);
    if (reply.hold) {
      // Marks the request as waiting unless Release came first; overwriting a 2 with 1 would hold
      // it for good.
      if (holds_[key] < 1) holds_[key] = 1;
      cv_.NotifyAll();
      // Waiting gives up mu_, so other requests and the test's own calls go on in the meantime.
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return stopping_ || holds_[key] == 2; });
    }
    // Waits on the condition variable instead of sleeping, so that Stop can cut a long delay
    // short.
    if (reply.delay.count() > 0) cv_.WaitFor(lock, reply.delay, [&]() REQUIRES(mu_) { return stopping_; });
  }

  Answer answer;
  // Checked ahead of the scripted reply, so a script cannot hide a wrongly signed request: it gets
  // the 403 even where a drop or a fixed answer was planned.
  std::string auth_problem = CheckAuth(call);
  bool drop = false;
  if (!auth_problem.empty()) {
    base::MutexLock lock(mu_);
    answer = {403, Ec2ErrorXml("AuthFailure", auth_problem, NextRequestId())};
  } else if (reply.kind == Ec2Reply::Kind::kAnswer) {
    answer = {reply.status, reply.body};
  } else if (reply.kind == Ec2Reply::Kind::kDrop) {
    drop = true;
  } else {
    // Called without mu_, since each handler takes the lock itself.
    answer = Dispatch(call.action, call.params);
    drop = reply.kind == Ec2Reply::Kind::kLoseAnswer;
    if (reply.rewrite) answer.body = reply.rewrite(std::move(answer.body));
  }

  {
    base::MutexLock lock(mu_);
    // A dropped call is recorded with status 0. The entry was added on arrival, so a reader of the
    // journal can meet it before these fields are filled in.
    journal_[index].authorized = auth_problem.empty();
    journal_[index].status = drop ? 0 : answer.status;
  }
  if (drop) {
    res.status = 200;
    // Announces 4096 bytes and then fails to supply them, which makes httplib break off the
    // response. The client gets headers but no complete body and has to treat the transfer as
    // failed.
    res.set_content_provider(4096, "text/xml;charset=UTF-8", [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.status = answer.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  res.set_content(answer.body, "text/xml;charset=UTF-8");
}

// Maps the action name to its handler by exact match. Authorize and revoke share one handler, as
// do the four instance state changes; a missing Action arrives as an empty name and ends at
// InvalidAction.
Ec2StandIn::Answer Ec2StandIn::Dispatch(const std::string& action, const Query& q) {
  if (action == "CreateKeyPair") return CreateKeyPair(q);
  if (action == "DeleteKeyPair") return DeleteKeyPair(q);
  if (action == "CreateSecurityGroup") return CreateSecurityGroup(q);
  if (action == "AuthorizeSecurityGroupIngress") return ChangeIngress(q, true);
  if (action == "RevokeSecurityGroupIngress") return ChangeIngress(q, false);
  if (action == "DeleteSecurityGroup") return DeleteSecurityGroup(q);
  if (action == "RunInstances") return RunInstances(q);
  if (action == "DescribeInstances") return DescribeInstances(q);
  if (action == "StopInstances" || action == "StartInstances" || action == "TerminateInstances" ||
      action == "RebootInstances")
    return ChangeInstances(q, action);
  if (action == "CreateImage") return CreateImage(q);
  if (action == "DescribeImages") return DescribeImages(q);
  if (action == "DeregisterImage") return DeregisterImage(q);
  if (action == "CreateTags") return CreateTags(q);
  base::MutexLock lock(mu_);
  return {400, Ec2ErrorXml("InvalidAction", fmt::format("The action {} is not valid for this web service.", action),
                           NextRequestId())};
}

// Returns an error from the enclosing handler. The caller must hold mu_, since NextRequestId
// changes next_id_. It expands to a single return statement, so it can follow an if without
// braces, and the message is a format string, so client text belongs in the arguments.
#define EC2_FAIL(status, code, ...) \
  return Answer { status, Ec2ErrorXml(code, fmt::format(__VA_ARGS__), NextRequestId()) }

// Wraps a handler's result in the envelope named after the action. The inner text is inserted as
// it is, so handlers escape client values with Xml beforehand.
static std::string Response(const char* action, const std::string& request_id, const std::string& inner) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<{0}Response "
      "xmlns=\"{1}\"><requestId>{2}</requestId>{3}</{0}Response>",
      action, kXmlns, request_id, inner);
}

// Rewrites the whole file from keys_, so it must run under mu_ and after the map has changed. The
// text goes to a temporary file in the same directory that is then renamed, so sshd sees either
// the old list or the new one, never half of one.
void Ec2StandIn::WriteAuthorizedKeys() {
  if (options_.authorized_keys.empty()) return;
  std::string text;
  for (const auto& [name, key] : keys_) text += key.authorized_key + "\n";
  std::string tmp = options_.authorized_keys + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) base::Fatal("EC2 stand-in: cannot write " + tmp);
  size_t done = 0;
  // A write may take fewer bytes than it was given, so the loop goes on from where the last one
  // ended.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) base::Fatal("EC2 stand-in: cannot write " + tmp);
    done += static_cast<size_t>(n);
  }
  // sshd reads the file as the login user: the replacement keeps the owner
  // of the file it replaces.
  struct stat st {};
  // If there is no file yet, stat fails and the new one keeps this process's owner. The ownership
  // is set before the rename, so the file is readable to the login user from the moment it
  // appears.
  if (::stat(options_.authorized_keys.c_str(), &st) == 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0)
    base::Fatal("EC2 stand-in: cannot keep the owner of " + options_.authorized_keys);
  ::close(fd);
  if (::rename(tmp.c_str(), options_.authorized_keys.c_str()) != 0) base::Fatal("EC2 stand-in: cannot rename " + tmp);
}

Ec2StandIn::Answer Ec2StandIn::CreateKeyPair(const Query& q) {
  std::string name = Param(q, "KeyName");
  KeyPair key;
  // Key generation is slow and runs before the lock is taken, so other requests are not blocked by
  // it. The checks come afterwards under the lock, which keeps two requests with one name from
  // both succeeding.
  bool made = !name.empty() && MakeKeyPair(options_.key_bits, name, key);
  base::MutexLock lock(mu_);
  if (name.empty()) EC2_FAIL(400, "MissingParameter", "The request must contain the parameter KeyName");
  if (keys_.count(name)) EC2_FAIL(400, "InvalidKeyPair.Duplicate", "The keypair '{}' already exists.", name);
  if (!made) EC2_FAIL(500, "InternalError", "Key generation failed.");
  keys_[name] = key;
  WriteAuthorizedKeys();
  // The private key is escaped like other text and is handed out in this answer alone;
  // DeleteKeyPair and the inventory do not return it.
  return {200,
          Response("CreateKeyPair", NextRequestId(),
                   fmt::format("<keyName>{}</keyName><keyFingerprint>{}</keyFingerprint><keyMaterial>{}</keyMaterial>",
                               Xml(name), key.fingerprint, Xml(key.private_pem)))};
}

Ec2StandIn::Answer Ec2StandIn::DeleteKeyPair(const Query& q) {
  std::string name = Param(q, "KeyName");
  base::MutexLock lock(mu_);
  if (name.empty()) EC2_FAIL(400, "MissingParameter", "The request must contain the parameter KeyName");
  // Like the service: deleting an unknown key pair succeeds.
  if (keys_.erase(name)) WriteAuthorizedKeys();
  return {200, Response("DeleteKeyPair", NextRequestId(), "<return>true</return>")};
}

Ec2StandIn::Answer Ec2StandIn::CreateSecurityGroup(const Query& q) {
  std::string name = Param(q, "GroupName");
  std::string description = Param(q, "GroupDescription");
  base::MutexLock lock(mu_);
  if (name.empty()) EC2_FAIL(400, "MissingParameter", "The request must contain the parameter GroupName");
  if (description.empty()) EC2_FAIL(400, "MissingParameter", "The request must contain the parameter GroupDescription");
  // Names have to be unique because groups are stored by id but can also be looked up by name.
  for (const auto& [id, g] : groups_)
    if (g.name == name) EC2_FAIL(400, "InvalidGroup.Duplicate", "The security group '{}' already exists", name);
  Group g{NewId("sg"), name, description, {}};
  groups_[g.id] = g;
  return {200, Response("CreateSecurityGroup", NextRequestId(),
                        fmt::format("<return>true</return><groupId>{}</groupId>", g.id))};
}

// The group named by GroupId, else GroupName; null when there is none.
static Ec2StandIn::Group* FindGroup(std::map<std::string, Ec2StandIn::Group>& groups, const std::string& id,
                                    const std::string& name) {
  // A given id decides alone: if it is unknown, the name is not tried. The returned pointer refers
  // into the map, so it is valid while mu_ is held and the group is not erased.
  if (!id.empty()) {
    auto it = groups.find(id);
    return it == groups.end() ? nullptr : &it->second;
  }
  for (auto& [gid, g] : groups)
    if (g.name == name) return &g;
  return nullptr;
}

Ec2StandIn::Answer Ec2StandIn::ChangeIngress(const Query& q, bool authorize) {
  const char* action = authorize ? "AuthorizeSecurityGroupIngress" : "RevokeSecurityGroupIngress";
  std::vector<Rule> rules;
  for (int i = 1;; ++i) {
    std::string prefix = fmt::format("IpPermissions.{}", i);
    if (!q.count(prefix + ".IpProtocol")) break;
    Rule r;
    r.protocol = Param(q, prefix + ".IpProtocol");
    if (!ParseInt(Param(q, prefix + ".FromPort"), r.from_port) || !ParseInt(Param(q, prefix + ".ToPort"), r.to_port)) {
      // The lock for the main part is taken further down, so this early error takes it just for
      // the request id.
      base::MutexLock lock(mu_);
      EC2_FAIL(400, "InvalidParameterValue", "Invalid port range in {}", prefix);
    }
    for (int j = 1;; ++j) {
      auto it = q.find(fmt::format("{}.IpRanges.{}.CidrIp", prefix, j));
      if (it == q.end()) break;
      r.cidrs.push_back(it->second);
    }
    for (int j = 1;; ++j) {
      std::string gp = fmt::format("{}.Groups.{}", prefix, j);
      // The reference is kept as the client wrote it, id or else name, without a look-up.
      std::string ref = Param(q, gp + ".GroupId");
      if (ref.empty()) ref = Param(q, gp + ".GroupName");
      if (ref.empty()) break;
      r.groups.push_back(ref);
    }
    rules.push_back(r);
  }
  base::MutexLock lock(mu_);
  Group* g = FindGroup(groups_, Param(q, "GroupId"), Param(q, "GroupName"));
  if (!g)
    EC2_FAIL(400, "InvalidGroup.NotFound", "The security group '{}' does not exist",
             Param(q, "GroupId") + Param(q, "GroupName"));
  if (rules.empty()) EC2_FAIL(400, "MissingParameter", "No IpPermissions given");
  // All rules are checked before the first is applied, so a refused request leaves the group as it
  // was. Authorizing ports 22 and 80 when 80 is already open fails and does not open 22.
  for (const Rule& r : rules) {
    auto it = std::find(g->rules.begin(), g->rules.end(), r);
    if (authorize && it != g->rules.end())
      EC2_FAIL(400, "InvalidPermission.Duplicate", "The permission for {} {}-{} already exists", r.protocol,
               r.from_port, r.to_port);
    if (!authorize && it == g->rules.end())
      EC2_FAIL(400, "InvalidPermission.NotFound", "The specified rule does not exist in this security group.");
  }
  for (const Rule& r : rules) {
    if (authorize) {
      g->rules.push_back(r);
    } else {
      g->rules.erase(std::find(g->rules.begin(), g->rules.end(), r));
    }
  }
  return {200, Response(action, NextRequestId(), "<return>true</return>")};
}

Ec2StandIn::Answer Ec2StandIn::DeleteSecurityGroup(const Query& q) {
  base::MutexLock lock(mu_);
  Group* g = FindGroup(groups_, Param(q, "GroupId"), Param(q, "GroupName"));
  if (!g)
    EC2_FAIL(400, "InvalidGroup.NotFound", "The security group '{}' does not exist",
             Param(q, "GroupId") + Param(q, "GroupName"));
  // A group stays in use until its instances are "terminated"; "shutting-down" still blocks the
  // deletion. As the state moves only when described, a client has to poll after terminating
  // before it can delete the group.
  for (const auto& [id, rec] : instances_) {
    if (rec.info.state == "terminated") continue;
    if (std::find(rec.info.group_ids.begin(), rec.info.group_ids.end(), g->id) != rec.info.group_ids.end())
      EC2_FAIL(400, "DependencyViolation", "resource {} has a dependent object", g->id);
  }
  groups_.erase(g->id);
  return {200, Response("DeleteSecurityGroup", NextRequestId(), "<return>true</return>")};
}

// One instance item as DescribeInstances and RunInstances write it.
static std::string InstanceXml(const Ec2StandIn::Instance& i, int launch_index,
                               const std::map<std::string, std::string>& tags,
                               const std::map<std::string, Ec2StandIn::Group>& groups) {
  std::string group_set;
  for (const auto& id : i.group_ids) {
    // A terminated instance may outlast its group, in which case the id is still reported, with an
    // empty name.
    auto it = groups.find(id);
    group_set += fmt::format("<item><groupId>{}</groupId><groupName>{}</groupName></item>", id,
                             it == groups.end() ? "" : Xml(it->second.name));
  }
  std::string tag_set;
  for (const auto& [k, v] : tags) tag_set += fmt::format("<item><key>{}</key><value>{}</value></item>", Xml(k), Xml(v));
  return fmt::format(
      "<item><instanceId>{}</instanceId><imageId>{}</imageId>{}<privateDnsName>{}</privateDnsName>"
      "<dnsName>{}</dnsName><reason/><keyName>{}</keyName><amiLaunchIndex>{}</amiLaunchIndex>"
      "<productCodes/><instanceType>{}</instanceType><launchTime>2013-07-01T09:05:00.000Z</launchTime>"
      "<placement><availabilityZone>us-east-1a</availabilityZone><groupName/><tenancy>default</tenancy></placement>"
      "<monitoring><state>disabled</state></monitoring><groupSet>{}</groupSet>"
      "<rootDeviceType>ebs</rootDeviceType><rootDeviceName>/dev/sda1</rootDeviceName>"
      "<virtualizationType>paravirtual</virtualizationType><tagSet>{}</tagSet><hypervisor>xen</hypervisor></item>",
      i.id, Xml(i.image_id), StateXml("instanceState", i.state), i.dns_name.empty() ? "" : "localhost", Xml(i.dns_name),
      Xml(i.key_name), launch_index, Xml(i.instance_type), group_set, tag_set);
}

Ec2StandIn::Answer Ec2StandIn::RunInstances(const Query& q) {
  base::MutexLock lock(mu_);
  std::string image_id = Param(q, "ImageId");
  auto image = images_.find(image_id);
  // An image made by CreateImage can be launched only once DescribeImages has brought it to
  // "available".
  if (image == images_.end() || image->second.info.state != "available")
    EC2_FAIL(400, "InvalidAMIID.NotFound", "The image id '[{}]' does not exist", image_id);
  std::string key_name = Param(q, "KeyName");
  if (key_name.empty()) EC2_FAIL(400, "MissingParameter", "The request must contain the parameter KeyName");
  if (!keys_.count(key_name)) EC2_FAIL(400, "InvalidKeyPair.NotFound", "The key pair '{}' does not exist", key_name);
  std::vector<std::string> group_ids;
  // Ids and names both end up as ids in group_ids, so later checks such as the one in
  // DeleteSecurityGroup need to compare only one form.
  for (const auto& id : ListParam(q, "SecurityGroupId")) {
    if (!groups_.count(id)) EC2_FAIL(400, "InvalidGroup.NotFound", "The security group '{}' does not exist", id);
    group_ids.push_back(id);
  }
  for (const auto& name : ListParam(q, "SecurityGroup")) {
    Group* g = FindGroup(groups_, "", name);
    if (!g) EC2_FAIL(400, "InvalidGroup.NotFound", "The security group '{}' does not exist", name);
    group_ids.push_back(g->id);
  }
  if (group_ids.empty()) EC2_FAIL(400, "MissingParameter", "The request must name a security group");
  int min = 0, max = 0;
  // The range is 1 <= MinCount <= MaxCount <= 20. As capacity never runs short here, MaxCount
  // instances are launched: a request for 1 to 3 gives 3.
  if (!ParseInt(Param(q, "MinCount"), min) || !ParseInt(Param(q, "MaxCount"), max) || min < 1 || max < min || max > 20)
    EC2_FAIL(400, "InvalidParameterValue", "Invalid MinCount '{}' or MaxCount '{}'", Param(q, "MinCount"),
             Param(q, "MaxCount"));

  std::string token = Param(q, "ClientToken");
  std::string reservation_id;
  std::vector<std::string> ids;
  // A repeated token makes a retry after a lost answer harmless: the instances of the first launch
  // are listed again and none is added. The checks above still apply to the retry, and the states
  // do not move on. An empty token counts as none.
  if (auto it = tokens_.find(token); !token.empty() && it != tokens_.end()) {
    // Same token: the same launch, answered again.
    reservation_id = it->second;
    for (const auto& id : instance_order_)
      if (instances_[id].info.reservation_id == reservation_id) ids.push_back(id);
  } else {
    reservation_id = NewId("r");
    // The token is stored in both directions, to recognise a retry here and to serve the
    // client-token filter in DescribeInstances.
    if (!token.empty()) {
      tokens_[token] = reservation_id;
      reservation_tokens_[reservation_id] = token;
    }
    std::string type = Param(q, "InstanceType");
    for (int n = 0; n < max; ++n) {
      InstanceRec rec;
      rec.info.id = NewId("i");
      rec.info.reservation_id = reservation_id;
      rec.info.image_id = image_id;
      rec.info.instance_type = type.empty() ? "m1.small" : type;
      rec.info.key_name = key_name;
      rec.info.group_ids = group_ids;
      // Copies the states, so that a later SetLaunchStates does not disturb this instance. The
      // first one is reported in this answer.
      rec.path = launch_states_;
      rec.info.state = rec.path.front();
      rec.info.dns_name = rec.info.state == "running" ? options_.dns_name : "";
      rec.launch_index = n;
      ids.push_back(rec.info.id);
      instance_order_.push_back(rec.info.id);
      instances_[rec.info.id] = rec;
    }
  }
  std::string group_set;
  for (const auto& id : group_ids)
    group_set += fmt::format("<item><groupId>{}</groupId><groupName>{}</groupName></item>", id, Xml(groups_[id].name));
  std::string items;
  for (const auto& id : ids) {
    const auto& rec = instances_[id];
    items += InstanceXml(rec.info, rec.launch_index, rec.tags, groups_);
  }
  return {200, Response("RunInstances", NextRequestId(),
                        fmt::format("<reservationId>{}</reservationId><ownerId>123456789012</ownerId>"
                                    "<groupSet>{}</groupSet><instancesSet>{}</instancesSet>",
                                    reservation_id, group_set, items))};
}

Ec2StandIn::Answer Ec2StandIn::DescribeInstances(const Query& q) {
  base::MutexLock lock(mu_);
  std::vector<std::string> ids = ListParam(q, "InstanceId");
  // Checked before the loop below, so that a request with one unknown id moves no instance on.
  for (const auto& id : ids)
    if (!instances_.count(id)) EC2_FAIL(400, "InvalidInstanceID.NotFound", "The instance ID '{}' does not exist", id);
  std::set<std::string> wanted(ids.begin(), ids.end());
  auto filters = Filters(q);
  for (const auto& [name, values] : filters)
    if (name != "client-token") EC2_FAIL(400, "InvalidParameterValue", "The filter '{}' is invalid", name);
  // Reservations in launch order, each with its reported instances.
  std::vector<std::string> reservations;
  std::map<std::string, std::string> items;
  std::map<std::string, std::vector<std::string>> reservation_groups;
  for (const auto& id : instance_order_) {
    if (!wanted.empty() && !wanted.count(id)) continue;
    InstanceRec& rec = instances_[id];
    if (auto f = filters.find("client-token"); f != filters.end()) {
      auto token = reservation_tokens_.find(rec.info.reservation_id);
      // Instances launched without a token have no entry and so never match the filter.
      if (token == reservation_tokens_.end() || !f->second.count(token->second)) continue;
    }
    // Moves on before reporting. With the path "pending", "running" the launch answers "pending"
    // and the first describe already says "running"; after the last state the instance stays
    // there. Instances skipped above do not move.
    if (rec.step + 1 < rec.path.size()) rec.info.state = rec.path[++rec.step];
    // An address is reported only while running, so a client cannot use one it has read too early
    // or kept from before a stop.
    rec.info.dns_name = rec.info.state == "running" ? options_.dns_name : "";
    const std::string& r = rec.info.reservation_id;
    // Instances of one launch are gathered under one reservation, listed in the order in which its
    // first reported instance was launched.
    if (!items.count(r)) {
      reservations.push_back(r);
      reservation_groups[r] = rec.info.group_ids;
    }
    items[r] += InstanceXml(rec.info, rec.launch_index, rec.tags, groups_);
  }
  std::string set;
  for (const auto& r : reservations) {
    std::string group_set;
    for (const auto& gid : reservation_groups[r]) {
      auto g = groups_.find(gid);
      group_set += fmt::format("<item><groupId>{}</groupId><groupName>{}</groupName></item>", gid,
                               g == groups_.end() ? "" : Xml(g->second.name));
    }
    set += fmt::format(
        "<item><reservationId>{}</reservationId><ownerId>123456789012</ownerId>"
        "<groupSet>{}</groupSet><instancesSet>{}</instancesSet></item>",
        r, group_set, items[r]);
  }
  return {200, Response("DescribeInstances", NextRequestId(), "<reservationSet>" + set + "</reservationSet>")};
}

Ec2StandIn::Answer Ec2StandIn::ChangeInstances(const Query& q, const std::string& action) {
  base::MutexLock lock(mu_);
  std::vector<std::string> ids = ListParam(q, "InstanceId");
  if (ids.empty()) EC2_FAIL(400, "MissingParameter", "The request must contain the parameter InstanceId");
  // All ids are checked before any instance changes. One that is shutting down or terminated may
  // only be terminated again; other actions fail for the whole request.
  for (const auto& id : ids) {
    auto it = instances_.find(id);
    if (it == instances_.end()) EC2_FAIL(400, "InvalidInstanceID.NotFound", "The instance ID '{}' does not exist", id);
    const std::string& state = it->second.info.state;
    bool gone = state == "terminated" || state == "shutting-down";
    if (action != "TerminateInstances" && gone)
      EC2_FAIL(400, "IncorrectInstanceState", "The instance '{}' is not in a state from which it can be {}.", id,
               action == "StopInstances"    ? "stopped"
               : action == "StartInstances" ? "started"
                                            : "rebooted");
  }
  std::string items;
  for (const auto& id : ids) {
    InstanceRec& rec = instances_[id];
    // A copy, because the state is overwritten below and the answer reports both.
    std::string previous = rec.info.state;
    if (action == "StopInstances" && previous != "stopped") {
      rec.path = {"stopping", "stopped"};
    } else if (action == "StartInstances" && previous == "stopped") {
      rec.path = {"pending", "running"};
    } else if (action == "TerminateInstances" && previous != "terminated") {
      rec.path = {"shutting-down", "terminated"};
    } else {
      // Instances the action does not apply to, such as a running one being started, fall through
      // to the second loop. Reboots also end here, since they change no state.
      continue;
    }
    // The new path starts from its beginning. An index left over from the old path would skip the
    // first states or stay at the end.
    rec.step = 0;
    rec.info.state = rec.path.front();
    rec.info.dns_name = "";
    items += fmt::format("<item><instanceId>{}</instanceId>{}{}</item>", id, StateXml("currentState", rec.info.state),
                         StateXml("previousState", previous));
  }
  if (action == "RebootInstances") return {200, Response("RebootInstances", NextRequestId(), "<return>true</return>")};
  // Instances already in the target state are reported unchanged.
  for (const auto& id : ids) {
    // The text built so far shows which instances have been reported. The rest get the same
    // current and previous state, for example a stop request for one already "stopped".
    if (items.find("<instanceId>" + id + "</instanceId>") != std::string::npos) continue;
    const auto& state = instances_[id].info.state;
    items += fmt::format("<item><instanceId>{}</instanceId>{}{}</item>", id, StateXml("currentState", state),
                         StateXml("previousState", state));
  }
  return {200, Response(action.c_str(), NextRequestId(), "<instancesSet>" + items + "</instancesSet>")};
}

Ec2StandIn::Answer Ec2StandIn::CreateImage(const Query& q) {
  base::MutexLock lock(mu_);
  std::string instance_id = Param(q, "InstanceId");
  std::string name = Param(q, "Name");
  auto it = instances_.find(instance_id);
  if (it == instances_.end())
    EC2_FAIL(400, "InvalidInstanceID.NotFound", "The instance ID '{}' does not exist", instance_id);
  // A running instance is accepted as well as a stopped one, so stopping first is the client's own
  // choice.
  if (it->second.info.state == "terminated" || it->second.info.state == "shutting-down")
    EC2_FAIL(400, "IncorrectInstanceState", "The instance '{}' is not in a state from which an image can be made.",
             instance_id);
  if (name.empty()) EC2_FAIL(400, "MissingParameter", "The request must contain the parameter Name");
  // Compares with seeded images too. A name becomes free again once its image is deregistered.
  for (const auto& [id, img] : images_)
    if (img.info.name == name)
      EC2_FAIL(400, "InvalidAMIName.Duplicate", "AMI name {} is already in use by AMI {}", name, id);
  ImageRec rec;
  // The image is reported in its first state until it is described; each describe that lists it
  // then moves it along its own copy of the path.
  rec.info = Image{NewId("ami"), name, instance_id, image_states_.front(), false};
  rec.path = image_states_;
  images_[rec.info.id] = rec;
  return {200, Response("CreateImage", NextRequestId(), fmt::format("<imageId>{}</imageId>", rec.info.id))};
}

Ec2StandIn::Answer Ec2StandIn::DescribeImages(const Query& q) {
  base::MutexLock lock(mu_);
  std::vector<std::string> ids = ListParam(q, "ImageId");
  for (const auto& id : ids)
    if (!images_.count(id)) EC2_FAIL(400, "InvalidAMIID.NotFound", "The image id '[{}]' does not exist", id);
  std::set<std::string> wanted(ids.begin(), ids.end());
  auto filters = Filters(q);
  for (const auto& [name, values] : filters)
    if (name != "name") EC2_FAIL(400, "InvalidParameterValue", "The filter '{}' is invalid", name);
  std::string items;
  for (auto& [id, rec] : images_) {
    if (!wanted.empty() && !wanted.count(id)) continue;
    // The filter is applied before the step below, so looking for one name does not advance other
    // images.
    if (auto f = filters.find("name"); f != filters.end() && !f->second.count(rec.info.name)) continue;
    if (rec.step + 1 < rec.path.size()) rec.info.state = rec.path[++rec.step];
    // Gives a client a reason to show when a test puts "failed" into the image states.
    std::string reason = rec.info.state == "failed"
                             ? "<stateReason><code>Server.InternalError</code><message>Internal error"
                               "</message></stateReason>"
                             : "";
    items += fmt::format(
        "<item><imageId>{}</imageId><imageLocation>123456789012/{}</imageLocation><imageState>{}</imageState>"
        "<imageOwnerId>123456789012</imageOwnerId><isPublic>false</isPublic><architecture>x86_64</architecture>"
        "<imageType>machine</imageType><name>{}</name>{}<rootDeviceType>ebs</rootDeviceType>"
        "<rootDeviceName>/dev/sda1</rootDeviceName><blockDeviceMapping><item><deviceName>/dev/sda1</deviceName>"
        "<ebs><snapshotId>snap-1a2b3c4d</snapshotId><volumeSize>8</volumeSize>"
        "<deleteOnTermination>true</deleteOnTermination><volumeType>standard</volumeType></ebs></item>"
        "</blockDeviceMapping><virtualizationType>paravirtual</virtualizationType><hypervisor>xen</hypervisor></item>",
        id, Xml(rec.info.name), Xml(rec.info.state), Xml(rec.info.name), reason);
  }
  return {200, Response("DescribeImages", NextRequestId(), "<imagesSet>" + items + "</imagesSet>")};
}

Ec2StandIn::Answer Ec2StandIn::DeregisterImage(const Query& q) {
  base::MutexLock lock(mu_);
  std::string id = Param(q, "ImageId");
  // The record is erased, so asking for the id afterwards is a NotFound error rather than a
  // "deregistered" state. Seeded images can be removed in the same way.
  if (!images_.erase(id)) EC2_FAIL(400, "InvalidAMIID.NotFound", "The image id '[{}]' does not exist", id);
  return {200, Response("DeregisterImage", NextRequestId(), "<return>true</return>")};
}

Ec2StandIn::Answer Ec2StandIn::CreateTags(const Query& q) {
  base::MutexLock lock(mu_);
  std::vector<std::string> ids = ListParam(q, "ResourceId");
  // One unknown id refuses the request before any tag is set.
  for (const auto& id : ids)
    if (!instances_.count(id) && !images_.count(id)) EC2_FAIL(400, "InvalidID", "The ID '{}' is not valid", id);
  for (int i = 1;; ++i) {
    auto key = q.find(fmt::format("Tag.{}.Key", i));
    if (key == q.end()) break;
    // Image ids are accepted, but tags are kept for instances only. A tag without a value is
    // stored as an empty string, and setting a key again replaces its value.
    for (const auto& id : ids)
      if (instances_.count(id)) instances_[id].tags[key->second] = Param(q, fmt::format("Tag.{}.Value", i));
  }
  return {200, Response("CreateTags", NextRequestId(), "<return>true</return>")};
}

std::string Ec2StandIn::InventoryJson() const {
  // The lists are created as arrays so that an empty one prints as [] rather than null.
  nlohmann::json inv = {{"key_pairs", nlohmann::json::array()},
                        {"groups", nlohmann::json::array()},
                        {"instances", nlohmann::json::array()},
                        {"images", nlohmann::json::array()}};
  // The accessors lock mu_ one after another, so the lock must not be held here. The four lists
  // are taken at slightly different moments and agree with each other only when no request is in
  // progress.
  for (const auto& k : KeyPairs()) inv["key_pairs"].push_back(k.name);
  for (const auto& g : Groups()) inv["groups"].push_back(g.id);
  for (const auto& i : Instances()) inv["instances"].push_back({{"id", i.id}, {"state", i.state}});
  for (const auto& i : Images()) {
    if (!i.seeded) inv["images"].push_back({{"id", i.id}, {"name", i.name}, {"state", i.state}});
  }
  return inv.dump();
}

}  // namespace vtest
