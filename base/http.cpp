#include "base/http.hpp"

// The library is loaded on the first request, not with the program: libcurl brings some
// twenty-five shared libraries with it, whose loading every start of every program paid for,
// also the starts that never make a request. The header only gives the types and names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/shared_library.hpp"
#include "base/url.hpp"

namespace tarnhollow::http {
namespace {

// libcurl opens its sockets without close-on-exec; a program started while a request is under
// way must not inherit the connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The entries of libcurl that the requests use, from the library loaded once for the process
// and never unloaded.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  std::string failure;  // why it could not be loaded; empty when it was
};

Curl load_curl() {
  Curl c;
  SharedLibrary library = SharedLibrary::open("libcurl.so.4");
  library.take("curl_global_init", c.global_init)
      .take("curl_easy_init", c.easy_init)
      .take("curl_easy_setopt", c.easy_setopt)
      .take("curl_easy_perform", c.easy_perform)
      .take("curl_easy_getinfo", c.easy_getinfo)
      .take("curl_easy_cleanup", c.easy_cleanup)
      .take("curl_easy_reset", c.easy_reset)
      .take("curl_easy_strerror", c.easy_strerror)
      .take("curl_slist_append", c.slist_append)
      .take("curl_slist_free_all", c.slist_free_all)
      .take("curl_version_info", c.version_info);
  c.failure = library.failure();
  if (library.usable()) c.global_init(CURL_GLOBAL_DEFAULT);
  return c;
}

std::atomic<bool> curl_loaded{false};

// Loaded and initialised on the first call, from whichever thread makes it.
const Curl& curl() {
  static const Curl loaded = [] {
    Curl c = load_curl();
    curl_loaded.store(true, std::memory_order_release);
    return c;
  }();
  return loaded;
}

// The handle kept by a thread while a ThreadConnections of it lives; in use by a request
// while `busy`.
struct KeptHandle {
  CURL* handle = nullptr;
  bool busy = false;
  int scopes = 0;
};
thread_local KeptHandle kept;

// A request's handle: the thread's kept one when there is one to take, otherwise one of its
// own. The kept handle goes back with its options cleared (they point into the request) and
// its connections open.
class HandleLease {
 public:
  HandleLease() {
    if (kept.scopes > 0 && !kept.busy) {
      if (kept.handle == nullptr) kept.handle = curl().easy_init();
      if (kept.handle != nullptr) {
        kept.busy = true;
        handle_ = kept.handle;
        shared_ = true;
        return;
      }
    }
    handle_ = curl().easy_init();
  }
  ~HandleLease() {
    if (handle_ == nullptr) return;
    if (shared_) {
      kept.busy = false;
      if (kept.scopes > 0) {
        curl().easy_reset(handle_);
        return;
      }
      kept.handle = nullptr;  // the thread stopped keeping it during the request
      curl().easy_cleanup(handle_);
    } else {
      curl().easy_cleanup(handle_);
    }
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
  bool shared_ = false;
};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header lines can carry tokens: their copies are wiped before libcurl frees them.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* p = list; p; p = p->next)
      if (p->data) wipe(p->data, std::strlen(p->data));
    curl().slist_free_all(list);
  }
  bool add(std::string_view line) {
    SecretString copy(line);
    curl_slist* next = curl().slist_append(list, copy.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

struct Exchange {
  const Request* request = nullptr;
  size_t max_body = kMaxBody;
  Response response;
  bool head_done = false;  // the final (non-1xx) reply head has arrived
  bool skip_body = false;  // the caller wants no body: stopped on purpose
  bool over_limit = false;
  // Phase limits (zero: none) and times, in microseconds since the start of the exchange.
  CURL* handle = nullptr;
  std::chrono::steady_clock::time_point start;
  curl_off_t reply_limit_us = 0;
  curl_off_t body_limit_us = 0;
  curl_off_t reply_began_us = -1;  // first byte of the reply head
  bool reply_timed_out = false;
  bool body_timed_out = false;
};

curl_off_t info_us(CURL* c, CURLINFO what) {
  curl_off_t t = 0;
  if (curl().easy_getinfo(c, what, &t) != CURLE_OK) return 0;
  return t;
}

curl_off_t elapsed_us(const Exchange& ex) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               ex.start)
      .count();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (ex->reply_began_us < 0) ex->reply_began_us = elapsed_us(*ex);
  switch (read_head_line(line, ex->response)) {
    case HeadLine::Refused:
      return 0;
    case HeadLine::End:
      if (ex->response.status >= 200 || ex->response.status == 101 || ex->response.status == 0) {
        ex->head_done = true;
        if (ex->request->want_body && !ex->request->want_body(ex->response.status)) {
          ex->skip_body = true;
          return 0;  // ends the exchange here; the body is never read
        }
      }
      return n;
    default:
      return n;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->skip_body) return 0;
  if (ex->response.body.size() + n > ex->max_body) {
    ex->over_limit = true;
    return 0;
  }
  ex->response.body.append(std::string_view(data, n));
  return n;
}

