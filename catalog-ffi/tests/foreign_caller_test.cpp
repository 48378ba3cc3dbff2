// Drives the built library as a program in another language would: loaded by its absolute
// path, its entry points bound by name, every value passed as raw bytes in its own buffers.
// Nothing of the library's C++ code is linked in; the carriers below are this caller's own
// twins of the library's layout. Leaks of argument buffers show up under LeakSanitizer.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Argument bytes are encoded by hand, moved by to_buffer into memory the library allocates, and
// passed by value to entry points looked up by name. The called function takes those buffers over,
// even when it fails, so the tests never free an argument after a call. A returned buffer, or the
// error_buf of a failed call, belongs to this side until take reads it and gives it back. The
// field order and widths here must match the library's own, since neither the compiler nor the
// linker can compare the two.
struct Buffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
};
// Borrowed bytes, used as the input of buffer_from_bytes. The length is signed, so a negative
// value can reach the library and has to be refused there.
struct Foreign {
  int32_t len;
  const uint8_t* data;
};
// The caller zeroes this before a call. Code 0 means success, 1 an error the interface declares,
// and 2 any other failure. The tests read error_buf only when the code is not 0.
struct Status {
  int8_t code;
  Buffer error_buf;
};
// The library calls back through these pointers by position, so their order is part of the binary
// layout.
struct Table {
  void (*free)(uint64_t);
  uint64_t (*clone)(uint64_t);
  void (*on_snapshot)(uint64_t, Buffer, void*, Status*);
  void (*on_event)(uint64_t, Buffer, void*, Status*);
};

using Bytes = std::vector<uint8_t>;

class Library {
 public:
  Library() {
    // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails at
    // load and not in the middle of a test. RTLD_LOCAL keeps its symbols out of the global scope,
    // so they are reached through dlsym on this handle.
    handle_ = dlopen(TARNHOLLOW_CATALOG_FFI_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      // No test can run without the library, so the process ends after the loader's message is
      // recorded.
      std::abort();
    }
  }
  // F is taken on trust: the cast checks nothing, and a signature that differs from the export's
  // is undefined behaviour at the call.
  template <class F>
  F* fn(const char* name) const {
    void* p = dlsym(handle_, name);
    if (p == nullptr) {
      ADD_FAILURE() << "missing export " << name;
      std::abort();
    }
    return reinterpret_cast<F*>(p);
  }

 private:
  void* handle_;  // kept loaded for the life of the process, as the application does
};

// Loaded at the first use and shared from then on. Initialisation of a local static is
// thread-safe, so callbacks on library threads may use it too.
const Library& lib() {
  static const Library library;
  return library;
}

// ---- Buffers through the library's own allocator ----

Buffer to_buffer(const Bytes& bytes) {
  Status st{};
  // The string overload passes a temporary vector that is gone once it returns, so the result has
  // to own its bytes. An empty vector may give a null pointer with length 0, which the library
  // accepts.
  Buffer b = lib().fn<Buffer(Foreign, Status*)>("ffi_tarnhollow_catalog_ffi_buffer_from_bytes")(
      Foreign{static_cast<int32_t>(bytes.size()), bytes.data()}, &st);
  EXPECT_EQ(st.code, 0);
  return b;
}
Buffer to_buffer(const std::string& text) {
  return to_buffer(Bytes(text.begin(), text.end()));
}

void free_buffer(Buffer b) {
  Status st{};
  lib().fn<void(Buffer, Status*)>("ffi_tarnhollow_catalog_ffi_buffer_free")(b, &st);
  EXPECT_EQ(st.code, 0);
}

// Reads a returned buffer and gives it back.
Bytes take(Buffer b) {
  // The bytes are copied out before the buffer is freed; after take, the caller's copy of the
  // struct points at released memory.
  Bytes out(b.data, b.data + b.len);
  free_buffer(b);
  return out;
}
std::string take_text(Buffer b) {
  Bytes bytes = take(b);
  return std::string(bytes.begin(), bytes.end());
}

// ---- Encoding by hand ----

