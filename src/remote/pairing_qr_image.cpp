#include "remote/pairing_qr_image.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace zembrol {

QImage makeQRImage(std::string_view text) {
  // Binary data, not a C string: a link never holds a NUL, but the length is what counts.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  const int modules = code->width;
  const int side = (modules + 2 * kQRQuietZoneModules) * kQRPixelsPerModule;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Bit 0 of each byte: dark module.
      if (!(code->data[y * modules + x] & 1)) continue;
      const int left = (x + kQRQuietZoneModules) * kQRPixelsPerModule;
      const int top = (y + kQRQuietZoneModules) * kQRPixelsPerModule;
      for (int row = 0; row < kQRPixelsPerModule; ++row) {
        uchar* line = image.scanLine(top + row) + left;
        std::fill(line, line + kQRPixelsPerModule, uchar(0));
      }
    }
  }
  return image;
}

}  // namespace zembrol
