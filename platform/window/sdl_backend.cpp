/*
 * Runs the program's one window over SDL2: it opens it, turns SDL events into InputEvent values
 * and puts the composed picture and the video on the screen. open picks one of two drawing paths,
 * a renderer with a streaming texture or the window's own surface, and present then follows that
 * choice until close. In full screen the composed picture keeps its window size, so the band, the
 * panels and the video are placed on the screen separately, and next_event maps pointer positions
 * back the same way. present therefore stores the video area and overlays that the mapping reads
 * later.
 */
#include "platform/window/sdl_backend.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/sys/i18n.h"

namespace win {

namespace {

// Registered once; 0 until then.
std::atomic<Uint32> g_post_event{0};

// Registers the event type on the first call; call_once makes threads that arrive together share
// one registration. SDL_RegisterEvents gives Uint32(-1) when no type is left, and that value is
// stored too, so post has to test for it as well as for 0.
Uint32 post_event_type() {
    Uint32 t = g_post_event.load(std::memory_order_acquire);
    if (t == 0) {
        static std::once_flag once;
        std::call_once(once, [] { g_post_event.store(SDL_RegisterEvents(1), std::memory_order_release); });
        t = g_post_event.load(std::memory_order_acquire);
    }
    return t;
}

// SDL asks on its event thread (the window thread) before delivering a press.
SDL_HitTestResult hit_test(SDL_Window*, const SDL_Point* p, void* data) {
    // data is the address of the backend's is_caption_ member, not a copy, so the test sees
    // whatever function is set at the time of the press. With an empty function the whole window
    // counts as normal area.
    auto* f = static_cast<std::function<bool(Point)>*>(data);
    return (*f && (*f)({p->x, p->y})) ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
}

// An OpenGL renderer that the CPU emulates (Mesa's llvmpipe or softpipe, as under Xvfb)
// costs several times what drawing into the window's own surface does. Asked only when
// the display gave no answer beforehand: it needs the GL context the renderer made.
bool renderer_is_emulated(SDL_Renderer* r) {
    SDL_RendererInfo info;
    // A failed query answers false, which keeps the renderer: it is given up on a positive sign of
    // emulation, not on doubt.
    if (SDL_GetRendererInfo(r, &info) != 0 || !info.name) return false;
    if (!std::strcmp(info.name, "software")) return true;
    if (std::strncmp(info.name, "opengl", 6) != 0) return false;
    using GetString = const unsigned char* (*)(unsigned int);
    // Looked up at run time through SDL, so this code needs no link to an OpenGL library. The
    // pointer works on the current context, which is why the renderer must exist before this is
    // asked.
    auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    if (!get) return false;
    for (unsigned int which : {0x1F00u, 0x1F01u}) {  // GL_VENDOR, GL_RENDERER
        const unsigned char* s = get(which);
        // glGetString gives null when it cannot answer; the other string may still name the
        // rasteriser.
        if (!s) continue;
        const char* n = reinterpret_cast<const char*>(s);
        if (std::strstr(n, "llvmpipe") || std::strstr(n, "softpipe") ||
            std::strstr(n, "Software Rasterizer") || std::strstr(n, "SwiftShader"))
            return true;
    }
    return false;
}

bool env_true(const char* name) {
    const char* v = std::getenv(name);
    // Unset, empty, "0" and "false" in any case count as off; other text, even "no", counts as on.
    return v && *v && std::strcmp(v, "0") != 0 && strcasecmp(v, "false") != 0;
}

}  // namespace

// Decided from what the display says, without making a GL context: an X server without
// direct rendering (no DRI3, DRI2 or the NVIDIA driver's own GLX) leaves Mesa only its
// software rasteriser, and LIBGL_ALWAYS_SOFTWARE or a software GALLIUM_DRIVER ask for
// it. Elsewhere (other window systems) the answer comes after the renderer is made.
RenderChoice choose_render_path(SDL_Window* window) {
    // An explicit driver choice outranks the checks below. "software" leads to the window surface;
    // another name gives kRenderer, for which open skips the emulation test and falls back to
    // SDL's software renderer if the accelerated one fails.
    if (const char* hint = SDL_GetHint(SDL_HINT_RENDER_DRIVER); hint && *hint)
        return !strcasecmp(hint, "software") ? RenderChoice::kSurface : RenderChoice::kRenderer;
    if (env_true("LIBGL_ALWAYS_SOFTWARE")) return RenderChoice::kSurface;
    if (const char* g = std::getenv("GALLIUM_DRIVER");
        g && (!std::strcmp(g, "llvmpipe") || !std::strcmp(g, "softpipe")))
        return RenderChoice::kSurface;
    // These drivers have no screen behind them, so a GPU renderer would gain nothing.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && (!std::strcmp(driver, "dummy") || !std::strcmp(driver, "offscreen")))
        return RenderChoice::kSurface;
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    // SDL compares this version with its own before filling the struct, so it must be set before
    // SDL_GetWindowWMInfo.
    SDL_VERSION(&info.version);
    if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 &&
        info.info.x11.display) {
        int op = 0, ev = 0, err = 0;
        // One extension is enough to make a renderer worth trying. The answer is kTryRenderer and
        // not kRenderer, since the server offering it does not prove that the GPU does the
        // drawing; renderer_is_emulated settles that afterwards.
        for (const char* ext : {"DRI3", "DRI2", "NV-GLX"})
            if (XQueryExtension(info.info.x11.display, ext, &op, &ev, &err)) return RenderChoice::kTryRenderer;
        return RenderChoice::kSurface;
    }
#endif
    return RenderChoice::kTryRenderer;
}

