// The menu-bar icon (desktop/tray_icon) as a panel's toolkit finds and draws it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/shell/tray.h"
#include "desktop/tray/tray_icon.h"
#include "support/fresh_process.h"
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

// The icon as GTK finds it on a search path of the given folders, at 22 pixels.
GtkIconInfo* look_up(const std::vector<std::string>& folders) {
  GtkIconTheme* theme = gtk_icon_theme_new();
  std::vector<const gchar*> path;
  for (const std::string& folder : folders) path.push_back(folder.c_str());
  gtk_icon_theme_set_search_path(theme, path.data(), static_cast<gint>(path.size()));
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, std::string(kTrayIconName).c_str(), 22,
                                                 GTK_ICON_LOOKUP_FORCE_SIZE);
  g_object_unref(theme);
  return info;
}

GdkPixbuf* load_in(GtkIconInfo* info, const GdkRGBA& colour, gboolean* recoloured) {
  return gtk_icon_info_load_symbolic(info, &colour, nullptr, nullptr, nullptr, recoloured, nullptr);
}

// What the status icon that stands in for a missing panel host does in this process: both
// folders on the search path, the icon drawn in the tray's colour. Empty when all is well.
std::string stand_in_icon_problem() {
  TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.str());
  const auto drawn = write_drawn_tray_icon();
  const auto svg = write_tray_icon_theme();
  if (!drawn || !svg) return "the icons were not written";
  GtkIconInfo* info = look_up({*drawn, *svg});
  if (info == nullptr) return "the icon is not found by its name";
  const std::string file = gtk_icon_info_get_filename(info);
  if (!file.ends_with(".symbolic.png") || !gtk_icon_info_is_symbolic(info)) return "GTK chose " + file;
  const GdkRGBA colour{0.1, 0.2, 0.9, 1};
  gboolean recoloured = FALSE;
  GdkPixbuf* image = load_in(info, colour, &recoloured);
  g_object_unref(info);
  if (image == nullptr || !recoloured) return "the drawn icon was not recoloured";
  const Painted painted = paint_count(image, colour);
  g_object_unref(image);
  if (painted.drawn <= 22 * 22 / 8 || painted.off_colour != 0) return "the drawn icon is not in the tray's colour";
  if (testing::is_mapped("librsvg")) return "an SVG renderer was loaded";
  return "";
}

// A fresh process, so that no earlier test has loaded an SVG renderer already.
TEST(SymbolicIconTest, TheStandInIconIsDrawnInTheTraysColourWithoutAnSvgRenderer) {
  testing::expect_nothing_wrong_in_fresh_process(stand_in_icon_problem);
}

// The drawn icon is the SVG's shape: at panel size their coverage differs only at the edges.
TEST(SymbolicIconTest, TheDrawnIconHasTheShapeOfTheSvg) {
  TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.str());
  const auto drawn = write_drawn_tray_icon();
  const auto svg = write_tray_icon_theme();
  ASSERT_TRUE(drawn && svg);
  GtkIconInfo* drawn_info = look_up({*drawn});
  GtkIconInfo* svg_info = look_up({*svg});
  ASSERT_TRUE(drawn_info != nullptr && svg_info != nullptr);
  EXPECT_TRUE(std::string(gtk_icon_info_get_filename(svg_info)).ends_with(".svg"));
  gboolean recoloured = FALSE;
  GdkPixbuf* a = load_in(drawn_info, GdkRGBA{0, 0, 0, 1}, &recoloured);
  GdkPixbuf* b = load_in(svg_info, GdkRGBA{0, 0, 0, 1}, &recoloured);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(a), gdk_pixbuf_get_width(b));
  ASSERT_EQ(gdk_pixbuf_get_height(a), gdk_pixbuf_get_height(b));
  long covered = 0, differs = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(a); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(a); ++x) {
      const int pa = gdk_pixbuf_get_pixels(a)[y * gdk_pixbuf_get_rowstride(a) + x * 4 + 3];
      const int pb = gdk_pixbuf_get_pixels(b)[y * gdk_pixbuf_get_rowstride(b) + x * 4 + 3];
      covered += pb;
      differs += std::abs(pa - pb);
    }
  }
  EXPECT_GT(covered, 255L * 22 * 22 / 8);
  EXPECT_LT(differs, covered / 10) << "coverage " << covered << ", difference " << differs;
  g_object_unref(a);
  g_object_unref(b);
  g_object_unref(drawn_info);
  g_object_unref(svg_info);
}

}  // namespace
}  // namespace tidora