Bytes i32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The prefix counts bytes, not characters, so an accented letter in UTF-8 counts as two. "name"
// becomes 00 00 00 04 followed by its four letters.
Bytes str(const std::string& s) {
  return cat({i32(static_cast<int32_t>(s.size())), Bytes(s.begin(), s.end())});
}
Bytes language(int32_t n) {
  return i32(n);
}
// These three are the whole valid range; the malformed-argument test expects 0, 4 and -1 to be
// refused.
const int32_t kSystem = 1, kPt = 2, kEn = 3;

// The failure of a call: its code and its text, the buffer given back.
struct Outcome {
  int code;
  std::string text;
};
// Takes the status by reference and resets it, so the error buffer is given back once even if the
// same status is examined again. Fits failures whose error buffer is bare text; a declared error
// holds an encoded value and is read with take.
Outcome outcome(Status& st) {
  Outcome o{st.code, {}};
  if (st.code != 0) o.text = take_text(st.error_buf);
  st = Status{};  // ready for the next call
  return o;
}

// A null value unsets the variable, which differs from setting it to "". The previous state comes
// back at the end of the scope, also when an ASSERT leaves the test early.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv below.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  // Empty when the variable was not set at all, so the destructor can tell that from a variable
  // set to "".
  std::optional<std::string> old_;
};

// ---- Interface revision ----

TEST(ForeignCaller, ContractVersionAndChecksums) {
  EXPECT_EQ(lib().fn<uint32_t()>("ffi_tarnhollow_catalog_ffi_contract_version")(), 30u);
  const std::map<std::string, uint16_t> expected = {
      {"constructor_catalog_new", 0x4de3},
      {"func_access_link", 0x7b91},
      {"func_agents_page_url", 0x294e},
      {"func_apply_pending_update", 0x5726},
      {"func_install_to_path", 0xd604},
      {"func_t", 0x0e70},
      {"func_t_with", 0x245b},
      {"method_catalog_dispatch", 0x4b44},
      {"method_catalogobserver_on_event", 0xd062},
      {"method_catalogobserver_on_snapshot", 0x2541},
  };
  // A differing value fails one expectation and the loop goes on, but a missing checksum symbol
  // ends the process inside fn.
  for (const auto& [name, value] : expected) {
    const std::string symbol = "tarnhollow_catalog_ffi_checksum_" + name;
    EXPECT_EQ(lib().fn<uint16_t()>(symbol.c_str())(), value) << symbol;
  }
}

// Compares two sets, so a symbol too many fails just like one too few. An export added to or
// removed from the library needs the same change in the list file and in the count below.
TEST(ForeignCaller, ExportsExactlyTheInterface) {
  const std::string command =
      std::string(TARNHOLLOW_NM) + " -D --defined-only '" + TARNHOLLOW_CATALOG_FFI_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>"
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The name is whatever follows the last space, so the width of the address does not matter.
    // Without a space, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole line.
    auto space = text.rfind(' ');
    exported.insert(text.substr(space + 1));
  }
  // pclose returns the exit status of the command, so a failed nm stops the test before a partial
  // set is compared.
  ASSERT_EQ(pclose(pipe), 0);

  std::ifstream list(std::string(TARNHOLLOW_SOURCE_DIR) +
                     "/catalog-ffi/tests/exported_symbols.txt");
  std::set<std::string> expected;
  for (std::string name; std::getline(list, name);)
    if (!name.empty()) expected.insert(name);
  // Catches a list that could not be opened, which would read as empty, as well as a changed one:
  // 65 distinct non-empty names are required.
  ASSERT_EQ(expected.size(), 26u + 39u);
  EXPECT_EQ(exported, expected);
}

// ---- Buffers ----

