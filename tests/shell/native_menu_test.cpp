/*
 * Checks the GTK menu bar that NativeMenu builds and what happens when its items are activated.
 * One registered GtkApplication serves the whole suite; each test puts a new NativeMenu on it,
 * installs the actions and builds the German bar. The tests then either turn the installed menu
 * model into text and compare it with the tables below, or activate actions by id and look at the
 * events that arrived in Events. Some go further and look at the widgets of a shown window, at a
 * started program or at the about dialog.
 */
#include "native_menu.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Records events and, with each, the title of the File menu at that moment.
class Events : public AppHandle {
 public:
  Status emit(std::string_view event, const Json& payload) override {
    // The title is read during the call and not afterwards, which is how a test can tell whether
    // the menu was rebuilt before or after the event. With no function set, the title is empty.
    seen.push_back({std::string(event), payload, file_title ? file_title() : ""});
    return {};
  }
  // This call and the next leave no trace in `seen`.
  Status restart() override { return {}; }
  Status set_menu_language(std::string_view) override { return {}; }
  struct Seen {
    std::string event;
    Json payload;
    std::string file_menu;
  };
  std::vector<Seen> seen;
  std::function<std::string()> file_title;
};

// GLib hands out a copy of the string, which has to be freed here. An item without a label leaves
// the pointer null and gives an empty string; the index has to be in range.
std::string label_of(GMenuModel* model, int i) {
  gchar* label = nullptr;
  g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

// Sends an accelerator through GTK's parser and back, so that two spellings of the same keys
// compare equal whatever names and order GTK prefers for the modifiers.
std::string normalised(const std::string& accel) {
  if (accel.empty()) return "";
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &key, &mods);
  // GTK reports a text it cannot parse as key 0. The prefix keeps such an entry apart from an item
  // that has no accelerator.
  if (key == 0) return "unparsable:" + accel;
  gchar* name = gtk_accelerator_name(key, mods);
  std::string out = name;
  g_free(name);
  return out;
}

// One line per entry: "[title]" for a submenu, "---" between sections, and
// "action | label | accelerator" for an item.
std::string dump(GtkApplication* app, GMenuModel* bar) {
  std::ostringstream o;
  for (int s = 0; s < g_menu_model_get_n_items(bar); ++s) {
    o << "[" << label_of(bar, s) << "]\n";
    // Each link comes with a reference of its own, released at the end of its loop. The walk
    // expects three levels, bar, submenu and section, with the items inside the sections.
    GMenuModel* sub = g_menu_model_get_item_link(bar, s, G_MENU_LINK_SUBMENU);
    for (int k = 0; k < g_menu_model_get_n_items(sub); ++k) {
      if (k > 0) o << "---\n";
      GMenuModel* section = g_menu_model_get_item_link(sub, k, G_MENU_LINK_SECTION);
      for (int i = 0; i < g_menu_model_get_n_items(section); ++i) {
        gchar* action = nullptr;
        g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
        // Accelerators are not part of the menu model; the application keeps them per action. The
        // result is a list ended by null, so a null first element means that the item has none.
        gchar** accels = gtk_application_get_accels_for_action(app, action);
        // Cuts the four characters "app." from the action name, which leaves the id that activate
        // takes.
        o << (std::string(action).substr(4)) << " | " << label_of(section, i) << " | "
          << normalised(accels[0] ? accels[0] : "") << "\n";
        g_strfreev(accels);
        g_free(action);
      }
      g_object_unref(section);
    }
    g_object_unref(sub);
  }
  return o.str();
}

// Brings the accelerators of a hand-written table into the same form as dump does, so the two
// texts can be compared as a whole.
std::string expected(const std::string& text) {
  std::istringstream in(text);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    // Takes the last separator, since the label stands between two of them; bar + 3 is the
    // position just after " | ". Lines such as "[File]" and "---" have no separator and pass
    // unchanged.
    auto bar = line.rfind(" | ");
    if (bar != std::string::npos) line = line.substr(0, bar + 3) + normalised(line.substr(bar + 3));
    out << line << "\n";
  }
  return out.str();
}