namespace {

uint32_t vk_from_sdl(SDL_Keycode k) {
    switch (k) {
    case SDLK_TAB: return VK_TAB;
    case SDLK_RETURN: case SDLK_KP_ENTER: return VK_RETURN;
    case SDLK_ESCAPE: return VK_ESCAPE;
    case SDLK_SPACE: return VK_SPACE;
    case SDLK_PAGEUP: return VK_PRIOR;
    case SDLK_PAGEDOWN: return VK_NEXT;
    case SDLK_END: return VK_END;
    case SDLK_HOME: return VK_HOME;
    case SDLK_LEFT: return VK_LEFT;
    case SDLK_UP: return VK_UP;
    case SDLK_RIGHT: return VK_RIGHT;
    case SDLK_DOWN: return VK_DOWN;
    case SDLK_BACKSPACE: return VK_BACK;
    case SDLK_F1: return VK_F1;
    // Other keys below 0x80 keep SDL's own code. 0 means no mapping, and next_event then leaves
    // the event as a plain wake.
    default: return (k > 0 && k < 0x80) ? uint32_t(k) : 0;
    }
}

}  // namespace

SdlBackend::SdlBackend() = default;

std::string SdlBackend::save_file_dialog(const std::string& title, const std::string& suggested_name,
                                         const std::vector<std::string>& patterns) {
    // A capture still held from a drag would keep sending the pointer to this window while the
    // dialog needs it.
    SDL_CaptureMouse(SDL_FALSE);
    return gtk_save_file_dialog(title, suggested_name, patterns);
}

void SdlBackend::set_clipboard(const std::string& utf8) { SDL_SetClipboardText(utf8.c_str()); }

// Changes the mode and the state that depends on it. Nothing is touched when the window is
// missing, the mode is already right or SDL refuses, so fullscreen_ stays in step with the window.
// width_ and height_ keep the windowed size, because the composed picture does not grow with the
// screen. The controls start hidden until show_fullscreen_controls asks for them.
void SdlBackend::set_fullscreen(bool on, const Rect& controls) {
    if (!window_ || on == fullscreen_) return;
    if (SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) return;
    fullscreen_ = on;
    fs_band_ = controls;
    fs_controls_ = false;
    // No caption band to drag the window by in full screen.
    SDL_SetWindowHitTest(window_, on ? nullptr : &hit_test, on ? nullptr : &is_caption_);
    shown_surface_ = nullptr;  // the window's picture is written whole on the way back
}

void SdlBackend::show_fullscreen_controls(bool shown) { fs_controls_ = shown; }

