/*
 * Drives the vault against a real keyring and a temporary data folder, checking where a login ends
 * up and what reading it back gives. A short login lies whole in the keyring entry; a longer one
 * goes encrypted into a file while the entry holds its key. The tests look at the entry, the file
 * and the log directly as well as through vault::open, because damaged content and a plain
 * signed-out state both open as no login and differ only by a warning. Failure and concurrency
 * cases run parts of this same program as child processes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "core/vault.hpp"
#include "platform/tests/keyring_support.hpp"
#include "platform/tests/self_exec.hpp"

namespace th = tarnhollow;
namespace vault = th::vault;
namespace fs = std::filesystem;

namespace {

// Must match the logged line exactly, level and module included, or warnings() counts nothing and
// the checks for zero pass for the wrong reason.
constexpr const char* kWarn =
    " WARN tarnhollow_core::vault: o conteúdo do cofre não se lê; tratado como sem login";

// The span borrows the string's memory. Passing a temporary, as in seal(bytes(login_of(10))),
// works because it lives until the end of the full expression.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A login of `n` bytes whose content tells logins apart.
std::string login_of(size_t n, char fill = 'x') {
  // The opening text takes 48 bytes and the closing two, so n = 300 gets 250 fill characters.
  std::string s = "{\"issuer\":\"https://id.example\",\"refresh_token\":\"";
  while (s.size() + 2 < n) s.push_back(fill);
  s += "\"}";
  // Matters only for n below 50, where the loop adds nothing and the text is cut short:
  // login_of(10) is no longer complete JSON.
  s.resize(n, fill);
  return s;
}

// A file that cannot be opened reads as an empty string, so callers that must tell missing from
// empty ask fs::exists first.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own data folder and log file and holds the test keyring alone; the
// entry is the real one of the product.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_KEYRING();
    // Taken before the first keyring access and held until the fixture is destroyed, so the clear
    // in TearDown still runs under it.
    lock_ = std::make_unique<th::test::KeyringTestLock>();
    root_ = fs::temp_directory_path() / ("th-vault-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    th::log::init(root_ / "test.log");
    // Comes after XDG_DATA_HOME is set, so it works on the test folder, and removes an entry left
    // by an earlier run.
    ASSERT_TRUE(vault::clear());
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp was skipped or failed; without the lock the
    // keyring must not be touched.
    if (!lock_) return;
    (void)vault::clear();
    // The log file lies in root_, so it is closed before the folder goes.
    th::log::shutdown();
    fs::remove_all(root_);
  }

 public:
  fs::path data() const { return root_ / "tarnhollow"; }
  fs::path enc() const { return data() / "offline-token.enc"; }
  int warnings() const {
    std::string log = read_text(root_ / "test.log");
    int n = 0;
    for (size_t p = log.find(kWarn); p != std::string::npos; p = log.find(kWarn, p + 1)) ++n;
    return n;
  }
  // Reads the raw entry, bypassing vault::open, to show which form was stored.
  std::optional<std::string> entry_text() {
    auto entry = vault::keyring_entry();
    EXPECT_TRUE(entry);
    auto got = entry->get();
    EXPECT_TRUE(got);
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->view());
  }
  // Gives nullopt for a signed-out vault and also for an error, but the error fails the test here.
  // Tests that expect an error call vault::open themselves.
  std::optional<std::string> opened() {
    auto got = vault::open();
    EXPECT_TRUE(got) << (got ? "" : got.error().chain());
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->view());
  }
  // Files of the data folder other than the lock files.
  std::vector<std::string> data_files() const {
    // The iterator throws if the data folder does not exist, and its order is unspecified, so sort
    // the names before expecting more than one.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().extension() != ".lock") out.push_back(e.path().filename().string());
    return out;
  }

 protected:
  std::unique_ptr<th::test::KeyringTestLock> lock_;
  fs::path root_;
};

}  // namespace

TEST_F(Vault, ThresholdChoosesTheForm) {
  std::string at = login_of(vault::kPlainLimit);
  ASSERT_TRUE(vault::seal(bytes(at)));
  EXPECT_EQ(entry_text(), at);
  EXPECT_FALSE(fs::exists(enc()));
  EXPECT_EQ(opened(), at);

  std::string over = login_of(vault::kPlainLimit + 1, 'y');
  ASSERT_TRUE(vault::seal(bytes(over)));
  auto key = entry_text();
  ASSERT_TRUE(key);
  // Ten characters of prefix plus the 44 of a 32-byte key in Base64.
  EXPECT_EQ(key->size(), 54u);
  EXPECT_EQ(key->substr(0, 10), "aes256gcm:");
  // Pins the limit together with the bytes encryption adds; changing either changes this size.
  EXPECT_EQ(fs::file_size(enc()), 2589u);
  EXPECT_EQ(read_text(enc()).find("yyyy"), std::string::npos);  // not in the clear
  EXPECT_EQ(opened(), over);
  EXPECT_EQ(warnings(), 0);
}

TEST_F(Vault, EachSealReplacesTheWholeState) {
  std::string long1 = login_of(4000, 'a');
  ASSERT_TRUE(vault::seal(bytes(long1)));
  std::string file1 = read_text(enc());
  std::string key1 = *entry_text();
  ASSERT_TRUE(vault::seal(bytes(long1)));
  EXPECT_NE(read_text(enc()), file1);  // new key and nonce
  EXPECT_NE(*entry_text(), key1);
  EXPECT_EQ(opened(), long1);

  // Going from the long form to the short one must also remove the file, which no key would fit
  // any more.
  std::string short1 = login_of(300, 'b');
  ASSERT_TRUE(vault::seal(bytes(short1)));
  EXPECT_FALSE(fs::exists(enc()));
  EXPECT_EQ(opened(), short1);
  EXPECT_EQ(data_files(), std::vector<std::string>{});  // no temporary files left
}

// The entry decides whether there is a login; a file alone is a leftover, not damage.
TEST_F(Vault, NoEntryIsSignedOutWithoutWarning) {
  fs::create_directories(data());
  ASSERT_TRUE(th::atomic_file::write(enc(), std::string(100, 'z')));
  EXPECT_EQ(opened(), std::nullopt);
  EXPECT_EQ(warnings(), 0);
}

TEST_F(Vault, DamagedContentIsSignedOutWithOneWarning) {
  std::string login = login_of(3000);
  std::vector<uint8_t> key16(16, 7);
  struct Case {
    const char* name;
    std::function<void(Vault&)> damage;
  };
  // A failed assertion in here leaves only the lambda, not the test, so the loop goes on with the
  // entry undamaged.
  auto set_entry = [](const std::string& s) { ASSERT_TRUE(vault::store_secret(bytes(s))); };
  // The cases break the key, then the file, and last a plain entry, where the byte 0xff can never
  // occur in UTF-8.
  const Case cases[] = {
      {"key of 16 bytes", [&](Vault&) { set_entry("aes256gcm:" + th::base64::encode(key16)); }},
      {"key not Base64", [&](Vault&) { set_entry("aes256gcm:not base64 at all!"); }},
      {"key not canonical",
       [&](Vault& v) {
         // One unused low bit set in the last character before the padding: same length,
         // not the canonical text of any key.
         static const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         std::string text = *v.entry_text();
         char& c = text[text.size() - 2];
         // The 44 characters end in one '=', and the one before it carries four key bits and two
         // unused zero bits. Flipping the lowest turns 'Q' (16) into 'R' (17), which a lenient
         // decoder would read as the same key.
         c = alphabet[alphabet.find(c) ^ 1];
         set_entry(text);
       }},
      {"no file", [&](Vault& v) { fs::remove(v.enc()); }},
      {"file of 27 bytes",
       [&](Vault& v) {
         ASSERT_TRUE(th::atomic_file::write(v.enc(), read_text(v.enc()).substr(0, 27)));
       }},
      {"last byte changed",
       [&](Vault& v) {
         std::string f = read_text(v.enc());
         // One flipped bit is enough, since GCM authenticates the whole content.
         f.back() = static_cast<char>(f.back() ^ 1);
         ASSERT_TRUE(th::atomic_file::write(v.enc(), f));
       }},
      {"secret not UTF-8", [&](Vault&) { set_entry(std::string("{\"a\":\"\xff\"}")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seals afresh so that each case starts from a readable login and not from the damage of the
    // previous one.
    ASSERT_TRUE(vault::seal(bytes(login)));
    // The log is shared by the cases and keeps growing, hence a difference and not a total.
    int before = warnings();
    c.damage(*this);
    // Taken after the damage and before opening, so the checks below compare what opening itself
    // did.
    std::string file_before = fs::exists(enc()) ? read_text(enc()) : "";
    auto entry_before = entry_text();
    EXPECT_EQ(opened(), std::nullopt);
    EXPECT_EQ(warnings(), before + 1);
    // Reading repairs nothing.
    EXPECT_EQ(entry_text(), entry_before);
    EXPECT_EQ(fs::exists(enc()) ? read_text(enc()) : "", file_before);
  }
}

// The last text has a well-formed key behind an upper-case prefix, which shows that the prefix is
// matched by case.
TEST_F(Vault, PlainSecretsComeBackUnchanged) {
  // Shorter than the prefix, even when it begins like it; and a stale file is ignored.
  for (std::string s : {std::string("aes256gc"), std::string("a"), std::string("{}"),
                        std::string("AES256GCM:") + th::base64::encode(std::string(32, 'k'))}) {
    fs::create_directories(data());
    ASSERT_TRUE(th::atomic_file::write(enc(), std::string(60, 'z')));
    ASSERT_TRUE(vault::store_secret(bytes(s)));
    EXPECT_EQ(opened(), s);
  }
  EXPECT_EQ(warnings(), 0);
}

TEST_F(Vault, ClearRemovesBothParts) {
  ASSERT_TRUE(vault::seal(bytes(login_of(5000))));
  ASSERT_TRUE(fs::exists(enc()));
  ASSERT_TRUE(vault::clear());
  EXPECT_FALSE(fs::exists(enc()));
  // Asked separately because opened() would also give nullopt if the entry had stayed without its
  // file.
  EXPECT_EQ(entry_text(), std::nullopt);
  EXPECT_EQ(opened(), std::nullopt);
  EXPECT_TRUE(vault::clear());  // neither part: still success
  EXPECT_EQ(warnings(), 0);
}

TEST_F(Vault, LockedKeyringLeavesTheEarlierLoginReadable) {
  std::string earlier = login_of(4000, 'e');
  ASSERT_TRUE(vault::seal(bytes(earlier)));
  std::string earlier_file = read_text(enc());

  ASSERT_TRUE(th::test::lock_keyring());
  // Results are only collected while the keyring is locked and judged after unlocking; a fatal
  // assertion in between would leave it locked for TearDown and later tests.
  auto sealed_long = vault::seal(bytes(login_of(4500, 'n')));
  auto sealed_short = vault::seal(bytes(login_of(100, 's')));
  auto opened_locked = vault::open();
  auto cleared = vault::clear();
  ASSERT_TRUE(th::test::unlock_keyring());

  EXPECT_FALSE(sealed_long);
  EXPECT_FALSE(sealed_short);
  EXPECT_FALSE(opened_locked);  // an error, not "signed out"
  EXPECT_FALSE(cleared);
  // Neither failed seal may touch the file: the long one would overwrite it, the short one would
  // remove it, and the key still in the entry would then open nothing.
  EXPECT_EQ(read_text(enc()), earlier_file);
  EXPECT_EQ(opened(), earlier);
  EXPECT_EQ(data_files(), std::vector<std::string>{"offline-token.enc"});
  EXPECT_EQ(warnings(), 0);
}

// The DISABLED_ prefix keeps this out of a normal run. It does not use the Vault fixture, whose
// SetUp would take the lock the parent holds and clear the login under test.
TEST(VaultChild, DISABLED_SealWithoutStore) {
  // Run by UnavailableStoreLeavesTheEarlierLoginReadable with no bus to talk to.
  EXPECT_FALSE(vault::seal(bytes(login_of(5000, 'u'))));
  EXPECT_FALSE(vault::seal(bytes(login_of(10, 'u'))));
  EXPECT_FALSE(vault::open());
  EXPECT_FALSE(vault::clear());
}

TEST_F(Vault, UnavailableStoreLeavesTheEarlierLoginReadable) {
  std::string earlier = login_of(4000, 'e');
  ASSERT_TRUE(vault::seal(bytes(earlier)));
  // The bus address is changed for the child only, so this process can still read the keyring
  // afterwards.
  EXPECT_TRUE(
      th::test::run_self("VaultChild.DISABLED_SealWithoutStore",
                         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnhollow-bus"}}));
  EXPECT_EQ(opened(), earlier);
  EXPECT_EQ(data_files(), std::vector<std::string>{"offline-token.enc"});
}

TEST(VaultChild, DISABLED_SealLoop) {
  // Run by ConcurrentSealsNeverShowAMismatch: seals long logins of its own letter.
  const char* letter = std::getenv("TH_VAULT_LETTER");
  ASSERT_NE(letter, nullptr);
  for (int i = 0; i < 15; ++i) {
    // Lengths run from 3000 to 3014, so successive logins of one process differ too.
    std::string login = login_of(3000 + static_cast<size_t>(i), letter[0]);
    ASSERT_TRUE(vault::seal(bytes(login)));
  }
}

TEST_F(Vault, ConcurrentSealsNeverShowAMismatch) {
  pid_t a = th::test::spawn_self("VaultChild.DISABLED_SealLoop", {{"TH_VAULT_LETTER", "a"}});
  pid_t b = th::test::spawn_self("VaultChild.DISABLED_SealLoop", {{"TH_VAULT_LETTER", "b"}});
  // Meanwhile this process reads: a key never meets another seal's file.
  bool a_done = false, b_done = false, a_ok = false, b_ok = false;
  while (!(a_done && b_done)) {
    // No login is a valid answer before the first seal lands. A key paired with the wrong file
    // would not be an error either but a warning, so the count after the loop is what catches it.
    auto got = vault::open();
    ASSERT_TRUE(got) << got.error().chain();
    // A finished child is not polled again, so its result stays as first reported.
    if (!a_done) a_done = th::test::poll_self(a, a_ok);
    if (!b_done) b_done = th::test::poll_self(b, b_ok);
  }
  EXPECT_TRUE(a_ok);
  EXPECT_TRUE(b_ok);
  // Either child may have sealed last; what matters is that the remaining key and file belong
  // together.
  auto last = opened();
  ASSERT_TRUE(last);
  EXPECT_EQ(warnings(), 0);
  EXPECT_EQ(data_files(), std::vector<std::string>{"offline-token.enc"});
}
