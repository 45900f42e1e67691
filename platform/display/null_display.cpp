/*
 * Accepts the display calls without showing anything, while off-screen surfaces still provide real
 * memory to write into. NullWindow::create_display makes the display, which creates surfaces and
 * clippers that hold no link back to it or to the window. Lock and read_back expose a surface's
 * buffer; blt ignores its arguments and reports success.
 */
#include "platform/display/null_display.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace display {

namespace {

class NullSurface final : public Surface {
public:
    explicit NullSurface(const DDSURFACEDESC2* desc) {
        // A null descriptor marks the primary surface, which keeps zero size and no memory, so
        // locking it fails.
        if (!desc) return;
        width_ = desc->dwWidth;
        height_ = desc->dwHeight;
        // Bit counts below 8 are treated as 8, and the row is rounded up to a multiple of 16
        // bytes: 806 pixels at 32 bits need 3224 bytes and get a pitch of 3232.
        pitch_ = static_cast<int32_t>((width_ * std::max<uint32_t>(desc->ddpfPixelFormat.dwRGBBitCount, 8) / 8 + 15) & ~15u);
        memory_.resize(size_t(pitch_) * height_ * 2);
    }
    Result set_clipper(Clipper*) override { return kOk; }
    Result lock(LockedSurface* out) override {
        if (memory_.empty()) return kErrInvalidArg;
        *out = {memory_.data(), width_, height_, pitch_};
        locked_once_ = true;
        return kOk;
    }
    Result unlock() override { return kOk; }
    Result read_back(LockedSurface* out) override {
        // Needs one earlier successful lock, so it always fails on the primary surface. Unlocking
        // is not tracked, so a locked surface can be read too.
        if (!locked_once_) return kErrInvalidArg;
        *out = {memory_.data(), width_, height_, pitch_};
        return kOk;
    }
    Result blt(const Rect&, Surface*, const Rect&) override { return kOk; }
    Result restore() override { return kOk; }

private:
    uint32_t width_ = 0, height_ = 0;
    int32_t pitch_ = 0;
    std::vector<uint8_t> memory_;
    bool locked_once_ = false;
};

class NullClipper final : public Clipper {
public:
    Result set_window(Window*) override { return kOk; }
};

class NullDisplay final : public Display {
public:
    Result set_cooperative_level(Window*) override { return kOk; }
    Result create_primary_surface(std::unique_ptr<Surface>* out) override {
        *out = std::make_unique<NullSurface>(nullptr);
        return kOk;
    }
    Result create_clipper(std::unique_ptr<Clipper>* out) override {
        *out = std::make_unique<NullClipper>();
        return kOk;
    }
    Result create_offscreen_surface(const DDSURFACEDESC2& desc, std::unique_ptr<Surface>* out) override {
        *out = std::make_unique<NullSurface>(&desc);
        return kOk;
    }
};

}  // namespace

Result NullWindow::create_display(std::unique_ptr<Display>* out) {
    *out = std::make_unique<NullDisplay>();
    return kOk;
}

}  // namespace display