Point SdlBackend::screen_size() {
    Point s{width_, height_};
    // SDL makes the surface again when the window changes size, so it is fetched anew for its
    // present size. If it cannot be had, the windowed size stands in.
    if (on_surface_) {
        if (SDL_Surface* surf = SDL_GetWindowSurface(window_)) s = {surf->w, surf->h};
    } else if (renderer_) {
        SDL_GetRendererOutputSize(renderer_, &s.x, &s.y);
    }
    return s;
}

// Centres the band along the bottom edge at its own size. On a 1920x1080 screen an 800x60 band
// gets x = (1920 - 800) / 2 = 560 and y = 1080 - 60 = 1020. On a screen narrower than the band x
// is negative, and the drawing code has to clip it.
Rect SdlBackend::band_on_screen() {
    const Point s = screen_size();
    const int x = (s.x - fs_band_.width()) / 2, y = s.y - fs_band_.height();
    return {x, y, x + fs_band_.width(), y + fs_band_.height()};
}

Rect SdlBackend::overlay_on_screen(const Rect& part) {
    const Point s = screen_size();
    const Rect v = fs_video_rect_;
    // Shifts the part by the distance between the two centres. With a video area from (0,40) to
    // (800,490), centred on (400,265), and a 1920x1080 screen, the shift is (560,275), so a panel
    // at (600,60) goes to (1160,335).
    int x = part.left + (s.x / 2 - (v.left + v.right) / 2), y = part.top + (s.y / 2 - (v.top + v.bottom) / 2);
    // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow,
    // when the part is larger than the screen. Such a part starts at 0 and runs over the far edge.
    x = std::clamp(x, 0, std::max(0, s.x - part.width()));
    y = std::clamp(y, 0, std::max(0, s.y - part.height()));
    return {x, y, x + part.width(), y + part.height()};
}

// Undoes the placement done by present_fullscreen, in the reverse of its drawing order, so a press
// reaches what is seen on top. It uses the areas stored by the last present; change the placement
// helpers and both drawing and input follow.
void SdlBackend::map_fullscreen_point(int* x, int* y) {
    // A panel over the picture takes what falls on it, the topmost first.
    for (auto o = fs_overlays_.rbegin(); o != fs_overlays_.rend(); ++o) {
        // Keeps the offset inside the panel: if one from (600,60) stands at (1160,335), the screen
        // point (1170,340) becomes (610,65).
        const Rect r = overlay_on_screen(*o);
        if (r.contains({*x, *y})) {
            *x = *x - r.left + o->left;
            *y = *y - r.top + o->top;
            return;
        }
    }
    const Rect band = band_on_screen();
    // While the controls are hidden the band takes no presses, and its place on the screen belongs
    // to the picture.
    if (fs_controls_ && band.contains({*x, *y})) {
        *x = *x - band.left + fs_band_.left;
        *y = *y - band.top + fs_band_.top;
        return;
    }
    // Anywhere else is the picture: into the video area, short of the band.
    const Point s = screen_size();
    const Rect v = fs_video_rect_;
    // Without a video area there is nothing to scale into, and a zero screen size would divide by
    // zero; the point then stays as it came.
    if (v.empty() || s.x <= 0 || s.y <= 0) return;
    *x = v.left + int(int64_t(std::clamp(*x, 0, s.x - 1)) * v.width() / s.x);
    *y = v.top + int(int64_t(std::clamp(*y, 0, s.y - 1)) * v.height() / s.y);
}

