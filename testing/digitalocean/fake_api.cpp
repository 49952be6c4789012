/*
 * Answers API requests in two stages: Handle classifies the path, numbers the call and applies a
 * scripted action, then Serve computes the normal answer from the stored keys, droplets and
 * images. Server threads and the test thread share that state under mu_, and cv_ wakes held or
 * delayed calls as well as a test waiting for a hold. Droplets change status by counting status
 * queries, not by time, so tests don't depend on speed. A script is looked up once, when its call
 * arrives, so it must be set before that.
 */
#include "testing/digitalocean/fake_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "base/mutex.h"
#include "testing/httpserver/httpserver.h"
#include "testing/util/util.h"

namespace vtest {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

// Ends the whole test program. It serves failures met on a server thread, where no caller could
// take an error.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "FakeDigitalOcean: %s\n", message.c_str());
  std::abort();
}

// Returns the first match as a pointer into params, valid only as long as params is. Null means
// absent, which callers can tell from a present but empty value.
const std::string* Find(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

// Accepts decimal digits only, so a sign, a space or an empty string fails. *out is written on
// success alone.
bool ParseId(std::string_view s, uint64_t* out) {
  // UINT64_MAX has 20 digits, so anything longer is refused, leading zeros included.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit of 5 gives
    // exactly UINT64_MAX and passes; a 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// The parts are views into path, so they must not outlive it. Empty segments vanish:
// "/droplets//2001/" gives "droplets" and "2001".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    // Leaves the slash in front; the next round strips it.
    path.remove_prefix(slash);
  }
  return parts;
}

// Classifies a path; id receives the number it names, if any.
DoOp Classify(std::string_view path, uint64_t* id) {
  auto p = SplitPath(path);
  *id = 0;
  if (p.size() == 1 && p[0] == "images") return DoOp::kImages;
  if (p.size() == 2 && p[0] == "ssh_keys" && p[1] == "new") return DoOp::kCreateKey;
  if (p.size() == 2 && p[0] == "droplets" && p[1] == "new") return DoOp::kCreateDroplet;
  if (p.size() == 2 && p[0] == "droplets" && ParseId(p[1], id)) return DoOp::kDropletStatus;
  if (p.size() == 3 && p[2] == "destroy" && p[0] == "ssh_keys" && ParseId(p[1], id)) return DoOp::kDestroyKey;
  if (p.size() == 3 && p[2] == "destroy" && p[0] == "images" && ParseId(p[1], id)) return DoOp::kDestroyImage;
  // The id is parsed before the action is known, so "/droplets/2001/other" sets id to 2001 and
  // still ends as kUnknown.
  if (p.size() == 3 && p[0] == "droplets" && ParseId(p[1], id)) {
    if (p[2] == "destroy") return DoOp::kDestroyDroplet;
    if (p[2] == "power_off") return DoOp::kPowerOff;
    if (p[2] == "snapshot") return DoOp::kSnapshot;
  }
  return DoOp::kUnknown;
}

std::pair<int, std::string> Error(int http_status, std::string_view message) {
  return {http_status, json{{"status", "ERROR"}, {"error_message", message}}.dump()};
}
std::pair<int, std::string> NotFound() { return Error(200, "Not Found"); }
// Adds the status to the caller's fields, so body must be a JSON object; the default gives a bare
// {"status":"OK"}.
std::pair<int, std::string> Ok(json body = json::object()) {
  body["status"] = "OK";
  return {200, body.dump()};
}

json DropletJson(const FakeDroplet& d) {
  return json{{"id", d.id},
              {"name", d.name},
              {"image_id", d.image_id},
              {"size_id", d.size_id},
              {"region_id", d.region_id},
              {"backups_active", false},
              {"ip_address", d.ip_address.empty() ? json(nullptr) : json(d.ip_address)},
              {"locked", false},
              {"status", d.status}};
}

}  // namespace

