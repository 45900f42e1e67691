#include "ui/labels.h"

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