// Draws the screen anew on each call, from the bottom up: black, video, controls' band, panels. On
// the renderer path the band and panels come from frame_tex_, so present has to upload the dirty
// part before calling this.
void SdlBackend::present_fullscreen(const Surface& frame, bool video_shown, const VideoPainter& video) {
    const Point s = screen_size();
    const Rect screen{0, 0, s.x, s.y};
    const Rect band = band_on_screen();
    if (on_surface_) {
        SDL_Surface* surf = SDL_GetWindowSurface(window_);
        if (!surf) return;
        SDL_FillRect(surf, nullptr, SDL_MapRGB(surf->format, 0, 0, 0));
        // The pixels may be touched only between lock and unlock when SDL asks for it.
        // SDL_FillRect comes before the lock because SDL's own blits and fills must not run on a
        // locked surface.
        const bool lock = SDL_MUSTLOCK(surf);
        if (lock && SDL_LockSurface(surf) != 0) return;
        if (video_shown && video) video(surf, screen);
        // A part of the window's picture, from src's corner, into dst on the screen.
        const auto put = [&](const Rect& src, const Rect& dst) {
            // Clips to the screen, since writing past the surface would overrun its memory, and
            // moves the source corner by the amount cut off. An 800 wide band on a 640 wide screen
            // starts at -80, so b.left is 0 and reading begins 80 pixels into the band.
            const Rect b = dst.intersect(screen);
            if (b.empty()) return;
            uint8_t* to = static_cast<uint8_t*>(surf->pixels) + size_t(b.top) * surf->pitch +
                          size_t(b.left) * surf->format->BytesPerPixel;
            const int sx = src.left + (b.left - dst.left), sy = src.top + (b.top - dst.top);
            SDL_ConvertPixels(b.width(), b.height(), SDL_PIXELFORMAT_RGB888, frame.row(sy) + sx, frame.width() * 4,
                              surf->format->format, to, surf->pitch);
        };
        if (fs_controls_ && !fs_band_.empty()) put(fs_band_, band);
        for (const Rect& o : fs_overlays_) put(o, overlay_on_screen(o));
        if (lock) SDL_UnlockSurface(surf);
        SDL_UpdateWindowSurface(window_);
        return;
    }
    // A renderer clips what falls outside its target, so the copies below need no clipping of
    // their own.
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    if (video_shown && video) video(renderer_, screen);
    if (fs_controls_ && !fs_band_.empty()) {
        const SDL_Rect src{fs_band_.left, fs_band_.top, fs_band_.width(), fs_band_.height()};
        const SDL_Rect dst{band.left, band.top, band.width(), band.height()};
        SDL_RenderCopy(renderer_, frame_tex_, &src, &dst);
    }
    for (const Rect& o : fs_overlays_) {
        const Rect d = overlay_on_screen(o);
        const SDL_Rect src{o.left, o.top, o.width(), o.height()};
        const SDL_Rect dst{d.left, d.top, d.width(), d.height()};
        SDL_RenderCopy(renderer_, frame_tex_, &src, &dst);
    }
    SDL_RenderPresent(renderer_);
}

std::string SdlBackend::ask_text(const std::string& title, const std::string& prompt, const std::string& initial,
                                 bool* ok) {
    return gtk_ask_text(title, prompt, initial, ok);
}
SdlBackend::~SdlBackend() { close(); }

// Opens the window and settles the drawing path; a second call while it is open succeeds and
// changes nothing. Failures after the window exists go through close, so no half-made state
// remains.
bool SdlBackend::open(int width, int height, const std::string& title) {
    if (window_) return true;
    // Lets the click that gives the window focus also arrive as a press, instead of being
    // swallowed by the focus change.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    if (!(SDL_WasInit(SDL_INIT_VIDEO) & SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    // Without a screen SDL falls back to an invisible window; a player nobody can see
    // must say so instead, unless that driver was asked for (tests, benchmarks).
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && (!std::strcmp(driver, "offscreen") || !std::strcmp(driver, "dummy")) &&
        !SDL_getenv("SDL_VIDEODRIVER")) {
        SDL_SetError("no display to show the window on (is DISPLAY set?)");
        return false;
    }
    // post refuses events until this has run, so the type is registered before the window exists.
    post_event_type();
    width_ = width;
    height_ = height;
    title_ = title;
    window_ = SDL_CreateWindow(title.c_str(), 0, 0, width, height, SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN);
    if (!window_) return false;
    const RenderChoice choice = choose_render_path(window_);
    if (choice != RenderChoice::kSurface) {
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
        // Only the undecided case is tested. An emulated renderer is destroyed and leaves
        // renderer_ null, which sends the code on to the window surface below.
        if (renderer_ && choice == RenderChoice::kTryRenderer && renderer_is_emulated(renderer_)) {
            SDL_DestroyRenderer(renderer_);
            renderer_ = nullptr;
        }
    }
    if (!renderer_ && choice == RenderChoice::kRenderer)
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    // SDL keeps this address, so set_drag_region may replace the function in place without
    // registering it again.
    SDL_SetWindowHitTest(window_, &hit_test, &is_caption_);
    if (renderer_) {
        // SDL reads this hint when a texture is created, so it must be set before
        // SDL_CreateTexture. "1" asks for linear filtering.
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
        frame_tex_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, width, height);
        if (!frame_tex_) {
            close();
            return false;
        }
        return true;
    }
    // The window's own surface in plain memory, pushed to the screen rectangle by
    // rectangle, not a texture of a renderer that SDL would make behind it.
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    if (!SDL_GetWindowSurface(window_)) {
        close();
        return false;
    }
    on_surface_ = true;
    shown_surface_ = nullptr;
    return true;
}

