// The bitmap slider, the image buttons, the labels, the memory context and the drawing
// surfaces, each in a small host dialog on the fake backend.
#include <gtest/gtest.h>

#include <algorithm>

#include "media/player_state.h"
#include "platform/sys/sys.h"
#include "platform/window/fake_backend.h"
#include "ui/bitmap_slider.h"
#include "ui/gdip_button.h"
#include "ui/labels.h"
#include "ui/mem_dc.h"
#include "ui/resources.h"

using namespace win;

namespace {

struct Posted { uint32_t msg; WPARAM wp; LPARAM lp; };

// A dialog holding one progress-sized slider (id 1014), one volume-sized slider (1012)
// and one image button (1001) on a plain background.
class Host : public Dialog {
public:
    CBitmapSlider progress, volume;
    CGdipButton button;
    // Filled in delivery order while the queue is pumped. It keeps growing until a test clears it,
    // so a test that looks at one step has to clear it first.
    std::vector<Posted> posted;
    int commands = 0;
    // The rectangles measure 970 by 20, 87 by 11 and 68 by 46. The pixel positions expected in the
    // slider tests follow from these widths and from the thumbs being 20 and 11 pixels wide.
    bool OnInitDialog() override {
        BindControl(progress, 1014, {50, 640, 1020, 660});
        BindControl(volume, 1012, {666, 676, 753, 687});
        BindControl(button, 1001, {470, 500, 538, 546}, "play");
        progress.SetChannelBitmaps(IDB_PROGRESS_CHANNEL, IDB_PROGRESS_ACTIVE);
        progress.SetThumbBitmap(IDB_PROGRESS_THUMB);
        volume.SetChannelBitmaps(IDB_VOLUME_CHANNEL, IDB_VOLUME_ACTIVE);
        volume.SetThumbBitmap(IDB_VOLUME_THUMB);
        button.LoadStdImage(IDP_PLAY);
        button.LoadAltImage(IDP_PLAY_ALT);
        button.EnableToggle();
        return true;
    }
    // Slider messages and the button's command are recorded and end here. The rest goes on to
    // Dialog, so default handling of other messages is kept.
    LRESULT WindowProc(uint32_t msg, WPARAM wp, LPARAM lp) override {
        if (msg == WM_BITMAPSLIDER_MOVING || msg == WM_BITMAPSLIDER_MOVED) {
            posted.push_back({msg, wp, lp});
            return 0;
        }
        if (msg == WM_COMMAND && wp == 1001) {
            commands++;
            return 0;
        }
        if (msg == WM_PAINT) {
            // ButtonLooks expects this colour at the corner of the button's picture, so the two
            // must be changed together.
            BeginPaint().fill(GetClientRect(), rgb(9, 13, 21));
            return 0;
        }
        return Dialog::WindowProc(msg, wp, lp);
    }
};

class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = std::make_unique<FakeBackend>();
        // The raw pointer is taken before ownership moves into the System. It is valid as long as
        // sys is.
        fake = b.get();
        sys = std::make_unique<System>(std::move(b));
        ASSERT_TRUE(host.Create(*sys, 1080, 706));
        sys->pump();
    }
    // Members are destroyed in reverse order, so sys goes before host. The window is destroyed
    // here while its System still exists.
    void TearDown() override { host.DestroyWindow(); }
    void Pump() { sys->pump(); }
    // slider-relative mouse
    void Down(CBitmapSlider& s, int x) {
        // x counts from the slider's left edge and may lie outside it, which is how drags past the
        // ends are made. Five pixels down is inside both sliders, the lower of which is 11 high.
        const Rect r = s.rect_in_parent();
        fake->mouse_move(r.left + x, r.top + 5);
        fake->left_down(r.left + x, r.top + 5);
        Pump();
    }
    void Move(CBitmapSlider& s, int x) {
        fake->mouse_move(s.rect_in_parent().left + x, s.rect_in_parent().top + 5);
        Pump();
    }
    void Up(CBitmapSlider& s, int x) {
        fake->left_up(s.rect_in_parent().left + x, s.rect_in_parent().top + 5);
        Pump();
    }
    // Reduces the record to message numbers, so one comparison checks their order and also that
    // nothing else arrived.
    std::vector<uint32_t> Kinds() const {
        std::vector<uint32_t> k;
        for (auto& p : host.posted) k.push_back(p.msg);
        return k;
    }

    Host host;
    FakeBackend* fake = nullptr;
    std::unique_ptr<System> sys;
};

}  // namespace