std::string_view DoOpName(DoOp op) {
  // There is no default label, so compilers that check enum switches can point out a newly added
  // operation here.
  switch (op) {
    case DoOp::kCreateKey:
      return "CreateKey";
    case DoOp::kDestroyKey:
      return "DestroyKey";
    case DoOp::kCreateDroplet:
      return "CreateDroplet";
    case DoOp::kDestroyDroplet:
      return "DestroyDroplet";
    case DoOp::kPowerOff:
      return "PowerOffDroplet";
    case DoOp::kSnapshot:
      return "CreateSnapshot";
    case DoOp::kImages:
      return "Images";
    case DoOp::kDestroyImage:
      return "DestroyImage";
    case DoOp::kDropletStatus:
      return "DropletStatus";
    case DoOp::kUnknown:
      break;
  }
  return "Unknown";
}

std::string JournalEntry::Param(std::string_view name) const {
  const std::string* v = Find(params, name);
  return v ? *v : std::string();
}

std::vector<FakeImage> FakeDigitalOceanOptions::DefaultImages(std::string_view also_named) {
  std::vector<FakeImage> images = {
      {284203, "Ubuntu 12.04 x64", "Ubuntu"},
      {1601, "CentOS 5.8 x64", "CentOS"},
      {12573, "Debian 6.0 x64", "Debian"},
      {350076, "Fedora 17 x64", "Fedora"},
  };
  // Position 2 of the four images is between CentOS and Debian. The id 4000001 stays below
  // 5000001, where snapshot ids start, so the two can't collide.
  if (!also_named.empty()) images.insert(images.begin() + 2, FakeImage{4000001, std::string(also_named), "Ubuntu"});
  return images;
}

// What a script does to one call. kAnswer and kDrop bypass Serve, so they change no stored state;
// kDropAnswer, kDelay and kHold do reach it. The scripting methods fill the first four fields by
// position, so their order matters.
struct FakeDigitalOcean::Action {
  enum Kind { kAnswer, kDrop, kDropAnswer, kDelay, kHold } kind = kAnswer;
  int http_status = 200;
  std::string body = {};
  std::chrono::milliseconds delay{0};
  std::string location = {};  // a Location header of the answer
};

FakeDigitalOcean::FakeDigitalOcean(FakeDigitalOceanOptions options)
    : options_(std::move(options)), server_(std::make_unique<TlsStandInServer>("FakeDigitalOcean")) {
  ::signal(SIGPIPE, SIG_IGN);
  // A change needs at least one status query to complete, so smaller values count as 1.
  if (options_.status_queries < 1) options_.status_queries = 1;
  images_ = options_.images;
  // Held calls occupy a worker each; leave room for the others.
  server_->Raw().new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Answers go out in several writes; without this each waits for a delayed ACK.
  server_->Raw().set_tcp_nodelay(true);
  // Comes last because the handler can run on other threads from here on and needs the images and
  // server settings in place.
  server_->Serve([this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
}

FakeDigitalOcean::~FakeDigitalOcean() { Stop(); }

void FakeDigitalOcean::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    // stopped_ turns a second Stop() into a no-op, while stopping_ ends the waits in Handle. Both
    // stay set, so a call reaching a hold later passes straight through.
    stopped_ = true;
    stopping_ = true;
  }
  // Waiting handlers are woken before the server stops, so that it isn't left with workers parked
  // on cv_. mu_ is released by now, since those handlers need it to go on.
  cv_.NotifyAll();
  server_->Stop();
}

std::string FakeDigitalOcean::BaseURL() const { return server_->BaseURL(); }
const std::string& FakeDigitalOcean::CAFile() const { return server_->CAFile(); }
int FakeDigitalOcean::Port() const { return server_->Port(); }

void FakeDigitalOcean::Script(DoOp op, int call, Action action) {
  base::MutexLock lock(mu_);
  // Shared ownership lets Handle keep using an action after it releases mu_, even if a later
  // script replaces the entry.
  script_[{op, call}] = std::make_shared<Action>(std::move(action));
}

