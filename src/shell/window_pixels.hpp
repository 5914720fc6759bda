#pragma once
// A place a page asks its window to take: logical pixels, as any JSON number, in the window layer's physical
// pixels.

#include <cstdint>

namespace orvek::shell {

// The range of a window's coordinate on the X server (a signed 16-bit number): a place outside it would reach the
// server cut to its low 16 bits, somewhere else entirely.
inline constexpr std::int32_t kMinWindowCoordinate = -32768;
inline constexpr std::int32_t kMaxWindowCoordinate = 32767;

// `logical` times the window's scale factor, its fraction dropped, bounded to the X server's coordinate range
// (a page may send any number, 1e300 among them); not a number gives 0.
std::int32_t physical_pixels(double logical, int scale);

}  // namespace orvek::shell
