// The display layer: what the video renderer needs to put a picture into a window.
//
//   Window        a drawing area that pictures are stretched into (the renderer's
//                 "target window"); it also creates the display objects for itself.
//   Display       the display object: cooperative level, surfaces, clippers.
//   Surface       the primary surface (the window's area) or an off-screen surface
//                 of a FOURCC or RGB format that is locked for writing.
//   Clipper       binds blits onto the primary surface to the window's visible part.
//
// Two implementations: SDL2 (below, and sdl_display.cpp) and a fake for tests
// (fake_display.h). Result codes are this layer's own and stay inside the renderer.
//
// Threads: Display, Surface and Clipper objects are used by one thread at a time
// (the renderer serialises whole draws under its lock); they may be created and
// released on any thread. The SDL window-thread side is marked below.
#pragma once

#include <cstdint>
#include <memory>

struct SDL_Renderer;
struct SDL_Window;
union SDL_Event;

namespace display {

// ---- result codes ---------------------------------------------------------------

enum Result : int32_t {
    kOk = 0,
    kErrGeneric = 1,
    kErrInvalidArg = 2,        // null or out-of-range argument, or a missing window
    kErrNoDisplay = 3,         // no display system for the window
    kErrUnsupportedFormat = 4, // the display cannot give this pixel format
    kErrOutOfMemory = 5,       // no memory for the surface, or a size beyond the display
    kErrSurfaceLost = 6,       // a device or render-target reset: restore, then go on
    kErrStillDrawing = 7,      // the blit could not start yet; try again
    kErrNotLocked = 8,
    kErrAlreadyLocked = 9,
};

// ---- the surface description: the layer's 124-byte request format ----------------

constexpr uint32_t DDSD_CAPS = 0x00000001;
constexpr uint32_t DDSD_HEIGHT = 0x00000002;
constexpr uint32_t DDSD_WIDTH = 0x00000004;
constexpr uint32_t DDSD_PITCH = 0x00000008;
constexpr uint32_t DDSD_PIXELFORMAT = 0x00001000;

constexpr uint32_t DDPF_ALPHAPIXELS = 0x00000001;
constexpr uint32_t DDPF_FOURCC = 0x00000004;
constexpr uint32_t DDPF_PALETTEINDEXED8 = 0x00000020;
constexpr uint32_t DDPF_RGB = 0x00000040;
constexpr uint32_t DDPF_YUV = 0x00000200;

constexpr uint32_t DDSCAPS_OFFSCREENPLAIN = 0x00000040;
constexpr uint32_t DDSCAPS_PRIMARYSURFACE = 0x00000200;
constexpr uint32_t DDSCAPS_VIDEOMEMORY = 0x00004000;

constexpr uint32_t make_fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kFourccYV12 = make_fourcc('Y', 'V', '1', '2');  // 0x32315659
constexpr uint32_t kFourccI420 = make_fourcc('I', '4', '2', '0');  // 0x30323449
constexpr uint32_t kFourccYUY2 = make_fourcc('Y', 'U', 'Y', '2');  // 0x32595559
constexpr uint32_t kFourccYVYU = make_fourcc('Y', 'V', 'Y', 'U');  // 0x55595659
constexpr uint32_t kFourccUYVY = make_fourcc('U', 'Y', 'V', 'Y');  // 0x59565955
constexpr uint32_t kFourccNV12 = make_fourcc('N', 'V', '1', '2');  // 0x3231564E

struct DDCOLORKEY {
    uint32_t dwColorSpaceLowValue;
    uint32_t dwColorSpaceHighValue;
};

// 32 bytes.
struct DDPIXELFORMAT {
    uint32_t dwSize;           // 32
    uint32_t dwFlags;          // DDPF_*
    uint32_t dwFourCC;
    uint32_t dwRGBBitCount;    // also the YUV bit count
    uint32_t dwRBitMask;
    uint32_t dwGBitMask;
    uint32_t dwBBitMask;
    uint32_t dwRGBAlphaBitMask;
};

struct DDSCAPS2 {
    uint32_t dwCaps;           // DDSCAPS_*
    uint32_t dwCaps2, dwCaps3, dwCaps4;
};

// 124 bytes, the classic 32-bit layout. The memory-pointer word at offset 36 is kept
// as a 32-bit reserved word so that the record stays 124 bytes on 64-bit machines;
// a lock reports the memory through LockedSurface instead.
struct DDSURFACEDESC2 {
    uint32_t dwSize;           // 124
    uint32_t dwFlags;          // DDSD_*
    uint32_t dwHeight;
    uint32_t dwWidth;
    int32_t lPitch;
    uint32_t dwBackBufferCount;
    uint32_t dwRefreshRate;
    uint32_t dwAlphaBitDepth;
    uint32_t dwReserved;
    uint32_t dwSurfaceReserved; // the 32-bit memory pointer word; always 0 here
    DDCOLORKEY ddckCKDestOverlay;
    DDCOLORKEY ddckCKDestBlt;
    DDCOLORKEY ddckCKSrcOverlay;
    DDCOLORKEY ddckCKSrcBlt;
    DDPIXELFORMAT ddpfPixelFormat;
    DDSCAPS2 ddsCaps;
    uint32_t dwTextureStage;
};
static_assert(sizeof(DDPIXELFORMAT) == 32);
static_assert(sizeof(DDSURFACEDESC2) == 124);

// ---- objects ----------------------------------------------------------------------

// Pixel rectangle: right and bottom are exclusive. For a window, coordinates are
// those of the window system's drawing surface (for SDL: renderer output pixels).
struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
};