void FakeDigitalOcean::Answer(DoOp op, int call, int http_status, std::string body) {
  Script(op, call, {Action::kAnswer, http_status, std::move(body), {}});
}
void FakeDigitalOcean::Redirect(DoOp op, int call, int http_status, std::string location) {
  Action action{Action::kAnswer, http_status, "", {}};
  action.location = std::move(location);
  Script(op, call, std::move(action));
}
// The 200 and the empty body only fill the positions; nothing is sent, and the journal entry keeps
// http_status 0.
void FakeDigitalOcean::Drop(DoOp op, int call) { Script(op, call, {Action::kDrop, 200, "", {}}); }
void FakeDigitalOcean::DropAnswer(DoOp op, int call) { Script(op, call, {Action::kDropAnswer, 200, "", {}}); }
void FakeDigitalOcean::Delay(DoOp op, int call, std::chrono::milliseconds delay) {
  Script(op, call, {Action::kDelay, 200, "", delay});
}
void FakeDigitalOcean::Hold(DoOp op, int call) { Script(op, call, {Action::kHold, 200, "", {}}); }

bool FakeDigitalOcean::WaitHeld(DoOp op, int call, std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  // Looks at arrived_, which is never cleared, so this still succeeds when the call has already
  // been released. Real calls count from 1, so kEveryCall (0) would match nothing and run into the
  // timeout.
  return cv_.WaitFor(lock, timeout, [&]() REQUIRES(mu_) { return arrived_.count({op, call}) > 0; });
}

void FakeDigitalOcean::Release(DoOp op, int call) {
  {
    base::MutexLock lock(mu_);
    // The release is remembered, so one made before the call arrives lets it through without
    // waiting.
    released_.insert({op, call});
  }
  // Holds, delays and WaitHeld share cv_, so waking a single waiter could pick the wrong one.
  cv_.NotifyAll();
}

void FakeDigitalOcean::SetStatusQueries(int k) {
  base::MutexLock lock(mu_);
  // Applies to changes started from now on; a pending one keeps the count it copied when it began.
  options_.status_queries = k < 1 ? 1 : k;
}

void FakeDigitalOcean::SetActiveIP(std::string ip) {
  base::MutexLock lock(mu_);
  options_.active_ip = std::move(ip);
}

std::vector<JournalEntry> FakeDigitalOcean::Journal() const {
  base::MutexLock lock(mu_);
  return journal_;
}

int FakeDigitalOcean::Calls(DoOp op) const {
  base::MutexLock lock(mu_);
  // Calls are counted on arrival, so one that is held or delayed shows up here before it is in the
  // journal.
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<FakeKey> FakeDigitalOcean::Keys() const {
  base::MutexLock lock(mu_);
  return keys_;
}

std::vector<FakeDroplet> FakeDigitalOcean::Droplets() const {
  base::MutexLock lock(mu_);
  std::vector<FakeDroplet> out;
  for (const auto& d : droplets_) out.push_back(d.d);
  return out;
}

std::vector<FakeImage> FakeDigitalOcean::Images() const {
  base::MutexLock lock(mu_);
  return images_;
}

std::vector<std::string> FakeDigitalOcean::Alive() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& k : keys_) out.push_back("ssh_key " + std::to_string(k.id) + " " + k.name);
  for (const auto& d : droplets_)
    out.push_back("droplet " + std::to_string(d.d.id) + " " + d.d.name + " (" + d.d.status + ")");
  // Seeded images are skipped because only snapshot ids are in snapshot_ids_. A snapshot still in
  // progress isn't listed until its image joins images_.
  for (const auto& i : images_)
    if (snapshot_ids_.count(i.id)) out.push_back("image " + std::to_string(i.id) + " " + i.name);
  return out;
}

