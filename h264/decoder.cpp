// Creation, the chunk loop and destruction of a decoder instance.
#include <cstring>
#include <new>

#include "h264/decoder_internal.h"
#include "platform/sys/cpu.h"

using namespace h264;

namespace h264 {
namespace {

// 0 without CPUID, 1 MMX, 2 MMX and CMOV, 3 FXSR and SSE too, 4 SSE2, 5 SSE3: the x86
// kernel sets' query, whose AVX2 level counts here as 5.
int processor_level() {
#if defined(__x86_64__)
    const int level = sys::machine_cpu_level();
    return level > sys::kCpuLevelSse3 ? sys::kCpuLevelSse3 : level;
#else
    return 4;  // other processors run the portable kernels
#endif
}

void free_blocks(Decoder& d) {
    aligned_free(d.mb_mem);
    aligned_free(d.nal_buf);
    aligned_free(d.entries);
    aligned_free(d.output_buf);
    aligned_free(d.frame_block);
    aligned_free(d.prev_luma);
}

}  // namespace
}  // namespace h264

H264Decoder* H264Decoder_Create(const H264DecoderAttributes* attributes) {
    if (!attributes) return nullptr;
    int level = processor_level();
    if (level < 2) return nullptr;
    void* mem = aligned_zalloc(sizeof(H264Decoder));
    if (!mem) return nullptr;
    auto* inst = new (mem) H264Decoder();
    Decoder& d = inst->d;
    d.cpu_level = level;
    uint32_t w = attributes->maxWidthInMbs, h = attributes->maxHeightInMbs, n = attributes->bufferCount;
    d.max_width_mbs = (w < 2 || w > 128) ? 45 : static_cast<int>(w);
    d.max_height_mbs = (h < 6 || h > 128) ? 36 : static_cast<int>(h);
    d.buffer_count = n == 0 ? 4 : n > 16 ? 16 : static_cast<int>(n);
    d.flags = attributes->flags;
    const size_t mbs = size_t(d.max_width_mbs) * d.max_height_mbs;
    d.frame_bytes = mbs * 384;
    d.num_stores = 2 * d.buffer_count + 4;
    d.nal_buf_size = d.frame_bytes + kNalSpare;

    d.mb_mem = aligned_zalloc(mb_decoder_size(d.max_width_mbs, d.max_height_mbs));
    d.nal_buf = static_cast<uint8_t*>(aligned_zalloc(d.nal_buf_size));
    d.entries = static_cast<DpbEntry*>(aligned_zalloc(sizeof(DpbEntry) * (kMaxDpbEntries + 1)));
    d.output_buf = static_cast<uint8_t*>(aligned_zalloc(d.frame_bytes));
    d.frame_block = static_cast<uint8_t*>(aligned_zalloc(d.frame_bytes * size_t(d.num_stores)));
    if (d.flags & kH264FlagDeinterlace) d.prev_luma = static_cast<uint8_t*>(aligned_zalloc(d.frame_bytes));
    if (!d.mb_mem || !d.nal_buf || !d.entries || !d.output_buf || !d.frame_block ||
        ((d.flags & kH264FlagDeinterlace) && !d.prev_luma)) {
        free_blocks(d);
        inst->~H264Decoder();
        aligned_free(mem);
        return nullptr;
    }
    for (int i = 0; i <= kMaxDpbEntries; i++) new (&d.entries[i]) DpbEntry();
    for (int i = 0; i < d.num_stores; i++) {
        FrameStore& fs = d.stores[i];
        fs.y = d.frame_block + size_t(i) * d.frame_bytes;
        fs.u = fs.y + mbs * 256;
        fs.v = fs.y + mbs * 320;
        // Chroma is made grey where a picture first needs it (start_picture), not here:
        // stores and areas that no picture uses stay untouched zero pages.
    }
    d.recon_width = 16 * d.max_width_mbs;
    d.dpb_size = d.buffer_count;
    reset_pictures(d);
    // The level only caps which kernels run; creation depends on the processor alone.
    int kernel_level = level;
#if defined(__x86_64__)
    kernel_level = sys::detect_cpu_level();  // the PELMAR_CPU_LEVEL cap included
#endif
    init_decoder_kernels(&d.kernels, kernel_level);
    d.mb = mb_decoder_init(d.mb_mem, d.max_width_mbs, d.max_height_mbs, &d.kernels);
    return inst;
}

