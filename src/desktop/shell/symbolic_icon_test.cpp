// The menu-bar icon (desktop/tray_icon) as a panel's toolkit finds and draws it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/tray_icon.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

struct Painted {
  int drawn = 0;       // pixels with any coverage
  int off_colour = 0;  // pixels of at least half coverage not in the requested colour
};

Painted paint_count(GdkPixbuf* image, const GdkRGBA& colour) {
  Painted painted;
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  const auto byte = [](double value) { return static_cast<int>(value * 255 + 0.5); };
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (channels < 4 || p[3] == 0) continue;
      ++painted.drawn;
      // Faint edge pixels lose precision on the way out of premultiplied colour.
      if (p[3] >= 128 && (std::abs(p[0] - byte(colour.red)) > 1 || std::abs(p[1] - byte(colour.green)) > 1 ||
                          std::abs(p[2] - byte(colour.blue)) > 1)) {
        ++painted.off_colour;
      }
    }
  }
  return painted;
}

// The panel finds the icon by its name in the folder the indicator names, knows it for a
// symbolic icon, and draws it wholly in whatever colour the panel's theme asks for.
TEST(SymbolicIconTest, ThePanelFindsASymbolicIconAndDrawsItInItsOwnColour) {
  TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.str());
  const auto folder = write_tray_icon_theme();
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(*folder + "/tidora-tray-symbolic.svg"));
  EXPECT_EQ(kTrayIconName, "tidora-tray-symbolic");

  GtkIconTheme* theme = gtk_icon_theme_new();
  const gchar* path[] = {folder->c_str()};
  gtk_icon_theme_set_search_path(theme, path, 1);
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, std::string(kTrayIconName).c_str(), 22,
                                                 GtkIconLookupFlags(0));
  ASSERT_NE(info, nullptr) << "the icon is not found by its name";
  EXPECT_TRUE(gtk_icon_info_is_symbolic(info));

  for (const GdkRGBA colour : {GdkRGBA{1, 1, 1, 1}, GdkRGBA{0.1, 0.2, 0.9, 1}}) {
    gboolean recoloured = FALSE;
    GError* error = nullptr;
    GdkPixbuf* image =
        gtk_icon_info_load_symbolic(info, &colour, nullptr, nullptr, nullptr, &recoloured, &error);
    ASSERT_NE(image, nullptr) << (error != nullptr ? error->message : "no image");
    EXPECT_TRUE(recoloured);
    const Painted painted = paint_count(image, colour);
    EXPECT_GT(painted.drawn, 22 * 22 / 8) << "the sparkle is drawn";
    EXPECT_EQ(painted.off_colour, 0) << "every drawn pixel takes the panel's colour";
    g_object_unref(image);
  }
  g_object_unref(info);
  g_object_unref(theme);
}

}  // namespace
}  // namespace tidora
