// The help window, opened from the Help menu. Window labels are unique: while one
// help window is open the shell refuses a second and leaves the open one as it is.
import { shellApi } from './shell.mjs';

export function openHelpWindow() {
  try {
    const title = window.i18n.currentLang === 'de' ? 'Hilfe - Quelmor to USB' : 'Help - Quelmor to USB';
    const help = new (shellApi().webviewWindow.WebviewWindow)('help', {
      url: 'help.html',
      title,
      width: 700,
      height: 800,
      center: true,
      resizable: true,
    });
    help.once('created', () => console.log('Help window created'));
    help.once('error', (event) => console.error('Error creating help window:', event.payload));
  } catch (error) {
    console.error('Failed to open help:', error);
  }
}
