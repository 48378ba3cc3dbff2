// Access links "tarnhollow://connect/<workspace>/<id>" and the address of a workspace's
// agents page in the web application. Pure text functions; every refusal is an absent result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnhollow::deep_link {

inline constexpr std::string_view kPrefix = "tarnhollow://connect/";

struct Parsed {
  std::string workspace;
  std::string id;
  bool operator==(const Parsed&) const = default;
};

std::optional<std::string> build(std::string_view workspace, std::string_view id);
std::optional<Parsed> parse(std::string_view link);
// `web_base` is used as given, without its trailing "/"; "/en" is added when `english`.
std::optional<std::string> agents_page(std::string_view web_base, std::string_view workspace,
                                       bool english);

}  // namespace tarnhollow::deep_link
