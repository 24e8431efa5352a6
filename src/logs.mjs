// The five tab logs: time-stamped lines coloured by their type.
import { $ } from './page-state.mjs';

export function appendLog(target, message, type = 'info') {
  const line = document.createElement('span');
  line.className = type || 'info';
  line.textContent = `[${new Date().toLocaleTimeString()}] ${message}`;
  target.append(line, '\n');
  target.scrollTop = target.scrollHeight;
}

export const logBurn = (message, type) => appendLog($('burn-log'), message, type);
export const logBackup = (message, type) => appendLog($('backup-log'), message, type);
export const logDiagnose = (message, type) => appendLog($('diagnose-log'), message, type);
export const logTools = (message, type) => appendLog($('tools-log'), message, type);
export const logForensic = (message, type) => appendLog($('forensic-log'), message, type);
