// The display layer on SDL2. SDL video belongs to the window thread, so the objects
// the renderer uses on its own thread never call SDL video: an off-screen surface is
// memory of the matching SDL pixel layout (three buffers), and a blit hands the newest
// written buffer to the window thread through the target's mailbox and one posted
// user event. The window thread uploads it into a streaming texture and draws it.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/display/display.h"
#include "platform/display/picture_scaler.h"
#include "platform/sys/sys.h"

namespace display {
namespace {

std::atomic<uint32_t> g_handover_type{0};

// A hand-over event that the window thread has not taken after this long is posted
// again (the window thread may be busy for much longer; this bounds the queue's growth
// to a few events a second).
constexpr uint64_t kRepostAfterMs = 250;

// The largest off-screen surface (our "video memory"): 8K UHD. A damaged picture size
// fails the surface instead of reserving gigabytes.
constexpr uint32_t kMaxSurfaceSide = 8192;
constexpr uint64_t kMaxSurfacePixels = 8192ull * 4320;

constexpr int32_t align_up(int64_t v, int32_t a) { return int32_t((v + a - 1) / a * a); }

// The off-screen surface's memory: three buffers of one layout. The presenting thread
// writes into buffers[write]; a blit swaps it with buffers[ready] and marks it fresh;
// the window thread swaps a fresh ready buffer with buffers[read] and uploads that.
// Each side touches only its own buffer outside the lock.
struct FrameSet {
    uint32_t sdl_format = 0;
    uint32_t width = 0, height = 0;
    int32_t pitch = 0;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> buffers[3];

    std::mutex lock;  // guards the three indices below, fresh and info
    int write = 0, ready = 1, read = 2;
    bool fresh = false;
    PictureInfo info[3];  // of the picture in each buffer, by buffer number

    // The presenting side's description of its write buffer; moved into info[write]
    // by the blit. Presenting thread only.
    PictureInfo writing;
};

// Full-range samples squeezed into the limited range, for the one combination SDL's
// conversions lack (full-range BT.709): Y 0..255 -> 16..235, chroma 0..255 -> 16..240.
struct RangeTables {
    uint8_t luma[256], chroma[256];
    RangeTables() {
        for (int i = 0; i < 256; i++) {
            luma[i] = uint8_t(16 + (i * 219 + 127) / 255);
            const int c = (i - 128) * 224;
            chroma[i] = uint8_t(128 + (c >= 0 ? (c + 127) / 255 : -((-c + 127) / 255)));
        }
    }
};
const RangeTables& range_tables() {
    static const RangeTables t;
    return t;
}

void map_rows(const uint8_t* src, int src_pitch, int row_bytes, int rows, const uint8_t* lut,
              uint8_t* dst, int dst_pitch) {
    for (int y = 0; y < rows; y++) {
        const uint8_t* a = src + size_t(y) * src_pitch;
        uint8_t* b = dst + size_t(y) * dst_pitch;
        for (int x = 0; x < row_bytes; x++) b[x] = lut[a[x]];
    }
}

SDL_YUV_CONVERSION_MODE sdl_mode_for(YuvColour c) {
    switch (c) {
    case YuvColour::bt709_limited:
    case YuvColour::bt709_full:  // squeezed to the limited range at the upload
        return SDL_YUV_CONVERSION_BT709;
    case YuvColour::bt601_full:
        return SDL_YUV_CONVERSION_JPEG;
    case YuvColour::bt601_limited:
    default:
        return SDL_YUV_CONVERSION_BT601;
    }
}

// Layout of one buffer: SDL reads (h + 1) / 2 chroma rows of (w + 1) / 2 samples, so
// pitches are even and there is room for the rows it reads past our H / 2.
bool layout_for(uint32_t format, uint32_t w, uint32_t h, int32_t* pitch, size_t* size) {
    const int64_t W = w, H = h;
    int64_t p = 0, s = 0;
    switch (format) {
    case SDL_PIXELFORMAT_YV12:
    case SDL_PIXELFORMAT_IYUV:
        p = align_up(W, 32);
        s = H * p + H * (p / 2) + p;
        break;
    case SDL_PIXELFORMAT_NV12:
        p = align_up(W, 32);
        s = H * p + (H + 1) / 2 * p;
        break;
    case SDL_PIXELFORMAT_YUY2:
    case SDL_PIXELFORMAT_YVYU:
    case SDL_PIXELFORMAT_UYVY:
        p = align_up((W + 1) / 2 * 4, 32);
        s = H * p;
        break;
    default:
        p = align_up(W * SDL_BYTESPERPIXEL(format), 32);
        s = H * p;
        break;
    }
    if (p <= 0 || p > INT32_MAX / 2 || s <= 0) return false;
    *pitch = int32_t(p);
    *size = size_t(s);
    return true;
}

// The SDL layout for a description; 0 when SDL cannot give it as a texture.
uint32_t sdl_format_for(const DDSURFACEDESC2& d) {
    const DDPIXELFORMAT& pf = d.ddpfPixelFormat;
    if (pf.dwFlags & DDPF_FOURCC) {
        switch (pf.dwFourCC) {
        case kFourccYV12: return SDL_PIXELFORMAT_YV12;
        case kFourccI420: return SDL_PIXELFORMAT_IYUV;
        case kFourccYUY2: return SDL_PIXELFORMAT_YUY2;
        case kFourccYVYU: return SDL_PIXELFORMAT_YVYU;
        case kFourccUYVY: return SDL_PIXELFORMAT_UYVY;
        case kFourccNV12: return SDL_PIXELFORMAT_NV12;
        default: return 0;
        }
    }
    if (!(pf.dwFlags & DDPF_RGB)) return 0;
    if (pf.dwFlags & DDPF_PALETTEINDEXED8) return 0;  // textures cannot be palette-indexed
    const uint32_t r = pf.dwRBitMask, g = pf.dwGBitMask, b = pf.dwBBitMask;
    switch (pf.dwRGBBitCount) {
    case 16:
        if (r == 0x7C00 && g == 0x03E0 && b == 0x001F) return SDL_PIXELFORMAT_RGB555;
        if (r == 0xF800 && g == 0x07E0 && b == 0x001F) return SDL_PIXELFORMAT_RGB565;
        return 0;
    case 32:
        // Zero masks mean the default 32-bit layout: blue in the low byte.
        if ((r | g | b) == 0 || (r == 0xFF0000 && g == 0xFF00 && b == 0xFF))
            return SDL_PIXELFORMAT_RGB888;
        if (r == 0xFF && g == 0xFF00 && b == 0xFF0000) return SDL_PIXELFORMAT_BGR888;
        return 0;
    default:
        return 0;
    }
}

}  // namespace

// ---- the target ---------------------------------------------------------------------

class VideoTarget final : public Window {
public:
    VideoTarget(SDL_Renderer* renderer, const SDL_RendererInfo& info, const Rect& area)
        : renderer_(renderer), max_w_(info.max_texture_width), max_h_(info.max_texture_height),
          area_(area) {}
    // Drawing straight into the window's own surface (SDL's software path).
    VideoTarget(SDL_Window* window, const Rect& area)
        : window_(window), max_w_(0), max_h_(0), area_(area) {}
    ~VideoTarget() override {
        drop_texture();
        drop_soft_renderer();
    }

