#include "httpc/request.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace httpc {

std::string CAFileFromEnvironment() {
  const char* env = std::getenv("SSL_CERT_FILE");
  return env && *env ? std::string(env) : std::string();
}

void Cancellation::Cancel() {
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(mu_);
  for (void* multi : multis_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void Cancellation::Register(void* multi) {
  std::lock_guard<std::mutex> lock(mu_);
  multis_.insert(multi);
}

void Cancellation::Unregister(void* multi) {
  std::lock_guard<std::mutex> lock(mu_);
  multis_.erase(multi);
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};

struct State {
  const Options* options = nullptr;
  BodySink* sink = nullptr;
  CURL* easy = nullptr;
  Answer* answer = nullptr;
  bool began = false;
  bool too_large = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<State*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // Each answer (redirects included) starts with its status line.
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    s->answer->status_text = std::string(rest);
    s->answer->reason = sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<State*>(user);
  size_t n = size * count;
  if (!s->sink) {
    if (s->options->max_body_bytes && s->answer->body.size() + n > s->options->max_body_bytes) {
      s->too_large = true;
      return 0;  // fails the transfer
    }
    s->answer->body.append(data, n);
    return n;
  }
  if (!s->began) {
    s->began = true;
    long status = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if ((s->answer->sink_error = s->sink->Begin(status, s->answer->reason, length))) return 0;
  }
  if ((s->answer->sink_error = s->sink->Write(data, n))) return 0;
  return n;
}

void SetOptions(CURL* easy, const std::string& url, const Options& o, State& state, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, o.protocols.c_str());
  if (o.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  if (o.http_1_1) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
  if (o.connect_timeout_seconds > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_seconds);
  if (o.stall_timeout_seconds > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, o.stall_timeout_seconds);
  }
  if (o.buffer_size > 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, o.buffer_size);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
}

}  // namespace

// Runs one transfer in a multi handle of its own, so that a cancellation
// can wake its wait.
class Transfer {
 public:
  static void Run(const std::string& url, const Options& options, Cancellation* cancel, BodySink* sink,
                  Answer& answer) {
    GlobalInit();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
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
    if (CURLMcode mc = curl_multi_add_handle(multi.get(), easy.get()); mc != CURLM_OK) {
      answer.outcome = Outcome::kNotStarted;
      answer.error = curl_multi_strerror(mc);
      return;
    }
    if (cancel) cancel->Register(multi.get());
    bool cancelled = false;
    CURLMcode mc = CURLM_OK;
    for (;;) {
      if (cancel && cancel->Cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK || running == 0) break;
      // Woken early by a cancellation; the time-out only bounds one wait.
      mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
    if (cancel) cancel->Unregister(multi.get());

    CURLcode code = CURLE_OK;
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        done = true;
      }
    }
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    curl_multi_remove_handle(multi.get(), easy.get());

    if (cancelled) {
      answer.outcome = Outcome::kCancelled;
    } else if (mc != CURLM_OK) {
      answer.outcome = Outcome::kFailed;
      answer.error = curl_multi_strerror(mc);
    } else if (!done) {
      answer.outcome = Outcome::kIncomplete;
      answer.error = curl_easy_strerror(CURLE_GOT_NOTHING);
    } else if (state.too_large) {
      answer.outcome = Outcome::kTooLarge;
    } else if (answer.sink_error) {
      answer.outcome = Outcome::kStopped;
    } else if (code != CURLE_OK) {
      answer.outcome = Outcome::kFailed;
      answer.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    } else {
      answer.outcome = Outcome::kComplete;
    }
  }
};

Answer Get(const std::string& url, const Options& options, Cancellation* cancel, BodySink* sink) {
  Answer answer;
  Transfer::Run(url, options, cancel, sink, answer);
  return answer;
}

}  // namespace httpc
