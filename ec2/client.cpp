/*
 * Client for the EC2 Query API: each action turns its arguments into a flat map of named
 * parameters, which goes out as a signed GET request, and the XML answer is decoded into a
 * response type. Call works on its own copy of the map, Query stamps, signs and sends it and sorts
 * the outcome into a body or an error, and Call decodes the body. Parameters must be complete
 * before Sign runs, since a later change would no longer match the signature. Separate error types
 * mark requests that were cancelled, not sent or refused.
 */
#include "ec2/client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/log.h"
#include "ec2/xml.h"
#include "text/hex.h"
#include "text/strings.h"
#include "text/url.h"

namespace ec2 {

// Answers beyond this size are refused before they are stored.
constexpr size_t kMaxAnswerBytes = 64u << 20;

// Both come from the answer: shown with their control characters escaped.
std::string ApiError::Error() const {
  // Code is empty when the answer held no decodable error, and for redirects, which Query reports
  // with a status and a message alone.
  if (Code.empty()) return text::EscapeControls(Message);
  return fmt::format("{} ({})", text::EscapeControls(Message), text::EscapeControls(Code));
}

// Gives null both for another kind of error and for no error at all, since casting a null pointer
// yields null. The two tests below are false in those cases for the same reason.
std::shared_ptr<const ApiError> AsApiError(const vardex::Error& err) {
  return std::dynamic_pointer_cast<const ApiError>(err);
}

bool IsCancelled(const vardex::Error& err) { return std::dynamic_pointer_cast<const CancelledError>(err) != nullptr; }

// True just for failures marked as happening before the request went out, so repeating the call
// cannot perform the action twice. An ordinary transport error gives no such assurance.
bool NotSent(const vardex::Error& err) { return std::dynamic_pointer_cast<const NotSentError>(err) != nullptr; }

// ---- signing ----

std::string CanonicalQuery(const Params& params) {
  // This text is signed, not sent. Signature version 2 requires the names in byte order, and
  // nothing is sorted here, so that order has to come from iterating Params.
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += aws::Encode(name);
    out += '=';
    out += aws::Encode(value);
  }
  return out;
}

// This text is sent, Signature included. It uses QueryEscape where the signed form uses
// aws::Encode; both must decode to the same values, or the service would compute a different
// signature.
std::string QueryString(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

static std::string Base64(const unsigned char* data, size_t size) {
  // Four characters for each started group of three bytes: a 32-byte digest needs 4 * ((32 + 2) /
  // 3) = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator, and returns the length without it.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n);
  return out;
}

void Sign(const aws::Auth& auth, std::string_view method, std::string_view path, Params& params,
          std::string_view host) {
  // These fields are part of the signed text, so they go in before it is built, while Signature is
  // added last because it cannot cover itself. The host and path passed in must be those of the
  // real request, as the service recomputes the signature from what it receives.
  params["AWSAccessKeyId"] = auth.AccessKey;
  params["SignatureVersion"] = "2";
  params["SignatureMethod"] = "HmacSHA256";
  params.erase("Signature");  // a re-signed map must not sign its old signature
  std::string text = fmt::format("{}\n{}\n{}\n{}", method, host, path, CanonicalQuery(params));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  HMAC(EVP_sha256(), auth.SecretKey.data(), static_cast<int>(auth.SecretKey.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &digest_len);
  params["Signature"] = Base64(digest, digest_len);
}

vardex::Result<std::string> ClientToken() {
  unsigned char bytes[32];
  // RAND_bytes returns 1 on success; with any other result the buffer must not be used, so an
  // error is returned. The 32 bytes become 64 hex characters.
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return {"", vardex::MakeError("reading random bytes for a client token failed")};
  return {text::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)), nullptr};
}

std::shared_ptr<ApiError> BuildError(int status_code, std::string_view status_text, std::string_view body) {
  XmlErrors decoded;
  (void)DecodeXml(body, decoded);  // an undecodable body still yields the status
  auto err = std::make_shared<ApiError>();
  // Just the first listed error is kept. Without one, Code stays empty and the message falls back
  // to the status text, so a plain HTML error page still gives a readable error.
  if (!decoded.Errors.empty()) {
    err->Code = decoded.Errors.front().Code;
    err->Message = decoded.Errors.front().Message;
  }
  err->RequestId = decoded.RequestId;
  err->StatusCode = status_code;
  if (err->Message.empty()) err->Message = std::string(status_text);
  return err;
}