// Releases in the order texture, renderer, window: destroying a renderer frees its textures too,
// so the texture cannot be destroyed after it. The pointers are cleared, so a second call, such as
// the destructor's, does nothing.
void SdlBackend::close() {
    if (frame_tex_) SDL_DestroyTexture(frame_tex_);
    frame_tex_ = nullptr;
    if (renderer_) SDL_DestroyRenderer(renderer_);
    renderer_ = nullptr;
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
    on_surface_ = false;
    shown_surface_ = nullptr;
    video_was_shown_ = false;
}

// Lends the handles without giving them away; they hold until close destroys them. False, with
// *out untouched, while no drawing path is open.
bool SdlBackend::video_output(VideoOutput* out) {
    if (!window_ || (!on_surface_ && !renderer_)) return false;
    *out = VideoOutput{window_, on_surface_ ? nullptr : renderer_, on_surface_};
    return true;
}

// May be called from other threads: it reads the type atomically, and SDL locks its queue. False
// before open has registered the type, when registration found none left, or when SDL does not
// take the event.
bool SdlBackend::post(const InputEvent& ev) {
    const Uint32 type = g_post_event.load(std::memory_order_acquire);
    if (type == 0 || type == Uint32(-1)) return false;
    SDL_Event e;
    SDL_zero(e);
    e.type = type;
    e.user.code = Sint32(ev.msg);
    e.user.data1 = ev.wnd;
    e.user.data2 = reinterpret_cast<void*>(ev.wp);
    // lParam travels as 32 bits: every poster's values fit (milliseconds, codes, positions)
    e.user.windowID = Uint32(uint32_t(ev.lp));
    return SDL_PushEvent(&e) == 1;
}

