#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/secret_store.hpp"
#include "platform/tests/keyring_support.hpp"
#include "platform/tests/self_exec.hpp"

namespace th = tarnhollow;
using th::platform::SecretEntry;

namespace {

std::string unique_service() {
  return "tarnhollow-test-" + std::to_string(::getpid());
}

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace

TEST(SecretStore, StoresBytesUnchangedAndTellsMissingApart) {
  TH_REQUIRE_KEYRING();
  th::test::KeyringTestLock lock;
  auto entry = SecretEntry::open(unique_service(), "offline-token");
  ASSERT_TRUE(entry) << entry.error().chain();

  auto missing = entry->get();
  ASSERT_TRUE(missing) << missing.error().chain();
  EXPECT_FALSE(*missing);

  // Not text: a NUL, bytes that are not UTF-8, and a size past any small buffer.
  std::string raw("a\0b\xff\xfe", 5);
  raw += std::string(5000, 'x');
  ASSERT_TRUE(entry->set(bytes(raw)));
  auto got = entry->get();
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().chain());
  EXPECT_EQ((*got)->view(), raw);

  // A second store replaces the secret instead of adding an item.
  ASSERT_TRUE(entry->set(bytes("second")));
  EXPECT_EQ((*entry->get())->view(), "second");

  auto removed = entry->remove();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto again = entry->remove();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(*entry->get());
}

TEST(SecretStore, LockedKeyringFailsInsteadOfLookingEmpty) {
  TH_REQUIRE_KEYRING();
  th::test::KeyringTestLock lock;
  auto entry = SecretEntry::open(unique_service(), "offline-token");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->set(bytes("kept")));

  ASSERT_TRUE(th::test::lock_keyring());
  auto got = entry->get();
  auto set = entry->set(bytes("new"));
  auto removed = entry->remove();
  ASSERT_TRUE(th::test::unlock_keyring());

  EXPECT_FALSE(got);
  EXPECT_FALSE(set);
  EXPECT_FALSE(removed);
  auto after = entry->get();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->view(), "kept");
  ASSERT_TRUE(entry->remove());
}

TEST(SecretStore, DISABLED_OpenWithoutBus) {
  // Run by NoSecretServiceIsAnError with a bus address where nothing listens.
  auto entry = SecretEntry::open("tarnhollow-test", "offline-token");
  EXPECT_FALSE(entry);
}

TEST(SecretStore, NoSecretServiceIsAnError) {
  // The store's error comes back; there is no fallback.
  EXPECT_TRUE(
      th::test::run_self("SecretStore.DISABLED_OpenWithoutBus",
                         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnhollow-bus"}}));
}