void AddParamsList(Params& params, const std::string& label, const std::vector<std::string>& values) {
  // EC2 numbers list members from 1: the label "InstanceId" with two ids gives InstanceId.1 and
  // InstanceId.2. An empty list adds nothing, so the parameter is absent.
  for (size_t i = 0; i < values.size(); ++i) params[fmt::format("{}.{}", label, i + 1)] = values[i];
}

void AddFilterParams(Params& params, const Filter& filter) {
  // n numbers the filters and m their values, both sent from 1. A first filter with two values
  // becomes Filter.1.Name, Filter.1.Value.1 and Filter.1.Value.2.
  size_t n = 0;
  for (const auto& [name, values] : filter.Values()) {
    ++n;
    params[fmt::format("Filter.{}.Name", n)] = name;
    for (size_t m = 0; m < values.size(); ++m) params[fmt::format("Filter.{}.Value.{}", n, m + 1)] = values[m];
  }
}

void Filter::Add(const std::string& name, const std::vector<std::string>& values) {
  // Adding the same name again extends its list and does not start a second filter. The lookup
  // creates the name even when values is empty.
  auto& list = values_[name];
  list.insert(list.end(), values.begin(), values.end());
}

// ---- transport ----

namespace {

std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // UTC, to agree with the literal Z in the format. gmtime_r fills the local struct, so requests
  // on several threads do not share a buffer as they would with gmtime.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One parse supplies both what is signed (host and path) and what is sent (base), which keeps the
// two in agreement.
struct UrlParts {
  std::string host;  // with the port when the URL writes one
  std::string path;
  std::string base;           // scheme, authority and path: the query follows
  std::string without_query;  // for error texts
};

vardex::Error ParseUrl(const std::string& endpoint, UrlParts& parts) {
  auto [url, err] = text::ParseUrl(endpoint);
  if (err) return err;
  // A text can parse as a URL and still name no host, and then there is nothing to sign or to
  // connect to.
  if (!url.HasAuthority || url.Host.empty()) return vardex::Errorf("parse \"{}\": no host in URL", endpoint);
  parts.host = url.Host;
  // An endpoint written without a path is requested as "/", and the signature has to cover that
  // same "/".
  parts.path = url.RawPath.empty() ? "/" : url.RawPath;
  parts.base = url.Scheme + "://" + (url.RawUserinfo.empty() ? "" : url.RawUserinfo + "@") + url.Host + parts.path;
  parts.without_query = text::RedactUrls(parts.base);
  return nullptr;
}

}  // namespace

EC2::EC2(aws::Auth auth, aws::Region region) : Auth(std::move(auth)), Region(std::move(region)) {
  // auth and region have been moved from by now, so the body must use the members Auth and Region.
  base::RegisterSecret(Auth.SecretKey);
  const char* endpoint = std::getenv(kEndpointEnv);
  // An unset or empty variable falls back to the region's endpoint. The environment is read here
  // once, so a later change does not affect this client or copies of it.
  endpoint_ = endpoint && *endpoint ? endpoint : Region.EC2Endpoint;
  ca_file_ = httpc::CAFileFromEnvironment();
}

EC2 EC2::WithCancel(std::shared_ptr<Cancellation> cancel) const {
  // The copy shares the Cancellation through its pointer, so one object can stop requests of
  // several clients. The client this is called on keeps its own setting.
  EC2 copy = *this;
  copy.cancel_ = std::move(cancel);
  return copy;
}

