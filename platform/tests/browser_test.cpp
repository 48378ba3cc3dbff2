/*
 * Checks open_browser against fake openers, shell scripts in a temporary folder, so that no real
 * browser starts. A case points BROWSER or PATH at that folder, calls open_browser and, where it
 * should succeed, waits for the file in which the script recorded its arguments. The environment
 * belongs to the whole process, so the fixture saves both variables before each case and restores
 * them after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "platform/browser.hpp"

namespace fs = std::filesystem;
namespace platform = tarnhollow::platform;

namespace {

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/th-browser.XXXXXX";
    dir_ = mkdtemp(tmpl);
    out_ = dir_ / "opened";
    // Copied into a string, because a later setenv may invalidate the pointer from getenv. A
    // variable that was unset stays empty here and is unset again in TearDown.
    for (auto& [name, value] : saved_env_)
      if (const char* v = std::getenv(name)) value = v;
  }
  // The cases change PATH and BROWSER; later tests in this process need them back.
  void TearDown() override {
    for (auto& [name, value] : saved_env_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
    fs::remove_all(dir_);
  }

  // A fake opener that records how many arguments it got and each of them, one per line.
  fs::path write_opener(const std::string& name) {
    fs::path p = dir_ / name;
    std::ofstream f(p);
    // The script writes under another name and renames at the end, so the file that
    // wait_for_output polls for is complete once it exists.
    f << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
      << out_.string() << ".tmp'\nmv '" << out_.string() << ".tmp' '" << out_.string() << "'\n";
    // Closed before use: the text must be flushed, and Linux refuses to execute a file still open
    // for writing.
    f.close();
    chmod(p.c_str(), 0755);
    return p;
  }

  // Polls for at least 500 × 20 ms, or 10 seconds; without a file the result is empty and the
  // comparison fails.
  std::string wait_for_output() {
    for (int i = 0; i < 500 && !fs::exists(out_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  fs::path dir_, out_;
  std::pair<const char*, std::optional<std::string>> saved_env_[2] = {{"PATH", {}},
                                                                      {"BROWSER", {}}};
};

}  // namespace

TEST_F(Browser, BrowserVariableNamesTheOpenerAndTheUrlIsOneArgument) {
  auto opener = write_opener("my-browser");
  setenv("BROWSER", opener.c_str(), 1);
  const std::string url = "http://127.0.0.1:1/auth?a=1&b=$(touch x);c 'd'";
  ASSERT_TRUE(platform::open_browser(url));
  EXPECT_EQ(wait_for_output(), "1\n" + url + "\n");
}

TEST_F(Browser, XdgOpenFromPathWhenBrowserIsUnsetOrEmpty) {
  write_opener("xdg-open");
  setenv("BROWSER", "", 1);
  // The folder comes first so that the fake wins over an installed xdg-open; the system folders
  // stay because the script needs mv.
  setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_TRUE(platform::open_browser("https://example.test/"));
  EXPECT_EQ(wait_for_output(), "1\nhttps://example.test/\n");
}

TEST_F(Browser, MissingOrBrokenOpenerFails) {
  setenv("BROWSER", (dir_ / "nothing").c_str(), 1);
  EXPECT_FALSE(platform::open_browser("https://example.test/"));
  unsetenv("BROWSER");
  setenv("PATH", dir_.c_str(), 1);
  EXPECT_FALSE(platform::open_browser("https://example.test/"));

  // Executable bit but not a program the kernel can run.
  fs::path broken = dir_ / "broken";
  // The literal is split because "E" is a hex digit and would otherwise be read as part of the
  // \x7f escape.
  std::ofstream(broken) << "\x7f"
                           "ELF garbage";
  chmod(broken.c_str(), 0755);
  setenv("BROWSER", broken.c_str(), 1);
  EXPECT_FALSE(platform::open_browser("https://example.test/"));
}
