// An off-screen drawing surface over a rectangle of a target surface; drawing uses the
// target's coordinates, and the result is copied onto the target when it ends.
#pragma once

#include "platform/window/gdi.h"

class CMemDC : public win::Surface {
public:
    // rect: the covered part of the target (all zeros: the target's clip box).
    CMemDC(win::Surface* pDC, bool copy_first, win::Rect rect);
    ~CMemDC();
    CMemDC(const CMemDC&) = delete;
    CMemDC& operator=(const CMemDC&) = delete;

    const win::Rect& rect() const { return m_rect; }

private:
    bool m_pOldBitmap = false;  // the memory context held a bitmap before ours (never here)
    win::Surface* m_pDC;
    win::Rect m_rect;
};
