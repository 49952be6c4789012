#include "ec2/xml.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <functional>

#include "text/strings.h"

namespace ec2 {
namespace {

std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Calls fn for every element reached from parent along path ("a>b": element
// b inside element a), in document order.
void Walk(const pugi::xml_node& parent, std::string_view path, const std::function<void(const pugi::xml_node&)>& fn) {
  auto gt = path.find('>');
  std::string_view head = gt == std::string_view::npos ? path : path.substr(0, gt);
  for (auto child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || LocalName(child) != head) continue;
    if (gt == std::string_view::npos) {
      fn(child);
    } else {
      Walk(child, path.substr(gt + 1), fn);
    }
  }
}

// The character data directly inside an element (nested elements skipped).
std::string CharData(const pugi::xml_node& node) {
  std::string text;
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

// The documented forms of what an answer identifies; the answer's text
// reaches requests, log lines, messages and files (a box's Drifterfile).
enum class Form {
  kImage,      // ami-, aki- or ari- and letters or digits (real ids: hexadecimal)
  kInstance,   // i-...
  kGroup,      // sg-...
  kSnapshot,   // snap-...
  kKernel,     // aki-...
  kRamdisk,    // ari-...
  kName,       // key pair or group name: up to 255 printable ASCII characters
  kHost,       // a DNS name or an IP address
  kZone,       // an availability zone: lower-case letters, digits and "-"
};

bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool PrefixedId(std::string_view v, std::string_view prefix) {
  if (v.size() <= prefix.size() + 1 || v.size() > prefix.size() + 1 + 64) return false;
  if (v.substr(0, prefix.size()) != prefix || v[prefix.size()] != '-') return false;
  for (unsigned char c : v.substr(prefix.size() + 1))
    if (!IsAlnum(c)) return false;
  return true;
}

bool AllOf(std::string_view v, size_t max, bool (*ok)(unsigned char)) {
  if (v.empty() || v.size() > max) return false;
  for (unsigned char c : v)
    if (!ok(c)) return false;
  return true;
}

bool Matches(std::string_view v, Form form) {
  switch (form) {
    case Form::kImage:
      return PrefixedId(v, "ami") || PrefixedId(v, "aki") || PrefixedId(v, "ari");
    case Form::kInstance:
      return PrefixedId(v, "i");
    case Form::kGroup:
      return PrefixedId(v, "sg");
    case Form::kSnapshot:
      return PrefixedId(v, "snap");
    case Form::kKernel:
      return PrefixedId(v, "aki");
    case Form::kRamdisk:
      return PrefixedId(v, "ari");
    case Form::kName:
      return AllOf(v, 255, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
    case Form::kHost:
      return AllOf(v, 255, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':';
      });
    case Form::kZone:
      return AllOf(v, 64, [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  }
  return false;
}

// XML white space only.
std::string_view TrimSpace(std::string_view s) { return text::TrimSpace(s, " \t\r\n"); }

// Reads fields of one element; remembers the first conversion error.
class Reader {
 public:
  explicit Reader(vardex::Error* err) : err_(err) {}

  void Text(const pugi::xml_node& node, std::string_view path, std::string& out) {
    bool found = false;
    Walk(node, path, [&](const pugi::xml_node& n) {
      if (!found) out = CharData(n);
      found = true;
    });
  }

  // An identifier: absent or empty stays empty, anything else must have its
  // documented form.
  void Id(const pugi::xml_node& node, std::string_view path, std::string& out, Form form) {
    std::string value;
    Text(node, path, value);
    if (!value.empty() && !Matches(value, form)) {
      Fail(fmt::format("invalid {} in the EC2 answer: {}", path, text::Quote(value)));
      return;
    }
    out = std::move(value);
  }

  template <typename Int>
  void Integer(const pugi::xml_node& node, std::string_view path, Int& out) {
    std::string raw;
    Text(node, path, raw);
    auto text = TrimSpace(raw);
    if (text.empty()) return;
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      Fail(fmt::format("XML: cannot parse {} as an integer in <{}>", text::Quote(text), path));
      return;
    }
    out = value;
  }

  void Bool(const pugi::xml_node& node, std::string_view path, bool& out) {
    std::string raw;
    Text(node, path, raw);
    auto text = TrimSpace(raw);
    if (text.empty()) return;
    static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* t : kTrue)
      if (text == t) {
        out = true;
        return;
      }
    for (const char* f : kFalse)
      if (text == f) {
        out = false;
        return;
      }
    Fail(fmt::format("XML: cannot parse {} as a boolean in <{}>", text::Quote(text), path));
  }

  template <typename T, typename Fn>
  void List(const pugi::xml_node& node, std::string_view path, std::vector<T>& out, Fn bind) {
    Walk(node, path, [&](const pugi::xml_node& n) {
      T item{};
      bind(*this, n, item);
      out.push_back(std::move(item));
    });
  }

 private:
  void Fail(std::string text) {
    if (!*err_) *err_ = vardex::MakeError(std::move(text));
  }
  vardex::Error* err_;
};

void BindGroup(Reader& r, const pugi::xml_node& n, SecurityGroup& g) {
  r.Id(n, "groupId", g.Id, Form::kGroup);
  r.Id(n, "groupName", g.Name, Form::kName);
}

void BindState(Reader& r, const pugi::xml_node& n, InstanceState& s) {
  r.Integer(n, "code", s.Code);
  r.Text(n, "name", s.Name);
}

void BindTag(Reader& r, const pugi::xml_node& n, Tag& t) {
  r.Text(n, "key", t.Key);
  r.Text(n, "value", t.Value);
}

void BindInstance(Reader& r, const pugi::xml_node& n, Instance& i) {
  r.Id(n, "instanceId", i.InstanceId, Form::kInstance);
  r.Text(n, "instanceType", i.InstanceType);
  r.Id(n, "imageId", i.ImageId, Form::kImage);
  r.Id(n, "privateDnsName", i.PrivateDNSName, Form::kHost);
  r.Id(n, "dnsName", i.DNSName, Form::kHost);
  r.Id(n, "keyName", i.KeyName, Form::kName);
  r.Integer(n, "amiLaunchIndex", i.AMILaunchIndex);
  r.Text(n, "hypervisor", i.Hypervisor);
  r.Text(n, "virtualizationType", i.VirtType);
  r.Text(n, "monitoring>state", i.Monitoring);
  r.Id(n, "placement>availabilityZone", i.AvailZone, Form::kZone);
  r.Id(n, "placement>groupName", i.PlacementGroupName, Form::kName);
  Walk(n, "instanceState", [&](const pugi::xml_node& s) { BindState(r, s, i.State); });
  r.List(n, "tagSet>item", i.Tags, BindTag);
}

void BindReservation(Reader& r, const pugi::xml_node& n, Reservation& v) {
  r.Text(n, "reservationId", v.ReservationId);
  r.Text(n, "ownerId", v.OwnerId);
  r.Text(n, "requesterId", v.RequesterId);
  r.List(n, "groupSet>item", v.SecurityGroups, BindGroup);
  r.List(n, "instancesSet>item", v.Instances, BindInstance);
}

void BindStateChange(Reader& r, const pugi::xml_node& n, InstanceStateChange& c) {
  r.Id(n, "instanceId", c.InstanceId, Form::kInstance);
  Walk(n, "currentState", [&](const pugi::xml_node& s) { BindState(r, s, c.CurrentState); });
  Walk(n, "previousState", [&](const pugi::xml_node& s) { BindState(r, s, c.PreviousState); });
}

void BindBlockDevice(Reader& r, const pugi::xml_node& n, BlockDeviceMapping& b) {
  r.Text(n, "deviceName", b.DeviceName);
  r.Text(n, "virtualName", b.VirtualName);
  r.Id(n, "ebs>snapshotId", b.SnapshotId, Form::kSnapshot);
  r.Text(n, "ebs>volumeType", b.VolumeType);
  r.Integer(n, "ebs>volumeSize", b.VolumeSize);
  r.Bool(n, "ebs>deleteOnTermination", b.DeleteOnTermination);
  r.Integer(n, "ebs>iops", b.IOPS);
}

void BindImage(Reader& r, const pugi::xml_node& n, Image& i) {
  r.Id(n, "imageId", i.Id, Form::kImage);
  r.Text(n, "name", i.Name);
  r.Text(n, "description", i.Description);
  r.Text(n, "imageType", i.Type);
  r.Text(n, "imageState", i.State);
  r.Text(n, "imageLocation", i.Location);
  r.Bool(n, "isPublic", i.Public);
  r.Text(n, "architecture", i.Architecture);
  r.Text(n, "platform", i.Platform);
  // The service nests each code as productCodes>item>productCode.
  Walk(n, "productCodes>item>productCode", [&](const pugi::xml_node& c) { i.ProductCodes.push_back(CharData(c)); });
  r.Id(n, "kernelId", i.KernelId, Form::kKernel);
  r.Id(n, "ramdiskId", i.RamdiskId, Form::kRamdisk);
  r.Text(n, "stateReason", i.StateReason);
  r.Text(n, "imageOwnerId", i.OwnerId);
  r.Text(n, "imageOwnerAlias", i.OwnerAlias);
  r.Text(n, "rootDeviceType", i.RootDeviceType);
  r.Text(n, "rootDeviceName", i.RootDeviceName);
  r.Text(n, "virtualizationType", i.VirtualizationType);
  r.Text(n, "hypervisor", i.Hypervisor);
  r.List(n, "blockDeviceMapping>item", i.BlockDevices, BindBlockDevice);
}

// Parses the body and hands the root element to bind.
// With keep_partial, what was parsed before a syntax error is still bound.
vardex::Error Decode(std::string_view body, const std::function<void(Reader&, const pugi::xml_node&)>& bind,
                     bool keep_partial = false) {
  pugi::xml_document doc;
  auto result =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  vardex::Error err;
  if (!result) {
    err = vardex::Errorf("XML syntax error: {} (offset {})", result.description(), result.offset);
    if (!keep_partial) return err;
  }
  Reader reader(&err);
  if (doc.document_element()) bind(reader, doc.document_element());
  return err;
}

}  // namespace

vardex::Error DecodeXml(std::string_view body, SimpleResp& out) {
  return Decode(body, [&](Reader& r, const pugi::xml_node& root) {
    out.XMLName = std::string(LocalName(root));
    r.Text(root, "requestId", out.RequestId);
  });
}

vardex::Error DecodeXml(std::string_view body, CreateKeyPairResp& out) {
  return Decode(body, [&](Reader& r, const pugi::xml_node& root) {
    r.Text(root, "requestId", out.RequestId);
    r.Id(root, "keyName", out.KeyName, Form::kName);
    r.Text(root, "keyFingerprint", out.KeyFingerprint);
    r.Text(root, "keyMaterial", out.KeyMaterial);
  });
}

vardex::Error DecodeXml(std::string_view body, CreateSecurityGroupResp& out) {
  return Decode(body, [&](Reader& r, const pugi::xml_node& root) {
    r.Id(root, "groupId", out.Id, Form::kGroup);
    r.Id(root, "groupName", out.Name, Form::kName);
    r.Text(root, "requestId", out.RequestId);
  });
}

vardex::Error DecodeXml(std::string_view body, RunInstancesResp& out) {
  return Decode(body, [&](Reader& r, const pugi::xml_node& root) {
    r.Text(root, "requestId", out.RequestId);
    r.Text(root, "reservationId", out.ReservationId);
    r.Text(root, "ownerId", out.OwnerId);
    r.List(root, "groupSet>item", out.SecurityGroups, BindGroup);
    r.List(root, "instancesSet>item", out.Instances, BindInstance);
  });
}

vardex::Error DecodeXml(std::string_view body, InstancesResp& out) {
  return Decode(body, [&](Reader& r, const pugi::xml_node& root) {
    r.Text(root, "requestId", out.RequestId);
    r.List(root, "reservationSet>item", out.Reservations, BindReservation);
  });
}

template <typename Resp>
static vardex::Error DecodeStateChanges(std::string_view body, Resp& out) {
  return Decode(body, [&](Reader& r, const pugi::xml_node& root) {
    r.Text(root, "requestId", out.RequestId);
    r.List(root, "instancesSet>item", out.StateChanges, BindStateChange);
  });
}

vardex::Error DecodeXml(std::string_view body, StopInstanceResp& out) { return DecodeStateChanges(body, out); }
vardex::Error DecodeXml(std::string_view body, TerminateInstancesResp& out) { return DecodeStateChanges(body, out); }
vardex::Error DecodeXml(std::string_view body, StartInstanceResp& out) { return DecodeStateChanges(body, out); }

vardex::Error DecodeXml(std::string_view body, CreateImageResp& out) {
  return Decode(body, [&](Reader& r, const pugi::xml_node& root) {
    r.Text(root, "requestId", out.RequestId);
    r.Id(root, "imageId", out.ImageId, Form::kImage);
  });
}

vardex::Error DecodeXml(std::string_view body, ImagesResp& out) {
  return Decode(body, [&](Reader& r, const pugi::xml_node& root) {
    r.Text(root, "requestId", out.RequestId);
    r.List(root, "imagesSet>item", out.Images, BindImage);
  });
}

vardex::Error DecodeXml(std::string_view body, DeregisterImageResp& out) {
  return Decode(body, [&](Reader& r, const pugi::xml_node& root) {
    r.Text(root, "requestId", out.RequestId);
    r.Bool(root, "return", out.Return);
  });
}

vardex::Error DecodeXml(std::string_view body, XmlErrors& out) {
  return Decode(
      body,
      [&](Reader& r, const pugi::xml_node& root) {
        r.Text(root, "RequestID", out.RequestId);
        r.List(root, "Errors>Error", out.Errors, [](Reader& r, const pugi::xml_node& n, XmlErrorEntry& e) {
          r.Text(n, "Code", e.Code);
          r.Text(n, "Message", e.Message);
          r.Text(n, "RequestID", e.RequestId);
        });
      },
      /*keep_partial=*/true);
}

}  // namespace ec2
