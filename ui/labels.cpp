#include "ui/labels.h"

#include <vector>

static bool label_colors(win::Surface& dc, int64_t* brush, win::Color text, win::Color back) {
    dc.text_color = text;
    dc.bk_color = back;  // opaque mode stays: this colour stands behind the characters
    *brush = -1;         // hollow: nothing filled behind the label
    return true;
}

bool CShowTimes::CtlColor(win::Surface& dc, int64_t* brush) {
    return label_colors(dc, brush, win::rgb(255, 255, 255), win::rgb(8, 13, 19));
}

bool CCurrFileName::CtlColor(win::Surface& dc, int64_t* brush) {
    return label_colors(dc, brush, win::rgb(255, 255, 255), win::rgb(9, 13, 21));
}

bool CCaptureTip::CtlColor(win::Surface& dc, int64_t* brush) {
    return label_colors(dc, brush, win::rgb(255, 255, 0), win::rgb(9, 13, 21));
}

std::string ShortenPathMiddle(const std::string& path, int max_px,
                              const std::function<int(const std::string&)>& width_px) {
    if (width_px(path) <= max_px) return path;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    const std::string name = path.substr(slash + 1);
    // The folders before the name, each with its leading '/' ("" first for an absolute path).
    std::vector<std::string> dirs;
    size_t start = 0;
    while (start < slash) {
        size_t next = path.find('/', start + 1);
        if (next == std::string::npos || next > slash) next = slash;
        dirs.push_back(path.substr(start, next - start));
        start = next;
    }
    static const std::string kEllipsis = "/\u2026/";
    // Most folders kept first; from the front before the back, as the start of a path
    // says most about where it lies.
    for (size_t keep = dirs.size() - 1; keep > 0; keep--) {
        for (size_t tail = 0; tail < keep; tail++) {  // the first folder always stays
            const size_t head = keep - tail;
            std::string s;
            for (size_t i = 0; i < head; i++) s += dirs[i];
            s += kEllipsis.substr(0, kEllipsis.size() - 1);
            for (size_t i = dirs.size() - tail; i < dirs.size(); i++) s += dirs[i];
            s += "/" + name;
            if (width_px(s) <= max_px) return s;
        }
    }
    const std::string short_form = "\u2026/" + name;
    return width_px(short_form) <= max_px ? short_form : name;
}
