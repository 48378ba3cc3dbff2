#include "base/url.hpp"

#include <idn2.h>

#include <limits>

namespace tarnhollow::url {
namespace {

constexpr const char* kEmptyHost = "empty host";
constexpr const char* kIdna = "invalid international domain name";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainChar = "invalid domain character";
constexpr const char* kRelativeWithoutBase = "relative URL without a base";
constexpr const char* kOverflow = "URLs more than 4 GB are not supported";

constexpr uint64_t kMaxLength = std::numeric_limits<uint32_t>::max();

bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Percent-encode sets, applied to single bytes; every byte outside ASCII is encoded.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  static const char* hex = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) percent_encode(out, c, set);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD, so that the rest works on valid text.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    size_t j = i + 1;
    bool ok = need > 0;
    for (int k = 0; ok && k < need; ++k) {
      if (j >= n) {
        ok = false;
        break;
      }
      const unsigned char b = s[j];
      if (b < lo || b > hi) {
        ok = false;
        break;
      }
      lo = 0x80;
      hi = 0xbf;
      ++j;
    }
    if (ok)
      out.append(s.substr(i, j - i));
    else
      out += "\xef\xbf\xbd";  // the longest valid prefix becomes one U+FFFD
    i = j;
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
bool is_single_dot(std::string_view s) {
  return s == "." || ieq(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// The IPv4 number parser: nullopt on failure; values above 2^32 saturate, which still fails
// the range checks of its callers.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else
      return std::nullopt;
    v = v * radix + d;
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = s.size();
  auto at = [&](size_t k) -> int { return k < n ? static_cast<unsigned char>(s[k]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  static const char* hex = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    uint16_t v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

struct Host {
  HostKind kind = HostKind::None;
  std::string text;
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
};

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  bool punycode_label = false;
  if (ascii) {
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && ieq(label.substr(0, 4), "xn--")) punycode_label = true;
  }
  std::string result;
  if (ascii && !punycode_label) {
    result = domain;
    for (char& c : result) c = lower(c);
  } else {
    char* out = nullptr;
    int rc =
        idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()),
                       reinterpret_cast<uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr) {
      idn2_free(out);
      return fail(kIdna);
    }
    result = out;
    idn2_free(out);
  }
  if (result.empty()) return fail(kIdna);
  for (unsigned char c : result)
    if (forbidden_domain(c)) return fail(kInvalidDomainChar);
  return result;
}

Result<Host> parse_host(std::string_view input, bool is_opaque) {
  Host h;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(kInvalidIpv6);
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return fail(kInvalidIpv6);
    h.kind = HostKind::Ipv6;
    h.ipv6 = *a;
    return h;
  }
  if (is_opaque) {
    for (unsigned char c : input)
      if (forbidden_host(c)) return fail(kInvalidDomainChar);
    h.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    h.text = percent_encode(input, EncodeSet::C0);
    return h;
  }
  std::string domain = utf8_lossy(percent_decode(input));
  TH_TRY(std::string ascii, domain_to_ascii(domain));
  if (ends_in_number(ascii)) {
    auto v = parse_ipv4(ascii);
    if (!v) return fail(kInvalidIpv4);
    h.kind = HostKind::Ipv4;
    h.ipv4 = *v;
    return h;
  }
  h.kind = HostKind::Domain;
  h.text = std::move(ascii);
  return h;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_loopback(const Url& url) {
  switch (url.host_kind()) {
    case HostKind::Domain:
      return url.domain() == "localhost";
    case HostKind::Ipv4:
      return (url.ipv4() >> 24) == 127;
    case HostKind::Ipv6:
      return url.ipv6() == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default:
      return false;
  }
}

bool Url::is_special() const {
  return special_scheme(scheme_);
}

std::optional<uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::host() const {
  switch (host_kind_) {
    case HostKind::None:
    case HostKind::Empty:
      return {};
    case HostKind::Ipv4:
      return serialize_ipv4(ipv4_);
    case HostKind::Ipv6:
      return "[" + serialize_ipv6(ipv6_) + "]";
    case HostKind::Domain:
    case HostKind::Opaque:
      return host_text_;
  }
  return {};
}

std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_.front();
  std::string out;
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host();
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    out += "/.";
  }
  out += path();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