// Called at least once a second while the exchange runs; a non-zero answer aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  const curl_off_t now = elapsed_us(*ex);
  if (ex->reply_began_us < 0) {
    if (ex->reply_limit_us == 0) return 0;
    // The connection counts as made once TCP (and TLS, for https) is up; a kept connection
    // is up when the request is about to go out on it.
    curl_off_t connected = std::max({info_us(ex->handle, CURLINFO_CONNECT_TIME_T),
                                     info_us(ex->handle, CURLINFO_APPCONNECT_TIME_T),
                                     info_us(ex->handle, CURLINFO_PRETRANSFER_TIME_T)});
    if (connected > 0 && now - connected > ex->reply_limit_us) ex->reply_timed_out = true;
    return ex->reply_timed_out ? 1 : 0;
  }
  if (ex->body_limit_us > 0 && now - ex->reply_began_us > ex->body_limit_us)
    ex->body_timed_out = true;
  return ex->body_timed_out ? 1 : 0;
}

std::string duration_text(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " s";
  return std::to_string(t.count()) + " ms";
}

std::string library_text(CURLcode rc, const char* errbuf) {
  if (errbuf && *errbuf) return errbuf;
  return curl().easy_strerror(rc);
}

Failure::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::Kind::TimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return Failure::Kind::Refused;
    default:
      return Failure::Kind::Unreachable;
  }
}

// Logs the failed request with its detail and gives the person's failure.
Error failed_request(Failure::Kind kind, std::string_view target, std::string_view detail) {
  log::warn("tarnhollow_base::http", "pedido sem resposta", {{"url", target}, {"causa", detail}});
  return Error::of(Failure{kind}, failure_message(kind));
}

}  // namespace

ThreadConnections::ThreadConnections() {
  ++kept.scopes;
}

ThreadConnections::~ThreadConnections() {
  if (--kept.scopes > 0 || kept.handle == nullptr || kept.busy) return;
  curl().easy_cleanup(kept.handle);
  kept.handle = nullptr;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return std::string_view(v);
  return std::nullopt;
}

Result<std::string_view> Response::text() const {
  if (body_error) return fail(*body_error);
  return body.view();
}

std::string failure_message(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::TimedOut:
      return "o serviço não respondeu a tempo; tente de novo";
    case Failure::Kind::Refused:
      return "o endereço do serviço foi recusado; verifique o endereço configurado";
    case Failure::Kind::Unreachable:
      break;
  }
  return "não foi possível alcançar o serviço; verifique a conexão e tente de novo";
}

void warm_up() {
  (void)curl();
}

struct WarmUpAside::Thread {
  std::thread thread;
};

WarmUpAside::WarmUpAside() {
  if (curl_loaded.load(std::memory_order_acquire)) return;
  try {
    thread_ = std::make_unique<Thread>(Thread{std::thread(warm_up)});
  } catch (const std::system_error&) {
    // No thread to spare: the first request loads the library itself.
  }
}

WarmUpAside::~WarmUpAside() {
  if (thread_) thread_->thread.join();
}

