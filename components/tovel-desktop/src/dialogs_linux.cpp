/*
 * Shows GTK 3 file choosers and a warning dialog without blocking: each show function returns at
 * once, and the answer reaches the caller's callback later from the GTK main loop. The callback
 * travels in a heap object passed as signal data, which the response handler frees together with
 * the dialog. Both file panels share on_response(), and cancelling reaches the caller as an empty
 * result.
 */
#include <gtk/gtk.h>

#include <memory>

#include "tovel/desktop/dialogs.h"

namespace tovel::desktop {

namespace {

// GTK 3 patterns are case-sensitive: "*.[pP][dD][fF]" matches any case.
std::string any_case_pattern(const std::string& ext) {
  // The extension comes without its dot: "7z" gives "*.7[zZ]". A wildcard character goes into a
  // bracket class of its own so that it stands for itself, as in "a*" to "*.[aA][*]".
  std::string p = "*.";
  // The character must be unsigned, because std::isalpha and its kin are undefined for negative
  // values.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// Owned by the signal connection from the show call until on_response() takes it back.
struct PanelState {
  std::function<void(std::vector<std::string>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership, so the state is freed when the handler returns; this relies on one response
  // per panel.
  std::unique_ptr<PanelState> state(static_cast<PanelState*>(data));
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and each name in it belong to the caller, so the names are copied and freed one by
    // one, then the list.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      chosen.emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  // Drops the reference that gtk_file_chooser_native_new gave. The callback runs after this, so it
  // can open another panel with the old one already released.
  g_object_unref(dialog);
  state->done(std::move(chosen));
}

}  // namespace

void show_open_panel(PanelKind kind, const std::vector<FileFilter>& filters,
                     std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserAction action =
      kind == PanelKind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* panel = gtk_file_chooser_native_new(nullptr, nullptr, action, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel);
  // Just PanelKind::Files allows several choices; the other kinds yield at most one path.
  gtk_file_chooser_set_select_multiple(chooser, kind == PanelKind::Files);
  // Limits the choice to local files, since the result is read as file names rather than URIs.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.label.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  auto* state = new PanelState{std::move(done)};
  g_signal_connect(panel, "response", G_CALLBACK(on_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

void show_save_panel(const std::string& name, const std::string& folder, std::function<void(std::string)> done) {
  GtkFileChooserNative* panel =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  // Adapts the list that on_response() delivers to the single path the caller expects; an empty
  // string means cancelled.
  auto* state = new PanelState{[done = std::move(done)](std::vector<std::string> chosen) {
    done(chosen.empty() ? std::string() : std::move(chosen.front()));
  }};
  g_signal_connect(panel, "response", G_CALLBACK(on_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

void show_warning_confirm(const std::string& title, const std::string& message, const std::string& ok_label,
                          std::function<void(bool)> done) {
  // The text goes through "%s" because GTK reads this argument as a printf format, and a '%' in a
  // title would otherwise be taken as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
  // Enter picks Cancel, so confirming takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* state = new std::function<void(bool)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* cb = static_cast<std::function<void(bool)>*>(data);
                     // The dialog goes away before the callback runs. Closing the window gives a
                     // response other than OK and so counts as a refusal.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*cb)(response == GTK_RESPONSE_OK);
                     // Deleted after the call, since the running function lives in this object.
                     delete cb;
                   }),
                   state);
  gtk_widget_show_all(dialog);
}

}  // namespace tovel::desktop
