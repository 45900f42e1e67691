// A panel over the video area that lists lines, in two columns where a line has a tab
// ("key<TAB>what it does"), white on a dark plate. Hidden until shown; window thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/window/window.h"

class CHelpPanel : public win::Static {
public:
    void SetLines(std::vector<std::string> lines);
    const std::vector<std::string>& Lines() const { return m_lines; }
    // The height that shows every line (title included) with its margins.
    int NeededHeight() const;
    win::LRESULT DefWindowProc(uint32_t msg, win::WPARAM wp, win::LPARAM lp) override;
    // Takes the mouse so that a click on it does not reach the picture beneath.
    bool TakesMouse() const override { return true; }

    static constexpr int kLinePx = 17, kMarginPx = 12, kKeyColumnPx = 110;

private:
    std::vector<std::string> m_lines;
};
