/*
 * Checks the settings of an ISO build and brings iso_md5 and iso_url into a normal form in place.
 * Problems are collected in errs instead of ending the run, so a user sees them together.
 * CheckISOBasics hands the URL to CheckISOUrl, which parses it through ParseISOUrl and writes the
 * rendered text back while errs is still empty.
 */
#include "builder/common/iso_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "builder/common/config_checks.h"
#include "text/url.h"

namespace common {
namespace {

struct ParsedUrl {
  std::string scheme;  // lower case; "file" when the text had none
  std::string path;    // the decoded path of a file URL
  std::string rendered;
};

vardex::Result<ParsedUrl> ParseISOUrl(const std::string& text) {
  auto [url, err] = text::ParseUrl(text);
  if (err) return {{}, err};
  // The logger masks it wherever else it might turn up.
  if (url.HasPassword) {
    base::RegisterSecret(url.Password);
    // The password is registered decoded and as typed: for user:p%40ss both p@ss and p%40ss are
    // masked.
    base::RegisterSecret(url.RawUserinfo.substr(url.RawUserinfo.find(':') + 1));
  }
  ParsedUrl parsed;
  parsed.path = url.Path;
  if (url.Scheme.empty()) {
    parsed.scheme = "file";
    // A relative path would read back with its first segment as the host.
    std::string absolute = url.Path;
    if (!absolute.empty() && absolute[0] != '/') {
      std::error_code ec;
      // With /w as the working directory, a/../b.iso becomes /w/b.iso.
      absolute = std::filesystem::absolute(url.Path, ec).lexically_normal().string();
    }
    parsed.rendered = text::FileUrl(absolute);
    return {parsed, nullptr};
  }
  parsed.scheme = url.Scheme;
  parsed.rendered = url.String();
  return {parsed, nullptr};
}

}  // namespace

void CheckISOBasics(uint64_t http_port_min, uint64_t http_port_max, std::string& iso_md5, std::string& iso_url,
                    const std::string& output_dir, std::vector<vardex::Error>& errs) {
  CheckPortRange(http_port_min, http_port_max, "http_port_min", "http_port_max", errs);

  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 can be as plain char.
  if (iso_md5.empty())
    errs.push_back(vardex::MakeError("Due to large file sizes, an iso_md5 is required"));
  else
    std::transform(iso_md5.begin(), iso_md5.end(), iso_md5.begin(), [](unsigned char c) { return std::tolower(c); });

  CheckISOUrl(iso_url, errs);

  struct stat st {};
  if (::lstat(output_dir.c_str(), &st) == 0) {
    errs.push_back(vardex::MakeError("Output directory already exists. It must not exist."));
  }
}

void CheckISOUrl(std::string& url, std::vector<vardex::Error>& errs) {
  if (url.empty()) {
    errs.push_back(vardex::MakeError("An iso_url must be specified."));
    return;
  }
  auto [parsed, err] = ParseISOUrl(url);
  if (err) {
    // Redacted here because a failed parse returns before the password is registered with the
    // logger, and the error may quote the URL.
    errs.push_back(vardex::Errorf("iso_url is not a valid URL: {}", text::RedactUrls(err->Error())));
    return;
  }
  if (parsed.scheme == "file") {
    struct stat st {};
    if (::stat(parsed.path.c_str(), &st) != 0) {
      errs.push_back(vardex::Errorf("iso_url points to bad file: stat {}: {}", parsed.path, std::strerror(errno)));
    }
  } else if (parsed.scheme != "http" && parsed.scheme != "https") {
    errs.push_back(vardex::Errorf("Unsupported URL scheme in iso_url: {}", parsed.scheme));
  }
  if (errs.empty()) url = parsed.rendered;
}

}  // namespace common
