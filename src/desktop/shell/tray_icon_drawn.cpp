#include <cairo.h>

#include "desktop/shell/tray.h"
#include "desktop/tray/tray_icon.h"

namespace tidora {

namespace {

// Large enough to scale down cleanly to any panel size; GTK never scales such an icon up.
constexpr int kDrawnSize = 64;

}  // namespace

std::expected<std::string, std::string> write_drawn_tray_icon() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kDrawnSize, kDrawnSize);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, kDrawnSize / kTrayIconGrid, kDrawnSize / kTrayIconGrid);
  for (const TrayIconOutline& outline : tray_icon_outlines()) {
    double x = outline.x, y = outline.y;
    cairo_move_to(cr, x, y);
    for (const TrayIconOutline::Curve& q : outline.curves) {
      // A quadratic curve is the cubic whose control points lie two thirds of the way to its one.
      cairo_curve_to(cr, x + 2.0 / 3 * (q.control_x - x), y + 2.0 / 3 * (q.control_y - y),
                     q.x + 2.0 / 3 * (q.control_x - q.x), q.y + 2.0 / 3 * (q.control_y - q.y), q.x, q.y);
      x = q.x;
      y = q.y;
    }
    cairo_close_path(cr);
  }
  // Black marks the foreground colour in GTK's symbolic PNG; the alpha carries the shape.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  const cairo_status_t status = cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(status));
  return write_private_icon("tidora-tray-icon-drawn", std::string(kTrayIconName) + ".symbolic.png", png);
}

}  // namespace tidora
