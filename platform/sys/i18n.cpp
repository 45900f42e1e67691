#include "platform/sys/i18n.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pelmar_version.h"
#include "platform/sys/sys.h"

// glibc: bumping this makes gettext drop the translations it looked up before, so a
// second i18n_init with another language takes effect.
extern "C" int _nl_msg_cat_cntr;

namespace sys {
namespace {

constexpr const char* kDomain = "pelmar";
std::string g_locale_dir;

const char* nonempty_env(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] ? v : nullptr;
}

bool is_c_locale(const char* name) {
    return !name || !std::strcmp(name, "C") || !std::strcmp(name, "POSIX");
}

}  // namespace

void i18n_init(const char* locale_dir) {
    // What the user asked for, in the order the C library reads it.
    const char* wanted = nonempty_env("LC_ALL");
    if (!wanted) wanted = nonempty_env("LC_MESSAGES");
    if (!wanted) wanted = nonempty_env("LANG");
    const char* language = nonempty_env("LANGUAGE");

    const char* got = std::setlocale(LC_MESSAGES, "");
    // gettext ignores LANGUAGE under the plain C locale, and a locale that is not
    // generated on this machine fails to load at all; a UTF-8 C locale still lets the
    // catalogue be chosen by name in both cases.
    if (is_c_locale(got) && (language || !is_c_locale(wanted))) {
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        if (!language && wanted) setenv("LANGUAGE", wanted, 1);
    }

    if (locale_dir) {
        g_locale_dir = locale_dir;
    } else {
        const std::string exe_dir = executable_dir();
        const std::string beside = exe_dir.empty() ? std::string() : exe_dir + "/../share/locale";
        g_locale_dir = !beside.empty() && is_directory(beside) ? beside : std::string(PELMAR_LOCALEDIR);
    }
    bindtextdomain(kDomain, g_locale_dir.c_str());
    bind_textdomain_codeset(kDomain, "UTF-8");
    ++_nl_msg_cat_cntr;
}

std::string i18n_locale_dir() { return g_locale_dir; }

}  // namespace sys

const char* tr(const char* msgid) { return dgettext("pelmar", msgid); }
