/*
 * Draws a button by copying one of several ready-made surfaces. The PNG images are loaded first;
 * the first CtlColor call that finds a decoded standard image has BuildPictures compose each look
 * over a copy of the parent's pixels. From then on DrawItemProc only picks a surface from the
 * grey, pressed and hover state, which WindowProc and the setters maintain. m_pCurrentDC remembers
 * the pick, and DestroyAll returns the button to its unbuilt state.
 */
#include "ui/gdip_button.h"

#include <cstring>

#include "ui/mem_dc.h"
#include "ui/resources.h"

using namespace win;

// Scales each colour by 1.05 and adds the last row's 0.05, so 0.5 becomes 0.575; alpha is
// unchanged.
const ColorMatrix kBrightenMatrix = {{{1.05f, 0, 0, 0, 0},
                                      {0, 1.05f, 0, 0, 0},
                                      {0, 0, 1.05f, 0, 0},
                                      {0, 0, 0, 1, 0},
                                      {0.05f, 0.05f, 0.05f, 0, 1}}};
const ColorMatrix kGrayMatrix = {{{0.3f, 0.3f, 0.3f, 0, 0},
                                  {0.59f, 0.59f, 0.59f, 0, 0},
                                  {0.11f, 0.11f, 0.11f, 0, 0},
                                  {0, 0, 0, 1, 0},
                                  {0, 0, 0, 0, 1}}};

// ---- CGdiPlusBitmapResource -------------------------------------------------------

bool CGdiPlusBitmapResource::Load(int resource_id) {
    Empty();
    const ResourceEntry* e = FindResourceEntry(kResPng, resource_id);
    if (!e || e->size == 0) return false;
    m_hBuffer.assign(e->data, e->data + e->size);
    // Decoded into a temporary, so bitmap() stays null unless decoding succeeds; BuildPictures and
    // CtlColor rely on that test.
    auto img = std::make_unique<Image>();
    if (decode_image(m_hBuffer.data(), m_hBuffer.size(), img.get())) {
        m_pBitmap = std::move(img);
        return true;
    }
    m_hBuffer.clear();
    return false;
}

void CGdiPlusBitmapResource::Empty() {
    m_pBitmap.reset();
    m_hBuffer.clear();
    // clear() alone would keep the vector's capacity.
    m_hBuffer.shrink_to_fit();
}

// ---- CGdipButton --------------------------------------------------------------

CGdipButton::~CGdipButton() { DestroyAll(); }

// Runs on WM_DESTROY and again from the destructor; the pointers are nulled so that the second run
// deletes nothing.
void CGdipButton::DestroyAll() {
    delete m_pAltImage;
    m_pAltImage = nullptr;
    delete m_pStdImage;
    m_pStdImage = nullptr;
    for (Surface* s : {&m_dcBackground, &m_dcStd, &m_dcStdPressed, &m_dcAltPressed, &m_dcAltHot, &m_dcGray})
        s->release();
    // It points at one of the surfaces just released; null makes CurrentLook report kNone.
    m_pCurrentDC = nullptr;
    m_bImagesBuilt = false;
}

// Load both images before the first CtlColor: once the pictures are built, a newly loaded image
// does not change them. A failed load leaves an object whose bitmap() is null.
void CGdipButton::LoadStdImage(int resource_id) {
    delete m_pStdImage;
    m_pStdImage = new CGdiPlusBitmapResource;
    m_pStdImage->Load(resource_id);
}

void CGdipButton::LoadAltImage(int resource_id) {
    m_bHasAltImage = true;
    delete m_pAltImage;
    m_pAltImage = new CGdiPlusBitmapResource;
    m_pAltImage->Load(resource_id);
}

void CGdipButton::EnableToggle() {
    // Has no effect unless LoadAltImage was called earlier.
    if (m_bHasAltImage) m_bToggle = true;
}

bool CGdipButton::CtlColor(Surface& dc, int64_t* brush) {
    // Built here because a surface is at hand and the parent's pixels can be read. Without a
    // decoded standard image the test simply repeats at the next call.
    if (!m_bImagesBuilt && m_pStdImage && m_pStdImage->bitmap()) BuildPictures(dc);
    return false;  // no brush: the default colours apply
}