TEST_F(ControlsTest, SliderGeometry) {
    EXPECT_EQ(host.progress.rect_in_parent().width(), 970);
    EXPECT_EQ(host.volume.rect_in_parent(), (Rect{666, 676, 753, 687}));
    struct Case { CBitmapSlider* s; int pos, pixel; };
    // The thumb's centre travels from half a thumb inside the left edge to half a thumb inside the
    // right. For progress that is 10 to 960, so position 50 of 100 is 10 + 475 = 485; for volume
    // it is 5 to 81, giving 5 + 38 = 43.
    const Case cases[] = {{&host.progress, 0, 10}, {&host.progress, 100, 960}, {&host.progress, 50, 485},
                          {&host.volume, 0, 5},    {&host.volume, 100, 81},    {&host.volume, 50, 43}};
    for (const auto& c : cases) EXPECT_EQ(c.s->Pos2Pixel(c.pos), c.pixel) << c.pos;
    // Pixel 82 is one past the last centre: (82 - 5) * 100 / 76 is a little over 101. The
    // conversion itself does not clamp.
    EXPECT_EQ(host.volume.Pixel2Pos(82), 101);  // the clamp makes it 100
    Down(host.volume, 40);
    Move(host.volume, 86);
    EXPECT_EQ(host.volume.GetPos(), 100);
    // The pointer is now left of the control; the drag still follows it because the button is
    // held.
    Move(host.volume, -30);
    EXPECT_EQ(host.volume.GetPos(), 0);
    Up(host.volume, -30);
    // an empty range keeps the thumb at the left end without failing
    host.progress.SetRange(0, 0);
    host.progress.SetPos(5);
    EXPECT_EQ(host.progress.GetPos(), 0);
    EXPECT_EQ(host.progress.Pos2Pixel(0), 10);
    Pump();
}

TEST_F(ControlsTest, SliderDragKeepsTheGrabOffset) {
    CBitmapSlider& s = host.progress;
    s.SetRange(0, 950);  // one position per pixel
    // Position 475 puts the centre at pixel 10 + 475 = 485, the base of the numbers below.
    s.SetPos(475);
    Pump();
    // on the thumb, 3 px right of its centre: no jump, offset kept
    Down(s, 485 + 3);
    EXPECT_EQ(s.GrabOffset(), 3);
    EXPECT_EQ(s.GetPos(), 475);
    Up(s, 485 + 3);
    EXPECT_EQ(Kinds(), (std::vector<uint32_t>{WM_BITMAPSLIDER_MOVED}));  // press and release only
    // wp carries the control's id; lp, checked further down, carries the position.
    EXPECT_EQ(host.posted[0].wp, 1014u);
    host.posted.clear();

    Down(s, 488);
    Move(s, 488 + 95);
    // The mouse is at 583 and the offset of 3 still applies, so the centre is at 580. Without the
    // offset it would be at 583.
    EXPECT_EQ(s.Pos2Pixel(s.GetPos()), 485 + 95);
    Up(s, 488 + 95);
    host.posted.clear();

    // 20 px away from the centre: the centre jumps to the mouse and MOVING is posted
    const int c = s.Pos2Pixel(s.GetPos());
    // The thumb reaches 10 pixels to each side of its centre, so a press 20 pixels away misses it.
    Down(s, c + 20);
    EXPECT_EQ(s.GrabOffset(), 0);
    EXPECT_EQ(s.Pos2Pixel(s.GetPos()), c + 20);
    ASSERT_EQ(Kinds(), (std::vector<uint32_t>{WM_BITMAPSLIDER_MOVING}));
    EXPECT_EQ(host.posted[0].lp, s.GetPos());
    Move(s, -50);
    EXPECT_EQ(s.GetPos(), 0);
    Move(s, 2000);
    EXPECT_EQ(s.GetPos(), 950);
    Up(s, 2000);
    EXPECT_EQ(Kinds().back(), WM_BITMAPSLIDER_MOVED);
    // The release must also give up the mouse capture, or later mouse input would keep going to
    // the slider.
    EXPECT_EQ(sys->capture(), nullptr);
}

