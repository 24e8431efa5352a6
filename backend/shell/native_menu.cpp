/*
 * Builds the application's menu bar from the language-dependent menu model and carries out what
 * its items do. install_actions() registers one application action per item with its shortcut, and
 * build() fills the bar with labels that point to those actions by name, so a language change
 * replaces labels but leaves the actions alone. Activation runs either through on_activate(),
 * which mostly emits events to the pages, or through predefined(), which acts on the GTK windows
 * directly. Both sides take names from action_name(), which keeps labels and actions connected.
 */
#include "native_menu.hpp"

#include <cctype>
#include <cstring>

namespace shell {
namespace {

// What an activation needs to know, one per action. It holds a plain pointer to the menu, so the
// NativeMenu must live as long as its actions can fire.
struct ActionData {
  NativeMenu* menu;
  std::string id;
  bool predefined;
  menu::Predefined which;
};

// Predefined items are named by this table, not by their id. An entry missing here would leave its
// action with an empty name.
constexpr std::pair<menu::Predefined, const char*> PREDEFINED_NAMES[] = {
    {menu::Predefined::about, "about"},           {menu::Predefined::hide, "hide"},
    {menu::Predefined::hide_others, "hide_others"}, {menu::Predefined::show_all, "show_all"},
    {menu::Predefined::quit, "quit"},             {menu::Predefined::close_window, "close_window"},
    {menu::Predefined::minimize, "minimize"},     {menu::Predefined::fullscreen, "fullscreen"},
};

// Falls back to the first window in the list when GTK reports none as active. The result is null
// when the application has no window, so callers must check it.
GtkWindow* active_window(GtkApplication* app) {
  if (GtkWindow* w = gtk_application_get_active_window(app)) return w;
  GList* windows = gtk_application_get_windows(app);
  return windows ? GTK_WINDOW(windows->data) : nullptr;
}

}  // namespace

// Converts "CmdOrCtrl+Shift+S" into GTK's "<Control><Shift>s". Parts that are not modifiers are
// taken as the key, the last one winning; without a key the result is empty, meaning no shortcut.
std::string gtk_accelerator(std::string_view accelerator) {
  std::string out, key;
  size_t start = 0;
  while (start <= accelerator.size()) {
    size_t end = accelerator.find('+', start);
    // A trailing "+" would be the key itself.
    if (end == start && end + 1 == accelerator.size()) end = accelerator.size();
    if (end == std::string_view::npos) end = accelerator.size();
    std::string_view part = accelerator.substr(start, end - start);
    start = end + 1;
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
      out += "<Control>";
    else if (part == "Shift")
      out += "<Shift>";
    else if (part == "Alt" || part == "Option")
      out += "<Alt>";
    else
      key = std::string(part);
    if (end == accelerator.size()) break;
  }
  if (key.empty()) return {};
  // GTK expects key names for punctuation, not the characters themselves.
  static const std::pair<const char*, const char*> NAMED[] = {
      {"?", "question"}, {".", "period"}, {",", "comma"}, {"/", "slash"}, {"-", "minus"}, {"=", "equal"}, {"+", "plus"},
  };
  for (auto [c, name] : NAMED)
    if (key == c) return out + name;
  // Only single characters are lowered; names such as "F11" must keep their case.
  if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return out + key;
}

// The link between the actions and the bar: install_actions() registers under this name, and
// build() refers to it with "app." in front. Custom ids therefore have to be unique among the
// items and must not equal a predefined name.
std::string action_name(const menu::Item& item) {
  if (item.kind == menu::Item::Kind::custom) return item.id;
  for (auto [p, name] : PREDEFINED_NAMES)
    if (p == item.predefined) return name;
  return {};
}

// Items without a case, such as about and show_all, get an empty string, which install_actions()
// turns into an empty shortcut list.
std::string predefined_accelerator(menu::Predefined p) {
  switch (p) {
    case menu::Predefined::hide: return "<Control>h";
    case menu::Predefined::hide_others: return "<Control><Alt>h";
    case menu::Predefined::quit: return "<Control>q";
    case menu::Predefined::close_window: return "<Control>w";
    case menu::Predefined::minimize: return "<Control>m";
    case menu::Predefined::fullscreen: return "F11";
    default: return {};
  }
}

NativeMenu::NativeMenu(GtkApplication* app, AppHandle& events, std::function<bool()> has_main,
                       std::string project_page_url)
    : app_(app), events_(events), has_main_(std::move(has_main)), project_page_url_(std::move(project_page_url)) {}

// Releases the menu's own reference to the bar model; it is null if build() never succeeded.
NativeMenu::~NativeMenu() {
  if (current_) g_object_unref(current_);
}

void NativeMenu::install_actions() {
  // The ids are the same in both languages: one action per item, once.
  for (const auto& submenu : menu::model("de")) {
    for (const auto& item : submenu.items) {
      if (item.kind == menu::Item::Kind::separator) continue;
      std::string name = action_name(item);
      GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
      // Freed by the notify function passed below, when the signal connection goes away together
      // with its action, not by this class.
      auto* data = new ActionData{this, item.id, item.kind == menu::Item::Kind::predefined, item.predefined};
      g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                              auto* a = static_cast<ActionData*>(p);
                              if (a->predefined) a->menu->predefined(a->which);
                              else a->menu->on_activate(a->id);
                            }),
                            data, [](gpointer p, GClosure*) { delete static_cast<ActionData*>(p); }, GConnectFlags{});
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
      // The action map holds its own reference, so the one from creation is given up.
      g_object_unref(action);
      std::string accel = item.kind == menu::Item::Kind::custom ? gtk_accelerator(item.accelerator)
                                                                : predefined_accelerator(item.predefined);
      std::string detailed = "app." + name;
      // GTK wants a null-terminated list. The pointer into accel only has to last for the call
      // below.
      const char* accels[] = {accel.c_str(), nullptr};
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(app_, detailed.c_str(), accel.empty() ? none : accels);
    }
  }
}

