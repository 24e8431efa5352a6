// File and message dialogs and desktop notifications for the pages.
#include <fmt/format.h>
#include <libnotify/notify.h>

#include "shell_internal.hpp"

namespace shell {
namespace {

// Missing, mistyped and empty values all come back as an empty string, so callers treat empty as
// "not given" and fall back to a default.
std::string text_of(const Json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

// The result is an object whatever the page sent, so callers can use contains() and value() on it
// without checking its type first.
Json options_of(const Json& args) {
  Json o = args.is_object() && args.contains("options") ? args["options"] : Json::object();
  return o.is_object() ? o : Json::object();
}

// "iso" -> "*.[iI][sS][oO]": GTK's patterns are case-sensitive, file names on a Mac are not.
std::string any_case_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    // Letters become a two-case set, and glob characters are bracketed to stand for themselves.
    // "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]". Digits, dots and the bytes of non-ASCII characters
    // pass unchanged.
    if (g_ascii_isalpha(c))
      out += fmt::format("[{}{}]", g_ascii_tolower(c), g_ascii_toupper(c));
    else if (c == '*' || c == '?' || c == '[' || c == ']')
      out += fmt::format("[{}]", c);
    else
      out += c;
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  if (!options.contains("filters") || !options["filters"].is_array()) return;
  for (const Json& f : options["filters"]) {
    if (!f.is_object()) continue;
    // A new filter carries a floating reference that the chooser takes over when the filter is
    // added, so there is nothing to release here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const Json& e : f["extensions"])
        if (e.is_string()) {
          std::string ext = e.get<std::string>();
          // A lone "*" means any file and must skip the conversion, which would turn it into
          // "*.[*]" and match only names ending in a literal ".*".
          gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : any_case_pattern(ext).c_str());
        }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Carries the reply across the time the dialog is open. It lives on the heap because the function
// that shows the dialog returns before the user answers; the response handler takes ownership and
// frees it.
struct DialogJob {
  PluginReply reply;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  Json result;  // null: cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    // The caller owns both the list and its strings. Each name is copied into the JSON array
    // before it is freed, and the list cells go last.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* l = files; l; l = l->next) {
      paths.push_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    // The shape follows the request, not the number of files: with multiple set, one chosen file
    // still gives an array of one, otherwise a plain string.
    if (job->multiple) result = paths;
    else if (!paths.empty()) result = paths[0];
  }
  // Drops the reference that gtk_file_chooser_native_new gave to file_dialog, which keeps the
  // dialog alive until this point.
  g_object_unref(dialog);
  job->reply(result);
}

// Shared by open and save. Saving ignores the directory and multiple options, so it asks for
// exactly one file name. The function returns while the dialog is still showing, and the reply
// comes from on_chooser_response.
void file_dialog(Window& caller, const Json& args, PluginReply reply, bool save) {
  Json o = options_of(args);
  bool directory = !save && o.value("directory", false);
  bool multiple = !save && o.value("multiple", false);
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string title = text_of(o, "title");
  // Null for the title or the button labels makes GTK use its own defaults.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), caller.gtk,
                                                             action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // Exports and logs go wherever the user says: never replace a file unasked.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, o);
  std::string default_path = text_of(o, "defaultPath");
  // An existing folder is simply opened. Otherwise saving splits the path: "/tmp/a.csv" opens
  // "/tmp" and proposes "a.csv", a file that need not exist yet. Opening instead tries to select
  // the named file.
  if (!default_path.empty()) {
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    } else if (save) {
      gchar* dir = g_path_get_dirname(default_path.c_str());
      gchar* base = g_path_get_basename(default_path.c_str());
      // For a bare "a.csv" the directory part would be ".", the working directory of the process,
      // so the folder is then left to GTK.
      if (default_path.find('/') != std::string::npos) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
  }
  auto* job = new DialogJob{std::move(reply), multiple};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void dialog_open(Window& caller, const Json& args, PluginReply reply) { file_dialog(caller, args, std::move(reply), false); }
void dialog_save(Window& caller, const Json& args, PluginReply reply) { file_dialog(caller, args, std::move(reply), true); }

// Information, warning and error messages, and questions with custom button labels.
// Replies true when the user chose OK, false otherwise.
void dialog_message(Window& caller, const Json& args, PluginReply reply) {
  std::string kind = text_of(args, "kind"), buttons = text_of(args, "buttons");
  // A warning or error keeps its type even with two buttons; the question type appears only for
  // "OkCancel" without either kind.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : (buttons == "OkCancel" ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO);
  // The message goes through "%s" so that a percent sign in it, as in "50% done", is shown as text
  // and not read as a format. The buttons are added by hand below to allow custom labels.
  GtkWidget* dialog = gtk_message_dialog_new(caller.gtk, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", text_of(args, "message").c_str());
  std::string title = text_of(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (buttons == "OkCancel") {
    std::string cancel = text_of(args, "cancelLabel");
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.empty() ? "Cancel" : cancel.c_str(), GTK_RESPONSE_CANCEL);
  }
  std::string ok = text_of(args, "okLabel");
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "OK" : ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* job = new DialogJob{std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     // Closing the dialog by other means also arrives here, with a response other
                     // than OK, and so replies false. The dialog is destroyed before the reply,
                     // which the job still holds.
                     std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     job->reply(Json(response == GTK_RESPONSE_OK));
                   }),
                   job);
  gtk_widget_show_all(dialog);
}

// ---- notifications ----

bool notifications_ready() {
  // Starts the library on first use. A failed start is not remembered, so the next call tries
  // again.
  return notify_is_initted() || notify_init(Shell::get().ctx.identity.product_name.c_str());
}

// Desktop notifications on this platform need no per-application permission: they
// are granted whenever the notification library could start.
void is_permission_granted(Window&, const Json&, PluginReply reply) { reply(Json(notifications_ready())); }

// Asks the user nothing; it reports the same state as is_permission_granted, but as a word. It
// also serves permission_state.
void request_permission(Window&, const Json&, PluginReply reply) {
  reply(Json(notifications_ready() ? "granted" : "denied"));
}

void notify(Window&, const Json& args, PluginReply reply) {
  if (!notifications_ready()) return reply(fail("notifications are not available"));
  Json o = options_of(args);
  std::string title = text_of(o, "title"), body = text_of(o, "body");
  // An empty title is passed on as it is, while an empty body becomes null, meaning no body.
  NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    // The message is copied before the error that owns it is freed. The fixed text covers a
    // failure that set no error.
    std::string text = error ? error->message : "the notification could not be shown";
    if (error) g_error_free(error);
    return reply(fail(text));
  }
  reply(Json());
}

}  // namespace

// These names have the form that build_context assembles from service and command, here "dialog"
// and "open". Capability::admits compares them exactly, so a renamed command needs a matching
// grant.
void register_dialog_services(Shell& s) {
  s.register_plugin("plugin:dialog|open", dialog_open);
  s.register_plugin("plugin:dialog|save", dialog_save);
  s.register_plugin("plugin:dialog|message", dialog_message);
}

void register_notification_services(Shell& s) {
  s.register_plugin("plugin:notification|is_permission_granted", is_permission_granted);
  s.register_plugin("plugin:notification|request_permission", request_permission);
  s.register_plugin("plugin:notification|permission_state", request_permission);
  s.register_plugin("plugin:notification|notify", notify);
}

}  // namespace shell
