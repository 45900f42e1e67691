/*
 * Keeps an integer position within a range and maps it to a thumb centre in pixels and back.
 * Bitmap loading fixes the geometry that Pos2Pixel, Pixel2Pos and painting share, so it comes
 * before any of them gives useful pixels. WindowProc routes mouse and key input to handlers that
 * change m_nPos through Clamped, invalidate the window and post the new position to the parent.
 * OnPaint then redraws everything from that state.
 */
#include "ui/bitmap_slider.h"

#include <cmath>
#include <cstdlib>

#include "ui/mem_dc.h"
#include "ui/resources.h"

using namespace win;

// The control takes its size from the first bitmap, and OnPaint uses the same width and height for
// both, so the active bitmap must match it in size.
int CBitmapSlider::SetChannelBitmaps(int channel_id, int active_id) {
    m_bmChannel.release();
    if (!LoadBitmapResource(channel_id, &m_bmChannel)) return 0;
    m_bmChannelActive.release();
    if (!LoadBitmapResource(active_id, &m_bmChannelActive)) {
        m_bmChannel.release();
        return 0;
    }
    m_bChannelActive = true;
    m_nWidth = m_bmChannel.width();
    m_nHeight = m_bmChannel.height();
    SetWindowSize(m_nWidth, m_nHeight);
    // Read after the resize, because OnPaint hands this rectangle to its memory surface.
    m_rcClient = GetClientRect();
    m_bChannelLoaded = true;
    return 1;
}

int CBitmapSlider::SetThumbBitmap(int thumb_id) {
    m_bmThumb.release();
    if (!LoadBitmapResource(thumb_id, &m_bmThumb)) return 0;
    BuildThumbMask();
    m_nThumbWidth = m_bmThumb.width();
    m_nThumbHeight = m_bmThumb.height();
    // Without a channel the window's own client area serves as the track. A channel loaded later
    // replaces these values.
    if (!m_bChannelLoaded) {
        m_rcClient = GetClientRect();
        m_nWidth = m_rcClient.width();
        m_nHeight = m_rcClient.height();
    }
    m_bThumbLoaded = true;
    return 1;
}

// Must run just once per loaded bitmap: afterwards the top-left pixel is black, so a second run
// would make every black pixel of the thumb transparent.
void CBitmapSlider::BuildThumbMask() {
    // 1 (white) where the thumb has the colour of its top-left pixel
    m_bmThumbMask = make_mask(m_bmThumb, m_bmThumb.get_pixel(0, 0));
    // those pixels of the thumb turn black, so that OR leaves the target there
    m_bmThumb.blit(0, 0, m_bmThumb.width(), m_bmThumb.height(), m_bmThumbMask, 0, 0, Rop::kAndNot);
}

// The AND must come first: it keeps the target where the mask is white and blackens it elsewhere,
// so that the OR puts the thumb's own colours on black.
void CBitmapSlider::DrawTransparentThumb(Surface& dc, int x, int y) {
    dc.blit(x, y, m_nThumbWidth, m_nThumbHeight, m_bmThumbMask, 0, 0, Rop::kAnd);
    dc.blit(x, y, m_nThumbWidth, m_nThumbHeight, m_bmThumb, 0, 0, Rop::kOr);
}

// Stores the bounds only; the position is fitted to them at the next SetPos, key or drag step.
void CBitmapSlider::SetRange(int nMin, int nMax) {
    m_nMin = nMin;
    m_nMax = nMax;
}

int CBitmapSlider::Clamped(int pos) const {
    if (pos > m_nMax) pos = m_nMax;
    if (pos < m_nMin) pos = m_nMin;  // the minimum wins when the range is inverted
    return pos;
}

void CBitmapSlider::SetPos(int nPos) {
    m_nPos = Clamped(nPos);
    Invalidate();
}

void CBitmapSlider::SetEnabled(bool enabled) {
    m_bEnabled = enabled;
    // WindowProc ignores the button's release while disabled, so the drag and the capture have to
    // end here. No MOVED message is posted for it.
    if (!enabled && m_bDragging) {
        m_bDragging = false;
        ReleaseCapture();
    }
    Invalidate();
}

int CBitmapSlider::Pos2Pixel(int nPos) const {
    const int half = m_nThumbWidth / 2;
    // an empty range puts the thumb at the left end
    if (m_nMax == m_nMin) return half;
    // The centre travels over the width less one thumb. With range 0 to 100, width 210 and thumb
    // 10, position 50 gives 100 + 5 = 105.
    const double q = double(nPos - m_nMin) / double(m_nMax - m_nMin) * double(m_nWidth - m_nThumbWidth);
    return int(std::trunc(q)) + half;
}

// Inverse of Pos2Pixel, but both truncate, so a round trip can lose precision: with range 0 to
// 1000, width 110 and thumb 10, position 37 maps to pixel 8, which maps back to 30. The result is
// not clamped.
int CBitmapSlider::Pixel2Pos(int nPixel) const {
    const int half = m_nThumbWidth / 2;
    if (m_nWidth == m_nThumbWidth) return m_nMin;
    const double v = double(nPixel - half) / double(m_nWidth - m_nThumbWidth) * double(m_nMax - m_nMin) + m_nMin;
    return int(std::trunc(v));
}

void CBitmapSlider::PostToParent(uint32_t msg) {
    // The message carries the position at the time of posting, while GetPos gives the latest one.
    if (GetParent()) GetParent()->PostMessage(msg, WPARAM(GetDlgCtrlID()), LPARAM(m_nPos));
}

