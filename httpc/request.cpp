/*
 * Fetches a URL with libcurl, which is opened at run time and called through a table of function
 * pointers. Get fills an Answer by way of Transfer::Run, which drives one easy handle while
 * libcurl calls OnHeader and OnBody; these record into a State on Run's stack. Body bytes go to
 * the caller's BodySink, or into the answer when there is none. Another thread can end a transfer
 * through a Cancellation, which holds the multi handles of running transfers under a lock.
 * Failures come back in the Answer's outcome, not as exceptions.
 */
#include "httpc/request.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include "base/mutex.h"
#include "text/strings.h"
#include "text/url.h"

namespace httpc {
namespace {

// libcurl and the many libraries it pulls in are loaded on the first
// request, not when the program starts: loading them takes a plugin several
// times longer to start than everything else it does, and most plugin runs
// never make a request.
struct CurlApi {
  // decltype takes the signatures from curl.h without linking to the functions. Each pointer also
  // needs its Bind call in Curl, or it stays null.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  std::string error;  // why it could not be loaded; empty once loaded
};

template <typename Fn>
bool Bind(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

// The static's initializer runs once even when several threads make the first request, and a
// failed load is remembered, not tried again. After a failure pointers may be null, so a caller
// that does not already hold a handle must check error first.
const CurlApi& Curl() {
  static const CurlApi* api = [] {
    auto* a = new CurlApi;  // loaded once, for the life of the process
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in the
    // middle of a request.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      a->error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
      return a;
    }
    // The chain stops at the first missing name, so dlerror below tells about that one.
    bool ok = Bind(lib, "curl_global_init", a->global_init) && Bind(lib, "curl_easy_init", a->easy_init) &&
              Bind(lib, "curl_easy_cleanup", a->easy_cleanup) && Bind(lib, "curl_easy_setopt", a->easy_setopt) &&
              Bind(lib, "curl_easy_getinfo", a->easy_getinfo) && Bind(lib, "curl_easy_strerror", a->easy_strerror) &&
              Bind(lib, "curl_multi_init", a->multi_init) && Bind(lib, "curl_multi_cleanup", a->multi_cleanup) &&
              Bind(lib, "curl_multi_add_handle", a->multi_add_handle) &&
              Bind(lib, "curl_multi_remove_handle", a->multi_remove_handle) &&
              Bind(lib, "curl_multi_perform", a->multi_perform) && Bind(lib, "curl_multi_poll", a->multi_poll) &&
              Bind(lib, "curl_multi_wakeup", a->multi_wakeup) &&
              Bind(lib, "curl_multi_info_read", a->multi_info_read) &&
              Bind(lib, "curl_multi_strerror", a->multi_strerror) && Bind(lib, "curl_url", a->url) &&
              Bind(lib, "curl_url_set", a->url_set) && Bind(lib, "curl_url_get", a->url_get) &&
              Bind(lib, "curl_url_cleanup", a->url_cleanup) && Bind(lib, "curl_url_strerror", a->url_strerror) &&
              Bind(lib, "curl_free", a->free);
    if (!ok) {
      const char* why = ::dlerror();
      a->error = std::string("cannot load libcurl: ") + (why ? why : "a function is missing");
      return a;
    }
    // Must come before the first easy handle. Being inside the static's initializer, it is
    // finished before another thread gets the table.
    a->global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return *api;
}

}  // namespace

// An empty result, for an unset or empty variable, makes SetOptions leave libcurl's own choice of
// CA file in place if passed on as ca_file.
std::string CAFileFromEnvironment() {
  const char* env = std::getenv("SSL_CERT_FILE");
  return env && *env ? std::string(env) : std::string();
}

// The flag is set before the handles are woken, and Run registers before it checks the flag. A
// transfer that registers too late for the wakeup therefore sees the flag on its first pass.
void Cancellation::Cancel() {
  cancelled_.store(true);
  base::MutexLock lock(mu_);
  // A registered handle means libcurl is loaded.
  for (void* multi : multis_) Curl().multi_wakeup(static_cast<CURLM*>(multi));
}

void Cancellation::Register(void* multi) {
  base::MutexLock lock(mu_);
  multis_.insert(multi);
}

// Waits while Cancel is going through the handles. Run calls this before it frees its multi
// handle, so Cancel never wakes a freed one.
void Cancellation::Unregister(void* multi) {
  base::MutexLock lock(mu_);
  multis_.erase(multi);
}

namespace {

// The deleters need no check of error: a handle to free exists only if libcurl was loaded.
struct EasyDeleter {
  void operator()(CURL* h) const { Curl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { Curl().multi_cleanup(h); }
};

// What the callbacks need of one transfer. It must stay in place until the transfer ends, as
// libcurl holds a bare pointer to it. began makes sure the sink's Begin is called once, before the
// first Write; too_large tells a body over the cap from other failed writes.
struct State {
  const Options* options = nullptr;
  BodySink* sink = nullptr;
  CURL* easy = nullptr;
  Answer* answer = nullptr;
  bool began = false;
  bool too_large = false;
};

}  // namespace

// "HTTP/1.1 404 Not Found" gives status_text "404 Not Found" and reason "Not Found"; a line that
// ends after the code gives an empty reason. Other header lines return at once and leave the
// answer alone.
void ReadStatusLine(std::string_view line, Answer& answer) {
  if (line.substr(0, 5) != "HTTP/") return;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  auto sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  answer.status_text = std::string(rest);
  answer.reason = sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
}

// A cap of 0 means no limit. With a cap of 100 and 90 bytes held, a piece of 10 fits, while one of
// 20 is refused whole and the body stays at 90.
bool AppendCapped(std::string& body, std::string_view piece, size_t cap) {
  if (cap && body.size() + piece.size() > cap) return false;
  body.append(piece);
  return true;
}

namespace {

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<State*>(user);
  size_t n = size * count;
  // Each answer (redirects included) starts with its status line.
  ReadStatusLine(std::string_view(data, n), *s->answer);
  // Any other count would make libcurl fail the transfer.
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<State*>(user);
  size_t n = size * count;
  if (!s->sink) {
    if (!AppendCapped(s->answer->body, std::string_view(data, n), s->options->max_body_bytes)) {
      s->too_large = true;
      return 0;  // fails the transfer
    }
    return n;
  }
  if (!s->began) {
    s->began = true;
    const CurlApi& curl = Curl();
    long status = 0;
    curl.easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    // Stays -1 when the server gives no length, so a sink must not count on knowing the size.
    curl_off_t length = -1;
    curl.easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The status line comes before the body, so reason is already that of the answer being
    // delivered. A sink's error is kept in the answer, and the 0 returned stops the transfer.
    if ((s->answer->sink_error = s->sink->Begin(status, s->answer->reason, length))) return 0;
  }
  if ((s->answer->sink_error = s->sink->Write(data, n))) return 0;
  return n;
}

// libcurl copies the strings given here but keeps the pointers to state and errbuf, which must
// outlive the transfer. Numbers go through variadic arguments that libcurl reads as long, hence
// the L suffixes and casts.
void SetOptions(CURL* easy, const std::string& url, const Options& o, State& state, char* errbuf) {
  const CurlApi& curl = Curl();
  curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for time-outs, which would not work with several threads.
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
  // Redirects are held to the same protocols as the first URL, so a server cannot lead the
  // transfer to another kind.
  curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, o.protocols.c_str());
  if (o.follow_redirects) {
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  if (o.http_1_1) curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) curl.easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
  if (o.connect_timeout_seconds > 0) curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_seconds);
  if (o.stall_timeout_seconds > 0) {
    // Gives up when the speed stays below 1 byte per second for the whole stall time. A slow but
    // moving download goes on, as no limit is set on the total time.
    curl.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, o.stall_timeout_seconds);
  }
  if (o.buffer_size > 0) curl.easy_setopt(easy, CURLOPT_BUFFERSIZE, o.buffer_size);
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &state);
}

}  // namespace

