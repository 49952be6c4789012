/*
 * Turns each DigitalOcean operation into one GET, and its JSON answer into an id, a list, a
 * droplet state or just an error. The operations build a path and an encoded query for NewRequest,
 * which adds the credentials, runs the transport and lets through only an HTTP 200 object whose
 * status is "OK". The callers then check the members they need. Running requests are listed in a
 * set under a mutex, where Abort finds them; the set borrows pointers into NewRequest's stack
 * frames, so an entry is taken out once its transport returns.
 */
#include "builder/digitalocean/api.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "confbind/confbind.h"
#include "httpc/request.h"
#include "text/strings.h"

namespace digitalocean {

void Image::Describe(confbind::Fields& f) {
  f.Field("Id", Id);
  f.Field("Name", Name);
  f.Field("Distribution", Distribution);
}

void ImagesResp::Describe(confbind::Fields& f) { f.Field("Images", Images); }

// Lives on NewRequest's stack; in_flight_ only borrows its address.
struct DigitalOceanClient::InFlight {
  httpc::Cancellation cancel;
};

namespace {

constexpr std::string_view kClientIDWord = "CLIENT_ID";
constexpr std::string_view kAPIKeyWord = "API_KEY";

// Unset and empty look alike to the caller, so an empty base URL variable also selects the
// default.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, and the loop would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Goes on behind the inserted text, so a replacement containing the search text is not
    // searched again: "a" to "aa" turns "a" into "aa" and stops.
    pos += to.size();
  }
}

// JSON text that never throws (a text that is not UTF-8 is shown replaced).
std::string Dump(const vardex::Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Renders a member the way a user reads it in a message: a text as itself
// (its control characters escaped: it comes from the answer), an absent or
// null member as "<nil>".
std::string Render(const vardex::Value* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return text::EscapeControls(v->get_ref<const std::string&>());
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return fmt::format("{}", v->get<double>());
  return text::EscapeControls(Dump(*v));
}

// Null both for a missing member and for a value that is no object, so one check serves the
// caller. The pointer leads into object and is valid only while that lives unchanged.
const vardex::Value* Member(const vardex::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The object member an operation reads ("ssh_key", "droplet").
vardex::Result<const vardex::Value*> ObjectMember(const vardex::Value& answer, std::string_view name) {
  const vardex::Value* v = Member(answer, name);
  if (!v || !v->is_object()) return {nullptr, vardex::Errorf("answer from DigitalOcean has no \"{}\" object", name)};
  return {v, nullptr};
}

// An identifier: a JSON number, fraction dropped.
vardex::Result<uint64_t> ReadId(const vardex::Value& object, std::string_view parent) {
  const vardex::Value* v = Member(object, "id");
  if (!v || !v->is_number()) return {0, vardex::Errorf("answer from DigitalOcean has no numeric \"{}\" id", parent)};
  double d = v->get<double>();
  // The bound is 2^64, the first double past uint64_t; converting that, a negative whole number or
  // a non-finite value would be undefined. An id of 12.9 becomes 12.
  if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0)
    return {0, vardex::Errorf("answer from DigitalOcean has an invalid \"{}\" id: {}", parent, Render(v))};
  return {static_cast<uint64_t>(d), nullptr};
}

// What a message shows of a request: its method and path with the
// operation's query, each long value cut short (the encoded public key
// runs to hundreds of characters), without the credentials. The whole URL,
// masked, is in the request's log line.
std::string ShownRequest(std::string_view base_url, std::string_view path, std::string_view query) {
  // Names of temporary resources stay whole; a key is cut to its start.
  constexpr size_t kLongValue = 64, kShownPart = 32;
  size_t host = base_url.find("://");
  host = host == std::string_view::npos ? 0 : host + 3;
  size_t base_path = base_url.find('/', host);
  std::string shown = "GET ";
  if (base_path != std::string_view::npos) shown += base_url.substr(base_path);
  shown += "/";
  shown += path;
  char sep = '?';
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs are dropped: "a=1&&b=2" is shown as "?a=1&b=2".
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // A pair without "=" counts as a name with an empty value and so is shown whole.
    size_t value_at = eq == std::string_view::npos ? pair.size() : eq + 1;
    // A value of 64 characters stays whole; one of 65 is cut to its first 32.
    if (pair.size() - value_at > kLongValue) {
      size_t cut = value_at + kShownPart;
      // Never half an escape.
      size_t pct = pair.rfind('%', cut - 1);
      // An escape takes three characters. If the last "%" is one or two before the cut, the cut
      // moves back onto it; at three, the escape is complete and the cut stays.
      if (pct != std::string_view::npos && pct >= value_at && cut - pct < 3) cut = pct;
      shown += sep;
      shown += pair.substr(0, cut);
      shown += "...";
    } else {
      shown += sep;
      shown += pair;
    }
    sep = '&';
  }
  return shown;
}

}  // namespace

