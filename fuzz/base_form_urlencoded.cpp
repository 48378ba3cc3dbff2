// Parses arbitrary bytes as a form body or query: every name and value comes out as valid
// UTF-8, and serialising the pairs and parsing them again gives the same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/form_urlencoded.hpp"
#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace form = tarnhollow::form;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto pairs = form::parse(input);
  std::vector<form::Pair> views;
  for (const auto& [name, value] : pairs) {
    if (!tarnhollow::json::is_utf8(name) || !tarnhollow::json::is_utf8(value)) std::abort();
    views.push_back({name, value});
  }
  auto again = form::parse(form::serialize(views));
  if (again != pairs) std::abort();
  if (!tarnhollow::json::is_utf8(form::utf8_lossy(input))) std::abort();
  return 0;
}