// What a lock gives: the surface memory, its size in pixels and its pitch in bytes.
// The memory stays valid until the unlock.
struct LockedSurface {
    uint8_t* memory = nullptr;
    uint32_t width = 0, height = 0;
    int32_t pitch = 0;
};

// How the samples of a YUV surface turn into RGB: the matrix and the sample range.
enum class YuvColour : uint8_t {
    bt601_limited = 0,  // Y 16..235, chroma 16..240 (the default)
    bt709_limited,
    bt601_full,         // 0..255 (as in JFIF)
    bt709_full,
};

// What a blit needs to know about the picture in an off-screen surface besides its
// pixels. A display aspect ratio of 0:0 means "fill the destination".
struct PictureInfo {
    YuvColour colour = YuvColour::bt601_limited;
    uint32_t aspect_width = 0, aspect_height = 0;
    bool operator==(const PictureInfo&) const = default;
};

// The largest rectangle of the display aspect ratio aw:ah centred in area (the rest of
// the area stays for black bars). The whole area when aw or ah is 0, or when the area's
// own shape is within 0.5 % of the ratio, where a bar would be a single stray line.
inline Rect fit_rect(const Rect& area, uint32_t aw, uint32_t ah) {
    const int64_t w = area.width(), h = area.height();
    if (aw == 0 || ah == 0 || w <= 0 || h <= 0) return area;
    const int64_t lhs = w * int64_t(ah), rhs = h * int64_t(aw);  // area's ratio vs the picture's
    const int64_t diff = lhs > rhs ? lhs - rhs : rhs - lhs;
    if (diff * 200 <= rhs) return area;
    Rect r = area;
    if (lhs > rhs) {  // area wider than the picture: bars left and right
        const int64_t fw = (h * int64_t(aw) + int64_t(ah) / 2) / int64_t(ah);
        r.left = area.left + int32_t((w - fw) / 2);
        r.right = r.left + int32_t(fw);
    } else {  // bars above and below
        const int64_t fh = (w * int64_t(ah) + int64_t(aw) / 2) / int64_t(aw);
        r.top = area.top + int32_t((h - fh) / 2);
        r.bottom = r.top + int32_t(fh);
    }
    return r;
}

class Window;

class Clipper {
public:
    virtual ~Clipper() = default;
    // Binds the clipper to the window; blits through it stay inside the window's
    // visible part.
    virtual Result set_window(Window* window) = 0;
};

