// The EC2 Query API client: signature version 2 over HTTPS GET.
//
// A handle is cheap to copy and read-only once made; several threads may
// use it at once. Every request is independent (no connection is kept).
//
// Cancellation: a handle made with WithCancel(c) aborts its request that is
// under way as soon as c->Cancel() is called, and fails every later request
// at once; the error is an ec2::CancelledError (IsCancelled). Copies without
// the cancellation keep working, so a builder can give its steps' Run the
// cancellable handle and its clean-ups the plain one (WithCancel(nullptr)
// of the cancellable handle).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/aws.h"
#include "base/error.h"
#include "ec2/types.h"
#include "httpc/request.h"
#include "text/hex.h"

namespace ec2 {

// EC2 API version of every request.
inline constexpr std::string_view kApiVersion = "2011-12-15";

// Replaces every region's endpoint (a full URL, for tests through a plugin).
inline constexpr const char* kEndpointEnv = "VARDEX_EC2_ENDPOINT";

// Request parameters, name to value; std::map keeps byte order.
using Params = std::map<std::string, std::string>;

// The error of an EC2 error answer (the service's "Error" element).
class ApiError : public vardex::ErrorValue {
 public:
  int StatusCode = 0;     // HTTP status code
  std::string Code;       // EC2 error code, empty when the answer had none
  std::string Message;    // the service's message, else the HTTP status text
  std::string RequestId;  // "RequestID" of the answer
  // "message (code)", or the message alone without a code.
  std::string Error() const override;
};

// The EC2 error inside err, or null for any other error.
std::shared_ptr<const ApiError> AsApiError(const vardex::Error& err);

// A cancel switch shared by the handles made with EC2::WithCancel.
using Cancellation = httpc::Cancellation;

class CancelledError : public vardex::ErrorValue {
 public:
  std::string Error() const override { return "EC2 request cancelled"; }
};
bool IsCancelled(const vardex::Error& err);

// A request that failed before any of it was sent (name not resolved,
// connection or certificate refused): the service cannot have acted on it.
class NotSentError : public vardex::TextError {
 public:
  using TextError::TextError;
};
bool NotSent(const vardex::Error& err);

class EC2 {
 public:
  // Registers the secret key with the logger's mask. The endpoint is the
  // region's, or VARDEX_EC2_ENDPOINT when set; the CA file is SSL_CERT_FILE
  // when set, else the system's trust store.
  EC2(aws::Auth auth, aws::Region region);

  aws::Auth Auth;
  aws::Region Region;

  // Test seams.
  void SetEndpoint(std::string url) { endpoint_ = std::move(url); }
  const std::string& Endpoint() const { return endpoint_; }
  void SetCAFile(std::string path) { ca_file_ = std::move(path); }
  const std::string& CAFile() const { return ca_file_; }

  // A copy whose requests abort when cancel is cancelled (see the top).
  EC2 WithCancel(std::shared_ptr<Cancellation> cancel) const;

  // ---- actions; the answer is returned as received ----
  vardex::Result<CreateKeyPairResp> CreateKeyPair(const std::string& key_name) const;
  vardex::Result<SimpleResp> DeleteKeyPair(const std::string& key_name) const;
  vardex::Result<CreateSecurityGroupResp> CreateSecurityGroup(const std::string& name,
                                                              const std::string& description) const;
  vardex::Result<SimpleResp> AuthorizeSecurityGroup(const SecurityGroup& group, const std::vector<IPPerm>& perms) const;
  vardex::Result<SimpleResp> RevokeSecurityGroup(const SecurityGroup& group, const std::vector<IPPerm>& perms) const;
  // Sends only "GroupId" when the group has an Id, else "GroupName".
  vardex::Result<SimpleResp> DeleteSecurityGroup(const SecurityGroup& group) const;
  vardex::Result<RunInstancesResp> RunInstances(const ec2::RunInstances& options) const;
  vardex::Result<InstancesResp> Instances(const std::vector<std::string>& instance_ids,
                                          const Filter& filter = {}) const;
  vardex::Result<StartInstanceResp> StartInstances(const std::vector<std::string>& instance_ids) const;
  vardex::Result<StopInstanceResp> StopInstances(const std::vector<std::string>& instance_ids) const;
  vardex::Result<SimpleResp> RebootInstances(const std::vector<std::string>& instance_ids) const;
  vardex::Result<TerminateInstancesResp> TerminateInstances(const std::vector<std::string>& instance_ids) const;
  vardex::Result<CreateImageResp> CreateImage(const ec2::CreateImage& options) const;
  vardex::Result<ImagesResp> Images(const std::vector<std::string>& image_ids, const Filter& filter = {}) const;
  vardex::Result<DeregisterImageResp> DeregisterImage(const std::string& image_id) const;
  vardex::Result<SimpleResp> CreateTags(const std::vector<std::string>& resource_ids,
                                        const std::vector<Tag>& tags) const;

  // The transport: adds Version, Timestamp and the signature to params (in
  // place), sends them and returns the body of a 200 answer; any other
  // status gives an ApiError.
  vardex::Result<std::string> Query(Params& params) const;

 private:
  template <typename Resp>
  vardex::Result<Resp> Call(Params params) const;

  std::string endpoint_;
  std::string ca_file_;
  std::shared_ptr<Cancellation> cancel_;
};

// ---- building blocks, exposed for tests ----

// Adds AWSAccessKeyId, SignatureVersion, SignatureMethod and Signature.
void Sign(const aws::Auth& auth, std::string_view method, std::string_view path, Params& params, std::string_view host);
// The canonical query that is signed: aws::Encode on both sides.
std::string CanonicalQuery(const Params& params);
// The query string that is sent: query escaping (a blank becomes "+").
std::string QueryString(const Params& params);
using text::QueryEscape;
// 64 lower-case hexadecimal digits from the cryptographic random source.
vardex::Result<std::string> ClientToken();
// The ApiError of a non-200 answer.
std::shared_ptr<ApiError> BuildError(int status_code, std::string_view status_text, std::string_view body);

// Parameter lists: label.1, label.2, ...
void AddParamsList(Params& params, const std::string& label, const std::vector<std::string>& values);
void AddFilterParams(Params& params, const Filter& filter);

}  // namespace ec2