// Runs one transfer in a multi handle of its own, so that a cancellation
// can wake its wait.
class Transfer {
 public:
  static void Run(const std::string& url, const Options& options, Cancellation* cancel, BodySink* sink,
                  Answer& answer) {
    const CurlApi& curl = Curl();
    if (!curl.error.empty()) {
      answer.outcome = Outcome::kNotStarted;
      answer.error = curl.error;
      return;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init());
    // Declared after easy, so it is freed first.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl.multi_init());
    if (!easy || !multi) {
      answer.outcome = Outcome::kNoHandle;
      return;
    }
    State state;
    state.options = &options;
    state.sink = sink;
    state.easy = easy.get();
    state.answer = &answer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    SetOptions(easy.get(), url, options, state, errbuf);
    if (CURLMcode mc = curl.multi_add_handle(multi.get(), easy.get()); mc != CURLM_OK) {
      answer.outcome = Outcome::kNotStarted;
      answer.error = curl.multi_strerror(mc);
      return;
    }
    if (cancel) cancel->Register(multi.get());
    bool cancelled = false;
    CURLMcode mc = CURLM_OK;
    for (;;) {
      // Checked before each step, also the first, so a transfer cancelled beforehand sends
      // nothing.
      if (cancel && cancel->Cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      mc = curl.multi_perform(multi.get(), &running);
      if (mc != CURLM_OK || running == 0) break;
      // Woken early by a cancellation; the time-out only bounds one wait.
      mc = curl.multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
    if (cancel) cancel->Unregister(multi.get());

    CURLcode code = CURLE_OK;
    bool done = false;
    int queued = 0;
    // The message belongs to the multi handle and is lost when the easy handle is removed, so the
    // result is read out before that.
    while (CURLMsg* msg = curl.multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        done = true;
      }
    }
    curl.easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    // The bytes of the request handed to the connection, also a part.
    long request_bytes = 0;
    curl.easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &request_bytes);
    answer.sent = request_bytes > 0;
    char* redirect = nullptr;
    if (curl.easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
      answer.redirect_url = redirect;
    curl.multi_remove_handle(multi.get(), easy.get());

    // The order matters: a body over the cap or a sink's error also makes libcurl report a failed
    // write, so both are tested before code, or they would show as kFailed.
    if (cancelled) {
      answer.outcome = Outcome::kCancelled;
    } else if (mc != CURLM_OK) {
      answer.outcome = Outcome::kFailed;
      answer.error = curl.multi_strerror(mc);
    } else if (!done) {
      answer.outcome = Outcome::kIncomplete;
      answer.error = curl.easy_strerror(CURLE_GOT_NOTHING);
    } else if (state.too_large) {
      answer.outcome = Outcome::kTooLarge;
    } else if (answer.sink_error) {
      answer.outcome = Outcome::kStopped;
    } else if (code != CURLE_OK) {
      answer.outcome = Outcome::kFailed;
      // errbuf has the more exact text, but libcurl may leave it empty.
      answer.error = errbuf[0] ? std::string(errbuf) : std::string(curl.easy_strerror(code));
    } else {
      // Says only that the transfer ended well: a 404 answer also arrives here, so callers must
      // look at status.
      answer.outcome = Outcome::kComplete;
    }
  }
};

// Returns an empty string on success, else the reason. On failure the parts in out are left at
// their defaults.
std::string ParseUrl(const std::string& url, UrlParts* out) {
  *out = UrlParts();
  const CurlApi& curl = Curl();
  if (!curl.error.empty()) return curl.error;
  CURLU* u = curl.url();
  if (!u) return curl.url_strerror(CURLUE_OUT_OF_MEMORY);
  // The flag lets schemes through that libcurl cannot fetch, so the caller gets to see them and
  // decide.
  CURLUcode rc = curl.url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl.url_cleanup(u);
    return curl.url_strerror(rc);
  }
  char* part = nullptr;
  if (curl.url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out->scheme = part;
    curl.free(part);
  }
  // The path comes out decoded: "/a%20b" gives "/a b". Each part is allocated by libcurl and must
  // be freed with its own free.
  if (curl.url_get(u, CURLUPART_PATH, &part, CURLU_URLDECODE) == CURLUE_OK) {
    out->path = part;
    curl.free(part);
  }
  curl.url_cleanup(u);
  return "";
}

// The query and fragment are cut off before the text helpers run: "/a/b?k=1#x" is passed on as
// "/a/b". Without either mark find_first_of gives npos and the whole text is kept.
std::string ShownRedirectTarget(const std::string& url) {
  return text::EscapeControls(text::RedactUrls(url.substr(0, url.find_first_of("?#"))));
}

// Blocks until the transfer ends. cancel and sink may be null; both are used until this returns
// and must live that long.
Answer Get(const std::string& url, const Options& options, Cancellation* cancel, BodySink* sink) {
  Answer answer;
  Transfer::Run(url, options, cancel, sink, answer);
  return answer;
}

}  // namespace httpc