TEST_F(ControlsTest, SliderKeys) {
    CBitmapSlider& s = host.volume;
    s.SetFocus();
    struct Case { int from; uint32_t key; int to; };
    // Page keys step by 20 and arrows by 1, with Up acting like Left and Down like Right. From 90,
    // Page Down would reach 110 and is clamped to 100; from 10, Page Up would reach -10 and is
    // clamped to 0.
    const Case cases[] = {{90, VK_NEXT, 100}, {50, VK_PRIOR, 30}, {10, VK_PRIOR, 0}, {0, VK_HOME, 0},
                          {40, VK_END, 100},  {40, VK_LEFT, 39},  {40, VK_UP, 39},  {40, VK_RIGHT, 41},
                          {100, VK_DOWN, 100}};
    for (const auto& c : cases) {
        s.SetPos(c.from);
        // Cleared after SetPos, so that what is compared below comes from the key alone.
        host.posted.clear();
        fake->key_down(c.key);
        Pump();
        EXPECT_EQ(s.GetPos(), c.to) << c.key;
        // posted even when the clamp kept the position
        ASSERT_EQ(Kinds(), (std::vector<uint32_t>{WM_BITMAPSLIDER_MOVED})) << c.key;
        EXPECT_EQ(host.posted[0].lp, c.to);
    }
    host.posted.clear();
    fake->key_down('A');
    Pump();
    EXPECT_TRUE(host.posted.empty());
    // Escape reaches the dialog only through Tab's default answer: the slider wants it
    fake->key_down(VK_ESCAPE);
    Pump();
    EXPECT_FALSE(host.ended());
}

TEST_F(ControlsTest, DisabledSliderIgnoresInputAndDrawsNoThumb) {
    CBitmapSlider& s = host.progress;
    s.SetPos(50);
    Pump();
    // Taken while the thumb is still drawn; comparing it with the bare channel below shows that
    // the disabled drawing really lost something.
    const Surface enabled = s.canvas();
    s.SetEnabled(false);
    Pump();
    Surface channel;
    ASSERT_TRUE(LoadBitmapResource(IDB_PROGRESS_CHANNEL, &channel));
    EXPECT_EQ(s.canvas().pixels(), channel.pixels());  // only the normal channel
    EXPECT_NE(enabled.pixels(), channel.pixels());
    Down(s, 800);
    s.SetFocus();
    fake->key_down(VK_END);
    Pump();
    EXPECT_EQ(s.GetPos(), 50);
    EXPECT_FALSE(s.IsDragging());
    EXPECT_TRUE(host.posted.empty());
    fake->left_up(0, 0);
    Pump();

    // disabling during a drag ends it; a later move changes nothing
    s.SetEnabled(true);
    Down(s, 600);
    // Read after the press, because the press has already moved the thumb: pixel 600 is far from
    // the centre at 485 and gives (600 - 10) * 100 / 950, about 62.
    const int pos = s.GetPos();
    s.SetEnabled(false);
    EXPECT_FALSE(s.IsDragging());
    EXPECT_EQ(sys->capture(), nullptr);
    s.SetEnabled(true);
    // The button has not been released since the press, yet enabling the slider again must not
    // resume the drag.
    Move(s, 900);
    EXPECT_EQ(s.GetPos(), pos);
    // SetRange below the position leaves it until the next SetPos
    s.SetRange(0, 10);
    EXPECT_EQ(s.GetPos(), pos);
    s.SetPos(pos);
    EXPECT_EQ(s.GetPos(), 10);
}