class Surface {
public:
    virtual ~Surface() = default;
    // Attach (or, with null, detach) a clipper. The clipper must outlive the
    // attachment.
    virtual Result set_clipper(Clipper* clipper) = 0;
    // Off-screen surfaces: the whole surface, for writing; waits if the surface is busy.
    // A lock never reports a lost surface; only blt does.
    virtual Result lock(LockedSurface* out) = 0;
    virtual Result unlock() = 0;
    // Off-screen surfaces, while not locked: the memory the last lock gave, for reading,
    // with what that lock reported. It holds what was written then until the next lock
    // (a loss of the surface included). kErrInvalidArg before any lock.
    virtual Result read_back(LockedSurface* out) {
        (void)out;
        return kErrInvalidArg;
    }
    // Off-screen surfaces: describes the picture now written into the surface; it holds
    // until the next call. Before any call: BT.601 limited range, filling the destination.
    virtual void set_picture_info(const PictureInfo&) {}
    // Primary surface: stretch src_rect of src (an off-screen surface) onto dst_rect
    // of this surface, converting the pixel format by src's picture information; the
    // part of the window's area outside dst_rect is black. kErrSurfaceLost after a reset.
    virtual Result blt(const Rect& dst_rect, Surface* src, const Rect& src_rect) = 0;
    // After kErrSurfaceLost: makes the surface usable again (its contents are gone).
    virtual Result restore() = 0;
};

class Display {
public:
    virtual ~Display() = default;
    // Windowed use of the window (never exclusive).
    virtual Result set_cooperative_level(Window* window) = 0;
    virtual Result create_primary_surface(std::unique_ptr<Surface>* out) = 0;
    virtual Result create_clipper(std::unique_ptr<Clipper>* out) = 0;
    // From a description as built by the renderer (DDSD_* flags, a DDPF_FOURCC or
    // DDPF_RGB pixel format); kErrUnsupportedFormat when the display cannot give it.
    virtual Result create_offscreen_surface(const DDSURFACEDESC2& desc,
                                            std::unique_ptr<Surface>* out) = 0;
};

// A drawing area in some window system. The renderer keeps it as its target window.
class Window {
public:
    virtual ~Window() = default;
    // The display object for this window's display system.
    virtual Result create_display(std::unique_ptr<Display>* out) = 0;
    // The area's current rectangle, read afresh for every picture. False when the
    // window has no usable area.
    virtual bool client_rect(Rect* out) = 0;
};

// The renderer's target window handle; null means no window.
using WindowHandle = Window*;

// ---- SDL2 ---------------------------------------------------------------------------
//
// A VideoTarget names a drawing area inside an SDL window. The renderer (on any
// thread) writes pictures into off-screen memory and hands the newest one to the
// window thread through a mailbox and a posted SDL user event; it never waits for
// the window thread. The window thread, which owns the SDL_Renderer, uploads the
// newest picture into a streaming texture and draws it stretched into the area.
//
// The owner of the SDL window calls, on its window thread (the thread of the
// SDL_Renderer):
//   target = video_target_create(renderer, area)   once, after creating the renderer
//   video_target_handle_event(target, event)        for every SDL event it takes
//   video_target_draw(target)                       each redraw, after the skin
//   video_target_set_area(target, area)             when the video area moves/resizes
//   video_target_destroy(target)                    after the renderer using it was
//                                                   destroyed, before the SDL_Renderer
// and hands `target` (as WindowHandle) to the renderer, e.g. as g_hVideoWnd.

class VideoTarget;

// Window thread. The area is in the coordinates SDL_RenderCopy takes on that renderer
// (its output pixels, or its logical size when one is set; for the player:
// {137, 35, 943, 639}). Null when
// the renderer is null or its information cannot be read.
VideoTarget* video_target_create(SDL_Renderer* renderer, const Rect& area);
// Window thread. A target that draws straight into the window's own surface
// (SDL_GetWindowSurface), for a window without an SDL_Renderer: I420 pictures are
// converted and scaled in one pass into the surface's pixels, and video_target_draw
// writes the video area only; the owner then pushes that area to the screen
// (SDL_UpdateWindowSurfaceRects). Null when window is null.
VideoTarget* video_target_create_on_surface(SDL_Window* window, const Rect& area);
// Window thread. Frees the texture; the renderer must no longer use the target.
void video_target_destroy(VideoTarget* target);
// The display layer's window of a target (for RendererDraw).
WindowHandle video_target_window(VideoTarget* target);