vardex::Result<std::string> EC2::Query(Params& params) const {
  // Version and Timestamp are set before Sign because they are signed too. The caller's map is
  // changed in place, and passing it again replaces the time and the signature.
  params["Version"] = std::string(kApiVersion);
  params["Timestamp"] = Rfc3339Now();
  UrlParts url;
  if (auto err = ParseUrl(endpoint_, url)) return {"", std::make_shared<NotSentError>(err->Error())};
  Sign(Auth, "GET", url.path, params, url.host);
  // A client that is already cancelled starts no transfer. Cancelling during the transfer is
  // reported by httpc::Get, which is handed the same object.
  if (cancel_ && cancel_->Cancelled()) return {"", std::make_shared<CancelledError>()};

  // Appended as it is: the escapes go out upper-case, as the signed
  // canonical query has them.
  std::string full = url.base + "?" + QueryString(params);
  httpc::Options options;
  options.ca_file = ca_file_;
  options.protocols = "http,https";
  // A redirect would carry the signed query, access key included, to
  // wherever it points.
  options.follow_redirects = false;
  options.http_1_1 = true;
  options.max_body_bytes = kMaxAnswerBytes;
  httpc::Answer answer = httpc::Get(full, options, cancel_.get());
  switch (answer.outcome) {
    case httpc::Outcome::kComplete:
      break;
    case httpc::Outcome::kNoHandle:
      return {"", std::make_shared<NotSentError>("out of memory starting an EC2 request")};
    case httpc::Outcome::kCancelled:
      return {"", std::make_shared<CancelledError>()};
    // The request has gone out and may have taken effect, so this is not a NotSentError. The limit
    // is 64 << 20 = 67108864 bytes. The message shows the URL without its query, which holds the
    // access key id and the signature.
    case httpc::Outcome::kTooLarge:
      return {"", vardex::Errorf("Get \"{}\": answer larger than {} bytes", url.without_query, kMaxAnswerBytes)};
    default: {
      std::string message = fmt::format("Get \"{}\": {}", url.without_query, text::EscapeControls(answer.error));
      // The sent flag decides what a caller may conclude: without it the action cannot have
      // happened, with it the service may have acted although no usable answer came back.
      if (!answer.sent) return {"", std::make_shared<NotSentError>(std::move(message))};
      return {"", vardex::MakeError(std::move(message))};
    }
  }
  // With redirects not followed, a 3xx answer arrives here as a completed one. It bypasses
  // BuildError so that the message can name the target. An empty status text is replaced by the
  // number, for example "301".
  if (answer.status >= 300 && answer.status < 400) {
    auto err = std::make_shared<ApiError>();
    err->StatusCode = static_cast<int>(answer.status);
    std::string status_text = text::EscapeControls(answer.status_text.empty() ? std::to_string(answer.status)
                                                                               : answer.status_text);
    err->Message = answer.redirect_url.empty() ? fmt::format("{}: redirect not followed", status_text)
                                               : fmt::format("{}: redirect to {} not followed", status_text,
                                                             httpc::ShownRedirectTarget(answer.redirect_url));
    return {"", err};
  }
  // Success means exactly 200; another 2xx status, such as 204, also becomes an ApiError.
  if (answer.status != 200) {
    std::string status_text = answer.status_text.empty() ? std::to_string(answer.status) : answer.status_text;
    return {"", BuildError(static_cast<int>(answer.status), status_text, answer.body)};
  }
  return {std::move(answer.body), nullptr};
}

template <typename Resp>
vardex::Result<Resp> EC2::Call(Params params) const {
  // Query writes the signing fields into params, which is this call's own copy, so a map held by
  // the caller stays as it was.
  auto [body, err] = Query(params);
  if (err) return {Resp{}, err};
  Resp resp;
  // The service has already answered 200 at this point, so the action may have been carried out
  // even though an error is returned. The partly filled response is dropped in favour of an empty
  // one.
  if (auto decode_err = DecodeXml(body, resp)) return {Resp{}, decode_err};
  return {std::move(resp), nullptr};
}

// ---- actions ----

namespace {

void AddGroupRef(Params& params, const SecurityGroup& group) {
  // The id wins when both are set, and just one of the two is sent.
  if (!group.Id.empty()) {
    params["GroupId"] = group.Id;
  } else {
    params["GroupName"] = group.Name;
  }
}

Params AuthOrRevoke(const std::string& action, const SecurityGroup& group, const std::vector<IPPerm>& perms) {
  Params params{{"Action", action}};
  AddGroupRef(params, group);
  for (size_t i = 0; i < perms.size(); ++i) {
    const IPPerm& perm = perms[i];
    // Indexes are nested and start at 1: the first source group of the second permission gets the
    // prefix IpPermissions.2.Groups.1. Authorising and revoking share this layout and differ in
    // the action name alone.
    std::string prefix = fmt::format("IpPermissions.{}", i + 1);
    params[prefix + ".IpProtocol"] = perm.Protocol;
    params[prefix + ".FromPort"] = std::to_string(perm.FromPort);
    params[prefix + ".ToPort"] = std::to_string(perm.ToPort);
    for (size_t j = 0; j < perm.SourceIPs.size(); ++j)
      params[fmt::format("{}.IpRanges.{}.CidrIp", prefix, j + 1)] = perm.SourceIPs[j];
    for (size_t j = 0; j < perm.SourceGroups.size(); ++j) {
      const UserSecurityGroup& g = perm.SourceGroups[j];
      std::string gp = fmt::format("{}.Groups.{}", prefix, j + 1);
      // An unknown owner is left out and not sent as an empty UserId.
      if (!g.OwnerId.empty()) params[gp + ".UserId"] = g.OwnerId;
      if (!g.Id.empty()) {
        params[gp + ".GroupId"] = g.Id;
      } else {
        params[gp + ".GroupName"] = g.Name;
      }
    }
  }
  return params;
}

Params WithIds(const std::string& action, const std::string& label, const std::vector<std::string>& ids) {
  Params params{{"Action", action}};
  AddParamsList(params, label, ids);
  return params;
}

}  // namespace