    // Any thread.
    Result create_display(std::unique_ptr<Display>* out) override;
    bool client_rect(Rect* out) override {
        std::lock_guard<std::mutex> hold(area_lock_);
        *out = area_;
        return area_.width() > 0 && area_.height() > 0;
    }
    void set_area(const Rect& area) {
        std::lock_guard<std::mutex> hold(area_lock_);
        area_ = area;
    }
    uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
    bool size_allowed(uint32_t w, uint32_t h) const {
        return (max_w_ <= 0 || w <= uint32_t(max_w_)) && (max_h_ <= 0 || h <= uint32_t(max_h_));
    }

    // Presenting thread: the frame set's write buffer was just made its fresh one.
    void hand_over(const std::shared_ptr<FrameSet>& set) {
        std::shared_ptr<FrameSet> old;  // freed after the lock, not under it
        {
            std::lock_guard<std::mutex> hold(mailbox_lock_);
            if (mailbox_ != set) old = std::exchange(mailbox_, set);
        }
        const uint32_t type = g_handover_type.load(std::memory_order_relaxed);
        if (type == 0) return;
        // One event at a time; but an event that was lost (flushed or filtered by someone
        // else) must not stop the pictures for good, so a long-pending one is posted again.
        const uint64_t now = sys::tick_ms() + 1;  // 0 means "none pending"
        uint64_t since = pending_since_ms_.load(std::memory_order_acquire);
        if (since != 0 && now - since < kRepostAfterMs) return;
        if (!pending_since_ms_.compare_exchange_strong(since, now, std::memory_order_acq_rel))
            return;
        SDL_Event e;
        SDL_zero(e);
        e.type = type;
        e.user.data1 = this;
        if (SDL_PushEvent(&e) != 1) pending_since_ms_.store(0, std::memory_order_release);
    }

    // ---- window thread ----
    bool handle_event(const SDL_Event& e) {
        const uint32_t type = g_handover_type.load(std::memory_order_relaxed);
        if (type != 0 && e.type == type) {
            if (e.user.data1 != this) return false;
            pending_since_ms_.store(0, std::memory_order_release);
            return upload();
        }
        if (e.type == SDL_RENDER_TARGETS_RESET || e.type == SDL_RENDER_DEVICE_RESET) {
            generation_.fetch_add(1, std::memory_order_acq_rel);
            // Textures may be gone with the device: make it again from the buffer that is
            // still held, so the last picture stays on screen.
            const bool had = has_picture_;
            drop_texture();
            if (!shown_) return true;
            if (window_ && scaled_directly(*shown_)) has_picture_ = had;
            else if (!window_ || soft_renderer_for_surface())
                upload_buffer(*shown_, shown_->buffers[shown_->read].get());
            return true;
        }
        return false;
    }

