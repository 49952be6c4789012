// The guest-additions and ISO downloads through the host's cache, and the
// version and guest-additions uploads.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "builder/virtualbox/download.h"
#include "builder/virtualbox/state_keys.h"
#include "builder/virtualbox/steps.h"
#include "text/hex.h"
#include "text/strings.h"
#include "text/template.h"

namespace virtualbox {
namespace {

// Installed versions whose guest additions were never published.
const std::map<std::string, std::string>& additionsVersionMap() {
  static const std::map<std::string, std::string> table = {
      {"4.2.1", "4.2.0"},
      {"4.1.23", "4.1.22"},
  };
  return table;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return dir && *dir ? dir : "/tmp";
}

using Outcome = common::DownloadOutcome;

Outcome RunDownload(const std::shared_ptr<DownloadJob>& job, const stagerun::Bag& state,
                    const std::function<void()>& before_get = nullptr) {
  auto ui = BagUi(state);
  // Adds the progress messages shared by the downloads of the guest additions step. The callback
  // holds its own copy of ui.
  return common::RunDownload(
      job, state, ui, [ui](unsigned percent) { ui->Message(fmt::format("Download progress: {}%", percent)); },
      before_get);
}

// Formats the fields for the log, so that a and b come out as []string{"a", "b"} and the field
// boundaries stay visible.
std::string GoStrings(const std::vector<std::string>& parts) {
  std::string out = "[]string{";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + text::Quote(parts[i]);
  return out + "}";
}

// Splits on runs of whitespace, so repeated blanks give no empty fields and a blank line gives an
// empty list.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

// Returns the first field of the first line that has exactly two fields and whose second ends with
// file, or an empty string if no line does. Matching the end lets a name with a leading '*' pass,
// as checksum lists write it for binary mode: "ab12 *x.iso" yields ab12 for x.iso.
std::string guestAdditionsChecksum(const std::string& list, const std::string& file) {
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    auto parts = Fields(line);
    base::Logf("Checksum file parts: {}", GoStrings(parts));
    if (parts.size() == 2 && parts[1].ends_with(file)) {
      base::Logf("Guest additions checksum: {}", parts[0]);
      return parts[0];
    }
  }
  return "";
}

// The override counts when it is set and not empty. Trailing slashes are dropped because callers
// join the path with a slash of their own.
std::string DownloadBaseURL() {
  const char* env = std::getenv("VARDEX_VIRTUALBOX_DOWNLOAD_URL");
  std::string base = env && *env ? env : "https://download.virtualbox.org";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Works in two stages: it fetches the checksum list to a temporary file and finds the digest of
// the wanted ISO there, then downloads the ISO with that digest. Without a matching line in the
// list, the ISO download does not start.
stagerun::StepAction stepDownloadGuestAdditions::Run(const stagerun::Bag& state) {
  auto driver = BagDriver(state);
  auto ui = BagUi(state);
  auto cache = state->Lookup(kCache).value_or(nullptr);

  auto [installed, verr] = driver->Version();
  if (verr)
    return Store(state, vardex::Errorf("Error reading version for guest additions download: {}", verr->Error()));
  std::string version = installed;
  // The replaced version goes into the list's URL, the ISO's file name and the ISO's URL alike.
  // With 4.2.1 installed, the step asks for VBoxGuestAdditions_4.2.0.iso in the 4.2.0 directory.
  if (auto it = additionsVersionMap().find(version); it != additionsVersionMap().end()) {
    base::Logf("Rewriting guest additions version: {} to {}", version, it->second);
    version = it->second;
  }

  std::string base = DownloadBaseURL();
  std::string sums_url = fmt::format("{}/virtualbox/{}/SHA256SUMS", base, version);
  std::string tmpl = TempDir() + "/vardexXXXXXX";
  // mkstemp writes the chosen name over the X's in tmpl and creates the file. The descriptor is
  // closed at once, since the download is given the path.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return Store(state, vardex::Errorf("Failed creating temporary file to store guest addition checksums: {}",
                                       std::strerror(errno)));
  }
  ::close(fd);
  // Deletes the temporary list on each return below, the error returns included. It is set up
  // after mkstemp succeeds, when tmpl holds the real name.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_sums{tmpl};

  base::Logf("Downloading guest addition checksums: {}", sums_url);
  // Taken as it arrives: the list carries no digest of its own.
  DownloadRequest sums_request{sums_url, tmpl, "", ""};
  Outcome sums = RunDownload(NewDownload(sums_request), state);
  if (sums.err) return Store(state, vardex::Errorf("Error downloading: {}", sums.err->Error()));
  // A halt can come without an error; the step then stops with no message of its own.
  if (sums.action == stagerun::StepHalt) return stagerun::StepHalt;

  // Reads from the path the outcome reports, not from tmpl.
  std::ifstream in(sums.path, std::ios::binary);
  if (!in) {
    return Store(
        state, vardex::Errorf("Error opening guest addition checksums: open {}: {}", sums.path, std::strerror(errno)));
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string file = fmt::format("VBoxGuestAdditions_{}.iso", version);
  std::string checksum = guestAdditionsChecksum(content, file);
  if (checksum.empty()) return Store(state, vardex::Errorf("The checksum for the file '{}' could not be found.", file));
  // The list holds the digest as hex text, and the request takes it as raw bytes: "ab12" becomes
  // the two bytes 0xab and 0x12.
  auto [digest, herr] = text::HexDecode(checksum);
  if (herr) return Store(state, vardex::Errorf("Couldn't decode checksum into bytes: {}", checksum));

  std::string url = fmt::format("{}/virtualbox/{}/{}", base, version, file);
  base::Logf("Guest additions URL: {}", url);
  // Lives until Run returns, so it spans the whole ISO download. It also supplies the target path,
  // and its error must be checked before that path is used.
  common::CacheLock lock(cache, url, "guest additions ISO");
  if (auto err = lock.Err()) return Store(state, vardex::Errorf("Error downloading: {}", err->Error()));

  ui->Say("Downloading VirtualBox guest additions. Progress will be shown periodically.");
  DownloadRequest request{url, lock.Target(), "sha256", digest};
  Outcome iso = RunDownload(NewDownload(request), state);
  // Stored before the error check, so the key is set however the download ended. After a halt it
  // holds an empty string rather than a path.
  state->Put(kGuestAdditionsPath, iso.action == stagerun::StepHalt ? std::string() : iso.path);
  if (iso.err) return Store(state, vardex::Errorf("Error downloading: {}", iso.err->Error()));
  return iso.action;
}