// The blank at the end of lines without an accelerator matters. Without it, expected would find
// the separator before the label instead and try to parse the label as an accelerator, so an
// editor that strips trailing blanks breaks the comparison.
const char* GERMAN = R"([Quelmor to USB]
about | Über Quelmor to USB | 
---
hide | Quelmor to USB ausblenden | <Control>h
hide_others | Andere ausblenden | <Control><Alt>h
show_all | Alle einblenden | 
---
quit | Quelmor to USB beenden | <Control>q
[Ablage]
select_iso | ISO-Datei öffnen... | <Control>o
select_destination | Speicherort wählen... | <Control>s
---
refresh | USB-Geräte aktualisieren | <Control>r
---
close_window | Fenster schließen | <Control>w
[Aktion]
tab_burn | ISO → USB | <Control>1
tab_backup | USB → ISO | <Control>2
tab_diagnose | USB Diagnose | <Control>3
tab_tools | USB Tools | <Control>4
tab_forensic | Forensik-Analyse | <Control>5
---
start_burn | ISO auf USB brennen | <Control>b
start_backup | USB sichern | <Control><Shift>b
start_diagnose | Diagnose starten | <Control>d
---
cancel_action | Vorgang abbrechen | <Control>period
[Fenster]
minimize | Im Dock ablegen | <Control>m
fullscreen | Vollbild | F11
---
theme_dark | 🌙 Dunkles Design | <Control><Shift>d
theme_light | ☀️ Helles Design | <Control><Shift>l
[Hilfe]
help | Hilfe | <Control>question
check_updates | Nach Updates suchen… | 
---
github | GitHub | 
---
lang_de | 🇩🇪 Deutsch | 
lang_en | 🇬🇧 English | 
)";

// Has the same actions, accelerators and order as the German table; the labels are what a change
// of language alters. The trailing blanks count here too.
const char* ENGLISH = R"([Quelmor to USB]
about | About Quelmor to USB | 
---
hide | Hide Quelmor to USB | <Control>h
hide_others | Hide Others | <Control><Alt>h
show_all | Show All | 
---
quit | Quit Quelmor to USB | <Control>q
[File]
select_iso | Open ISO File... | <Control>o
select_destination | Choose Destination... | <Control>s
---
refresh | Refresh USB Devices | <Control>r
---
close_window | Close Window | <Control>w
[Action]
tab_burn | ISO → USB | <Control>1
tab_backup | USB → ISO | <Control>2
tab_diagnose | USB Diagnostic | <Control>3
tab_tools | USB Tools | <Control>4
tab_forensic | Forensic Analysis | <Control>5
---
start_burn | Quelmor to USB | <Control>b
start_backup | Backup USB | <Control><Shift>b
start_diagnose | Start Diagnostic | <Control>d
---
cancel_action | Cancel Operation | <Control>period
[Window]
minimize | Minimize | <Control>m
fullscreen | Fullscreen | F11
---
theme_dark | 🌙 Dark Mode | <Control><Shift>d
theme_light | ☀️ Light Mode | <Control><Shift>l
[Help]
help | Help | <Control>question
check_updates | Check for Updates… | 
---
github | GitHub | 
---
lang_de | 🇩🇪 Deutsch | 
lang_en | 🇬🇧 English | 
)";

class NativeMenuTest : public ::testing::Test {
 protected:
  // One application per process: GTK starts up once.
  static void SetUpTestSuite() {
    // No application id and the non-unique flag keep this process from handing its activations to
    // another running instance.
    app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    // Registering runs the startup of the application, which initialises GTK and so needs a
    // display.
    ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr));
  }
  void SetUp() override {
    // The function reads the flag at each call, so a test can take the main window away after the
    // menu has been built.
    menu = std::make_unique<shell::NativeMenu>(app, events, [this] { return main_exists; },
                                               "https://example.org/quelmor");
    // Item 0 is the application's own menu and item 1 the File menu. The bar is fetched on each
    // call, so a rebuilt one is seen.
    events.file_title = [this] { return label_of(gtk_application_get_menubar(app), 1); };
    menu->install_actions();
    ASSERT_TRUE(menu->build("de"));
  }
  void TearDown() override { menu.reset(); }
  // Goes straight to the action by its id, without a menu widget or a key press.
  void activate(const std::string& id) { g_action_group_activate_action(G_ACTION_GROUP(app), id.c_str(), nullptr); }
  std::string installed() { return dump(app, gtk_application_get_menubar(app)); }

  static inline GtkApplication* app = nullptr;
  Events events;
  bool main_exists = true;
  std::unique_ptr<shell::NativeMenu> menu;
};

