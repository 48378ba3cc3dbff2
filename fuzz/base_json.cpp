// The JSON reader must never crash, and reading the same bytes whole or as a stream (in any
// chunking) must give the same value, record or message. A parsed value must also write back
// to text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"

namespace json = tarnhollow::json;
namespace th = tarnhollow;

namespace {

enum class Color { Red, Green, Blue };

struct Leaf {
  std::string name;
  int64_t n = 0;
  std::optional<Color> tint;
  bool operator==(const Leaf&) const = default;
};

struct Root {
  std::string text;
  th::SecretString secret;
  bool flag = false;
  uint64_t count = 0;
  Color color = Color::Red;
  std::optional<std::string> note;
  Leaf leaf;
  std::optional<Leaf> extra;
  std::vector<Leaf> list;
  std::map<std::string, Leaf> map;
  std::filesystem::path path;
  bool operator==(const Root&) const = default;
};

constexpr std::string_view kColors[] = {"red", "green", "blue"};
constexpr json::EnumType kColor = json::enum_type<Color>(kColors);

constexpr json::Field kLeafFields[] = {
    json::text<&Leaf::name>("name"),
    json::i64<&Leaf::n>("n", json::kDefaulted | json::kMayOmit),
    json::enumeration<&Leaf::tint>("tint", kColor, json::kMayOmit),
};
constexpr json::RecordType kLeaf{"Leaf", kLeafFields};

constexpr json::Field kRootFields[] = {
    json::text<&Root::text>("text", json::kDefaulted),
    json::secret<&Root::secret>("secret", json::kDefaulted),
    json::boolean<&Root::flag>("flag", json::kDefaulted),
    json::u64<&Root::count>("count", json::kDefaulted),
    json::enumeration<&Root::color>("color", kColor, json::kDefaulted),
    json::text<&Root::note>("note"),
    json::record<&Root::leaf>("leaf", kLeaf, json::kDefaulted),
    json::record<&Root::extra>("extra", kLeaf),
    json::list<&Root::list>("list", kLeaf, json::kDefaulted | json::kMayOmit),
    json::map<&Root::map>("map", kLeaf, json::kDefaulted | json::kMayOmit),
    json::path<&Root::path>("path", json::kDefaulted | json::kMayOmit),
};
constexpr json::RecordType kRoot{"Root", kRootFields};

std::string outcome(const th::Result<json::Value>& r) {
  return r ? "ok " + json::to_string(*r) : r.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t chunk = size == 0 ? 1 : 1 + data[0] % 13;

  // An input goes either to the value reader or to the record reader: each refused document is
  // a thrown error in every reader it meets, and one of them per input keeps the runs fast. The
  // count of white space bytes at the end picks, which the fuzzer can change without touching
  // the document.
  size_t trailing = 0;
  while (trailing < size &&
         std::string_view(" \t\r\n").find(text[size - 1 - trailing]) != std::string_view::npos)
    ++trailing;
  if (trailing % 2 == 0) {
    auto whole = json::parse(text);
    json::TextSource source(text, chunk);
    if (outcome(json::parse(source)) != outcome(whole)) std::abort();
    if (whole) {
      auto again = json::parse(json::to_string(*whole));
      if (!again || !(*again == *whole)) std::abort();
      Root from_value;
      (void)json::read_record(*whole, kRoot, &from_value);
    }
    return 0;
  }

  auto record = json::read<Root>(text, kRoot);
  json::TextSource record_source(text, chunk);
  auto streamed = json::read<Root>(record_source, kRoot);
  if (bool(record) != bool(streamed)) std::abort();
  if (record && !(*record == *streamed)) std::abort();
  if (!record && record.error().message() != streamed.error().message()) std::abort();
  return 0;
}