// Takes mu_ in short stretches and never across Serve or DropConnection: Serve locks it itself,
// and other calls must be able to proceed meanwhile.
void FakeDigitalOcean::Handle(const httplib::Request& req, httplib::Response& res) {
  JournalEntry entry;
  entry.path = req.path;
  entry.target = req.target;
  size_t q = req.target.find('?');
  if (q != std::string::npos) entry.params = FormPairs(std::string_view(req.target).substr(q + 1));
  uint64_t id = 0;
  entry.op = Classify(req.path, &id);

  std::shared_ptr<Action> action;
  std::pair<DoOp, int> key;
  {
    base::MutexLock lock(mu_);
    // Counting and script lookup share one lock, so concurrent calls of an operation get distinct
    // numbers. The first is 1, which keeps kEveryCall's key (0) apart from any real call.
    entry.call = ++calls_[entry.op];
    key = {entry.op, entry.call};
    auto it = script_.find(key);
    if (it == script_.end()) it = script_.find({entry.op, kEveryCall});
    if (it != script_.end()) action = it->second;
  }

  std::pair<int, std::string> answer;
  bool answered = false;
  if (action) {
    switch (action->kind) {
      case Action::kAnswer:
        // The scripted reply stands in for Serve entirely: credentials aren't checked and nothing
        // is created or removed.
        answer = {action->http_status, action->body};
        answered = true;
        break;
      case Action::kDrop: {
        // The connection is closed before the entry is recorded, so a test that sees the entry
        // knows the drop has happened.
        DropConnection(req);
        base::MutexLock lock(mu_);
        journal_.push_back(std::move(entry));
        return;
      }
      case Action::kDropAnswer: {
        // The effects stay although the client hears nothing: a dropped CreateDroplet answer
        // leaves a droplet in Alive(). The entry keeps the unsent body, with http_status 0.
        answer = Serve(entry.op, id, entry.params);
        DropConnection(req);
        entry.body = answer.second;
        base::MutexLock lock(mu_);
        journal_.push_back(std::move(entry));
        return;
      }
      case Action::kDelay: {
        base::MutexLock lock(mu_);
        // Waiting on cv_ instead of sleeping lets Stop() cut the delay short. Wakes meant for
        // other calls fail the predicate and the wait goes on.
        cv_.WaitFor(lock, action->delay, [&]() REQUIRES(mu_) { return stopping_; });
        break;
      }
      case Action::kHold: {
        base::MutexLock lock(mu_);
        // Recorded before the notify, so WaitHeld finds the key when it wakes. The wait then gives
        // up mu_, which lets Release take it.
        arrived_.insert(key);
        held_.insert(key);
        cv_.NotifyAll();
        cv_.Wait(lock, [&]() REQUIRES(mu_) {
          return stopping_ || released_.count(key) > 0 || released_.count({entry.op, kEveryCall}) > 0;
        });
        held_.erase(key);
        break;
      }
    }
  }
  // Delayed and held calls get here after their wait, so a held create makes nothing until it is
  // released and sees the state of that later moment.
  if (!answered) answer = Serve(entry.op, id, entry.params);
  entry.http_status = answer.first;
  entry.body = answer.second;
  res.status = answer.first;
  if (action && !action->location.empty()) res.set_header("Location", action->location);
  res.set_content(answer.second, "application/json");
  // The entry is added before the handler returns, and httplib sends the answer after that, so a
  // client holding its answer can already find the call in Journal().
  base::MutexLock lock(mu_);
  journal_.push_back(std::move(entry));
}

