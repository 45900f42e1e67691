/*
 * Draws into 32-bit pixel memory on the CPU: rectangle fills, raster copies, nearest-sample
 * scaling, alpha-blended images and text. Callers pass logical coordinates; the drawing routines
 * subtract the surface's origin, clip to the bitmap and then write through row(), which takes
 * pixel coordinates and checks nothing. Colours are stored with a zero top byte, so they can be
 * compared directly. Images arrive through decode_image as packed RGBA bytes and reach a surface
 * by surface_from_image or draw_image. Text needs Font::open first, which asks find_font_path for
 * the face; an unopened font draws nothing and measures zero.
 */
#include "platform/window/gdi.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace win {

// Rectangles that do not meet collapse to the zero rectangle instead of keeping a negative size:
// {0, 0, 10, 10} with {20, 0, 30, 10} first gives {20, 0, 10, 10}, which is empty, so {0, 0, 0, 0}
// is returned.
Rect Rect::intersect(const Rect& o) const {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
    if (r.empty()) return {};
    return r;
}

Rect Rect::unite(const Rect& o) const {
    // An empty side is skipped, otherwise a default {0, 0, 0, 0} would stretch the union out to
    // the origin.
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
}

// Negative sizes become zero, giving a surface that is not valid() and has no pixels. Old contents
// are discarded and the origin returns to (0, 0), so an origin set earlier has to be set again.
void Surface::create(int w, int h, Color fill) {
    w_ = std::max(0, w);
    h_ = std::max(0, h);
    org_x_ = org_y_ = 0;
    px_.assign(size_t(w_) * size_t(h_), fill & 0xFFFFFF);
}

Color Surface::get_pixel(int x, int y) const {
    x -= org_x_;
    y -= org_y_;
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return kBlack;
    return px_[size_t(y) * size_t(w_) + size_t(x)];
}

void Surface::set_pixel(int x, int y, Color c) {
    x -= org_x_;
    y -= org_y_;
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    px_[size_t(y) * size_t(w_) + size_t(x)] = c & 0xFFFFFF;
}

void Surface::fill(const Rect& r, Color c) {
    Rect p = r.offset(-org_x_, -org_y_).intersect({0, 0, w_, h_});
    for (int y = p.top; y < p.bottom; y++) std::fill(row(y) + p.left, row(y) + p.right, c & 0xFFFFFF);
}

void Surface::blit(int dx, int dy, int w, int h, const Surface& src, int sx, int sy, Rop rop) {
    // to pixel coordinates of both surfaces, then clip against both
    dx -= org_x_;
    dy -= org_y_;
    sx -= src.org_x_;
    sy -= src.org_y_;
    // Cutting the near edge on one side moves the other side by the same amount, which keeps the
    // pixels paired. With sx = -3, dx = 5 and w = 10, the copy becomes sx = 0, dx = 8 and w = 7.
    if (sx < 0) { dx -= sx; w += sx; sx = 0; }
    if (sy < 0) { dy -= sy; h += sy; sy = 0; }
    if (dx < 0) { sx -= dx; w += dx; dx = 0; }
    if (dy < 0) { sy -= dy; h += dy; dy = 0; }
    w = std::min({w, w_ - dx, src.w_ - sx});
    h = std::min({h, h_ - dy, src.h_ - sy});
    if (w <= 0 || h <= 0) return;
    const bool same = &src == this;
    std::vector<uint32_t> tmp;
    for (int y = 0; y < h; y++) {
        // Moving down within one surface goes from the bottom row up, so source rows are read
        // before they are overwritten; memmove below covers overlap inside a row.
        const int yy = (same && dy > sy) ? h - 1 - y : y;  // overlapping self-copy
        const uint32_t* s = src.row(sy + yy) + sx;
        uint32_t* d = row(dy + yy) + dx;
        switch (rop) {
        case Rop::kCopy:
            if (same) std::memmove(d, s, size_t(w) * 4);
            else std::memcpy(d, s, size_t(w) * 4);
            break;
        case Rop::kAnd:
            for (int x = 0; x < w; x++) d[x] &= s[x];
            break;
        case Rop::kOr:
            for (int x = 0; x < w; x++) d[x] |= s[x];
            break;
        case Rop::kAndNot:
            for (int x = 0; x < w; x++) d[x] &= ~s[x] & 0xFFFFFF;
            break;
        }
    }
}

void Surface::stretch(const Rect& d, const Surface& src, const Rect& s) {
    if (d.empty() || s.empty() || !src.valid()) return;
    Rect dp = d.offset(-org_x_, -org_y_);
    Rect clip = dp.intersect({0, 0, w_, h_});
    Rect sp = s.offset(-src.org_x_, -src.org_y_);
    for (int y = clip.top; y < clip.bottom; y++) {
        // Sampling is measured from the unclipped dp, so a partly hidden target shows the same
        // pixels as a fully visible one. From 4 rows to 8, target row 5 reads source row 5 * 4 / 8
        // = 2. The product is 64-bit to avoid overflow.
        int syy = sp.top + int((int64_t(y - dp.top) * sp.height()) / dp.height());
        if (syy < 0 || syy >= src.h_) continue;
        const uint32_t* srow = src.row(syy);
        uint32_t* drow = row(y);
        for (int x = clip.left; x < clip.right; x++) {
            int sxx = sp.left + int((int64_t(x - dp.left) * sp.width()) / dp.width());
            if (sxx >= 0 && sxx < src.w_) drow[x] = srow[sxx];
        }
    }
}