vardex::Result<CreateKeyPairResp> EC2::CreateKeyPair(const std::string& key_name) const {
  auto result = Call<CreateKeyPairResp>({{"Action", "CreateKeyPair"}, {"KeyName", key_name}});
  if (!result.err) result.value.KeyFingerprint = std::string(text::TrimSpace(result.value.KeyFingerprint));
  return result;
}

vardex::Result<SimpleResp> EC2::DeleteKeyPair(const std::string& key_name) const {
  return Call<SimpleResp>({{"Action", "DeleteKeyPair"}, {"KeyName", key_name}});
}

vardex::Result<CreateSecurityGroupResp> EC2::CreateSecurityGroup(const std::string& name,
                                                                 const std::string& description) const {
  auto result = Call<CreateSecurityGroupResp>(
      {{"Action", "CreateSecurityGroup"}, {"GroupName", name}, {"GroupDescription", description}});
  // The name is taken from the argument, not from the answer, and set on success only.
  if (!result.err) result.value.Name = name;
  return result;
}

vardex::Result<SimpleResp> EC2::AuthorizeSecurityGroup(const SecurityGroup& group,
                                                       const std::vector<IPPerm>& perms) const {
  return Call<SimpleResp>(AuthOrRevoke("AuthorizeSecurityGroupIngress", group, perms));
}

vardex::Result<SimpleResp> EC2::RevokeSecurityGroup(const SecurityGroup& group,
                                                    const std::vector<IPPerm>& perms) const {
  return Call<SimpleResp>(AuthOrRevoke("RevokeSecurityGroupIngress", group, perms));
}

vardex::Result<SimpleResp> EC2::DeleteSecurityGroup(const SecurityGroup& group) const {
  Params params{{"Action", "DeleteSecurityGroup"}};
  AddGroupRef(params, group);
  return Call<SimpleResp>(std::move(params));
}

// The parameter type is written ec2::RunInstances because inside the class the bare name means
// this method.
vardex::Result<RunInstancesResp> EC2::RunInstances(const ec2::RunInstances& options) const {
  Params params{{"Action", "RunInstances"}, {"ImageId", options.ImageId}, {"InstanceType", options.InstanceType}};
  int min = options.MinCount, max = options.MaxCount;
  // Zero stands for "not given": 0 and 0 ask for one instance, and 3 and 0 for exactly three.
  if (min == 0 && max == 0) {
    min = max = 1;
  } else if (max == 0) {
    max = min;
  }
  params["MinCount"] = std::to_string(min);
  params["MaxCount"] = std::to_string(max);
  // Ids and names are numbered separately. Groups with id A, name b and id C become
  // SecurityGroupId.1 = A, SecurityGroup.1 = b and SecurityGroupId.2 = C; a shared counter would
  // leave gaps in both lists.
  int by_id = 0, by_name = 0;
  for (const SecurityGroup& g : options.SecurityGroups) {
    if (!g.Id.empty()) {
      params[fmt::format("SecurityGroupId.{}", ++by_id)] = g.Id;
    } else {
      params[fmt::format("SecurityGroup.{}", ++by_name)] = g.Name;
    }
  }
  // EC2 treats launches with the same token as one launch, so a caller that may repeat a launch
  // has to pass its own. A generated token is new on each call and is not handed back, so it does
  // not link two calls.
  if (!options.ClientToken.empty()) {
    params["ClientToken"] = options.ClientToken;
  } else {
    auto [token, token_err] = ClientToken();
    if (token_err) return {RunInstancesResp{}, token_err};
    params["ClientToken"] = token;
  }
  // An empty string leaves the parameter out, so that the service applies its own default and does
  // not receive an empty value.
  auto set_if = [&](const char* name, const std::string& value) {
    if (!value.empty()) params[name] = value;
  };
  set_if("KeyName", options.KeyName);
  set_if("KernelId", options.KernelId);
  set_if("RamdiskId", options.RamdiskId);
  // The Query API expects user data in Base64, so the raw bytes are encoded before they are signed
  // and escaped.
  if (!options.UserData.empty())
    params["UserData"] =
        Base64(reinterpret_cast<const unsigned char*>(options.UserData.data()), options.UserData.size());
  set_if("Placement.AvailabilityZone", options.AvailZone);
  set_if("Placement.GroupName", options.PlacementGroupName);
  if (options.Monitoring) params["Monitoring.Enabled"] = "true";
  set_if("SubnetId", options.SubnetId);
  if (options.DisableAPITermination) params["DisableApiTermination"] = "true";
  set_if("InstanceInitiatedShutdownBehavior", options.ShutdownBehavior);
  set_if("PrivateIpAddress", options.PrivateIPAddress);
  return Call<RunInstancesResp>(std::move(params));
}

