// The help page's language switch. The page holds both languages; the choice is
// not stored, so every help window opens in German.
(() => {
  'use strict';

  function switchLang(lang) {
    for (const element of document.querySelectorAll('.content, .lang-btn')) element.classList.remove('active');
    const block = document.getElementById('content-' + lang);
    if (block) block.classList.add('active');
    for (const button of document.querySelectorAll('.lang-btn')) {
      if (button.dataset.lang === lang) button.classList.add('active');
    }
  }

  function wire() {
    for (const button of document.querySelectorAll('.lang-btn')) {
      button.addEventListener('click', () => {
        if (button.dataset.lang) switchLang(button.dataset.lang);
      });
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