TEST_F(NativeMenuTest, TheInstalledBarMatchesTheGermanAndEnglishTables) {
  EXPECT_EQ(installed(), expected(GERMAN));
  ASSERT_TRUE(menu->build("en"));
  EXPECT_EQ(installed(), expected(ENGLISH));
  // Of the languages tried here, just the exact text "en" gives English: "EN", "en-US" and an
  // empty text all fall back to German.
  for (auto lang : {"de", "EN", "en-US", "", "fr"}) {
    ASSERT_TRUE(menu->build(lang));
    EXPECT_EQ(installed(), expected(GERMAN)) << lang;
  }
}

// The top-level labels of the menu bar a shown window draws.
std::vector<std::string> drawn_bar(GtkWidget* window) {
  std::vector<std::string> labels;
  GtkWidget* bar = nullptr;
  // The menu bar is an internal child of the application window. gtk_container_forall visits
  // internal children, while gtk_container_get_children would leave it out. The lambda captures
  // nothing so that it can serve as a C callback, and it hands the result back through its second
  // argument.
  gtk_container_forall(GTK_CONTAINER(window), [](GtkWidget* w, gpointer out) {
    if (GTK_IS_MENU_BAR(w)) *static_cast<GtkWidget**>(out) = w;
  }, &bar);
  // An empty list means that the window draws no menu bar.
  if (!bar) return labels;
  GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* l = items; l; l = l->next)
    if (GTK_IS_MENU_ITEM(l->data)) labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
  // Frees the list alone; the items still belong to the bar.
  g_list_free(items);
  return labels;
}

// The main loop is run until it is idle before each look at the window, so that the widgets have
// caught up with the menu model. The same window is examined twice, which shows that a window need
// not be opened again after a change of language.
TEST_F(NativeMenuTest, AWindowShownAlreadyDrawsTheNewLanguage) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_EQ(drawn_bar(window), (std::vector<std::string>{"Quelmor to USB", "Ablage", "Aktion", "Fenster", "Hilfe"}));
  ASSERT_TRUE(menu->build("en"));
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_EQ(drawn_bar(window), (std::vector<std::string>{"Quelmor to USB", "File", "Action", "Window", "Help"}));
  gtk_widget_destroy(window);
}

TEST_F(NativeMenuTest, LabelsKeepTheirExactCharacters) {
  ASSERT_TRUE(menu->build("en"));
  std::string bar = installed();
  // The characters are written as bytes because the variation selector is invisible in an editor
  // and easily lost. The blank after \x8F also ends the escape, which would otherwise swallow
  // following hexadecimal digits.
  EXPECT_NE(bar.find("\xE2\x98\x80\xEF\xB8\x8F Light Mode"), std::string::npos);  // sun + variation selector 16
  EXPECT_NE(bar.find("Check for Updates\xE2\x80\xA6"), std::string::npos);       // one-character ellipsis
  EXPECT_NE(bar.find("Open ISO File..."), std::string::npos);                    // three full stops
}

TEST_F(NativeMenuTest, EachForwardedItemEmitsItsIdAndPredefinedItemsEmitNothing) {
  const std::vector<std::string> forwarded = {
      "select_iso", "select_destination", "refresh",     "tab_burn",   "tab_backup",   "tab_diagnose",
      "tab_tools",  "tab_forensic",       "start_burn",  "start_backup", "start_diagnose", "cancel_action",
      "theme_dark", "theme_light",        "help",        "check_updates"};
  for (const auto& id : forwarded) activate(id);
  activate("hide_others");
  activate("show_all");
  // The two predefined items were activated last, so an event from either would make the count
  // larger than the list.
  ASSERT_EQ(events.seen.size(), forwarded.size());
  for (size_t i = 0; i < forwarded.size(); ++i) {
    EXPECT_EQ(events.seen[i].event, "menu-action");
    EXPECT_EQ(events.seen[i].payload, Json(forwarded[i]));
  }
}