void Surface::focus_rect(const Rect& r) {
    Rect p = r.offset(-org_x_, -org_y_);
    auto inv = [&](int x, int y) {
        // XOR lets a second call with the same rectangle and origin erase the frame. The parity
        // test uses pixel positions in the surface, not distances from the frame's corner.
        if (x >= 0 && y >= 0 && x < w_ && y < h_ && ((x + y) & 1) == 0) row(y)[x] ^= 0xFFFFFF;
    };
    for (int x = p.left; x < p.right; x++) { inv(x, p.top); inv(x, p.bottom - 1); }
    // The columns leave out the top and bottom rows, since inverting a corner twice would restore
    // it.
    for (int y = p.top + 1; y < p.bottom - 1; y++) { inv(p.left, y); inv(p.right - 1, y); }
}

// Works on raw rows, so src's origin plays no part and the mask's own origin is (0, 0). The key
// loses its top byte to match stored pixels, where that byte is zero.
Surface make_mask(const Surface& src, Color key) {
    Surface m(src.width(), src.height());
    for (int y = 0; y < src.height(); y++) {
        const uint32_t* s = src.row(y);
        uint32_t* d = m.row(y);
        for (int x = 0; x < src.width(); x++) d[x] = (s[x] == (key & 0xFFFFFF)) ? kWhite : kBlack;
    }
    return m;
}

// ---- images -------------------------------------------------------------------

bool decode_image(const uint8_t* bytes, size_t size, Image* out) {
    *out = Image{};
    // SDL takes the size as an int, hence the upper limit.
    if (!bytes || size == 0 || size > 0x7FFFFFFF) return false;
    SDL_RWops* rw = SDL_RWFromConstMem(bytes, int(size));
    if (!rw) return false;
    SDL_Surface* s = IMG_Load_RW(rw, 1);
    if (!s) return false;
    SDL_Surface* c = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(s);
    if (!c) return false;
    out->width = c->w;
    out->height = c->h;
    out->rgba.resize(size_t(c->w) * size_t(c->h) * 4);
    SDL_LockSurface(c);
    // Copied row by row because SDL may pad rows: pitch can exceed width * 4, while rgba is
    // packed.
    for (int y = 0; y < c->h; y++)
        std::memcpy(out->rgba.data() + size_t(y) * size_t(c->w) * 4,
                    static_cast<const uint8_t*>(c->pixels) + size_t(y) * size_t(c->pitch), size_t(c->w) * 4);
    SDL_UnlockSurface(c);
    SDL_FreeSurface(c);
    return out->valid();
}

Surface surface_from_image(const Image& img) {
    Surface s(img.width, img.height);
    for (int y = 0; y < img.height; y++) {
        const uint8_t* p = img.rgba.data() + size_t(y) * size_t(img.width) * 4;
        uint32_t* d = s.row(y);
        for (int x = 0; x < img.width; x++) d[x] = rgb(p[4 * x], p[4 * x + 1], p[4 * x + 2]);
    }
    return s;
}

const ColorMatrix kIdentityMatrix = {{{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}}};

void draw_image(Surface& dst, const Rect& d, const Image& img, const Rect& src, const ColorMatrix& cm) {
    if (!img.valid() || d.empty() || src.empty()) return;
    const Point o = dst.origin();
    Rect dp = d.offset(-o.x, -o.y);
    Rect clip = dp.intersect({0, 0, dst.width(), dst.height()});
    const auto& m = cm.m;
    for (int y = clip.top; y < clip.bottom; y++) {
        int sy = src.top + int((int64_t(y - dp.top) * src.height()) / dp.height());
        if (sy < 0 || sy >= img.height) continue;
        uint32_t* drow = dst.row(y);
        for (int x = clip.left; x < clip.right; x++) {
            int sx = src.left + int((int64_t(x - dp.left) * src.width()) / dp.width());
            if (sx < 0 || sx >= img.width) continue;
            const uint8_t* p = img.rgba.data() + (size_t(sy) * size_t(img.width) + size_t(sx)) * 4;
            const float v[5] = {p[0] / 255.f, p[1] / 255.f, p[2] / 255.f, p[3] / 255.f, 1.f};
            float out[4];
            for (int c = 0; c < 4; c++) {
                float acc = 0;
                // Row k of the matrix says what input k adds to each output, and row 4 is a
                // constant offset because v[4] is 1. The fifth column is not read. Sums are
                // clamped to 0..1 before blending.
                for (int k = 0; k < 5; k++) acc += v[k] * m[k][c];
                out[c] = std::clamp(acc, 0.f, 1.f);
            }
            const float a = out[3];
            if (a <= 0.f) continue;
            const uint32_t b = drow[x];
            const float br = red_of(b) / 255.f, bg = green_of(b) / 255.f, bb = blue_of(b) / 255.f;
            auto ch = [&](float s, float t) { return int(std::lround((s * a + t * (1 - a)) * 255.f)); };
            drow[x] = rgb(ch(out[0], br), ch(out[1], bg), ch(out[2], bb));
        }
    }
}

