#include "desktop/shell/window_icon.h"

#include <gtest/gtest.h>

#include <array>

#include "desktop/app_config.h"

namespace tidora {
namespace {

// Mean of each channel over the picture, colours weighted by their cover.
std::array<double, 4> mean_rgba(const std::uint8_t* pixels, int width, int height, int stride) {
  std::array<double, 4> sum{};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = pixels + y * stride + x * 4;
      for (int c = 0; c < 3; ++c) sum[c] += p[c] * (p[3] / 255.0);
      sum[3] += p[3];
    }
  }
  const double count = double(width) * height;
  return {sum[0] / count, sum[1] / count, sum[2] / count, sum[3] / count};
}

TEST(WindowIcon, EverySizeTheWindowSystemTakesShowsTheProductsMark) {
  const auto image = app_config().bundle.window_icon;
  ASSERT_TRUE(image);
  const auto full = mean_rgba(image->rgba.data(), int(image->width), int(image->height), int(image->width * 4));

  GList* list = window_icon_list(image);
  ASSERT_EQ(g_list_length(list), std::size(kWindowIconSizes));
  long values = 0;
  std::size_t i = 0;
  for (GList* item = list; item != nullptr; item = item->next, ++i) {
    GdkPixbuf* icon = GDK_PIXBUF(item->data);
    const int size = kWindowIconSizes[i];
    ASSERT_EQ(gdk_pixbuf_get_width(icon), size);
    ASSERT_EQ(gdk_pixbuf_get_height(icon), size);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    values += 2 + long{size} * size;
    // Scaled, not cropped or garbled: the same colours cover the same share of the square.
    const auto mean = mean_rgba(gdk_pixbuf_read_pixels(icon), size, size, gdk_pixbuf_get_rowstride(icon));
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(mean[c], full[c], 4.0) << "size " << size << ", channel " << c;
    const guint8* pixels = gdk_pixbuf_read_pixels(icon);
    EXPECT_EQ(pixels[3], 0) << "size " << size << ": the rounded corner stays clear";
  }
  // X refuses an icon property of 256 Ki values or more, and with it every size.
  EXPECT_LT(values, 256 * 1024);
  g_list_free_full(list, g_object_unref);
}

TEST(WindowIcon, AnImageWithoutPixelsGivesNoIcon) {
  EXPECT_EQ(window_icon_list(nullptr), nullptr);
  EXPECT_EQ(window_icon_list(std::make_shared<RgbaImage>()), nullptr);
  auto short_image = std::make_shared<RgbaImage>();
  short_image->width = short_image->height = 4;
  short_image->rgba.resize(4 * 4 * 4 - 1);
  EXPECT_EQ(window_icon_list(short_image), nullptr);
}

}  // namespace
}  // namespace tidora
