#pragma once
// A place a page asks its window to take: logical pixels, as any JSON number, in the window layer's physical
// pixels.

#include <cstdint>

namespace orvek::shell {

// `logical` times the window's scale factor, its fraction dropped, bounded to the 32-bit range before it becomes
// an integer (a page may send any number, 1e300 among them); not a number gives 0.
std::int32_t physical_pixels(double logical, int scale);

}  // namespace orvek::shell
