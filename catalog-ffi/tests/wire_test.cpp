// The byte form of the interface's values, against bytes written out by hand: the documented
// vectors, every Action variant, a full Snapshot, and the two readers' different rules.
#include "catalog-ffi/wire/wire.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace catalog = tarnhollow::catalog;
namespace wire = tarnhollow::catalog::wire;
namespace action = tarnhollow::catalog::action;
using tarnhollow::SecretString;
using Bytes = std::vector<uint8_t>;

namespace {

// Big-endian: the highest byte goes first, so i32(16) is 0, 0, 0, 0x10. The cast to unsigned comes
// before the shifts so that a negative value keeps its two's complement bits: i32(-1) is four 0xFF
// bytes, which the negative length case relies on.
Bytes i32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
}
// Parts are joined in argument order with nothing between them. A braced part is a list of bytes,
// not a size: {7} adds the single byte 7 and {0, 0} adds two zero bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The prefix counts bytes, not characters, and no terminator follows: str("no") is 0, 0, 0, 2,
// 'n', 'o'. An empty string is just its four zero bytes. The bytes are copied unchecked, so
// ill-formed UTF-8 can be put into a test buffer.
Bytes str(const std::string& s) {
  return cat({i32(static_cast<int32_t>(s.size())), Bytes(s.begin(), s.end())});
}
// The names tell what a field means, not distinct bytes: an absent optional and a false boolean
// are both a single 0, and kTrue also serves as the tag of a present optional. kNone is the zero
// count of an empty list or map, four bytes long like str("").
const Bytes kAbsent = {0}, kFalse = {0}, kTrue = {1}, kNone = {0, 0, 0, 0};

// Works in the two steps the writer needs: encoded_size gives the length, then encode_into fills a
// buffer of that length. encode_into receives a bare pointer and no length, so the allocation has
// to come from encoded_size for the same value.
template <class T>
Bytes encode(const T& value) {
  auto size = wire::encoded_size(value);
  EXPECT_TRUE(size.has_value());
  Bytes out(*size);
  wire::encode_into(value, out.data());
  return out;
}

// Writes the value, compares with the expected bytes, and reads them back with both readers.
template <class T>
void expect_form(const T& value, const Bytes& expected) {
  // This comparison checks the computed size as well as the content, because the buffer has
  // exactly encoded_size bytes: a size that is too large would leave extra zeros at the end and
  // fail here.
  EXPECT_EQ(encode(value), expected);
  auto strict = wire::read_strict<T>(expected);
  // The assertion must come before the dereference below. It leaves this helper, not the calling
  // test, so a table-driven test still goes on to its next case.
  ASSERT_TRUE(strict.has_value()) << strict.error().message();
  EXPECT_TRUE(*strict == value);
  // The same bytes go through the lenient reader: on well-formed input both readers must give the
  // same value, and they may differ just on malformed input.
  auto lenient = wire::read_lenient<T>(expected);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().message();
  EXPECT_TRUE(*lenient == value);
}

// Small values that show the building blocks one at a time: variant numbers counted from 1, the
// one-byte optional tag, and four-byte lengths and counts.
TEST(Wire, DocumentedVectors) {
  expect_form(catalog::Status{catalog::status::LoggingIn{}}, Bytes{0, 0, 0, 2, 0});
  // Traced: variant number 2, tag 1 for a present text, length 1, then 0x61 for 'a'. The absent
  // form above stops after a tag of 0, with no length.
  expect_form(catalog::Status{catalog::status::LoggingIn{"a"}},
              Bytes{0, 0, 0, 2, 1, 0, 0, 0, 1, 0x61});
  expect_form(catalog::ShellEvent::Quit, Bytes{0, 0, 0, 2});
  expect_form(catalog::ShellEvent::FocusWorkspaceSearch, Bytes{0, 0, 0, 1});
  expect_form(catalog::Action{action::CredentialSelected{}}, Bytes{0, 0, 0, 0x10, 0});
  // ThemeSelected is the 31st alternative, hence 0x1F. Its enum field is another four-byte number,
  // and Dark is the third theme.
  expect_form(catalog::Action{action::ThemeSelected{catalog::Theme::Dark}},
              Bytes{0, 0, 0, 0x1F, 0, 0, 0, 3});
  expect_form(wire::StringMap{}, kNone);
  expect_form(wire::OptionalString{}, kAbsent);
  // The kind is written as a variant number even though there is a single one, so the message
  // starts at the fifth byte.
  expect_form(catalog::InstallError{catalog::InstallError::Kind::Failed, "no"},
              cat({i32(1), str("no")}));
  expect_form(catalog::CredentialsStatus{catalog::credentials_status::Error{"x"}},
              cat({i32(4), str("x")}));
  expect_form(catalog::Language::En, i32(3));
}

