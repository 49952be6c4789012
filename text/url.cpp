#include "text/url.h"

#include <arpa/inet.h>

#include <cctype>

#include <fmt/format.h>

#include "text/hex.h"
#include "text/strings.h"

namespace text {
namespace {

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A quoted text in messages: printable bytes as they are, the rest escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Bytes past ASCII go as they are, valid UTF-8 or not.
  for (unsigned char c : s) AppendQuotedByte(out, c);
  return out + "\"";
}

struct Failure {
  std::string reason;
};

// Decodes %XX escapes; an incomplete or non-hex escape fails.
bool Unescape(const std::string& s, std::string* out, Failure* failure) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      failure->reason = "invalid URL escape " + Quote(s.substr(i, 3));
      return false;
    }
    *out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return true;
}

// The scheme: a letter, then letters, digits, "+", "-" or ".", ended by a
// colon. Empty when the text has none.
bool SplitScheme(const std::string& text, std::string* scheme, std::string* rest, Failure* failure) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        failure->reason = "missing protocol scheme";
        return false;
      }
      *scheme = text.substr(0, i);
      *rest = text.substr(i + 1);
      return true;
    }
    break;
  }
  scheme->clear();
  *rest = text;
  return true;
}

bool ValidUserinfo(const std::string& s) {
  static const std::string extra = "-._:~!$&'()*+,;=%@";
  for (unsigned char c : s) {
    if (std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string::npos) continue;
    return false;
  }
  return true;
}

// "" or ":" followed by decimal digits naming a port up to 65535.
bool ValidOptionalPort(const std::string& colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  unsigned long value = 0;
  for (size_t i = 1; i < colon_port.size(); ++i) {
    unsigned char c = colon_port[i];
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  return true;
}

bool ValidHostName(const std::string& name, Failure* failure) {
  static const std::string extra = "-._~!$&'()*+,;=";
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || HexValue(name[i + 1]) < 0 || HexValue(name[i + 2]) < 0) {
        failure->reason = "invalid URL escape " + Quote(name.substr(i, 3));
        return false;
      }
      i += 2;
      continue;
    }
    if (c >= 0x80 || std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string::npos) continue;
    failure->reason = "invalid character " + Quote(std::string(1, static_cast<char>(c))) + " in host name";
    return false;
  }
  return true;
}

bool ValidHost(const std::string& host, Failure* failure) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string::npos) {
      failure->reason = "missing ']' in host";
      return false;
    }
    std::string colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      failure->reason = "invalid port " + Quote(colon_port) + " after host";
      return false;
    }
    // An optional zone follows "%25".
    std::string literal = host.substr(1, close - 1);
    literal = literal.substr(0, literal.find("%25"));
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, literal.c_str(), buf) != 1) {
      failure->reason = "invalid IPv6 address " + Quote(host.substr(0, close + 1));
      return false;
    }
    return true;
  }
  std::string name = host;
  if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    std::string colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      failure->reason = "invalid port " + Quote(colon_port) + " after host";
      return false;
    }
    name = host.substr(0, colon);
  }
  return ValidHostName(name, failure);
}