TEST_F(ControlsTest, SliderThumbIsTransparentWhereItIsBlack) {
    CBitmapSlider& s = host.volume;
    s.SetPos(0);
    Pump();
    Surface thumb, active;
    ASSERT_TRUE(LoadBitmapResource(IDB_VOLUME_THUMB, &thumb));
    ASSERT_TRUE(LoadBitmapResource(IDB_VOLUME_ACTIVE, &active));
    // The transparency check below relies on this corner being black in the thumb's own bitmap.
    ASSERT_EQ(thumb.get_pixel(0, 0), kBlack);
    // thumb at x 0..10: its black corners show the channel, its body the thumb
    Surface channel;
    ASSERT_TRUE(LoadBitmapResource(IDB_VOLUME_CHANNEL, &channel));
    EXPECT_EQ(s.canvas().get_pixel(0, 0), channel.get_pixel(0, 0));
    EXPECT_EQ(s.canvas().get_pixel(5, 5), thumb.get_pixel(5, 5));
    // The centre is now at 81 and the thumb covers pixels 76 to 86, which leaves pixel 40 in the
    // active part.
    s.SetPos(100);
    Pump();
    EXPECT_EQ(s.canvas().get_pixel(40, 5), active.get_pixel(40, 5));  // left of the thumb: active
}

// The steps build on each other: the toggle state and the command count carry over from one press
// to the next, so a press added in the middle changes the looks and totals expected after it.
TEST_F(ControlsTest, ButtonLooks) {
    CGdipButton& b = host.button;
    const Rect r = b.rect_in_parent();
    const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    ASSERT_TRUE(b.ImagesBuilt());
    EXPECT_EQ(b.CurrentLook(), CGdipButton::Look::kStd);
    EXPECT_EQ(b.canvas().pixels(), b.Picture(CGdipButton::Look::kStd).pixels());
    // the pictures are composed over the parent's background
    EXPECT_EQ(b.Picture(CGdipButton::Look::kStd).get_pixel(0, 0), rgb(9, 13, 21));
    EXPECT_NE(b.Picture(CGdipButton::Look::kGray).pixels(), b.Picture(CGdipButton::Look::kStd).pixels());

    fake->mouse_move(cx, cy);
    Pump();
    EXPECT_TRUE(b.IsHover());
    EXPECT_EQ(b.CurrentLook(), CGdipButton::Look::kAltHot);

    // grey wins over hover; ungreyed it is highlighted again at the next drawing
    b.SetGrayed(true);
    // The look is settled when the button is drawn, so the test forces a drawing before it asks
    // for CurrentLook().
    b.Invalidate();
    Pump();
    EXPECT_EQ(b.CurrentLook(), CGdipButton::Look::kGray);
    b.SetGrayed(false);
    b.Invalidate();
    Pump();
    EXPECT_EQ(b.CurrentLook(), CGdipButton::Look::kAltHot);

    // each pressed drawing flips the toggle: alternative first, then normal, moved by 1 px
    fake->left_down(cx, cy);
    // Pumping between press and release lets the pressed state be drawn, and it is that drawing
    // which flips the toggle.
    Pump();
    EXPECT_EQ(b.CurrentLook(), CGdipButton::Look::kAltPressed);
    fake->left_up(cx, cy);
    Pump();
    fake->left_down(cx, cy);
    Pump();
    EXPECT_EQ(b.CurrentLook(), CGdipButton::Look::kStdPressed);
    fake->left_up(cx, cy);
    Pump();
    EXPECT_EQ(host.commands, 2);
    Image std_img;
    const ResourceEntry* e = FindResourceEntry(kResPng, IDP_PLAY);
    ASSERT_TRUE(e && decode_image(e->data, e->size, &std_img));
    Surface expect = b.Picture(CGdipButton::Look::kStd);
    // Pixel (34, 23) is the middle of the 68 by 46 picture; it must differ from the background, so
    // the pressed picture is not blank there.
    EXPECT_NE(b.Picture(CGdipButton::Look::kStdPressed).get_pixel(34, 23), rgb(9, 13, 21));

    // leaving clears the highlight and shows the normal picture
    fake->mouse_move(10, 10);
    Pump();
    EXPECT_FALSE(b.IsHover());
    EXPECT_EQ(b.CurrentLook(), CGdipButton::Look::kStd);

    // a double click is two presses: two commands
    fake->mouse_move(cx, cy);
    // The last argument is the click count, so the second press arrives as a double click. Only
    // commands are counted here: two from before plus two make four.
    fake->left_down(cx, cy, 1);
    fake->left_up(cx, cy);
    fake->left_down(cx, cy, 2);
    fake->left_up(cx, cy);
    Pump();
    EXPECT_EQ(host.commands, 4);
}

