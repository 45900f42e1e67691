// The user's folders and the few file-system steps around them that the snapshot
// writer and the log need: where pictures and state go (the XDG base-directory and
// user-dirs rules), creating folders with their parents, and removing a file only while
// it is still the one we created.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sys {

// XDG_PICTURES_DIR from the environment when it holds an absolute path, else from
// $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs), as xdg-user-dir
// PICTURES gives it; ~/Pictures when it is unset, empty or $HOME. No trailing '/'.
std::string user_pictures_dir();

// $XDG_STATE_HOME when that holds an absolute path (as it is), else ~/.local/state.
std::string user_state_dir();

// Creates path with its missing parents (mode 0755 less the umask). 0 when path is a
// folder afterwards; otherwise an errno value: ENOTDIR when a file holds the name or a
// parent's, EACCES, ENOENT for an empty path, ...
int make_directories(const std::string& path);

// 0 when path is a folder in which files can be created now; otherwise an errno value
// (ENOENT, ENOTDIR, EACCES, EROFS, ...).
int directory_write_error(const std::string& path);

// Which file an open stream writes to: device and inode; regular is false for a
// device, a FIFO or a stream whose file cannot be asked.
struct FileId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool regular = false;
};
FileId file_id(std::FILE* f);

// Removes path only while it names that regular file itself: never a device, never a
// symbolic link, never another file that has taken the name meanwhile. True when removed.
bool remove_if_same_file(const std::string& path, const FileId& id);

}  // namespace sys
