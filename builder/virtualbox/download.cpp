#include "builder/virtualbox/download.h"

#include <memory>

#include "builder/common/download.h"

namespace virtualbox {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The shared download client behind the steps' interface.
class ClientDownload : public DownloadJob {
 public:
  explicit ClientDownload(const DownloadRequest& request) {
    auto cfg = std::make_shared<common::DownloadConfig>();
    cfg->Url = request.Url;
    cfg->TargetPath = request.TargetPath;
    if (!request.Hash.empty()) {
      cfg->Hash = common::Digest::New(request.Hash);
      cfg->Checksum = request.Checksum;
    }
    client_ = std::make_shared<common::DownloadClient>(cfg);
  }
  vardex::Result<std::string> Get() override { return client_->Get(); }
  unsigned PercentProgress() override { return client_->PercentProgress(); }
  void Cancel() override { client_->Cancel(); }

 private:
  std::shared_ptr<common::DownloadClient> client_;
};

}  // namespace

std::shared_ptr<DownloadJob> NewDownload(const DownloadRequest& request) {
  return std::make_shared<ClientDownload>(request);
}

vardex::Result<std::string> DecodeHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    char bad = hi < 0 ? hex[i] : hex[i + 1];
    if (hi < 0 || lo < 0) {
      return {"", vardex::Errorf("invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                                 std::string("'") + bad + "'")};
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  if (hex.size() % 2 != 0) return {"", vardex::MakeError("odd length hex string")};
  return {out, nullptr};
}

}  // namespace virtualbox
