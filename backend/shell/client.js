// The shell's global API object, injected at document start into the top frame of
// every page served under the app scheme. Everything crosses the bridge as JSON
// text: handing objects over would lose the key order of records.
//
//   __QUELMOR__.core.invoke(cmd, args)          -> Promise of the reply; rejects with the plain error text
//   __QUELMOR__.core.Channel                     progress channel: new Channel(onmessage), pass it in args
//   __QUELMOR__.event.listen(name, handler)      -> Promise of an unlisten function; handler({event, payload})
//   __QUELMOR__.event.emit(name, payload), emitTo(label, name, payload)
//   __QUELMOR__.window.getCurrentWindow()        innerSize, outerPosition, scaleFactor, setProgressBar,
//                                                onResized, onMoved, onDragDropEvent, label
//   __QUELMOR__.window.ready({background})       the page looks as it will settle: a held-back window shows
//   __QUELMOR__.webviewWindow.WebviewWindow      new WebviewWindow(label, options); once('created'|'error', cb)
//   __QUELMOR__.dialog.open/save/message/ask/confirm
//   __QUELMOR__.notification.isPermissionGranted/requestPermission/sendNotification
//   __QUELMOR__.opener.openUrl(url)
//   __QUELMOR__.updater.check()                  -> null or {version, currentVersion, body, rid, downloadAndInstall(onEvent)}
//                                                onEvent gets {event: 'Started', data: {contentLength?}} once,
//                                                then {event: 'Progress', data: {chunkLength}} per chunk
//   __QUELMOR__.app.getName/getVersion/getIdentifier
//
// The bridge token signs each message, so that the shell can tell this script's posts
// from those of a frame (every frame may post to the handler). What holds: the token
// lives only in this closure, and the functions that carry it — the handler's posting
// function, JSON.stringify and JSON.parse — are taken when this script runs, before
// any script of the page, so a page script that later replaces them (or a prototype
// method, a getter, Object.prototype.toJSON) never sees the token; the envelope that
// holds it has no prototype. What does not hold: it is no barrier against the page's
// own scripts, which may call the whole API below and so do all the page can do
// (frames among them, if such a script acts for them); it keeps out only frames that
// post for themselves.
(() => {
  'use strict';
  if (window.__QUELMOR__) return;
  const handler = window.webkit.messageHandlers.quelmor_ipc;
  const post = handler.postMessage.bind(handler);
  const { stringify, parse } = JSON;
  const LABEL = __WINDOW_LABEL__;
  const TOKEN = __BRIDGE_TOKEN__;

  async function invoke(cmd, args = {}) {
    const text = stringify({ __proto__: null, cmd, args, token: TOKEN });
    let reply;
    try {
      reply = await post(text);
    } catch (e) {
      throw e && typeof e.message === 'string' ? e.message : String(e);
    }
    return reply === undefined || reply === null ? null : parse(reply);
  }

  let nextChannel = 1;
  const channels = new Map();
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }

  let nextListener = 1;
  const listeners = new Map(); // event name -> Map(id -> handler)

  async function listen(event, handler) {
    if (!listeners.has(event)) {
      await invoke('plugin:event|listen', { event });
      if (!listeners.has(event)) listeners.set(event, new Map());
    }
    const id = nextListener++;
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  }

  function unlisten(event, id) {
    const set = listeners.get(event);
    if (!set) return;
    set.delete(id);
    if (set.size === 0) {
      listeners.delete(event);
      invoke('plugin:event|unlisten', { event }).catch(() => {});
    }
  }

  async function once(event, handler) {
    const off = await listen(event, (e) => {
      off();
      handler(e);
    });
    return off;
  }

  // Called by the shell through evaluate_javascript; payloads arrive as JSON text.
  const internal = Object.freeze({
    deliver(event, payloadText) {
      const set = listeners.get(event);
      if (!set) return;
      const payload = parse(payloadText);
      for (const h of [...set.values()]) {
        try {
          h({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
    channel(id, messageText) {
      const c = channels.get(id);
      if (c) c.onmessage(parse(messageText));
    },
  });

  function windowHandle(label) {
    const target = { label };
    const onEvent = (name, cb) => listen(`window://${name}/${label}`, cb);
    return Object.freeze({
      label,
      innerSize: () => invoke('plugin:window|inner_size', target),
      outerPosition: () => invoke('plugin:window|outer_position', target),
      scaleFactor: () => invoke('plugin:window|scale_factor', target),
      setProgressBar: (state) => invoke('plugin:window|set_progress_bar', { ...target, value: state }),
      onResized: (cb) => onEvent('resized', cb),
      onMoved: (cb) => onEvent('moved', cb),
      async onDragDropEvent(cb) {
        const offs = await Promise.all(['enter', 'over', 'leave', 'drop'].map((kind) => onEvent(`drag-${kind}`, cb)));
        return () => offs.forEach((off) => off());
      },
    });
  }

  class WebviewWindow {
    constructor(label, options = {}) {
      this.label = label;
      this.created = invoke('plugin:webview|create_webview_window', { options: { ...options, label } });
      this.created.catch(() => {});
    }
    once(event, cb) {
      if (event === 'created') this.created.then(() => cb({ event, payload: null }), () => {});
      else if (event === 'error') this.created.catch((e) => cb({ event, payload: e }));
      return Promise.resolve(() => {});
    }
  }

  async function message(text, options = {}) {
    const o = typeof options === 'string' ? { title: options } : options;
    return invoke('plugin:dialog|message', {
      message: String(text), title: o.title ?? null, kind: o.kind ?? null, okLabel: o.okLabel ?? null,
      buttons: 'Ok',
    });
  }
  async function ask(text, options = {}) {
    const o = typeof options === 'string' ? { title: options } : options;
    return invoke('plugin:dialog|message', {
      message: String(text), title: o.title ?? null, kind: o.kind ?? null,
      okLabel: o.okLabel ?? null, cancelLabel: o.cancelLabel ?? null, buttons: 'OkCancel',
    });
  }

  async function check() {
    const update = await invoke('plugin:updater|check', {});
    if (!update) return null;
    return {
      ...update,
      async downloadAndInstall(onEvent) {
        return invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: new Channel(onEvent) });
      },
    };
  }

  // Links to the outside open in the default application when they ask for a new
  // window or are clicked with Ctrl or Shift; every other click is the web view's.
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a) return;
    let url;
    try {
      url = new URL(a.href, document.baseURI);
    } catch {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    const target = (a.getAttribute('target') || '').toLowerCase();
    const newWindow = target !== '' && !['_self', '_parent', '_top'].includes(target);
    if (!newWindow && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch((err) => console.error(err));
  });

  const api = {
    core: { invoke, Channel },
    event: {
      listen, once,
      emit: (event, payload = null) => invoke('plugin:event|emit', { event, payload }),
      emitTo: (target, event, payload = null) => invoke('plugin:event|emit_to', { target, event, payload }),
    },
    window: {
      getCurrentWindow: () => windowHandle(LABEL),
      getWindow: (label) => windowHandle(label),
      // The page's first frame is ready to be seen: a window that the shell holds
      // back until then shows, with the page's background colour beneath the page.
      // Nothing else happens, so no grant is needed.
      ready: (options = {}) => invoke('shell:ready', { background: options.background ?? null }),
    },
    webviewWindow: { WebviewWindow },
    dialog: {
      open: (options = {}) => invoke('plugin:dialog|open', { options }),
      save: (options = {}) => invoke('plugin:dialog|save', { options }),
      message, ask, confirm: ask,
    },
    notification: {
      isPermissionGranted: () => invoke('plugin:notification|is_permission_granted', {}),
      requestPermission: () => invoke('plugin:notification|request_permission', {}),
      sendNotification: (options) =>
        invoke('plugin:notification|notify', { options: typeof options === 'string' ? { title: options } : options }),
    },
    opener: { openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }) },
    updater: { check },
    app: {
      getName: () => invoke('plugin:app|name', {}),
      getVersion: () => invoke('plugin:app|version', {}),
      getIdentifier: () => invoke('plugin:app|identifier', {}),
    },
  };
  const freezeDeep = (o) => {
    Object.values(o).forEach((v) => v && typeof v === 'object' && freezeDeep(v));
    return Object.freeze(o);
  };
  Object.defineProperty(window, '__QUELMOR__', { value: freezeDeep(api), enumerable: false });
  Object.defineProperty(window, '__QUELMOR_IPC__', { value: internal, enumerable: false });
})();