    bool upload() {
        std::shared_ptr<FrameSet> set;
        {
            std::lock_guard<std::mutex> hold(mailbox_lock_);
            set = mailbox_;
        }
        if (!set) return false;
        uint8_t* buffer = nullptr;
        {
            std::lock_guard<std::mutex> hold(set->lock);
            if (!set->fresh) return false;
            std::swap(set->ready, set->read);
            set->fresh = false;
            buffer = set->buffers[set->read].get();
            shown_info_ = set->info[set->read];
        }
        shown_ = std::move(set);
        if (window_ && scaled_directly(*shown_)) {
            has_picture_ = true;
            return true;
        }
        if (window_ && !soft_renderer_for_surface()) return false;
        return upload_buffer(*shown_, buffer);
    }

    void draw() {
        if (window_) {
            draw_on_surface();
            return;
        }
        if (!texture_ || !has_picture_) return;
        Rect a;
        client_rect(&a);
        if (a.width() <= 0 || a.height() <= 0) return;
        const Rect f = fit_rect(a, shown_info_.aspect_width, shown_info_.aspect_height);
        if (f.width() != a.width() || f.height() != a.height()) {
            const SDL_Rect area{a.left, a.top, a.width(), a.height()};
            Uint8 r, g, b, al;
            SDL_GetRenderDrawColor(renderer_, &r, &g, &b, &al);
            SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
            SDL_RenderFillRect(renderer_, &area);
            SDL_SetRenderDrawColor(renderer_, r, g, b, al);
        }
        // Accelerated renderers convert YUV while drawing, the software one at the
        // upload: the mode is set for both.
        SDL_SetYUVConversionMode(sdl_mode_for(shown_info_.colour));
        const SDL_Rect dst{f.left, f.top, f.width(), f.height()};
        SDL_RenderCopy(renderer_, texture_, nullptr, &dst);
    }

    void clear() {
        std::shared_ptr<FrameSet> pending;  // a picture not yet taken is dropped too
        {
            std::lock_guard<std::mutex> hold(mailbox_lock_);
            pending = std::move(mailbox_);
        }
        if (pending) {
            std::lock_guard<std::mutex> hold(pending->lock);
            pending->fresh = false;
        }
        shown_.reset();
        drop_texture();
    }

    bool has_picture() const { return has_picture_; }

private:
    // Surface mode: I420 pictures (the player's own) go through the picture scaler, in
    // one pass from the planes to the window's pixels; other layouts, and window pixels
    // the scaler does not write, through an SDL software renderer on the surface.
    bool scaled_directly(const FrameSet& s) const {
        return (s.sdl_format == SDL_PIXELFORMAT_YV12 || s.sdl_format == SDL_PIXELFORMAT_IYUV) &&
               s.width >= 2 && s.height >= 2 && scaler_pixels(surface_format()).first;
    }
    uint32_t surface_format() const {
        SDL_Surface* surf = SDL_GetWindowSurface(window_);
        return surf ? surf->format->format : 0;
    }
    static std::pair<bool, ScalerPixels> scaler_pixels(uint32_t format) {
        switch (format) {
        case SDL_PIXELFORMAT_RGB888:
        case SDL_PIXELFORMAT_ARGB8888: return {true, ScalerPixels::kXrgb8888};
        case SDL_PIXELFORMAT_BGR888:
        case SDL_PIXELFORMAT_ABGR8888: return {true, ScalerPixels::kXbgr8888};
        default: return {false, ScalerPixels::kXrgb8888};
        }
    }

    // The software renderer for layouts the scaler does not take. It draws into a
    // surface of our own, of the area's size and the window surface's format, which is
    // then copied into the window surface: SDL replaces the window surface at will (a
    // resize), and a renderer must never be left drawing into a freed one.
    SDL_Renderer* soft_renderer_for_surface() {
        SDL_Surface* surf = SDL_GetWindowSurface(window_);
        Rect a;
        client_rect(&a);
        if (!surf || a.width() <= 0 || a.height() <= 0) return nullptr;
        if (renderer_ && soft_surface_->w == a.width() && soft_surface_->h == a.height() &&
            soft_surface_->format->format == surf->format->format)
            return renderer_;
        drop_soft_renderer();
        soft_surface_ = SDL_CreateRGBSurfaceWithFormat(0, a.width(), a.height(), 32, surf->format->format);
        if (soft_surface_) renderer_ = SDL_CreateSoftwareRenderer(soft_surface_);
        if (!renderer_) drop_soft_renderer();
        return renderer_;
    }
    void drop_soft_renderer() {
        if (!window_) return;
        drop_texture();
        if (renderer_) SDL_DestroyRenderer(renderer_);
        renderer_ = nullptr;
        if (soft_surface_) SDL_FreeSurface(soft_surface_);
        soft_surface_ = nullptr;
    }

