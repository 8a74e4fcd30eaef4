#include "gtk_dialogs.h"

#include <gtk/gtk.h>

namespace kelvane::gtk_plugin {

namespace {

constexpr char kFolderTitle[] = "Choose the shared folder for the Kelvane Overlay profiles";

// The program has no window of its own, so its dialogs have no parent to
// come up with: keep them above the others and ask for the focus.
void bringToFront(GtkWindow* window) {
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_urgency_hint(window, TRUE);
  gtk_window_present(window);
}

// The native chooser is not a widget; without a desktop portal it shows a
// plain GTK dialog, found among the toplevels once shown.
void bringChooserToFront() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* node = toplevels; node != nullptr; node = node->next) {
    auto* window = static_cast<GtkWidget*>(node->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window)) {
      bringToFront(GTK_WINDOW(window));
    }
  }
  g_list_free(toplevels);
}

struct ChooserRun {
  GMainLoop* loop;
  gint response = GTK_RESPONSE_NONE;
};

void onChooserResponse(GtkNativeDialog*, gint response, gpointer data) {
  auto* run = static_cast<ChooserRun*>(data);
  run->response = response;
  g_main_loop_quit(run->loop);
}

}  // namespace

namespace {

gint runMessage(GtkThread& thread, GtkMessageType type, GtkButtonsType buttons,
                const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (buttons == GTK_BUTTONS_OK_CANCEL)
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  bringToFront(GTK_WINDOW(dialog));
  const int token = thread.openDialog(
      [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  thread.closeDialog(token);
  gtk_widget_destroy(dialog);
  return response;
}

}  // namespace

void showAlert(GtkThread& thread, const std::string& title, const std::string& text) {
  (void)runMessage(thread, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, text);
}

bool showQuestion(GtkThread& thread, const std::string& title, const std::string& text) {
  return runMessage(thread, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL, title, text) ==
         GTK_RESPONSE_OK;
}

std::pair<std::string, bool> chooseFolder(GtkThread& thread, const std::string& current) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      kFolderTitle, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose", nullptr);
  auto* native = GTK_NATIVE_DIALOG(chooser);
  gtk_native_dialog_set_modal(native, TRUE);
  if (!current.empty() && g_file_test(current.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), current.c_str());
  }
  // Its own loop rather than gtk_native_dialog_run, to raise the dialog
  // once it is shown.
  ChooserRun run{g_main_loop_new(nullptr, FALSE)};
  const gulong handler =
      g_signal_connect(chooser, "response", G_CALLBACK(&onChooserResponse), &run);
  const int token = thread.openDialog([native, &run] {
    gtk_native_dialog_hide(native);
    g_main_loop_quit(run.loop);
  });
  gtk_native_dialog_show(native);
  bringChooserToFront();
  g_main_loop_run(run.loop);
  thread.closeDialog(token);
  g_signal_handler_disconnect(chooser, handler);
  gtk_native_dialog_hide(native);
  g_main_loop_unref(run.loop);

  std::pair<std::string, bool> result{"", false};
  if (run.response == GTK_RESPONSE_ACCEPT) {
    // Only a local folder has a file name; a remote location has none.
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      result = {path, true};
      g_free(path);
    }
  }
  g_object_unref(chooser);
  return result;
}

}  // namespace kelvane::gtk_plugin