void CBitmapSlider::OnPaint() {
    Surface& paint = BeginPaint();
    CMemDC dc(&paint, false, m_rcClient);
    if (m_bChannelLoaded) {
        if (m_bEnabled && m_bChannelActive) {
            const int c = Pos2Pixel(m_nPos);
            // Both bitmaps are copied from the same columns they land on, so they meet at the
            // thumb's centre, where the thumb covers the seam.
            dc.blit(c, 0, m_nWidth - c, m_nHeight, m_bmChannel, c, 0);
            dc.blit(0, 0, c, m_nHeight, m_bmChannelActive, 0, 0);
        } else {
            dc.blit(0, 0, m_nWidth, m_nHeight, m_bmChannel, 0, 0);
        }
    }
    // The marks: a bar of 3 x the channel's middle half, in (green) opening a notch to the
    // right, out (orange) to the left, under the thumb.
    auto mark = [&](int pos, Color c, int notch) {
        // Tested before clamping, since Clamped would turn the -1 of an absent mark into the
        // range's minimum.
        if (pos < 0) return;
        const int x = Pos2Pixel(Clamped(pos)), top = m_nHeight / 4, bottom = m_nHeight - m_nHeight / 4;
        dc.fill({x - 1, top, x + 2, bottom}, c);
        dc.fill({notch > 0 ? x + 2 : x - 4, top, notch > 0 ? x + 5 : x - 1, top + 3}, c);
    };
    mark(m_nMarkIn, rgb(90, 220, 110), 1);
    mark(m_nMarkOut, rgb(255, 160, 40), -1);
    if (m_bThumbLoaded && m_bEnabled) DrawTransparentThumb(dc, Pos2Pixel(m_nPos) - m_nThumbWidth / 2, 0);
    if (m_bDrawFocusRect && m_bHasFocus && m_bEnabled) dc.focus_rect(m_rcClient);
}

void CBitmapSlider::SetMarks(int in_pos, int out_pos) {
    if (in_pos == m_nMarkIn && out_pos == m_nMarkOut) return;
    m_nMarkIn = in_pos;
    m_nMarkOut = out_pos;
    Invalidate();
}

void CBitmapSlider::OnLButtonDown(Point p) {
    SetCapture();
    SetFocus();
    m_bDragging = true;
    const int d = p.x - Pos2Pixel(m_nPos);
    // Grabbing the thumb off centre keeps that distance: with the centre at 105, a press at 108
    // stores 3 and nothing jumps. A press beyond the thumb stores 0, so the centre moves to the
    // pointer.
    m_nGrabOffset = std::abs(d) <= m_nThumbWidth / 2 ? d : 0;
    OnMouseMove(p);
    Invalidate();
}

void CBitmapSlider::OnMouseMove(Point p) {
    if (!m_bDragging || !m_bEnabled) return;
    const int half = m_nThumbWidth / 2;
    int px = p.x - m_nGrabOffset;
    if (px < half) px = half;
    if (px > m_nWidth - half) px = m_nWidth - half;
    // Compared in pixels, so that a press or move that leaves the thumb in place does not replace
    // an exact position with the coarser one Pixel2Pos would return.
    if (px != Pos2Pixel(m_nPos)) {
        // The clamp matters for an odd thumb width: at width 211 and thumb 11, the rightmost pixel
        // 206 lies 201 into a travel of 200, just past the maximum.
        m_nPos = Clamped(Pixel2Pos(px));
        Invalidate();
        PostToParent(WM_BITMAPSLIDER_MOVING);
    }
}

void CBitmapSlider::OnLButtonUp() {
    ReleaseCapture();
    m_bDragging = false;
    Invalidate();
    PostToParent(WM_BITMAPSLIDER_MOVED);
}

// Steps may overshoot, as SetPos clamps them: 95 plus a page of 20 ends at 100. Other keys return
// without a message to the parent.
void CBitmapSlider::OnKeyDown(uint32_t key) {
    int pos;
    switch (key) {
    case VK_PRIOR: pos = m_nPos - m_nPage; break;
    case VK_NEXT: pos = m_nPos + m_nPage; break;
    case VK_END: pos = m_nMax; break;
    case VK_HOME: pos = m_nMin; break;
    case VK_LEFT: case VK_UP: pos = m_nPos - 1; break;
    case VK_RIGHT: case VK_DOWN: pos = m_nPos + 1; break;
    default: return;
    }
    SetPos(pos);
    PostToParent(WM_BITMAPSLIDER_MOVED);  // also when the clamp kept the position
}

LRESULT CBitmapSlider::WindowProc(uint32_t msg, WPARAM wp, LPARAM lp) {
    const Point p{x_of(lp), y_of(lp)};
    switch (msg) {
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_ERASEBKGND:
        // Claims the background as erased, which avoids a flash before OnPaint covers it.
        return 1;
    case WM_LBUTTONDOWN:
        if (!m_bEnabled) return 0;
        OnLButtonDown(p);
        return Default();
    case WM_MOUSEMOVE:
        if (!m_bDragging || !m_bEnabled) return 0;
        OnMouseMove(p);
        return Default();
    case WM_LBUTTONUP:
        if (!m_bEnabled) return 0;
        OnLButtonUp();
        return Default();
    case WM_GETDLGCODE:
        // every key, except that Tab keeps moving the focus
        if (lp) return Default();
        return DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
        if (!m_bEnabled) return 0;
        OnKeyDown(uint32_t(wp));
        return Default();
    case WM_SETFOCUS:
        Default();
        m_bHasFocus = true;
        Invalidate();
        return 0;
    case WM_KILLFOCUS:
        Default();
        m_bHasFocus = false;
        Invalidate();
        return 0;
    case WM_DESTROY:
        Default();
        m_bmChannel.release();
        m_bmChannelActive.release();
        m_bmThumb.release();
        m_bmThumbMask.release();
        m_bChannelLoaded = m_bThumbLoaded = false;
        return 0;
    default:
        return Static::WindowProc(msg, wp, lp);
    }
}
