// The session window program as other processes of the same user see it while it waits for
// its launch request: it holds the login and the credential from then on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/process_hygiene.hpp"

namespace {

namespace th = tarnhollow;

std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "XDG_DATA_HOME=/nonexistent/th-data"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

}  // namespace

TEST(SessionProgramProcess, NotDumpableAndWithoutCoreFiles) {
  th::testing::ReachableCopy copy({TARNHOLLOW_SESSION_PROGRAM});
  const std::string program = copy / "tarnhollow-session";
  th::testing::HeldProgram session(
      program,
      {"--api-url", "http://127.0.0.1:9", "--issuer", "http://127.0.0.1:9/realms/t", "--workspace",
       "acme", "--connection", "desk-01"},
      sanitizer_environment());
  ASSERT_GT(session.pid(), 0);
  EXPECT_TRUE(th::testing::wait_for([&] {
    return th::testing::runs_non_dumpable(session.pid(), program);
  })) << "uid "
      << th::testing::process_uid(session.pid());
  EXPECT_EQ(th::testing::core_limits(session.pid()), "0 0");
}

namespace {

// What a command prints on its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

// Each library the program names is loaded at every start, before its first line: the window's
// stacks (SDL with its audio, the icon renderer) and printing's (GTK, poppler) come with the
// modules beside it, which name them and export their entry; the HTTP client loads libcurl
// (with its own two dozen libraries) on its first request.
TEST(SessionProgramProcess, StartsWithoutTheWindowAndPrintingStacks) {
  const std::filesystem::path program = TARNHOLLOW_SESSION_PROGRAM;
  const std::string needed = output_of("readelf -dW '" + program.string() + "'");
  ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
  for (const char* stack : {"libSDL2", "libpulse", "libgtk-3", "libgdk-3", "libpoppler", "librsvg",
                            "libcairo", "libcurl"})
    EXPECT_EQ(needed.find(stack), std::string::npos) << stack << " in\n" << needed;

  struct Module {
    const char* file;
    const char* entry;
    const char* stack;
  };
  for (const Module& m :
       {Module{"libtarnhollow-session-window.so", "thsession_run_window", "libSDL2"},
        Module{"libtarnhollow-session-print.so", "thsession_print_job", "libgtk-3"}}) {
    SCOPED_TRACE(m.file);
    const std::string path = (program.parent_path() / m.file).string();
    EXPECT_NE(output_of("readelf -dW '" + path + "'").find(m.stack), std::string::npos);
    const std::string symbols = output_of("readelf --dyn-syms -W '" + path + "'");
    EXPECT_NE(symbols.find(std::string(" ") + m.entry), std::string::npos);
    // Its copy of the program's own code stays inside it.
    EXPECT_EQ(symbols.find("_ZN10tarnhollow3log5write"), std::string::npos);
  }
}

// The window draws its icon with the renderer program beside it: neither the window module nor
// the program brings an SVG reader, its GLib stack or printing's libraries into a session that
// never prints (printing's come with its own module, on the first job), nor cairo's drawing
// stack into one that copies no image.
TEST(SessionProgramProcess, TheWindowMapsNoSvgGlibOrPrintingStack) {
  const std::filesystem::path program = TARNHOLLOW_SESSION_PROGRAM;
  for (const std::string file :
       {program.string(), (program.parent_path() / "libtarnhollow-session-window.so").string()}) {
    SCOPED_TRACE(file);
    // Every library the loader maps for it, those its own libraries need included.
    const std::string closure = output_of("ldd '" + file + "'");
    ASSERT_NE(closure.find("libc.so"), std::string::npos) << closure;
    for (const char* stack : {"librsvg", "libglib-2.0", "libgobject-2.0", "libgio-2.0", "libpango",
                              "libgdk_pixbuf", "libpoppler", "libgtk-3", "libgdk-3", "libcups",
                              "libcairo", "libpixman", "libfreetype", "libfontconfig"})
      EXPECT_EQ(closure.find(stack), std::string::npos) << stack << " in\n" << closure;
  }
  EXPECT_TRUE(std::filesystem::exists(program.parent_path() / "tarnhollow-render"));
}
