// The last line of defence of a job thread inside a host process: an exception that escapes a
// job would end the host, so it ends the job instead, with the job's own failure report.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <string>
#include <utility>

#include "base/log.hpp"

// On a function with a handler that lets abi::__forced_unwind go on. That unwinding carries no
// C++ object, so the handler's reference is bound to none, and it comes through frames the
// address checks never saw: the runtime means it to be caught this way, but both kinds of check
// would stop the program on it (the null reference; the stack those frames left poisoned when
// the handler throws again).
#define TARNHOLLOW_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("address", "null")))

namespace tarnhollow::catalog::runtime {

// The text of the exception being handled; call only inside a handler.
inline std::string current_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown panic!";
  }
}

// Runs `body`. When it throws, the failure is logged and `report(text)` tells it as the job's
// result. A forced unwind (a host that ends the thread) is never stopped: it goes on.
template <class Body, class Report>
TARNHOLLOW_CATCHES_FORCED_UNWIND void run_job(Body&& body, Report&& report) {
  try {
    body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::string text = current_failure();
    log::error("tarnhollow_catalog_ffi::runtime", "tarefa parou: " + text);
    try {
      report(std::move(text));
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Nothing more can be told: the job ends here.
    }
  }
}

}  // namespace tarnhollow::catalog::runtime
