/*
 * Copies a picture into tightly packed 8-bit gray pixels, has a zbar scanner limited to QR codes
 * search them, and returns the data bytes of each symbol it finds.
 */
#include "support/qr_reader.h"

#include <zbar.h>

#include <memory>

namespace zembrol::testing {

std::vector<std::string> scanQR(const QImage& picture) {
  const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
  std::vector<unsigned char> pixels;
  pixels.reserve(static_cast<std::size_t>(gray.width()) * gray.height());
  for (int y = 0; y < gray.height(); ++y) {
    // QImage pads scan lines to a multiple of four bytes, while zbar expects rows without gaps. A
    // 5-pixel row takes 8 bytes in the QImage, so copying all of them would skew the rows below.
    const uchar* line = gray.constScanLine(y);
    pixels.insert(pixels.end(), line, line + gray.width());
  }
  const std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)>
      scanner(zbar::zbar_image_scanner_create(), &zbar::zbar_image_scanner_destroy);
  // Every symbology goes off first, so that the next call leaves QR codes alone enabled.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  // Keep the bytes as they are rather than guessing a text encoding.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  const std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> image(
      zbar::zbar_image_create(), &zbar::zbar_image_destroy);
  zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image.get(), gray.width(), gray.height());
  // With no cleanup handler the buffer stays ours: `pixels` must live until the scan is done.
  zbar::zbar_image_set_data(image.get(), pixels.data(), pixels.size(), nullptr);
  std::vector<std::string> texts;
  if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) return texts;
  for (auto* symbol = zbar::zbar_image_first_symbol(image.get()); symbol;
       symbol = zbar::zbar_symbol_next(symbol)) {
    texts.emplace_back(zbar::zbar_symbol_get_data(symbol),
                       zbar::zbar_symbol_get_data_length(symbol));
  }
  return texts;
}

}  // namespace zembrol::testing
