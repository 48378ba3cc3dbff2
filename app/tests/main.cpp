// The tests run with the offscreen platform (or on the display of TARNHOLLOW_TEST_DISPLAY when
// asked for xcb), a private data folder and a private stand-in script folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string base = std::filesystem::temp_directory_path() / "tarnhollow-app-test.XXXXXX";
  if (!mkdtemp(base.data())) return 2;
  std::filesystem::create_directories(base + "/data");
  std::filesystem::create_directories(base + "/standin");
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("TARNHOLLOW_STANDIN_DIR", (base + "/standin").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The offscreen screen is a large desktop monitor: its own default, 800 x 600, is smaller than
  // the window, which never opens larger than its screen. At twice the scale it still holds it.
  if (std::string(std::getenv("QT_QPA_PLATFORM")) == "offscreen") {
    const std::string config = base + "/screen.json";
    std::ofstream(config) << R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": 2560,)"
                             R"( "height": 1600, "logicalDpiX": 96, "logicalDpiY": 96}]})";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
  }
  QApplication app(argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}