    static void fill_black(SDL_Surface* surf, const Rect& r) {
        if (r.width() <= 0 || r.height() <= 0) return;
        const SDL_Rect sr{r.left, r.top, r.width(), r.height()};
        SDL_FillRect(surf, &sr, SDL_MapRGB(surf->format, 0, 0, 0));
    }

    void draw_on_surface() {
        if (!has_picture_ || !shown_) return;
        SDL_Surface* surf = SDL_GetWindowSurface(window_);
        if (!surf) return;
        Rect a;
        client_rect(&a);
        // The scaler has no clipping: an area beyond the surface (a window being resized)
        // waits for the next redraw at the new size.
        if (a.width() <= 0 || a.height() <= 0 || a.left < 0 || a.top < 0 || a.right > surf->w ||
            a.bottom > surf->h)
            return;
        const Rect f = fit_rect(a, shown_info_.aspect_width, shown_info_.aspect_height);
        fill_black(surf, {a.left, a.top, a.right, f.top});
        fill_black(surf, {a.left, f.bottom, a.right, a.bottom});
        fill_black(surf, {a.left, f.top, f.left, f.bottom});
        fill_black(surf, {f.right, f.top, a.right, f.bottom});
        const FrameSet& s = *shown_;
        if (!scaled_directly(s)) {
            SDL_Renderer* const before = renderer_;
            if (!soft_renderer_for_surface()) return;
            // a new renderer has no texture yet
            if (renderer_ != before && !upload_buffer(s, s.buffers[s.read].get())) return;
            if (!texture_) return;
            SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
            SDL_RenderClear(renderer_);
            SDL_SetYUVConversionMode(sdl_mode_for(shown_info_.colour));
            const SDL_Rect dst{f.left - a.left, f.top - a.top, f.width(), f.height()};
            SDL_RenderCopy(renderer_, texture_, nullptr, &dst);
            SDL_RenderFlush(renderer_);
            SDL_Rect to{a.left, a.top, a.width(), a.height()};
            SDL_BlitSurface(soft_surface_, nullptr, surf, &to);
            return;
        }
        const auto [ok, pixels] = scaler_pixels(surf->format->format);
        // An odd last column or row has no chroma of its own: it is left out.
        const int w = int(s.width) & ~1, h = int(s.height) & ~1;
        if (!ok) return;
        if (!scaler_.configured() || scaler_w_ != w || scaler_h_ != h || scaler_dw_ != f.width() ||
            scaler_dh_ != f.height() || scaler_px_ != pixels || scaler_colour_ != shown_info_.colour) {
            scaler_w_ = scaler_h_ = 0;
            if (!scaler_.configure(w, h, f.width(), f.height(), pixels, shown_info_.colour)) return;
            scaler_w_ = w, scaler_h_ = h, scaler_dw_ = f.width(), scaler_dh_ = f.height();
            scaler_px_ = pixels;
            scaler_colour_ = shown_info_.colour;
        }
        const uint8_t* mem = s.buffers[s.read].get();
        const int P = s.pitch;
        const uint8_t* first = mem + size_t(s.height) * P;
        const uint8_t* second = first + size_t(s.height / 2) * (P / 2);
        const bool yv12 = s.sdl_format == SDL_PIXELFORMAT_YV12;  // Y, V, U
        const uint8_t* planes[3] = {mem, yv12 ? second : first, yv12 ? first : second};
        const int strides[3] = {P, P / 2, P / 2};
        if (SDL_MUSTLOCK(surf) && SDL_LockSurface(surf) != 0) return;
        uint8_t* dst = static_cast<uint8_t*>(surf->pixels) + size_t(f.top) * surf->pitch + size_t(f.left) * 4;
        scaler_.run(planes, strides, dst, surf->pitch);
        if (SDL_MUSTLOCK(surf)) SDL_UnlockSurface(surf);
    }

    void drop_texture() {
        if (texture_) SDL_DestroyTexture(texture_);
        texture_ = nullptr;
        has_picture_ = false;
    }

