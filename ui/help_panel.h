// A panel over the video area that lists lines, in two columns where a line has a tab
// ("key<TAB>what it does"), white on a dark plate. Hidden until shown; window thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/window/window.h"

class CHelpPanel : public win::Static {
public:
    void SetLines(std::vector<std::string> lines);
    const std::vector<std::string>& Lines() const { return m_lines; }
    // Boxed choices along the bottom; a click on one sends its command to the parent
    // (WM_COMMAND with the id), a click elsewhere hides the panel.
    void SetActions(std::vector<std::pair<std::string, int>> actions);
    // Where action i is drawn, in the panel's client coordinates (empty before a paint).
    win::Rect ActionRect(size_t i) const { return i < m_actionRects.size() ? m_actionRects[i] : win::Rect{}; }
    // The height that shows every line (title included) with its margins.
    int NeededHeight() const;
    win::LRESULT DefWindowProc(uint32_t msg, win::WPARAM wp, win::LPARAM lp) override;
    // Takes the mouse so that a click on it does not reach the picture beneath.
    bool TakesMouse() const override { return true; }

    static constexpr int kLinePx = 17, kMarginPx = 12, kKeyColumnPx = 110;

private:
    std::vector<std::string> m_lines;
    std::vector<std::pair<std::string, int>> m_actions;
    std::vector<win::Rect> m_actionRects;
};
