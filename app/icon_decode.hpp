// Decoding of access icons for the window, run on a worker thread: the bytes come from the
// service through the library, so they pass the icon limits before any decoder reads them.
#pragma once

#include <QByteArray>
#include <QImage>

namespace tarnhollow::app {

inline constexpr int kIconDecodeWidth = 64;

// The icon at `width` pixels wide, its proportions kept; a null image when the bytes are
// refused (logged as one WARN line) or do not decode. Vector documents are refused: the
// library turns them into bitmaps, so one reaching here is mislabelled, and rasterising it
// here would bypass the library's time limit.
QImage decode_icon(const QByteArray& data, int width = kIconDecodeWidth);

}  // namespace tarnhollow::app
