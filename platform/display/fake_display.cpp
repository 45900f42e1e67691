/*
 * Carries out display calls in memory and leaves a record of them in the FakeWindow they started
 * from. FakeWindow::create_display hands out a display, which in turn makes the surfaces and
 * clippers; all of them keep a raw pointer to the window, so the window must outlive them. A
 * picture is locked, written and unlocked in an off-screen surface, then blt on the primary
 * surface copies it into the window's record. Calls that return a Result log their name before any
 * check, so refused calls show up in the order too.
 */
#include "platform/display/fake_display.h"

namespace display {
namespace {

class FakeClipper final : public Clipper {
public:
    // The created count only grows, while the live count falls again in the destructor: 3 created
    // and 1 live means two were destroyed.
    explicit FakeClipper(FakeWindow* w) : w_(w) { w_->clippers_created++, w_->clippers_live++; }
    ~FakeClipper() override { w_->clippers_live--; }
    Result set_window(Window* window) override {
        w_->calls.push_back("clipper_set_window");
        if (!window) return kErrInvalidArg;
        return w_->fail_clipper_window;
    }

private:
    FakeWindow* w_;
};

class FakeSurface final : public Surface {
public:
    // Primary surface.
    explicit FakeSurface(FakeWindow* w) : w_(w), primary_(true), generation_(w->generation) {
        w_->primaries_created++, w_->primaries_live++;
    }
    // Off-screen surface.
    FakeSurface(FakeWindow* w, const DDSURFACEDESC2& desc, int32_t pitch, size_t size)
        : w_(w), primary_(false), generation_(w->generation), desc_(desc), pitch_(pitch),
          memory_(size, kFakeUntouched) {
        w_->offscreens_created++, w_->offscreens_live++;
    }
    ~FakeSurface() override { (primary_ ? w_->primaries_live : w_->offscreens_live)--; }

    Result set_clipper(Clipper* clipper) override {
        w_->calls.push_back(clipper ? "set_clipper" : "detach_clipper");
        // Only attaching can be made to fail; detaching with null succeeds regardless. A failed
        // attach leaves the previous clipper in place.
        if (clipper && w_->fail_set_clipper) return w_->fail_set_clipper;
        clipper_ = clipper;
        return kOk;
    }
    Result lock(LockedSurface* out) override {
        w_->calls.push_back("lock");
        if (primary_) return kErrInvalidArg;
        // This check comes before the scripted failure, so a second lock reports kErrAlreadyLocked
        // even while fail_lock is set. The locks count covers successful locks only.
        if (locked_) return kErrAlreadyLocked;
        if (w_->fail_lock) return w_->fail_lock;
        w_->locks++;
        locked_ = true;
        ever_locked_ = true;
        // The pointer stays valid after unlock, because memory_ is never resized once the surface
        // is built.
        out->memory = memory_.data();
        out->width = desc_.dwWidth;
        out->height = desc_.dwHeight;
        out->pitch = pitch_;
        return kOk;
    }
    Result unlock() override {
        w_->calls.push_back("unlock");
        if (!locked_) return kErrNotLocked;
        w_->unlocks++;
        locked_ = false;
        return kOk;
    }
    Result read_back(LockedSurface* out) override {
        w_->calls.push_back("read_back");
        // Reading back needs an unlocked off-screen surface that was locked successfully at least
        // once. It takes no lock itself, so no unlock must follow.
        if (primary_ || locked_ || !ever_locked_) return kErrInvalidArg;
        out->memory = memory_.data();
        out->width = desc_.dwWidth;
        out->height = desc_.dwHeight;
        out->pitch = pitch_;
        return kOk;
    }
    void set_picture_info(const PictureInfo& info) override { info_ = info; }
    Result blt(const Rect& dst, Surface* src_surface, const Rect& src) override {
        w_->calls.push_back("blt");
        w_->blit_calls++;
        auto* s = dynamic_cast<FakeSurface*>(src_surface);
        // The cast gives null for a null source or another Surface class, so !s has to be tested
        // before the source's members are read.
        if (!primary_ || !s || s->primary_ || s->locked_) return kErrInvalidArg;
        // Both surfaces must carry the window's current generation. After lose_surfaces moves it
        // from 0 to 1, restoring only one of them still gives kErrSurfaceLost, while a surface
        // created afterwards starts at 1 and works. Testing this first means a lost blit uses up
        // neither of the scripted results below.
        if (generation_ != w_->generation || s->generation_ != w_->generation)
            return kErrSurfaceLost;
        // With a count of 2, two blits return kErrStillDrawing and the third goes on; a pending
        // next_blit_failure waits until then.
        if (w_->still_drawing_blits > 0) {
            w_->still_drawing_blits--;
            return kErrStillDrawing;
        }
        if (Result e = w_->next_blit_failure) {
            w_->next_blit_failure = kOk;
            return e;
        }
        FakeBlit b;
        b.dst = dst;
        b.src = src;
        b.width = s->desc_.dwWidth;
        b.height = s->desc_.dwHeight;
        b.pitch = s->pitch_;
        b.fourcc = s->desc_.ddpfPixelFormat.dwFourCC;
        b.bit_count = s->desc_.ddpfPixelFormat.dwRGBBitCount;
        // A full copy, so that later writes to the surface cannot change a blit already recorded.
        b.memory = s->memory_;
        b.clipped = clipper_ != nullptr;
        b.info = s->info_;
        w_->blits.push_back(std::move(b));
        return kOk;
    }
    Result restore() override {
        w_->calls.push_back(primary_ ? "restore_primary" : "restore_offscreen");
        w_->restores++;
        // A failed restore keeps the old generation, so blt goes on reporting the loss. The
        // restores count includes such failed attempts.
        if (w_->fail_restore) return w_->fail_restore;
        generation_ = w_->generation;
        return kOk;
    }

private:
    FakeWindow* w_;
    bool primary_;
    uint32_t generation_;
    DDSURFACEDESC2 desc_{};
    int32_t pitch_ = 0;
    std::vector<uint8_t> memory_;
    // Not owned, and only compared with null when a blit is recorded.
    Clipper* clipper_ = nullptr;
    bool locked_ = false;
    bool ever_locked_ = false;
    PictureInfo info_;
};

class FakeDisplay final : public Display {
public:
    explicit FakeDisplay(FakeWindow* w) : w_(w) { w_->displays_created++, w_->displays_live++; }
    ~FakeDisplay() override { w_->displays_live--; }

