/*
 * Draws run under the renderer's lock in two steps: RendererPrepare rebuilds the display objects
 * when type, size or window changed, then RendererPresent copies the picture into the off-screen
 * surface and blits it to the window. A kept picture lives in that same surface, so an ordinary
 * draw first moves it to the saved buffer, while a kept draw simply replaces it. RendererReadBack
 * takes it from whichever place holds it. The kept state is separate from the display objects and
 * outlives their release.
 */
#include "video/renderer.h"

#include <cstring>
#include <new>

namespace {

// A blit that keeps reporting "still drawing" is tried this many times in all; the
// picture is then dropped rather than holding the presenting thread forever.
constexpr int kMaxBlitAttempts = 16;

// The kept picture, out of the off-screen surface into saved, before a draw that is not
// a kept one writes into the surface or releases it. A picture that cannot be saved (no
// memory) is no longer kept.
void save_kept_locked(VideoRenderer* r) {
    if (r->kept_serial == 0 || r->kept_saved) return;
    const size_t luma = size_t(r->kept_width) * r->kept_height;
    // V starts at luma + luma / 4, so the total is that offset plus the V plane: 640 x 480 needs
    // 307200 + 76800 + 76800 = 460800 bytes.
    const size_t bytes = luma + luma / 4 + size_t(r->kept_width / 2) * (r->kept_height / 2);
    display::LockedSurface locked;
    if (!r->offscreen_surface || r->offscreen_surface->read_back(&locked) != 0 || !locked.memory ||
        locked.width != r->kept_width || locked.height != r->kept_height) {
        r->kept_serial = 0;
        return;
    }
    // The buffer is replaced only by a larger one, so pictures of equal or smaller size reuse it.
    if (r->saved_bytes < bytes) {
        r->saved.reset(new (std::nothrow) uint8_t[bytes]);
        r->saved_bytes = r->saved ? bytes : 0;
        if (!r->saved) {
            r->kept_serial = 0;
            return;
        }
    }
    read_planar_back(locked.memory, r->kept_type, locked.width, locked.height, locked.pitch, r->saved.get());
    r->kept_saved = true;
}

// The caller holds the lock. The written flag is cleared first, so a failure before the copy
// leaves it false for RendererDrawKept to see.
int32_t draw_locked(VideoRenderer* r, const SourcePicture& picture, display::WindowHandle window) {
    r->written = false;
    if (RendererPrepare(r, picture, window) != 0) return kRendererFailed;
    const PlaneView view = build_plane_view(picture);
    const display::PictureInfo info{picture.colour, picture.aspectWidth, picture.aspectHeight};
    return RendererPresent(r, view, info) == 0 ? kRendererOk : kRendererFailed;
}

}  // namespace

VideoRenderer* RendererCreate() { return new (std::nothrow) VideoRenderer(); }

// Works on a partly built or already released renderer, since set-up uses it both to start and to
// clean up. It leaves the last_ fields, the kept fields and the saved buffer alone.
void RendererRelease(VideoRenderer* r) {
    r->window = nullptr;
    r->width = r->height = 0;
    r->copy_routine = nullptr;
    // Detach before the clipper goes so that no surface keeps a freed clipper.
    if (r->primary_surface) r->primary_surface->set_clipper(nullptr);
    r->clipper.reset();
    r->primary_surface.reset();
    if (r->offscreen_surface) {
        r->offscreen_surface->set_clipper(nullptr);
        r->offscreen_surface.reset();
    }
    r->display_object.reset();
}

// Every failure goes through fail, so no half-built set of objects remains. The window, size and
// copy routine are stored last, once all objects exist; RendererPresent refuses to run without
// them.
int32_t RendererSetupSurfaces(VideoRenderer* r, display::WindowHandle window,
                              const display::DDSURFACEDESC2& desc, CopyRoutine copy_routine) {
    RendererRelease(r);
    auto fail = [r](int32_t code) {
        RendererRelease(r);
        return code;
    };
    if (!window) return fail(display::kErrInvalidArg);
    if (int32_t e = window->create_display(&r->display_object)) return fail(e);
    if (!r->display_object) return fail(display::kErrNoDisplay);
    if (int32_t e = r->display_object->set_cooperative_level(window)) return fail(e);
    if (int32_t e = r->display_object->create_primary_surface(&r->primary_surface)) return fail(e);
    if (!r->primary_surface) return fail(display::kErrGeneric);
    if (int32_t e = r->display_object->create_clipper(&r->clipper)) return fail(e);
    if (!r->clipper) return fail(display::kErrGeneric);
    if (int32_t e = r->clipper->set_window(window)) return fail(e);
    r->primary_surface->set_clipper(r->clipper.get());  // its result does not matter
    if (int32_t e = r->display_object->create_offscreen_surface(desc, &r->offscreen_surface))
        return fail(e);
    if (!r->offscreen_surface) return fail(display::kErrGeneric);
    r->window = window;
    r->width = desc.dwWidth;
    r->height = desc.dwHeight;
    r->copy_routine = copy_routine;
    return 0;
}

