#include "builder/common/iso_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

namespace common {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The scheme of a URL text ("" without one); Go-style: a letter, then
// letters, digits, "+", "-" or ".", ended by a colon.
std::string SchemeOf(const std::string& url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (size_t i = 1; i < url.size(); ++i) {
    unsigned char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

vardex::Result<std::string> Unescape(const std::string& url, const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() + 0 || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return {"", vardex::Errorf("parse \"{}\": invalid URL escape \"{}\"", url, s.substr(i, 3))};
    }
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return {out, nullptr};
}

std::string EscapePath(const std::string& path) {
  static const std::string keep = "-._~/!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct ParsedUrl {
  std::string scheme;  // lower case; "file" when the text had none
  std::string path;    // the decoded path of a file URL
  std::string rendered;
};

vardex::Result<ParsedUrl> ParseIsoUrl(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return {{}, vardex::Errorf("parse \"{}\": net/url: invalid control character in URL", url)};
  }
  ParsedUrl parsed;
  std::string scheme = SchemeOf(url);
  if (scheme.empty()) {
    if (url.find(':') != std::string::npos && url.find(':') < url.find('/')) {
      return {{}, vardex::Errorf("parse \"{}\": first path segment in URL cannot contain colon", url)};
    }
    auto [path, err] = Unescape(url, url);
    if (err) return {{}, err};
    parsed.scheme = "file";
    parsed.path = path;
    // A relative path would read back with its first segment as the host.
    std::string absolute = path;
    if (!absolute.empty() && absolute[0] != '/') {
      std::error_code ec;
      absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
    }
    parsed.rendered = "file://" + EscapePath(absolute);
    return {parsed, nullptr};
  }
  parsed.scheme = Lower(scheme);
  std::string rest = url.substr(scheme.size() + 1);
  if (parsed.scheme == "file") {
    std::string path = rest;
    if (path.starts_with("//")) {
      size_t slash = path.find('/', 2);
      path = slash == std::string::npos ? "" : path.substr(slash);
    }
    auto [decoded, err] = Unescape(url, path);
    if (err) return {{}, err};
    parsed.path = decoded;
  } else {
    auto [ignored, err] = Unescape(url, rest.substr(0, rest.find_first_of("?#")));
    if (err) return {{}, err};
  }
  parsed.rendered = parsed.scheme + ":" + rest;
  return {parsed, nullptr};
}

}  // namespace

void CheckISOUrl(std::string& url, std::vector<vardex::Error>& errs) {
  if (url.empty()) {
    errs.push_back(vardex::MakeError("An iso_url must be specified."));
    return;
  }
  auto [parsed, err] = ParseIsoUrl(url);
  if (err) {
    errs.push_back(vardex::Errorf("iso_url is not a valid URL: {}", err->Error()));
    return;
  }
  if (parsed.scheme == "file") {
    struct stat st{};
    if (::stat(parsed.path.c_str(), &st) != 0) {
      errs.push_back(vardex::Errorf("iso_url points to bad file: stat {}: {}", parsed.path, std::strerror(errno)));
    }
  } else if (parsed.scheme != "http" && parsed.scheme != "https") {
    errs.push_back(vardex::Errorf("Unsupported URL scheme in iso_url: {}", parsed.scheme));
  }
  if (errs.empty()) url = parsed.rendered;
}

vardex::Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::function<vardex::Error(const std::filesystem::path&, const std::filesystem::path&)> walk =
      [&](const std::filesystem::path& abs, const std::filesystem::path& rel) -> vardex::Error {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(abs, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return vardex::Errorf("open {}: {}", abs.string(), ec.message());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      auto status = std::filesystem::symlink_status(abs / name, ec);
      if (ec) return vardex::Errorf("lstat {}: {}", (abs / name).string(), ec.message());
      if (std::filesystem::is_directory(status)) {
        if (auto err = walk(abs / name, rel / name)) return err;
      } else {
        files.push_back((std::filesystem::path(dir) / rel / name).string());
      }
    }
    return nullptr;
  };
  if (auto err = walk(dir, "")) return {{}, err};
  return {files, nullptr};
}

}  // namespace common
