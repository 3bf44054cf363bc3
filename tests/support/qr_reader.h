#pragma once
// Reads QR codes back out of pictures with a real reader (zbar), as a phone's camera would.

#include <QImage>

#include <string>
#include <vector>

namespace zembrol::testing {

// Every QR code zbar finds in the picture, as raw bytes.
std::vector<std::string> scanQR(const QImage& picture);

}  // namespace zembrol::testing