// ---- text ---------------------------------------------------------------------

std::string find_font_path() {
    static std::once_flag once;
    static std::string path;
    // The lookup runs once per process; a failed one is kept as an empty path and not retried.
    std::call_once(once, [] {
        if (!FcInit()) return;
        FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
        if (!pat) return;
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult res = FcResultNoMatch;
        FcPattern* match = FcFontMatch(nullptr, pat, &res);
        if (match) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
                path = reinterpret_cast<const char*>(file);
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pat);
    });
    return path;
}

Font::~Font() {
    if (font_) TTF_CloseFont(static_cast<TTF_Font*>(font_));
}

bool Font::open(int pixel_height) {
    if (!TTF_WasInit() && TTF_Init() != 0) return false;
    path_ = find_font_path();
    if (path_.empty()) return false;
    font_ = TTF_OpenFont(path_.c_str(), pixel_height);
    if (font_) TTF_SetFontHinting(static_cast<TTF_Font*>(font_), TTF_HINTING_LIGHT);
    return font_ != nullptr;
}

int Font::height() const { return font_ ? TTF_FontHeight(static_cast<TTF_Font*>(font_)) : 0; }

int Font::measure(const std::string& utf8) const {
    int w = 0;
    if (font_ && !utf8.empty()) TTF_SizeUTF8(static_cast<TTF_Font*>(font_), utf8.c_str(), &w, nullptr);
    return w;
}

// Splits the text at tabs and renders the pieces one by one, moving pen along. Clipping applies to
// pixels, not to the pen, so the returned width includes hidden parts.
int Font::draw(Surface& dst, int x, int y, const std::string& utf8, const Rect& clip) const {
    if (!font_ || utf8.empty()) return 0;
    TTF_Font* f = static_cast<TTF_Font*>(font_);
    int avg = 0;
    TTF_SizeUTF8(f, "x", &avg, nullptr);
    const int tab = std::max(1, avg * 8);
    const int h = TTF_FontHeight(f);
    const SDL_Color fg = {Uint8(red_of(dst.text_color)), Uint8(green_of(dst.text_color)),
                          Uint8(blue_of(dst.text_color)), 255};
    int pen = x;
    size_t start = 0;
    while (start <= utf8.size()) {
        size_t tabpos = utf8.find('\t', start);
        std::string piece = utf8.substr(start, tabpos == std::string::npos ? std::string::npos : tabpos - start);
        if (!piece.empty()) {
            SDL_Surface* s = TTF_RenderUTF8_Blended(f, piece.c_str(), fg);
            if (s) {
                // Filled before the glyphs, so their soft edges blend with bk_color instead of the
                // old pixels.
                if (dst.bk_opaque) dst.fill(Rect{pen, y, pen + s->w, y + h}.intersect(clip), dst.bk_color);
                SDL_LockSurface(s);
                const Point o = dst.origin();
                for (int yy = 0; yy < s->h; yy++) {
                    for (int xx = 0; xx < s->w; xx++) {
                        const int lx = pen + xx, ly = y + yy;
                        if (!clip.contains({lx, ly})) continue;
                        const int px = lx - o.x, py = ly - o.y;
                        if (px < 0 || py < 0 || px >= dst.width() || py >= dst.height()) continue;
                        const uint32_t v = static_cast<const uint32_t*>(s->pixels)[yy * (s->pitch / 4) + xx];
                        uint8_t r, g, b, a;
                        SDL_GetRGBA(v, s->format, &r, &g, &b, &a);
                        if (a == 0) continue;
                        uint32_t& d = dst.row(py)[px];
                        // Integer blend rounded to nearest: fgc 255 over bgc 0 at a = 128 is
                        // (32640 + 127) / 255 = 128.
                        auto ch = [&](int fgc, int bgc) { return (fgc * a + bgc * (255 - a) + 127) / 255; };
                        d = rgb(ch(r, red_of(d)), ch(g, green_of(d)), ch(b, blue_of(d)));
                    }
                }
                SDL_UnlockSurface(s);
                pen += s->w;
                SDL_FreeSurface(s);
            }
        }
        if (tabpos == std::string::npos) break;
        // Tab stops count from x, and the + 1 forces progress: with x = 10 and tab = 64, a pen at
        // 30 goes to 74, and a pen already at 74 goes to 138.
        const int next = x + ((pen - x) / tab + 1) * tab;
        if (dst.bk_opaque) dst.fill(Rect{pen, y, next, y + h}.intersect(clip), dst.bk_color);
        pen = next;
        start = tabpos + 1;
    }
    return pen - x;
}

}  // namespace win
