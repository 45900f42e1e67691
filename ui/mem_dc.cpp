/*
 * Fills a buffer's settings from its target and blits it back on destruction, so a non-null target
 * must outlive it.
 */
#include "ui/mem_dc.h"

CMemDC::CMemDC(win::Surface* pDC, bool copy_first, win::Rect rect) : m_pDC(pDC) {
    m_rect = rect.is_null() && pDC ? pDC->clip_box() : rect;
    create(m_rect.width(), m_rect.height());
    // For a rect at (50, 640), that point is the buffer's top-left pixel, so both blits pass equal
    // source and destination coordinates.
    set_origin(m_rect.left, m_rect.top);
    if (pDC) {
        text_color = pDC->text_color;
        bk_color = pDC->bk_color;
        bk_opaque = pDC->bk_opaque;
    }
    if (copy_first && pDC) blit(m_rect.left, m_rect.top, m_rect.width(), m_rect.height(), *pDC, m_rect.left, m_rect.top);
}

CMemDC::~CMemDC() {
    if (m_pDC) m_pDC->blit(m_rect.left, m_rect.top, m_rect.width(), m_rect.height(), *this, m_rect.left, m_rect.top);
    m_pOldBitmap = false;
    release();
}
