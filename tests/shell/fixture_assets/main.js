import { answer } from "./lib.mjs"; document.body.dataset.answer = String(answer);
