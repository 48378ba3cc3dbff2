/*
 * Checks how JSON text becomes the program's sign-in, context, catalog, credential and update
 * records, and how some of them are written back. Most cases go through check_cases, message_of
 * and read_all_ways, which reads the same text whole and in chunks and wants one answer. The
 * expected messages are compared in full, line and column included, so a change in wording or in
 * where the reader notices an error shows up here. SavedCredential is the exception: it is built
 * from an already parsed value, and its messages carry no position. The records that can be
 * written are compared with their exact text and then read back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "core/api_records.hpp"
#include "core/records.hpp"

namespace th = tarnhollow;
namespace json = tarnhollow::json;
namespace api = tarnhollow::api;
namespace cred = tarnhollow::api::credential;
namespace identity = tarnhollow::identity;
namespace update = tarnhollow::update;

namespace {

// Reads a T from `text` whole and as streams of several chunk sizes; every reading must give
// the same record or the same message. Returns the text reading.
template <class T>
th::Result<T> read_all_ways(std::string_view text) {
  // The reading from memory is the reference that the streamed ones are held against;
  // T::json_type() supplies the description that drives both.
  auto whole = json::read<T>(text, T::json_type());
  // A chunk of 1 puts a boundary between every two bytes, 3 cuts through keys, numbers and escapes
  // at changing places, and 4096 holds any text of this file in one piece.
  for (size_t chunk : {1, 3, 4096}) {
    json::TextSource source(text, chunk);
    auto streamed = json::read<T>(source, T::json_type());
    EXPECT_EQ(bool(streamed), bool(whole)) << text;
    if (whole && streamed) {
      EXPECT_TRUE(*whole == *streamed) << text;
    } else if (!whole && !streamed) {
      // The messages include line and column, so this also proves that the position count survives
      // chunk boundaries.
      EXPECT_EQ(streamed.error().message(), whole.error().message());
    }
  }
  // Disagreements have already been recorded as failures, so callers can go on with the one
  // result.
  return whole;
}

// Folds success and failure into one string, so a table can mix accepted and refused inputs. Each
// call costs four readings, one whole and three streamed.
template <class T>
std::string message_of(std::string_view text) {
  auto r = read_all_ways<T>(text);
  return r ? "ok" : r.error().message();
}

// One table row: a JSON text and what message_of must say about it.
struct Case {
  std::string input;
  std::string expected;  // "ok" or the whole message
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT, so one wrong row does not hide those after it; the input is printed
  // to identify the row.
  for (const auto& c : cases) EXPECT_EQ(message_of<T>(c.input), c.expected) << c.input;
}

// ---- Sign-in records ----

TEST(Stored, ReadsAndWritesTheCompactForm) {
  // The second text has outer white space, another key order, an unknown field and no session.
  // Both must serialize to the same bytes: known fields only, in fixed order, with an absent
  // session written as null.
  for (const char* text : {"{\"issuer\":\"https://id/realms/r\",\"refresh_token\":\"rt\","
                           "\"dpop_key\":\"k\",\"session\":null}",
                           " {\"dpop_key\":\"k\",\"refresh_token\":\"rt\",\"future\":[1,{}],"
                           "\"issuer\":\"https://id/realms/r\"}\n"}) {
    auto s = read_all_ways<identity::Stored>(text);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(s->session);
    EXPECT_EQ(s->refresh_token.view(), "rt");
    EXPECT_EQ(s->serialize().view(),
              "{\"issuer\":\"https://id/realms/r\",\"refresh_token\":\"rt\",\"dpop_key\":\"k\","
              "\"session\":null}");
  }
  // One value for each escaping case: a quote, a backslash followed by the letter t (not a tab), a
  // real line feed, and a non-ASCII letter that is written as it is.
  identity::Stored s{"i\"ss", th::SecretString("r\\t"), th::SecretString("d\n"), "sé"};
  auto text = s.serialize();
  EXPECT_EQ(text.view(),
            "{\"issuer\":\"i\\\"ss\",\"refresh_token\":\"r\\\\t\",\"dpop_key\":\"d\\n\","
            "\"session\":\"sé\"}");
  auto back = identity::Stored::deserialize_slice(text.view());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == s);
}

TEST(Stored, Failures) {
  // The column tells when an error is noticed. A missing field shows at the closing brace, here
  // column 34. A duplicate shows at the end of the second key, column 22, before its value is
  // read, and a first value of null counts as seen. In array form the last field, session, may be
  // left out, so three elements pass and two do not.
  check_cases<identity::Stored>({
      {"{\"issuer\":\"i\",\"refresh_token\":\"r\"}",
       "missing field `dpop_key` at line 1 column 34"},
      {"{\"issuer\":\"a\",\"issuer\":\"b\"}", "duplicate field `issuer` at line 1 column 22"},
      {"{\"session\":null,\"session\":null}", "duplicate field `session` at line 1 column 25"},
      {"{\"issuer\":\"i\",\"refresh_token\":\"r\",\"dpop_key\":\"d\"} x",
       "trailing characters at line 1 column 51"},
      {"[\"i\",\"r\",\"d\"]", "ok"},
      {"[\"i\",\"r\"]",
       "invalid length 2, expected struct Stored with 4 elements at line 1 "
       "column 9"},
      {"\"x\"", "invalid type: string \"x\", expected struct Stored at line 1 column 3"},
  });
}

TEST(Tokens, Reading) {
  auto t = read_all_ways<identity::Tokens>("{\"access_token\":\"a\"}");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token.view(), "a");
  EXPECT_FALSE(t->refresh_token);
  EXPECT_FALSE(t->session_state);
  // A null refresh_token equals an absent one, and the fields that the record does not know are
  // skipped, so this equals the first reading.
  auto n = read_all_ways<identity::Tokens>(
      "{\"access_token\":\"a\",\"refresh_token\":null,\"token_type\":\"DPoP\",\"expires_in\":300}");
  ASSERT_TRUE(n);
  EXPECT_TRUE(*n == *t);
  auto full = read_all_ways<identity::Tokens>(
      "{\"session_state\":\"s\",\"refresh_token\":\"r\",\"access_token\":\"a\"}");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->refresh_token->view(), "r");
  EXPECT_EQ(*full->session_state, "s");
  // A wrong scalar is reported at its last character: the 5 sits in column 17, and null at the top
  // level gives column 4.
  check_cases<identity::Tokens>({
      {"{\"access_token\":5}", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"\"tok\"", "invalid type: string \"tok\", expected struct Tokens at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct Tokens at line 1 column 1"},
      {"null", "invalid type: null, expected struct Tokens at line 1 column 4"},
      {"{}", "missing field `access_token` at line 1 column 2"},
      {"{\"access_token\":\"a\"}x", "trailing characters at line 1 column 21"},
  });
}

TEST(OAuthError, Reading) {
  auto e = read_all_ways<identity::OAuthError>("{\"error\":\"invalid_grant\"}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error, "invalid_grant");
  EXPECT_EQ(e->error_description, "");
  // error_description may be absent and is then empty, but it is a plain string and not an
  // optional one, so null is refused. The array form fills the same default, which is why one
  // element is enough.
  check_cases<identity::OAuthError>({
      {"{\"error\":\"e\",\"error_description\":null}",
       "invalid type: null, expected a string at line 1 column 37"},
      {"{\"error_description\":\"d\"}", "missing field `error` at line 1 column 25"},
      {"[\"e\"]", "ok"},
  });
}

// ---- Context ----

TEST(Ctx, ReadingRules) {
  // user may be absent and then equals a default User, while organizations is required even when
  // it is empty.
  auto empty = read_all_ways<api::Ctx>("{\"organizations\":[]}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->user, api::User{});
  EXPECT_TRUE(empty->organizations.empty());

  // Covers the three states of an organization's name: given, absent and null. The last two both
  // read as no name. The id and role fields are unknown to the records and are skipped.
  auto c = read_all_ways<api::Ctx>(
      "{\"user\":{\"name\":\"Ana\",\"email\":\"a@x\",\"id\":7},\"organizations\":["
      "{\"alias\":\"acme\",\"name\":\"Acme\",\"workspaceProvisioned\":true,\"role\":\"admin\"},"
      "{\"alias\":\"b\",\"workspaceProvisioned\":false},"
      "{\"alias\":\"c\",\"name\":null,\"workspaceProvisioned\":true}]}");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->user.name, "Ana");
  ASSERT_EQ(c->organizations.size(), 3u);
  EXPECT_EQ(c->organizations[0].name, "Acme");
  EXPECT_FALSE(c->organizations[1].name);
  EXPECT_FALSE(c->organizations[1].workspace_provisioned);
  EXPECT_FALSE(c->organizations[2].name);

  // Arrays fill the fields by position. The user has only a name here, so the email falls back to
  // empty; the organization's null stands for its missing name.
  auto arr = read_all_ways<api::Ctx>("[[\"n\"],[[\"a\",null,true]]]");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->user.name, "n");
  EXPECT_EQ(arr->user.email, "");
  EXPECT_EQ(arr->organizations[0].alias, "a");

  // In "invalid length N", N is the index of the first missing element that has no default. For []
  // it is 1 and not 0, because user (index 0) has a default and organizations (index 1) has none.
  // Keys are case-sensitive: "Alias" is skipped as unknown and alias is then missing. Errors come
  // in reading order, so the wrong type of the user's name is reported before the absent
  // organizations.
  check_cases<api::Ctx>({
      {"{\"user\":{},\"organizations\":[]}", "ok"},
      {"{\"user\":null,\"organizations\":[]}",
       "invalid type: null, expected struct User at line 1 column 12"},
      {"{\"user\":{\"name\":1}}",
       "invalid type: integer `1`, expected a string at line 1 "
       "column 17"},
      {"{}", "missing field `organizations` at line 1 column 2"},
      {"{\"organizations\":{}}", "invalid type: map, expected a sequence at line 1 column 17"},
      {"[]", "invalid length 1, expected struct Ctx with 2 elements at line 1 column 2"},
      {"[{}]", "invalid length 1, expected struct Ctx with 2 elements at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Ctx at line 1 column 4"},
      {"{\"organizations\":[{\"alias\":\"a\",\"name\":5,\"workspaceProvisioned\":true}]}",
       "invalid type: integer `5`, expected a string at line 1 column 39"},
      {"{\"organizations\":[{\"Alias\":\"a\",\"workspaceProvisioned\":true}]}",
       "missing field `alias` at line 1 column 59"},
      {"{\"organizations\":[{}]}", "missing field `alias` at line 1 column 20"},
      {"{\"organizations\":[{\"alias\":\"a\"}]}",
       "missing field `workspaceProvisioned` at line 1 column 31"},
      {"{\"organizations\":[{\"alias\":\"a\",\"workspaceProvisioned\":\"true\"}]}",
       "invalid type: string \"true\", expected a boolean at line 1 column 60"},
      {"{\"organizations\":[{\"alias\":\"a\",\"workspaceProvisioned\":null}]}",
       "invalid type: null, expected a boolean at line 1 column 58"},
      {"{\"organizations\":[{\"name\":null,\"name\":null}]}",
       "duplicate field `name` at line 1 column 37"},
      {"{\"organizations\":[[\"a\",\"n\"]]}",
       "invalid length 2, expected struct Workspace with 3 elements at line 1 column 27"},
      {"{\"organizations\":[], \"user\":{}, \"organizations\":[]}",
       "duplicate field `organizations` at line 1 column 47"},
  });
}

// ---- Catalog ----

const char* const kAccess =
    "{\"id\":\"a1\",\"name\":\"Desk\",\"type\":\"rdp\",\"online\":true,\"favorite\":false";

// kAccess leaves its object open, so the tail must be empty or start with a comma, and the
// brackets are closed here. The tail begins at column 79; a second iconUrl key that ends 25
// characters into it is therefore reported at 78 + 25 = 103.
std::string catalog_with(const std::string& access_tail) {
  return std::string("{\"items\":[") + kAccess + access_tail + "}]}";
}

TEST(Catalog, ReadingRules) {
  // Gives every optional part of an access. The credential has no domain, which reads as an empty
  // string and not as an error, and the position may be negative.
  auto c = read_all_ways<api::Catalog>(
      catalog_with(",\"iconUrl\":\"/i.svg\",\"platform\":\"windows\","
                   "\"credential\":{\"id\":\"c\",\"username\":\"u\"},"
                   "\"category\":{\"id\":\"g\",\"name\":\"G\",\"position\":-3}"));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->items.size(), 1u);
  const auto& a = c->items[0];
  EXPECT_EQ(a.type, api::AccessKind::Desktop);
  EXPECT_TRUE(a.online);
  EXPECT_EQ(*a.icon_url, "/i.svg");
  EXPECT_EQ(a.credential->domain, "");
  EXPECT_EQ(a.category->position, -3);

  // Three spellings of one record: optional fields absent, optional fields null, and keys in
  // another order among unknown fields and white space. They must compare equal.
  auto bare = read_all_ways<api::Catalog>(catalog_with(""));
  auto nulls = read_all_ways<api::Catalog>(
      catalog_with(",\"iconUrl\":null,\"platform\":null,\"credential\":null,\"category\":null"));
  auto reordered = read_all_ways<api::Catalog>(
      "\n{ \"extra\": {\"deep\": [1, 2.5e3, null, \"x\"]}, \"items\": [ {\"favorite\": false, "
      "\"online\": true, \"type\": \"rdp\", \"name\": \"Desk\", \"id\": \"a1\"} ], \"n\": 1 }\r\n");
  ASSERT_TRUE(bare && nulls && reordered);
  EXPECT_FALSE(bare->items[0].icon_url || bare->items[0].platform || bare->items[0].credential ||
               bare->items[0].category);
  EXPECT_TRUE(*bare == *nulls);
  EXPECT_TRUE(*bare == *reordered);

  // The type is matched exactly, so "RDP" is refused. It may also be written as an object with the
  // variant as its one key and null as its value: {"app":null} is accepted, and the error that
  // follows is about the missing id. Other JSON types give "expected value" at their first
  // character. A booleans' field takes neither 1 nor "true".
  check_cases<api::Catalog>({
      {"{\"items\":[]}", "ok"},
      {"{\"items\":[],\"a\":1,\"b\":{\"c\":[]}}", "ok"},
      {"{}", "missing field `items` at line 1 column 2"},
      {"{\"items\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
      {"{\"items\":[],\"items\":[]}", "duplicate field `items` at line 1 column 19"},
      {"{\"items\":[5]}", "invalid type: integer `5`, expected struct Access at line 1 column 11"},
      {"{\"items\":[]} {}", "trailing characters at line 1 column 14"},
      {catalog_with(",\"iconUrl\":null,\"iconUrl\":null"),
       "duplicate field `iconUrl` at line 1 column 103"},
      {"{\"items\":[{\"id\":\"a\",\"type\":\"RDP\"}]}",
       "unknown variant `RDP`, expected one of `rdp`, `app`, `terminal` at line 1 column 32"},
      {"{\"items\":[{\"type\":null}]}", "expected value at line 1 column 19"},
      {"{\"items\":[{\"type\":5}]}", "expected value at line 1 column 19"},
      {"{\"items\":[{\"type\":{\"app\":null}}]}", "missing field `id` at line 1 column 31"},
      {"{\"items\":[{\"id\":\"a\",\"online\":1}]}",
       "invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {"{\"items\":[{\"id\":\"a\",\"favorite\":\"true\"}]}",
       "invalid type: string \"true\", expected a boolean at line 1 column 37"},
      {"{\"items\":[{\"id\":\"a\",\"type\":\"app\"}]}", "missing field `name` at line 1 column 33"},
      {"{\"items\":[{\"ID\":\"a\",\"Type\":\"app\"}]}", "missing field `id` at line 1 column 33"},
      {catalog_with(",\"credential\":{\"id\":\"c\",\"domain\":\"d\"}"),
       "missing field `username` at line 1 column 115"},
      {catalog_with(",\"credential\":{\"id\":\"c\",\"username\":\"u\",\"domain\":null}"),
       "invalid type: null, expected a string at line 1 column 130"},
      {catalog_with(",\"category\":{\"id\":\"g\",\"name\":\"G\"}"),
       "missing field `position` at line 1 column 111"},
  });
}

TEST(Catalog, CategoryPositionIsAnI64) {
  // The number starts at column 123, so "2.0" is reported at its last character, 125, and a value
  // of 19 digits at 141.
  auto with_position = [](const std::string& p) {
    return catalog_with(",\"category\":{\"id\":\"g\",\"name\":\"G\",\"position\":" + p + "}");
  };
  // The form of the number decides, not its value: 2.0 and 1e3 are floating point and refused, and
  // so is -0, which an integer cannot represent. One above the largest i64 still fits an unsigned
  // 64-bit integer, so it is "invalid value: integer". One below the smallest fits no 64-bit
  // integer and is read as a rounded floating point number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "ok"},
      {"-3", "ok"},
      {"9223372036854775807", "ok"},
      {"-9223372036854775808", "ok"},
      {"2.0", "invalid type: floating point `2.0`, expected i64 at line 1 column 125"},
      {"1e3", "invalid type: floating point `1000.0`, expected i64 at line 1 column 125"},
      {"-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 124"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 141"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 142"},
      {"\"2\"", "invalid type: string \"2\", expected i64 at line 1 column 125"},
      {"null", "invalid type: null, expected i64 at line 1 column 126"},
  };
  for (const auto& [p, expected] : cases) {
    EXPECT_EQ(message_of<api::Catalog>(with_position(p)), expected) << p;
  }
  // Checks the value as well as the acceptance: the smallest i64 must arrive without passing
  // through a double, overflow or sign error.
  auto c = api::Catalog::deserialize_slice(with_position("-9223372036854775808"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->items[0].category->position, INT64_MIN);
}

TEST(Catalog, AccessArrayForm) {
  // Holds the five required elements and leaves both the access and the outer brackets open; each
  // row adds the rest.
  const std::string head = "{\"items\":[[\"a\",\"n\",\"terminal\",true,false";
  // The sixth element, the icon, must be there even if null, but those after it may be left out:
  // six elements pass and five give "invalid length 5". Nine is the maximum, so the tenth, the 1
  // in column 62, counts as trailing characters.
  check_cases<api::Catalog>({
      {head + ",null]]}", "ok"},
      {head + ",\"/i\",\"linux\",[\"c\",\"u\"],null]]}", "ok"},
      {head + "]]}",
       "invalid length 5, expected struct Access with 9 elements at line 1 "
       "column 41"},
      {head + ",null,null,null,null,1]]}", "trailing characters at line 1 column 62"},
      {"{\"items\":[[\"a\",\"n\"]]}",
       "invalid length 2, expected struct Access with 9 "
       "elements at line 1 column 19"},
      {"[]", "invalid length 0, expected struct Catalog with 1 element at line 1 column 2"},
  });
  // The credential is itself in array form, with the domain as its third element. The category is
  // left out at the end and reads as absent.
  auto c = api::Catalog::deserialize_slice(head + ",null,\"linux\",[\"c\",\"u\",\"d\"]]]}");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->items[0].type, api::AccessKind::Terminal);
  EXPECT_EQ(c->items[0].credential->domain, "d");
  EXPECT_FALSE(c->items[0].category);
}

TEST(AccessKind, TextForms) {
  // Each kind must survive the trip to text and back, so a new kind needs both directions.
  for (auto k : {api::AccessKind::Desktop, api::AccessKind::App, api::AccessKind::Terminal}) {
    EXPECT_EQ(api::access_kind_from_text(api::to_text(k)), k);
  }
  EXPECT_EQ(api::to_text(api::AccessKind::Desktop), "rdp");
  // No folding of case and no trimming: only the exact text names a kind.
  EXPECT_FALSE(api::access_kind_from_text("RDP"));
  EXPECT_FALSE(api::access_kind_from_text(" rdp"));
}

// ---- Saved credentials ----

const char* const kCredHead = "{\"items\":[{\"id\":\"c1\",\"username\":\"u\",";
// The two required times. They are kept as plain text and not parsed as dates, which is why an
// empty updatedAt is acceptable.
const char* const kCredTimes = "\"createdAt\":\"2024-01-01T00:00:00Z\",\"updatedAt\":\"\"";

// The head ends with a comma, so the fields must be non-empty and must not start with one. They
// begin at column 37, which puts the first character of a leading "kind" value at column 44.
std::string items_with(const std::string& fields) {
  return std::string(kCredHead) + fields + "}]}";
}

TEST(Items, ReadingRules) {
  // Every field is given. "yesterday" for the last use shows that this time is not checked as a
  // date either.
  auto full = read_all_ways<cred::Items>(items_with(
      "\"domain\":\"D\",\"kind\":\"key\",\"origin\":\"generated\",\"publicKey\":\"ssh-ed25519 "
      "AAA\",\"fingerprint\":\"SHA256:x\"," +
      std::string(kCredTimes) + ",\"lastUsedAt\":\"yesterday\""));
  ASSERT_TRUE(full) << full.error().message();
  const auto& f = full->items[0];
  EXPECT_EQ(f.kind, cred::CredentialKind::Key);
  EXPECT_EQ(f.origin, cred::CredentialOrigin::Generated);
  EXPECT_EQ(f.updated_at, "");
  EXPECT_EQ(*f.last_used_at, "yesterday");

  // The short record and the one with explicit nulls must be equal, and so must the two ways to
  // write the kind, "password" and {"password":null}.
  auto bare =
      read_all_ways<cred::Items>(items_with("\"kind\":\"password\"," + std::string(kCredTimes)));
  auto nulls = read_all_ways<cred::Items>(
      items_with("\"kind\":{\"password\":null},\"origin\":null,\"publicKey\":null,"
                 "\"fingerprint\":null,\"lastUsedAt\":null," +
                 std::string(kCredTimes)));
  ASSERT_TRUE(bare && nulls);
  EXPECT_EQ(bare->items[0].domain, "");
  EXPECT_FALSE(bare->items[0].origin || bare->items[0].public_key || bare->items[0].fingerprint ||
               bare->items[0].last_used_at);
  EXPECT_TRUE(*bare == *nulls);

  // A std::string, so that the literals in the table can be joined to it with +.
  const std::string times = kCredTimes;
  // An object for the kind needs exactly one string key with a null value; an empty object, a
  // second key, a number as key or a value of 1 each fail at their own column. In array form
  // ["c","u"] gives "invalid length 3": the domain at index 2 has a default and the kind at index
  // 3 does not. Only the last element, the time of last use, may be left out, so nine pass and
  // eight fail. A duplicate id is reported before the wrong type of its value is looked at.
  check_cases<cred::Items>({
      {"{\"items\":[]}\n", "ok"},
      {"{}", "missing field `items` at line 1 column 2"},
      {"{\"items\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
      {items_with("\"domain\":null"),
       "invalid type: null, expected a string at line 1 column "
       "49"},
      {items_with("\"kind\":\"Password\""),
       "unknown variant `Password`, expected `password` or `key` at line 1 column 53"},
      {items_with("\"kind\":\"key\",\"origin\":\"other\""),
       "unknown variant `other`, expected `imported` or `generated` at line 1 column 65"},
      {items_with("\"kind\":{\"key\":1}"),
       "invalid type: integer `1`, expected unit at line 1 column 51"},
      {items_with("\"kind\":{\"key\":null,\"password\":null}"),
       "expected value at line 1 column 54"},
      {items_with("\"kind\":{}"), "expected value at line 1 column 45"},
      {items_with("\"kind\":{1:null}"), "key must be a string at line 1 column 45"},
      {items_with("\"kind\":{\"pass\":null}"),
       "unknown variant `pass`, expected `password` or `key` at line 1 column 50"},
      {items_with("\"kind\":null"), "expected value at line 1 column 44"},
      {items_with("\"kind\":true"), "expected value at line 1 column 44"},
      {items_with("\"kind\":[\"key\"]"), "expected value at line 1 column 44"},
      {items_with("\"Kind\":\"key\"," + times), "missing field `kind` at line 1 column 99"},
      {items_with("\"kind\":\"key\""), "missing field `createdAt` at line 1 column 49"},
      {items_with("\"kind\":\"key\",\"createdAt\":\"\""),
       "missing field `updatedAt` at line 1 column 64"},
      {"{\"items\":[{\"id\":\"a\",\"id\":5}]}", "duplicate field `id` at line 1 column 24"},
      {"{\"items\":[[\"c\",\"u\",\"\",\"key\",null,null,null,\"t\",\"t\"]]}", "ok"},
      {"{\"items\":[[\"c\",\"u\",\"\",\"key\",null,null,null,\"t\",\"t\",null,1]]}",
       "trailing characters at line 1 column 57"},
      {"{\"items\":[[\"c\",\"u\"]]}",
       "invalid length 3, expected struct StoredCredential with 10 elements at line 1 column 19"},
      {"{\"items\":[[\"c\",\"u\",\"\",\"key\",null,null,null,\"t\"]]}",
       "invalid length 8, expected struct StoredCredential with 10 elements at line 1 column 47"},
      {"[]", "invalid length 0, expected struct Items with 1 element at line 1 column 2"},
      {"{\"items\":[]}x", "trailing characters at line 1 column 13"},
      {"{\"items\":[{\"kind\":\"key\",\"createdAt\":\"\",\"updatedAt\":\"\"}]",
       "missing field `id` at line 1 column 54"},
      {"{\"items\":[]", "EOF while parsing an object at line 1 column 11"},
  });
}

TEST(SavedCredential, FromAParsedValue) {
  // The "parse: " prefix separates a text that is not JSON from a value that does not fit the
  // record, so a mistyped input cannot pass for an expected refusal.
  auto read = [](std::string_view text) -> std::string {
    auto v = json::parse(text);
    if (!v) return "parse: " + v.error().message();
    auto r = cred::SavedCredential::deserialize_value(*v);
    return r ? "ok" : r.error().message();
  };
  // Some wordings differ from the text reader's: a bad kind gives "expected string or map", and a
  // surplus element gives "expected fewer elements in array" instead of trailing characters. Four
  // elements are enough, because the origin and the fields after it may be absent. Length 3
  // appears for both two and three elements, since the domain has a default and the kind has none.
  const std::vector<Case> cases = {
      {"{\"id\":\"c\",\"username\":\"u\",\"kind\":\"key\",\"origin\":\"imported\"}", "ok"},
      {"{\"id\":\"c\",\"username\":\"u\",\"kind\":{\"password\":null},\"x\":[]}", "ok"},
      {"[\"c\",\"u\",\"\",\"key\"]", "ok"},
      {"[\"c\",\"u\",\"\"]", "invalid length 3, expected struct SavedCredential with 7 elements"},
      {"[\"c\",\"u\"]", "invalid length 3, expected struct SavedCredential with 7 elements"},
      {"[\"c\",\"u\",\"\",\"key\",null,null,null,null]",
       "invalid length 8, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct SavedCredential"},
      {"\"c\"", "invalid type: string \"c\", expected struct SavedCredential"},
      {"{\"id\":\"c\",\"username\":\"u\",\"kind\":5}",
       "invalid type: integer `5`, expected string or map"},
      {"{\"id\":\"c\",\"username\":\"u\",\"kind\":null}",
       "invalid type: null, expected string or map"},
      {"{\"id\":\"c\",\"username\":\"u\",\"kind\":{}}",
       "invalid value: map, expected map with a single key"},
      {"{\"id\":\"c\",\"username\":\"u\",\"kind\":{\"key\":null,\"password\":null}}",
       "invalid value: map, expected map with a single key"},
      {"{\"id\":\"c\",\"username\":\"u\",\"kind\":{\"key\":true}}",
       "invalid type: boolean `true`, expected unit"},
      {"{\"id\":\"c\",\"username\":\"u\",\"kind\":\"Key\"}",
       "unknown variant `Key`, expected `password` or `key`"},
      {"{\"id\":\"c\",\"username\":\"u\",\"kind\":\"key\",\"origin\":null}", "ok"},
      {"{\"id\":\"c\",\"username\":\"u\",\"kind\":\"key\",\"origin\":3}",
       "invalid type: integer `3`, expected string or map"},
      {"{\"id\":\"c\",\"kind\":\"key\"}", "missing field `username`"},
      {"{\"username\":\"u\"}", "missing field `id`"},
      {"{\"id\":\"c\",\"username\":\"u\"}", "missing field `kind`"},
      {"{\"id\":\"c\",\"username\":\"u\",\"domain\":null,\"kind\":\"key\"}",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;

  // Each field gets a value of its own, so two swapped fields would show in the comparison.
  auto v = json::parse(
      "{\"id\":\"c\",\"username\":\"u\",\"domain\":\"d\",\"kind\":\"key\",\"origin\":"
      "\"generated\",\"publicKey\":\"pk\",\"fingerprint\":\"fp\"}");
  ASSERT_TRUE(v);
  auto s = cred::SavedCredential::deserialize_value(*v);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (cred::SavedCredential{"c", "u", "d", cred::CredentialKind::Key,
                                       cred::CredentialOrigin::Generated, "pk", "fp"}));
  auto n = cred::SavedCredential::deserialize_value(*json::parse("[]"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind<json::ReadError>()->line, 0u);
}

// ---- Update records ----

TEST(Cache, ReadingRules) {
  // Absent, null and positional null all mean the same empty cache. The array must still name both
  // elements; [1] is refused below.
  for (const char* text : {"{}", "{\"checked_at\":null,\"info\":null}", "[null,null]"}) {
    auto c = read_all_ways<update::Cache>(text);
    ASSERT_TRUE(c) << text;
    EXPECT_FALSE(c->checked_at || c->info) << text;
  }
  // The largest u64 must be kept exactly. It does not fit a signed integer, and a double would
  // round it.
  auto max = read_all_ways<update::Cache>("{\"checked_at\":18446744073709551615}");
  ASSERT_TRUE(max);
  EXPECT_EQ(*max->checked_at, UINT64_MAX);

  // -1 is still an integer and so an "invalid value", while 2^64 and anything below the smallest
  // i64 fit no 64-bit integer and are named as floating point numbers. A byte order mark is not
  // skipped and fails at column 1. Errors inside info come from the nested records: every field of
  // a platform entry is required, and platforms must be an object, not an array.
  check_cases<update::Cache>({
      {"{\"checked_at\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {"{\"checked_at\":1.5}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
      {"{\"checked_at\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 34"},
      {"{\"checked_at\":-0}",
       "invalid type: floating point `-0.0`, expected u64 at line 1 "
       "column 16"},
      {"{\"checked_at\":-9223372036854775809}",
       "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 34"},
      {"{\"checked_at\":\"5\"}", "invalid type: string \"5\", expected u64 at line 1 column 17"},
      {"{\"checked_at\":1e2}",
       "invalid type: floating point `100.0`, expected u64 at line 1 "
       "column 17"},
      {"[1]", "invalid length 1, expected struct Cache with 2 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Cache with 2 elements at line 1 column 2"},
      {"[1,null,2]", "trailing characters at line 1 column 9"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}\n", "ok"},
      {"{\"info\":{\"platforms\":{}}}", "missing field `minVersion` at line 1 column 24"},
      {"{\"info\":{\"minVersion\":\"1\"}}", "missing field `platforms` at line 1 column 26"},
      {"{\"info\":{\"MinVersion\":\"1\",\"platforms\":{}}}",
       "missing field `minVersion` at line 1 column 41"},
      {"{\"info\":{\"minVersion\":null}}",
       "invalid type: null, expected a string at line 1 column 26"},
      {"{\"info\":{\"minVersion\":\"1\",\"platforms\":[]}}",
       "invalid type: sequence, expected a map at line 1 column 38"},
      {"{\"info\":{\"minVersion\":\"1\",\"platforms\":{\"w\":{\"version\":\"1\",\"sha256\":null}}}"
       "}",
       "invalid type: null, expected a string at line 1 column 71"},
      {"{\"info\":{\"minVersion\":\"1\",\"platforms\":{\"w\":[\"1\",\"2\",\"3\"]}}}",
       "invalid length 3, expected struct PlatformInfo with 4 elements at line 1 column 56"},
      {"{\"info\":[\"1\"]}",
       "invalid length 1, expected struct VersionInfo with 2 elements at "
       "line 1 column 13"},
  });
}

TEST(VersionInfo, PlatformsKeepEveryKeyAndTheLaterDuplicate) {
  // Platforms is a map with free keys, so unlike a record's fields a repeated key is no error and
  // the later entry replaces the earlier one. The second windows-x64 is in array form and its
  // version "3" must win, leaving two entries. Unknown fields are skipped at both levels.
  auto v = read_all_ways<update::VersionInfo>(
      "{\"minVersion\":\"0.5.0\",\"ignored\":{\"a\":[null]},\"platforms\":{"
      "\"windows-x64\":{\"version\":\"1\",\"sha256\":\"a\",\"signature\":\"s\",\"downloadUrl\":"
      "\"u\"},"
      "\"linux-x64\":{\"version\":\"2\",\"sha256\":\"b\",\"signature\":\"t\",\"downloadUrl\":\"v\","
      "\"size\":5},"
      "\"windows-x64\":[\"3\",\"c\",\"r\",\"w\"]}}");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->platforms.size(), 2u);
  EXPECT_EQ(v->platforms.at("windows-x64").version, "3");
  EXPECT_EQ(v->platforms.at("linux-x64").download_url, "v");
  auto empty = read_all_ways<update::VersionInfo>("{\"minVersion\":\"1\",\"platforms\":{}}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->platforms.empty());
  // An empty map is accepted, but leaving platforms out is not.
  EXPECT_EQ(message_of<update::VersionInfo>("{\"minVersion\":\"1\"}"),
            "missing field `platforms` at line 1 column 18");
}

TEST(Cache, WrittenExactlyAndReadBackEqual) {
  // Absent values are written as null and not left out, so both keys are present in the text.
  update::Cache none;
  EXPECT_EQ(none.serialize(), "{\"checked_at\":null,\"info\":null}");
  update::Cache only_time{1700000000, std::nullopt};
  EXPECT_EQ(only_time.serialize(), "{\"checked_at\":1700000000,\"info\":null}");
  update::VersionInfo info{"1.2.0", {}};
  // A time of 0 must be written as 0 and not as null: zero is a value, distinct from never having
  // one. The empty map is written as {}.
  update::Cache empty_map{0, info};
  EXPECT_EQ(empty_map.serialize(),
            "{\"checked_at\":0,\"info\":{\"minVersion\":\"1.2.0\",\"platforms\":{}}}");
  // The values probe the escaping: the quote and the backslash are escaped, while slashes, "?",
  // "&" and "=" are written as they are.
  info.platforms["linux-x64"] = {"1.3.0", "ab\"c", "s/ig", "https://x/y?a=1&b=\\"};
  update::Cache full{UINT64_MAX, info};
  EXPECT_EQ(full.serialize(),
            "{\"checked_at\":18446744073709551615,\"info\":{\"minVersion\":\"1.2.0\","
            "\"platforms\":{\"linux-x64\":{\"version\":\"1.3.0\",\"sha256\":\"ab\\\"c\","
            "\"signature\":\"s/ig\",\"downloadUrl\":\"https://x/y?a=1&b=\\\\\"}}}}");
  // Reads all four back, so that the written form, nulls, empty map and largest number included,
  // loses nothing.
  for (const auto* c : {&none, &only_time, &empty_map, &full}) {
    auto back = update::Cache::deserialize_slice(c->serialize());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *c);
  }
}

TEST(Pending, WrittenExactlyAndReadBackEqual) {
  // The path contains a space, which needs no escaping in JSON.
  update::Pending p{"linux-x64",
                    "/home/a b/.local/share/tarnhollow/updates/"
                    "tarnhollow-linux-x64.tar.gz",
                    "1.3.0"};
  auto text = p.serialize();
  // Unlike Cache, writing can fail here, so the result is checked before its text is used.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"platform\":\"linux-x64\",\"path\":\"/home/a b/.local/share/tarnhollow/"
            "updates/tarnhollow-linux-x64.tar.gz\",\"version\":\"1.3.0\"}");
  auto back = update::Pending::deserialize_slice(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  // Backslashes, quotes and a line feed in a path: each is escaped once on writing and must come
  // back as the same path.
  update::Pending odd{"p", "C:\\dir\\\"q\"\n", "v"};
  EXPECT_EQ(*odd.serialize(),
            "{\"platform\":\"p\",\"path\":\"C:\\\\dir\\\\\\\"q\\\"\\n\",\"version\":\"v\"}");
  EXPECT_EQ(*update::Pending::deserialize_slice(*odd.serialize()), odd);

  // A path can hold arbitrary bytes, but JSON text is Unicode. The byte FF never occurs in UTF-8,
  // so writing reports an error instead of storing an altered path.
  update::Pending bad{"p", std::string("/tmp/\xff"), "v"};
  auto failed = bad.serialize();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "path contains invalid UTF-8 characters");

  // The path has its own wording for a wrong type, "expected path string". An empty path reads
  // without error, so code that uses the record cannot count on it being filled. All three fields
  // are required in both forms.
  check_cases<update::Pending>({
      {"{\"platform\":\"p\",\"path\":5,\"version\":\"v\"}",
       "invalid type: integer `5`, expected path string at line 1 column 24"},
      {"{\"platform\":\"p\",\"path\":\"\",\"version\":\"v\"}", "ok"},
      {"{\"platform\":\"p\",\"path\":\"rel\"}", "missing field `version` at line 1 column 29"},
      {"[\"p\",\"x\"]",
       "invalid length 2, expected struct Pending with 3 elements at line 1 "
       "column 9"},
  });
}

}  // namespace
