/*
 * Works out where a user's pictures and state files go, prepares such folders, and removes a file
 * by identity instead of by name alone. The lookups try the environment first and fall back to
 * paths under the home folder. make_directories and directory_write_error answer with 0 or an
 * errno value, so a caller can report the cause. file_id takes the identity from an open stream,
 * and remove_if_same_file later compares it with whatever the path names then.
 */
#include "platform/sys/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/sys/sys.h"

namespace sys {

namespace {

// Gives user_pictures_dir one spelling of the home folder to compare with: "/home/u//" becomes
// "/home/u". The size check leaves a home of "/" as it is.
std::string home_without_trailing_slash() {
    std::string home = home_dir();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

}  // namespace

std::string user_pictures_dir() {
    const std::string home = home_without_trailing_slash();
    std::string found;
    if (const char* env = std::getenv("XDG_PICTURES_DIR"); env && env[0] == '/') {
        found = env;
    } else {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        std::string dirs = config && config[0] == '/' ? std::string(config) + "/user-dirs.dirs"
                                                      : home + "/.config/user-dirs.dirs";
        std::ifstream in(dirs);
        for (std::string line; std::getline(in, line);) {
            size_t start = line.find_first_not_of(" \t");
            // 17 is the length of the name with its equals sign, so a line that starts with '#'
            // does not match.
            if (start == std::string::npos || line.compare(start, 17, "XDG_PICTURES_DIR=") != 0) continue;
            std::string value = line.substr(start + 17);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.pop_back();
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // With home "/home/u", "$HOME/Pics" becomes "/home/u/Pics". "$HOME/" becomes
            // "/home/u/", loses its slash after the loop and then counts as the home folder
            // itself.
            if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
            else if (value.empty() || value.front() != '/') continue;
            found = value;  // the last assignment wins, as in a shell
        }
    }
    while (found.size() > 1 && found.back() == '/') found.pop_back();
    if (found.empty() || found == home) return home + "/Pictures";
    return found;
}

std::string user_state_dir() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') return state;
    std::string home = home_dir();
    if (!home.empty() && home.back() == '/') home.pop_back();
    return home + "/.local/state";
}

int make_directories(const std::string& path) {
    if (path.empty()) return ENOENT;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // The outcome is judged by what is on disk now, not by ec, so a folder that another process
    // made meanwhile counts as success.
    if (is_directory(path)) return 0;
    if (path_exists(path)) return ENOTDIR;
    return ec ? ec.value() : ENOENT;
}

int directory_write_error(const std::string& path) {
    if (!is_directory(path)) return path_exists(path) ? ENOTDIR : ENOENT;
    if (access(path.c_str(), W_OK | X_OK) == 0) return 0;
    return errno ? errno : EACCES;
}

FileId file_id(std::FILE* f) {
    FileId id;
    struct stat st {};
    // The default id has regular false, which makes remove_if_same_file refuse it.
    if (!f || fstat(fileno(f), &st) != 0) return id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.regular = S_ISREG(st.st_mode);
    return id;
}

bool remove_if_same_file(const std::string& path, const FileId& id) {
    struct stat st {};
    // lstat: a symbolic link put in the file's place is not followed.
    if (!id.regular || path.empty() || lstat(path.c_str(), &st) != 0) return false;
    // Inode numbers are unique only within one device, so both must match.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != id.dev ||
        static_cast<uint64_t>(st.st_ino) != id.ino)
        return false;
    return unlink(path.c_str()) == 0;
}

}  // namespace sys
