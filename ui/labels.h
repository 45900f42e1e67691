// The three text labels of the player window. Each answers its control-colour request
// with its own colours and the hollow brush, so its text stands on the skin.
#pragma once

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
