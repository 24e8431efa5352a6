import { answer } from './lib/answer.mjs';

window.moduleResult = (async () => {
  const response = await fetch('data/sample.json');
  const data = await response.json();
  return { answer, data, contentType: response.headers.get('content-type') };
})();

// The shell shows the main window once its page says it is ready. A page that never
// says it (the tests store "e2e-silent") still shows; how the window stood when the
// page's script ran is kept for them.
window.visibilityAtStart = document.visibilityState;
if (localStorage.getItem('e2e-silent') !== '1') window.__QUELMOR__.window.ready();
