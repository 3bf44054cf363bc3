#pragma once
// The QR image of a pairing link: error correction level M, the text's UTF-8 bytes in 8-bit
// mode, each module 8 × 8 black or white pixels, inside the standard four-module quiet zone.
// Pure; main thread in practice (twice a second while a relay code rotates).

#include <QImage>

#include <string_view>

namespace zembrol {

inline constexpr int kQRPixelsPerModule = 8;
inline constexpr int kQRQuietZoneModules = 4;

// A null image when no code can hold the text.
QImage makeQRImage(std::string_view text);

}  // namespace zembrol
