#pragma once
// The native menu on GTK: a menu bar in the application's windows built from the
// menu model (backend/src/application/menu.hpp), one application action per item,
// and the predefined items mapped to their nearest GTK behaviour.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "application/menu.hpp"
#include "result.hpp"

namespace shell {

// "CmdOrCtrl+Shift+B" -> "<Control><Shift>b"; "CmdOrCtrl+?" -> "<Control>question".
std::string gtk_accelerator(std::string_view accelerator);
// The action of an item, without the "app." prefix.
std::string action_name(const menu::Item& item);
// The accelerator GTK uses for a predefined item; empty for none.
std::string predefined_accelerator(menu::Predefined p);

class NativeMenu {
 public:
  // `events` receives "menu-action"; `has_main` tells whether the main window exists.
  NativeMenu(GtkApplication* app, AppHandle& events, std::function<bool()> has_main, std::string project_page_url);
  ~NativeMenu();

  // Registers the actions and accelerators; once, after the application's start-up.
  void install_actions();
  // Builds the whole bar for the language and installs it in place of the old one.
  Status build(std::string_view lang);
  // The menu event handler: what an activation of `id` does.
  void on_activate(std::string_view id);

  GMenuModel* current() const { return current_; }
  const std::string& language() const { return lang_; }

 private:
  void predefined(menu::Predefined p);

  GtkApplication* app_;
  AppHandle& events_;
  std::function<bool()> has_main_;
  std::string project_page_url_;
  GMenuModel* current_ = nullptr;
  std::string lang_ = "de";
};

}  // namespace shell
