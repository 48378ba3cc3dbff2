// Absolute URLs parsed and serialised as web browsers do (the WHATWG URL Standard): special
// schemes with host parsing (IDNA through libidn2, IPv4 and IPv6 addresses), ports, dot-segment
// normalisation and percent-encoding; other schemes with opaque hosts and paths. There is no
// base URL: a value without a scheme fails with "relative URL without a base".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnhollow::url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
 public:
  // Failure texts: "empty host", "invalid international domain name", "invalid port number",
  // "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
  // "relative URL without a base", "URLs more than 4 GB are not supported".
  static Result<Url> parse(std::string_view input);

  // The serialised form.
  std::string href() const;

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  HostKind host_kind() const { return host_kind_; }
  // The serialised host ("[::1]" for IPv6), empty when there is none.
  std::string host() const;
  // Domain or opaque host text; IPv4 and IPv6 values below.
  const std::string& domain() const { return host_text_; }
  uint32_t ipv4() const { return ipv4_; }
  const std::array<uint16_t, 8>& ipv6() const { return ipv6_; }

  // The port when it is not the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  std::optional<uint16_t> port_or_known_default() const;

  bool has_opaque_path() const { return opaque_path_; }
  // The serialised path ("/a/b", or the opaque path).
  std::string path() const;
  const std::vector<std::string>& path_segments() const { return path_; }

  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_text_;
  uint32_t ipv4_ = 0;
  std::array<uint16_t, 8> ipv6_{};
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one item holding the whole path when it is opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// A loopback host: the domain "localhost" (the whole host), an IPv4 address 127.x.y.z, or
// the IPv6 address ::1. A URL without a host is not loopback.
bool is_loopback(const Url& url);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace tarnhollow::url