TEST(ForeignCaller, BufferAllocFromBytesReserveAndFree) {
  auto alloc = lib().fn<Buffer(uint64_t, Status*)>("ffi_tarnhollow_catalog_ffi_buffer_alloc");
  Status st{};
  Buffer empty = alloc(0, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.len, 0u);
  EXPECT_NE(empty.data, nullptr);  // an empty buffer still has somewhere to point
  free_buffer(empty);

  // Alloc returns a buffer whose len already equals the requested size and whose bytes are zero,
  // so it can be written by index at once.
  Buffer five = alloc(5, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(five.capacity, 5u);
  EXPECT_EQ(five.len, 5u);
  EXPECT_EQ(Bytes(five.data, five.data + 5), Bytes(5, 0));
  five.data[0] = 'a';
  five.data[4] = 'e';
  auto reserve =
      lib().fn<Buffer(Buffer, uint64_t, Status*)>("ffi_tarnhollow_catalog_ffi_buffer_reserve");
  // Reserve takes over its argument: five must be neither used nor freed afterwards. The amount is
  // counted on top of the length, hence at least 5 + 100 = 105.
  Buffer grown = reserve(five, 100, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(grown.len, 5u);
  EXPECT_GE(grown.capacity, 105u);
  // The explicit length 5 is needed because the literal contains zero bytes; without it the
  // expected string would end after "a".
  EXPECT_EQ(take_text(grown), std::string("a\0\0\0e", 5));

  // A size beyond any value of the interface is refused, not attempted.
  Buffer huge = alloc(uint64_t{1} << 40, &st);
  // A failed call returns no memory, so only the error buffer is left to release, which outcome
  // does. The message shows 1 << 40 in decimal.
  EXPECT_EQ(huge.data, nullptr);
  EXPECT_EQ(huge.len, 0u);
  auto o = outcome(st);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.text, "cannot allocate a buffer of 1099511627776 bytes");

  auto from = lib().fn<Buffer(Foreign, Status*)>("ffi_tarnhollow_catalog_ffi_buffer_from_bytes");
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(take_text(from(Foreign{3, abc}, &st)), "abc");
  // A null pointer is fine as long as the length is 0; the second case below is the same pointer
  // with length 2, and that is refused.
  Buffer none = from(Foreign{0, nullptr}, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(none.len, 0u);
  free_buffer(none);

  struct Case {
    Foreign bytes;
    const char* text;
  };
  for (const Case& c : {Case{{-1, abc}, "bytes length negative or overflowed"},
                        Case{{2, nullptr}, "null ForeignBytes had non-zero length"}}) {
    Status s{};
    Buffer b = from(c.bytes, &s);
    EXPECT_EQ(b.data, nullptr);
    auto failed = outcome(s);
    EXPECT_EQ(failed.code, 2);
    EXPECT_EQ(failed.text, c.text);
  }

  // A buffer that claims bytes without memory is malformed.
  Status s{};
  // This buffer never came from the allocator. The call has to notice the null data beside a
  // non-zero length and report it.
  lib().fn<void(Buffer, Status*)>("ffi_tarnhollow_catalog_ffi_buffer_free")(Buffer{4, 4, nullptr},
                                                                            &s);
  auto failed = outcome(s);
  EXPECT_EQ(failed.code, 2);
  EXPECT_EQ(failed.text, "malformed ByteBuffer (capacity 4, len 4, data null)");
}

// ---- Texts ----

using TextFn = Buffer(Buffer, Buffer, Status*);
using TextWithFn = Buffer(Buffer, Buffer, Buffer, Status*);

// Both argument buffers are consumed by the call, so only the result needs to be given back.
std::string t(const Bytes& lang, const std::string& key) {
  Status st{};
  Buffer out =
      lib().fn<TextFn>("tarnhollow_catalog_ffi_fn_func_t")(to_buffer(lang), to_buffer(key), &st);
  EXPECT_EQ(st.code, 0);
  return take_text(out);
}

TEST(ForeignCaller, TextsInBothLanguages) {
  // The string result is the bare UTF-8, without a length prefix.
  EXPECT_EQ(t(language(kEn), "catalog.toolbar.grid"), "Grid");
  EXPECT_EQ(t(language(kPt), "catalog.toolbar.grid"), "Grade");
  // An unknown key comes back as its own text, with code 0.
  EXPECT_EQ(t(language(kEn), "no.such.key"), "no.such.key");

  // System follows the first preferred interface language, asked at every call.
  struct Case {
    const char* preferred;
    const char* text;
  };
  // The first two letters decide, in either case: "EN_GB.UTF-8" and "en" give English. Another
  // language, the single letter "e" and no preference at all give Portuguese.
  for (const Case& c : {Case{"EN_GB.UTF-8", "Grid"}, Case{"en", "Grid"}, Case{"pt_BR", "Grade"},
                        Case{"es_ES", "Grade"}, Case{"e", "Grade"}, Case{nullptr, "Grade"}}) {
    // The other three locale variables are cleared so that the machine's own settings cannot
    // decide the result. All four are restored after each round.
    ScopedEnv a("LANGUAGE", c.preferred), b("LC_ALL", nullptr), d("LC_MESSAGES", nullptr),
        e("LANG", nullptr);
    EXPECT_EQ(t(language(kSystem), "catalog.toolbar.grid"), c.text)
        << (c.preferred ? c.preferred : "(none)");
  }

  // An empty key, even one without a data pointer, is a key like any other.
  Status st{};
  // This buffer is built by hand, not allocated. It claims no bytes, so it counts as well formed,
  // unlike Buffer{0, 3, nullptr} in the malformed-argument test.
  Buffer out = lib().fn<TextFn>("tarnhollow_catalog_ffi_fn_func_t")(to_buffer(language(kEn)),
                                                                    Buffer{0, 0, nullptr}, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(out.data, nullptr);
  EXPECT_EQ(take_text(out), "");
}

TEST(ForeignCaller, TextsWithParameters) {
  auto t_with = lib().fn<TextWithFn>("tarnhollow_catalog_ffi_fn_func_t_with");
  auto call = [&](int32_t lang, const std::string& key, const Bytes& params) {
    Status st{};
    Buffer out = t_with(to_buffer(language(lang)), to_buffer(key), to_buffer(params), &st);
    EXPECT_EQ(st.code, 0);
    return take_text(out);
  };
  // A map is a count followed by that many key and value strings. Here that is 4 bytes of count, 4
  // + 4 for "name" and 4 + 8 for "Servidor", 24 in all.
  const Bytes one = cat({i32(1), str("name"), str("Servidor")});
  EXPECT_EQ(call(kEn, "warnings.accessUnavailable", one), "\"Servidor\" is unavailable right now.");
  EXPECT_EQ(call(kPt, "warnings.accessUnavailable", one), "\"Servidor\" está indisponível agora.");
  // A later duplicate key wins; a placeholder without a parameter stays.
  const Bytes twice = cat({i32(2), str("name"), str("a"), str("name"), str("b")});
  EXPECT_EQ(call(kEn, "warnings.accessUnavailable", twice), "\"b\" is unavailable right now.");
  const Bytes empty = {0, 0, 0, 0};
  EXPECT_EQ(call(kEn, "warnings.accessUnavailable", empty), "\"{name}\" is unavailable right now.");
}

// ---- Malformed arguments: every message, every buffer given back ----

TEST(ForeignCaller, MalformedLanguageAndParams) {
  auto t_fn = lib().fn<TextFn>("tarnhollow_catalog_ffi_fn_func_t");
  auto t_with = lib().fn<TextWithFn>("tarnhollow_catalog_ffi_fn_func_t_with");
  auto agents = lib().fn<TextFn>("tarnhollow_catalog_ffi_fn_func_agents_page_url");
  struct Case {
    // In params_cases below, this same field carries the bytes of the params argument.
    Bytes lang;
    const char* text;
  };
  // In the shortage messages the first number is what the reader needs and the second what is
  // left: {0, 0, 3} has 3 bytes where an int32 takes 4. The junk case reads a valid language from
  // 4 bytes and finds 1 over.
  const Case language_cases[] = {
      {cat({language(kEn), {0}}),
       "Failed to convert arg 'language':\njunk data left in buffer after lifting (count: 1)"},
      {i32(0), "Failed to convert arg 'language':\nInvalid Language enum value: 0"},
      {i32(4), "Failed to convert arg 'language':\nInvalid Language enum value: 4"},
      {i32(-1), "Failed to convert arg 'language':\nInvalid Language enum value: -1"},
      {{0, 0, 3},
       "Failed to convert arg 'language':\nnot enough bytes remaining in buffer (4 < 3)"},
      {{}, "Failed to convert arg 'language':\nnot enough bytes remaining in buffer (4 < 0)"},
  };
  for (const Case& c : language_cases) {
    Status st{};
    Buffer out = t_fn(to_buffer(c.lang), to_buffer(std::string("catalog.toolbar.grid")), &st);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.len, 0u);
    auto o = outcome(st);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.text, c.text);

    Status st2{};
    // The language is the second argument here, after a valid workspace, and the text is still the
    // same: it names the argument and not its position.
    out = agents(to_buffer(std::string("acme")), to_buffer(c.lang), &st2);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(outcome(st2).text, c.text);

    // The params after a failed language are released unread.
    Status st3{};
    out =
        t_with(to_buffer(c.lang), to_buffer(std::string("k")), to_buffer(Bytes{0, 0, 0, 0}), &st3);
    EXPECT_EQ(outcome(st3).text, c.text);
  }

  // Each case breaks off at a different step. In the first, the count 1 is read and 2 bytes remain
  // for a key length that needs 4. In the second, the key is complete and nothing is left for the
  // value's length. In the third, the value claims 5 bytes and has 1.
  const Case params_cases[] = {
      {{0, 0, 0, 1, 0, 0}, "not enough bytes remaining in buffer (4 < 2)"},
      {cat({i32(1), str("name")}), "not enough bytes remaining in buffer (4 < 0)"},
      {cat({i32(1), str("name"), i32(5), {'a'}}), "not enough bytes remaining in buffer (5 < 1)"},
      {i32(-1), "negative length or count in buffer (-1)"},
      {cat({i32(1), str("name"), str("\xff")}), "invalid UTF-8 in string"},
      {cat({i32(0), {7}}), "junk data left in buffer after lifting (count: 1)"},
  };
  for (const Case& c : params_cases) {
    Status st{};
    Buffer out =
        t_with(to_buffer(language(kEn)), to_buffer(std::string("k")), to_buffer(c.lang), &st);
    EXPECT_EQ(out.data, nullptr);
    auto o = outcome(st);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.text, std::string("Failed to convert arg 'params':\n") + c.text);
  }

  // A buffer with a length but no memory fails the call; the well-formed ones are released.
  Status st{};
  // The message expected here names no argument, unlike the conversion failures above: the buffer
  // itself is rejected, not its contents.
  Buffer out = t_fn(to_buffer(language(kEn)), Buffer{0, 3, nullptr}, &st);
  EXPECT_EQ(out.data, nullptr);
  auto o = outcome(st);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.text, "malformed ByteBuffer (capacity 0, len 3, data null)");
}

