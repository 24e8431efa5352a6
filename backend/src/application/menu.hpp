#pragma once
// The native menu bar as data: five submenus in German or English, with the ids that
// the page receives in "menu-action" events. The shell turns the model into its
// platform's menus; the model and the rules for activations live here.
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"

namespace menu {

// The platform's standard actions, shown with the label given here.
enum class Predefined { about, hide, hide_others, show_all, quit, close_window, minimize, fullscreen };

struct Item {
  enum class Kind { custom, predefined, separator };
  Kind kind = Kind::separator;
  std::string id;           // custom items: the id sent to the page
  Predefined predefined{};  // predefined items
  std::string label;
  std::string accelerator;  // "CmdOrCtrl+Shift+B"; empty: none (custom) or the platform's (predefined)
};

struct Submenu {
  std::string title;
  std::vector<Item> items;
};

struct AboutData {
  std::string name, version, comments, copyright, website;
};

// "en" (exactly) selects English; every other text German.
bool is_english(std::string_view lang);

std::vector<Submenu> model(std::string_view lang);
AboutData about(std::string_view lang);

// What an activation of the item `id` does.
enum class Action { none, emit, switch_to_german, switch_to_english, open_project_page };
Action action_for(std::string_view id);

// Command "set_menu_language": {lang} -> null, or the shell's menu error.
Result<Json> set_menu_language_command(AppHandle& app, const Args& args);

}  // namespace menu
