/*
 * Checks how a folder is added to and removed from a PATH-like list, first as plain text edits and
 * then through the store that keeps the list in a settings file. The text edits give back the new
 * list, or no value when there is nothing to write. The store tests point XDG_CONFIG_HOME at a
 * private folder before they open the store, and read the file itself to see what a write did.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cli/path_env.hpp"
#include "cli/tests/run_program.hpp"
#include "platform/user_path.hpp"

namespace tarnhollow::cli::path_env {
namespace {

using testing::read_all;
using testing::TempDir;

// Fixes the separator to a semicolon, so lists with Windows paths, whose drive letters contain a
// colon, can be tested on this platform.
std::optional<std::string> edit(std::optional<std::string_view> current, std::string_view folder,
                                Edit e) {
  return edited_list(current, folder, e, ';');
}

TEST(EditedList, Add) {
  struct Case {
    std::optional<std::string_view> current;
    std::string_view folder;
    std::optional<std::string> written;
  };
  // Whole entries are compared, ignoring ASCII case. A trailing backslash makes a different entry,
  // so the folder is added beside it. A list that ends in a separator gets no second one, and
  // empty entries inside the list stay.
  const Case cases[] = {
      {"C:\\Tools;C:\\APP\\BIN", "c:\\app\\bin", std::nullopt},
      {"C:\\Tools;C:\\app\\bin\\", "c:\\app\\bin", "C:\\Tools;C:\\app\\bin\\;c:\\app\\bin"},
      {"C:\\Tools;", "c:\\app", "C:\\Tools;c:\\app"},
      {std::nullopt, "c:\\app", "c:\\app"},
      {"", "c:\\app", "c:\\app"},
      // Only ASCII letters fold.
      {"C:\\É", "C:\\é", "C:\\É;C:\\é"},
      {"A;;B", "/opt/x", "A;;B;/opt/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(edit(c.current, c.folder, Edit::Add), c.written) << c.current.value_or("(none)");
}

TEST(EditedList, Remove) {
  struct Case {
    std::optional<std::string_view> current;
    std::string_view folder;
    std::optional<std::string> written;
  };
  // All matching entries go and empty ones stay: "A;;dir;B;dir;" loses both "dir" entries and
  // becomes "A;;B;". Removing the sole entry gives an empty list to write, which differs from no
  // value.
  const Case cases[] = {
      {"A;;dir;B;dir;", "dir", "A;;B;"},   {"dir", "dir", ""},
      {"A;DIR;B", "dir", "A;B"},           {"A;B", "dir", std::nullopt},
      {std::nullopt, "dir", std::nullopt}, {"", "dir", std::nullopt},
      {"A;dir\\", "dir", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(edit(c.current, c.folder, Edit::Remove), c.written) << c.current.value_or("(none)");
}

class UserPathStoreTest : public ::testing::Test {
 protected:
  // The variable must be set before the store is opened, because the path of its file depends on
  // it.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    file_ = dir_.path() / "environment.d" / "60-user-path.conf";
    auto opened = platform::open_user_path_store();
    ASSERT_TRUE(opened) << opened.error().chain();
    store_ = std::move(*opened);
    ASSERT_EQ(*platform::user_path_file(), file_);
  }
  void write_file(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
  TempDir dir_;
  std::filesystem::path file_;
  std::unique_ptr<platform::UserPathStore> store_;
};

TEST_F(UserPathStoreTest, MissingFileReadsAsNoListAndAWriteCreatesIt) {
  auto r = store_->read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(store_->write("/opt/a:/opt/b"));
  EXPECT_NE(read_all(file_).find("\nPATH=${PATH}:/opt/a:/opt/b\n"), std::string::npos);
  EXPECT_EQ(store_->read()->value_or("?"), "/opt/a:/opt/b");
  // An empty list is written, not deleted.
  ASSERT_TRUE(store_->write(""));
  EXPECT_NE(read_all(file_).find("\nPATH=${PATH}\n"), std::string::npos);
  EXPECT_EQ(store_->read()->value_or("?"), "");
}

TEST_F(UserPathStoreTest, OtherSettingsOfTheFileStay) {
  write_file("# mine\nEDITOR=vim\nPATH=${PATH}:/opt/a\nLANG=C\n");
  EXPECT_EQ(store_->read()->value_or("?"), "/opt/a");
  ASSERT_TRUE(store_->write("/opt/a:/opt/b"));
  // Only the PATH line is replaced, at its old place.
  EXPECT_EQ(read_all(file_), "# mine\nEDITOR=vim\nPATH=${PATH}:/opt/a:/opt/b\nLANG=C\n");
}

TEST_F(UserPathStoreTest, AForeignPathLineIsAnErrorAndIsNotOverwritten) {
  write_file("PATH=/usr/bin:/bin\n");
  // A PATH line that does not start from ${PATH} is not read as the user's list. The edit reads
  // first and stops at that error, so the file keeps its text.
  EXPECT_FALSE(store_->read());
  ASSERT_TRUE(std::filesystem::exists(file_));
  EXPECT_FALSE(edit_user_path(*store_, "/opt/x", Edit::Add));
  EXPECT_EQ(read_all(file_), "PATH=/usr/bin:/bin\n");
}

TEST_F(UserPathStoreTest, EditTwiceLeavesOneEntryAndRemoveTakesOnlyIt) {
  write_file("PATH=${PATH}:/opt/a:/opt/b\n");
  ASSERT_TRUE(edit_user_path(*store_, "/opt/app", Edit::Add));
  // The second Add finds the folder in the list and leaves it as it is.
  ASSERT_TRUE(edit_user_path(*store_, "/opt/app", Edit::Add));
  EXPECT_EQ(store_->read()->value_or("?"), "/opt/a:/opt/b:/opt/app");
  ASSERT_TRUE(edit_user_path(*store_, "/opt/app", Edit::Remove));
  EXPECT_EQ(store_->read()->value_or("?"), "/opt/a:/opt/b");
}

}  // namespace
}  // namespace tarnhollow::cli::path_env
