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

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // relative to the page origin
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;
  bool focus = false;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool content_protected = false;
  bool drag_drop = true;
};

inline constexpr std::array<WindowConfig, 3> kWindows = {{
    {"main", "index.html", "Orvek", 960, 640, 720, 480, true, true, false, true, true, false, false, true, false,
     true},
    {"overlay", "overlay.html", "Orvek overlay", 640, 230, 320, 120, false, false, true, false, false, true, true,
     true, false, true},
    {"prompter", "overlay.html?w=prompter", "Orvek prompter", 380, 320, 280, 160, false, false, true, false, false,
     true, true, true, false, true},
}};

}  // namespace orvek::shell
