// Translated texts: the message catalogue "pelmar" (gettext), English when no catalogue
// matches. Texts are UTF-8 whatever the locale's character set.
#pragma once

#include <string>

namespace sys {

// Chooses the language and the catalogue folder; call once at start-up, before any
// thread starts (it may set LANGUAGE). The language comes from LANGUAGE, else LC_ALL,
// LC_MESSAGES, LANG; "C" or none gives English. Only LC_MESSAGES is changed, so
// numbers keep printing the same in every language. locale_dir null: the folder
// <executable>/../share/locale when it holds catalogues (the build tree and an installed
// program alike), else the installed locale folder. Calling it again (tests) re-reads
// the environment.
void i18n_init(const char* locale_dir = nullptr);

// The folder the catalogues were bound to; empty before i18n_init.
std::string i18n_locale_dir();

}  // namespace sys

// The translation of msgid, or msgid itself; the result lives as long as the program.
// Marked texts are collected into po/pelmar.pot by po/update.sh.
const char* tr(const char* msgid);
// Marks a text for the catalogue where it cannot be translated yet (static tables).
#define TR_NOOP(text) text