// ---- Links ----

TEST(ForeignCaller, AccessLink) {
  auto link = lib().fn<TextFn>("tarnhollow_catalog_ffi_fn_func_access_link");
  auto call = [&](const std::string& ws, const std::string& id) {
    Status st{};
    Buffer out = link(to_buffer(ws), to_buffer(id), &st);
    EXPECT_EQ(st.code, 0);
    // Returned as raw bytes, not text, so that the tag byte in front is compared as well.
    return take(out);
  };
  // The optional string starts with its tag byte.
  EXPECT_EQ(call("acme-1", "Srv_02"), cat({{1}, str("tarnhollow://connect/acme-1/Srv_02")}));
  // Bytes{0} is one zero byte, the tag for "no value", and not an empty vector. A slash, a space
  // or an empty part on either side yields no link, with code 0 and not as an error.
  EXPECT_EQ(call("acme", "a/b"), Bytes{0});
  EXPECT_EQ(call("acme", "a b"), Bytes{0});
  EXPECT_EQ(call("acme", ""), Bytes{0});
  EXPECT_EQ(call("", "x"), Bytes{0});
}

TEST(ForeignCaller, AgentsPageUrl) {
  auto agents = lib().fn<TextFn>("tarnhollow_catalog_ffi_fn_func_agents_page_url");
  auto call = [&](const std::string& ws, int32_t lang) {
    Status st{};
    Buffer out = agents(to_buffer(ws), to_buffer(language(lang)), &st);
    EXPECT_EQ(st.code, 0);
    return take(out);
  };
  {
    // The two trailing slashes must not show up in the result, where a single slash follows the
    // host.
    ScopedEnv web("TARNHOLLOW_WEB_URL", "https://web.example.test//");
    // English adds the path segment "/en", while Portuguese on the next line has none.
    EXPECT_EQ(call("acme", kEn), cat({{1}, str("https://web.example.test/en/w/acme/app#agentes")}));
    EXPECT_EQ(call("acme", kPt), cat({{1}, str("https://web.example.test/w/acme/app#agentes")}));
    EXPECT_EQ(call("no/alias", kPt), Bytes{0});
    // With the system language, LANGUAGE decides, so "en_US" leads to the same "/en" address as
    // kEn.
    ScopedEnv l("LANGUAGE", "en_US"), a("LC_ALL", nullptr);
    EXPECT_EQ(call("acme", kSystem),
              cat({{1}, str("https://web.example.test/en/w/acme/app#agentes")}));
  }
  {
    // Plain http is accepted for this loopback address, and the port is kept.
    ScopedEnv web("TARNHOLLOW_WEB_URL", "http://127.0.0.1:8080");
    EXPECT_EQ(call("acme", kPt), cat({{1}, str("http://127.0.0.1:8080/w/acme/app#agentes")}));
  }
  // A base that is not a secure endpoint gives way to the built-in address.
  const std::string built_in = std::string(TARNHOLLOW_WEB_URL_DEFAULT) + "/w/acme/app#agentes";
  // In turn: http to a host that is not local, another scheme, an empty value, text that is no
  // URL, and a byte that is not valid UTF-8. None of them is an error to the caller.
  for (const char* value :
       {"http://web.example.test", "javascript:alert(1)", "", "not a url", "\xff"}) {
    ScopedEnv web("TARNHOLLOW_WEB_URL", value);
    EXPECT_EQ(call("acme", kPt), cat({{1}, str(built_in)})) << value;
  }
  ScopedEnv web("TARNHOLLOW_WEB_URL", nullptr);
  EXPECT_EQ(call("acme", kPt), cat({{1}, str(built_in)}));
}

