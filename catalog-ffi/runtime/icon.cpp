#include "catalog-ffi/runtime/icon.hpp"

#include <span>
#include <string>
#include <utility>

#include "base/icon_guard.hpp"
#include "base/log.hpp"
#include "render/client.hpp"

namespace tarnhollow::catalog::runtime {

namespace {

constexpr std::string_view kIconLogTarget = "tarnhollow_catalog_ffi::runtime";

std::nullopt_t refuse(const std::string& reason) {
  log::warn(kIconLogTarget, "ícone recusado: " + reason);
  return std::nullopt;
}

}  // namespace

std::optional<Icon> rasterize_icon(Icon icon) {
  const std::span<const uint8_t> bytes = icon.data;
  // Checked before anything reads the bytes, whatever they claim to be: the window decodes
  // what passes through.
  if (auto reason = icon_guard::refusal(bytes)) return refuse(*reason);
  if (icon.mime.find("svg") == std::string::npos) return icon;
  if (auto reason = icon_guard::svg_refusal(bytes)) return refuse(*reason);
  // An icon that was too slow, or that ended its renderer, once is not drawn again.
  if (auto reason = render::remembered_refusal(bytes)) return refuse(*reason);
  // Drawn by a renderer process, which is ended when the drawing runs past the time limit.
  render::Answer answer = render::draw_icon(render::Request::CatalogIcon, {}, bytes,
                                            icon_guard::kTimeLimit, render::kMaxIconReply);
  switch (answer.outcome) {
    case render::Outcome::Done:
      return Icon{std::move(answer.bytes), "image/png"};
    case render::Outcome::NotDrawn:
      return std::nullopt;
    case render::Outcome::Refused:
      return refuse(answer.text);
    case render::Outcome::TimedOut: {
      render::remember_refusal(bytes, answer.text);
      const std::string limit = std::to_string(icon_guard::kTimeLimit.count());
      log::warn(kIconLogTarget, "ícone recusado: " + answer.text, {{"limite_ms", limit}});
      return std::nullopt;
    }
    case render::Outcome::Ended:
      render::remember_refusal(bytes, answer.text);
      return refuse(answer.text);
    case render::Outcome::Unavailable:
      log::warn(kIconLogTarget, "ícone não desenhado: " + answer.text);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tarnhollow::catalog::runtime
