#pragma once

namespace tarnhollow {

// The version of every program of the product.
inline constexpr const char* kVersion = "0.7.2";

}  // namespace tarnhollow
