/*
 * Adapts common::DownloadClient to the DownloadJob interface: the request is copied into a client
 * configuration, and the job's calls are then forwarded to that client.
 */
#include "builder/virtualbox/download.h"

#include <memory>

#include "builder/common/download.h"

namespace virtualbox {
namespace {

// The shared download client behind the steps' interface.
class ClientDownload : public DownloadJob {
 public:
  explicit ClientDownload(const DownloadRequest& request) {
    auto cfg = std::make_shared<common::DownloadConfig>();
    cfg->Url = request.Url;
    cfg->TargetPath = request.TargetPath;
    // A Checksum that comes without a Hash is not passed on; both settings then keep their
    // defaults.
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

}  // namespace virtualbox
