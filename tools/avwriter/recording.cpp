// Lays out a recording: media information, data frames on one time base, and the
// damaged forms that tests ask for.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tools/avwriter/av_writer.h"

namespace avw {
namespace {

// splitmix64: small, and the same sequence on every machine.
class Rng {
public:
    // One generator, seeded once, serves garbage and bit flips alike. The same seed and options
    // thus give the same file, but an extra draw anywhere shifts every later random choice.
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Zero is excluded because the bit-flip code takes the logarithm of this value.
    double unit() { return (static_cast<double>(next() >> 11) + 1.0) / 9007199254740993.0; }  // (0, 1]
    // n must not be 0. The callers pass 16 and 8, which divide 2^64 exactly, so the remainder
    // favours no value.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

private:
    uint64_t s_;
};

// Garbage that looks like damage (runs of FF, near-syncs such as FF FF 88) but never
// holds the sync FF FF FF 88, and never begins with FF or 88, so that it cannot
// complete a sync with the bytes in front of it.
Bytes make_garbage(Rng& rng, size_t n) {
    Bytes g;
    g.reserve(n);
    int ff_run = 0;
    while (g.size() < n) {
        // One draw in 16 forces FF and another forces 88, which makes near-syncs far more common
        // than plain random bytes would.
        uint32_t r = rng.below(16);
        uint8_t b;
        if (r == 0) {
            b = 0xFF;
        } else if (r == 1) {
            b = 0x88;
        } else {
            b = static_cast<uint8_t>(rng.next());
        }
        if (g.empty() && (b == 0xFF || b == 0x88)) b = 0x5A;
        // ff_run counts the FF bytes directly in front. After three or more of them an 88 would
        // finish a sync, so FF FF FF 88 becomes FF FF FF 87; FF FF 88 is let through.
        if (b == 0x88 && ff_run >= 3) b = 0x87;
        ff_run = b == 0xFF ? ff_run + 1 : 0;
        g.push_back(b);
    }
    return g;
}

// Filler data NAL unit (type 12) that brings a payload to `total` bytes.
void pad_with_filler(Bytes& video, size_t total) {
    // The smallest filler unit takes 6 bytes: a 4-byte start code, the type byte and the trailing
    // byte. If that does not fit, the payload is left as it is.
    if (video.size() + 6 > total) return;
    const uint8_t head[5] = {0, 0, 0, 1, 0x0C};
    video.insert(video.end(), head, head + 5);
    // Computed after the 5 head bytes went in. From 100 bytes to 200: the size is now 105, so 200
    // - 105 - 1 = 94 bytes of FF follow, and the trailing byte makes 200.
    size_t ff = total - video.size() - 1;
    video.insert(video.end(), ff, 0xFF);
    video.push_back(0x80);  // rbsp_trailing_bits
}

void add_tag(std::string& s, const char* tag) {
    // Keeps a tag from being repeated when, say, many bits flip in one frame. The search is for a
    // substring, so a new tag must not be contained in another one, or it would be lost.
    if (s.find(tag) != std::string::npos) return;
    if (!s.empty()) s += ',';
    s += tag;
}

}  // namespace

bool FrameSet::contains(uint64_t i) const {
    if (all) return true;
    // Frame 0 is left out although 0 % every is 0: every:5 picks 5, 10, 15 and so on.
    if (every && i > 0 && i % every == 0) return true;
    return std::find(list.begin(), list.end(), i) != list.end();
}

// Parses into a local set and copies it at the end, so *out is unchanged on failure.
// parse_set_len() depends on a refusal of trailing text such as ":200".
bool FrameSet::parse(const std::string& text, FrameSet* out) {
    FrameSet s;
    if (text == "all") {
        s.all = true;
    } else if (text.rfind("every:", 0) == 0) {
        char* end = nullptr;
        unsigned long long k = std::strtoull(text.c_str() + 6, &end, 10);
        if (!end || *end || k == 0 || text.size() == 6) return false;
        s.every = k;
    } else {
        // getline() yields no empty item after a final comma, so "3," would pass the loop below as
        // plain 3 if it were not refused here.
        if (text.empty() || text.front() == ',' || text.back() == ',') return false;
        std::stringstream ss(text);
        std::string item;
        while (std::getline(ss, item, ',')) {
            char* end = nullptr;
            if (item.empty() || item[0] == '-') return false;
            unsigned long long v = std::strtoull(item.c_str(), &end, 10);
            if (!end || *end) return false;
            s.list.push_back(v);
        }
        if (s.list.empty()) return false;
    }
    *out = s;
    return true;
}

// Both limits are tested by cross-multiplying in 64 bits, so no fraction is rounded. The lower one
// comes from 64 sub-frames of 20 ms: an interval may last 1280000 microseconds, and 25/32 =
// 0.78125 frames per second just meets it.
bool frame_rate_ok(uint32_t fps_num, uint32_t fps_den) {
    if (fps_num == 0 || fps_den == 0) return false;
    uint64_t interval_max_us = 64 * kSubframeUs;
    return static_cast<uint64_t>(fps_num) <= 1000ull * fps_den &&
           1000000ull * fps_den <= interval_max_us * fps_num;
}

// Checks everything that can fail before the first byte is laid out. On false, out->error holds
// the reason and out->bytes is empty. The damage steps then run in a fixed order: per frame while
// writing, followed by truncation, zeroed blocks and bit flips on the finished bytes.
bool write_recording(const WriterInput& in, const WriterOptions& opt, WriteResult* out) {
    *out = WriteResult{};
    const Damage& dmg = opt.damage;
    if (!frame_rate_ok(opt.fps_num, opt.fps_den)) {
        out->error = "frame rate out of range (0.78 to 1000 frames per second)";
        return false;
    }
    // The range test comes first, so the negation after it cannot overflow. An early start beyond
    // start_us is refused because audio_start below would wrap to a huge time.
    if (opt.audio_offset_us < -3600000000ll || opt.audio_offset_us > 3600000000ll ||
        (opt.audio_offset_us < 0 && static_cast<uint64_t>(-opt.audio_offset_us) > opt.start_us)) {
        out->error = "audio offset out of range (an hour at most, and not before time 0)";
        return false;
    }
    // Sound that starts before the first picture rides in the first data frame, which
    // must still hold no more than 64 sub-frames.
    const uint64_t interval_us = (1000000ull * opt.fps_den + opt.fps_num - 1) / opt.fps_num;
    if (opt.audio_offset_us < 0 && static_cast<uint64_t>(-opt.audio_offset_us) + interval_us > 64 * kSubframeUs) {
        out->error = "the sound would start too early: the first data frame would hold more than 64 sub-frames";
        return false;
    }
    const bool use_video = !opt.audio_only && !in.video.empty();
    const bool use_audio = !opt.video_only && !in.audio.empty();
    if (!use_video && !use_audio) {
        out->error = "nothing to write: no video and no audio";
        return false;
    }
    std::vector<AccessUnit> pics;
    if (use_video) {
        pics = split_access_units(in.video);
        if (pics.empty()) {
            out->error = "the video holds no H.264 access unit";
            return false;
        }
        if (pics.size() == 1 && pics[0].slices == 0) {
            out->error = "the video holds no coded picture (parameter sets only)";
            return false;
        }
    }
    const std::vector<Bytes> no_audio;
    const std::vector<Bytes>& audio = use_audio ? in.audio : no_audio;

    // Frame i covers [frame_time(i), frame_time(i + 1)); sub-frame k lies at start + 20 ms * k.
    const uint64_t per_second_us = 1000000ull * opt.fps_den;
    // Each time is computed from the frame number instead of adding up intervals, so rounding
    // never builds up: 30000/1001 gives 0, 33366, 66733, 100100. The 128-bit product cannot
    // overflow for large i.
    auto frame_time = [&](uint64_t i) {
        return opt.start_us + static_cast<uint64_t>(static_cast<unsigned __int128>(i) * per_second_us / opt.fps_num);
    };
    const uint64_t audio_start = opt.start_us + static_cast<uint64_t>(opt.audio_offset_us);  // wraps back for < 0
    auto sub_time = [&](uint64_t k) { return audio_start + k * kSubframeUs; };
    uint64_t frames = pics.size();
    // There must be enough frames to carry the last sub-frame, even after the pictures run out.
    // Ten sub-frames at 25 frames per second end with one at 180000 microseconds, which lies in
    // frame 4, so 3 pictures still give 5 frames, the last two without video.
    if (!audio.empty()) {
        uint64_t last_time = sub_time(audio.size() - 1);
        uint64_t f = 0;
        if (last_time > opt.start_us) {
            uint64_t last = last_time - opt.start_us;
            // The division is an estimate: frame_time() rounds down as well, so the two loops move
            // f to the frame whose interval really holds last_time.
            f = static_cast<uint64_t>(static_cast<unsigned __int128>(last) * opt.fps_num / per_second_us);
            while (frame_time(f + 1) <= last_time) f++;
            while (f > 0 && frame_time(f) > last_time) f--;
        }
        frames = std::max<uint64_t>(frames, f + 1);
    }

    uint32_t cur_w = opt.width, cur_h = opt.height;
    // The first size found in the stream opens the recording and overrides --size, even if earlier
    // access units carried none.
    for (const AccessUnit& au : pics) {
        if (au.width) {
            cur_w = au.width;
            cur_h = au.height;
            break;
        }
    }
    // Sound alone may go on with 0 x 0; a recording with video may not.
    if (use_video && cur_w == 0) {
        out->error = "no picture's size is known: its sequence parameter set is missing or unreadable (give --size)";
        return false;
    }
    // The picture-size word holds 12 bits of width and 10 of height: a larger size would
    // be written as another one.
    auto check_size = [&](uint32_t w, uint32_t h) {
        if (w <= kMaxMediaInfoWidth && h <= kMaxMediaInfoHeight) return true;
        out->error = "picture size " + std::to_string(w) + " x " + std::to_string(h) +
                     " does not fit the media-information frame (width up to " +
                     std::to_string(kMaxMediaInfoWidth) + ", height up to " + std::to_string(kMaxMediaInfoHeight) + ")";
        return false;
    };
    if (!check_size(cur_w, cur_h)) return false;
    // All sizes are checked before writing starts, because the loop below ignores the question and
    // has no way to fail.
    for (const AccessUnit& au : pics)
        if (au.width && !check_size(au.width, au.height)) return false;
    for (const MediaInfoInsert& m : dmg.media_info)
        if (!check_size(m.width, m.height)) return false;

    Rng rng(dmg.seed);
    FrameBuilder fb;
    // A reference to the builder's own buffer, so file.size() is at any time the offset of the
    // next frame. Callers of record() must therefore take it before they write.
    Bytes& file = fb.bytes();
    // The returned reference points into out->frames and is valid until the next frame is
    // recorded.
    auto record = [&](uint8_t kind, uint64_t offset) -> FrameRecord& {
        FrameRecord r;
        r.kind = kind;
        r.offset = offset;
        out->frames.push_back(r);
        return out->frames.back();
    };
    auto media_info = [&](uint32_t w, uint32_t h, const char* tag) {
        FrameRecord& r = record(1, file.size());
        fb.media_info(w, h, opt.audio_word);
        r.size = 28;
        // The audio word sits in the header field that holds the entry count in data frames, and
        // the size word in the one for the video length, so the record reuses those members.
        r.entries = opt.audio_word;
        r.video_len = picture_size_word(w, h);
        if (tag) r.damage = tag;
    };

    if (dmg.garbage_head) fb.raw(make_garbage(rng, dmg.garbage_head));
    media_info(cur_w, cur_h, nullptr);

    uint64_t next_sub = 0;
    for (uint64_t i = 0; i < frames; i++) {
        for (const MediaInfoInsert& m : dmg.media_info)
            if (m.before_frame == i) media_info(m.width, m.height, "media-info");
        const AccessUnit* au = i < pics.size() ? &pics[i] : nullptr;
        // An access unit without a size of its own (width 0) keeps the current one.
        if (au && au->width && (au->width != cur_w || au->height != cur_h)) {
            cur_w = au->width;
            cur_h = au->height;
            media_info(cur_w, cur_h, nullptr);
        }

        FrameRecord r;
        r.kind = 0;
        r.data_index = static_cast<int64_t>(i);
        // Just the stored video timestamp becomes 0. The audio timestamp and the choice of
        // sub-frames still use the real time grid.
        r.video_ts = (dmg.zero_first_ts && i == 0) ? 0 : frame_time(i);
        if (dmg.zero_first_ts && i == 0) add_tag(r.damage, "zero-ts");

        std::vector<Bytes> subs;
        uint64_t end_time = frame_time(i + 1);
        r.audio_ts = frame_time(i);
        // With sound in the frame this is the time of its first sub-frame, otherwise the frame's
        // own time. At 25 frames per second and an offset of 10000, frame 0 takes the sub-frames
        // at 10000 and 30000, and frame 1 starts with 50000.
        if (next_sub < audio.size() && sub_time(next_sub) < end_time) r.audio_ts = sub_time(next_sub);
        while (next_sub < audio.size() && sub_time(next_sub) < end_time) subs.push_back(audio[next_sub++]);
        // Must come after the loop that took the sub-frames: the sound of a dropped frame
        // disappears with it instead of piling up in the next one. Garbage and stray headers asked
        // for after this frame are skipped too.
        if (dmg.drop.contains(i)) continue;  // the time grid goes on without it
        r.subframes = static_cast<uint32_t>(subs.size());
        if (!subs.empty()) {
            // An index into the sub-frames written, not into the input; the two differ once a
            // frame has been dropped.
            r.first_subframe = static_cast<int64_t>(out->subframes.size());
            out->subframes.insert(out->subframes.end(), subs.begin(), subs.end());
        }
        std::vector<uint16_t> table;
        Bytes audio_bytes;
        bool long_subs = dmg.long_subframes.contains(i) && !subs.empty();
        const size_t long_len = std::min<size_t>(dmg.long_subframe_len, 65535);  // a u16 table entry
        // Copied on purpose: padding changes s, while subs must stay intact for a duplicate
        // further down.
        for (Bytes s : subs) {
            if (long_subs && !s.empty() && s.size() < long_len) s.resize(long_len, 0);
            table.push_back(static_cast<uint16_t>(s.size()));
            audio_bytes.insert(audio_bytes.end(), s.begin(), s.end());
        }
        if (long_subs) add_tag(r.damage, "long-subframes");
        if (dmg.many_entries.contains(i) && table.size() < dmg.entries && dmg.entries <= 65535) {
            // The added entries have length 0, so the table grows without any audio bytes to
            // match.
            table.resize(dmg.entries, 0);
            add_tag(r.damage, "many-entries");
        }

        Bytes video;
        if (au) {
            r.picture = static_cast<int64_t>(i);
            video.assign(in.video.begin() + static_cast<ptrdiff_t>(au->offset),
                         in.video.begin() + static_cast<ptrdiff_t>(au->offset + au->size));
            // The same test as in pad_with_filler(), so that the tag is set just when filler was
            // really added.
            if (dmg.big_video.contains(i) && video.size() + 6 <= dmg.big_video_len) {
                pad_with_filler(video, dmg.big_video_len);
                add_tag(r.damage, "big-video");
            }
        }
        // Taken after the filler but before the cut, so the header of a cut frame promises the
        // full length: 1000 declared, 500 present.
        uint32_t declared = static_cast<uint32_t>(video.size());
        if (dmg.cut.contains(i) && video.size() >= 2) {
            video.resize(video.size() / 2);
            add_tag(r.damage, "cut");
        }
        r.offset = file.size();
        r.entries = static_cast<uint32_t>(table.size());
        r.video_len = declared;
        // A payload that opens with a 4-byte start code and a sequence parameter set (NAL type 7,
        // as in a 0x67 byte) counts as a key frame.
        r.key = declared >= 8 && video.size() >= 5 && video[0] == 0 && video[1] == 0 && video[2] == 0 &&
                video[3] == 1 && (video[4] & 0x1F) == 7;
        // The 28-byte header is followed by two bytes per table entry. A frame at offset 28 with
        // two sub-frames of 32 bytes has its audio at 60 and its video at 124.
        r.audio_offset = r.offset + 28 + 2ull * table.size();
        r.video_offset = r.audio_offset + audio_bytes.size();
        fb.data_raw(r.video_ts, r.audio_ts, table, audio_bytes, declared, video);
        r.size = file.size() - r.offset;
        out->frames.push_back(r);
        if (dmg.duplicate.contains(i)) {
            FrameRecord copy = r;
            copy.offset = file.size();
            copy.audio_offset += copy.offset - r.offset;
            copy.video_offset += copy.offset - r.offset;
            add_tag(copy.damage, "duplicate");
            if (!subs.empty()) {
                copy.first_subframe = static_cast<int64_t>(out->subframes.size());
                out->subframes.insert(out->subframes.end(), subs.begin(), subs.end());
            }
            // The frame is copied out first, since raw() appends to the very buffer it would be
            // reading from. This has to happen before garbage or stray headers follow, while the
            // frame is still the last thing in the file.
            Bytes again(file.begin() + static_cast<ptrdiff_t>(r.offset), file.end());
            fb.raw(again);
            out->frames.push_back(copy);
        }

        if (dmg.garbage_after.contains(i) && dmg.garbage_len) fb.raw(make_garbage(rng, dmg.garbage_len));
        auto stray_header = [&](uint8_t kind, const char* tag) {
            FrameRecord& h = record(kind, file.size());
            // Non-zero fields: a reader that took them for a data frame would go astray.
            fb.header(kind, 3, 4096, frame_time(i), frame_time(i));
            h.size = 28;
            h.entries = 3;
            h.video_len = 4096;
            h.video_ts = h.audio_ts = frame_time(i);
            h.damage = tag;
        };
        if (dmg.kind2_after.contains(i)) stray_header(2, "kind2");
        if (dmg.other_kind_after.contains(i) && dmg.other_kind > 2) stray_header(dmg.other_kind, "other-kind");
    }
    out->pictures = pics;

    if (dmg.truncate) {
        // Searches backwards for a data frame whose video is complete; frames already cut do not
        // qualify, as their declared length runs past their end. A 1000-byte payload keeps 500
        // bytes. If no frame fits, the file stays whole.
        for (size_t j = out->frames.size(); j-- > 0;) {
            FrameRecord& r = out->frames[j];
            if (r.kind != 0 || r.video_len < 2 || r.video_offset + r.video_len != r.offset + r.size) continue;
            uint64_t cut_at = r.video_offset + r.video_len / 2;
            file.resize(cut_at);
            r.size = cut_at - r.offset;
            add_tag(r.damage, "truncated");
            // Records after this frame are removed because their bytes have gone with the resize.
            out->frames.resize(j + 1);
            break;
        }
    }

    for (const Damage::Block& z : dmg.zero_blocks) {
        if (z.offset >= file.size() || z.length == 0) continue;
        // Limiting the length to the file size first keeps the sum from overflowing. In a file of
        // 1000 bytes, offset 900 with length 4096 ends at 1000.
        uint64_t end = std::min<uint64_t>(file.size(), z.offset + std::min<uint64_t>(z.length, file.size()));
        std::fill(file.begin() + static_cast<ptrdiff_t>(z.offset), file.begin() + static_cast<ptrdiff_t>(end), 0);
        for (FrameRecord& r : out->frames)
            if (r.offset < end && r.offset + r.size > z.offset) add_tag(r.damage, "zeroed");
    }

    if (dmg.flip_rate > 0) {
        // Eligible bytes: every payload (sub-frames and video), or everything after the
        // first media-information frame with flip_headers.
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [begin, end) and its frame
        std::vector<size_t> owner;
        for (size_t j = 0; j < out->frames.size(); j++) {
            const FrameRecord& r = out->frames[j];
            uint64_t end = r.offset + r.size;
            uint64_t begin = r.kind == 0 ? r.audio_offset : end;
            // Record 0 is the opening media-information frame and stays intact. Garbage has no
            // record, so it is not flipped in either mode.
            if (dmg.flip_headers && j > 0) begin = r.offset;
            if (begin < end) {
                ranges.push_back({begin, end});
                owner.push_back(j);
            }
        }
        double p = std::min(dmg.flip_rate, 1.0);
        // Draws how many bytes to leave alone before the next flip, which needs one draw per flip
        // instead of one per byte. With p = 0.01 and a draw of 0.5 the result is 68. A rate of 1
        // is handled apart, as log1p(-1) is infinite, and the cap keeps the conversion to an
        // integer in range.
        auto gap = [&]() -> uint64_t {
            if (p >= 1.0) return 0;
            double g = std::floor(std::log(rng.unit()) / std::log1p(-p));
            return g > 1e18 ? UINT64_MAX / 2 : static_cast<uint64_t>(g);
        };
        uint64_t skip = gap();
        for (size_t k = 0; k < ranges.size(); k++) {
            auto [begin, end] = ranges[k];
            for (uint64_t pos = begin; pos < end;) {
                if (skip >= end - pos) {
                    // What is left of the gap carries over, as if all ranges were one long run: a
                    // gap of 25 with 10 bytes left here leaves 15 for the next range.
                    skip -= end - pos;
                    break;
                }
                pos += skip;
                file[pos] ^= static_cast<uint8_t>(1u << rng.below(8));
                FrameRecord& r = out->frames[owner[k]];
                if (r.kind != 0 || pos < r.audio_offset) add_tag(r.damage, "flip-header");
                else if (pos < r.video_offset) add_tag(r.damage, "flip-audio");
                else add_tag(r.damage, "flip-video");
                pos++;
                skip = gap();
            }
        }
    }
    out->bytes = std::move(file);
    return true;
}

std::string manifest_text(const WriteResult& r) {
    std::string s =
        "#offset\tsize\tkind\tdata\tpicture\tvideo_ts\taudio_ts\tentries\tvideo_len\tsubframes\tkey\tdamage\n";
    char line[512];
    for (const FrameRecord& f : r.frames) {
        // Undamaged frames get "-", so that the last column is never empty for tools that split on
        // tabs.
        std::snprintf(line, sizeof line, "%llu\t%llu\t%u\t%lld\t%lld\t%llu\t%llu\t%u\t%u\t%u\t%d\t%s\n",
                      static_cast<unsigned long long>(f.offset), static_cast<unsigned long long>(f.size),
                      f.kind, static_cast<long long>(f.data_index), static_cast<long long>(f.picture),
                      static_cast<unsigned long long>(f.video_ts), static_cast<unsigned long long>(f.audio_ts),
                      f.entries, f.video_len, f.subframes, f.key ? 1 : 0, f.damage.empty() ? "-" : f.damage.c_str());
        s += line;
    }
    return s;
}

bool read_file(const std::string& path, Bytes* out) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    // fread() returns 0 both at the end and on an error, and ferror() tells them apart. After an
    // error *out may hold the part read so far.
    bool ok = !std::ferror(f);
    if (f != stdin) std::fclose(f);
    return ok;
}

bool write_file_atomic(const std::string& path, const Bytes& b) {
    // Placed beside the target so that rename() stays within one file system; the process id keeps
    // parallel runs from sharing a temporary file. The old file remains until the new one is fully
    // written and closed, and a failed attempt removes its temporary file.
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

}  // namespace avw
