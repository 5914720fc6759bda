#pragma once
// The application's fixed configuration: identity and the three windows the shell creates at start-up, in this
// order. Sizes are logical pixels.

#include <array>
#include <string_view>

namespace orvek::shell {

inline constexpr std::string_view kProductName = "Orvek";
inline constexpr std::string_view kAppVersion = "0.1.4";

// Pages live at this origin (the shell's own scheme); window pages are relative to it.
inline constexpr std::string_view kPageScheme = "orvek";
inline constexpr std::string_view kPageOrigin = "orvek://localhost";

// The pages' background (the front end's --bg): an opaque window shows it from its first frame, before its
// page has drawn.
inline constexpr std::string_view kPageBackground = "#0c1017";

// One window: its page and title, its default and least size, and how the window manager is to treat it. A
// window the table leaves a field out of gets the default given here.
struct WindowConfig {
  std::string_view label;
  std::string_view url;  // relative to the page origin
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;  // shown at start
  bool focus = false;    // given the focus when shown
  bool transparent = false;
  bool decorations = true;  // the window manager's frame and title bar
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;  // left out of the taskbar and the pager
  bool resizable = true;
  bool content_protected = false;
  bool drag_drop = true;  // files may be dropped on the page
};

inline constexpr std::array<WindowConfig, 3> kWindows = {{
    {.label = "main",
     .url = "index.html",
     .title = "Orvek",
     .width = 960,
     .height = 640,
     .min_width = 720,
     .min_height = 480,
     .visible = true,
     .focus = true},
    // The overlays: frameless, transparent, above other windows and out of the taskbar, hidden until asked for.
    {.label = "overlay",
     .url = "overlay.html",
     .title = "Orvek overlay",
     .width = 640,
     .height = 230,
     .min_width = 320,
     .min_height = 120,
     .transparent = true,
     .decorations = false,
     .shadow = false,
     .always_on_top = true,
     .skip_taskbar = true},
    {.label = "prompter",
     .url = "overlay.html?w=prompter",
     .title = "Orvek prompter",
     .width = 380,
     .height = 320,
     .min_width = 280,
     .min_height = 160,
     .transparent = true,
     .decorations = false,
     .shadow = false,
     .always_on_top = true,
     .skip_taskbar = true},
}};

}  // namespace orvek::shell
