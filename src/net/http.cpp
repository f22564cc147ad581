#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/http_common.h"

namespace tfplugin::net {
namespace {

using namespace internal;

constexpr int kMaxRedirects = 10;
// A stop request ends curl's wait at once (curl_multi_wakeup); this bounds the wait regardless.
constexpr int kPollMillis = 50;
// Connections one client holds at most, busy or idle; further exchanges wait for one to be free.
constexpr std::size_t kMaxConnections = 32;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Everything one exchange's callbacks touch.
struct Transfer {
  std::size_t max_body = 0;
  std::string body;
  bool body_capped = false;
  long block_status = 0;
  Headers block_headers;
  bool got_answer = false;  // the headers of a final (non-1xx) answer are complete
  long status = 0;
  Headers headers;
  const std::stop_token* stop = nullptr;
  bool may_resend = true;
  int attempts = 0;             // times libcurl began to send the request
  bool resend_refused = false;  // a second attempt was stopped before it wrote anything
  bool finish_once_sent = false;
  bool sent = false;  // the request has begun to go out (set on the transfer's own thread)

  bool Cancelled() const { return stop->stop_requested() && !(finish_once_sent && sent); }
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  const size_t room = t->max_body - t->body.size();
  if (n > room) {
    // Read no further: the rest of the answer stays unread (and the connection is not reused).
    t->body.append(data, room);
    t->body_capped = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->block_status = 0;
    t->block_headers.clear();
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      t->block_status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    }
    return n;
  }
  if (line.empty()) {
    if (t->block_status >= 200) {
      t->got_answer = true;
      t->status = t->block_status;
      t->headers = std::move(t->block_headers);
    }
    t->block_headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->block_headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->Cancelled() ? 1 : 0;
}

// Called on an established connection right before the request goes out. libcurl silently sends
// a request again on a fresh connection when the reused one died before any answer byte
// ("Connection died, retrying a fresh connect"), whatever the method; a second call is that
// retry, refused here for the requests that must not arrive twice.
int OnPreRequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts > 1 && !t->may_resend) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->sent = true;
  return CURL_PREREQFUNC_OK;
}

// An easy handle and the multi handle that drives it, whose connection cache holds the worker's
// one connection. A worker serves one exchange at a time, so every connection has one owner and
// no two threads ever touch it: libcurl does not support a connection cache shared between
// concurrent threads.
struct Worker {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;  // where the worker's connection (if it still has one) leads

  explicit Worker(std::string to) : easy(curl_easy_init()), origin(std::move(to)) { Renew(); }
  ~Worker() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Closes the connection (a new multi handle, a new cache) to serve another origin.
  void Renew() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
};

// At most `capacity` workers, so at most that many connections. Thread-safe.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t capacity) : capacity_(capacity) {}

  // A worker for `origin` ("scheme://host:port via proxy"), preferably one whose connection
  // leads there already. Waits while all workers are busy; nullptr once `stop` is requested or
  // `deadline` passes first.
  std::unique_ptr<Worker> Take(const std::string& origin, std::stop_token stop,
                               std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!freed_.wait_until(lock, stop, deadline,
                           [&] { return !idle_.empty() || workers_ < capacity_; })) {
      return nullptr;
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin != origin) continue;
      std::unique_ptr<Worker> w = std::move(*it);
      idle_.erase(std::next(it).base());
      return w;
    }
    if (workers_ < capacity_) {
      ++workers_;
      lock.unlock();
      return std::make_unique<Worker>(origin);
    }
    // Every worker exists and the idle ones lead elsewhere: the least recently used moves.
    std::unique_ptr<Worker> w = std::move(idle_.front());
    idle_.erase(idle_.begin());
    lock.unlock();
    w->Renew();
    w->origin = origin;
    return w;
  }

  // Takes back a worker whose easy handle is out of its multi handle.
  void Give(std::unique_ptr<Worker> w) {
    curl_easy_reset(w->easy);
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle_.push_back(std::move(w));
    }
    freed_.notify_one();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;  // guards idle_ and workers_
  std::condition_variable_any freed_;
  std::vector<std::unique_ptr<Worker>> idle_;  // least recently used first
  std::size_t workers_ = 0;                    // busy and idle
};

}  // namespace

struct HttpClient::Impl {
  // DNS answers and TLS sessions, shared by every worker under share_locks (libcurl supports
  // sharing these between threads, unlike connections).
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // Trust settings, read once.
  std::string ca_file;
  std::string ca_path;
  std::vector<X509*> extra_roots;  // every certificate found in SSL_CERT_DIR's files