TEST(ColorMatrices, BrightenAndGrey) {
    Image img;
    img.width = 2;
    img.height = 1;
    img.rgba = {200, 100, 50, 255, 10, 20, 30, 255};
    Surface s(2, 1, kBlack);
    draw_image(s, {0, 0, 2, 1}, img, {0, 0, 2, 1}, kBrightenMatrix);
    // 1.05 v + 0.05 (of 255)
    EXPECT_EQ(s.get_pixel(0, 0), rgb(223, 118, 65));
    EXPECT_EQ(s.get_pixel(1, 0), rgb(23, 34, 44));
    draw_image(s, {0, 0, 2, 1}, img, {0, 0, 2, 1}, kGrayMatrix);
    // The weighted sum is 60 + 59 + 5.5 = 124.5; the added 0.5 makes the cast to int round instead
    // of cut.
    const int l = int(0.3 * 200 + 0.59 * 100 + 0.11 * 50 + 0.5);
    EXPECT_EQ(s.get_pixel(0, 0), rgb(l, l, l));
    // alpha blends over what is there
    img.rgba = {255, 255, 255, 128, 0, 0, 0, 0};
    Surface t(2, 1, kBlack);
    draw_image(t, 0, 0, img);
    EXPECT_EQ(t.get_pixel(0, 0), rgb(128, 128, 128));
    EXPECT_EQ(t.get_pixel(1, 0), kBlack);
}

TEST(Surfaces, BlitsMasksAndMemoryContexts) {
    Surface a(4, 4, rgb(1, 2, 3));
    Surface b(2, 2, rgb(0xF0, 0x0F, 0xFF));
    a.blit(3, 3, 2, 2, b, 0, 0);  // clipped to the one pixel inside
    EXPECT_EQ(a.get_pixel(3, 3), rgb(0xF0, 0x0F, 0xFF));
    EXPECT_EQ(a.get_pixel(2, 2), rgb(1, 2, 3));
    a.blit(0, 0, 2, 2, b, 0, 0, Rop::kAnd);
    // Per channel: 1 & 0xF0 is 0, 2 & 0x0F is 2 and 3 & 0xFF is 3.
    EXPECT_EQ(a.get_pixel(0, 0), rgb(0, 2, 3));
    a.blit(0, 0, 2, 2, b, 0, 0, Rop::kOr);
    EXPECT_EQ(a.get_pixel(1, 1), rgb(0xF0, 0x0F, 0xFF));
    // The mask is white where the surface has the key colour and black elsewhere. Pixel (2, 2)
    // still has its first colour, while (0, 0) was changed by the blits.
    Surface m = make_mask(a, rgb(1, 2, 3));
    EXPECT_EQ(m.get_pixel(2, 2), kWhite);
    EXPECT_EQ(m.get_pixel(0, 0), kBlack);

    // a memory context over an all-zero rectangle covers the target's clip box
    Surface target(30, 20, kBlack);
    {
        CMemDC mem(&target, false, Rect{});
        EXPECT_EQ(mem.rect(), (Rect{0, 0, 30, 20}));
        mem.fill({0, 0, 30, 20}, rgb(5, 5, 5));
    }
    // The context copies its content back when it is destroyed, so the target is looked at after
    // the inner block has closed.
    EXPECT_EQ(target.get_pixel(29, 19), rgb(5, 5, 5));
    // drawing uses the target's coordinates; only the rectangle is copied back
    {
        CMemDC mem(&target, true, Rect{10, 5, 20, 15});
        EXPECT_EQ(mem.get_pixel(10, 5), rgb(5, 5, 5));
        mem.fill({0, 0, 30, 20}, rgb(7, 7, 7));
    }
    EXPECT_EQ(target.get_pixel(10, 5), rgb(7, 7, 7));
    EXPECT_EQ(target.get_pixel(9, 5), rgb(5, 5, 5));
    // Right and bottom edges are exclusive: the rectangle covers x 10 to 19 and y 5 to 14, so this
    // pixel is the first one outside its corner.
    EXPECT_EQ(target.get_pixel(20, 15), rgb(5, 5, 5));
}

