#pragma once
// How WebKit paints the pages. With a GPU it paints through OpenGL. Without one (no render node under /dev/dri)
// the same OpenGL painting runs on Mesa's software renderer, which costs the web processes about a third more
// time and a quarter more memory than WebKit's own CPU painting; the application then asks for the latter.

#include <filesystem>

namespace orvek::shell {

inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 when `dri` holds no render node ("renderD…") and the variable is not
// set already (a user's own choice stays). Call it before any thread starts and before WebKit starts its
// processes, which inherit the environment.
void choose_page_painting(const std::filesystem::path& dri = "/dev/dri");

// Whether the environment asks WebKit to paint with the CPU (the variable set, and not to "0" or empty).
bool pages_painted_by_cpu();

}  // namespace orvek::shell
