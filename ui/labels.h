// The three text labels of the player window. Each answers its control-colour request
// with its own colours and the hollow brush, so its text stands on the skin.
#pragma once

#include <functional>
#include <string>

#include "platform/window/window.h"

class CShowTimes : public win::Static {
public:
    bool CtlColor(win::Surface& dc, int64_t* brush) override;
};

class CCurrFileName : public win::Static {
public:
    bool CtlColor(win::Surface& dc, int64_t* brush) override;
};

class CCaptureTip : public win::Static {
public:
    bool CtlColor(win::Surface& dc, int64_t* brush) override;
};

// The path as the file-name label shows it in max_px: whole when it fits, else with
// folders from its middle replaced by "…" ("/media/card/…/CH01_20231114.av"), keeping
// as many leading and trailing folders as fit. The file name itself is never cut; when
// even "…/name" does not fit, the name alone is given. width_px measures a text.
std::string ShortenPathMiddle(const std::string& path, int max_px,
                              const std::function<int(const std::string&)>& width_px);