    Result set_cooperative_level(Window* window) override {
        w_->calls.push_back("set_cooperative_level");
        if (window != w_) return kErrInvalidArg;
        return w_->fail_cooperative_level;
    }
    Result create_primary_surface(std::unique_ptr<Surface>* out) override {
        w_->calls.push_back("create_primary");
        // On failure *out is left untouched and no object is counted.
        if (w_->fail_primary) return w_->fail_primary;
        *out = std::make_unique<FakeSurface>(w_);
        return kOk;
    }
    Result create_clipper(std::unique_ptr<Clipper>* out) override {
        w_->calls.push_back("create_clipper");
        if (w_->fail_clipper) return w_->fail_clipper;
        *out = std::make_unique<FakeClipper>(w_);
        return kOk;
    }
    Result create_offscreen_surface(const DDSURFACEDESC2& desc,
                                    std::unique_ptr<Surface>* out) override {
        w_->calls.push_back("create_offscreen");
        // Stored before the checks, so a test can also inspect a descriptor that was refused.
        w_->last_offscreen_desc = desc;
        if (w_->fail_offscreen) return w_->fail_offscreen;
        const uint32_t need = DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
        // All three flags must be set together, and each side must be 1 to 16384.
        if (desc.dwSize != sizeof desc || (desc.dwFlags & need) != need || desc.dwWidth == 0 ||
            desc.dwHeight == 0 || desc.dwWidth > 16384 || desc.dwHeight > 16384)
            return kErrInvalidArg;
        const uint32_t bits = desc.ddpfPixelFormat.dwRGBBitCount;
        if (bits != 8 && bits != 16 && bits != 32) return kErrUnsupportedFormat;
        // Planar 8-bit formats keep their chroma after the luma rows: room for twice the
        // rows covers every layout.
        const uint32_t row = desc.dwWidth * (bits / 8);
        // A width of 720 at 16 bits gives a row of 1440 bytes: a chosen pitch of 1536 is accepted
        // and 1024 refused. Negative pitches are refused as well, before the size computation
        // could turn them into a huge unsigned number.
        const int32_t pitch = w_->offscreen_pitch ? w_->offscreen_pitch : int32_t(row);
        if (pitch < int32_t(row)) return kErrInvalidArg;
        *out = std::make_unique<FakeSurface>(w_, desc, pitch, size_t(pitch) * desc.dwHeight * 2);
        return kOk;
    }

private:
    FakeWindow* w_;
};

}  // namespace

Result FakeWindow::create_display(std::unique_ptr<Display>* out) {
    calls.push_back("create_display");
    if (fail_create_display) return fail_create_display;
    *out = std::make_unique<FakeDisplay>(this);
    return kOk;
}

bool FakeWindow::client_rect(Rect* out) {
    if (!client_valid) return false;
    *out = client;
    return true;
}

}  // namespace display
