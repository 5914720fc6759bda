#pragma once
// The script the shell injects at document start into the top frame of every window's page (page_api.js, compiled
// in by the build, with the window's values filled in): it defines the global page API `window.__ORVEK__`. Calls
// cross as one script message {cmd, args, key} (JSON text) on the handler "orvek" with reply, `key` being the
// window's secret that only this script holds; every reply is an envelope {"ok":true,"value":…} or
// {"ok":false,"error":"text"} (JSON text) that the script unwraps, so a rejection is the plain error text.

#include <string>
#include <string_view>

namespace orvek::shell {

inline constexpr std::string_view kMessageHandler = "orvek";

// Page-side events the shell dispatches to one window only.
inline constexpr std::string_view kMovedEvent = "window.moved";
inline constexpr std::string_view kResizedEvent = "window.resized";
inline constexpr std::string_view kDragDropEvent = "window.drag_drop";

std::string page_api_script(std::string_view window_label, std::string_view key);

// The script that delivers one event to a page: `payload_json` is inserted as it is (JSON text is JavaScript).
std::string dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace orvek::shell
