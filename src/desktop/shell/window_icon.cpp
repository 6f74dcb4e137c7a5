#include "desktop/shell/window_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tidora {

namespace {

// The pixbuf reads the image where it lies (the largest size is the image itself, a quarter of a
// mebibyte) and keeps it alive for as long as it needs it.
GdkPixbuf* icon_pixbuf(const std::shared_ptr<const RgbaImage>& image) {
  if (image->width == 0 || image->rgba.size() != std::size_t{image->width} * image->height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new_with_free_func(
      image->rgba.data(), image->rgba.size(),
      [](gpointer held) { delete static_cast<std::shared_ptr<const RgbaImage>*>(held); },
      new std::shared_ptr<const RgbaImage>(image));
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image->width),
                                static_cast<int>(image->height), static_cast<int>(image->width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

GList* window_icon_list(const std::shared_ptr<const RgbaImage>& image) {
  GdkPixbuf* full = image ? icon_pixbuf(image) : nullptr;
  if (full == nullptr) return nullptr;
  GList* list = nullptr;
  for (const int size : kWindowIconSizes) {
    // From the smallest size made so far that is at least twice as large: reducing averages the
    // pixels each new one covers, and reading a smaller source keeps the whole list cheap.
    GdkPixbuf* source = full;
    for (GList* made = list; made != nullptr; made = made->next) {
      if (gdk_pixbuf_get_width(GDK_PIXBUF(made->data)) >= 2 * size) source = GDK_PIXBUF(made->data);
    }
    GdkPixbuf* scaled = gdk_pixbuf_get_width(source) == size
                            ? GDK_PIXBUF(g_object_ref(source))
                            : gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
    list = g_list_append(list, scaled);
  }
  g_object_unref(full);
  return list;
}

}  // namespace tidora