    bool upload_buffer(const FrameSet& s, const uint8_t* mem) {
        if (!texture_ || tex_format_ != s.sdl_format || tex_w_ != s.width || tex_h_ != s.height) {
            drop_texture();
            texture_ = SDL_CreateTexture(renderer_, s.sdl_format, SDL_TEXTUREACCESS_STREAMING,
                                         int(s.width), int(s.height));
            if (!texture_) return false;
            SDL_SetTextureScaleMode(texture_, SDL_ScaleModeLinear);
            tex_format_ = s.sdl_format;
            tex_w_ = s.width;
            tex_h_ = s.height;
        }
        int P = s.pitch;
        const int W = int(s.width), H = int(s.height);
        const uint8_t* chroma = mem + size_t(H) * P;
        const uint8_t* chroma2 = chroma + size_t(H / 2) * (P / 2);
        const bool odd = (W | H) & 1;
        const bool squeeze = shown_info_.colour == YuvColour::bt709_full;
        const RangeTables& lut = range_tables();
        SDL_SetYUVConversionMode(sdl_mode_for(shown_info_.colour));
        int rc;
        switch (s.sdl_format) {
        case SDL_PIXELFORMAT_YV12:  // Y, V, U
        case SDL_PIXELFORMAT_IYUV: {  // Y, U, V
            const uint8_t* u = s.sdl_format == SDL_PIXELFORMAT_IYUV ? chroma : chroma2;
            const uint8_t* v = s.sdl_format == SDL_PIXELFORMAT_IYUV ? chroma2 : chroma;
            int cp = P / 2;
            if (odd) {
                // The picture carries W/2 x H/2 chroma samples; the texture wants the
                // last column and row as well: repeat the picture's edge samples.
                const int cw = (W + 1) / 2, ch = (H + 1) / 2;
                scratch_.resize(size_t(2) * cw * ch);
                u = widen_chroma(u, P / 2, W / 2, H / 2, cw, ch, 1, scratch_.data());
                v = widen_chroma(v, P / 2, W / 2, H / 2, cw, ch, 1, scratch_.data() + size_t(cw) * ch);
                cp = cw;
            }
            if (squeeze) {
                const int cw = (W + 1) / 2, ch = (H + 1) / 2;
                range_scratch_.resize(size_t(W) * H + size_t(2) * cw * ch);
                uint8_t* y2 = range_scratch_.data();
                uint8_t* u2 = y2 + size_t(W) * H;
                uint8_t* v2 = u2 + size_t(cw) * ch;
                map_rows(mem, P, W, H, lut.luma, y2, W);
                map_rows(u, cp, cw, odd ? ch : H / 2, lut.chroma, u2, cw);
                map_rows(v, cp, cw, odd ? ch : H / 2, lut.chroma, v2, cw);
                mem = y2, u = u2, v = v2, P = W, cp = cw;
            }
            rc = SDL_UpdateYUVTexture(texture_, nullptr, mem, P, u, cp, v, cp);
            break;
        }
        case SDL_PIXELFORMAT_NV12: {
            const uint8_t* uv = chroma;
            int cp = P;
            if (odd) {
                const int cw = (W + 1) / 2, ch = (H + 1) / 2;
                scratch_.resize(size_t(2) * cw * ch);
                uv = widen_chroma(uv, P, W / 2, H / 2, cw, ch, 2, scratch_.data());
                cp = 2 * cw;
            }
            if (squeeze) {
                const int cw = (W + 1) / 2, ch = (H + 1) / 2;
                range_scratch_.resize(size_t(W) * H + size_t(2) * cw * ch);
                uint8_t* y2 = range_scratch_.data();
                uint8_t* uv2 = y2 + size_t(W) * H;
                map_rows(mem, P, W, H, lut.luma, y2, W);
                map_rows(uv, cp, 2 * cw, odd ? ch : H / 2, lut.chroma, uv2, 2 * cw);
                mem = y2, uv = uv2, P = W, cp = 2 * cw;
            }
            rc = SDL_UpdateNVTexture(texture_, nullptr, mem, P, uv, cp);
            break;
        }
        case SDL_PIXELFORMAT_YUY2:
        case SDL_PIXELFORMAT_YVYU:
        case SDL_PIXELFORMAT_UYVY:
            if (squeeze) {
                // Luma at the even bytes, except in UYVY.
                const int row = (W + 1) / 2 * 4, luma_at = s.sdl_format == SDL_PIXELFORMAT_UYVY;
                range_scratch_.resize(size_t(row) * H);
                for (int y = 0; y < H; y++) {
                    const uint8_t* a = mem + size_t(y) * P;
                    uint8_t* b = range_scratch_.data() + size_t(y) * row;
                    for (int x = 0; x < row; x++)
                        b[x] = ((x & 1) == luma_at ? lut.luma : lut.chroma)[a[x]];
                }
                mem = range_scratch_.data(), P = row;
            }
            rc = SDL_UpdateTexture(texture_, nullptr, mem, P);
            break;
        default:
            rc = SDL_UpdateTexture(texture_, nullptr, mem, P);
            break;
        }
        has_picture_ = rc == 0;
        return has_picture_;
    }

