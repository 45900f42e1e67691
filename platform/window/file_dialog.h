// The open-file dialog's memory of folders and its file patterns. Window thread only.
#pragma once

#include <string>

namespace win {

// A glob that matches its letters in either case ("*.av" gives "*.[aA][vV]"): GTK's
// patterns are case-sensitive, and cards formatted on FAT name their files CH01.AV.
std::string case_insensitive_glob(const std::string& pattern);

// The recording now open (from the dialog, the command line or a drop): the dialog
// opens in its folder.
void file_dialog_set_current(const std::string& recording_path);

// Where the dialog opens: the current recording's folder when it still exists, else
// the last folder the dialog was left in (kept across runs in the state file), else
// the home folder; never the "Recent" view.
std::string file_dialog_start_folder();

// Records the folder the dialog was left in, in memory and in the state file.
void file_dialog_remember_folder(const std::string& folder);

// $XDG_STATE_HOME/pelmar/open-folder (else ~/.local/state/pelmar/open-folder); tests
// point it elsewhere, "" keeps nothing on disk. Forgets the current recording.
void file_dialog_set_state_file(const std::string& path);

}  // namespace win
