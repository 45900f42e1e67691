#include <gtk/gtk.h>

#include "platform/sys/sys.h"
#include "platform/window/sdl_backend.h"

namespace win {

namespace {
void drain_gtk() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}
}  // namespace

namespace {
bool gtk_ready() {
    static int ready = -1;
    if (ready < 0) ready = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    return ready == 1;
}
}  // namespace

bool gtk_message_box(const std::string& text, const std::string& title) {
    if (!gtk_ready()) return false;
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    drain_gtk();
    return true;
}

std::string gtk_open_file_dialog(const std::string& title, const std::string& filter_name,
                                 const std::string& pattern) {
    if (!gtk_ready()) return {};
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                            "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_name.c_str());
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    std::string path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
            path = name;
            g_free(name);
        }
    }
    g_object_unref(dlg);
    drain_gtk();
    // the file must exist
    if (!path.empty() && (!sys::path_exists(path) || sys::is_directory(path))) path.clear();
    return path;
}

}  // namespace win
