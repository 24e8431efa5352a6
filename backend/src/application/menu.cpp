/*
 * Builds the menu bar as plain data in one of two languages and decides what an activated item
 * does. The ids are the link between the two halves: the model gives each custom item an id that
 * does not depend on the language, and the activation rules look at that id alone, never at the
 * label. The module keeps no state, so a language change means building the model again; the
 * command only passes the requested language on to the application handle.
 */
#include "menu.hpp"

#include "app_config.hpp"

namespace menu {
namespace {

// The braces fill the fields by position: kind, id, predefined, label, accelerator. Reordering
// Item's members means changing this helper and the next one too.
Item custom(std::string id, std::string label, std::string accelerator = {}) {
  return {Item::Kind::custom, std::move(id), {}, std::move(label), std::move(accelerator)};
}
Item predefined(Predefined p, std::string label) { return {Item::Kind::predefined, {}, p, std::move(label), {}}; }
// A default Item is a separator, because that is the initial value of its kind.
Item separator() { return {}; }

// The ids forwarded to the page unchanged.
constexpr std::string_view FORWARDED[] = {
    "help",      "select_destination", "tab_tools",    "select_iso",   "tab_backup",   "start_burn",
    "theme_dark", "tab_burn",          "refresh",      "theme_light",  "tab_diagnose", "tab_forensic",
    "start_backup", "start_diagnose",  "cancel_action", "check_updates",
};

}  // namespace

bool is_english(std::string_view lang) { return lang == "en"; }

// Structure, ids and accelerators are the same in both languages; only the picked texts differ. A
// new custom item also needs its id in FORWARDED or a case in action_for, otherwise activating it
// does nothing.
std::vector<Submenu> model(std::string_view lang) {
  const bool en = is_english(lang);
  // Takes the German text first, the English second; an unknown language code therefore gets the
  // first one.
  auto pick = [en](const char* de, const char* english) { return std::string(en ? english : de); };
  const std::string product = app_config::PRODUCT_NAME;
  std::vector<Submenu> bar;
  bar.push_back({product,
                 {predefined(Predefined::about, pick("Über Quelmor to USB", "About Quelmor to USB")), separator(),
                  predefined(Predefined::hide, pick("Quelmor to USB ausblenden", "Hide Quelmor to USB")),
                  predefined(Predefined::hide_others, pick("Andere ausblenden", "Hide Others")),
                  predefined(Predefined::show_all, pick("Alle einblenden", "Show All")), separator(),
                  predefined(Predefined::quit, pick("Quelmor to USB beenden", "Quit Quelmor to USB"))}});
  bar.push_back({pick("Ablage", "File"),
                 {custom("select_iso", pick("ISO-Datei öffnen...", "Open ISO File..."), "CmdOrCtrl+O"),
                  custom("select_destination", pick("Speicherort wählen...", "Choose Destination..."), "CmdOrCtrl+S"),
                  separator(),
                  custom("refresh", pick("USB-Geräte aktualisieren", "Refresh USB Devices"), "CmdOrCtrl+R"),
                  separator(), predefined(Predefined::close_window, pick("Fenster schließen", "Close Window"))}});
  bar.push_back({pick("Aktion", "Action"),
                 {custom("tab_burn", "ISO → USB", "CmdOrCtrl+1"), custom("tab_backup", "USB → ISO", "CmdOrCtrl+2"),
                  custom("tab_diagnose", pick("USB Diagnose", "USB Diagnostic"), "CmdOrCtrl+3"),
                  custom("tab_tools", "USB Tools", "CmdOrCtrl+4"),
                  custom("tab_forensic", pick("Forensik-Analyse", "Forensic Analysis"), "CmdOrCtrl+5"), separator(),
                  custom("start_burn", pick("ISO auf USB brennen", "Quelmor to USB"), "CmdOrCtrl+B"),
                  custom("start_backup", pick("USB sichern", "Backup USB"), "CmdOrCtrl+Shift+B"),
                  custom("start_diagnose", pick("Diagnose starten", "Start Diagnostic"), "CmdOrCtrl+D"), separator(),
                  custom("cancel_action", pick("Vorgang abbrechen", "Cancel Operation"), "CmdOrCtrl+.")}});
  bar.push_back({pick("Fenster", "Window"),
                 {predefined(Predefined::minimize, pick("Im Dock ablegen", "Minimize")),
                  predefined(Predefined::fullscreen, pick("Vollbild", "Fullscreen")), separator(),
                  custom("theme_dark", pick("🌙 Dunkles Design", "🌙 Dark Mode"), "CmdOrCtrl+Shift+D"),
                  custom("theme_light", pick("☀️ Helles Design", "☀️ Light Mode"), "CmdOrCtrl+Shift+L")}});
  // The two language entries bypass pick and keep their own language's name, so they read the same
  // whichever language is active. Their ids, like "github", are missing from FORWARDED on purpose
  // of the lookup below: they are handled by the backend and not sent to the page.
  bar.push_back({pick("Hilfe", "Help"),
                 {custom("help", pick("Hilfe", "Help"), "CmdOrCtrl+?"),
                  custom("check_updates", pick("Nach Updates suchen…", "Check for Updates…")), separator(),
                  custom("github", app_config::PROJECT_PAGE_NAME), separator(), custom("lang_de", "🇩🇪 Deutsch"),
                  custom("lang_en", "🇬🇧 English")}});
  return bar;
}

AboutData about(std::string_view lang) {
  return {app_config::PRODUCT_NAME, app_config::VERSION,
          is_english(lang) ? "Quelmor to USB & Backup USB" : "ISO auf USB brennen & USB sichern",
          app_config::COPYRIGHT, app_config::PROJECT_PAGE_URL};
}

// The forwarded ids are tried first, then the three with an action of their own. "tab_burn" gives
// emit and "lang_de" gives switch_to_german; an unknown id, or the empty id of predefined items
// and separators, gives none.
Action action_for(std::string_view id) {
  for (auto f : FORWARDED)
    if (f == id) return Action::emit;
  if (id == "lang_de") return Action::switch_to_german;
  if (id == "lang_en") return Action::switch_to_english;
  if (id == "github") return Action::open_project_page;
  return Action::none;
}

// Any string is accepted as the language here, without a check against a list. On success the
// reply is JSON null.
Result<Json> set_menu_language_command(AppHandle& app, const Args& args) {
  auto lang = args.get<std::string>("lang");
  if (!lang) return fail(lang.error());
  if (auto done = app.set_menu_language(*lang); !done) return fail(done.error());
  return Json();
}

}  // namespace menu
