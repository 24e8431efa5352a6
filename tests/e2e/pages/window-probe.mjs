// Runs in a window created at run time. It reports what it was allowed to do through
// a program command (write_text_file), which every app page may call, to the file
// named in the query.
const api = window.__QUELMOR__;
const out = new URLSearchParams(location.search).get('out');

async function attempt(fn) {
  try {
    return { ok: await fn() };
  } catch (e) {
    return { error: String(e) };
  }
}

const report = {
  label: api.window.getCurrentWindow().label,
  updaterCheck: await attempt(() => api.core.invoke('plugin:updater|check', {})),
  innerSize: await attempt(() => api.window.getCurrentWindow().innerSize()),
  listen: await attempt(async () => { await api.event.listen('anything', () => {}); return 'listening'; }),
  command: await attempt(() => api.core.invoke('get_window_state', {})),
};
await api.core.invoke('write_text_file', { path: out, content: JSON.stringify(report) });
