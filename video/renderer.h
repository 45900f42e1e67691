// The video renderer: shows one picture at a time in a target window. It writes each
// picture into an off-screen surface of the picture's own layout and lets the display
// layer stretch that surface onto the window's area. The display objects are made on
// the first picture and again whenever the type, size or window changes; a failed
// set-up is not tried again until one of them changes.
//
// Threads: RendererDraw may run on any thread (the presentation thread, and the window
// thread re-presenting a held picture); the renderer's lock serialises whole draws.
// RendererCreate and RendererDestroy run on the owner's thread when no draw runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/display/display.h"
#include "video/picture_format.h"

constexpr int32_t kRendererOk = 0;
constexpr int32_t kRendererFailed = 1359;  // the picture could not be shown
// RendererPresent without surfaces.
constexpr int32_t kRendererInvalidArg = int32_t(0x80070057u);

struct VideoRenderer {
    // Guarded by lock.
    std::unique_ptr<display::Display> display_object;
    std::unique_ptr<display::Clipper> clipper;
    std::unique_ptr<display::Surface> primary_surface;
    std::unique_ptr<display::Surface> offscreen_surface;
    display::WindowHandle window = nullptr;  // the window the objects were made for
    uint32_t width = 0, height = 0;          // of the off-screen surface
    CopyRoutine copy_routine = nullptr;
    // The most recent set-up attempt, successful or not.
    uint32_t last_type = 0, last_width = 0, last_height = 0;
    display::WindowHandle last_window = nullptr;
    bool written = false;  // the last RendererPresent wrote its picture into the surface

    // The picture of the last RendererDrawKept: its serial (0: none), its type and size,
    // and whether it was saved (into saved, packed planes) because a later draw was to
    // write over it or release the surface; until then it is in the off-screen surface.
    uint64_t kept_serial = 0;
    uint32_t kept_type = 0, kept_width = 0, kept_height = 0;
    bool kept_saved = false;
    std::unique_ptr<uint8_t[]> saved;
    size_t saved_bytes = 0;

    std::mutex lock;  // serialises draws
};

// A new renderer with no display objects; null when no memory could be had.
VideoRenderer* RendererCreate();
// Shows the picture in window. kRendererOk when shown, or dropped after a lost surface;
// kRendererFailed otherwise. Null arguments give kRendererFailed.
int32_t RendererDraw(VideoRenderer* renderer, const SourcePicture* picture,
                     display::WindowHandle window);
// As RendererDraw, for a picture of type 0 or 1 with all three planes, whose planes the
// caller will not keep once the call returns. When its picture was written into the
// off-screen surface (*kept true, whether or not the blit then showed it), the renderer
// keeps it under serial (non-zero) in place of the caller: until the next kept draw or a
// RendererForgetKept of it; a RendererDraw of another picture first saves it. *kept false:
// nothing is kept and the caller must keep its own copy.
int32_t RendererDrawKept(VideoRenderer* renderer, const SourcePicture* picture,
                         display::WindowHandle window, uint64_t serial, bool* kept);
// Copies the picture kept under serial (its width and height) into dst in packed planes
// (the layout of read_planar_back); false, with nothing written, when no such picture is
// kept. Any thread.
bool RendererReadBack(VideoRenderer* renderer, uint64_t serial, uint8_t* dst, uint32_t width,
                      uint32_t height);
// The caller has a copy of its own of the picture kept under serial: it needs no saving
// any more.
void RendererForgetKept(VideoRenderer* renderer, uint64_t serial);
// Releases everything and frees the renderer; null is ignored. No draw may run.
void RendererDestroy(VideoRenderer* renderer);

// Internal steps, called with the lock held (exposed for tests).
int32_t RendererPrepare(VideoRenderer* renderer, const SourcePicture& picture,
                        display::WindowHandle window);
int32_t RendererSetupSurfaces(VideoRenderer* renderer, display::WindowHandle window,
                              const display::DDSURFACEDESC2& desc, CopyRoutine copy_routine);
// info: the picture's colour and display aspect ratio; the picture is shown in the
// largest rectangle of that ratio inside the window's area, the rest black.
int32_t RendererPresent(VideoRenderer* renderer, const PlaneView& view,
                        const display::PictureInfo& info = {});
void RendererRelease(VideoRenderer* renderer);