// Holds mu_ throughout, so each operation is atomic to the others. An unknown path gets its 404
// before credentials are looked at, and credentials are checked before any state is touched.
std::pair<int, std::string> FakeDigitalOcean::Serve(DoOp op, uint64_t id, const Params& params) {
  base::MutexLock lock(mu_);
  if (op == DoOp::kUnknown) return Error(404, "Not Found");
  const std::string* client_id = Find(params, "client_id");
  const std::string* api_key = Find(params, "api_key");
  if (!client_id || !api_key || *client_id != options_.client_id || *api_key != options_.api_key)
    return Error(401, "Access Denied");

  // The pointer goes into droplets_, so it is good only until a droplet is added or erased.
  auto droplet = [&]() REQUIRES(mu_) -> Droplet* {
    for (auto& d : droplets_)
      if (d.d.id == id) return &d;
    return nullptr;
  };
  auto number = [&](std::string_view name, uint64_t* out) {
    const std::string* v = Find(params, name);
    return v && ParseId(*v, out);
  };

  switch (op) {
    case DoOp::kCreateKey: {
      const std::string* name = Find(params, "name");
      const std::string* pub = Find(params, "ssh_pub_key");
      if (!name || name->empty() || !pub || pub->empty()) return Error(200, "name and ssh_pub_key are required");
      // The id is taken after validation, so refused uploads leave no gaps: the first accepted key
      // is 1001.
      FakeKey k{next_key_id_++, *name, *pub};
      keys_.push_back(k);
      // Written before the answer goes out, so the key is in the file by the time the client
      // learns of its success.
      if (!options_.authorized_keys.empty()) AppendAuthorizedKey(k.public_key);
      return Ok({{"ssh_key", {{"id", k.id}, {"name", k.name}, {"ssh_pub_key", k.public_key}}}});
    }
    case DoOp::kDestroyKey: {
      for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (it->id == id) {
          keys_.erase(it);
          return Ok();
        }
      }
      return NotFound();
    }
    case DoOp::kCreateDroplet: {
      FakeDroplet d;
      const std::string* name = Find(params, "name");
      const std::string* key_ids = Find(params, "ssh_key_ids");
      // number() fills d while it checks. d is still local, so a refusal partway leaves nothing
      // behind.
      if (!name || name->empty() || !number("image_id", &d.image_id) || !number("size_id", &d.size_id) ||
          !number("region_id", &d.region_id) || !key_ids)
        return Error(200, "name, image_id, size_id, region_id and ssh_key_ids are required");
      std::string_view rest = *key_ids;
      while (true) {
        size_t comma = rest.find(',');
        uint64_t key_id = 0;
        // For "1001,1002" the first round takes "1001" and cuts through the comma; the second
        // finds no comma, takes the rest and ends the loop. An empty list or a trailing comma
        // yields an empty piece, which ParseId refuses.
        if (!ParseId(rest.substr(0, comma), &key_id)) return Error(200, "Invalid ssh_key_ids");
        bool known = false;
        for (const auto& k : keys_) known = known || k.id == key_id;
        if (!known) return Error(200, "No SSH key with id " + std::to_string(key_id));
        d.ssh_key_ids.push_back(key_id);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      d.id = next_droplet_id_++;
      d.name = *name;
      d.status = "new";
      // The droplet is born with a change pending, so power_off is refused until enough status
      // queries have made it active.
      droplets_.push_back({d, Pending{"active", options_.status_queries, std::nullopt}});
      return Ok({{"droplet",
                  {{"id", d.id},
                   {"name", d.name},
                   {"image_id", d.image_id},
                   {"size_id", d.size_id},
                   {"event_id", 7000000 + d.id}}}});
    }
    case DoOp::kDestroyDroplet: {
      for (auto it = droplets_.begin(); it != droplets_.end(); ++it) {
        if (it->d.id == id) {
          if (it->pending && it->pending->image) {
            // The image must be copied out first, because erasing the droplet destroys its pending
            // change.
            images_.push_back(*it->pending->image);
            snapshot_ids_.insert(it->pending->image->id);
          }
          droplets_.erase(it);
          return Ok({{"event_id", 7100000 + id}});
        }
      }
      return NotFound();
    }
    case DoOp::kPowerOff: {
      Droplet* d = droplet();
      if (!d) return NotFound();
      // The status still reads "active" while a power-off is pending, so the pending check is what
      // refuses a second one.
      if (d->d.status != "active" || d->pending) return Error(200, "Droplet is not active");
      d->pending = Pending{"off", options_.status_queries, std::nullopt};
      return Ok({{"event_id", 7200000 + id}});
    }
    case DoOp::kSnapshot: {
      Droplet* d = droplet();
      if (!d) return NotFound();
      const std::string* name = Find(params, "name");
      if (d->d.status != "off" || d->pending) return Error(200, "Droplet must be powered off");
      // The id is assigned now, but the image stays inside the pending change and out of the list.
      // Without a name parameter it takes the droplet's name; an empty one is kept as given.
      FakeImage image{next_image_id_++, name ? *name : d->d.name, "Ubuntu"};
      d->pending = Pending{"active", options_.status_queries, image};
      return Ok({{"event_id", 7300000 + id}});
    }
    case DoOp::kImages: {
      // Starts as an array so that an empty image list is sent as [] and not null.
      json list = json::array();
      for (const auto& i : images_) list.push_back({{"id", i.id}, {"name", i.name}, {"distribution", i.distribution}});
      return Ok({{"images", list}});
    }
    case DoOp::kDestroyImage: {
      for (auto it = images_.begin(); it != images_.end(); ++it) {
        if (it->id == id) {
          // Does nothing for a seeded image, whose id was never in the set.
          snapshot_ids_.erase(id);
          images_.erase(it);
          return Ok({{"event_id", 7400000 + id}});
        }
      }
      return NotFound();
    }
    case DoOp::kDropletStatus: {
      Droplet* d = droplet();
      if (!d) return NotFound();
      auto answer = Ok({{"droplet", DropletJson(d->d)}});
      // The answer shows the status before this query counts.
      if (d->pending && --d->pending->queries_left <= 0) {
        // With status_queries 2 after a power_off, the first query leaves queries_left at 1; the
        // second answers "active", reaches 0 and gets here. The third is the first to answer
        // "off".
        d->d.status = d->pending->next_status;
        // The address is set once, at the first activation, so later SetActiveIP calls don't
        // change it and it survives power-off and snapshot.
        if (d->d.status == "active" && d->d.ip_address.empty()) d->d.ip_address = options_.active_ip;
        if (d->pending->image) {
          // The image is listed in the same step that makes the droplet active, so a client that
          // sees "active" after a snapshot will find the image.
          images_.push_back(*d->pending->image);
          snapshot_ids_.insert(d->pending->image->id);
        }
        d->pending.reset();
      }
      return answer;
    }
    case DoOp::kUnknown:
      break;
  }
  return Error(404, "Not Found");
}