int H264Decoder_Decode(H264Decoder* decoder, const uint8_t* data, uint32_t length, uint32_t timestampLow,
                       uint32_t timestampHigh, H264OutputPicture* out) {
    if (!decoder || !out) return kH264BadArgument;
    out->y = out->u = out->v = nullptr;
    if (!data || length == 0) return kH264NoPicture;
    Decoder& d = decoder->d;
    d.ts_low = timestampLow;
    d.ts_high = timestampHigh;
    d.deliver_store = -1;
    d.pinned_store = -1;
    // The bytes before the chunk count as 01 01 00, which cannot end in a start code.
    uint32_t sr = 0x010100;
    // Room for the bit reader's look-ahead past the last byte written.
    const size_t limit = d.nal_buf_size - 16;
    uint8_t* buf = d.nal_buf;
    uint32_t i = 0;
    while (i < length) {
        // Inside a NAL unit and not just after a zero byte, the bytes up to the next pair
        // of zero bytes can hold neither a start code nor an emulation prevention byte:
        // they are copied in one go.
        if (d.start_codes == 1 && (sr & 0xff) != 0) {
            size_t room = limit > d.write_offset ? limit - d.write_offset : 0;
            uint32_t end = length - i < room ? length : i + static_cast<uint32_t>(room);
            uint32_t j = i;
            while (j < end) {
                const void* z = std::memchr(data + j, 0, end - j);
                if (!z) {
                    j = end;
                    break;
                }
                j = static_cast<uint32_t>(static_cast<const uint8_t*>(z) - data);
                if (j + 1 >= length || data[j + 1] == 0) break;
                j += 2;  // a single zero byte: keep it and go on
                if (j > end) j = end;
            }
            if (j > i) {
                std::memcpy(buf + d.write_offset, data + i, j - i);
                d.write_offset += j - i;
                sr = j - i >= 3 ? (uint32_t(data[j - 3]) << 16) | (uint32_t(data[j - 2]) << 8) | data[j - 1]
                                : ((sr << (8 * (j - i))) | (j - i == 2 ? (uint32_t(data[j - 2]) << 8) | data[j - 1]
                                                                        : data[j - 1])) & 0xffffff;
                i = j;
                if (i == length) {
                    end_nal_unit(d, 0);
                    break;
                }
                continue;
            }
        }
        if (d.write_offset >= limit) {
            d.write_offset = 0;
            d.start_codes = 0;
        }
        uint8_t b = data[i];
        sr = ((sr << 8) | b) & 0xffffff;
        if (d.start_codes == 1 && sr != 0x000003) buf[d.write_offset++] = b;
        if (sr == 0x000001) d.start_codes++;
        if (d.start_codes >= 2)
            end_nal_unit(d, 3);
        else if (i + 1 == length && d.start_codes == 1)
            end_nal_unit(d, 0);
        i++;
    }
    if (d.deliver_store < 0) return kH264NoPicture;
    fill_output(d, d.deliver_store, out);
    return kH264Picture;
}

int H264Decoder_ReleaseOldest(H264Decoder* decoder, H264OutputPicture* out) {
    if (!decoder || !out) return kH264BadArgument;
    return release_oldest(decoder->d);
}

void H264Decoder_Destroy(H264Decoder* decoder) {
    if (!decoder) return;
    free_blocks(decoder->d);
    decoder->~H264Decoder();
    aligned_free(decoder);
}

namespace h264 {
const DecoderStats* decoder_stats(const H264Decoder* decoder) { return decoder ? &decoder->d.stats : nullptr; }
}  // namespace h264
