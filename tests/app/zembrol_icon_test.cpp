// The application icon: drawn at every size it is asked for, offered to the window manager at
// the small sizes only, and written at build time as the icon theme's PNGs by the real
// generator, each the same picture the program draws.
#include "app/zembrol_icon.h"

#include <gtest/gtest.h>

#include <QDir>

#include <fstream>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

// How far two pictures of one size are apart, as the largest difference of one channel.
int difference(const QImage& a, const QImage& b) {
  const QImage left = a.convertToFormat(QImage::Format_ARGB32);
  const QImage right = b.convertToFormat(QImage::Format_ARGB32);
  if (left.size() != right.size()) return 256;
  int most = 0;
  for (int y = 0; y < left.height(); ++y) {
    for (int x = 0; x < left.width(); ++x) {
      const QColor p = left.pixelColor(x, y), q = right.pixelColor(x, y);
      most = std::max({most, std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                       std::abs(p.blue() - q.blue()), std::abs(p.alpha() - q.alpha())});
    }
  }
  return most;
}

TEST(ZembrolIconTest, ADarkTileWithTheTrayIconsBarAsAGlowingNotch) {
  const QImage icon = applicationIconImage(256);
  ASSERT_EQ(icon.size(), QSize(256, 256));
  QDir().mkpath(ZEMBROL_TEST_ARTIFACTS);
  icon.save(QStringLiteral(ZEMBROL_TEST_ARTIFACTS "/application-icon-256.png"));
  // Rounded corners stay clear; the tile is dark; the notch at the top is black.
  EXPECT_EQ(icon.pixelColor(1, 1).alpha(), 0);
  const QColor tile = icon.pixelColor(128, 200);
  EXPECT_EQ(tile.alpha(), 255);
  EXPECT_LT(tile.lightness(), 70);
  const QColor notch = icon.pixelColor(128, 30);
  EXPECT_LT(notch.red() + notch.green() + notch.blue(), 30);
  // The bar's outline glows orange on the left and blue on the right, as the tray's bar does
  // with those agents' colours.
  int orange = 0, blue = 0;
  for (int y = 8; y < 100; ++y) {
    for (int x = 0; x < 256; ++x) {
      const QColor c = icon.pixelColor(x, y);
      if (c.red() > 200 && c.blue() < 130 && x < 128) ++orange;
      if (c.blue() > 200 && c.red() < 130 && x >= 128) ++blue;
    }
  }
  EXPECT_GT(orange, 50);
  EXPECT_GT(blue, 50);
  // Every size has the whole picture, down to the smallest.
  for (const int side : {1, 16, 52, 76})
    EXPECT_EQ(applicationIconImage(side).size(), QSize(side, side));
  EXPECT_EQ(applicationIconImage(0).size(), QSize(1, 1));
}

TEST(ZembrolIconTest, TheIconDrawsEachSizeAskedForAndOffersTheSmallOnes) {
  const QIcon icon = applicationIcon();
  ASSERT_FALSE(icon.isNull());
  for (const QSize size : icon.availableSizes()) EXPECT_LE(size.width(), 128);
  EXPECT_EQ(icon.availableSizes().size(), 7);
  // The headers' sizes, drawn afresh rather than scaled from another size.
  for (const int side : {52, 76}) {
    const QPixmap pixmap = icon.pixmap(QSize(side, side));
    EXPECT_EQ(pixmap.size(), QSize(side, side));
    EXPECT_LE(difference(pixmap.toImage(), applicationIconImage(side)), 1) << side;
  }
  const QPixmap sharp = icon.pixmap(QSize(52, 52), 2.0);
  EXPECT_EQ(sharp.size(), QSize(104, 104));
  EXPECT_EQ(sharp.devicePixelRatio(), 2.0);
}

TEST(ZembrolIconTest, TheGeneratorWritesTheThemesSizesAsTheProgramDrawsThem) {
  testing::TempDir dir;
  const auto folder = dir.path() / "hicolor";
  const auto result = testing::runProcess(ZEMBROL_GENERATE_ICONS, {folder.string()}, "");
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  for (const int side : kApplicationIconSizes) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const QImage written(QString::fromStdString((folder / size / "apps/zembrol.png").string()));
    ASSERT_FALSE(written.isNull()) << size;
    EXPECT_EQ(written.size(), QSize(side, side));
    EXPECT_LE(difference(written, applicationIconImage(side)), 1) << size;
  }
  // A folder it cannot make is an error, not a silent success.
  const auto blocked = dir.path() / "file";
  { std::ofstream(blocked.string()) << "x"; }
  EXPECT_NE(
      testing::runProcess(ZEMBROL_GENERATE_ICONS, {(blocked / "hicolor").string()}, "").exitStatus,
      0);
  EXPECT_NE(testing::runProcess(ZEMBROL_GENERATE_ICONS, {}, "").exitStatus, 0);
}

}  // namespace
}  // namespace zembrol
