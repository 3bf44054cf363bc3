// Writes the application icon at every size the icon theme installs, as
// "<folder>/<n>x<n>/apps/zembrol.png", so the icon ships as our own drawing, made at build time.
//
// Usage: generate_icons <output folder, e.g. .../icons/hicolor>

#include <QImage>
#include <QString>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/zembrol_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  for (const int side : zembrol::kApplicationIconSizes) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const auto apps = folder / size / "apps";
    std::error_code error;
    std::filesystem::create_directories(apps, error);
    const auto path = apps / (std::string(zembrol::kApplicationIconName) + ".png");
    if (error ||
        !zembrol::applicationIconImage(side).save(QString::fromStdString(path.string()), "PNG")) {
      std::fprintf(stderr, "generate_icons: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