// Every variant with its number and fields, in the declared order.
TEST(Wire, EveryActionVariant) {
  using catalog::Action;
  // A SecretString has the same wire form as an ordinary string: the rows using this value expect
  // str("pw").
  const SecretString secret("pw");
  // Row i must hold alternative i of Action, because the loop below compares the position with
  // index(). Variants without fields are just their number; the others add their fields straight
  // after it, with no total length.
  const std::vector<std::pair<Action, Bytes>> cases = {
      {action::LoginPressed{}, i32(1)},
      {action::CancelLogin{}, i32(2)},
      {action::LogoutPressed{}, i32(3)},
      {action::RetryPressed{}, i32(4)},
      {action::SearchChanged{"q"}, cat({i32(5), str("q")})},
      {action::WorkspaceSelected{"acme"}, cat({i32(6), str("acme")})},
      {action::ToggleFavorite{"id"}, cat({i32(7), str("id")})},
      {action::ViewChanged{catalog::View::List}, cat({i32(8), i32(2)})},
      {action::SectionToggled{"k"}, cat({i32(9), str("k")})},
      {action::RefreshPressed{}, i32(10)},
      {action::AccessClicked{"a1"}, cat({i32(11), str("a1")})},
      {action::WarningDismissed{}, i32(12)},
      {action::CredentialUsernameChanged{"u"}, cat({i32(13), str("u")})},
      {action::CredentialDomainChanged{"d"}, cat({i32(14), str("d")})},
      {action::CredentialPasswordChanged{secret}, cat({i32(15), str("pw")})},
      {action::CredentialSelected{"c"}, cat({i32(16), kTrue, str("c")})},
      {action::CredentialStoreToggled{true}, cat({i32(17), kTrue})},
      {action::CredentialCancelled{}, i32(18)},
      {action::CredentialSubmitted{}, i32(19)},
      {action::UseOtherCredentialRequested{"x"}, cat({i32(20), str("x")})},
      {action::LinkOpened{"tarnhollow://connect/a/b"},
       cat({i32(21), str("tarnhollow://connect/a/b")})},
      {action::UpdatePressed{}, i32(22)},
      {action::CheckUpdatePressed{}, i32(23)},
      {action::PanelToggled{}, i32(24)},
      {action::WorkspaceSwitchOpened{}, i32(25)},
      {action::WorkspaceSwitchClosed{}, i32(26)},
      {action::WorkspaceQueryChanged{"w"}, cat({i32(27), str("w")})},
      {action::DarkModeChanged{true}, cat({i32(28), kTrue})},
      {action::PreferencesOpened{}, i32(29)},
      {action::PreferencesClosed{}, i32(30)},
      {action::ThemeSelected{catalog::Theme::Light}, cat({i32(31), i32(2)})},
      {action::LanguageSelected{catalog::Language::System}, cat({i32(32), i32(1)})},
      {action::RetinaDefaultToggled{false}, cat({i32(33), kFalse})},
      {action::CredentialsOpened{}, i32(34)},
      {action::CredentialsClosed{}, i32(35)},
      {action::CredentialsRetryPressed{}, i32(36)},
      {action::ChangePasswordOpened{"c2"}, cat({i32(37), str("c2")})},
      {action::ChangePasswordClosed{}, i32(38)},
      {action::ChangePasswordChanged{secret}, cat({i32(39), str("pw")})},
      {action::ChangePasswordConfirmChanged{secret}, cat({i32(40), str("pw")})},
      {action::ChangePasswordSubmitted{}, i32(41)},
      {action::RemoveCredentialRequested{"c3"}, cat({i32(42), str("c3")})},
      {action::RemoveCredentialCancelled{}, i32(43)},
      {action::RemoveCredentialConfirmed{}, i32(44)},
      {action::NewKeyOpened{catalog::KeyDialogMode::Paste}, cat({i32(45), i32(1)})},
      {action::NewKeyClosed{}, i32(46)},
      {action::NewKeyUsernameChanged{"root"}, cat({i32(47), str("root")})},
      {action::NewKeyPrivateKeyChanged{SecretString("-----BEGIN")},
       cat({i32(48), str("-----BEGIN")})},
      {action::NewKeyPassphraseChanged{secret}, cat({i32(49), str("pw")})},
      {action::NewKeySubmitted{}, i32(50)},
  };
  // The count is written by hand: a new alternative needs a row here and a higher number.
  ASSERT_EQ(cases.size(), 50u);
  for (size_t i = 0; i < cases.size(); ++i) {
    // The trace shows the wire number, not the row index, so a failure can be matched with the
    // number in the table.
    SCOPED_TRACE(i + 1);
    // Checks the position apart from the bytes, so a row in the wrong place fails even when its
    // value and bytes agree. For example CredentialSelected has index 15 and travels as 16.
    EXPECT_EQ(cases[i].first.index(), i);
    expect_form(cases[i].first, cases[i].second);
  }
}

