/*
 * Pins down the JSON reader's exact messages, positions and values, and the writer's exact output.
 * Most parsing checks go through one helper that reads a text whole and again as a stream in
 * several chunk sizes, then reduces each result to a string, so successes and failures fit the
 * same tables. A source that breaks midway covers stream errors, and a round trip ties reader and
 * writer together. Positions are part of the expected text, so a change in how far the reader
 * looks ahead shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"

namespace th = tarnhollow;
namespace json = tarnhollow::json;

namespace {

// The message (with its position) or the compact text of the value.
std::string outcome(const th::Result<json::Value>& r) {
  // The "ok " prefix keeps a parsed value from being mistaken for a failure message.
  return r ? "ok " + json::to_string(*r) : r.error().message();
}

// Reads `text` whole and as streams of several chunk sizes; all readings must agree.
std::string parse_all_ways(std::string_view text) {
  std::string whole = outcome(json::parse(text));
  // A chunk of 1 puts a boundary inside each escape, literal and number; 2 and 7 shift the
  // boundaries, and 4096 takes any table input in one read.
  for (size_t chunk : {1, 2, 7, 4096}) {
    json::TextSource source(text, chunk);
    EXPECT_EQ(outcome(json::parse(source)), whole) << "chunk " << chunk << " of " << text;
  }
  return whole;
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(JsonParse, MalformedInputMessagesAndPositions) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uZ\"", "invalid escape at line 1 column 4"},
      {"[\"\\ud83d\\u00x0\"]", "invalid escape at line 1 column 13"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"{\n  \"a\": [1,\n   2 3]}", "expected `,` or `]` at line 3 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_all_ways(c.input), c.expected) << c.input;
}

TEST(JsonParse, ValuesKeepNumberKindsAndMemberOrder) {
  // Integers hold up to 18446744073709551615 and down to -9223372036854775808; one step beyond
  // either becomes floating point. -0 does too, as an integer would lose the sign. A repeated key
  // keeps its first place but takes the last value, so k, j, k gives k=3 before j. Too small a
  // number becomes 0.0 instead of failing, and a zero stays zero under any exponent.
  const std::vector<Case> cases = {
      {" {\"b\":1,\"a\":[true,false,null],\"c\":\"x\"} \r\n",
       "ok {\"b\":1,\"a\":[true,false,null],\"c\":\"x\"}"},
      {"[0,-1,18446744073709551615,-9223372036854775808]",
       "ok [0,-1,18446744073709551615,-9223372036854775808]"},
      {"[1.5,-0,2e0,18446744073709551616,-9223372036854775809]",
       "ok [1.5,-0.0,2.0,1.8446744073709552e19,-9.223372036854776e18]"},
      {"{\"k\":1,\"j\":2,\"k\":3}", "ok {\"k\":3,\"j\":2}"},
      {"\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "ok \"é😀/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"[1e-400, 0e99999999999]", "ok [0.0,0.0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_all_ways(c.input), c.expected) << c.input;
  auto v = json::parse("[-0, 5, -5, 0.5]");
  ASSERT_TRUE(v);
  // The kind follows from the spelling and sign: 5 is unsigned, -5 signed, and -0 is a float
  // although it has no point.
  EXPECT_EQ(v->as_array()[0].number_kind(), json::Value::NumberKind::Float);
  EXPECT_EQ(v->as_array()[1].number_kind(), json::Value::NumberKind::Unsigned);
  EXPECT_EQ(v->as_array()[2].number_kind(), json::Value::NumberKind::Signed);
  EXPECT_EQ(v->as_array()[3].number_kind(), json::Value::NumberKind::Float);
}

TEST(JsonParse, NestingLimitIs128Levels) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(parse_all_ways(nested(128)).substr(0, 2), "ok");
  // The 129th bracket itself is refused, before anything inside it is read.
  EXPECT_EQ(parse_all_ways(nested(129)), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  // Each level is the five bytes {"a": so the 129th brace sits at 128 x 5 + 1 = 641. Objects count
  // towards the same limit as lists.
  EXPECT_EQ(parse_all_ways(objects), "recursion limit exceeded at line 1 column 641");
  // Deep input far past the limit fails cleanly, without exhausting the stack.
  EXPECT_EQ(parse_all_ways(std::string(100000, '[')),
            "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, FailuresCarryTheReadErrorKind) {
  auto r = json::parse("\n  [1,]");
  ASSERT_FALSE(r);
  const auto* k = r.error().kind<json::ReadError>();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->message, "trailing comma");
  EXPECT_EQ(k->line, 2u);
  EXPECT_EQ(k->column, 6u);
}

// A stream that yields some bytes, then fails.
class BrokenSource final : public json::Source {
 public:
  // Keeps a view, not a copy, so the bytes passed in must outlive the source.
  explicit BrokenSource(std::string_view head) : head_(head) {}
  th::Result<size_t> read(char* buffer, size_t capacity) override {
    if (head_.empty()) {
      struct Timeout {};
      // Once the head is used up each read fails instead of reporting an end of input. The local
      // type gives the error a kind that is not ReadError.
      return th::fail(th::Error::of(Timeout{}, "operation timed out"));
    }
    size_t n = std::min(capacity, head_.size());
    std::copy_n(head_.data(), n, buffer);
    head_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view head_;
};

TEST(JsonParse, AFailingStreamReplacesTheMessage) {
  // The stream breaks before any value, in the middle of one, and after a complete one. The last
  // matters because the reader must still look for trailing characters, so even a finished [1] is
  // not returned when that look fails.
  for (std::string_view head : {"", "{\"a\": [1, 2", "[1] "}) {
    BrokenSource source(head);
    auto r = json::parse(source);
    ASSERT_FALSE(r) << head;
    EXPECT_EQ(r.error().message(), "operation timed out");
    // With no ReadError attached, a caller can tell a broken stream from malformed JSON.
    EXPECT_EQ(r.error().kind<json::ReadError>(), nullptr);
  }
}

TEST(JsonWrite, CompactWithOnlyTheStandardEscapes) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("a\"b").string(std::string("\\ \b\t\n\f\r\x01\x1f\x7f/é\0", 14));
  w.key("n").begin_array().number(uint64_t{0}).number(int64_t{-3}).null().boolean(true);
  w.begin_object().end_object().begin_array().end_array().end_array();
  // 2.0 keeps its fraction in the output, so reading it back gives a float again and not an
  // integer.
  w.key("f").number(1.5).key("g").number(2.0);
  w.end_object();
  EXPECT_EQ(out, std::string("{\"a\\\"b\":\"\\\\ \\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é\\u0000\","
                             "\"n\":[0,-3,null,true,{},[]],\"f\":1.5,\"g\":2.0}"));

  th::SecretString secret;
  // The writer can fill a SecretString directly, so a token needn't pass through an ordinary
  // string on its way.
  json::Writer(secret).begin_array().string("tok").end_array();
  EXPECT_EQ(secret.view(), "[\"tok\"]");

  std::string s;
  json::write_string(s, "x\ny");
  EXPECT_EQ(s, "\"x\\ny\"");
}

TEST(JsonWrite, ParsedValuesWriteBackAndReadEqual) {
  const char* text = "{\"z\":[1,-2,0.25,\"\\u0007\"],\"a\":{\"b\":null,\"c\":false}}";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), text);
  auto again = json::parse(json::to_string(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
  ASSERT_NE(v->find("a"), nullptr);
  // A member that is present with null is found, unlike a missing one, which gives a null pointer.
  EXPECT_TRUE(v->find("a")->find("b")->is_null());
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonUtf8, WellFormedOnly) {
  EXPECT_TRUE(json::is_utf8("plain é 😀"));
  // A lead byte that promises one more byte, with the text ending there.
  EXPECT_FALSE(json::is_utf8("\xc3"));
  EXPECT_FALSE(json::is_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(json::is_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(json::is_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
