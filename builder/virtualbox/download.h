// One download with progress and cancellation, as the download steps use it.
#pragma once

#include "builder/common/download_step.h"

namespace virtualbox {

using common::DownloadJob;
using common::DownloadRequest;
using common::NewDownload;

}  // namespace virtualbox