DigitalOceanClient::DigitalOceanClient(std::string client_id, std::string api_key)
    : client_id_(std::move(client_id)),
      api_key_(std::move(api_key)),
      transport_([](const std::string& url, const httpc::Options& options, httpc::Cancellation* cancel) {
        return httpc::Get(url, options, cancel);
      }) {}

std::shared_ptr<DigitalOceanClient> DigitalOceanClient::New(std::string client_id, std::string api_key) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<DigitalOceanClient> client(new DigitalOceanClient(std::move(client_id), std::move(api_key)));
  std::string base = Getenv("VARDEX_DIGITALOCEAN_BASE_URL");
  client->base_url_ = base.empty() ? std::string(kDefaultBaseURL) : base;
  client->ca_file_ = httpc::CAFileFromEnvironment();
  // Backstop only: messages are masked where they are built. The escaped
  // forms are what a quoted URL would carry.
  for (const std::string* secret : {&client->client_id_, &client->api_key_}) {
    base::RegisterSecret(*secret);
    base::RegisterSecret(QueryEscape(*secret));
  }
  return client;
}

// The query must already be encoded, as only the credentials are escaped here. An empty query
// leaves "?&client_id=...", an empty pair before the credentials.
std::string DigitalOceanClient::RequestURL(std::string_view path, std::string_view query, bool masked) const {
  if (masked)
    return fmt::format("{}/{}?{}&client_id={}&api_key={}", base_url_, path, query, kClientIDWord, kAPIKeyWord);
  return fmt::format("{}/{}?{}&client_id={}&api_key={}", base_url_, path, query, QueryEscape(client_id_),
                     QueryEscape(api_key_));
}

void DigitalOceanClient::Abort() const {
  // Holding the lock keeps the listed requests alive: NewRequest needs the same lock to take its
  // own out before its frame ends.
  std::lock_guard lock(mu_);
  for (InFlight* request : in_flight_) request->cancel.Cancel();
}