    // Copies rows x cols chroma samples of `bytes` bytes each (1 planar, 2 interleaved)
    // into out as out_rows x out_cols, repeating the last column and row; a picture
    // without any chroma sample gets neutral chroma. Returns out.
    static const uint8_t* widen_chroma(const uint8_t* src, int pitch, int cols, int rows,
                                       int out_cols, int out_rows, int bytes, uint8_t* out) {
        const size_t out_pitch = size_t(out_cols) * bytes;
        if (cols == 0 || rows == 0) {
            std::memset(out, 128, out_pitch * out_rows);
            return out;
        }
        for (int y = 0; y < out_rows; y++) {
            uint8_t* d = out + y * out_pitch;
            std::memcpy(d, src + size_t(std::min(y, rows - 1)) * pitch, size_t(cols) * bytes);
            for (int x = cols; x < out_cols; x++)
                std::memcpy(d + x * bytes, d + (cols - 1) * bytes, bytes);
        }
        return out;
    }

    // Renderer mode: the window's renderer (not ours). Surface mode: a software renderer
    // of our own on soft_surface_ (ours too), made only for layouts the scaler does not take.
    SDL_Renderer* renderer_ = nullptr;
    SDL_Window* const window_ = nullptr;  // surface mode only
    SDL_Surface* soft_surface_ = nullptr;
    const int max_w_, max_h_;

    std::mutex area_lock_;  // guards area_
    Rect area_;
    std::atomic<uint32_t> generation_{0};  // counts render resets
    // When the queued hand-over event was posted (tick_ms + 1), 0 when none is queued.
    std::atomic<uint64_t> pending_since_ms_{0};

    std::mutex mailbox_lock_;  // guards mailbox_
    std::shared_ptr<FrameSet> mailbox_;

    // Window thread only.
    std::shared_ptr<FrameSet> shown_;
    SDL_Texture* texture_ = nullptr;
    uint32_t tex_format_ = 0, tex_w_ = 0, tex_h_ = 0;
    bool has_picture_ = false;
    std::vector<uint8_t> scratch_;  // edge-completed chroma of odd-sized pictures
    std::vector<uint8_t> range_scratch_;  // planes squeezed to the limited range
    PictureInfo shown_info_;  // of the buffer last taken from the mailbox
    PictureScaler scaler_;    // surface mode, and what it is configured for
    int scaler_w_ = 0, scaler_h_ = 0, scaler_dw_ = 0, scaler_dh_ = 0;
    ScalerPixels scaler_px_ = ScalerPixels::kXrgb8888;
    YuvColour scaler_colour_ = YuvColour::bt601_limited;
};

namespace {

// SDL clips every draw to the renderer's output, and the window thread draws into the
// target's area only, so a clipper has nothing to hold.
class SdlClipper final : public Clipper {
public:
    Result set_window(Window* window) override { return window ? kOk : kErrInvalidArg; }
};

class SdlSurface final : public Surface {
public:
    // Primary surface: the target's area.
    explicit SdlSurface(VideoTarget* t) : target_(t), generation_(t->generation()) {}
    // Off-screen surface.
    SdlSurface(VideoTarget* t, std::shared_ptr<FrameSet> set)
        : target_(t), generation_(t->generation()), set_(std::move(set)) {}

    Result set_clipper(Clipper*) override { return kOk; }
    void set_picture_info(const PictureInfo& info) override {
        if (set_) set_->writing = info;
    }
    Result lock(LockedSurface* out) override {
        if (!set_) return kErrInvalidArg;
        if (locked_) return kErrAlreadyLocked;
        locked_ = true;
        // buffers[write] is the presenting side's own: no lock needed to write it.
        int write;
        {
            std::lock_guard<std::mutex> hold(set_->lock);
            write = set_->write;
        }
        out->memory = set_->buffers[write].get();
        out->width = set_->width;
        out->height = set_->height;
        out->pitch = set_->pitch;
        last_locked_ = out->memory;
        return kOk;
    }
    // The buffer keeps its place whatever the blits and the window thread swap: only the
    // presenting side writes it, and only at a later lock.
    Result read_back(LockedSurface* out) override {
        if (!set_ || !last_locked_ || locked_) return kErrInvalidArg;
        out->memory = last_locked_;
        out->width = set_->width;
        out->height = set_->height;
        out->pitch = set_->pitch;
        return kOk;
    }
    Result unlock() override {
        if (!locked_) return kErrNotLocked;
        locked_ = false;
        return kOk;
    }
    Result blt(const Rect& dst, Surface* src_surface, const Rect& src) override {
        auto* s = dynamic_cast<SdlSurface*>(src_surface);
        if (set_ || !s || !s->set_ || s->locked_ || s->target_ != target_) return kErrInvalidArg;
        const uint32_t now = target_->generation();
        if (generation_ != now || s->generation_ != now) return kErrSurfaceLost;
        {
            std::lock_guard<std::mutex> hold(s->set_->lock);
            s->set_->info[s->set_->write] = s->set_->writing;
            std::swap(s->set_->write, s->set_->ready);
            s->set_->fresh = true;
        }
        target_->hand_over(s->set_);
        return kOk;
    }
    Result restore() override {
        generation_ = target_->generation();
        return kOk;
    }

private:
    VideoTarget* target_;
    uint32_t generation_;
    std::shared_ptr<FrameSet> set_;  // null for the primary surface
    bool locked_ = false;
    uint8_t* last_locked_ = nullptr;  // the buffer the last lock gave
};

class SdlDisplay final : public Display {
public:
    explicit SdlDisplay(VideoTarget* t) : target_(t) {}