void CGdipButton::BuildPictures(Surface& dc) {
    const Rect client = GetClientRect();
    const int w = client.width(), h = client.height();
    CMemDC mem(&dc, false, client);
    // Captured once, so later changes to the parent's background do not show through the button.
    if (!m_dcBackground.valid()) {
        // the parent's pixels under the button, as they are on screen now
        Surface parent = GetParentDC();
        const Rect r = rect_in_parent();
        m_dcBackground.create(w, h);
        m_dcBackground.blit(0, 0, w, h, parent, r.left, r.top);
    }
    auto make = [&](Surface& out, auto&& draw) {
        // The scratch surface is shared by all looks, so the background must be restored each
        // time, or the previous image would show through transparent parts of the next.
        mem.blit(0, 0, w, h, m_dcBackground, 0, 0);
        draw();
        out.create(w, h);
        out.blit(0, 0, w, h, mem, 0, 0);
    };
    const Image& std_img = *m_pStdImage->bitmap();
    const Rect std_rect{0, 0, std_img.width, std_img.height};
    if (!m_dcStd.valid()) {
        make(m_dcStd, [&] { draw_image(mem, 0, 0, std_img); });
        // The pressed looks are the same image moved one pixel right and down.
        if (!m_dcStdPressed.valid()) make(m_dcStdPressed, [&] { draw_image(mem, 1, 1, std_img); });
        if (!m_dcGray.valid()) make(m_dcGray, [&] { draw_image(mem, std_rect, std_img, std_rect, kGrayMatrix); });
    }
    if (m_pAltImage && m_pAltImage->bitmap()) {
        const Image& alt = *m_pAltImage->bitmap();
        if (!m_dcAltPressed.valid()) make(m_dcAltPressed, [&] { draw_image(mem, 1, 1, alt); });
        // The standard image's rectangle is used for the alternate image too, so the hot look is
        // drawn at the standard image's size.
        if (!m_dcAltHot.valid()) make(m_dcAltHot, [&] { draw_image(mem, std_rect, alt, std_rect, kBrightenMatrix); });
    }
    m_bImagesBuilt = true;
}

void CGdipButton::DrawItemProc(const DrawItem& di) {
    const Surface* pic;
    // Grey wins over pressed, and pressed over hover.
    if (m_bGrayed) {
        pic = &m_dcGray;
    } else {
        const bool pressed = (di.state & ODS_SELECTED) != 0;
        if (m_bToggle && pressed) m_bToggled = !m_bToggled;
        if (pressed) pic = m_bToggled ? &m_dcAltPressed : &m_dcStdPressed;
        else if (m_bHover) pic = &m_dcAltHot;
        else pic = &m_dcStd;
    }
    // Set even when the picture is empty, so CurrentLook tells what was chosen, not whether
    // anything was copied.
    m_pCurrentDC = pic;
    // a picture that was never made (no image) draws nothing
    if (pic->valid()) di.dc->blit(0, 0, pic->width(), pic->height(), *pic, 0, 0);
}

CGdipButton::Look CGdipButton::CurrentLook() const {
    if (m_pCurrentDC == &m_dcStd) return Look::kStd;
    if (m_pCurrentDC == &m_dcStdPressed) return Look::kStdPressed;
    if (m_pCurrentDC == &m_dcAltPressed) return Look::kAltPressed;
    if (m_pCurrentDC == &m_dcAltHot) return Look::kAltHot;
    if (m_pCurrentDC == &m_dcGray) return Look::kGray;
    return Look::kNone;
}

const Surface& CGdipButton::Picture(Look look) const {
    // Static, because the function returns a reference that must outlive the call.
    static const Surface empty;
    switch (look) {
    case Look::kStd: return m_dcStd;
    case Look::kStdPressed: return m_dcStdPressed;
    case Look::kAltPressed: return m_dcAltPressed;
    case Look::kAltHot: return m_dcAltHot;
    case Look::kGray: return m_dcGray;
    default: return empty;
    }
}

LRESULT CGdipButton::WindowProc(uint32_t msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_LBUTTONDBLCLK:
        // a quick second click is a click
        return Button::WindowProc(WM_LBUTTONDOWN, wp, lp);
    case WM_MOUSEMOVE:
        // One tracking request lasts until the pointer leaves, so the flag avoids a new request on
        // every move; WM_MOUSELEAVE clears it for the next entry.
        if (!m_bTracking) m_bTracking = TrackMouseEvent();
        return Default();
    case WM_MOUSEHOVER:
        // The highlight starts when the pointer has rested on the button, not as soon as it
        // enters.
        m_bHover = true;
        Invalidate(true);
        return 0;
    case WM_MOUSELEAVE:
        m_bTracking = false;
        m_bHover = false;
        Invalidate(true);
        return 0;
    case WM_ERASEBKGND:
        // The pictures already contain the parent's background, so erasing would only cause
        // flicker.
        return 1;
    case WM_DESTROY:
        Default();
        DestroyAll();
        return 0;
    default:
        return Button::WindowProc(msg, wp, lp);
    }
}