vardex::Result<vardex::Value> NewRequest(const DigitalOceanClient& client, std::string_view path,
                                         std::string_view query) {
  const std::string url = client.RequestURL(path, query, false);
  const std::string masked_url = client.RequestURL(path, query, true);
  base::Logf("sending new request to digitalocean: {}", masked_url);

  // A transport error may quote the URL, whole or in part: put the words in
  // place of the credentials there too.
  auto transport_error = [&](std::string text) {
    // The whole URL goes first, while it still matches; the two replacements after it catch a text
    // that quotes only a part.
    ReplaceAll(text, url, masked_url);
    ReplaceAll(text, "client_id=" + QueryEscape(client.ClientID()), fmt::format("client_id={}", kClientIDWord));
    ReplaceAll(text, "api_key=" + QueryEscape(client.APIKey()), fmt::format("api_key={}", kAPIKeyWord));
    return vardex::Errorf("{}: {}", ShownRequest(client.BaseURL(), path, query), text::EscapeControls(text));
  };

  httpc::Options options;
  options.ca_file = client.CAFile();
  // The credentials travel in the query, so only https is allowed, whatever scheme the base URL
  // names.
  options.protocols = "https";
  options.connect_timeout_seconds = kConnectTimeoutSeconds;
  options.stall_timeout_seconds = kStallTimeoutSeconds;
  options.max_body_bytes = kMaxAnswerBytes;
  DigitalOceanClient::InFlight request;
  {
    // Listed before the transport starts, so an Abort from here on finds the request. The lock is
    // not held during the transfer, or Abort and other requests would wait for it.
    std::lock_guard lock(client.mu_);
    client.in_flight_.insert(&request);
  }
  httpc::Answer body = client.transport_(url, options, &request.cancel);
  {
    std::lock_guard lock(client.mu_);
    client.in_flight_.erase(&request);
  }
  // Only a complete answer goes on to be parsed; the other outcomes end here with an error.
  switch (body.outcome) {
    case httpc::Outcome::kComplete:
      break;
    case httpc::Outcome::kNoHandle:
      return {vardex::Value(), vardex::MakeError("cannot create an HTTP request")};
    case httpc::Outcome::kNotStarted:
      return {vardex::Value(), vardex::MakeError("cannot start an HTTP request")};
    case httpc::Outcome::kCancelled:
      return {vardex::Value(), vardex::MakeError("request to DigitalOcean aborted")};
    case httpc::Outcome::kIncomplete:
      return {vardex::Value(), transport_error("request did not complete")};
    case httpc::Outcome::kTooLarge:
      return {vardex::Value(), vardex::Errorf("answer from DigitalOcean larger than {} bytes", kMaxAnswerBytes)};
    default:
      return {vardex::Value(), transport_error(std::move(body.error))};
  }
  long status = body.status;

  // Parsed before the HTTP status is checked, so that the answer to a failed request is logged
  // too. A decode error waits until after that check: an HTML page sent with a 502 is reported as
  // the 502, not as bad JSON.
  auto [answer, decode_err] = vardex::ParseValue(body.body);
  if (!decode_err && !answer.is_object())
    decode_err = vardex::Errorf("answer from DigitalOcean is not a JSON object: {}", answer.type_name());
  base::Logf("response from digitalocean: {}", decode_err ? std::string() : text::EscapeControls(Dump(answer)));

  if (status != 200) {
    // Redirects are never followed: they would carry the credentials along.
    std::string redirect;
    if (!body.redirect_url.empty())
      redirect = fmt::format(" (redirect to {} not followed)", httpc::ShownRedirectTarget(body.redirect_url));
    return {vardex::Value(),
            vardex::Errorf("Received non-200 HTTP status from DigitalOcean: {}{}", status, redirect)};
  }
  if (decode_err) return {vardex::Value(), vardex::MakeError(text::EscapeControls(decode_err->Error()))};

  const vardex::Value* st = Member(answer, "status");
  if (st && st->is_string() && st->get_ref<const std::string&>() == "OK") return {std::move(answer), nullptr};
  // With the status "ERROR" the message shows error_message; with another status it shows that
  // status itself. Either one shows as "<nil>" when absent.
  std::string detail = (st && st->is_string() && st->get_ref<const std::string&>() == "ERROR")
                           ? Render(Member(answer, "error_message"))
                           : Render(st);
  return {vardex::Value(), vardex::Errorf("Received bad status from DigitalOcean: {}", detail)};
}

vardex::Result<uint64_t> DigitalOceanClient::CreateKey(const std::string& name, const std::string& public_key) const {
  // A public key's base64 may hold "+", which form decoding would read as a space if it were not
  // escaped.
  auto [answer, err] = NewRequest(*this, "ssh_keys/new",
                                  fmt::format("name={}&ssh_pub_key={}", QueryEscape(name), QueryEscape(public_key)));
  if (err) return {0, err};
  auto [key, kerr] = ObjectMember(answer, "ssh_key");
  if (kerr) return {0, kerr};
  return ReadId(*key, "ssh_key");
}

