// The window's icon as the window system takes it.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

#include "engine/icns.h"

namespace tidora {

// The sizes handed to the window system, largest first. X limits the icon property to 256 Ki
// 32-bit values: a 512-pixel icon alone exceeds it and is dropped with every size after it, so
// the product's mark is offered from 256 pixels down.
inline constexpr int kWindowIconSizes[] = {256, 128, 64, 48, 32, 24, 16};

// `image` in each of kWindowIconSizes, as a list of pixbufs the caller frees with
// g_list_free_full(list, g_object_unref); empty for an image without pixels.
GList* window_icon_list(const std::shared_ptr<const RgbaImage>& image);

}  // namespace tidora