TEST_F(NativeMenuTest, LanguageItemsRebuildTheMenuBeforeThePageHears) {
  // The bar starts in German, so both activations really change the language and each event can
  // show the title of the new menu.
  activate("lang_en");
  activate("lang_de");
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[0].payload, Json("lang_en"));
  EXPECT_EQ(events.seen[0].file_menu, "File");
  EXPECT_EQ(events.seen[1].payload, Json("lang_de"));
  EXPECT_EQ(events.seen[1].file_menu, "Ablage");
}

TEST_F(NativeMenuTest, TheProjectPageItemRunsOpenAndEmitsNothing) {
  auto dir = std::filesystem::temp_directory_path() / ("quelmor-open-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto record = dir / "args";
  {
    std::ofstream script(dir / "open");
    // Writes to a temporary name and renames it when complete. The test waits for the final name
    // to appear and so cannot read a half-written file.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record.string() << ".tmp && mv " << record.string() << ".tmp "
           << record.string() << "\n";
  }
  std::filesystem::permissions(dir / "open", std::filesystem::perms::owner_all);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // The scratch folder goes first in PATH so that this "open" is found before an installed one.
  // The old value comes back right after the activation, so the program has to be looked up during
  // that call.
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  activate("github");
  setenv("PATH", old_path.c_str(), 1);
  // The limit is generous for a slow machine; the loop ends as soon as the file is there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(record);
  std::string args((std::istreambuf_iterator<char>(in)), {});
  // One line means one argument: the address reaches the program whole and with nothing beside it.
  EXPECT_EQ(args, "https://example.org/quelmor\n");
  EXPECT_TRUE(events.seen.empty());
  std::filesystem::remove_all(dir);
}

TEST_F(NativeMenuTest, WithoutTheMainWindowCustomItemsDoNothing) {
  main_exists = false;
  // Covers an ordinary item, a language item and the help item. The language item has two effects
  // to suppress, the event and the rebuilt menu.
  for (auto id : {"tab_burn", "lang_en", "help"}) activate(id);
  EXPECT_TRUE(events.seen.empty());
  EXPECT_EQ(label_of(gtk_application_get_menubar(app), 1), "Ablage");  // no language switch either
}

TEST_F(NativeMenuTest, AboutShowsVersionAndCreditsAndTellsThePageNothing) {
  ASSERT_TRUE(menu->build("en"));
  activate("about");
  EXPECT_TRUE(events.seen.empty());
  // Activating the action returns no dialog, so it is looked up among the top-level windows of the
  // process.
  GtkAboutDialog* about = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    if (GTK_IS_ABOUT_DIALOG(l->data)) about = GTK_ABOUT_DIALOG(l->data);
  g_list_free(windows);
  ASSERT_NE(about, nullptr);
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Quelmor to USB");
  EXPECT_STREQ(gtk_about_dialog_get_version(about), "1.4.18");
  EXPECT_STREQ(gtk_about_dialog_get_comments(about), "Quelmor to USB & Backup USB");
  // The process and its windows are shared by the suite; a dialog left open would still be there
  // for later tests.
  gtk_widget_destroy(GTK_WIDGET(about));
}

// Letters become lower case because Shift is written as its own modifier, and punctuation becomes
// GDK's name for the key. In "CmdOrCtrl++" the first plus separates and the second is the key.
TEST(GtkAccelerator, TheMenuNotationBecomesGtks) {
  EXPECT_EQ(shell::gtk_accelerator("CmdOrCtrl+O"), "<Control>o");
  EXPECT_EQ(shell::gtk_accelerator("CmdOrCtrl+Shift+B"), "<Control><Shift>b");
  EXPECT_EQ(shell::gtk_accelerator("CmdOrCtrl+?"), "<Control>question");
  EXPECT_EQ(shell::gtk_accelerator("CmdOrCtrl+."), "<Control>period");
  EXPECT_EQ(shell::gtk_accelerator("CmdOrCtrl+1"), "<Control>1");
  EXPECT_EQ(shell::gtk_accelerator("CmdOrCtrl++"), "<Control>plus");
  // Items without a shortcut keep an empty text.
  EXPECT_EQ(shell::gtk_accelerator(""), "");
}

}  // namespace
