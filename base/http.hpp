// The HTTP client of one exchange, over libcurl: a new handle for every request (unless the
// thread keeps one, see ThreadConnections), an overall time-out from name resolution to the
// last byte, no redirects (a 3xx is a reply like any other), every status handed to the caller
// as data, gzip bodies inflated, bodies capped.
// TLS always verifies the peer and its host name against the system's CA store. A proxy named
// in the environment is honoured, except towards a loopback host, so that a bearer token never
// crosses a plain-http proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::http {

inline constexpr size_t kMaxBody = 10 * 1024 * 1024;

// The kind of a request that got no reply, which is all a person is told of it: the address
// and the HTTP library's own description go to the log, once per failed request.
struct Failure {
  enum class Kind {
    Unreachable,  // no connection: the service is down, the name unknown, the network gone
    TimedOut,     // no reply, or no whole reply, within the time allowed
    Refused,      // the address cannot be used: not a usable URL, or its TLS identity fails
  };
  Kind kind = Kind::Unreachable;
  bool operator==(const Failure&) const = default;
};
// The short text of the kind, in the system's own language; callers that know the person's
// language show theirs instead.
std::string failure_message(Failure::Kind kind);

struct Header {
  std::string name;
  SecretString value;  // may hold a token
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE...
  std::string url;
  std::vector<Header> headers;
  // The body, when there is one (sent with its Content-Length, even when empty).
  std::optional<SecretString> body;
  // Content-Type of the body; empty sends none.
  std::string content_type;
  // Told the status once the reply head has arrived; false leaves the body unread.
  std::function<bool(uint16_t status)> want_body;
};

struct Response {
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  SecretString body;  // inflated; may hold tokens
  // Set when the body could not be read whole (over the limit, time-out, broken connection);
  // the status and headers are still valid.
  std::optional<Error> body_error;

  // The first header of that name (compared without case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The body, or the failure that stopped its reading.
  Result<std::string_view> text() const;
};

class Agent {
 public:
  explicit Agent(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Connection phase limit, on top of the overall one.
  Agent& connect_timeout(std::chrono::milliseconds t) {
    connect_timeout_ = t;
    return *this;
  }
  Agent& max_body(size_t bytes) {
    max_body_ = bytes;
    return *this;
  }
  // Phase limits of a long download, on top of the overall one: from the established
  // connection to the first byte of the reply, and from there to the reply's last byte.
  Agent& reply_timeout(std::chrono::milliseconds t) {
    reply_timeout_ = t;
    return *this;
  }
  Agent& body_timeout(std::chrono::milliseconds t) {
    body_timeout_ = t;
    return *this;
  }

  // A failure only when no reply head arrived (name resolution, connection, TLS, time-out,
  // an unusable URL).
  Result<Response> send(const Request& request) const;

 private:
  std::chrono::milliseconds timeout_;
  std::optional<std::chrono::milliseconds> connect_timeout_;
  std::optional<std::chrono::milliseconds> reply_timeout_;
  std::optional<std::chrono::milliseconds> body_timeout_;
  size_t max_body_ = kMaxBody;
};

// While one lives, the requests that its thread sends share one handle, and with it the
// connections it keeps open (a handful at most, each closed when the peer closes it): a
// worker that sends hundreds of requests to the same service opens one connection instead of
// hundreds. The connections close when the last one of the thread goes. Every limit of every
// request holds as before; a connection the peer has closed is opened anew.
class ThreadConnections {
 public:
  ThreadConnections();
  ~ThreadConnections();
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;
};

// Loads libcurl now, on the calling thread, unless it is loaded already: a program that will
// soon make its first request calls it from a thread of its own while it does other work. A
// library that does not load is reported by the first request, as without it.
void warm_up();

// Runs warm_up on a thread of its own while the caller goes on, unless libcurl is loaded
// already; the destructor waits for that thread. A request sent meanwhile waits for the same
// load instead of starting another.
class WarmUpAside {
 public:
  WarmUpAside();
  ~WarmUpAside();
  WarmUpAside(const WarmUpAside&) = delete;
  WarmUpAside& operator=(const WarmUpAside&) = delete;

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

// "500 Internal Server Error"; a number without a phrase gets "<unknown status code>".
std::string status_text(uint16_t status);

// What one line of a reply head (as the transfer hands it over, line end included) does.
enum class HeadLine {
  Status,   // "HTTP/...": a new head begins; its status is read, 0 when it has none
  Refused,  // a status line whose code is not three digits: the exchange ends
  End,      // the empty line that ends a head
  Field,    // "name: value", kept with both parts trimmed
  Other,    // anything else, ignored
};
// Reads `line` into `response`: a status line clears the fields and sets the status, a field
// line is appended.
HeadLine read_head_line(std::string_view line, Response& response);

}  // namespace tarnhollow::http