    Result set_cooperative_level(Window* window) override {
        return window == target_ ? kOk : kErrInvalidArg;
    }
    Result create_primary_surface(std::unique_ptr<Surface>* out) override {
        out->reset(new (std::nothrow) SdlSurface(target_));
        return *out ? kOk : kErrOutOfMemory;
    }
    Result create_clipper(std::unique_ptr<Clipper>* out) override {
        out->reset(new (std::nothrow) SdlClipper());
        return *out ? kOk : kErrOutOfMemory;
    }
    Result create_offscreen_surface(const DDSURFACEDESC2& d,
                                    std::unique_ptr<Surface>* out) override {
        const uint32_t need = DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
        if (d.dwSize != sizeof d || (d.dwFlags & need) != need || d.dwWidth == 0 ||
            d.dwHeight == 0)
            return kErrInvalidArg;
        if (d.dwWidth > kMaxSurfaceSide || d.dwHeight > kMaxSurfaceSide ||
            uint64_t(d.dwWidth) * d.dwHeight > kMaxSurfacePixels)
            return kErrOutOfMemory;
        const uint32_t format = sdl_format_for(d);
        if (format == 0) return kErrUnsupportedFormat;
        if (!target_->size_allowed(d.dwWidth, d.dwHeight)) return kErrOutOfMemory;
        auto set = std::shared_ptr<FrameSet>(new (std::nothrow) FrameSet());
        if (!set) return kErrOutOfMemory;
        set->sdl_format = format;
        set->width = d.dwWidth;
        set->height = d.dwHeight;
        if (!layout_for(format, d.dwWidth, d.dwHeight, &set->pitch, &set->size))
            return kErrOutOfMemory;
        for (auto& b : set->buffers) {
            b.reset(new (std::nothrow) uint8_t[set->size]());
            if (!b) return kErrOutOfMemory;
        }
        out->reset(new (std::nothrow) SdlSurface(target_, std::move(set)));
        return *out ? kOk : kErrOutOfMemory;
    }

private:
    VideoTarget* target_;
};

}  // namespace

Result VideoTarget::create_display(std::unique_ptr<Display>* out) {
    out->reset(new (std::nothrow) SdlDisplay(this));
    return *out ? kOk : kErrOutOfMemory;
}

// ---- the window-thread calls ------------------------------------------------------------

namespace {
// The event type of the hand-over, registered by the first target made (window thread).
bool register_handover_event() {
    if (g_handover_type.load() != 0) return true;
    const Uint32 type = SDL_RegisterEvents(1);
    if (type == Uint32(-1)) return false;
    g_handover_type.store(type);
    return true;
}
}  // namespace

VideoTarget* video_target_create(SDL_Renderer* renderer, const Rect& area) {
    if (!renderer) return nullptr;
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer, &info) != 0) return nullptr;
    if (!register_handover_event()) return nullptr;
    return new (std::nothrow) VideoTarget(renderer, info, area);
}

VideoTarget* video_target_create_on_surface(SDL_Window* window, const Rect& area) {
    if (!window) return nullptr;
    if (!register_handover_event()) return nullptr;
    return new (std::nothrow) VideoTarget(window, area);
}

void video_target_destroy(VideoTarget* target) { delete target; }
WindowHandle video_target_window(VideoTarget* target) { return target; }
void video_target_set_area(VideoTarget* target, const Rect& area) {
    if (target) target->set_area(area);
}
bool video_target_handle_event(VideoTarget* target, const SDL_Event& event) {
    return target && target->handle_event(event);
}
bool video_target_upload(VideoTarget* target) { return target && target->upload(); }
void video_target_draw(VideoTarget* target) {
    if (target) target->draw();
}
void video_target_clear(VideoTarget* target) {
    if (target) target->clear();
}
bool video_target_has_picture(VideoTarget* target) { return target && target->has_picture(); }
uint32_t video_handover_event_type() { return g_handover_type.load(); }

// ---- the standalone window -----------------------------------------------------------

namespace {
thread_local std::string g_window_error;
}

const char* StandaloneWindow::error() { return g_window_error.c_str(); }

std::unique_ptr<StandaloneWindow> StandaloneWindow::make_window(int width, int height, bool hidden,
                                                                const char* title) {
    std::unique_ptr<StandaloneWindow> w(new (std::nothrow) StandaloneWindow());
    if (!w) return nullptr;
    if (!SDL_WasInit(SDL_INIT_VIDEO)) {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            g_window_error = std::string("SDL video: ") + SDL_GetError();
            return nullptr;
        }
        w->quit_sdl_video_ = true;
    }
    w->window_ = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width,
                                  height, hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
    if (!w->window_) {
        g_window_error = std::string("SDL window: ") + SDL_GetError();
        return nullptr;
    }
    return w;
}

