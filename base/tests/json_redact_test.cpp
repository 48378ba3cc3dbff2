// Failure texts of the JSON reader with the input taken out: what readers of secrets show.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "base/json_record.hpp"

namespace json = tarnhollow::json;

namespace {

enum class Mode { Fast, Slow };

struct Doc {
  std::string name;
  bool flag = false;
  Mode mode = Mode::Fast;
};

// Only names are handed over, without values, so their order has to follow the enumerators: "fast"
// for Fast, then "slow" for Slow. Messages list them in the same order.
constexpr std::string_view kModes[] = {"fast", "slow"};
constexpr json::EnumType kMode = json::enum_type<Mode>(kModes);
// name has no default, so {"flag":true} fails for want of it, while the absent mode is not
// reported.
constexpr json::Field kFields[] = {
    json::text<&Doc::name>("name"),
    json::boolean<&Doc::flag>("flag", json::kDefaulted),
    json::enumeration<&Doc::mode>("mode", kMode, json::kDefaulted),
};
constexpr json::RecordType kDoc{"Doc", kFields};

}  // namespace

TEST(JsonWithoutInput, KeepsKindExpectationAndPosition) {
  struct Case {
    const char* text;
    const char* plain;  // the reader's own text
    const char* clean;  // without the input
  };
  // Two inputs imitate the message's own wording. With the text x", expected y, cutting at the
  // first ", expected" would leave " y" of the input in the result, so the cut has to fall at the
  // expectation the reader wrote. null and the missing field's name stay, since they reveal a kind
  // and the record's own layout, not a value.
  const Case cases[] = {
      {R"({"name":"a","flag":"x\", expected y"})",
       R"(invalid type: string "x\", expected y", expected a boolean at line 1 column 36)",
       "invalid type: string, expected a boolean at line 1 column 36"},
      {R"({"name":1234})", "invalid type: integer `1234`, expected a string at line 1 column 12",
       "invalid type: integer, expected a string at line 1 column 12"},
      {R"({"name":-1.5})",
       "invalid type: floating point `-1.5`, expected a string at line 1 column 12",
       "invalid type: floating point, expected a string at line 1 column 12"},
      {R"({"name":"a","mode":"x`, expected "})",
       "unknown variant `x`, expected `, expected `fast` or `slow` at line 1 column 34",
       "unknown variant, expected `fast` or `slow` at line 1 column 34"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"flag":true})", "missing field `name` at line 1 column 13",
       "missing field `name` at line 1 column 13"},
  };
  for (const Case& c : cases) {
    auto doc = json::read<Doc>(c.text, kDoc);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().chain(), c.plain);
    // The context is added before the redaction, so the prefix must come through it untouched.
    auto clean = json::without_input(doc.error().context("lendo"));
    EXPECT_EQ(clean.chain(), std::string("lendo: ") + c.clean);
    // Callers can still recognise a read failure by its kind after the text has been redacted.
    ASSERT_NE(clean.kind<json::ReadError>(), nullptr);
  }
  // Not the reader's own failure: unchanged.
  EXPECT_EQ(json::without_input(tarnhollow::Error("rede caiu \"x\"")).chain(), "rede caiu \"x\"");
}
