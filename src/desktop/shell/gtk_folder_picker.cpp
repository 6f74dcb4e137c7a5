/*
 * Shows a modal GTK dialog for choosing one local folder and returns the choice through the
 * FolderPicker interface. The dialog is parented to the application's active window when there is
 * one.
 */
#include <gtk/gtk.h>

#include "desktop/commands/folder_picker.h"
#include "desktop/shell/gtk_shell.h"

namespace tidora {
namespace {

class GtkFolderPicker final : public FolderPicker {
 public:
  std::optional<std::string> choose_folder(
      const std::string& prompt, const std::optional<std::string>& start_folder) override {
    // Without a running GtkApplication, the dialog has no parent and opens on its own.
    GtkWindow* parent = nullptr;
    if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app)) {
      parent = gtk_application_get_active_window(GTK_APPLICATION(app));
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        prompt.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_show_hidden(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, FALSE);
    if (start_folder) gtk_file_chooser_set_current_folder(chooser, start_folder->c_str());
    // gtk_dialog_run blocks in a nested main loop until the dialog is answered or closed.
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::optional<std::string> chosen;
    // Cancelling or closing the dialog yields no value, while accepting with no filename yields an
    // empty string.
    if (response == GTK_RESPONSE_ACCEPT) {
      char* path = gtk_file_chooser_get_filename(chooser);
      chosen = path ? std::string(path) : std::string();
      g_free(path);
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }
};

}  // namespace

std::shared_ptr<FolderPicker> make_gtk_folder_picker() {
  return std::make_shared<GtkFolderPicker>();
}

}  // namespace tidora