// ---- Update and PATH ----

TEST(ForeignCaller, ApplyPendingUpdateWithNothingPendingIsFalse) {
  // The process id keeps parallel runs apart, and a fresh data folder holds no update to apply.
  // The boolean result comes back as an int8_t.
  const auto home =
      std::filesystem::temp_directory_path() / ("catalog-ffi-data-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  ScopedEnv data("XDG_DATA_HOME", home.c_str());
  Status st{};
  EXPECT_EQ(lib().fn<int8_t(Status*)>("tarnhollow_catalog_ffi_fn_func_apply_pending_update")(&st),
            0);
  EXPECT_EQ(st.code, 0);
  std::filesystem::remove_all(home);
}

TEST(ForeignCaller, InstallToPathIsAlwaysTheDeclaredRefusal) {
  // Called twice to show that the first refusal changes nothing for the next call.
  for (int i = 0; i < 2; ++i) {
    Status st{};
    lib().fn<void(Status*)>("tarnhollow_catalog_ffi_fn_func_install_to_path")(&st);
    ASSERT_EQ(st.code, 1);
    // Code 1 marks a declared error, whose buffer holds an encoded value: the variant number 1 and
    // then a length-prefixed string. That is why it is read with take and not with outcome.
    EXPECT_EQ(take(st.error_buf), cat({i32(1), str("instalar no PATH só é suportado no macOS")}));
  }
}

// ---- The Catalog handle and the observer ----

// Observer handle -> times released. The executor releases its observer on its own thread,
// after the last release of the handle has returned.
std::map<uint64_t, int> freed;
std::mutex freed_mutex;
std::condition_variable freed_changed;
// The library may call this from its own thread, hence the mutex. The lock is dropped before the
// notification, so a woken waiter can take it at once.
void observer_free(uint64_t handle) {
  {
    std::lock_guard lock(freed_mutex);
    ++freed[handle];
  }
  freed_changed.notify_all();
}
// Reads the count as it stands, without waiting. A handle that was never released is entered with
// 0.
int times_freed(uint64_t handle) {
  std::lock_guard lock(freed_mutex);
  return freed[handle];
}
// Waits (with a deadline) until `handle` has been released `count` times.
int wait_freed(uint64_t handle, int count) {
  std::unique_lock lock(freed_mutex);
  freed_changed.wait_for(lock, std::chrono::seconds(30), [&] { return freed[handle] >= count; });
  return freed[handle];
}
uint64_t observer_clone(uint64_t) {
  return 0;
}
// The buffer handed to a callback belongs to the callback, which has to free it or it leaks. The
// status is left untouched.
void observer_on_snapshot(uint64_t, Buffer b, void*, Status*) {
  free_buffer(b);
}
void observer_on_event(uint64_t, Buffer b, void*, Status*) {
  free_buffer(b);
}
// The library is given the address of this table, so it has static storage and stays valid while
// threads of the library are still running.
const Table table = {observer_free, observer_clone, observer_on_snapshot, observer_on_event};

using NewFn = uint64_t(uint64_t, Buffer, Status*);
using DispatchFn = void(uint64_t, Buffer, Status*);
using CloneFn = uint64_t(uint64_t, Status*);
using FreeFn = void(uint64_t, Status*);

class CatalogHandle : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the callbacks are registered before a
  // constructor receives an observer handle. The data folder is set without ScopedEnv and stays in
  // force between tests.
  static void SetUpTestSuite() {
    lib().fn<void(const Table*)>("tarnhollow_catalog_ffi_fn_init_callback_vtable_catalogobserver")(
        &table);
    // The catalog keeps its log and state in the data folder: a private one.
    static std::string data = ::testing::TempDir() + "/catalog-handle-data";
    std::filesystem::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  }
  // Job threads of the catalogs outlive them and must not be cut off by the end of the
  // process; only the tickers (one per catalog, asleep until their next tick) stay. Unnamed
  // threads carry the program's name; the libraries' own threads are named.
  static void TearDownTestSuite() {
    // A thread may end between the directory listing and this read; its file then gives an empty
    // string, which does not match the program's name and is not counted.
    auto text = [](const std::filesystem::path& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Counts the threads still carrying the program's name. The wait below ends at one for the
    // main thread plus one ticker per catalog, so with a single catalog it ends at 2.
    auto threads = [&] {
      const std::string own = text("/proc/self/comm");
      size_t n = 0;
      for (auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        if (text(e.path() / "comm") == own) ++n;
      return n;
    };
    // Passing this deadline is not a failure: the teardown just stops waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (threads() > 1 + catalogs && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    // Threads of the library may still be calling observer_free while the next test starts.
    std::lock_guard lock(freed_mutex);
    freed.clear();
  }
  // A test that creates a catalog has to raise this. Otherwise the teardown takes the extra ticker
  // for a running job and waits out its full minute.
  static inline size_t catalogs = 0;

  NewFn* create = lib().fn<NewFn>("tarnhollow_catalog_ffi_fn_constructor_catalog_new");
  DispatchFn* dispatch = lib().fn<DispatchFn>("tarnhollow_catalog_ffi_fn_method_catalog_dispatch");
  CloneFn* clone = lib().fn<CloneFn>("tarnhollow_catalog_ffi_fn_clone_catalog");
  FreeFn* release = lib().fn<FreeFn>("tarnhollow_catalog_ffi_fn_free_catalog");
};

TEST_F(CatalogHandle, ConstructorFailuresReleaseTheObserverOnce) {
  struct Case {
    Bytes link;
    const char* api_url;
    const char* text;
  };
  // The link is an optional string: tag 0 for none, 1 for a string that follows. Tag 2 is neither.
  // {1, 0, 0} promises a string but has 2 bytes for its 4-byte length, and {0, 0} has 1 byte after
  // a complete value. The last link is valid, so that case gets as far as the address check.
  const Case cases[] = {
      {{2}, nullptr, "Failed to convert arg 'link':\nunexpected tag byte for Option"},
      {{1, 0, 0},
       nullptr,
       "Failed to convert arg 'link':\nnot enough bytes remaining in buffer (4 < 2)"},
      {{0, 0},
       nullptr,
       "Failed to convert arg 'link':\njunk data left in buffer after lifting (count: 1)"},
      {{0},
       "http://api.example.test",
       "configuração de api/issuer inválida: http://api.example.test: use https (http só em "
       "127.0.0.1/localhost)"},
  };
  // Each case gets a handle of its own (101, 103, 105, 107), so a release is counted for the case
  // that caused it.
  uint64_t observer = 101;
  for (const Case& c : cases) {
    ScopedEnv api("TARNHOLLOW_API_URL", c.api_url);
    Status st{};
    EXPECT_EQ(create(observer, to_buffer(c.link), &st), 0u);
    auto o = outcome(st);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.text, c.text);
    // Checked without waiting: a constructor that fails has already released the observer by the
    // time it returns.
    EXPECT_EQ(times_freed(observer), 1) << c.text;
    observer += 2;
  }
}

TEST_F(CatalogHandle, DispatchConsumesOneReferenceWhateverTheAction) {
  ScopedEnv api("TARNHOLLOW_API_URL", "http://127.0.0.1:9"), iss("TARNHOLLOW_ISSUER", nullptr);
  Status st{};
  const uint64_t observer = 7;
  const uint64_t handle =
      create(observer, to_buffer(cat({{1}, str("tarnhollow://connect/acme/srv")})), &st);
  ASSERT_EQ(st.code, 0) << outcome(st).text;
  ASSERT_NE(handle, 0u);
  // Counted only after the assertions, once the catalog is known to exist.
  ++catalogs;

  // Good actions, among them the documented byte forms.
  const Bytes good[] = {
      {0, 0, 0, 0x10, 0},                  // CredentialSelected without an id
      {0, 0, 0, 0x1F, 0, 0, 0, 3},         // ThemeSelected Dark
      cat({i32(5), str("")}),              // SearchChanged with an empty query
      cat({i32(15), str("s3cret")}),       // CredentialPasswordChanged
      cat({i32(16), {1}, str("cred-1")}),  // CredentialSelected with an id
      cat({i32(45), i32(2)}),              // NewKeyOpened Generate
      i32(50),                             // NewKeySubmitted
  };
  for (const Bytes& action : good) {
    Status s{};
    // Dispatch uses up one reference, so each round takes one first; without it, the first
    // dispatch would give away the only reference. Clone returns the same handle value, because it
    // adds a reference and does not copy the object.
    EXPECT_EQ(clone(handle, &s), handle);
    dispatch(handle, to_buffer(action), &s);
    EXPECT_EQ(s.code, 0) << outcome(s).text;
  }

  struct Bad {
    Bytes action;
    const char* reason;
  };
  // An action is a number from 1 to 50 followed by its fields. 0 and 51 fall outside that range,
  // and 50 is among the good actions above. The other entries fail inside a field, such as theme 4
  // in action 31, or in the length of the whole: 3 bytes are too few for the number, and action 1
  // leaves 1 byte over.
  const Bad bad[] = {
      {i32(0), "Invalid Action enum value: 0"},
      {i32(51), "Invalid Action enum value: 51"},
      {cat({i32(31), i32(4)}), "Invalid Theme enum value: 4"},
      {cat({i32(8), i32(3)}), "Invalid View enum value: 3"},
      {cat({i32(45), i32(0)}), "Invalid KeyDialogMode enum value: 0"},
      {cat({i32(32), i32(9)}), "Invalid Language enum value: 9"},
      {cat({i32(28), {2}}), "unexpected byte for Boolean"},
      {cat({i32(16), {2}}), "unexpected tag byte for Option"},
      {cat({i32(5), str("a\xc3")}), "invalid UTF-8 in string"},
      {cat({i32(5), i32(-3)}), "negative length or count in buffer (-3)"},
      {cat({i32(5), i32(9), {'a'}}), "not enough bytes remaining in buffer (9 < 1)"},
      {{0, 0, 0}, "not enough bytes remaining in buffer (4 < 3)"},
      {cat({i32(1), {0}}), "junk data left in buffer after lifting (count: 1)"},
  };
  for (const Bad& b : bad) {
    Status s{};
    // A dispatch that cannot read its action still consumes its reference, so the clone is needed
    // here too.
    EXPECT_EQ(clone(handle, &s), handle);
    dispatch(handle, to_buffer(b.action), &s);
    auto o = outcome(s);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.text, std::string("Failed to convert arg 'action':\n") + b.reason);
  }

  // Every dispatch gave its reference back: one free ends the object and its observer.
  EXPECT_EQ(times_freed(observer), 0);
  release(handle, &st);
  EXPECT_EQ(st.code, 0);
  // This has to wait, unlike the constructor failures: the observer is released on another thread,
  // possibly after release has returned.
  EXPECT_EQ(wait_freed(observer, 1), 1);
}

TEST_F(CatalogHandle, NullHandleIsRefused) {
  Status st{};
  // The action is valid, so the null handle is the reason for the failure. Its buffer is handed
  // over all the same and is not freed here.
  dispatch(0, to_buffer(i32(1)), &st);
  auto o = outcome(st);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.text, "null Catalog handle");
  Status s2{};
  EXPECT_EQ(clone(0, &s2), 0u);
  EXPECT_EQ(outcome(s2).code, 2);
}

}  // namespace
