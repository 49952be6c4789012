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

  template <typename Int>
  void Integer(const pugi::xml_node& node, std::string_view path, Int& out) {
    std::string raw;
    Text(node, path, raw);
    auto text = TrimSpace(raw);
    if (text.empty()) return;
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      Fail(fmt::format("XML: cannot parse \"{}\" as an integer in <{}>", text, path));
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
    Fail(fmt::format("XML: cannot parse \"{}\" as a boolean in <{}>", text, path));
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
  r.Text(n, "groupId", g.Id);
  r.Text(n, "groupName", g.Name);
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
  r.Text(n, "instanceId", i.InstanceId);
  r.Text(n, "instanceType", i.InstanceType);
  r.Text(n, "imageId", i.ImageId);
  r.Text(n, "privateDnsName", i.PrivateDNSName);
  r.Text(n, "dnsName", i.DNSName);
  r.Text(n, "keyName", i.KeyName);
  r.Integer(n, "amiLaunchIndex", i.AMILaunchIndex);
  r.Text(n, "hypervisor", i.Hypervisor);
  r.Text(n, "virtualizationType", i.VirtType);
  r.Text(n, "monitoring>state", i.Monitoring);
  r.Text(n, "placement>availabilityZone", i.AvailZone);
  r.Text(n, "placement>groupName", i.PlacementGroupName);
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
  r.Text(n, "instanceId", c.InstanceId);
  Walk(n, "currentState", [&](const pugi::xml_node& s) { BindState(r, s, c.CurrentState); });
  Walk(n, "previousState", [&](const pugi::xml_node& s) { BindState(r, s, c.PreviousState); });
}

void BindBlockDevice(Reader& r, const pugi::xml_node& n, BlockDeviceMapping& b) {
  r.Text(n, "deviceName", b.DeviceName);
  r.Text(n, "virtualName", b.VirtualName);
  r.Text(n, "ebs>snapshotId", b.SnapshotId);
  r.Text(n, "ebs>volumeType", b.VolumeType);
  r.Integer(n, "ebs>volumeSize", b.VolumeSize);
  r.Bool(n, "ebs>deleteOnTermination", b.DeleteOnTermination);
  r.Integer(n, "ebs>iops", b.IOPS);
}

void BindImage(Reader& r, const pugi::xml_node& n, Image& i) {
  r.Text(n, "imageId", i.Id);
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
  r.Text(n, "kernelId", i.KernelId);
  r.Text(n, "ramdiskId", i.RamdiskId);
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
    r.Text(root, "keyName", out.KeyName);
    r.Text(root, "keyFingerprint", out.KeyFingerprint);
    r.Text(root, "keyMaterial", out.KeyMaterial);
  });
}

vardex::Error DecodeXml(std::string_view body, CreateSecurityGroupResp& out) {
  return Decode(body, [&](Reader& r, const pugi::xml_node& root) {
    r.Text(root, "groupId", out.Id);
    r.Text(root, "groupName", out.Name);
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
    r.Text(root, "imageId", out.ImageId);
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