// Can be called again at any time after registration, and is on each language switch. Setting a
// menu bar needs a registered application, hence the check first.
Status NativeMenu::build(std::string_view lang) {
  if (!app_ || !g_application_get_is_registered(G_APPLICATION(app_)))
    return fail("the application is not running, so it has no menu bar");
  // One menu bar model for the application's life, refilled in place: a window
  // shown already keeps the model it was given, and follows only changes of it.
  bool first = current_ == nullptr;
  if (first) current_ = G_MENU_MODEL(g_menu_new());
  GMenu* bar = G_MENU(current_);
  g_menu_remove_all(bar);
  for (const auto& submenu : menu::model(lang)) {
    GMenu* sub = g_menu_new();
    // GTK draws separators between sections, so items collect in a section that is closed at each
    // separator and once more after the loop. Items A, separator, B give two sections with one
    // item each.
    GMenu* section = g_menu_new();
    for (const auto& item : submenu.items) {
      if (item.kind == menu::Item::Kind::separator) {
        g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
        // Appending took a reference, so this one is dropped and the variable is free for the next
        // section.
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      std::string detailed = "app." + action_name(item);
      g_menu_append(section, item.label.c_str(), detailed.c_str());
    }
    g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  if (first) gtk_application_set_menubar(app_, current_);
  // Remembered for the about dialog, which is created on demand. Whatever is not recognised as
  // English counts as German.
  lang_ = menu::is_english(lang) ? "en" : "de";
  return {};
}

// Custom items do nothing while has_main_ reports false, language switches included. For a switch
// the bar is rebuilt before the event goes out, so the menu already shows the new language when
// the pages hear of it.
void NativeMenu::on_activate(std::string_view id) {
  if (!has_main_()) return;
  switch (menu::action_for(id)) {
    case menu::Action::emit:
      (void)events_.emit("menu-action", Json(std::string(id)));
      break;
    case menu::Action::switch_to_german:
      (void)build("de");
      (void)events_.emit("menu-action", Json("lang_de"));
      break;
    case menu::Action::switch_to_english:
      (void)build("en");
      (void)events_.emit("menu-action", Json("lang_en"));
      break;
    case menu::Action::open_project_page: {
      // The system's `open` hands the address to the default browser; GLib reaps it.
      std::string url = project_page_url_;
      // argv needs writable strings, hence the local copy of the address. It is passed as a single
      // argument without a shell, so characters such as "&" keep their plain meaning.
      char* argv[] = {const_cast<char*>("open"), url.data(), nullptr};
      g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
      break;
    }
    case menu::Action::none:
      break;
  }
}

// Unlike on_activate(), this does not ask has_main_; the cases that need a window test for one
// themselves.
void NativeMenu::predefined(menu::Predefined p) {
  GtkWindow* active = active_window(app_);
  // The list belongs to GTK and must not be freed here.
  GList* windows = gtk_application_get_windows(app_);
  switch (p) {
    case menu::Predefined::about: {
      menu::AboutData about = menu::about(lang_);
      GtkWidget* dialog = gtk_about_dialog_new();
      GtkAboutDialog* d = GTK_ABOUT_DIALOG(dialog);
      gtk_about_dialog_set_program_name(d, about.name.c_str());
      gtk_about_dialog_set_version(d, about.version.c_str());
      gtk_about_dialog_set_comments(d, about.comments.c_str());
      gtk_about_dialog_set_copyright(d, about.copyright.c_str());
      gtk_about_dialog_set_website(d, about.website.c_str());
      gtk_about_dialog_set_logo_icon_name(d, nullptr);
      if (active) gtk_window_set_transient_for(GTK_WINDOW(dialog), active);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      // The handler receives the dialog as its first argument, so closing it destroys it without a
      // callback of our own.
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
      break;
    }
    case menu::Predefined::hide:
      for (GList* l = windows; l; l = l->next) gtk_window_iconify(GTK_WINDOW(l->data));
      break;
    case menu::Predefined::hide_others:
      // Other applications are not ours to hide; bring ours to the front instead.
      if (active) gtk_window_present(active);
      break;
    case menu::Predefined::show_all:
      for (GList* l = windows; l; l = l->next) {
        gtk_window_deiconify(GTK_WINDOW(l->data));
        gtk_window_present(GTK_WINDOW(l->data));
      }
      break;
    case menu::Predefined::quit:
      // Ends the main loop directly, without sending the windows a close request.
      g_application_quit(G_APPLICATION(app_));
      break;
    case menu::Predefined::close_window:
      // Acts like the window's close button: a delete-event handler can still refuse.
      if (active) gtk_window_close(active);
      break;
    case menu::Predefined::minimize:
      if (active) gtk_window_iconify(active);
      break;
    case menu::Predefined::fullscreen:
      if (active) {
        // Asks GDK for the actual state, so a change made by the window manager is respected. A
        // window not yet realized has no GdkWindow and counts as not fullscreen.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(active));
        bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
        if (full) gtk_window_unfullscreen(active);
        else gtk_window_fullscreen(active);
      }
      break;
  }
}

}  // namespace shell
