// The one HTTP client layer (libcurl) under the download client and the
// EC2 and DigitalOcean clients: TLS verification with a chosen CA file,
// redirect policy, answer caps, connect and stall limits, and
// cancellation of a request in flight. The callers build their requests
// and decode the answers themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace httpc {

// The CA file named by SSL_CERT_FILE, or empty (the system's trust store);
// libcurl does not read the variable itself.
std::string CAFileFromEnvironment();

struct Options {
  // CA certificates to trust; empty: the system's. Peer and host name are
  // always verified.
  std::string ca_file;
  // Schemes a request and its redirects may use ("http,https", "https").
  std::string protocols = "http,https";
  // Redirects are followed (at most kMaxRedirects) when set.
  bool follow_redirects = false;
  // Speak HTTP/1.1 only, for peers whose status line's reason is read.
  bool http_1_1 = false;
  // Gives up when no connection is made within this many seconds; 0:
  // libcurl's default.
  long connect_timeout_seconds = 0;
  // Gives up when no byte arrives for this many seconds; 0: never.
  long stall_timeout_seconds = 0;
  // A body collected into Answer::body larger than this is refused before
  // it is stored; 0: no cap.
  size_t max_body_bytes = 0;
  // libcurl's receive buffer; 0: its default.
  long buffer_size = 0;
};

inline constexpr long kMaxRedirects = 10;

// A cancel switch for requests. Cancel() wakes every request running
// under it at once, from any thread; a request started after Cancel()
// fails at once. Thread-safe; outlives the requests that use it.
class Cancellation {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }

 private:
  friend class Transfer;
  void Register(void* multi);
  void Unregister(void* multi);

  std::atomic<bool> cancelled_{false};
  base::Mutex mu_;
  std::set<void*> multis_ GUARDED_BY(mu_);
};

// Receives the final answer's body as it arrives, in place of
// Answer::body (which then stays empty and uncapped).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, before the first byte of the body: the answer's status, its
  // reason ("Not Found") and its announced length (-1 when unknown). An
  // error stops the transfer.
  virtual vardex::Error Begin(long status, std::string_view reason, int64_t content_length) { return nullptr; }
  // A piece of the body; an error stops the transfer.
  virtual vardex::Error Write(const char* data, size_t size) = 0;
};

enum class Outcome {
  kComplete,    // an answer came, whatever its status
  kNoHandle,    // libcurl could not make its handles
  kNotStarted,  // the request could not be started (error holds why)
  kCancelled,   // the Cancellation was cancelled before the answer was whole
  kFailed,      // transport failure; error holds libcurl's text
  kIncomplete,  // the transfer ended without a result (error holds why)
  kTooLarge,    // the body passed Options::max_body_bytes
  kStopped,     // the sink refused; sink_error holds its error
};

struct Answer {
  Outcome outcome = Outcome::kFailed;
  long status = 0;           // the final answer's status code; 0 when none came
  std::string status_text;   // its status line after the version: "503 Service Unavailable"
  std::string reason;        // the status line after the code: "Service Unavailable"
  std::string body;          // collected when no sink was given
  std::string redirect_url;  // where a redirect that was not followed points
  std::string error;
  vardex::Error sink_error;
  // Whether any of the request went out. When not (name not resolved,
  // connection or certificate refused, never started), the peer cannot
  // have acted on it; when it did, a failure may have lost an answer to a
  // request that was carried out.
  bool sent = false;
};

// A URL as the transfers read it, any scheme allowed: its scheme as
// written and its percent-decoded path (each empty when absent).
struct UrlParts {
  std::string scheme, path;
};
// Fills out; returns why the URL does not parse, or an empty text.
std::string ParseUrl(const std::string& url, UrlParts* out);

// How an error names the target of a redirect that was not followed:
// without its query and fragment (which may echo the request), a password
// as ***, control characters escaped.
std::string ShownRedirectTarget(const std::string& url);

// Pieces of a transfer, for tests and fuzzing.
// Reads a header line that is an answer's status line ("HTTP/1.1 503
// Service Unavailable\r\n") into answer's status_text and reason; any other
// line changes nothing.
void ReadStatusLine(std::string_view line, Answer& answer);
// Appends a piece of a body unless that would take it past cap (0: no
// cap); false, with nothing appended, when it would.
bool AppendCapped(std::string& body, std::string_view piece, size_t cap);

// One GET of url. cancel and sink may be null. Blocks until the answer is
// whole, the transfer fails or cancel is cancelled.
Answer Get(const std::string& url, const Options& options, Cancellation* cancel = nullptr, BodySink* sink = nullptr);

}  // namespace httpc
