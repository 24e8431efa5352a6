// Language module of the main page: a classic script, loaded before the main
// module, that publishes its state and operations as `window.i18n`.
//
//   i18n/de.json, i18n/en.json    { group: { key: text } }, addressed as "group.key"
//   localStorage "language"       "de" | "en"   (written once a table has loaded)
//   localStorage "theme"          "dark" | "light" (written whenever a theme is applied)
(() => {
  'use strict';

  const FALLBACK_LANG = 'de';
  const DRIVE_LISTS = [
    'burn-disk-select',
    'backup-disk-select',
    'diagnose-disk-select',
    'tools-disk-select',
    'forensic-disk-select',
  ];

  // Storage can be unavailable (private contexts, quota); the page then simply
  // starts from the system's language and appearance every time.
  function readSetting(name) {
    try {
      return window.localStorage.getItem(name);
    } catch (e) {
      return null;
    }
  }

  function writeSetting(name, value) {
    try {
      window.localStorage.setItem(name, value);
    } catch (e) {
      console.warn('Setting not stored:', name, e);
    }
  }

  function systemLanguage() {
    const tag = String(navigator.language || '').toLowerCase();
    return tag.startsWith('de') ? 'de' : 'en';
  }

  function systemTheme() {
    const dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
    return dark ? 'dark' : 'light';
  }

  function isTable(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // The language's table is asked for at once, while the main module still loads;
  // the first load of that language takes this answer, so the page's start does not
  // wait for the table after the modules.
  const tablePath = (lang) => 'i18n/' + lang + '.json';
  const earlyLang = readSetting('language') || systemLanguage();
  let earlyTable = { lang: earlyLang, response: fetch(tablePath(earlyLang)) };
  // A failed request is reported by the load that takes it, not as unhandled.
  earlyTable.response.catch(() => {});

  function tableResponse(lang) {
    const early = earlyTable;
    earlyTable = null;
    return early && early.lang === lang ? early.response : fetch(tablePath(lang));
  }

  const i18n = {
    currentLang: 'de',
    currentTheme: 'dark',
    translations: {},

    async init() {
      const stored = readSetting('language');
      i18n.currentLang = stored ? stored : systemLanguage();
      await i18n.loadTranslations(i18n.currentLang);
      const theme = readSetting('theme');
      i18n.applyTheme(theme ? theme : systemTheme());
      i18n.updateMenuLanguage(i18n.currentLang);
    },

    // A language without a table (a hand-edited setting) is answered with the
    // page's own markup by the asset server, so the parse is what fails.
    async loadTranslations(lang) {
      try {
        const response = await tableResponse(lang);
        const table = await response.json();
        if (!isTable(table)) throw new Error('i18n/' + lang + '.json is not a language table');
        i18n.translations = table;
        i18n.currentLang = lang;
        writeSetting('language', lang);
      } catch (error) {
        console.error('Failed to load translations:', error);
        if (lang !== FALLBACK_LANG) await i18n.loadTranslations(FALLBACK_LANG);
      }
    },

    // Only the table's own members count, so "app.title.length" or
    // "burn.toString" find nothing and give the key back.
    t(key) {
      let node = i18n.translations;
      for (const part of String(key).split('.')) {
        if (!isTable(node) || !Object.prototype.hasOwnProperty.call(node, part)) return key;
        node = node[part];
      }
      return node ? node : key;
    },

    applyTranslations() {
      const apply = (attribute, set) => {
        for (const element of document.querySelectorAll('[' + attribute + ']')) {
          const key = element.getAttribute(attribute);
          const text = i18n.t(key);
          if (text !== key) set(element, text);
        }
      };
      apply('data-i18n', (element, text) => {
        element.textContent = text;
      });
      apply('data-i18n-placeholder', (element, text) => {
        element.placeholder = text;
      });
      apply('data-i18n-title', (element, text) => {
        element.title = text;
      });

      // Every drive list shares one placeholder, whatever key its markup names.
      const placeholder = i18n.t('burn.selectUsbPlaceholder');
      if (placeholder !== 'burn.selectUsbPlaceholder') {
        for (const id of DRIVE_LISTS) {
          const list = document.getElementById(id);
          if (!list || !list.options) continue;
          const empty = Array.from(list.options).find((option) => option.value === '');
          if (empty) empty.textContent = placeholder;
        }
      }

      const title = i18n.t('app.title');
      if (title !== 'app.title') document.title = title;
    },

    async setLanguage(lang) {
      await i18n.loadTranslations(lang);
      i18n.applyTranslations();
      i18n.updateMenuLanguage(lang);
    },

    // Fire and forget: the native menu keeps its language when this fails.
    updateMenuLanguage(lang) {
      const api = window.__QUELMOR__;
      const core = api && api.core;
      if (!core || typeof core.invoke !== 'function') return;
      try {
        const reply = core.invoke('set_menu_language', { lang });
        if (reply && typeof reply.catch === 'function') reply.catch(() => {});
      } catch (e) {
        // A throwing bridge is treated like a refused command.
      }
    },

    applyTheme(theme) {
      i18n.currentTheme = theme;
      document.documentElement.setAttribute('data-theme', theme);
      writeSetting('theme', theme);
    },

    setTheme(theme) {
      i18n.applyTheme(theme);
    },
  };

  window.i18n = i18n;
})();
