// The scaler's plan: per output column the two source columns and their weights, per output
// row the two source rows and their weight, for luma and for chroma; the coefficients of the
// colour conversion; and one row of intermediates per plane. Sampling positions are those of
// pixel centres (output pixel x sits at source x' = (x + 0.5) * src / dst - 0.5), clamped to
// the picture's edge; chroma samples are sited as in MPEG-2 and H.264 4:2:0 (chroma sample
// location type 0): on the even luma columns, halfway between two luma rows.
#include "platform/display/picture_scaler.h"

#include <cmath>
#include <new>
#include <vector>

#include "platform/display/kernels/scaler_kernels.h"
#include "platform/sys/cpu.h"

namespace {

constexpr int kMaxSide = 8192;

struct RowTap {
    int32_t row0, row1;
    int32_t f;
};

// floor(num / den) for den > 0.
int64_t floor_div(int64_t num, int64_t den) {
    int64_t q = num / den;
    if ((num % den != 0) && (num < 0)) q--;
    return q;
}

// The Q14 position num / den rounded to the nearest step, clamped to 0 .. size - 1.
int64_t clamped_position(int64_t num, int64_t den, int size) {
    int64_t pos = floor_div(2 * num * scaler::kWeightOne + den, 2 * den);
    const int64_t last = int64_t(size - 1) << scaler::kWeightBits;
    return pos < 0 ? 0 : pos > last ? last : pos;
}

void column_taps(int64_t pos, int32_t* index, uint32_t* weights) {
    const int32_t f = int32_t(pos & (scaler::kWeightOne - 1));
    *index = int32_t(pos >> scaler::kWeightBits);
    *weights = uint32_t(scaler::kWeightOne - f) | uint32_t(f) << 16;
}

RowTap row_tap(int64_t pos, int size) {
    RowTap t;
    t.row0 = int32_t(pos >> scaler::kWeightBits);
    t.row1 = t.row0 + 1 < size ? t.row0 + 1 : t.row0;
    t.f = int32_t(pos & (scaler::kWeightOne - 1));
    return t;
}

int16_t q13(double v) { return int16_t(std::lround(v * (1 << scaler::kCoeffBits))); }

scaler::ColourCoeffs colour_coeffs(display::YuvColour colour, ScalerPixels pixels) {
    const bool bt709 = colour == display::YuvColour::bt709_limited || colour == display::YuvColour::bt709_full;
    const bool full = colour == display::YuvColour::bt601_full || colour == display::YuvColour::bt709_full;
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1.0 - kr - kb;
    const double ys = full ? 1.0 : 255.0 / 219.0, cs = full ? 1.0 : 255.0 / 224.0;
    scaler::ColourCoeffs c;
    c.ky = q13(ys);
    c.y_offset = int16_t(full ? 0 : 16 << scaler::kFracBits);
    const int r = pixels == ScalerPixels::kXrgb8888 ? 2 : 0, b = 2 - r;
    c.ku[r] = 0;
    c.kv[r] = q13(2.0 * (1.0 - kr) * cs);
    c.ku[1] = q13(-2.0 * kb * (1.0 - kb) / kg * cs);
    c.kv[1] = q13(-2.0 * kr * (1.0 - kr) / kg * cs);
    c.ku[b] = q13(2.0 * (1.0 - kb) * cs);
    c.kv[b] = 0;
    return c;
}

}  // namespace

struct PictureScaler::Plan {
    int src_w = 0, src_h = 0, dst_w = 0, dst_h = 0;
    scaler::ScalerKernels kernels;
    scaler::ColourCoeffs coeffs;
    std::vector<int32_t> lx, cx;      // per output column: left source column
    std::vector<uint32_t> lw, cw;     // per output column: the two Q14 weights
    std::vector<RowTap> ly, cy;       // per output row
    // Intermediates of one output row; one element more than the plane is wide, so that the
    // right neighbour of the last column can be read (its weight is then 0).
    mutable std::vector<int16_t> yrow, urow, vrow;
};