Result<Response> Agent::send(const Request& request) const {
  const Curl& lib = curl();
  if (!lib.failure.empty()) return fail("falha ao iniciar o cliente HTTP: " + lib.failure);
  auto parsed = url::Url::parse(request.url);
  if (!parsed) {
    return fail(failed_request(Failure::Kind::Refused, request.url,
                               "URL inválida: " + parsed.error().message()));
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return fail(failed_request(Failure::Kind::Refused, request.url,
                               "URL sem http ou https: " + parsed->scheme()));
  }
  // libcurl gets the normalised form, so that it connects to the very host judged below.
  const std::string target = parsed->href();

  HandleLease h;
  if (!h.get()) return fail("falha ao iniciar o cliente HTTP");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  Exchange ex;
  ex.request = &request;
  ex.max_body = max_body_;
  ex.handle = c;
  if (reply_timeout_) ex.reply_limit_us = static_cast<curl_off_t>(reply_timeout_->count()) * 1000;
  if (body_timeout_) ex.body_limit_us = static_cast<curl_off_t>(body_timeout_->count()) * 1000;

  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  lib.easy_setopt(c, CURLOPT_URL, target.c_str());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  if (connect_timeout_)
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_->count()));
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  static const std::string agent =
      std::string("tarnhollow libcurl/") + lib.version_info(CURLVERSION_NOW)->version;
  lib.easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // A proxy from the environment is used for remote hosts only: towards a loopback host the
  // request (and its bearer token) would otherwise leave the machine through the proxy.
  if (url::is_loopback(*parsed)) lib.easy_setopt(c, CURLOPT_PROXY, "");
  // A proxy's answer to CONNECT is not the reply.
  lib.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (request.method != "GET") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  HeaderList headers;
  bool ok = headers.add("Accept: */*") && headers.add("Expect:");
  if (request.body) {
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    // libcurl would otherwise label every body as a form.
    ok = ok && headers.add(request.content_type.empty() ? "Content-Type:"
                                                        : "Content-Type: " + request.content_type);
  }
  for (const auto& hd : request.headers) {
    SecretString line(hd.name);
    line.append(": ");
    line.append(hd.value.view());
    ok = ok && headers.add(line.view());
  }
  if (!ok) return fail("falha ao montar o pedido HTTP");
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (reply_timeout_ || body_timeout_) {
    lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib.easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  ex.start = std::chrono::steady_clock::now();
  const CURLcode rc = lib.easy_perform(c);
  if (ex.reply_timed_out) {
    return fail(failed_request(Failure::Kind::TimedOut, target,
                               "a resposta não começou em " + duration_text(*reply_timeout_)));
  }
  if (ex.body_timed_out && !ex.head_done) {
    return fail(failed_request(Failure::Kind::TimedOut, target,
                               "a resposta não terminou em " + duration_text(*body_timeout_)));
  }
  if (!ex.head_done || ex.response.status == 0)
    return fail(failed_request(kind_of(rc), target, library_text(rc, errbuf)));
  if (ex.skip_body) {
    ex.response.body.clear();
  } else if (ex.body_timed_out) {
    ex.response.body_error =
        failed_request(Failure::Kind::TimedOut, target,
                       "a resposta não terminou em " + duration_text(*body_timeout_));
  } else if (ex.over_limit) {
    ex.response.body_error =
        Error("corpo da resposta maior que o limite de " + std::to_string(max_body_) + " bytes");
  } else if (rc != CURLE_OK) {
    ex.response.body_error = failed_request(kind_of(rc), target, library_text(rc, errbuf));
  }
  return std::move(ex.response);
}

HeadLine read_head_line(std::string_view line, Response& response) {
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new reply head (after an interim 1xx one, or the first).
    response.headers.clear();
    response.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      unsigned v = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') return HeadLine::Refused;
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      response.status = static_cast<uint16_t>(v);
    }
    return HeadLine::Status;
  }
  if (trim(line).empty()) return HeadLine::End;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return HeadLine::Other;
  response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  return HeadLine::Field;
}

std::string status_text(uint16_t status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 102:
      phrase = "Processing";
      break;
    case 103:
      phrase = "Early Hints";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 207:
      phrase = "Multi-Status";
      break;
    case 208:
      phrase = "Already Reported";
      break;
    case 226:
      phrase = "IM Used";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 423:
      phrase = "Locked";
      break;
    case 424:
      phrase = "Failed Dependency";
      break;
    case 425:
      phrase = "Too Early";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      break;
  }
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace tarnhollow::http
