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

// Whether a view runs without hardware acceleration: without a render node every view does, so that its updates
// are not composited on the software renderer.
bool view_without_acceleration(bool render_node);

// The alpha of the base colour a transparent view is painted on. Without acceleration WebKit paints the changed
// part of a page over what its buffer held there while the base colour is fully transparent, so text that scrolled
// away stayed, faintly, under a translucent panel; a base colour that shows at all (1/255: black no one can see)
// makes it replace that part instead. With acceleration the base stays fully transparent.
double transparent_base_alpha(bool without_acceleration);

}  // namespace orvek::shell
