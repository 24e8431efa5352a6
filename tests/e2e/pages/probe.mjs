import { answer } from './lib/answer.mjs';

window.moduleResult = (async () => {
  const response = await fetch('data/sample.json');
  const data = await response.json();
  return { answer, data, contentType: response.headers.get('content-type') };
})();