TEST(Labels, ColoursAndHollowBrush) {
    struct Case { win::Static* label; Color text, back; };
    CShowTimes times;
    CCurrFileName name;
    CCaptureTip tip;
    const Case cases[] = {{&times, rgb(255, 255, 255), rgb(8, 13, 19)},
                          {&name, rgb(255, 255, 255), rgb(9, 13, 21)},
                          {&tip, rgb(255, 255, 0), rgb(9, 13, 21)}};
    for (const auto& c : cases) {
        Surface dc(4, 4);
        // Starts at a value other than -1, so the check below proves that CtlColor wrote it.
        int64_t brush = 0;
        EXPECT_TRUE(c.label->CtlColor(dc, &brush));
        EXPECT_EQ(dc.text_color, c.text);
        EXPECT_EQ(dc.bk_color, c.back);
        EXPECT_TRUE(dc.bk_opaque);
        EXPECT_EQ(brush, -1);
    }
}

TEST(Resources, EverySkinImageHasItsSize) {
    struct Case { int kind, id, w, h; };
    const Case cases[] = {
        {kResBitmap, 137, 1080, 706}, {kResBitmap, 130, 806, 604}, {kResBitmap, 149, 150, 32},
        {kResBitmap, 165, 19, 45},    {kResBitmap, 151, 87, 11},   {kResBitmap, 163, 87, 11},
        {kResBitmap, 164, 11, 11},    {kResBitmap, 160, 970, 20},  {kResBitmap, 161, 969, 20},
        {kResBitmap, 162, 20, 20},    {kResPng, 133, 68, 46},      {kResPng, 139, 68, 46},
        {kResPng, 132, 68, 46},       {kResPng, 142, 68, 46},      {kResPng, 131, 68, 46},
        {kResPng, 143, 68, 46},       {kResPng, 156, 68, 46},      {kResPng, 157, 68, 46},
        {kResPng, 135, 25, 25},       {kResPng, 141, 25, 25},      {kResPng, 134, 25, 25},
        {kResPng, 140, 25, 25},       {kResPng, 144, 115, 48},     {kResPng, 145, 115, 48},
        {kResIcon, 128, 16, 16},      {kResIcon, 128, 32, 32},
    };
    for (const auto& c : cases) {
        // Icon 128 exists in two sizes under one id, so the width selects between them; the other
        // kinds pass 0.
        const ResourceEntry* e = FindResourceEntry(c.kind, c.id, c.kind == kResIcon ? c.w : 0);
        ASSERT_NE(e, nullptr) << c.id;
        Image img;
        ASSERT_TRUE(decode_image(e->data, e->size, &img)) << c.id;
        EXPECT_EQ(img.width, c.w) << c.id;
        EXPECT_EQ(img.height, c.h) << c.id;
    }
    for (int thumb : {IDB_VOLUME_THUMB, IDB_PROGRESS_THUMB}) {
        Surface s;
        ASSERT_TRUE(LoadBitmapResource(thumb, &s));
        // The slider treats black in a thumb as transparent, so a thumb whose corner is not black
        // would be drawn with a visible square edge.
        EXPECT_EQ(s.get_pixel(0, 0), kBlack) << thumb;
    }
    EXPECT_EQ(FindResourceEntry(kResPng, 999), nullptr);
    EXPECT_EQ(LoadStringResource(IDS_PRODUCT_NAME), "Pelmar");
    EXPECT_EQ(LoadStringResource(IDS_SNAPSHOT_PREFIX), "Snapshot saved: ");  // English without a catalogue
    // a missing image leaves the button without pictures and drawing nothing
    CGdiPlusBitmapResource r;
    EXPECT_FALSE(r.Load(999));
    EXPECT_EQ(r.bitmap(), nullptr);
}