// Fetches the ISO through the cache and then copies it to a directory of this build. The virtual
// machine is given the copy, so the cached file is not the one attached.
stagerun::StepAction stepDownloadISO::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  auto cache = state->Lookup(kCache).value_or(nullptr);

  // lock stays in scope until Run returns, so it outlives the copy made from got.path below.
  auto [lock, got] = common::DownloadISO(state, ui, cache, cfg->ISOUrl, cfg->ISOMD5, [ui](unsigned percent) {
    ui->Message(fmt::format("Download progress: {}%", percent));
  });
  if (got.err) return Fail(state, got.err);
  if (got.action == stagerun::StepHalt) return stagerun::StepHalt;

  std::string tmpl = TempDir() + "/vardexXXXXXX";
  if (!::mkdtemp(tmpl.data())) return Store(state, vardex::Errorf("Error copying ISO: {}", std::strerror(errno)));
  // Recorded before the copy starts, so Cleanup removes the directory even if copying fails
  // halfway.
  isoCopyDir_ = tmpl;
  std::string copy = (std::filesystem::path(isoCopyDir_) / "image.iso").string();
  std::error_code ec;
  // This overload reports failure through ec instead of throwing, which lets the step turn it into
  // a build error.
  std::filesystem::copy_file(got.path, copy, ec);
  if (ec) return Store(state, vardex::Errorf("Error copying ISO: {}", ec.message()));

  base::Logf("Path to ISO on disk: {}", got.path);
  // stepAttachISO reads this key, and the file has to exist for as long as the drive refers to it.
  state->Put(kISOPath, copy);
  return stagerun::StepContinue;
}

void stepDownloadISO::Cleanup(const stagerun::Bag&) {
  // Empty means that Run ended before it had a directory, so there is nothing to remove.
  if (isoCopyDir_.empty()) return;
  std::error_code ec;
  // A failed removal is ignored and does not change the result of the build.
  std::filesystem::remove_all(isoCopyDir_, ec);
}

stagerun::StepAction stepUploadVersion::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto comm = state->Lookup(kCommunicator).value_or(nullptr);
  auto [version, err] = BagDriver(state)->Version();
  if (err) return Store(state, vardex::Errorf("Error reading version for metadata upload: {}", err->Error()));
  BagUi(state)->Say(fmt::format("Uploading VirtualBox version info ({})", version));
  // The upload reads straight from the version string; this step writes no file on the host.
  if (auto uerr = comm->Upload(cfg->VBoxVersionFile, std::make_shared<vardex::StringSource>(version))) {
    return Store(state, vardex::Errorf("Error uploading VirtualBox version: {}", uerr->Error()));
  }
  return stagerun::StepContinue;
}

stagerun::StepAction stepUploadGuestAdditions::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto comm = state->Lookup(kCommunicator).value_or(nullptr);
  auto [version, err] = BagDriver(state)->Version();
  if (err) return Store(state, vardex::Errorf("Error reading version for guest additions upload: {}", err->Error()));
  // The path comes from stepDownloadGuestAdditions, which must run earlier. The ISO is opened
  // before the target path is rendered, so a file that can't be opened is reported first.
  auto [source, oerr] = vardex::FileSource::Open(BagValue(state, kGuestAdditionsPath));
  if (oerr) return Store(state, vardex::Errorf("Error opening guest additions ISO: {}", oerr->Error()));
  // Version is the installed version as the driver reports it, without the rewriting done for the
  // download.
  auto [path, terr] = text::Render("path", cfg->GuestAdditionsPath, vardex::Value{{"Version", version}});
  if (terr) return Store(state, vardex::Errorf("Error preparing guest additions path: {}", terr->Error()));
  BagUi(state)->Say("Uploading VirtualBox guest additions ISO...");
  if (auto uerr = comm->Upload(path, source)) {
    return Store(state, vardex::Errorf("Error uploading guest additions: {}", uerr->Error()));
  }
  return stagerun::StepContinue;
}

}  // namespace virtualbox