// The basic URL parser's state machine, without a base URL and without state overrides.
class Parser {
 public:
  static Result<Url> run(std::string_view raw) {
    if (raw.size() > kMaxLength) return fail(kOverflow);
    // Leading and trailing C0 controls and spaces go, then every tab and line break.
    size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string cleaned;
    cleaned.reserve(e - b);
    for (size_t i = b; i < e; ++i)
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') cleaned += raw[i];
    Parser p(utf8_lossy(cleaned));
    TH_TRY_VOID(p.parse());
    if (p.url_.href().size() > kMaxLength) return fail(kOverflow);
    return std::move(p.url_);
  }

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  explicit Parser(std::string input) : in_(std::move(input)) {}

  static constexpr int kEof = -1;
  int c() const { return p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : kEof; }
  int at(size_t k) const { return k < in_.size() ? static_cast<unsigned char>(in_[k]) : kEof; }
  std::string_view remaining() const {
    return p_ + 1 <= in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme_); }
  bool ends_component(int ch) const {
    return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  void set_host(Host h) {
    url_.host_kind_ = h.kind;
    url_.host_text_ = std::move(h.text);
    url_.ipv4_ = h.ipv4;
    url_.ipv6_ = h.ipv6;
  }

  Status parse() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    long port_value = -1;
    // The pointer runs one past the end so that each state sees the end of input once.
    for (p_ = 0;; ++p_) {
      const int ch = c();
      switch (state) {
        case State::SchemeStart:
          if (ch != kEof && is_alpha(static_cast<unsigned char>(ch))) {
            buffer += lower(static_cast<char>(ch));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --p_;
          }
          break;
        case State::Scheme:
          if (ch != kEof &&
              (is_alpha(static_cast<unsigned char>(ch)) ||
               is_digit(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.')) {
            buffer += lower(static_cast<char>(ch));
          } else if (ch == ':') {
            url_.scheme_ = std::move(buffer);
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::File;
            } else if (special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (at(p_ + 1) == '/') {
              state = State::PathOrAuthority;
              ++p_;
            } else {
              url_.opaque_path_ = true;
              url_.path_.assign(1, std::string());
              state = State::OpaquePath;
            }
          } else {
            buffer.clear();
            state = State::NoScheme;
            p_ = static_cast<size_t>(-1);
          }
          break;
        case State::NoScheme:
          return fail(kRelativeWithoutBase);
        case State::SpecialAuthoritySlashes:
          if (ch == '/' && at(p_ + 1) == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p_;
          } else {
            state = State::SpecialAuthorityIgnoreSlashes;
            --p_;
          }
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (ch != '/' && ch != '\\') {
            state = State::Authority;
            --p_;
          }
          break;
        case State::PathOrAuthority:
          if (ch == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p_;
          }
          break;
        case State::Authority:
          if (ch == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (unsigned char b : buffer) {
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url_.password_ : url_.username_, b,
                             EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (ends_component(ch)) {
            if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
            p_ -= buffer.size() + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(ch);
          }
          break;
        case State::Host:
          if (ch == ':' && !inside_brackets) {
            if (buffer.empty()) return fail(kEmptyHost);
            TH_TRY(Host h, parse_host(buffer, !special()));
            set_host(std::move(h));
            buffer.clear();
            state = State::Port;
          } else if (ends_component(ch)) {
            --p_;
            if (special() && buffer.empty()) return fail(kEmptyHost);
            TH_TRY(Host h, parse_host(buffer, !special()));
            set_host(std::move(h));
            buffer.clear();
            state = State::PathStart;
          } else {
            if (ch == '[') inside_brackets = true;
            if (ch == ']') inside_brackets = false;
            buffer += static_cast<char>(ch);
          }
          break;
        case State::Port:
          if (ch != kEof && is_digit(static_cast<unsigned char>(ch))) {
            port_value = (port_value < 0 ? 0 : port_value) * 10 + (ch - '0');
            if (port_value > 65535) return fail(kInvalidPort);
          } else if (ends_component(ch)) {
            if (port_value >= 0) {
              auto port = static_cast<uint16_t>(port_value);
              auto def = default_port(url_.scheme_);
              if (def && *def == port)
                url_.port_.reset();
              else
                url_.port_ = port;
              port_value = -1;
            }
            state = State::PathStart;
            --p_;
          } else {
            return fail(kInvalidPort);
          }
          break;
        case State::File:
          url_.scheme_ = "file";
          url_.host_kind_ = HostKind::Empty;
          url_.host_text_.clear();
          if (ch == '/' || ch == '\\') {
            state = State::FileSlash;
          } else {
            state = State::Path;
            --p_;
          }
          break;
        case State::FileSlash:
          if (ch == '/' || ch == '\\') {
            state = State::FileHost;
          } else {
            state = State::Path;
            --p_;
          }
          break;
        case State::FileHost:
          if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
            --p_;
            if (is_windows_drive_letter(buffer)) {
              // The drive letter stays in the buffer and becomes the first path segment.
              state = State::Path;
            } else if (buffer.empty()) {
              url_.host_kind_ = HostKind::Empty;
              url_.host_text_.clear();
              state = State::PathStart;
            } else {
              TH_TRY(Host h, parse_host(buffer, false));
              if (h.kind == HostKind::Domain && h.text == "localhost") {
                h.kind = HostKind::Empty;
                h.text.clear();
              }
              set_host(std::move(h));
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(ch);
          }
          break;
        case State::PathStart:
          if (special()) {
            state = State::Path;
            if (ch != '/' && ch != '\\') --p_;
          } else if (ch == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (ch == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          } else if (ch != kEof) {
            state = State::Path;
            if (ch != '/') --p_;
          }
          break;
        case State::Path:
          if (ch == kEof || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
            const bool slash = ch == '/' || (special() && ch == '\\');
            if (is_double_dot(buffer)) {
              shorten_path();
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) url_.path_.emplace_back();
            } else {
              if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer))
                buffer[1] = ':';
              url_.path_.push_back(buffer);
            }
            buffer.clear();
            if (ch == '?') {
              url_.query_.emplace();
              state = State::Query;
            } else if (ch == '#') {
              url_.fragment_.emplace();
              state = State::Fragment;
            }
          } else {
            percent_encode(buffer, static_cast<unsigned char>(ch), EncodeSet::Path);
          }
          break;
        case State::OpaquePath:
          if (ch == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (ch == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          } else if (ch == ' ') {
            int next = at(p_ + 1);
            url_.path_[0] += (next == '?' || next == '#') ? "%20" : " ";
          } else if (ch != kEof) {
            percent_encode(url_.path_[0], static_cast<unsigned char>(ch), EncodeSet::C0);
          }
          break;
        case State::Query:
          if (ch == '#' || ch == kEof) {
            *url_.query_ +=
                percent_encode(buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer.clear();
            if (ch == '#') {
              url_.fragment_.emplace();
              state = State::Fragment;
            }
          } else {
            buffer += static_cast<char>(ch);
          }
          break;
        case State::Fragment:
          if (ch != kEof)
            percent_encode(*url_.fragment_, static_cast<unsigned char>(ch), EncodeSet::Fragment);
          break;
      }
      if (ch == kEof && p_ == in_.size()) break;
    }
    return {};
  }

  std::string in_;
  size_t p_ = 0;
  Url url_;
};

Result<Url> Url::parse(std::string_view input) {
  return Parser::run(input);
}

}  // namespace tarnhollow::url