vardex::Result<InstancesResp> EC2::Instances(const std::vector<std::string>& instance_ids, const Filter& filter) const {
  // Ids and filter narrow the listing together. With both empty no selection is sent, and EC2
  // describes all instances it can show for the account in that region.
  Params params = WithIds("DescribeInstances", "InstanceId", instance_ids);
  AddFilterParams(params, filter);
  return Call<InstancesResp>(std::move(params));
}

vardex::Result<StartInstanceResp> EC2::StartInstances(const std::vector<std::string>& instance_ids) const {
  return Call<StartInstanceResp>(WithIds("StartInstances", "InstanceId", instance_ids));
}

vardex::Result<StopInstanceResp> EC2::StopInstances(const std::vector<std::string>& instance_ids) const {
  return Call<StopInstanceResp>(WithIds("StopInstances", "InstanceId", instance_ids));
}

vardex::Result<SimpleResp> EC2::RebootInstances(const std::vector<std::string>& instance_ids) const {
  return Call<SimpleResp>(WithIds("RebootInstances", "InstanceId", instance_ids));
}

vardex::Result<TerminateInstancesResp> EC2::TerminateInstances(const std::vector<std::string>& instance_ids) const {
  return Call<TerminateInstancesResp>(WithIds("TerminateInstances", "InstanceId", instance_ids));
}

vardex::Result<CreateImageResp> EC2::CreateImage(const ec2::CreateImage& options) const {
  return Call<CreateImageResp>({{"Action", "CreateImage"}, {"InstanceId", options.InstanceId}, {"Name", options.Name}});
}

vardex::Result<ImagesResp> EC2::Images(const std::vector<std::string>& image_ids, const Filter& filter) const {
  // Without ids or a filter the listing also takes in public images, so the answer can be very
  // large.
  Params params = WithIds("DescribeImages", "ImageId", image_ids);
  AddFilterParams(params, filter);
  return Call<ImagesResp>(std::move(params));
}

vardex::Result<DeregisterImageResp> EC2::DeregisterImage(const std::string& image_id) const {
  return Call<DeregisterImageResp>({{"Action", "DeregisterImage"}, {"ImageId", image_id}});
}

vardex::Result<SimpleResp> EC2::CreateTags(const std::vector<std::string>& resource_ids,
                                           const std::vector<Tag>& tags) const {
  Params params = WithIds("CreateTags", "ResourceId", resource_ids);
  // Each tag is applied to each listed resource. A key and its value are paired by number alone,
  // as in Tag.1.Key and Tag.1.Value, so both lines must use the same index.
  for (size_t i = 0; i < tags.size(); ++i) {
    params[fmt::format("Tag.{}.Key", i + 1)] = tags[i].Key;
    params[fmt::format("Tag.{}.Value", i + 1)] = tags[i].Value;
  }
  return Call<SimpleResp>(std::move(params));
}

}  // namespace ec2
