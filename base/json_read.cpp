// The reader. (Being written.)
#include "base/json.hpp"
#include "base/json_record.hpp"

namespace tarnhollow::json {

Result<Value> parse(std::string_view) {
  return fail("not yet");
}
Result<Value> parse(Source&) {
  return fail("not yet");
}
Status read_record(std::string_view, const RecordType&, void*) {
  return fail("not yet");
}
Status read_record(Source&, const RecordType&, void*) {
  return fail("not yet");
}
Status read_record(const Value&, const RecordType&, void*) {
  return fail("not yet");
}

}  // namespace tarnhollow::json
