#include "src/shell/gtk_icon.hpp"

namespace orvek::shell {

GdkPixbuf* default_icon_pixbuf() {
  // The pixel data is static, so the pixbuf may point at it without a copy.
  return gdk_pixbuf_new_from_data(kDefaultIconRgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4, nullptr,
                                  nullptr);
}

}  // namespace orvek::shell
