// A horizontal slider drawn from bitmaps: a channel, an active channel left of the
// thumb, and a thumb drawn through a mask of its top-left pixel's colour. Reports to
// its parent with WM_BITMAPSLIDER_MOVING while dragged and WM_BITMAPSLIDER_MOVED when a
// drag ends or a key moved it (both posted; wParam the control ID, lParam the position).
// Window thread only.
#pragma once

#include "platform/window/window.h"

constexpr uint32_t WM_BITMAPSLIDER_MOVING = 10449;
constexpr uint32_t WM_BITMAPSLIDER_MOVED = 10450;

class CBitmapSlider : public win::Static {
public:
    // Resource numbers of the two channel bitmaps; 1, or 0 when one cannot be loaded.
    int SetChannelBitmaps(int channel_id, int active_id);
    int SetThumbBitmap(int thumb_id);
    void SetRange(int nMin, int nMax);
    void SetPos(int nPos);
    int GetPos() const { return m_nPos; }
    // Two small marks on the channel (a clip's in and out points); -1 leaves one out.
    void SetMarks(int in_pos, int out_pos);
    int MarkIn() const { return m_nMarkIn; }
    int MarkOut() const { return m_nMarkOut; }
    int GetRangeMin() const { return m_nMin; }
    int GetRangeMax() const { return m_nMax; }
    void SetPageSize(int n) { m_nPage = n; }
    void SetEnabled(bool enabled);
    bool IsEnabled() const { return m_bEnabled; }
    void SetDrawFocusRect(bool draw) { m_bDrawFocusRect = draw; }
    bool IsDragging() const { return m_bDragging; }
    int GrabOffset() const { return m_nGrabOffset; }
    int ThumbWidth() const { return m_nThumbWidth; }

    // Thumb centre for a position, and the position at a pixel.
    int Pos2Pixel(int nPos) const;
    int Pixel2Pos(int nPixel) const;

    win::LRESULT WindowProc(uint32_t msg, win::WPARAM wp, win::LPARAM lp) override;
    bool TakesMouse() const override { return true; }

private:
    void OnPaint();
    void OnLButtonDown(win::Point p);
    void OnMouseMove(win::Point p);
    void OnLButtonUp();
    void OnKeyDown(uint32_t key);
    void BuildThumbMask();
    void DrawTransparentThumb(win::Surface& dc, int x, int y);
    int Clamped(int pos) const;
    void PostToParent(uint32_t msg);

    int m_nMax = 100;
    int m_nMin = 0;
    int m_nPos = 0;
    int m_nPage = 20;
    int m_nMarkIn = -1, m_nMarkOut = -1;
    win::Rect m_rcClient;
    int m_nWidth = 0, m_nHeight = 0;
    int m_nThumbWidth = 0, m_nThumbHeight = 0;
    int m_nGrabOffset = 0;
    bool m_bChannelActive = false;
    bool m_bThumbLoaded = false;
    bool m_bChannelLoaded = false;
    bool m_bDragging = false;
    bool m_bHasFocus = false;
    bool m_bDrawFocusRect = true;
    bool m_bEnabled = true;
    win::Surface m_bmChannel;
    win::Surface m_bmChannelActive;
    win::Surface m_bmThumb;
    win::Surface m_bmThumbMask;
};