vardex::Error DigitalOceanClient::DestroyKey(uint64_t key_id) const {
  return NewRequest(*this, fmt::format("ssh_keys/{}/destroy", key_id), "").err;
}

// The four ids share one type, so a call with two of them swapped still compiles.
vardex::Result<uint64_t> DigitalOceanClient::CreateDroplet(const std::string& name, uint64_t size_id, uint64_t image_id,
                                                           uint64_t region_id, uint64_t key_id) const {
  auto [answer, err] = NewRequest(*this, "droplets/new",
                                  fmt::format("name={}&image_id={}&size_id={}&region_id={}&ssh_key_ids={}",
                                              QueryEscape(name), image_id, size_id, region_id, key_id));
  if (err) return {0, err};
  auto [droplet, derr] = ObjectMember(answer, "droplet");
  if (derr) return {0, derr};
  return ReadId(*droplet, "droplet");
}

vardex::Error DigitalOceanClient::DestroyDroplet(uint64_t droplet_id) const {
  return NewRequest(*this, fmt::format("droplets/{}/destroy", droplet_id), "").err;
}

vardex::Error DigitalOceanClient::PowerOffDroplet(uint64_t droplet_id) const {
  return NewRequest(*this, fmt::format("droplets/{}/power_off", droplet_id), "").err;
}

// Gives back no image id; Images() lists ids together with names.
vardex::Error DigitalOceanClient::CreateSnapshot(uint64_t droplet_id, const std::string& name) const {
  return NewRequest(*this, fmt::format("droplets/{}/snapshot", droplet_id), "name=" + QueryEscape(name)).err;
}

vardex::Result<std::vector<Image>> DigitalOceanClient::Images() const {
  auto [answer, err] = NewRequest(*this, "images", "");
  if (err) return {{}, err};
  ImagesResp resp;
  if (auto derr = confbind::Decode(answer, &resp)) return {{}, derr};
  return {std::move(resp.Images), nullptr};
}

vardex::Error DigitalOceanClient::DestroyImage(uint64_t image_id) const {
  return NewRequest(*this, fmt::format("images/{}/destroy", image_id), "").err;
}

vardex::Result<DropletState> DigitalOceanClient::DropletStatus(uint64_t droplet_id) const {
  auto [answer, err] = NewRequest(*this, fmt::format("droplets/{}", droplet_id), "");
  if (err) return {{}, err};
  auto [droplet, derr] = ObjectMember(answer, "droplet");
  if (derr) return {{}, derr};
  DropletState state;
  const vardex::Value* status = Member(*droplet, "status");
  // A missing status is an error, while an absent or null address is not and leaves IPAddress
  // empty.
  if (!status || !status->is_string())
    return {{}, vardex::MakeError("answer from DigitalOcean has no \"droplet\" status text")};
  state.Status = status->get<std::string>();
  const vardex::Value* ip = Member(*droplet, "ip_address");
  if (ip && !ip->is_null()) {
    if (!ip->is_string())
      return {{}, vardex::Errorf("answer from DigitalOcean has an \"ip_address\" that is no text: {}", Render(ip))};
    state.IPAddress = ip->get<std::string>();
    // It is dialled and logged: an IPv4 or IPv6 address and nothing else.
    unsigned char addr[sizeof(struct in6_addr)];
    const char* ip_text = state.IPAddress.c_str();
    bool is_ip = state.IPAddress.find('\0') == std::string::npos &&
                 (::inet_pton(AF_INET, ip_text, addr) == 1 || ::inet_pton(AF_INET6, ip_text, addr) == 1);
    // An empty text is accepted and means the same as no address.
    if (!state.IPAddress.empty() && !is_ip)
      return {{}, vardex::Errorf("answer from DigitalOcean has an invalid \"ip_address\": {}",
                                 text::Quote(state.IPAddress))};
  }
  return {std::move(state), nullptr};
}

}  // namespace digitalocean
