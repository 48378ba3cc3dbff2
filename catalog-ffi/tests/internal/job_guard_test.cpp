// The guard of every job thread: a failure that escapes a job becomes the job's own report,
// and a host that ends the thread is never stopped.
#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "catalog-ffi/runtime/job_guard.hpp"

namespace runtime = tarnhollow::catalog::runtime;

namespace {

TEST(JobGuardTest, AFailureEscapingTheJobBecomesItsReport) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::optional<std::string> report;
  };
  const Case cases[] = {
      {"finished", [] {}, std::nullopt},
      {"exception", [] { throw std::runtime_error("disco cheio"); }, "disco cheio"},
      {"out of memory", [] { throw std::bad_alloc(); }, std::string(std::bad_alloc().what())},
      {"not an exception", [] { throw 7; }, "Unknown panic!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> reported;
    runtime::run_job(c.body, [&](std::string text) { reported = std::move(text); });
    EXPECT_EQ(reported, c.report);
  }
  // A report that fails itself ends the job quietly.
  EXPECT_NO_THROW(runtime::run_job([] { throw 1; }, [](std::string) { throw 2; }));
}

// A host ends a thread that calls into it with a forced unwind: the guard lets it through, the
// thread ends, and no failure is reported for it.
TEST(JobGuardTest, AThreadEndedByItsHostIsNotStopped) {
  bool reported = false;
  bool after = false;
  std::thread thread([&] {
    runtime::run_job([] { pthread_exit(nullptr); }, [&](std::string) { reported = true; });
    after = true;
  });
  thread.join();
  EXPECT_FALSE(reported);
  EXPECT_FALSE(after);
}

}  // namespace
