// Helpers shared by the application's tests: the stand-in library's record and hooks, snapshots
// in their wire form, and waiting on the event loop with a deadline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/tests/wait_events.hpp"
#include "catalog-ffi/wire/interface.hpp"

class QString;
class QWidget;

namespace tarnhollow::app::test {

// The folder of the stand-in's script and record for this test process.
std::filesystem::path standin_dir();
std::vector<std::string> standin_log();
void clear_standin_log();
// The actions the stand-in received, decoded, in order.
std::vector<catalog::Action> recorded_actions();
std::vector<catalog::Action> actions_in(const std::filesystem::path& log);
// The observer handle of the latest catalog the stand-in created.
uint64_t last_observer();

std::vector<uint8_t> encode(const catalog::Snapshot& s);
// Writes the snapshots as the stand-in's replay script in `dir`.
void write_script(const std::filesystem::path& dir, const std::vector<catalog::Snapshot>& list);

// Calls the observer from a thread of the stand-in, like the library's executor.
void deliver(uint64_t observer, const std::vector<uint8_t>& bytes);
void deliver(uint64_t observer, const catalog::Snapshot& s);
void deliver_event(uint64_t observer, catalog::ShellEvent event);

// A plausible snapshot with this status.
catalog::Snapshot snapshot(catalog::Status status);
catalog::Snapshot ready(std::vector<size_t> items_per_section);

// The shown labels and buttons of `top` whose text needs more room than they were given (wrapped
// labels: the height their lines need at their width), each described for a failure message.
std::vector<std::string> cut_texts(QWidget* top);

// While it lives, the stand-in answers with the library's Portuguese texts instead of the keys.
struct RealTexts {
  RealTexts();
  ~RealTexts();
  RealTexts(const RealTexts&) = delete;
  RealTexts& operator=(const RealTexts&) = delete;
};

// "@2x" when the tests run at twice the scale (QT_SCALE_FACTOR=2), for the pictures' names.
QString scale_suffix();

}  // namespace tarnhollow::app::test
