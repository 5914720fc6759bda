#pragma once
// How WebKit paints the pages. With a GPU it paints and composites through OpenGL. Without one (no render node
// under /dev/dri) the same OpenGL painting runs on Mesa's software renderer, which costs the web process about a
// third more time and a quarter more memory than WebKit's own CPU painting; the application then asks for the
// latter. Even with CPU painting WebKit composites every update of a view with OpenGL, on the same software
// renderer, unless the view runs without hardware acceleration.

#include <filesystem>

namespace orvek::shell {

inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether `dri` holds a GPU render node ("renderD…"). A folder that cannot be read holds none.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 when `dri` holds no render node and the variable is not set already (a
// user's own choice stays). Call it before any thread starts and before WebKit starts its processes, which
// inherit the environment.
void choose_page_painting(const std::filesystem::path& dri = "/dev/dri");

// Whether the environment asks WebKit to paint with the CPU (the variable set, and not to "0" or empty).
bool pages_painted_by_cpu();

// Whether a view runs without hardware acceleration: without a render node an opaque view does, so that its
// updates are not composited on the software renderer. A transparent view keeps compositing: without it, text
// that scrolled away stayed on the transparent window.
bool view_without_acceleration(bool transparent, bool render_node);

}  // namespace orvek::shell
