// The program's icon (the shield drawing) as PNG images of several sizes, generated at build
// time (quenvor-render-icons). Read-only data.
#pragma once

#include <span>

namespace quenvor::desktop {

struct WindowIconPng {
  int size = 0;  // width and height in pixels
  std::span<const unsigned char> png;
};

// Smallest first.
std::span<const WindowIconPng> window_icon_pngs();

}  // namespace quenvor::desktop