// Waits up to timeout_ms, or just polls when it is 0 or less. False means no event came. An event
// without a meaning here still returns true, as kWake, so callers must not read false as "nothing
// to do" or true as input.
bool SdlBackend::next_event(InputEvent* ev, int timeout_ms) {
    SDL_Event e;
    const int got = timeout_ms > 0 ? SDL_WaitEventTimeout(&e, timeout_ms) : SDL_PollEvent(&e);
    if (!got) return false;
    *ev = InputEvent{};
    ev->kind = InputEvent::kWake;
    const Uint32 post_type = g_post_event.load(std::memory_order_acquire);
    // Posts are sorted out before the filter runs, so the filter does not see them and cannot
    // swallow them.
    if (e.type == post_type) {
        ev->kind = InputEvent::kPosted;
        ev->msg = uint32_t(e.user.code);
        ev->wnd = static_cast<HWND>(e.user.data1);
        ev->wp = reinterpret_cast<WPARAM>(e.user.data2);
        // The cast through int32_t restores the sign: a posted -1 travels as 0xFFFFFFFF and comes
        // back as -1.
        ev->lp = LPARAM(int32_t(e.user.windowID));
        return true;
    }
    // What the filter takes goes no further; the switch below does not see it.
    if (filter_ && filter_(e)) {
        ev->kind = InputEvent::kVideo;
        return true;
    }
    switch (e.type) {
    case SDL_QUIT:
        ev->kind = InputEvent::kQuit;
        break;
    case SDL_WINDOWEVENT:
        switch (e.window.event) {
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            ev->kind = InputEvent::kExpose;
            break;
        case SDL_WINDOWEVENT_LEAVE:
            ev->kind = InputEvent::kLeave;
            break;
        case SDL_WINDOWEVENT_CLOSE:
            ev->kind = InputEvent::kQuit;
            break;
        default:
            break;
        }
        break;
    case SDL_DROPFILE:
        if (e.drop.file) {
            ev->kind = InputEvent::kDropFile;
            ev->path = e.drop.file;
            // SDL hands the name over with the event, and the receiver has to free it.
            SDL_free(e.drop.file);
        }
        break;
    case SDL_MOUSEMOTION:
        ev->kind = InputEvent::kMouseMove;
        ev->x = e.motion.x;
        ev->y = e.motion.y;
        {
            // The window growing under a resting pointer moves it in window coordinates
            // only: that is no move of the mouse.
            Point w;
            SDL_GetWindowPosition(window_, &w.x, &w.y);
            const Point g{w.x + e.motion.x, w.y + e.motion.y};
            const bool still = g == pointer_;
            // Kept up to date outside full screen too, so that the first move after the switch has
            // a true position to compare with. With the window at (100,50) and the pointer at
            // (300,200) this stores (400,250); once the window is at (0,0), an event at (400,250)
            // is the same place and counts as still.
            pointer_ = g;
            if (fullscreen_ && still) {
                ev->kind = InputEvent::kWake;
                break;
            }
        }
        if (fullscreen_) map_fullscreen_point(&ev->x, &ev->y);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        // Buttons other than left and right leave the event as kWake.
        if (e.button.button == SDL_BUTTON_LEFT) ev->kind = down ? InputEvent::kLeftDown : InputEvent::kLeftUp;
        else if (e.button.button == SDL_BUTTON_RIGHT) ev->kind = down ? InputEvent::kRightDown : InputEvent::kRightUp;
        else break;
        ev->x = e.button.x;
        ev->y = e.button.y;
        if (fullscreen_) map_fullscreen_point(&ev->x, &ev->y);
        ev->clicks = e.button.clicks;
        break;
    }
    case SDL_MOUSEWHEEL: {
        int x = 0, y = 0;
        // The position is asked from SDL's mouse state, in window coordinates, and mapped like
        // that of a press, so in full screen the wheel acts on the panel or band under the
        // pointer.
        SDL_GetMouseState(&x, &y);
        if (fullscreen_) map_fullscreen_point(&x, &y);
        ev->kind = InputEvent::kWheel;
        ev->x = x;
        ev->y = y;
        // SDL reports reversed scrolling with the sign turned; negating turns it back, so a
        // flipped -1 is reported as 1.
        ev->wheel = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
        break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const uint32_t vk = vk_from_sdl(e.key.keysym.sym);
        if (!vk) break;
        ev->kind = e.type == SDL_KEYDOWN ? InputEvent::kKeyDown : InputEvent::kKeyUp;
        ev->key = vk;
        {
            const Uint16 m = e.key.keysym.mod;
            ev->mods = ((m & KMOD_SHIFT) ? MOD_SHIFT : 0) | ((m & KMOD_CTRL) ? MOD_CTRL : 0) |
                       ((m & KMOD_ALT) ? MOD_ALT : 0);
        }
        ev->repeat = e.key.repeat != 0;
        // The live state of Tab and not that of this event, so a handler can tell that Tab is held
        // while another key is pressed.
        ev->tab_down = SDL_GetKeyboardState(nullptr)[SDL_SCANCODE_TAB] != 0;
        break;
    }
    default:
        break;
    }
    return true;
}