// Closes the TCP connection of this request under the server's feet: the
// socket whose peer is the request's remote port is replaced by /dev/null,
// so the peer sees the connection end and the server's later writes and
// reads fail harmlessly on a descriptor it still owns.
void FakeDigitalOcean::DropConnection(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) Die("cannot list /proc/self/fd");
  // The numbers are gathered and the directory closed first, so the search doesn't walk a listing
  // while it changes descriptors.
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  for (int fd : fds) {
    sockaddr_in local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    // Fails for descriptors that aren't sockets, which passes over plain files and pipes.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 || local.sin_family != AF_INET) continue;
    // Fails for the listening socket, which has the same local port but no peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    // A client in this process owns the other end, with the ports swapped. If the server is on
    // 40001 and the client on 50002, only the server's descriptor has local 40001 and peer 50002.
    if (ntohs(local.sin_port) != Port() || ntohs(peer.sin_port) != req.remote_port) continue;
    // dup3 puts /dev/null on the same number in one step, so that number is never free for another
    // thread to reuse. The shutdown before it ends the connection even if another descriptor
    // refers to the socket.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) Die("cannot open /dev/null");
    ::shutdown(fd, SHUT_RDWR);
    ::dup3(null_fd, fd, O_CLOEXEC);
    ::close(null_fd);
    return;
  }
  Die("cannot find the connection to drop");
}

void FakeDigitalOcean::AppendAuthorizedKey(const std::string& key) {
  // Serve calls this with mu_ held, so lines from concurrent uploads don't mix. The mode 0600
  // applies only if the file is created here.
  int fd = ::open(options_.authorized_keys.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) Die("cannot open " + options_.authorized_keys);
  std::string line = key;
  // Ends the line so that the next key starts on its own; a key that already ends in a newline
  // gets no blank line after it.
  if (line.empty() || line.back() != '\n') line += '\n';
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) Die("cannot write authorized_keys");
  ::close(fd);
}

}  // namespace vtest
