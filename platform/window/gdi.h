// Drawing surfaces for the player window: 32-bit pixel surfaces that stand for device
// contexts and bitmaps, block copies (copy, AND, OR), stretching, masks made from a
// colour, focus rectangles, PNG images with alpha drawn through a 5 x 5 colour matrix,
// and text through a fontconfig-chosen face. Window thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace win {

// 0x00RRGGBB. Surfaces keep the top byte 0; images keep alpha there.
using Color = uint32_t;
constexpr Color rgb(int r, int g, int b) {
    return (uint32_t(r & 255) << 16) | (uint32_t(g & 255) << 8) | uint32_t(b & 255);
}
constexpr int red_of(Color c) { return (c >> 16) & 255; }
constexpr int green_of(Color c) { return (c >> 8) & 255; }
constexpr int blue_of(Color c) { return c & 255; }
constexpr Color kBlack = 0x000000, kWhite = 0xFFFFFF;

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    bool is_null() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
    Rect offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
    Rect intersect(const Rect& o) const;
    Rect unite(const Rect& o) const;
    bool operator==(const Rect&) const = default;
};

enum class Rop { kCopy, kAnd, kOr, kAndNot };

// A device context with its own bitmap. Coordinates given to the drawing operations
// are logical: pixel = logical - origin (the window origin of a memory context).
class Surface {
public:
    Surface() = default;
    Surface(int w, int h, Color fill = kBlack) { create(w, h, fill); }
    void create(int w, int h, Color fill = kBlack);
    void release() { w_ = h_ = 0; px_.clear(); px_.shrink_to_fit(); }
    bool valid() const { return w_ > 0 && h_ > 0; }
    int width() const { return w_; }
    int height() const { return h_; }
    uint32_t* row(int y) { return px_.data() + size_t(y) * size_t(w_); }
    const uint32_t* row(int y) const { return px_.data() + size_t(y) * size_t(w_); }
    const std::vector<uint32_t>& pixels() const { return px_; }

    // Logical coordinates.
    void set_origin(int x, int y) { org_x_ = x; org_y_ = y; }
    Point origin() const { return {org_x_, org_y_}; }
    Rect clip_box() const { return {org_x_, org_y_, org_x_ + w_, org_y_ + h_}; }
    Color get_pixel(int x, int y) const;  // kBlack outside
    void set_pixel(int x, int y, Color c);
    void fill(const Rect& r, Color c);

    // Copies w x h pixels from src (src's logical x, y) to this surface at dx, dy.
    void blit(int dx, int dy, int w, int h, const Surface& src, int sx, int sy, Rop rop = Rop::kCopy);
    // Stretches src's rectangle s (logical) onto d, nearest sample.
    void stretch(const Rect& d, const Surface& src, const Rect& s);
    // The dotted inverting frame one pixel inside r.
    void focus_rect(const Rect& r);

    Color text_color = kBlack;
    Color bk_color = kWhite;
    bool bk_opaque = true;

private:
    int w_ = 0, h_ = 0;
    int org_x_ = 0, org_y_ = 0;
    std::vector<uint32_t> px_;
};

// The monochrome mask of src as a surface: white where src has colour key, black elsewhere.
Surface make_mask(const Surface& src, Color key);

// ---- images with alpha ------------------------------------------------------------

// Straight (not premultiplied) 8-bit RGBA, rows packed.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    bool valid() const { return width > 0 && height > 0; }
};

// Decodes a PNG (or any format the image library reads) from memory; false if unreadable.
bool decode_image(const uint8_t* bytes, size_t size, Image* out);
// An opaque surface from an image (alpha dropped).
Surface surface_from_image(const Image& img);

// 5 x 5 colour matrix applied to the row vector (r, g, b, a, 1) with channels in 0..1.
struct ColorMatrix {
    float m[5][5];
};
extern const ColorMatrix kIdentityMatrix;

// Draws img's rectangle src (pixels) into dst at rectangle d (logical, scaled when the
// sizes differ), through matrix, alpha-blended over what dst holds.
void draw_image(Surface& dst, const Rect& d, const Image& img, const Rect& src,
                const ColorMatrix& matrix = kIdentityMatrix);
inline void draw_image(Surface& dst, int x, int y, const Image& img) {
    draw_image(dst, Rect{x, y, x + img.width, y + img.height}, img, Rect{0, 0, img.width, img.height});
}

// ---- text ---------------------------------------------------------------------

// The labels' face: a sans-serif face with the Chinese characters, found by fontconfig.
class Font {
public:
    ~Font();
    // Opens the face at pixel_height; false when no face could be found or opened.
    bool open(int pixel_height);
    bool valid() const { return font_ != nullptr; }
    const std::string& path() const { return path_; }
    // Draws UTF-8 text left-aligned with its top at (x, y) (logical), clipped to clip.
    // In opaque mode the text cell is filled with bk_color first. Tabs advance to
    // the next multiple of eight average characters. Returns the width drawn.
    int draw(Surface& dst, int x, int y, const std::string& utf8, const Rect& clip) const;
    int height() const;
    // Width in pixels of text without tabs drawn in one piece.
    int measure(const std::string& utf8) const;

private:
    void* font_ = nullptr;  // TTF_Font
    std::string path_;
};

// Path of the face fontconfig picks for sans-serif Chinese text, or empty.
std::string find_font_path();

}  // namespace win
