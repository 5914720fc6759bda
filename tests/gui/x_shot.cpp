// x_shot <x> <y> <width> <height>: writes that rectangle of the screen of $DISPLAY, as the X server holds it now, to
// stdout as a binary PPM (P6). What a window shows on the screen, rather than a page painted anew for the asking.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The 8 bits of a channel from a pixel and the channel's mask (24- and 32-bit visuals).
unsigned char channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  return static_cast<unsigned char>((pixel & mask) >> shift);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: x_shot <x> <y> <width> <height>\n");
    return 2;
  }
  const int x = std::atoi(argv[1]);
  const int y = std::atoi(argv[2]);
  const int width = std::atoi(argv[3]);
  const int height = std::atoi(argv[4]);
  if (width <= 0 || height <= 0) {
    std::fprintf(stderr, "x_shot: empty rectangle\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x_shot: cannot open display\n");
    return 2;
  }
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) {
    std::fprintf(stderr, "x_shot: the rectangle is not on the screen\n");
    XCloseDisplay(d);
    return 1;
  }
  std::printf("P6\n%d %d\n255\n", width, height);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      const unsigned char rgb[3] = {channel(p, image->red_mask), channel(p, image->green_mask),
                                    channel(p, image->blue_mask)};
      std::fwrite(rgb, 1, sizeof rgb, stdout);
    }
  }
  XDestroyImage(image);
  XCloseDisplay(d);
  return 0;
}
