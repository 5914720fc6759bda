#include "src/shell/gtk_page_script.hpp"

#include <nlohmann/json.hpp>

namespace orvek::shell {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__ORVEK__) return;
  const label = __ORVEK_LABEL__;
  // Known to this script alone: the shell answers only messages that carry it. Taken now, before any script of
  // the page can replace what this one uses.
  const key = __ORVEK_KEY__;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers ? handlers.__ORVEK_HANDLER__ : undefined;
  const post = bridge ? bridge.postMessage.bind(bridge) : undefined;

  function call(cmd, args) {
    if (!post) return Promise.reject('page bridge unavailable');
    let message;
    try {
      message = stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args, key });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then((text) => {
      const envelope = parse(text);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  }
  const done = () => undefined;

  // The shell hands this page only the events it has listeners for. The names that gain their first listener
  // (or lose their last) in one task go to the shell together, in one message at the end of the task; a
  // listener is sure to hear every event emitted once its `listen` has resolved. Until the page's first such
  // message the shell hands it every event.
  const listeners = new Map();
  let nextId = 1;
  let batch = null;
  function tell(cmd, event) {
    if (!batch) {
      const current = (batch = { listen: new Set(), unlisten: new Set() });
      current.sent = Promise.resolve().then(() => {
        batch = null;
        const sends = [];
        if (current.unlisten.size) sends.push(call('event.unlisten', { events: Array.from(current.unlisten) }));
        if (current.listen.size) sends.push(call('event.listen', { events: Array.from(current.listen) }));
        return Promise.all(sends).then(done, done);
      });
    }
    // A name given up and taken again within the task (or the other way round) needs no message.
    const other = cmd === 'listen' ? batch.unlisten : batch.listen;
    if (other.has(event)) other.delete(event);
    else batch[cmd].add(event);
    return batch.sent;
  }
  // Per name with listeners: settles once the shell knows of the name.
  const known = new Map();
  function addListener(event, handler) {
    let byId = listeners.get(event);
    if (!byId) {
      byId = new Map();
      listeners.set(event, byId);
      known.set(event, tell('listen', event));
    }
    const id = nextId++;
    byId.set(id, handler);
    return { id, known: known.get(event) };
  }
  function removeListener(event, id) {
    const byId = listeners.get(event);
    if (!byId) return;
    byId.delete(id);
    if (byId.size === 0) {
      listeners.delete(event);
      known.delete(event);
      tell('unlisten', event);
    }
  }
  function watch(event, cb) {
    const { id } = addListener(event, cb);
    return () => removeListener(event, id);
  }

  const api = {
    label,
    invoke: (cmd, args) => call(cmd, args),
    listen: (event, handler) => {
      const added = addListener(String(event), handler);
      return added.known.then(() => added.id);
    },
    unlisten: (event, id) => {
      removeListener(String(event), id);
      return Promise.resolve();
    },
    emitTo: (target, event, payload) =>
      call('event.emit_to', { label: target, event, payload: payload === undefined ? null : payload }).then(done),
    window: Object.freeze({
      hide: () => call('window.hide').then(done),
      show: () => call('window.show').then(done),
      setAlwaysOnTop: (on) => call('window.set_always_on_top', { on: !!on }).then(done),
      setIgnoreCursorEvents: (ignore) => call('window.set_ignore_cursor_events', { ignore: !!ignore }).then(done),
      setPosition: (x, y) => call('window.set_position', { x, y }).then(done),
      startDragging: () => call('window.start_dragging').then(done),
      startResizeDragging: (direction) => call('window.start_resize_dragging', { direction }).then(done),
      outerPosition: () => call('window.outer_position'),
      innerSize: () => call('window.inner_size'),
      scaleFactor: () => call('window.scale_factor'),
      onMoved: (cb) => watch('__ORVEK_MOVED__', cb),
      onResized: (cb) => watch('__ORVEK_RESIZED__', cb),
    }),
    dialog: Object.freeze({
      open: (options) => call('dialog.open', options || {}),
      save: (options) => call('dialog.save', options || {}),
    }),
    fs: Object.freeze({
      writeTextFile: (path, contents) => call('fs.write_text_file', { path, contents }).then(done),
    }),
    onDragDrop: (cb) => watch('__ORVEK_DROP__', cb),
    _dispatch(event, payload) {
      const byId = listeners.get(event);
      if (!byId) return;
      for (const handler of Array.from(byId.values())) {
        try {
          handler(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, '__ORVEK__', { value: Object.freeze(api), enumerable: false });
})();
)JS";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string page_api_script(std::string_view window_label, std::string_view key) {
  std::string s(kScript);
  replace_all(s, "__ORVEK_LABEL__", nlohmann::json(std::string(window_label)).dump());
  replace_all(s, "__ORVEK_KEY__", nlohmann::json(std::string(key)).dump());
  replace_all(s, "__ORVEK_HANDLER__", kMessageHandler);
  replace_all(s, "__ORVEK_MOVED__", kMovedEvent);
  replace_all(s, "__ORVEK_RESIZED__", kResizedEvent);
  replace_all(s, "__ORVEK_DROP__", kDragDropEvent);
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
