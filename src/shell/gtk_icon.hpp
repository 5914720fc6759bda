#pragma once
// The application icon as the windows and the tray use it.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>

namespace orvek::shell {

// 16 x 16 pixels, 8-bit RGBA, rows from the top (icons/make_icons.py writes it from the icon drawing).
extern const std::array<unsigned char, 1024> kDefaultIconRgba;

// A new reference to the 16 x 16 icon.
GdkPixbuf* default_icon_pixbuf();

}  // namespace orvek::shell
