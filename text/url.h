// URL parsing shared by every component that takes a URL in its
// configuration. Strict where a later download would only fail obscurely:
// the host and port are checked when the text is parsed.
#pragma once

#include <string>

#include "base/error.h"

namespace text {

struct Url {
  std::string Scheme;         // lower case; empty for a bare path
  std::string Opaque;         // what follows "scheme:" when it starts with neither "//" nor "/"
  bool HasAuthority = false;  // the text had "//" after the scheme
  std::string RawUserinfo;    // as written, without the "@"
  std::string User;           // decoded
  std::string Password;       // decoded
  bool HasPassword = false;
  std::string Host;     // as written: a name, an address or [IPv6], with ":port" when given
  std::string Path;     // decoded
  std::string RawPath;  // as written
  bool HasQuery = false;
  std::string RawQuery;  // as written, without the "?"
  bool HasFragment = false;
  std::string RawFragment;  // as written, without the "#"

  // The host without its port (and without brackets for IPv6).
  std::string Hostname() const;
  // The port's digits, empty when none was given.
  std::string Port() const;
  // The URL as written, with the scheme in lower case.
  std::string String() const;
};

// Parses a URL or a bare path (no scheme). Failures read
//   parse "TEXT": REASON
// with REASON one of: invalid control character in URL, missing protocol
// scheme, first path segment in URL cannot contain colon, invalid URL escape
// "%zz", invalid userinfo, missing ']' in host, invalid IPv6 address "…",
// invalid character " " in host name, invalid port ":x" after host (also a
// port above 65535).
vardex::Result<Url> ParseUrl(const std::string& text);

// A file URL for an absolute path, its bytes escaped where a URL needs it:
// /isos/a b.iso gives file:///isos/a%20b.iso.
std::string FileUrl(const std::string& absolute_path);

// The text with the password of every URL in it shown as *** (a URL is
// "scheme://" followed by its authority; the user stays). For messages and
// log lines, so it works on URLs that do not parse.
std::string RedactUrls(const std::string& text);

}  // namespace text