// Stores the video area and overlays first, on each path, because map_fullscreen_point needs the
// latest ones. On the renderer path dirty goes to SDL unclipped, so it must lie inside the frame;
// the surface path clips it.
void SdlBackend::present(const Surface& frame, const Rect& dirty, bool video_shown, bool video_new,
                         const Rect& video_rect, const std::vector<Rect>& overlays, const VideoPainter& video) {
    fs_video_rect_ = video_rect;
    fs_overlays_.assign(overlays.begin(), overlays.end());
    if (fullscreen_ && frame.width() == width_ && frame.height() == height_) {
        // The texture holds the whole composed picture and takes just the changed part, also in
        // full screen, so it is complete when the window comes back.
        if (!on_surface_ && frame_tex_ && !dirty.empty()) {
            SDL_Rect r{dirty.left, dirty.top, dirty.width(), dirty.height()};
            SDL_UpdateTexture(frame_tex_, &r, frame.row(dirty.top) + dirty.left, frame.width() * 4);
        }
        if (on_surface_ || renderer_) present_fullscreen(frame, video_shown, video);
        return;
    }
    if (on_surface_) {
        present_on_surface(frame, dirty, video_shown, video_new, video_rect, overlays, video);
        return;
    }
    if (!renderer_ || !frame_tex_ || frame.width() != width_ || frame.height() != height_) return;
    if (!dirty.empty()) {
        SDL_Rect r{dirty.left, dirty.top, dirty.width(), dirty.height()};
        SDL_UpdateTexture(frame_tex_, &r, frame.row(dirty.top) + dirty.left, frame.width() * 4);
    }
    // An accelerated renderer's back buffer is undefined after a present: everything is
    // drawn again, which the GPU does at little cost.
    SDL_RenderCopy(renderer_, frame_tex_, nullptr, nullptr);
    if (video_shown && video && !video_rect.empty()) {
        video(renderer_, video_rect);
        // The video has covered the panels that stand over it; copying their parts of the texture
        // again puts them back on top.
        for (const Rect& o : overlays) {
            SDL_Rect r{o.left, o.top, o.width(), o.height()};
            SDL_RenderCopy(renderer_, frame_tex_, &r, &r);
        }
    }
    SDL_RenderPresent(renderer_);
}

namespace {
// Copies r of the composed picture (0x00RRGGBB words) into the window surface.
void copy_to_surface(const Surface& frame, const Rect& r, SDL_Surface* surf) {
    // r must lie inside both the frame and the surface, as nothing is clipped here;
    // present_on_surface intersects with both beforehand. SDL_ConvertPixels changes the format on
    // the way if the surface has another one.
    if (r.empty()) return;
    uint8_t* dst = static_cast<uint8_t*>(surf->pixels) + size_t(r.top) * surf->pitch +
                   size_t(r.left) * surf->format->BytesPerPixel;
    SDL_ConvertPixels(r.width(), r.height(), SDL_PIXELFORMAT_RGB888, frame.row(r.top) + r.left,
                      frame.width() * 4, surf->format->format, dst, surf->pitch);
}
}  // namespace

// The window surface keeps what was drawn into it, so only what changed is written and
// pushed: the dirty part of the composed picture, and the video area when a picture
// came or the skin under it was written again.
void SdlBackend::present_on_surface(const Surface& frame, const Rect& dirty, bool video_shown, bool video_new,
                                    const Rect& video_rect, const std::vector<Rect>& overlays,
                                    const VideoPainter& video) {
    SDL_Surface* surf = SDL_GetWindowSurface(window_);
    if (!surf || frame.width() != width_ || frame.height() != height_) return;
    const Rect all{0, 0, std::min(width_, surf->w), std::min(height_, surf->h)};
    // A surface that is new or has another size holds none of the earlier picture, so the dirty
    // part alone would leave gaps.
    const bool fresh = surf != shown_surface_ || surf->w != shown_w_ || surf->h != shown_h_;
    shown_surface_ = surf;
    shown_w_ = surf->w;
    shown_h_ = surf->h;
    const bool show_video = video_shown && video && !video_rect.empty();
    Rect copy = fresh ? all : dirty.intersect(all);
    // The video went away: the picture beneath it comes back.
    if (video_was_shown_ && !show_video) copy = copy.unite(video_rect.intersect(all));
    const bool lock = SDL_MUSTLOCK(surf);
    if (lock && SDL_LockSurface(surf) != 0) return;
    // The skin goes first, since it may overwrite part of the video area; the video and then the
    // overlays follow on top.
    copy_to_surface(frame, copy, surf);
    const Rect vr = video_rect.intersect(all);
    // Drawing is skipped while the surface still shows the right picture. It is needed for a new
    // picture, for the first one after a pause in showing, and when the copy above has written
    // over part of the area.
    const bool draw_video = show_video && !vr.empty() &&
                            (video_new || !video_was_shown_ || !copy.intersect(vr).empty());
    if (draw_video) {
        video(surf, video_rect);
        for (const Rect& o : overlays) copy_to_surface(frame, o.intersect(all), surf);
    }
    if (lock) SDL_UnlockSurface(surf);
    video_was_shown_ = show_video;
    SDL_Rect rects[2];
    int n = 0;
    if (!copy.empty()) rects[n++] = SDL_Rect{copy.left, copy.top, copy.width(), copy.height()};
    // When the copied part already contains the video area, one rectangle carries both. After a
    // skin change at (0,0)-(800,40) with a new picture in (0,40)-(800,490), two are pushed.
    const bool covered = copy.left <= vr.left && copy.top <= vr.top && copy.right >= vr.right && copy.bottom >= vr.bottom;
    if (draw_video && !covered)
        rects[n++] = SDL_Rect{vr.left, vr.top, vr.width(), vr.height()};
    if (n) SDL_UpdateWindowSurfaceRects(window_, rects, n);
}

