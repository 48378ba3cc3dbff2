#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/user_path.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The session manager expands `$`, quotes and escapes in the file it reads: a list holding any
// of them, a line break, a control character, an outer space or text that is not UTF-8 would
// not come back as written, so the store refuses it and leaves the file as it was.
TEST(UserPathStore, KeepsOnlyWhatTheFileHoldsAsWritten) {
  char dir_template[] = "/tmp/th-user-path-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  auto store = tarnhollow::platform::open_user_path_store();
  ASSERT_TRUE(store) << store.error().chain();
  const fs::path file = dir / "environment.d" / "60-user-path.conf";
  // A refused list makes no file either.
  EXPECT_FALSE((*store)->write("/opt/$HOME"));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE((*store)->write("/opt/a"));

  const std::string unstorable =
      "o PATH do usuário teria um caractere que o environment.d não "
      "guarda como está";
  struct Case {
    std::string list;
    std::string refusal;  // empty: stored
  };
  const Case cases[] = {
      {"/opt/$HOME", unstorable},
      {"/opt/${PATH}", unstorable},
      {"$", unstorable},
      {"/opt/a\nLD_PRELOAD=/tmp/x.so", unstorable},
      {"/opt/a\\b", unstorable},
      {"/opt/\"q\"", unstorable},
      {"/opt/'q'", unstorable},
      {"/opt/`id`", unstorable},
      {"/opt/\x7f", unstorable},
      {"/opt/a ", "o PATH do usuário teria um espaço na ponta, que o environment.d descarta"},
      {" /opt/a", "o PATH do usuário teria um espaço na ponta, que o environment.d descarta"},
      {"/opt/\xff", "o PATH do usuário teria um texto que não é UTF-8"},
      {"/opt/with space/é:/opt/b", ""},
      {"/opt/100%", ""},
  };
  for (const auto& c : cases) {
    const std::string before = read_all(file);
    auto written = (*store)->write(c.list);
    if (c.refusal.empty()) {
      ASSERT_TRUE(written) << c.list << ": " << written.error().chain();
      EXPECT_EQ((*store)->read()->value_or("?"), c.list);
    } else {
      ASSERT_FALSE(written) << c.list;
      EXPECT_EQ(written.error().chain(), c.refusal) << c.list;
      EXPECT_EQ(read_all(file), before) << c.list;
    }
  }
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(dir);
}

}  // namespace
