// The user's folders and the file-system steps that snapshots and the log rely on.
#include "platform/sys/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sys/sys.h"

namespace fs = std::filesystem;

namespace {

// Checks the pictures folder lookup, the directory helpers and the guarded file removal of sys
// against a real file system. Each test gets its own folder under /tmp from this fixture, which
// deletes it afterwards. The lookup test redirects the environment into that folder with ScopedEnv
// and rewrites user-dirs.dirs case by case. The other two tests run tables whose rows share that
// folder, so what one row leaves on disk can decide what the next one finds.
class Paths : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pelmar-paths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights come back first, because remove_all cannot delete entries inside a folder
        // its owner may not write. Tests without an "ro" folder only get an error in ec, which is
        // ignored.
        fs::permissions(dir_ + "/ro", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; string literals
    // do. A null value unsets the variable for that time.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) { had_ = true; old_ = old; }
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        // had_ tells a variable that was set to an empty string from one that was not set at all.
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }
private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST_F(Paths, PicturesFolderFollowsUserDirs) {
    ScopedEnv pictures("XDG_PICTURES_DIR", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", dir_.c_str());
    const std::string home = sys::home_dir();
    struct Case { const char* file; std::string want; };
    const Case cases[] = {
        {nullptr, home + "/Pictures"},
        {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home + "/Bilder"},
        {"# comment\nXDG_MUSIC_DIR=\"$HOME/M\"\nXDG_PICTURES_DIR=\"/srv/pics/\"\n", "/srv/pics"},
        {"XDG_PICTURES_DIR=\"/a\"\n  XDG_PICTURES_DIR=\"/b\"\r\n", "/b"},  // the last one wins
        {"XDG_PICTURES_DIR=\"$HOME/\"\n", home + "/Pictures"},  // disabled
        {"XDG_PICTURES_DIR=\"relative\"\n", home + "/Pictures"},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ + "/user-dirs.dirs");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the lookup reads it.
        if (c.file) std::ofstream(dir_ + "/user-dirs.dirs") << c.file;
        EXPECT_EQ(sys::user_pictures_dir(), c.want) << (c.file ? c.file : "no file");
    }
    // The environment wins over the file when it holds an absolute path.
    std::ofstream(dir_ + "/user-dirs.dirs") << "XDG_PICTURES_DIR=\"/b\"\n";
    {
        ScopedEnv env("XDG_PICTURES_DIR", "/srv/env-pics/");
        EXPECT_EQ(sys::user_pictures_dir(), "/srv/env-pics");
    }
    ScopedEnv env("XDG_PICTURES_DIR", "relative");
    EXPECT_EQ(sys::user_pictures_dir(), "/b");
}

TEST_F(Paths, MakeDirectoriesAndWriteCheckGiveTheReason) {
    std::ofstream(dir_ + "/plainfile") << "x";
    const bool root = geteuid() == 0;  // root writes through permissions
    fs::create_directory(dir_ + "/ro");
    fs::permissions(dir_ + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    // Both values are errno codes, 0 for success. The write check runs after the creation attempt
    // and sees its result: for "/ro/x" root creates the folder and gets 0, while another user gets
    // EACCES and then ENOENT, as nothing was made.
    struct Case { std::string path; int make, write; };
    const Case cases[] = {
        {dir_ + "/a/b/c", 0, 0},  // parents included
        {dir_ + "/a/b/c", 0, 0},  // already there
        {dir_ + "/plainfile", ENOTDIR, ENOTDIR},
        {dir_ + "/plainfile/x", ENOTDIR, ENOENT},
        {dir_ + "/ro", 0, root ? 0 : EACCES},
        {dir_ + "/ro/x", root ? 0 : EACCES, root ? 0 : ENOENT},
        {"", ENOENT, ENOENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sys::make_directories(c.path), c.make) << c.path;
        EXPECT_EQ(sys::directory_write_error(c.path), c.write) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
}

TEST_F(Paths, RemovesAFileOnlyWhileItIsTheOneThatWasOpened) {
    const std::string path = dir_ + "/snap.jpg";
    struct Case {
        const char* what;
        // Runs between taking the file's identity and asking for its removal.
        void (*meanwhile)(const std::string& path, const std::string& dir);
        bool removed;
    };
    const Case cases[] = {
        {"the same file", [](const std::string&, const std::string&) {}, true},
        {"another file took the name",
         [](const std::string& p, const std::string& d) {
             std::ofstream(d + "/other") << "other";
             fs::rename(d + "/other", p);
         },
         false},
        {"the file is gone", [](const std::string& p, const std::string&) { fs::remove(p); }, false},
        {"a link to the file took the name",
         [](const std::string& p, const std::string& d) {
             // Following the link would lead to the very file that was opened, so the name itself
             // has to be examined, not its target.
             fs::rename(p, d + "/moved");
             fs::create_symlink(d + "/moved", p);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(path, ec);
        fs::remove(dir_ + "/moved", ec);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const sys::FileId id = sys::file_id(f);
        std::fclose(f);
        EXPECT_TRUE(id.regular);
        c.meanwhile(path, dir_);
        // symlink_status looks at the link itself, so a link counts as present whatever it points
        // to.
        const bool was_there = fs::exists(fs::symlink_status(path));
        EXPECT_EQ(sys::remove_if_same_file(path, id), c.removed);
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), was_there && !c.removed);
    }
    EXPECT_TRUE(fs::exists(dir_ + "/moved"));  // the last case: a link's target is never touched

    // A device is never removed, whatever its name.
    std::FILE* null = std::fopen("/dev/null", "wb");
    ASSERT_NE(null, nullptr);
    const sys::FileId device = sys::file_id(null);
    std::fclose(null);
    EXPECT_FALSE(device.regular);
    EXPECT_FALSE(sys::remove_if_same_file("/dev/null", device));
    EXPECT_FALSE(sys::file_id(nullptr).regular);
}

}  // namespace
