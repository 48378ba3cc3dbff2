#include "base/shared_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnhollow {
namespace {

TEST(SharedLibrary, FunctionsFoundOrTheFirstMissingOneNamed) {
  double (*cosine)(double) = nullptr;
  double (*missing)(double) = nullptr;
  double (*sine)(double) = nullptr;
  SharedLibrary math = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(math.usable()) << math.failure();
  math.take("cos", cosine);
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_TRUE(math.usable());

  math.take("no_such_function", missing).take("sin", sine).take("also_missing", missing);
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(sine, nullptr);  // found, though the library is no longer usable
  EXPECT_FALSE(math.usable());
  EXPECT_EQ(math.failure(), "no_such_function ausente em libm.so.6");
}

TEST(SharedLibrary, ALibraryThatDoesNotOpenSaysWhyAndGivesNothing) {
  for (const char* file : {"libtarnhollow-none.so.0", "/nonexistent/libx.so"}) {
    void (*f)() = [] {};
    SharedLibrary lib = SharedLibrary::open(file);
    lib.take("cos", f);
    EXPECT_FALSE(lib.usable()) << file;
    EXPECT_EQ(f, nullptr) << file;
    EXPECT_EQ(lib.failure().rfind(std::string(file) + " não carregou: ", 0), 0u) << lib.failure();
  }
}

}  // namespace
}  // namespace tarnhollow