TEST(PostMessage, FromOtherThreadsInOrder) {
    auto b = std::make_unique<FakeBackend>();
    FakeBackend* fake = b.get();
    System sys(std::move(b));
    struct Counter : Dialog {
        std::vector<LPARAM> got;
        LRESULT WindowProc(uint32_t msg, WPARAM wp, LPARAM lp) override {
            if (msg == WM_USER + 7) got.push_back(lp);
            return Dialog::WindowProc(msg, wp, lp);
        }
    } dlg;
    ASSERT_TRUE(dlg.Create(sys, 100, 100));
    std::thread t([&] {
        for (int i = 0; i < 1000; i++) EXPECT_TRUE(post_message(&dlg, WM_USER + 7, 0, i));
    });
    // Joining first means that all 1000 messages are queued before any is delivered, and delivery
    // happens on this thread alone.
    t.join();
    while (fake->queued()) sys.pump();
    // Stops the test on a wrong count, since the loop below indexes got up to 999.
    ASSERT_EQ(dlg.got.size(), 1000u);
    for (int i = 0; i < 1000; i++) EXPECT_EQ(dlg.got[size_t(i)], i);
    dlg.DestroyWindow();
    EXPECT_TRUE(post_message(&dlg, WM_USER + 7, 0, 0));  // queued, but never delivered to a dead window
}

TEST(Timers, RestartingATimerRestartsItsPeriod) {
    // Static, so the lambda can read it without a capture and still convert to a plain function
    // pointer.
    static uint64_t now_us = 0;
    sys::set_tick_source([](void*) { return now_us; }, nullptr);
    {
        auto b = std::make_unique<FakeBackend>();
        System sys(std::move(b));
        struct Ticks : Dialog {
            std::vector<uintptr_t> fired;
            LRESULT WindowProc(uint32_t msg, WPARAM wp, LPARAM lp) override {
                if (msg == WM_TIMER) fired.push_back(wp);
                return Dialog::WindowProc(msg, wp, lp);
            }
        } dlg;
        ASSERT_TRUE(dlg.Create(sys, 100, 100));
        // Sets the clock in milliseconds, then pumps once, so timers due by that time fire inside
        // the call. No real time passes.
        auto at = [&](uint64_t ms) {
            now_us = ms * 1000;
            sys.pump();
        };
        at(0);
        dlg.SetTimer(3, 2000);
        dlg.SetTimer(2, 500);
        at(1500);
        // Timer 2 was due at 500, 1000 and 1500 but gets one message for the single pump; timer 3
        // is not due before 2000.
        EXPECT_EQ(dlg.fired, (std::vector<uintptr_t>{2}));
        dlg.SetTimer(3, 2000);  // restarted: now due at 3500
        dlg.fired.clear();
        at(3000);
        // The first schedule would have fired at 2000. Silence here shows that the second SetTimer
        // replaced the timer instead of adding another.
        EXPECT_EQ(std::count(dlg.fired.begin(), dlg.fired.end(), 3u), 0);
        at(3500);
        EXPECT_EQ(std::count(dlg.fired.begin(), dlg.fired.end(), 3u), 1);
        dlg.KillTimer(2);
        dlg.fired.clear();
        at(10000);
        EXPECT_EQ(dlg.fired, (std::vector<uintptr_t>{3}));  // a late timer fires once, not once per period missed
        dlg.DestroyWindow();
    }
    // Runs after the block has destroyed the System and the dialog, so neither sees the clock
    // change, and later tests do not inherit this frozen one.
    sys::set_tick_source(nullptr, nullptr);
}