bool Parse(const std::string& text, Url* url, Failure* failure) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      failure->reason = "invalid control character in URL";
      return false;
    }
  }
  std::string rest = text;
  if (size_t hash = rest.find('#'); hash != std::string::npos) {
    url->HasFragment = true;
    url->RawFragment = rest.substr(hash + 1);
    rest.erase(hash);
    std::string decoded;
    if (!Unescape(url->RawFragment, &decoded, failure)) return false;
  }
  if (text.empty()) return true;

  std::string scheme;
  if (!SplitScheme(rest, &scheme, &rest, failure)) return false;
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url->Scheme = scheme;

  if (size_t q = rest.find('?'); q != std::string::npos) {
    url->HasQuery = true;
    url->RawQuery = rest.substr(q + 1);
    rest.erase(q);
  }

  if (!rest.starts_with("/")) {
    if (!url->Scheme.empty()) {
      url->Opaque = rest;
      return true;
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos && colon < rest.find('/')) {
      failure->reason = "first path segment in URL cannot contain colon";
      return false;
    }
  }

  if ((!url->Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    url->HasAuthority = true;
    size_t slash = rest.find('/', 2);
    std::string authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    std::string host = authority;
    if (size_t at = authority.rfind('@'); at != std::string::npos) {
      url->RawUserinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!ValidUserinfo(url->RawUserinfo)) {
        failure->reason = "invalid userinfo";
        return false;
      }
      std::string user = url->RawUserinfo, password;
      if (size_t colon = user.find(':'); colon != std::string::npos) {
        url->HasPassword = true;
        password = user.substr(colon + 1);
        user.erase(colon);
      }
      if (!Unescape(user, &url->User, failure) || !Unescape(password, &url->Password, failure)) return false;
    }
    if (!ValidHost(host, failure)) return false;
    url->Host = host;
  }
  url->RawPath = rest;
  return Unescape(rest, &url->Path, failure);
}

}  // namespace

std::string Url::Hostname() const {
  if (!Host.empty() && Host[0] == '[') {
    size_t close = Host.find(']');
    return Host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return Host.substr(0, Host.rfind(':'));
}

std::string Url::Port() const {
  size_t from = 0;
  if (!Host.empty() && Host[0] == '[') {
    from = Host.find(']');
    if (from == std::string::npos) return "";
  }
  size_t colon = Host.find(':', from);
  return colon == std::string::npos ? "" : Host.substr(colon + 1);
}

std::string Url::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (HasAuthority) {
      out += "//";
      if (!RawUserinfo.empty()) out += RawUserinfo + "@";
      out += Host;
    }
    out += RawPath;
  }
  if (HasQuery) out += "?" + RawQuery;
  if (HasFragment) out += "#" + RawFragment;
  return out;
}

vardex::Result<Url> ParseUrl(const std::string& text) {
  Url url;
  Failure failure;
  if (!Parse(text, &url, &failure)) {
    return {Url{}, vardex::MakeError("parse " + Quote(text) + ": " + failure.reason)};
  }
  return {url, nullptr};
}

std::string FileUrl(const std::string& absolute_path) {
  static const std::string keep = "-._~/!$&'()*+,;=:@";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos)
      out += static_cast<char>(c);
    else
      AppendPercentEscape(out, c);
  }
  return out;
}

std::string RedactUrls(const std::string& text) {
  // The last '@' before the first of stops from start, or npos.
  auto userinfo_end = [&](size_t start, const char* stops) {
    size_t end = text.find_first_of(stops, start);
    if (end == std::string::npos) end = text.size();
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    return at != std::string::npos && at >= start ? at : std::string::npos;
  };
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string::npos) break;
    size_t start = scheme + 3;
    size_t begin = scheme;
    while (begin > pos && (IsAlpha(text[begin - 1]) || IsDigit(text[begin - 1]) ||
                           std::string_view("+-.").find(text[begin - 1]) != std::string_view::npos))
      --begin;
    // The authority ends where a path, query, fragment or the text does;
    // blanks and double quotes end it too, as the URL is part of a message,
    // and so does a single quote when one opens the URL. A single quote is
    // a character of a userinfo otherwise.
    bool quoted = begin > 0 && text[begin - 1] == '\'';
    size_t colon = text.find(':', start);
    size_t at = userinfo_end(start, quoted ? "/?# \t\r\n\"'" : "/?# \t\r\n\"");
    // A '#' or a single quote in a password ends the authority before its
    // '@' as written; look on to the next '@' before a '/' for such a
    // userinfo.
    if (at == std::string::npos || colon > at) at = userinfo_end(start, "/? \t\r\n\"");
    if (at != std::string::npos && colon < at) {
      out.append(text, pos, colon + 1 - pos);
      out += "***";
      pos = at;
      continue;
    }
    out.append(text, pos, start - pos);
    pos = start;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace text
