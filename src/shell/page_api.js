// @ts-check
// The page API the shell injects at document start into the top frame of every window's page, as
// `window.__ORVEK__`. A browser script, not a module. Its type is the front end's `OrvekPageApi`, which the type
// check of this file holds it to. The shell fills in the placeholders (`__ORVEK_…__`) when it injects the script:
// the window's label and key (JSON strings), the name of the message handler and the names of the window events.
(() => {
  'use strict';
  if (window.__ORVEK__) return;
  /** @typedef {import('../../frontend/src/lib/pageApi').OrvekPageApi} OrvekPageApi */
  /** @typedef {{ postMessage(message: string): Promise<string> }} MessageHandler */
  /** @typedef {{ webkit?: { messageHandlers?: Record<string, MessageHandler> } }} WebKitWindow */
  /** @typedef {(payload: any) => void} Handler */
  /** @typedef {'listen' | 'unlisten'} Tell */
  /** @typedef {{ listen: Set<string>, unlisten: Set<string>, sent?: Promise<void> }} Batch */

  /** @type {string} */
  const label = '__ORVEK_LABEL__';
  // Known to this script alone: the shell answers only messages that carry it. Taken now, before any script of
  // the page can replace what this one uses.
  /** @type {string} */
  const key = '__ORVEK_KEY__';
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const webkit = /** @type {WebKitWindow} */ (/** @type {unknown} */ (window)).webkit;
  const handlers = webkit && webkit.messageHandlers;
  const bridge = handlers ? handlers.__ORVEK_HANDLER__ : undefined;
  const post = bridge ? bridge.postMessage.bind(bridge) : undefined;

  /**
   * @param {string} cmd
   * @param {unknown} [args]
   * @returns {Promise<any>}
   */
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
  /** @returns {undefined} */
  const done = () => undefined;

  // The shell hands this page only the events it has listeners for. The names that gain their first listener
  // (or lose their last) in one task go to the shell together, in one message at the end of the task; a
  // listener is sure to hear every event emitted once its `listen` has resolved. Until the page's first such
  // message the shell hands it every event.
  /** @type {Map<string, Map<number, Handler>>} */
  const listeners = new Map();
  let nextId = 1;
  /** @type {Batch | null} */
  let batch = null;
  /**
   * @param {Tell} cmd
   * @param {string} event
   * @returns {Promise<void>}
   */
  function tell(cmd, event) {
    if (!batch) {
      /** @type {Batch} */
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
    return /** @type {Promise<void>} */ (batch.sent);
  }
  // Per name with listeners: settles once the shell knows of the name.
  /** @type {Map<string, Promise<void>>} */
  const known = new Map();
  /**
   * @param {string} event
   * @param {Handler} handler
   */
  function addListener(event, handler) {
    let byId = listeners.get(event);
    if (!byId) {
      byId = new Map();
      listeners.set(event, byId);
      known.set(event, tell('listen', event));
    }
    const id = nextId++;
    byId.set(id, handler);
    return { id, known: /** @type {Promise<void>} */ (known.get(event)) };
  }
  /**
   * @param {string} event
   * @param {number} id
   */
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
  /**
   * @param {string} event
   * @param {Handler} cb
   */
  function watch(event, cb) {
    const { id } = addListener(event, cb);
    return () => removeListener(event, id);
  }

  /** @type {OrvekPageApi} */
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
    window: Object.freeze(
      /** @satisfies {OrvekPageApi['window']} */ ({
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
    ),
    dialog: Object.freeze(
      /** @satisfies {OrvekPageApi['dialog']} */ ({
        open: (options) => call('dialog.open', options || {}),
        save: (options) => call('dialog.save', options || {}),
      }),
    ),
    fs: Object.freeze(
      /** @satisfies {OrvekPageApi['fs']} */ ({
        writeTextFile: (path, contents) => call('fs.write_text_file', { path, contents }).then(done),
      }),
    ),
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