PictureScaler::PictureScaler() = default;
PictureScaler::~PictureScaler() = default;

bool PictureScaler::configured() const { return plan_ != nullptr; }

bool PictureScaler::configure(int src_w, int src_h, int dst_w, int dst_h, ScalerPixels pixels,
                              display::YuvColour colour, int cpu_level) {
    plan_.reset();
    if (src_w < 2 || src_h < 2 || (src_w & 1) || (src_h & 1) || src_w > kMaxSide || src_h > kMaxSide || dst_w < 1 ||
        dst_h < 1 || dst_w > kMaxSide || dst_h > kMaxSide)
        return false;
    if (cpu_level < 0) cpu_level = sys::detect_cpu_level();
    try {
        auto p = std::make_unique<Plan>();
        p->src_w = src_w;
        p->src_h = src_h;
        p->dst_w = dst_w;
        p->dst_h = dst_h;
        scaler::init_scaler_kernels(&p->kernels, cpu_level);
        p->coeffs = colour_coeffs(colour, pixels);
        const int cw = src_w / 2, ch = src_h / 2;
        p->lx.resize(dst_w);
        p->lw.resize(dst_w);
        p->cx.resize(dst_w);
        p->cw.resize(dst_w);
        for (int x = 0; x < dst_w; x++) {
            // Luma x' = ((2x + 1) * src_w - dst_w) / (2 dst_w); chroma on even luma columns: x' / 2.
            const int64_t num = int64_t(2 * x + 1) * src_w - dst_w;
            column_taps(clamped_position(num, 2 * int64_t(dst_w), src_w), &p->lx[x], &p->lw[x]);
            column_taps(clamped_position(num, 4 * int64_t(dst_w), cw), &p->cx[x], &p->cw[x]);
        }
        p->ly.resize(dst_h);
        p->cy.resize(dst_h);
        for (int y = 0; y < dst_h; y++) {
            // Luma y' as for columns; chroma halfway between luma rows 2j and 2j + 1: (y' - 0.5) / 2.
            const int64_t num = int64_t(2 * y + 1) * src_h;
            p->ly[y] = row_tap(clamped_position(num - dst_h, 2 * int64_t(dst_h), src_h), src_h);
            p->cy[y] = row_tap(clamped_position(num - 2 * int64_t(dst_h), 4 * int64_t(dst_h), ch), ch);
        }
        p->yrow.assign(src_w + 1, 0);
        p->urow.assign(cw + 1, 0);
        p->vrow.assign(cw + 1, 0);
        plan_ = std::move(p);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void PictureScaler::run(const uint8_t* const planes[3], const int strides[3], uint8_t* dst,
                        ptrdiff_t dst_pitch) const {
    if (!plan_) return;
    const Plan& p = *plan_;
    const int cw = p.src_w / 2;
    for (int y = 0; y < p.dst_h; y++) {
        const RowTap& l = p.ly[y];
        p.kernels.vertical(p.yrow.data(), planes[0] + ptrdiff_t(l.row0) * strides[0],
                           planes[0] + ptrdiff_t(l.row1) * strides[0], l.f, p.src_w);
        const RowTap& c = p.cy[y];
        p.kernels.vertical(p.urow.data(), planes[1] + ptrdiff_t(c.row0) * strides[1],
                           planes[1] + ptrdiff_t(c.row1) * strides[1], c.f, cw);
        p.kernels.vertical(p.vrow.data(), planes[2] + ptrdiff_t(c.row0) * strides[2],
                           planes[2] + ptrdiff_t(c.row1) * strides[2], c.f, cw);
        p.yrow[p.src_w] = p.yrow[p.src_w - 1];
        p.urow[cw] = p.urow[cw - 1];
        p.vrow[cw] = p.vrow[cw - 1];
        p.kernels.row(reinterpret_cast<uint32_t*>(dst + ptrdiff_t(y) * dst_pitch), p.dst_w, p.yrow.data(),
                      p.lx.data(), p.lw.data(), p.urow.data(), p.vrow.data(), p.cx.data(), p.cw.data(), p.coeffs);
    }
}
