#include "ui/help_panel.h"

#include <algorithm>

using namespace win;

void CHelpPanel::SetLines(std::vector<std::string> lines) {
    m_lines = std::move(lines);
    Invalidate();
}

int CHelpPanel::NeededHeight() const { return 2 * kMarginPx + kLinePx * int(m_lines.size() + 1); }

LRESULT CHelpPanel::DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_LBUTTONDOWN) {
        ShowWindow(false);  // a click anywhere on it closes it, as the help key does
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
    return 0;
}
