// What the page's modules share. No tab state is shared: each tab module owns its
// choices, running flag and start time, and another module changes a tab only
// through a function the tab exports. The page language lives in the language
// module (window.i18n). The backend admits one disk operation at a time and refuses
// a second with its busy text, so the page keeps no flag of its own for that.
// What is left are the element helpers every tab uses.

export const $ = (id) => document.getElementById(id);

// A menu item acts like a click on its button, and only while the button is enabled.
export function clickIfEnabled(id) {
  const button = $(id);
  if (!button.disabled) button.click();
}

// A phase line: its text, with the plain look "phase-text" or one style added to it.
// Without a style the line keeps the look it has.
export function setPhase(line, text, style) {
  line.textContent = text;
  if (style !== undefined) line.className = style ? `phase-text ${style}` : 'phase-text';
}