// Any thread. The area that pictures are stretched into from the next draw on.
void video_target_set_area(VideoTarget* target, const Rect& area);

// Window thread. Takes the hand-over event of this target (uploads the newest
// picture) and the render-target and render-device reset events (the texture is made
// again from the last picture, and the renderer's surfaces count as lost at its next
// blit). One hand-over event is queued at a time; one that was flushed or filtered
// away is posted again after a quarter of a second. Returns true
// when the event was one of these and the window should be redrawn; false for every
// other event, which the caller handles as usual.
bool video_target_handle_event(VideoTarget* target, const SDL_Event& event);
// Window thread. Uploads the mailbox's newest picture, if any, without waiting for an
// event (handle_event calls it). True when a new picture was uploaded.
bool video_target_upload(VideoTarget* target);
// Window thread. Draws the current picture with linear filtering into the largest
// rectangle of its display aspect ratio inside the area, the rest of the area black;
// draws nothing before the first picture or after a clear.
void video_target_draw(VideoTarget* target);
// Window thread. Forgets the current picture and one not yet taken (the area then
// shows what is under it) and frees their memory unless the renderer still uses it.
void video_target_clear(VideoTarget* target);
// True while a picture has been uploaded and not cleared.
bool video_target_has_picture(VideoTarget* target);

// The SDL event type of the hand-over (registered once per process, 0 before the
// first target exists).
uint32_t video_handover_event_type();

// ---- a small window of the layer's own (tests, command-line tools) -------------------

// An SDL window with its renderer, made on the calling thread, whose whole client area
// is one VideoTarget. Every call is for the creating thread.
class StandaloneWindow {
public:
    // Initialises SDL video when needed (the caller may set SDL_VIDEODRIVER first,
    // e.g. "dummy" or "offscreen" where there is no X server), and quits it again at
    // destruction if it did. software: use SDL's software renderer. Null when SDL video,
    // the window or the renderer cannot be had; error() then says why.
    static std::unique_ptr<StandaloneWindow> create(int width, int height, bool software,
                                                    bool hidden = true,
                                                    const char* title = "Pelmar video");
    // The same on the window's own surface (video_target_create_on_surface), without an
    // SDL_Renderer: renderer() is null.
    static std::unique_ptr<StandaloneWindow> create_on_surface(int width, int height,
                                                               bool hidden = true,
                                                               const char* title = "Pelmar video");
    static const char* error();
    ~StandaloneWindow();

    VideoTarget* target() const { return target_; }
    WindowHandle handle() const { return video_target_window(target_); }
    SDL_Renderer* renderer() const { return renderer_; }

    // Resizes the window and its target area to the whole new client area.
    void resize(int width, int height);
    // Handles pending events (hand-overs included) for up to timeout_ms and redraws
    // when something changed; returns the number of pictures uploaded.
    int pump(uint32_t timeout_ms);
    // True once the user asked to close the window (seen by pump).
    bool quit_requested() const { return quit_requested_; }
    // Clears to black, draws the video, presents.
    void redraw();
    // Draws a frame as redraw() does and reads it back before presenting, as 0xAARRGGBB
    // words, row after row; false on failure.
    bool read_pixels(uint32_t* out, int width, int height);

private:
    StandaloneWindow() = default;
    static std::unique_ptr<StandaloneWindow> make_window(int width, int height, bool hidden,
                                                         const char* title);
    void draw_frame();
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    VideoTarget* target_ = nullptr;
    bool quit_sdl_video_ = false;
    bool quit_requested_ = false;
};

}  // namespace display
