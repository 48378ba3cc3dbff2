// Limits for icon images that come from outside (the service, a launch request). Every
// decoder of such an icon asks here first, so that a hostile file is refused before a
// parser or rasteriser gives it memory or time: an SVG that declares a document type or
// entities (entity expansion), a file over the byte limit, a PNG whose header asks for more
// pixels than an icon needs, and compressed data that would only grow behind the check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tarnhollow::icon_guard {

inline constexpr size_t kMaxBytes = 512 * 1024;
// An icon is drawn at most at 128 pixels; a source of 2048 x 2048 leaves room for any real
// artwork while keeping one decode at 16 MB.
inline constexpr uint64_t kMaxPixels = 2048ull * 2048ull;
// One rasterisation of one icon; real icons take a few milliseconds.
inline constexpr std::chrono::milliseconds kTimeLimit{2000};

// Why the bytes must not be decoded, or none when a decoder may read them.
std::optional<std::string> refusal(std::span<const uint8_t> bytes);

// For bytes about to be read as SVG, on top of `refusal`: why they must not be, or none. The
// entity check above reads the markup as ASCII, while the XML reader decodes the document first:
// only UTF-8 (with or without its byte-order mark, declared as such or not at all) is read, so
// that what the check sees is what the reader sees.
std::optional<std::string> svg_refusal(std::span<const uint8_t> bytes);

// The pixel limit for a size a decoder read from a header (any format): the reason, or none.
std::optional<std::string> pixel_refusal(uint64_t width, uint64_t height);

// Runs `work` on a helper thread and waits at most `limit` for it. False when the time ran out
// (or no thread could be had): the helper then finishes on its own, with only what `work`
// captured, its result is dropped and it ends, and later work goes to another helper.
// Rasterisers offer no way to stop them half-way, so this is how a drawing that takes too long
// stops holding its caller. Helpers whose work finished in time are kept for the next call
// for a few seconds, a few at a time.
bool run_within(std::chrono::milliseconds limit, std::function<void()> work);

}  // namespace tarnhollow::icon_guard
