// The program's version: one number, set in the top-level CMakeLists.txt, and the git
// revision when the program was built from a checkout (empty otherwise).
#pragma once

#include <string>

#include "pelmar_version.h"  // generated into the build tree

// "Pelmar 0.1.0" or "Pelmar 0.1.0 (git e998f06-dirty)": what --version prints and the
// log's first line names.
inline std::string pelmar_version_line() {
    std::string line = "Pelmar " PELMAR_VERSION;
    if (PELMAR_GIT_REVISION[0] != '\0') line += " (git " PELMAR_GIT_REVISION ")";
    return line;
}