// A snapshot with every optional absent still has all 27 fields, in order.
TEST(Wire, SnapshotWithEveryOptionalAbsent) {
  // Fields not assigned below keep their defaults, and the expected bytes depend on these: status
  // 1, preferences 1, 1, false, 1 and an empty list. Changing a default in Snapshot changes this
  // test.
  catalog::Snapshot s;
  s.empty = true;
  s.user = {"Ana", "ana@example.test"};
  s.initials = "A";
  s.language = catalog::Language::Pt;
  s.version = "0.7.2";
  // There are more parts than fields because nested records are written inline, with no tag or
  // length of their own: user takes two parts and preferences five. The language inside
  // preferences is 1 (System), separate from the snapshot's own language, which is 2 (Pt).
  const Bytes expected = cat({
      i32(1),               // status LoggedOut
      str(""),              // search
      kNone,                // sections
      kTrue,                // empty
      kAbsent,              // current_workspace
      kNone,        kNone,  // switch_recent, switch_results
      kAbsent,      kAbsent,
      kAbsent,  // workspace_query, notice, warning
      kAbsent,      kAbsent,
      kAbsent,                                // credential_dialog, connecting_as, update_notice
      kFalse,       kFalse,                   // panel_open, prefs_open
      str("Ana"),   str("ana@example.test"),  // user
      str("A"),                               // initials
      kFalse,                                 // dark
      i32(1),       i32(1),
      kFalse,       i32(1),
      kNone,         // preferences
      i32(2),        // language Pt
      str("0.7.2"),  // version
      kFalse,        // credentials_open
      i32(1),        // credentials_status Loading
      kNone,         // credentials
      kAbsent,      kAbsent,
      kAbsent,  // the last three dialogs
  });
  expect_form(s, expected);
}