std::unique_ptr<StandaloneWindow> StandaloneWindow::create(int width, int height, bool software,
                                                           bool hidden, const char* title) {
    std::unique_ptr<StandaloneWindow> w = make_window(width, height, hidden, title);
    if (!w) return nullptr;
    w->renderer_ = SDL_CreateRenderer(w->window_, -1, software ? SDL_RENDERER_SOFTWARE : 0);
    if (!w->renderer_) {
        g_window_error = std::string("SDL renderer: ") + SDL_GetError();
        return nullptr;
    }
    int ow = width, oh = height;
    SDL_GetRendererOutputSize(w->renderer_, &ow, &oh);
    w->target_ = video_target_create(w->renderer_, Rect{0, 0, ow, oh});
    if (!w->target_) {
        g_window_error = "video target: cannot read the renderer";
        return nullptr;
    }
    return w;
}

std::unique_ptr<StandaloneWindow> StandaloneWindow::create_on_surface(int width, int height,
                                                                      bool hidden, const char* title) {
    // The window's surface in plain memory, not in a texture of a renderer SDL makes.
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    std::unique_ptr<StandaloneWindow> w = make_window(width, height, hidden, title);
    if (!w) return nullptr;
    if (!SDL_GetWindowSurface(w->window_)) {
        g_window_error = std::string("SDL window surface: ") + SDL_GetError();
        return nullptr;
    }
    w->target_ = video_target_create_on_surface(w->window_, Rect{0, 0, width, height});
    if (!w->target_) {
        g_window_error = "video target: cannot register its event";
        return nullptr;
    }
    return w;
}

StandaloneWindow::~StandaloneWindow() {
    video_target_destroy(target_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    if (quit_sdl_video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void StandaloneWindow::resize(int width, int height) {
    SDL_SetWindowSize(window_, width, height);
    int ow = width, oh = height;
    if (renderer_) SDL_GetRendererOutputSize(renderer_, &ow, &oh);
    else SDL_GetWindowSize(window_, &ow, &oh);
    video_target_set_area(target_, Rect{0, 0, ow, oh});
}

int StandaloneWindow::pump(uint32_t timeout_ms) {
    int uploads = 0;
    bool changed = false;
    const uint32_t handover = video_handover_event_type();
    SDL_Event e;
    bool have = SDL_WaitEventTimeout(&e, int(timeout_ms)) == 1;
    while (have) {
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            int ow = 0, oh = 0;
            if (renderer_) SDL_GetRendererOutputSize(renderer_, &ow, &oh);
            else SDL_GetWindowSize(window_, &ow, &oh);
            video_target_set_area(target_, Rect{0, 0, ow, oh});
            changed = true;
        } else if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT &&
                                          e.window.event == SDL_WINDOWEVENT_CLOSE)) {
            quit_requested_ = true;
        } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_EXPOSED) {
            changed = true;
        } else if (video_target_handle_event(target_, e)) {
            changed = true;
            if (e.type == handover) uploads++;
        }
        have = SDL_PollEvent(&e) == 1;
    }
    if (changed) redraw();
    return uploads;
}

void StandaloneWindow::draw_frame() {
    if (renderer_) {
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
    } else if (SDL_Surface* surf = SDL_GetWindowSurface(window_)) {
        SDL_FillRect(surf, nullptr, SDL_MapRGB(surf->format, 0, 0, 0));
    }
    video_target_draw(target_);
}

void StandaloneWindow::redraw() {
    draw_frame();
    if (renderer_) SDL_RenderPresent(renderer_);
    else SDL_UpdateWindowSurface(window_);
}

bool StandaloneWindow::read_pixels(uint32_t* out, int width, int height) {
    draw_frame();
    bool ok = false;
    if (renderer_) {
        const SDL_Rect r{0, 0, width, height};
        ok = SDL_RenderReadPixels(renderer_, &r, SDL_PIXELFORMAT_ARGB8888, out, width * 4) == 0;
        SDL_RenderPresent(renderer_);
    } else if (SDL_Surface* surf = SDL_GetWindowSurface(window_)) {
        ok = width <= surf->w && height <= surf->h &&
             SDL_ConvertPixels(width, height, surf->format->format, surf->pixels, surf->pitch,
                               SDL_PIXELFORMAT_ARGB8888, out, width * 4) == 0;
        if (ok)  // the window surface keeps no alpha
            for (size_t i = 0; i < size_t(width) * height; i++) out[i] |= 0xFF000000u;
        SDL_UpdateWindowSurface(window_);
    }
    return ok;
}

}  // namespace display
