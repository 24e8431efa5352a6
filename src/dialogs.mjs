// The in-page confirmation and administrator-password dialogs. One answer is
// pending at a time: a second confirmation takes the dialog over (the first
// promise never settles), a second password request is refused.
import { $ } from './page-state.mjs';

let confirmAnswer = null;
let passwordRequest = null;

export function requestConfirm(title, message, okLabel, cancelLabel) {
  $('confirm-title').textContent = title;
  $('confirm-message').textContent = message;
  $('confirm-ok-btn').textContent = okLabel || 'Ja, löschen';
  $('confirm-cancel-btn').textContent = cancelLabel || 'Abbrechen';
  $('confirm-modal').classList.remove('hidden');
  setTimeout(() => $('confirm-ok-btn').focus(), 100);
  return new Promise((resolve) => {
    confirmAnswer = resolve;
  });
}

function answerConfirm(confirmed) {
  $('confirm-modal').classList.add('hidden');
  const resolve = confirmAnswer;
  confirmAnswer = null;
  if (resolve) resolve(confirmed);
}

// Rejects with a short text when cancelled, left empty, or while another request is open.
export function requestPassword(promptText) {
  if (passwordRequest) return Promise.reject(new Error('Passwortabfrage läuft bereits'));
  $('password-prompt').textContent = promptText;
  const input = $('password-input');
  input.value = '';
  $('password-modal').classList.remove('hidden');
  setTimeout(() => input.focus(), 100);
  return new Promise((resolve, reject) => {
    passwordRequest = { resolve, reject };
  });
}

function answerPassword(confirmed) {
  const request = passwordRequest;
  if (!request) return;
  const input = $('password-input');
  const password = input.value;
  input.value = '';
  passwordRequest = null;
  $('password-modal').classList.add('hidden');
  if (!confirmed) request.reject(new Error('Passwortabfrage abgebrochen'));
  else if (password) request.resolve(password);
  else request.reject(new Error('No password entered'));
}

export function setupDialogs() {
  $('confirm-ok-btn').addEventListener('click', () => answerConfirm(true));
  $('confirm-cancel-btn').addEventListener('click', () => answerConfirm(false));
  // Enter confirms whichever button has the focus; a click on the backdrop does nothing.
  $('confirm-modal').addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' && event.key !== 'Enter') return;
    event.preventDefault();
    answerConfirm(event.key === 'Enter');
  });

  $('password-ok-btn').addEventListener('click', () => answerPassword(true));
  $('password-cancel-btn').addEventListener('click', () => answerPassword(false));
  $('password-input').addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' && event.key !== 'Enter') return;
    event.preventDefault();
    answerPassword(event.key === 'Enter');
  });
}
