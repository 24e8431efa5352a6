// The page tests' script, injected at document start into the app's pages after the
// client script and before any page script. It gives the test
//
//   __PAGE_TEST__.clock     a fake clock behind setTimeout/setInterval, Date and
//                           performance.now that moves only when the test says so:
//                           now(), set(ms), advance(ms) -> Promise, pending()
//   __PAGE_TEST__.console   the page's console lines [{level, text}], uncaught errors too
//   __PAGE_TEST__.track(p)  follows a promise: {state, value, type} by id in .promises
//
// Before it loads a page the test leaves its wishes in session storage (key
// "__pageTest": {token, storage, now}); this script applies them before the page
// runs and tells the test through the bridge which load this is.
(() => {
  'use strict';
  if (window.__PAGE_TEST__) return;
  const CONFIG = __PAGE_TEST_CONFIG__;
  const realSetTimeout = window.setTimeout.bind(window);
  const realDate = Date;
  const realNow = realDate.now.bind(realDate);

  let setup = null;
  try {
    setup = JSON.parse(sessionStorage.getItem('__pageTest') || 'null');
    sessionStorage.removeItem('__pageTest');
    if (setup) {
      localStorage.clear();
      for (const [key, value] of Object.entries(setup.storage || {})) localStorage.setItem(key, value);
    }
  } catch (e) {
    setup = null;
  }

  // ---- console ----
  const lines = [];
  const show = (v) => {
    if (typeof v === 'string') return v;
    if (v instanceof Error) return `${v.name}: ${v.message}`;
    try {
      const text = JSON.stringify(v);
      return text === undefined ? String(v) : text;
    } catch (e) {
      return String(v);
    }
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      lines.push({ level, text: args.map(show).join(' ') });
      original(...args);
    };
  }
  window.addEventListener('error', (e) => lines.push({ level: 'error', text: `Uncaught ${show(e.error ?? e.message)}` }));
  window.addEventListener('unhandledrejection', (e) =>
    lines.push({ level: 'error', text: `Unhandled rejection: ${show(e.reason)}` }));

  // ---- promises the test follows ----
  const promises = new Map();
  let nextPromise = 1;
  function track(promise) {
    const id = nextPromise++;
    const entry = { state: 'pending', value: null, type: null };
    promises.set(id, entry);
    Promise.resolve(promise).then(
      (value) => Object.assign(entry, { state: 'fulfilled', value, type: typeof value }),
      (reason) => Object.assign(entry, { state: 'rejected', value: show(reason), type: typeof reason }));
    return id;
  }

  // ---- the fake clock ----
  let clock = null;
  if (CONFIG.clock === 'manual') {
    // A reload of the page by itself keeps the time the test had reached.
    const kept = Number(sessionStorage.getItem('__pageTestClock'));
    let now = setup && typeof setup.now === 'number' ? setup.now : kept || CONFIG.now;
    const origin = now;
    const timers = new Map(); // id -> {fn, args, at, every, order}
    // Far from the real timers' ids, which the driver's own time-outs keep using.
    let nextTimer = 1000000;
    let order = 0;
    const realClearTimeout = window.clearTimeout.bind(window);
    const realIds = new Set();
    const fromDriver = (fn) => typeof fn === 'function' && Function.prototype.toString.call(fn).includes('JavaScriptTimeout');
    const schedule = (fn, delay, args, repeat) => {
      if (fromDriver(fn)) {
        const id = realSetTimeout(fn, delay, ...args);
        realIds.add(id);
        return id;
      }
      const id = nextTimer++;
      const wait = Math.max(0, Number(delay) || 0);
      timers.set(id, { fn, args, at: now + wait, every: repeat ? Math.max(1, wait) : 0, order: order++ });
      return id;
    };
    const cancel = (id) => {
      if (realIds.delete(id)) realClearTimeout(id);
      else timers.delete(id);
    };
    window.setTimeout = (fn, delay, ...args) => schedule(fn, delay, args, false);
    window.setInterval = (fn, delay, ...args) => schedule(fn, delay, args, true);
    window.clearTimeout = cancel;
    window.clearInterval = cancel;

    function FakeDate(...args) {
      if (!new.target) return new realDate(now).toString();
      return args.length ? new realDate(...args) : new realDate(now);
    }
    FakeDate.prototype = realDate.prototype;
    FakeDate.now = () => now;
    FakeDate.parse = realDate.parse;
    FakeDate.UTC = realDate.UTC;
    window.Date = FakeDate;
    performance.now = () => now - origin;
    window.addEventListener('pagehide', () => sessionStorage.setItem('__pageTestClock', String(now)));

    // Timers fire in the order of their due time, each in a task of its own, so that
    // promise reactions and replies that arrived meanwhile run in between, as they do
    // with real timers.
    const nextDue = (limit) => {
      let best = null;
      for (const [id, t] of timers)
        if (t.at <= limit && (!best || t.at < best[1].at || (t.at === best[1].at && t.order < best[1].order)))
          best = [id, t];
      return best;
    };
    const tick = () => new Promise((resolve) => realSetTimeout(resolve, 0));
    clock = Object.freeze({
      now: () => now,
      set(ms) {
        now = ms;
      },
      pending: () => [...timers.values()].map((t) => t.at - now).sort((a, b) => a - b),
      async advance(ms) {
        const target = now + ms;
        await tick();
        for (let due = nextDue(target); due; due = nextDue(target)) {
          const [id, t] = due;
          now = Math.max(now, t.at);
          if (t.every) Object.assign(t, { at: t.at + t.every, order: order++ });
          else timers.delete(id);
          try {
            if (typeof t.fn === 'function') t.fn(...t.args);
          } catch (e) {
            realSetTimeout(() => {
              throw e;
            }, 0);
          }
          await tick();
        }
        now = Math.max(now, target);
        await tick();
      },
    });
  }

  Object.defineProperty(window, '__PAGE_TEST__', {
    value: Object.freeze({ clock, console: lines, promises, track, realSetTimeout, realNow,
      token: setup ? setup.token : null }),
    enumerable: false,
  });

  window.__QUELMOR__.core.invoke('page_test:loaded', { token: setup ? setup.token : null }).catch(() => {});
})();