// Every record of the snapshot, written out field by field: each case puts one value into an
// otherwise empty snapshot and gives the bytes of that one field. A field added, dropped or
// moved in any record changes these bytes.
TEST(Wire, EveryRecordFieldByField) {
  using catalog::Snapshot;
  // The 27 fields of an empty snapshot, one chunk each.
  // clang-format off
  const std::vector<Bytes> empty = {
      i32(1), str(""), kNone, kTrue,                      // status .. empty
      kAbsent, kNone, kNone, kAbsent, kAbsent, kAbsent,   // current_workspace .. warning
      kAbsent, kAbsent, kAbsent, kFalse, kFalse,          // credential_dialog .. prefs_open
      cat({str(""), str("")}), str(""), kFalse,           // user, initials, dark
      cat({i32(1), i32(1), kFalse, i32(1), kNone}),       // preferences
      i32(2), str(""), kFalse, i32(1), kNone,             // language .. credentials
      kAbsent, kAbsent, kAbsent};                         // the last three dialogs
  // clang-format on
  ASSERT_EQ(empty.size(), 27u);
  // All four optional fields are filled and the texts differ from one another, so swapping two of
  // the texts would change the bytes.
  const catalog::StoredCredential stored{"c1",
                                         "ana",
                                         "CORP",
                                         catalog::CredentialKind::Key,
                                         catalog::CredentialOrigin::Generated,
                                         "ssh-ed25519 AAA",
                                         "SHA256:x",
                                         "2026-01-01",
                                         "2026-01-02",
                                         "2026-01-03"};
  // Shared by the cases that embed this record. Each of the four kTrue entries is the tag of an
  // optional field. The first i32(2) is the kind Key and the second, behind its tag, is the origin
  // Generated.
  const Bytes stored_bytes =
      cat({str("c1"), str("ana"), str("CORP"), i32(2), kTrue, i32(2), kTrue, str("ssh-ed25519 AAA"),
           kTrue, str("SHA256:x"), str("2026-01-01"), str("2026-01-02"), kTrue, str("2026-01-03")});
  struct Case {
    const char* record;
    // Must match the position of the field that fill changes, since it selects the chunk to
    // replace.
    size_t field;  // 0-based position in the snapshot
    // A plain function pointer, so the lambdas in the table cannot capture anything; the shared
    // credential is therefore passed in as an argument, which some of them ignore.
    void (*fill)(Snapshot&, const catalog::StoredCredential&);
    // Replaces the whole chunk, so it includes the tag of an optional field or the count of a
    // list.
    Bytes bytes;
  };
  // The order of the cases does not matter, as each one starts from a new snapshot.
  const Case cases[] = {
      {"Status Error", 0, [](Snapshot& s, const auto&) { s.status = catalog::status::Error{"e"}; },
       cat({i32(5), str("e")})},
      {"SectionSnapshot, AccessItem, Icon", 2,
       [](Snapshot& s, const auto&) {
         // Traced: one section, key "k", a tag before the optional title "T", the boolean, then
         // one item. The item's kind Terminal is 3, followed by its two booleans and the tag of
         // the icon. The icon's raw bytes carry a count like a list, 2 and then 7, 8, and its type
         // text comes last.
         s.sections = {{"k",
                        "T",
                        true,
                        {{"a1", "N", catalog::ConnectionKind::Terminal, true, false,
                          catalog::Icon{{7, 8}, "image/png"}}}}};
       },
       cat({i32(1), str("k"), kTrue, str("T"), kTrue, i32(1), str("a1"), str("N"), i32(3), kTrue,
            kFalse, kTrue, i32(2), Bytes{7, 8}, str("image/png")})},
      {"WorkspaceItem", 4,
       [](Snapshot& s, const auto&) {
         s.current_workspace = catalog::WorkspaceItem{"w", "W"};
       },
       cat({kTrue, str("w"), str("W")})},
      {"CredentialDialog", 10,
       [](Snapshot& s, const catalog::StoredCredential& c) {
         // The credential list is itself optional, so it needs a tag before its count: kTrue,
         // i32(1), then the record. The two kTrue in a row after it are different things: a
         // boolean field, then the tag of the optional "c1".
         s.credential_dialog = catalog::CredentialDialog{
             "a1", std::vector{c}, true, "c1", "u", "d", SecretString("p"), true, "L", "E", true};
       },
       cat({kTrue, str("a1"), kTrue, i32(1), stored_bytes, kTrue, kTrue, str("c1"), str("u"),
            str("d"), str("p"), kTrue, str("L"), kTrue, str("E"), kTrue})},
      {"ConnectingAs", 11,
       [](Snapshot& s, const auto&) {
         // The C++ literal is three characters, D, backslash and u. The wire carries the backslash
         // as it is, with no escaping, so the length is 3.
         s.connecting_as = catalog::ConnectingAs{"a1", "D\\u"};
       },
       cat({kTrue, str("a1"), str("D\\u")})},
      {"UpdateNotice", 12,
       [](Snapshot& s, const auto&) {
         s.update_notice = catalog::UpdateNotice{"1.2.3", true, false, true};
       },
       cat({kTrue, str("1.2.3"), kTrue, kFalse, kTrue})},
      {"User", 15,
       [](Snapshot& s, const auto&) {
         // The user is a required record, so its bytes start directly with the name; there is no
         // tag as in the optional records around it.
         s.user = {"N", "e@x"};
       },
       cat({str("N"), str("e@x")})},
      {"Preferences", 18,
       [](Snapshot& s, const auto&) {
         // Every value differs from the default chunk (1, 1, false, 1, empty list), so a field
         // that was not written from the snapshot would show.
         s.preferences = {
             catalog::Theme::Dark, catalog::Language::En, true, catalog::View::List, {"s"}};
       },
       cat({i32(3), i32(3), kTrue, i32(2), i32(1), str("s")})},
      {"CredentialsStatus Error", 22,
       [](Snapshot& s, const auto&) {
         s.credentials_status = catalog::credentials_status::Error{"x"};
       },
       cat({i32(4), str("x")})},
      {"StoredCredential", 23,
       [](Snapshot& s, const catalog::StoredCredential& c) { s.credentials = {c}; },
       cat({i32(1), stored_bytes})},
      {"StoredCredential without its optionals", 25,
       [](Snapshot& s, const auto&) {
         // An empty string is not an absent one: the empty third field takes four zero bytes,
         // while each nullopt takes a single zero byte.
         s.remove_credential_confirm = catalog::StoredCredential{
             "c2",         "bob",        "",           catalog::CredentialKind::Password,
             std::nullopt, std::nullopt, std::nullopt, "a",
             "b",          std::nullopt};
       },
       cat({kTrue, str("c2"), str("bob"), str(""), i32(1), kAbsent, kAbsent, kAbsent, str("a"),
            str("b"), kAbsent})},
      {"ChangePasswordDialog", 24,
       [](Snapshot& s, const auto&) {
         // The two secrets have different texts, so writing them in the wrong order fails.
         s.change_password_dialog = catalog::ChangePasswordDialog{
             "c1", "u", "d", SecretString("p"), SecretString("q"), true, false};
       },
       cat({kTrue, str("c1"), str("u"), str("d"), str("p"), str("q"), kTrue, kFalse})},
      {"NewKeyDialog, SavedCredential", 26,
       [](Snapshot& s, const auto&) {
         // Of the two kTrue after the secrets, the first is the boolean and the second is the tag
         // of the nested SavedCredential. Inside it the origin Imported is 1 behind its own tag,
         // and the final kAbsent is the empty last optional.
         s.new_key_dialog = catalog::NewKeyDialog{
             catalog::KeyDialogMode::Generate,
             "u",
             SecretString("k"),
             SecretString("p"),
             true,
             catalog::SavedCredential{"c9", "u", "", catalog::CredentialKind::Key,
                                      catalog::CredentialOrigin::Imported, "pub", std::nullopt}};
       },
       cat({kTrue, i32(2), str("u"), str("k"), str("p"), kTrue, kTrue, str("c9"), str("u"), str(""),
            i32(2), kTrue, i32(1), kTrue, str("pub"), kAbsent})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Snapshot s;
    // Must agree with the language chunk in the list of empty fields, which holds 2 for Pt.
    s.language = catalog::Language::Pt;
    c.fill(s, stored);
    // A new copy for each case, so the bytes replaced by one case do not reach the next.
    std::vector<Bytes> chunks = empty;
    // The other 26 chunks stay as they were, so a value written into the wrong field, or one with
    // extra bytes, breaks the comparison.
    chunks[c.field] = c.bytes;
    Bytes expected;
    for (const auto& chunk : chunks) expected.insert(expected.end(), chunk.begin(), chunk.end());
    expect_form(s, expected);
  }
}

// Fills all the optional fields together and compares values instead of handwritten bytes: both
// readers must give back the snapshot that was written. The long buffer then serves for the
// truncation check.
TEST(Wire, FullSnapshotTravelsWhole) {
  catalog::StoredCredential stored{"c1",
                                   "ana",
                                   "CORP",
                                   catalog::CredentialKind::Key,
                                   catalog::CredentialOrigin::Generated,
                                   "ssh-ed25519 AAA",
                                   "SHA256:x",
                                   "2026-01-01",
                                   "2026-01-02",
                                   "2026-01-03"};
  catalog::Snapshot s;
  s.status = catalog::status::Error{"falhou"};
  s.search = "srv";
  // Mixes present and absent parts within one list: the first item has an icon and the second has
  // none, and the second section has neither title nor items. A reader that missed a tag would
  // lose its place in what follows.
  s.sections = {{"fav",
                 "Favoritos",
                 false,
                 {{"a1", "Servidor", catalog::ConnectionKind::Terminal, true, true,
                   catalog::Icon{{0x89, 'P', 'N', 'G'}, "image/png"}},
                  {"a2", "App", catalog::ConnectionKind::App, false, false, std::nullopt}}},
                {"other", std::nullopt, true, {}}};
  s.empty = false;
  s.current_workspace = catalog::WorkspaceItem{"acme", "Acme"};
  s.switch_recent = {{"acme", "Acme"}};
  s.switch_results = {{"acme", "Acme"}, {"beta", "Beta"}};
  // Present but empty: a tag of 1 and four zero bytes, against a single 0 when absent. Reading it
  // back as absent would fail the equality below.
  s.workspace_query = "";
  s.notice = "n";
  s.warning = "w";
  s.credential_dialog =
      catalog::CredentialDialog{"a1",   std::vector{stored}, true, "c1",     "ana",
                                "CORP", SecretString("pw"),  true, "Salvar", "erro",
                                true};
  s.connecting_as = catalog::ConnectingAs{"a1", "CORP\\ana"};
  s.update_notice = catalog::UpdateNotice{"1.0.0", true, false, true};
  s.panel_open = s.prefs_open = s.dark = s.credentials_open = true;
  s.preferences = {
      catalog::Theme::Dark, catalog::Language::En, true, catalog::View::List, {"fav", "x"}};
  s.language = catalog::Language::En;
  s.credentials_status = catalog::credentials_status::NotConfigured{};
  // The same credential twice: a list keeps its duplicates and its order.
  s.credentials = {stored, stored};
  s.change_password_dialog = catalog::ChangePasswordDialog{
      "c1", "ana", "CORP", SecretString("a"), SecretString("b"), true, false};
  s.remove_credential_confirm = stored;
  s.new_key_dialog = catalog::NewKeyDialog{
      catalog::KeyDialogMode::Generate,
      "root",
      SecretString("k"),
      SecretString("p"),
      true,
      catalog::SavedCredential{"c9", "root", "", catalog::CredentialKind::Key, std::nullopt,
                               "ssh-ed25519 BBB", std::nullopt}};
  const Bytes bytes = encode(s);
  // Both readers have the same signature, which lets their addresses share one list and one loop
  // body.
  for (auto read :
       {&wire::read_strict<catalog::Snapshot>, &wire::read_lenient<catalog::Snapshot>}) {
    auto back = read(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(*back == s);
  }
  // Every shorter prefix is an underflow for both readers, never a crash or a value.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // A view of the first n bytes, without a copy. It starts at n = 0, the empty buffer, and stops
    // one byte short of the full form, which is readable.
    auto cut = std::span<const uint8_t>(bytes.data(), n);
    EXPECT_FALSE(wire::read_strict<catalog::Snapshot>(cut).has_value());
    auto lenient = wire::read_lenient<catalog::Snapshot>(cut);
    // An assertion, because the next line asks for the error, which exists just when reading
    // failed.
    ASSERT_FALSE(lenient.has_value());
    // Requires the error to carry a ReadFailure without comparing which one; the table in the next
    // test compares exact kinds.
    EXPECT_NE(lenient.error().kind<wire::ReadFailure>(), nullptr);
  }
}

// Gives malformed bytes to both readers. The strict one must refuse all the table's rows; the
// lenient one accepts some by repairing the value. Error texts are compared in full, so rewording
// a message breaks this test.
TEST(Wire, StrictAndLenientReadersDiffer) {
  struct Case {
    Bytes bytes;
    const char* strict;   // the library's text
    const char* lenient;  // the application's text, or null when it reads a value
    // Compared just when the lenient reader fails; in rows with a null lenient text this value is
    // not used.
    wire::ReadFailure kind;
  };
  // In order: status 4 is complete after four bytes, leaving two over; 6 is one past Error, which
  // is 5; tag 7 is neither 0 nor 1, yet the lenient reader takes it as present; 0xFF cannot occur
  // in UTF-8; a length of -1 is refused before any text is read and counts as Overflow; and two
  // bytes are too few for the four-byte variant number.
  const Case cases[] = {
      {cat({i32(4), {0, 0}}), "junk data left in buffer after lifting (count: 2)",
       "junk remaining in buffer after lifting, something is very wrong!!",
       wire::ReadFailure::Internal},
      {i32(6), "Invalid Status enum value: 6",
       "invalid enum value '6' in FfiConverterTypeStatus.Read()", wire::ReadFailure::Internal},
      {cat({i32(2), {7}, str("u")}), "unexpected tag byte for Option", nullptr,
       wire::ReadFailure::Internal},
      {cat({i32(5), str("\xff")}), "invalid UTF-8 in string", nullptr, wire::ReadFailure::Internal},
      {cat({i32(5), i32(-1)}), "negative length or count in buffer (-1)",
       "negative length or count in buffer (-1)", wire::ReadFailure::Overflow},
      {{0, 0},
       "not enough bytes remaining in buffer (4 < 2)",
       "not enough bytes remaining in buffer (4 < 2)",
       wire::ReadFailure::Underflow},
  };
  for (const Case& c : cases) {
    auto strict = wire::read_strict<catalog::Status>(c.bytes);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().message(), c.strict);
    auto lenient = wire::read_lenient<catalog::Status>(c.bytes);
    if (c.lenient == nullptr) {
      // There is no trace in this loop, so the strict text is printed to show which row failed.
      // The repaired values themselves are checked after the loop.
      EXPECT_TRUE(lenient.has_value()) << c.strict;
    } else {
      ASSERT_FALSE(lenient.has_value());
      EXPECT_EQ(lenient.error().message(), c.lenient);
      // A null pointer here means that the error carries no ReadFailure, so this must pass before
      // the dereference below.
      ASSERT_NE(lenient.error().kind<wire::ReadFailure>(), nullptr);
      EXPECT_EQ(*lenient.error().kind<wire::ReadFailure>(), c.kind);
    }
  }

  // The application's reader: any non-zero boolean is true, any non-zero tag is present,
  // ill-formed UTF-8 becomes U+FFFD.
  auto opt = wire::read_lenient<wire::OptionalString>(cat({{9}, str("a\xff\xe2\x82z")}));
  ASSERT_TRUE(opt.has_value());
  // The first dereference opens the read result, the second the optional inside it.
  EXPECT_EQ(**opt, "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  // ShellEvent has two values, so 3 is the first number past the end.
  auto event = wire::read_lenient<catalog::ShellEvent>(i32(3));
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error().message(), "invalid enum value '3' in FfiConverterTypeShellEvent.Read()");
  // Variant numbers start at 1, so a buffer of zeros fails at the first field. The message names
  // Status, the type being read at that point, and not Snapshot; the unread bytes are not what
  // gets reported.
  auto kind = wire::read_lenient<catalog::Snapshot>(Bytes(200, 0));
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().message(), "invalid enum value '0' in FfiConverterTypeStatus.Read()");

  // 28 is DarkModeChanged and its boolean byte is 5. The lenient reader takes it as true, while
  // the strict one refuses the same bytes below.
  auto action = wire::read_lenient<catalog::Action>(cat({i32(28), {5}}));
  ASSERT_TRUE(action.has_value());
  EXPECT_TRUE(std::get<action::DarkModeChanged>(*action).dark);
  EXPECT_EQ(wire::read_strict<catalog::Action>(cat({i32(28), {5}})).error().message(),
            "unexpected byte for Boolean");

  // The whole buffer is the text here, with no length prefix: three bytes go in, and 0xC0, which
  // is never valid in UTF-8, becomes one U+FFFD.
  EXPECT_EQ(wire::whole_string_lenient(Bytes{'o', 0xC0, 'k'}), "o\xEF\xBF\xBDk");
  // An empty buffer is an empty text, not an underflow, since no prefix is expected.
  EXPECT_EQ(wire::whole_string_lenient({}), "");
}

}  // namespace
