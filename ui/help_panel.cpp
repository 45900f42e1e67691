/*
 * Paints a titled list of lines with a row of boxed actions, and turns clicks into commands or
 * closes the panel. The setters only store content and invalidate; the paint branch of
 * DefWindowProc lays the boxes out and records their rectangles. The click branch tests against
 * those, so it matches what was last drawn.
 */
#include "ui/help_panel.h"

#include <algorithm>

using namespace win;

void CHelpPanel::SetActions(std::vector<std::pair<std::string, int>> actions) {
    m_actions = std::move(actions);
    // The old boxes belong to the old actions; none can be hit until the next paint lays out new
    // ones.
    m_actionRects.clear();
    Invalidate();
}

void CHelpPanel::SetLines(std::vector<std::string> lines) {
    m_lines = std::move(lines);
    Invalidate();
}

// Ten lines with actions need 24 + 187 + 8 + 4 + 29 = 252 pixels, or 223 without actions.
int CHelpPanel::NeededHeight() const {
    // the title and half a line under it, the lines, the actions' row
    return 2 * kMarginPx + kLinePx * int(m_lines.size() + 1) + kLinePx / 2 + 4 + (m_actions.empty() ? 0 : kLinePx + 12);
}

LRESULT CHelpPanel::DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_LBUTTONDOWN) {
        const Point p{x_of(lp), y_of(lp)};
        for (size_t i = 0; i < m_actionRects.size() && i < m_actions.size(); i++)
            if (m_actionRects[i].contains(p)) {
                if (parent_) parent_->SendMessage(WM_COMMAND, WPARAM(m_actions[i].second), 0);
                // The parent's handler has already run and may have replaced the actions, so the
                // loop must not go on.
                return 0;
            }
        ShowWindow(false);  // a click anywhere else closes it, as its key does
        return 0;
    }
    if (msg != WM_PAINT) return Wnd::DefWindowProc(msg, wp, lp);
    Surface& dc = BeginPaint();
    const Rect all = GetClientRect();
    dc.fill(all, rgb(12, 18, 28));
    // a thin frame in the skin's light blue
    const Color edge = rgb(70, 130, 190);
    dc.fill({all.left, all.top, all.right, all.top + 1}, edge);
    dc.fill({all.left, all.bottom - 1, all.right, all.bottom}, edge);
    dc.fill({all.left, all.top, all.left + 1, all.bottom}, edge);
    dc.fill({all.right - 1, all.top, all.right, all.bottom}, edge);
    const Font* font = system() ? system()->label_font() : nullptr;
    if (!font) return 0;
    dc.bk_opaque = false;
    dc.text_color = rgb(255, 255, 255);
    const Rect inner{kMarginPx, kMarginPx, all.right - kMarginPx, all.bottom - kMarginPx};
    int y = kMarginPx;
    font->draw(dc, kMarginPx, y, GetWindowText(), inner);
    y += kLinePx + kLinePx / 2;
    for (const std::string& line : m_lines) {
        // With a tab, the key goes at x = 12 and its description at x = 122.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {  // a plain line
            font->draw(dc, kMarginPx, y, line, inner);
            y += kLinePx;
            continue;
        }
        dc.text_color = rgb(150, 200, 255);
        font->draw(dc, kMarginPx, y, line.substr(0, tab), inner);
        dc.text_color = rgb(255, 255, 255);
        if (tab != std::string::npos) font->draw(dc, kMarginPx + kKeyColumnPx, y, line.substr(tab + 1), inner);
        y += kLinePx;
    }
    m_actionRects.clear();
    int x = kMarginPx;
    // Measured from the bottom edge: at the height of 252, the boxes span 217 to 240, ten pixels
    // below the tenth line.
    const int top = all.bottom - kMarginPx - kLinePx - 6;
    for (const auto& a : m_actions) {
        // Eight pixels of padding on each side: a text 60 wide fills 12 to 88, and the next box
        // starts at 98.
        const int w = font->measure(a.first) + 16;
        const Rect r{x, top, x + w, top + kLinePx + 6};
        dc.fill(r, rgb(40, 70, 110));
        dc.text_color = rgb(255, 255, 255);
        font->draw(dc, r.left + 8, r.top + 3, a.first, r);
        m_actionRects.push_back(r);
        x = r.right + 10;
    }
    return 0;
}