  // Proxy variables, read once.
  std::vector<std::pair<std::string, std::string>> proxy_env;

  // Reset before the share handle goes, since its workers' easy handles use it.
  std::unique_ptr<WorkerPool> workers = std::make_unique<WorkerPool>(kMaxConnections);

  std::atomic<long> connections{0};

  Impl() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
      ca_path = d;
      LoadRootDirs(ca_path);
    }
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(name)) proxy_env.emplace_back(name, v);
    }
  }

  ~Impl() {
    workers.reset();
    curl_share_cleanup(share);
    for (X509* x : extra_roots) X509_free(x);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  // Reads every certificate of every regular file in the ':'-separated directories, whatever the
  // file names (no hashed names needed).
  void LoadRootDirs(const std::string& dirs) {
    std::size_t start = 0;
    while (start <= dirs.size()) {
      std::size_t colon = dirs.find(':', start);
      if (colon == std::string::npos) colon = dirs.size();
      const std::string dir = dirs.substr(start, colon - start);
      start = colon + 1;
      if (dir.empty()) continue;
      DIR* d = opendir(dir.c_str());
      if (d == nullptr) continue;
      while (dirent* e = readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        FILE* fp = std::fopen(path.c_str(), "r");
        if (fp == nullptr) continue;
        while (X509* x = PEM_read_X509(fp, nullptr, nullptr, nullptr)) extra_roots.push_back(x);
        std::fclose(fp);
      }
      closedir(d);
    }
  }

  static CURLcode AddRoots(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* x : self->extra_roots) X509_STORE_add_cert(store, x);
    return CURLE_OK;
  }

  std::string Proxy(std::string_view url) const {
    return ProxyForURL(url, [this](const char* name) -> std::optional<std::string> {
      for (const auto& [k, v] : proxy_env) {
        if (k == name) return v;
      }
      return std::nullopt;
    });
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

HttpStats HttpClient::stats() const { return HttpStats{impl_->connections.load()}; }

Result<HttpResponse> HttpClient::Do(std::stop_token stop, const HttpRequest& request) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout_;
  const std::string& method = request.method;

  if (HasControlCharacter(request.url)) {
    return Error(ErrorKind::kInvalidRequest,
                 "parse \"" + request.url + "\": invalid control character in URL");
  }
  for (const auto& [name, value] : request.headers) {
    if (std::string why = HeaderProblem(name, value); !why.empty()) {
      return Error(ErrorKind::kTransport, Describe(method, request.url, why));
    }
  }

  std::string url = request.url;
  std::string current_method = method;
  std::optional<std::string> body = request.body;
  bool keep_authorization = true;
  const URLParts origin = SplitURL(url);

  for (int hop = 0;; ++hop) {
    const URLParts parts = SplitURL(url);
    if (parts.scheme != "http" && parts.scheme != "https") {
      return Error(
          ErrorKind::kTransport,
          Describe(method, request.url, "unsupported protocol scheme \"" + parts.scheme + "\""));
    }
    if (CURLU* u = curl_url()) {
      const CURLUcode uc =
          curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
      curl_url_cleanup(u);
      if (uc != CURLUE_OK) {
        const std::string why = "parse \"" + url + "\": " + curl_url_strerror(uc);
        if (hop == 0) return Error(ErrorKind::kInvalidRequest, why);
        return Error(ErrorKind::kTransport, Describe(method, request.url, why));
      }
    }
    if (stop.stop_requested()) {
      return Error(ErrorKind::kCancelled, Describe(method, request.url, "request cancelled"));
    }
    const std::string proxy = impl_->Proxy(url);
    std::unique_ptr<Worker> w = impl_->workers->Take(
        parts.scheme + "://" + parts.host + ":" + DefaultPort(parts) + " via " + proxy, stop,
        deadline);
    if (!w) {
      if (stop.stop_requested()) {
        return Error(ErrorKind::kCancelled, Describe(method, request.url, "request cancelled"));
      }
      return Error(ErrorKind::kTimeout, Describe(method, request.url, TimeoutWhy(timeout_)));
    }
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      impl_->workers->Give(std::move(w));
      return Error(ErrorKind::kTimeout, Describe(method, request.url, TimeoutWhy(timeout_)));
    }
    CURL* e = w->easy;
    Transfer t;
    t.max_body = request.max_body_bytes;
    t.stop = &stop;
    t.may_resend = MayResend(current_method);
    t.finish_once_sent = request.finish_once_sent;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* header_list = nullptr;
    // libcurl would add "Accept: */*" and, for larger bodies, "Expect: 100-continue".
    header_list = curl_slist_append(header_list, "Accept:");
    header_list = curl_slist_append(header_list, "Expect:");
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      const std::string lname = Lower(name);
      if (lname == "authorization" && !keep_authorization) continue;
      if (lname == "content-type") {
        if (!body.has_value()) continue;
        has_content_type = true;
      }
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    if (!has_content_type) {
      // libcurl would label a POST body application/x-www-form-urlencoded.
      header_list = curl_slist_append(header_list, "Content-Type:");
    }

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPreRequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    if (!impl_->ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, impl_->ca_file.c_str());
    if (!impl_->ca_path.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, impl_->ca_path.c_str());
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::AddRoots);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl_.get());
    }
    if (current_method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (current_method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (body.has_value() || current_method == "POST" || current_method == "PUT" ||
          current_method == "PATCH") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
      }
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, current_method.c_str());
    }

    // Drive the transfer ourselves so that a stop request interrupts the wait at once.
    CURLcode result = CURLE_OK;
    bool cancelled = false;
    curl_multi_add_handle(w->multi, e);
    {
      std::stop_callback wake(stop, [m = w->multi] { curl_multi_wakeup(m); });
      int running = 1;
      while (true) {
        if (t.Cancelled()) {
          cancelled = true;
          break;
        }
        CURLMcode mc = curl_multi_perform(w->multi, &running);
        if (mc != CURLM_OK) {
          result = CURLE_RECV_ERROR;
          std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
          break;
        }
        if (running == 0) {
          int left = 0;
          while (CURLMsg* msg = curl_multi_info_read(w->multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
          }
          break;
        }
        curl_multi_poll(w->multi, nullptr, 0, kPollMillis, nullptr);
      }
    }
    curl_multi_remove_handle(w->multi, e);
    long new_connections = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &new_connections);
    impl_->connections.fetch_add(new_connections);
    std::string redirect_url;
    if (const char* r = nullptr;
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &r) == CURLE_OK && r != nullptr) {
      redirect_url = r;
    }
    curl_slist_free_all(header_list);
    impl_->workers->Give(std::move(w));

    if (!t.got_answer) {
      if (t.resend_refused) {
        return Error(ErrorKind::kTransport,
                     Describe(method, request.url,
                              "connection lost before any answer; not sent again, as the server "
                              "may have received it"));
      }
      if (cancelled || result == CURLE_ABORTED_BY_CALLBACK) {
        return Error(ErrorKind::kCancelled, Describe(method, request.url, "request cancelled"));
      }
      if (result == CURLE_OPERATION_TIMEDOUT) {
        return Error(ErrorKind::kTimeout, Describe(method, request.url, TimeoutWhy(timeout_)));
      }
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
      if (result == CURLE_OK) why = "no answer received";
      return Error(ErrorKind::kTransport, Describe(method, request.url, why));
    }
    // From here on the answer stands; a failure while reading its body only shortened t.body.

    bool has_location = false;
    for (const auto& [name, value] : t.headers) {
      if (Lower(name) == "location") has_location = true;
    }
    if (!IsRedirect(t.status) || !has_location) {
      return HttpResponse{t.status, std::move(t.body), std::move(t.headers)};
    }
    if (redirect_url.empty()) {
      return Error(ErrorKind::kTransport,
                   Describe(method, request.url, "failed to parse Location header"));
    }
    if (hop + 1 > kMaxRedirects) {
      return Error(ErrorKind::kTransport,
                   Describe(method, request.url,
                            "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    if (t.status == 301 || t.status == 302 || t.status == 303) {
      // The target is fetched, not re-submitted: the body is dropped with the method.
      if (current_method != "GET" && current_method != "HEAD") current_method = "GET";
      body.reset();
    }
    // Redirects must not leak what the caller meant for the original server: a bearer JWT or a
    // form carrying the API key never travels in the clear, and a re-sent body never goes to
    // another host.
    const URLParts next = SplitURL(redirect_url);
    if (SplitURL(url).scheme == "https" && next.scheme == "http") {
      return Error(ErrorKind::kTransport,
                   Describe(method, request.url, "refusing a redirect from https to http"));
    }
    if (body && next.host != origin.host) {
      return Error(ErrorKind::kTransport,
                   Describe(method, request.url,
                            "refusing to send the request body to another host on redirect"));
    }
    url = redirect_url;
    if (next.host != origin.host) keep_authorization = false;
  }
}

}  // namespace tfplugin::net
