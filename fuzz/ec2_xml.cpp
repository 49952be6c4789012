// EC2 answers: the bytes decoded as each kind of answer and as an error list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ec2/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  {
    ec2::SimpleResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::CreateKeyPairResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::CreateSecurityGroupResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::RunInstancesResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::InstancesResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::StopInstanceResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::TerminateInstancesResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::StartInstanceResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::CreateImageResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::ImagesResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::DeregisterImageResp r;
    (void)ec2::DecodeXml(body, r);
  }
  {
    ec2::XmlErrors r;
    (void)ec2::DecodeXml(body, r);
  }
  return 0;
}