void SdlBackend::set_title(const std::string& title) {
    title_ = title;
    if (window_) SDL_SetWindowTitle(window_, title.c_str());
}

void SdlBackend::set_icon(const Surface* icon) {
    if (!window_ || !icon || !icon->valid()) return;
    // This surface borrows the icon's pixels without copying them, which relies on rows lying one
    // after another at width * 4 bytes. The const_cast is there because SDL takes a plain pointer.
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(icon->row(0)), icon->width(),
                                                        icon->height(), 32, icon->width() * 4,
                                                        SDL_PIXELFORMAT_RGB888);
    if (!s) return;
    SDL_SetWindowIcon(window_, s);
    // SDL_SetWindowIcon keeps its own copy, so the wrapper can go at once; the pixels stay with
    // the caller.
    SDL_FreeSurface(s);
}

void SdlBackend::move_window(int x, int y) {
    if (window_) SDL_SetWindowPosition(window_, x, y);
}

Point SdlBackend::window_position() {
    Point p;
    if (window_) SDL_GetWindowPosition(window_, &p.x, &p.y);
    return p;
}

Point SdlBackend::global_mouse() {
    Point p;
    SDL_GetGlobalMouseState(&p.x, &p.y);
    return p;
}

// Asks for the state of the whole desktop, so a release outside the window is noticed as well.
bool SdlBackend::left_button_down() { return (SDL_GetGlobalMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0; }

void SdlBackend::capture_mouse(bool on) { SDL_CaptureMouse(on ? SDL_TRUE : SDL_FALSE); }

void SdlBackend::minimise() {
    if (window_) SDL_MinimizeWindow(window_);
}

bool SdlBackend::minimised() { return window_ && (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED); }

std::string SdlBackend::open_file_dialog(const std::string& filter_name, const std::string& pattern) {
    SDL_CaptureMouse(SDL_FALSE);
    std::string path = gtk_open_file_dialog(tr("Open"), filter_name, pattern);
    // the window may have been covered while the dialog ran
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_EXPOSED;
    e.window.windowID = window_ ? SDL_GetWindowID(window_) : 0;
    // SDL copies the event into its queue, so the local one may go. next_event later reports it as
    // kExpose, which gives the caller its cue to draw again.
    SDL_PushEvent(&e);
    return path;
}

// Assigns into the member whose address open gave to SDL, so it works before or after open, and an
// empty function turns dragging off.
void SdlBackend::set_drag_region(std::function<bool(Point)> is_caption) { is_caption_ = std::move(is_caption); }

void SdlBackend::message_box(const std::string& text, const std::string& title) {
    SDL_CaptureMouse(SDL_FALSE);
    // SDL's own box is the fallback when GTK cannot start; it accepts a null window_ as parent, so
    // a message can be shown before open or after it failed.
    if (!gtk_message_box(text, title))
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, title.c_str(), text.c_str(), window_);
}

}  // namespace win
