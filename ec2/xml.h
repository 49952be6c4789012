// Binding of EC2 answers: elements are matched by local name (namespace
// prefixes ignored) along each field's path; unknown elements are skipped
// and the root element's name is not checked. A body that is not
// well-formed XML, or a number or boolean that does not parse, is an error.
#pragma once

#include <string_view>

#include "base/error.h"
#include "ec2/types.h"

namespace ec2 {

vardex::Error DecodeXml(std::string_view body, SimpleResp& out);
vardex::Error DecodeXml(std::string_view body, CreateKeyPairResp& out);
vardex::Error DecodeXml(std::string_view body, CreateSecurityGroupResp& out);
vardex::Error DecodeXml(std::string_view body, RunInstancesResp& out);
vardex::Error DecodeXml(std::string_view body, InstancesResp& out);
vardex::Error DecodeXml(std::string_view body, StopInstanceResp& out);
vardex::Error DecodeXml(std::string_view body, TerminateInstancesResp& out);
vardex::Error DecodeXml(std::string_view body, StartInstanceResp& out);
vardex::Error DecodeXml(std::string_view body, CreateImageResp& out);
vardex::Error DecodeXml(std::string_view body, ImagesResp& out);
vardex::Error DecodeXml(std::string_view body, DeregisterImageResp& out);

// The error answer: the top-level RequestID and each Errors>Error.
struct XmlErrorEntry {
  std::string Code;
  std::string Message;
  std::string RequestId;
};
struct XmlErrors {
  std::string RequestId;
  std::vector<XmlErrorEntry> Errors;
};
// Fills what it can; the record keeps what was read before a failure.
vardex::Error DecodeXml(std::string_view body, XmlErrors& out);

}  // namespace ec2
