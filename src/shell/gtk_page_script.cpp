#include "src/shell/gtk_page_script.hpp"

#include <nlohmann/json.hpp>

namespace orvek::shell {

// The text of page_api.js, compiled in by the build.
extern const std::string_view kPageApiJs;

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string page_api_script(std::string_view window_label, std::string_view key) {
  std::string s(kPageApiJs);
  replace_all(s, "__ORVEK_HANDLER__", kMessageHandler);
  replace_all(s, "__ORVEK_MOVED__", kMovedEvent);
  replace_all(s, "__ORVEK_RESIZED__", kResizedEvent);
  replace_all(s, "__ORVEK_DROP__", kDragDropEvent);
  // The label and the key stand in the file as quoted placeholders, which become JSON strings. They go in last,
  // so that nothing in them is taken for a placeholder.
  replace_all(s, "'__ORVEK_LABEL__'", nlohmann::json(std::string(window_label)).dump());
  replace_all(s, "'__ORVEK_KEY__'", nlohmann::json(std::string(key)).dump());
  return s;
}

std::string dispatch_script(std::string_view event, std::string_view payload_json) {
  std::string s = "window.__ORVEK__ && window.__ORVEK__._dispatch(";
  s += nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  s += ", ";
  s += payload_json.empty() ? std::string_view("null") : payload_json;
  s += ");";
  return s;
}

}  // namespace orvek::shell
