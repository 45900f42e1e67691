// Image buttons: owner-drawn push buttons whose looks (normal, pressed, highlighted,
// grey) are composed once from two PNG resources over the parent's background, so that
// every later drawing is a single copy. Window thread only.
#pragma once

#include <memory>
#include <vector>

#include "platform/window/window.h"

// An image with alpha (the decoded picture it owns; empty when null).
class CGdiPlusBitmap {
public:
    CGdiPlusBitmap() = default;
    virtual ~CGdiPlusBitmap() = default;
    CGdiPlusBitmap(const CGdiPlusBitmap&) = delete;
    CGdiPlusBitmap& operator=(const CGdiPlusBitmap&) = delete;
    const win::Image* bitmap() const { return m_pBitmap.get(); }

protected:
    std::unique_ptr<win::Image> m_pBitmap;
};

// An image loaded from a PNG resource; keeps a copy of the resource bytes while the
// image lives.
class CGdiPlusBitmapResource : public CGdiPlusBitmap {
public:
    ~CGdiPlusBitmapResource() override { Empty(); }
    bool Load(int resource_id);
    void Empty();

private:
    std::vector<uint8_t> m_hBuffer;
};

class CGdipButton : public win::Button {
public:
    ~CGdipButton() override;
    void LoadStdImage(int resource_id);
    void LoadAltImage(int resource_id);
    void EnableToggle();
    void SetGrayed(bool grayed) { m_bGrayed = grayed; }
    bool IsGrayed() const { return m_bGrayed; }
    bool IsToggled() const { return m_bToggled; }
    bool IsHover() const { return m_bHover; }
    bool ImagesBuilt() const { return m_bImagesBuilt; }

    // Which picture the last drawing copied.
    enum class Look { kNone, kStd, kStdPressed, kAltPressed, kAltHot, kGray };
    Look CurrentLook() const;
    // The finished picture of a look (empty before the pictures are built).
    const win::Surface& Picture(Look look) const;

    win::LRESULT WindowProc(uint32_t msg, win::WPARAM wp, win::LPARAM lp) override;
    bool CtlColor(win::Surface& dc, int64_t* brush) override;
    void DrawItemProc(const win::DrawItem& di) override;
    void PreSubclassWindow() override {}

private:
    void BuildPictures(win::Surface& dc);
    void DestroyAll();

    bool m_bHasAltImage = false;
    bool m_bImagesBuilt = false;
    bool m_bGrayed = false;
    bool m_bToggle = false;
    bool m_bHover = false;
    bool m_bTracking = false;
    bool m_bToggled = false;
    CGdiPlusBitmapResource* m_pAltImage = nullptr;
    CGdiPlusBitmapResource* m_pStdImage = nullptr;
    win::Surface m_dcBackground;
    win::Surface m_dcStd;
    win::Surface m_dcStdPressed;
    win::Surface m_dcAltPressed;
    win::Surface m_dcAltHot;
    win::Surface m_dcGray;
    const win::Surface* m_pCurrentDC = nullptr;
};

// The two colour matrices.
extern const win::ColorMatrix kBrightenMatrix;
extern const win::ColorMatrix kGrayMatrix;