int32_t RendererPrepare(VideoRenderer* r, const SourcePicture& picture,
                        display::WindowHandle window) {
    if (window == r->last_window && picture.type == r->last_type &&
        picture.width == r->last_width && picture.height == r->last_height)
        return 0;
    // Needed here as well as in the set-up, because a type without a surface skips the set-up and
    // would otherwise leave the old objects in use.
    RendererRelease(r);
    int32_t result = 0;
    display::DDSURFACEDESC2 desc;
    if (build_surface_desc(picture.type, picture.width, picture.height, &desc))
        result = RendererSetupSurfaces(r, window, desc, copy_routine_for(picture.type));
    // Recorded after a failure too. The next identical draw then returns 0 above without a new
    // attempt, and RendererPresent reports the missing objects with kRendererInvalidArg.
    r->last_type = picture.type;
    r->last_width = picture.width;
    r->last_height = picture.height;
    r->last_window = window;
    return result;
}

int32_t RendererPresent(VideoRenderer* r, const PlaneView& view, const display::PictureInfo& info) {
    if (!r->copy_routine || !r->offscreen_surface || !r->primary_surface || !r->window ||
        r->width == 0 || r->height == 0)
        return kRendererInvalidArg;
    display::LockedSurface locked;
    if (int32_t e = r->offscreen_surface->lock(&locked)) return e;
    if (!locked.memory) {
        // The lock call succeeded, so it is paired with an unlock even though it gave no memory.
        r->offscreen_surface->unlock();
        return display::kErrGeneric;
    }
    // Size and pitch come from the lock, not from the picture, so the routine follows the
    // surface's real row spacing.
    r->copy_routine(locked.memory, view, locked.width, locked.height, locked.pitch);
    r->written = true;
    r->offscreen_surface->set_picture_info(info);
    r->offscreen_surface->unlock();

    // Both rectangles are taken afresh for each picture, so a moved or resized window is
    // followed at once; the picture keeps its shape inside the area.
    const display::Rect src{0, 0, int32_t(locked.width), int32_t(locked.height)};
    display::Rect area;
    if (!r->window->client_rect(&area)) return 0;  // nowhere to show it: dropped
    const display::Rect dst = display::fit_rect(area, info.aspect_width, info.aspect_height);
    int32_t result = display::kErrStillDrawing;
    // Starting from kErrStillDrawing makes the first attempt run; any other result, success or
    // error, ends the loop.
    for (int i = 0; i < kMaxBlitAttempts && result == display::kErrStillDrawing; i++)
        result = r->primary_surface->blt(dst, r->offscreen_surface.get(), src);
    // The surfaces are restored for later draws; this picture is not blitted again, and the call
    // still returns 0.
    if (result == display::kErrSurfaceLost) {
        r->primary_surface->restore();
        r->offscreen_surface->restore();
    }
    return 0;
}

int32_t RendererDraw(VideoRenderer* r, const SourcePicture* picture,
                     display::WindowHandle window) {
    if (!r || !picture) return kRendererFailed;
    std::lock_guard<std::mutex> hold(r->lock);
    save_kept_locked(r);
    return draw_locked(r, *picture, window);
}

// The previous kept picture is given up without being saved, even if this draw then fails.
int32_t RendererDrawKept(VideoRenderer* r, const SourcePicture* picture, display::WindowHandle window,
                         uint64_t serial, bool* kept) {
    if (kept) *kept = false;
    if (!r || !picture) return kRendererFailed;
    std::lock_guard<std::mutex> hold(r->lock);
    r->kept_serial = 0;  // this picture follows it
    const int32_t result = draw_locked(r, *picture, window);
    // The test is on written, not on the blit, because the surface holds the picture even when the
    // window had no area to show it. All three planes are required since the copy skips a null
    // one, which would leave older bytes in the surface.
    if (serial != 0 && r->written && (picture->type == kPixelI420ToYV12 || picture->type == kPixelI420) &&
        picture->planes[0] && picture->planes[1] && picture->planes[2]) {
        r->kept_serial = serial;
        r->kept_type = picture->type;
        r->kept_width = picture->width;
        r->kept_height = picture->height;
        r->kept_saved = false;
        if (kept) *kept = true;
    }
    return result;
}

bool RendererReadBack(VideoRenderer* r, uint64_t serial, uint8_t* dst, uint32_t width, uint32_t height) {
    if (!r || !dst || serial == 0) return false;
    std::lock_guard<std::mutex> hold(r->lock);
    // A size mismatch is refused because the caller sized dst from its own width and height.
    if (r->kept_serial != serial || r->kept_width != width || r->kept_height != height) return false;
    if (r->kept_saved) {
        const size_t luma = size_t(width) * height;
        std::memcpy(dst, r->saved.get(), luma + luma / 4 + size_t(width / 2) * (height / 2));
        return true;
    }
    // Not saved yet means no other draw has touched the surface since, as RendererDraw saves under
    // this same lock before writing.
    display::LockedSurface locked;
    if (!r->offscreen_surface || r->offscreen_surface->read_back(&locked) != 0 || !locked.memory ||
        locked.width != width || locked.height != height)
        return false;
    return read_planar_back(locked.memory, r->kept_type, width, height, locked.pitch, dst);
}

void RendererForgetKept(VideoRenderer* r, uint64_t serial) {
    if (!r) return;
    std::lock_guard<std::mutex> hold(r->lock);
    // Comparing serials keeps a late call for an older picture from dropping a newer one. The
    // saved buffer stays allocated for reuse.
    if (r->kept_serial == serial) r->kept_serial = 0;
}

void RendererDestroy(VideoRenderer* r) {
    if (!r) return;
    // Run before delete so that the clipper is detached from the surfaces before it is freed,
    // whatever order the members are destroyed in.
    RendererRelease(r);
    delete r;
}
