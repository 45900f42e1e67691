/*
 * Runs the GTK message, text, open and save dialogs, and keeps the folder memory that decides
 * where the file choosers start. Both choosers ask file_dialog_start_folder for their folder; the
 * open dialog then feeds its result back through file_dialog_set_current and
 * file_dialog_remember_folder, while the save dialog leaves that memory alone. The memory is one
 * static Folders object, used without a lock, and its last folder is also written to a small state
 * file. Each dialog checks gtk_ready first and drains pending GTK events after closing.
 */
#include <gtk/gtk.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/sys/i18n.h"
#include "platform/sys/sys.h"
#include "platform/window/file_dialog.h"
#include "platform/window/sdl_backend.h"

namespace win {

namespace {

// Filter names that callers pass, so that the catalogue carries their translations.
[[maybe_unused]] constexpr const char* kFilterNames[] = {TR_NOOP("Recordings (*.av)")};

// An XDG_STATE_HOME that is unset or not absolute is ignored in favour of the home folder. With no
// home folder either, base is just "/.local/state" and the result is empty, which turns off saving
// to disk.
std::string default_state_file() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base = state && state[0] == '/' ? std::string(state) : sys::home_dir() + "/.local/state";
    if (base.empty() || base == "/.local/state") return {};
    return base + "/pelmar/open-folder";
}

struct Folders {
    bool loaded = false;
    std::string state_file = default_state_file();
    std::string current;  // folder of the recording now open
    std::string last;     // folder the dialog was last left in
};

// Reads the state file on first use; loaded is set whether or not the file opens, so a missing
// file leaves last empty and is not tried again.
Folders& folders() {
    static Folders f;
    if (!f.loaded) {
        f.loaded = true;
        std::ifstream in(f.state_file);
        std::getline(in, f.last);
    }
    return f;
}

// The path is made absolute first, so a bare name still has a folder: "CH01.AV" with /data as the
// working directory gives "/data".
std::string parent_folder(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return {};
    return p.parent_path().string();
}

}  // namespace

std::string case_insensitive_glob(const std::string& pattern) {
    std::string out;
    for (char c : pattern) {
        // std::isalpha and its relatives are undefined for negative values other than EOF, which a
        // plain char can hold for UTF-8 bytes.
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

void file_dialog_set_current(const std::string& recording_path) {
    folders().current = recording_path.empty() ? std::string() : parent_folder(recording_path);
}

std::string file_dialog_start_folder() {
    const Folders& f = folders();
    if (!f.current.empty() && sys::is_directory(f.current)) return f.current;
    if (!f.last.empty() && f.last[0] == '/' && sys::is_directory(f.last)) return f.last;
    return sys::home_dir();
}

void file_dialog_remember_folder(const std::string& folder) {
    Folders& f = folders();
    // An unchanged folder costs no disk write. A new one is kept in memory before the file is
    // tried, so a failed write loses it for the next run but not for this one.
    if (folder.empty() || folder == f.last) return;
    f.last = folder;
    if (f.state_file.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(f.state_file).parent_path(), ec);
    const std::string tmp = f.state_file + ".new";
    {
        // The inner scope closes the stream, and so flushes it, before the rename. The temporary
        // file sits beside the state file because a rename cannot cross file systems.
        std::ofstream out(tmp, std::ios::trunc);
        out << folder << '\n';
        if (!out) return;
    }
    std::filesystem::rename(tmp, f.state_file, ec);  // whole or not at all
}

void file_dialog_set_state_file(const std::string& path) {
    Folders& f = folders();
    f.state_file = path;
    f.current.clear();
    // Cleared by hand because std::getline leaves its string untouched when the stream failed to
    // open, and the old folder would survive.
    f.last.clear();
    std::ifstream in(path);
    std::getline(in, f.last);
}

namespace {
// gtk_dialog_run's own loop has ended by the time a dialog is destroyed, so work such as taking it
// off the screen may still be queued; this handles what is pending and returns without blocking.
void drain_gtk() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}
}  // namespace

namespace {
// Tries GTK once and keeps the outcome, with -1 meaning not tried yet. gtk_init_check reports a
// missing display through its result, where gtk_init would end the program.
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
    gtk_file_filter_set_name(filter, tr(filter_name.c_str()));
    gtk_file_filter_add_pattern(filter, case_insensitive_glob(pattern).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter; the first one is selected
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, tr("All files"));
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // An explicit folder keeps the chooser out of its "Recent" view.
    gtk_file_chooser_set_current_folder(chooser, file_dialog_start_folder().c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    std::string path;
    const bool accepted = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT;
    if (accepted) {
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
            path = name;
            g_free(name);
        }
    }
    // Runs after a cancel too, so browsing somewhere and backing out still updates the last
    // folder, though an existing folder of the current recording takes precedence at the next
    // start. It must come before the unref, which gives up the chooser.
    if (char* folder = gtk_file_chooser_get_current_folder(chooser)) {
        file_dialog_remember_folder(folder);
        g_free(folder);
    }
    g_object_unref(dlg);
    drain_gtk();
    // the file must exist
    if (!path.empty() && (!sys::path_exists(path) || sys::is_directory(path))) path.clear();
    if (!path.empty()) {
        file_dialog_set_current(path);
        file_dialog_remember_folder(parent_folder(path));
    }
    return path;
}

}  // namespace win

namespace win {

// *ok separates an accepted empty text from a cancel, as both return an empty string.
std::string gtk_ask_text(const std::string& title, const std::string& prompt, const std::string& initial, bool* ok) {
    *ok = false;
    if (!gtk_ready()) return {};
    GtkWidget* dlg = gtk_dialog_new_with_buttons(title.c_str(), nullptr, GTK_DIALOG_MODAL, tr("_Cancel"),
                                                 GTK_RESPONSE_CANCEL, tr("_Go"), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
    gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dlg));
    gtk_container_set_border_width(GTK_CONTAINER(area), 10);
    gtk_box_set_spacing(GTK_BOX(area), 6);
    GtkWidget* label = gtk_label_new(prompt.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), initial.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);  // Enter goes
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 28);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);
    gtk_widget_show_all(dlg);
    std::string text;
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        // Copied now because the entry owns the returned characters and goes away with the dialog.
        text = gtk_entry_get_text(GTK_ENTRY(entry));
        *ok = true;
    }
    gtk_widget_destroy(dlg);
    drain_gtk();
    return text;
}

}  // namespace win

namespace win {

std::string gtk_save_file_dialog(const std::string& title, const std::string& suggested_name,
                                 const std::vector<std::string>& patterns) {
    if (!gtk_ready()) return {};
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                            tr("_Save"), tr("_Cancel"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    for (const std::string& p : patterns) {
        // Splits "name|glob" at the first bar: "Images|*.png" is shown as "Images" and matches
        // "*.[pP][nN][gG]". Without a bar, the whole string serves as both name and glob.
        const size_t bar = p.find('|');
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, p.substr(0, bar).c_str());
        gtk_file_filter_add_pattern(filter, case_insensitive_glob(bar == std::string::npos ? p : p.substr(bar + 1)).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // the first one added is selected
    }
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, file_dialog_start_folder().c_str());
    gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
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
    return path;
}

}  // namespace win
