/*
 * Walks an .av stream once from start to end, gathers totals, timestamps, picture sizes, key-frame
 * spacing and damage into a FileFacts, and separately turns such a record into labelled text
 * lines. The collector resets the record, takes each frame from a FrameWalker, and after the loop
 * uses the walker's final position to tell skipped bytes, a cut last frame and unsearched space
 * apart. The text side does no reading of the stream: it formats the finished record together with
 * a hash state passed beside it. Its elapsed times are unsigned differences from first_us, so they
 * rely on the ordering that the collector establishes at its end.
 */
#include "format/file_facts.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>

#include "format/key_frame_index.h"
#include "format/recording_time.h"
#include "platform/sys/i18n.h"
#include "platform/sys/utf8.h"

namespace av {
namespace {

// Totals count every skipped stretch, while the list stops growing at kMaxSkippedListed, so a
// badly damaged file cannot inflate the record. The report compares skipped_places with the list's
// size to see that entries were left out.
void note_skip(FileFacts* f, uint64_t offset, uint64_t bytes) {
    if (bytes == 0) return;
    f->skipped_bytes += bytes;
    f->skipped_places++;
    if (f->skipped.size() < kMaxSkippedListed) f->skipped.push_back({offset, bytes});
}

// The AMR-NB frame types of a data frame's sub-frames (the first octet of each, bits 6..3).
void note_subframes(FrameWalker& walk, const WalkedFrame& w, FileFacts* f) {
    if (w.table_entries == 0) return;
    uint8_t table[kMaxSubframes * 2];
    const uint64_t table_at = w.offset + kHeaderBytes;
    // Reads through the walk's own buffer, which usually still holds this frame, so the table
    // costs no extra file access.
    const size_t got = walk.read_bytes(table_at, table, size_t(w.table_entries) * 2);
    // The sub-frames lie directly behind the table entries, in table order, so adding up the
    // lengths gives the start of each one.
    uint64_t pos = table_at + got;
    for (size_t i = 0; i + 1 < got; i += 2) {
        const uint32_t len = uint32_t(table[i]) | uint32_t(table[i + 1]) << 8;
        // An empty entry occupies no bytes in the stream, so pos stays put; reading an octet here
        // would take the next sub-frame's first one.
        if (len == 0) {
            f->empty_subframes++;
            continue;
        }
        uint8_t first = 0;
        // Sets one bit per frame type seen. A first octet of 0x3C gives (0x3C >> 3) & 15 = 7, so
        // bit 7 is set, which amr_modes_text later prints as 12.2 kbit/s.
        if (walk.read_bytes(pos, &first, 1) == 1) f->amr_frame_types |= 1u << ((first >> 3) & 15);
        pos += len;
    }
}

// Mean of the intervals within a factor of two of the median: the pictures' spacing,
// without the gaps of a paused device or a clock that jumped.
double typical_interval(const std::map<uint64_t, uint64_t>& hist, uint64_t total) {
    // No intervals, as in a file with fewer than two pictures, yields 0, which the report takes as
    // a reason to leave out the frame rate.
    if (total == 0) return 0;
    uint64_t seen = 0, median = 0;
    for (const auto& [v, n] : hist) {
        seen += n;
        // The map iterates in ascending order, so the first value whose running count reaches half
        // the total is the median. With 40000 seen 98 times, 80000 once and 5000000 once, 98 * 2
        // >= 100 stops at 40000.
        if (seen * 2 >= total) {
            median = v;
            break;
        }
    }
    double sum = 0;
    uint64_t count = 0;
    // Both bounds are inclusive. In that example the range is 20000 to 80000, so the 5000000 gap
    // drops out and the mean is 4000000 / 99, about 40404 us.
    for (auto it = hist.lower_bound(median / 2); it != hist.end() && it->first <= median * 2; ++it) {
        sum += double(it->first) * double(it->second);
        count += it->second;
    }
    return count ? sum / double(count) : 0;
}

void name_fields(const std::string& path, FileFacts* f) {
    namespace fs = std::filesystem;
    const fs::path p(path);
    f->name = p.filename().string();
    std::error_code ec;
    // The error_code overload reports failure instead of throwing; the path as given then serves
    // for the folder.
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    f->folder = abs.lexically_normal().parent_path().string();
}

}  // namespace

// Returns false when the size cannot be had or when cancel is set; f is then reset or only partly
// filled and should not be shown. A read error in mid-file still returns true, with the error
// recorded in f. cancel may be null.
bool collect_file_facts(ByteSource& src, const std::string& path, FileFacts* f, const std::atomic<bool>* cancel) {
    *f = FileFacts{};
    f->path = path;
    name_fields(path, f);
    const int64_t size = src.size();
    if (size < 0) return false;
    f->size_bytes = static_cast<uint64_t>(size);

    // Key-frame testing is switched on because the key-frame counts, the intervals and the profile
    // bytes below all depend on w.key.
    FrameWalker walk(src, 0, true);
    // A file of zeros, however large, is not read to its end.
    walk.set_search_limit(kSearchLimitBytes);
    WalkedFrame w;
    uint64_t resync_seen = 0, frames = 0;
    bool have_info = false, video = false, have_prev = false, have_key = false;
    MediaInfo info;
    uint64_t prev_ts = 0, key_ts = 0, key_sum = 0, key_gaps = 0;
    uint64_t first_audio = 0, last_audio = 0;
    std::map<uint64_t, uint64_t> intervals;
    uint64_t interval_count = 0;
    uint64_t last_end = 0, last_offset = 0;
    uint64_t after_last = 0;  // the walk's position after the last frame it returned
    while (walk.next(&w)) {
        after_last = walk.position();
        // The flag is polled once every 256 frames to keep the loop cheap; the check after the
        // loop catches a request that came in since the last poll.
        if (cancel && (++frames & 255) == 0 && cancel->load(std::memory_order_relaxed)) return false;
        // resync_bytes() is a running total, so the difference from the last value seen is what
        // the search discarded just before this header. That stretch ends at w.offset, hence its
        // start at w.offset - skipped.
        const uint64_t skipped = walk.resync_bytes() - resync_seen;
        resync_seen = walk.resync_bytes();
        note_skip(f, w.offset - skipped, skipped);
        if (w.header.kind == kKindMediaInfo) {
            f->media_info_frames++;
            // The record stays in force for the pictures that follow, until the next
            // media-information frame replaces it.
            info = MediaInfo::parse(w.header.record);
            have_info = true;
            f->media_infos.push_back({w.offset, info});
            continue;
        }
        if (w.header.kind == kKindSkipped) {
            f->kind2_frames++;
            continue;
        }
        // Any other kind is walked as a data frame, as the index walks it.
        if (w.header.kind == kKindData)
            f->data_frames++;
        else
            f->other_kind_frames++;
        f->audio_blocks += w.audio_subframes;
        note_subframes(walk, w, f);
        last_offset = w.offset;
        // May lie past the end of the file, since the length comes from the header; the cut-end
        // test after the loop relies on that.
        last_end = w.payload_pos + w.header.video_length;
        const uint64_t ts = w.header.video_ts;
        if (w.header.video_length > 0) {
            f->video_payloads++;
            video = true;
            f->last_us = ts;
            // Zero doubles as "not set yet", so leading pictures with timestamp 0 do not fix the
            // start.
            if (f->first_us == 0) f->first_us = ts;
            const uint32_t width = have_info ? info.width() : 0, height = have_info ? info.height() : 0;
            // A new span opens only when the size differs from the previous picture's, so a
            // repeated media-information frame with the same size does not split one. A return to
            // an earlier size opens another span. Pictures ahead of any media information get 0 x
            // 0, which the report prints as unknown.
            if (f->sizes.empty() || f->sizes.back().width != width || f->sizes.back().height != height)
                f->sizes.push_back({width, height, ts, ts, 0});
            f->sizes.back().last_us = ts;
            f->sizes.back().pictures++;
            // Equal or backward timestamps are left out, because the unsigned difference of a
            // backward step would wrap to a huge interval. prev_ts moves on regardless, so
            // counting resumes from the new clock value.
            if (have_prev && ts > prev_ts) {
                intervals[ts - prev_ts]++;
                interval_count++;
            }
            prev_ts = ts;
            // Audio times matter only for a recording without pictures, so they are no longer
            // gathered once the first video payload has been met.
            have_prev = true;
        } else if (!video && w.audio_subframes > 0) {
            last_audio = w.header.audio_ts;
            if (first_audio == 0) first_audio = w.header.audio_ts;
        }
        if (w.key) {
            f->key_frames++;
            if (have_key && ts > key_ts) {
                key_sum += ts - key_ts;
                key_gaps++;
                f->key_interval_max_us = std::max(f->key_interval_max_us, ts - key_ts);
            }
            key_ts = ts;
            have_key = true;
            if (!f->has_sps) {
                // 00 00 00 01, the NAL header, then profile_idc, the constraint flags and
                // level_idc: fixed bytes ahead of any exp-Golomb field.
                uint8_t b[8];
                // A key frame has at least 8 payload bytes, so this read stays inside the payload.
                // If it comes up short, has_sps stays false and the next key frame is tried.
                if (walk.read_bytes(w.payload_pos, b, sizeof b) == sizeof b) {
                    f->has_sps = true;
                    f->profile_idc = b[5];
                    f->constraint_flags = b[6];
                    f->level_idc = b[7];
                }
            }
        }
    }
    if (cancel && cancel->load(std::memory_order_relaxed)) return false;

    // Bytes discarded after the last returned frame belong to no later frame, so the loop never
    // noted them. With no frame at all, after_last is 0 and the stretch starts at the beginning of
    // the file.
    const uint64_t tail_skipped = walk.resync_bytes() - resync_seen;
    const uint64_t tail_at = after_last;
    note_skip(f, tail_at, tail_skipped);
    if (walk.stopped_at_limit() && walk.position() < f->size_bytes) {
        f->unsearched_from = walk.position();
        f->unsearched_bytes = f->size_bytes - walk.position();
    }
    // The three cases are tried in order of certainty: a payload known to be too long, a whole
    // header without its table, then a partial header among the skipped bytes.
    if (f->headers() > 0 && last_end > f->size_bytes) {
        // The payload of the last frame runs past the end.
        f->cut_end = true;
        f->cut_frame_offset = last_offset;
        f->cut_missing_bytes = last_end - f->size_bytes;
    } else if (!walk.stopped_at_limit() && walk.position() >= after_last + tail_skipped + kHeaderBytes) {
        // A header was found after the last frame, but its sub-frame table is missing.
        f->cut_end = true;
        // cut_missing_bytes stays 0 here, which makes the report say "incomplete" instead of
        // giving a count.
        f->cut_frame_offset = walk.position() - kHeaderBytes;
    } else if (tail_skipped > 0) {
        // A header that the end cuts short is counted among the skipped bytes by the
        // search; its sync lies within the last 27 bytes.
        uint8_t tail[kHeaderBytes - 1];
        const size_t n = static_cast<size_t>(std::min<uint64_t>(tail_skipped, sizeof tail));
        const uint64_t from = walk.position() - n;
        if (walk.read_bytes(from, tail, n) == n) {
            // Needs all four sync bytes, so a cut inside the sync itself is not reported. With n =
            // 10 and the sync at i = 2, 8 header bytes are present and 28 - 8 = 20 are missing.
            for (size_t i = 0; i + 4 <= n; i++) {
                if (tail[i] == 0xFF && tail[i + 1] == 0xFF && tail[i + 2] == 0xFF && tail[i + 3] == 0x88) {
                    f->cut_end = true;
                    f->cut_frame_offset = from + i;
                    f->cut_missing_bytes = kHeaderBytes - (n - i);
                    break;
                }
            }
        }
    }

    // Without pictures the audio times become the time span, and audio_timeline makes the report
    // speak of sounds instead of pictures.
    if (!video && first_audio != 0) {
        f->audio_timeline = true;
        f->first_us = first_audio;
        f->last_us = last_audio;
    }
    // A clock set back during recording can leave the last time below the first. Raising it keeps
    // the unsigned subtraction in the report from wrapping.
    if (f->last_us < f->first_us) f->last_us = f->first_us;
    f->frame_interval_us = typical_interval(intervals, interval_count);
    if (key_gaps) f->key_interval_mean_us = key_sum / key_gaps;
    f->read_error = src.read_error();
    f->read_error_offset = src.read_error_offset();
    return true;
}

// Bit 0x40 of the flags is constraint_set1_flag and 0x10 is constraint_set3_flag. Profile 77 with
// level_idc 31 gives "Main, level 3.1", level_idc 40 gives "level 4", and an unlisted profile is
// shown by its number.
std::string profile_level_text(uint8_t profile_idc, uint8_t flags, uint8_t level_idc) {
    const bool set1 = flags & 0x40, set3 = flags & 0x10;
    const char* name = nullptr;
    switch (profile_idc) {
        case 66: name = set1 ? "Constrained Baseline" : "Baseline"; break;
        case 77: name = "Main"; break;
        case 88: name = "Extended"; break;
        case 100: name = "High"; break;
        case 110: name = "High 10"; break;
        case 122: name = "High 4:2:2"; break;
        case 244: name = "High 4:4:4 Predictive"; break;
        case 44: name = "CAVLC 4:4:4 Intra"; break;
        default: break;
    }
    std::string out = name ? name : "profile " + std::to_string(profile_idc);
    // H.264 A.3.1: level 1b is level_idc 11 with constraint_set3_flag in the Baseline,
    // Main and Extended profiles, and level_idc 9 in the others.
    const bool level1b = level_idc == 9 || (level_idc == 11 && set3 && (profile_idc == 66 || profile_idc == 77 || profile_idc == 88));
    out += ", level ";
    if (level1b)
        out += "1b";
    else if (level_idc % 10 == 0)
        out += std::to_string(level_idc / 10);
    else
        out += std::to_string(level_idc / 10) + "." + std::to_string(level_idc % 10);
    return out;
}

// Bit t of types stands for frame type t, as note_subframes sets it. Speech modes come first,
// highest rate leading: 0x8080 has bits 7 and 15 and gives "12.2 kbit/s, no data". No bits give an
// empty string.
std::string amr_modes_text(uint32_t types) {
    // RFC 4867 / 3GPP TS 26.101: frame types 0..7 are the speech modes, 8 comfort noise,
    // 15 no data; the others are reserved or belong to other codecs.
    static const char* const kModes[8] = {"4.75", "5.15", "5.9", "6.7", "7.4", "7.95", "10.2", "12.2"};
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    for (int t = 7; t >= 0; t--)
        if (types & (1u << t)) add(std::string(kModes[t]) + " kbit/s");
    if (types & (1u << 8)) add(tr("comfort noise"));
    if (types & (1u << 15)) add(tr("no data"));
    for (int t = 9; t < 15; t++)
        if (types & (1u << t)) add(tr("frame type") + std::string(" ") + std::to_string(t));
    return out;
}

namespace {

void line(std::string& out, const char* label, const std::string& value) {
    out += tr(label);
    out += ": ";
    out += value;
    out += '\n';
}

// The attribute lets the compiler check arguments against literal formats; formats that pass
// through tr() must keep the same conversions in the same order.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    const int n = std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, which can exceed the buffer, so it is capped at the
    // 511 characters really written. A formatting error gives an empty string.
    return n > 0 ? std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1)) : std::string();
}

// uint64_t is unsigned long on some platforms, and passing that for %llu would not match the
// format's type.
unsigned long long ull(uint64_t v) { return v; }

// The exact count always comes first, with a rounded unit added from 1024 bytes up: 1536 gives
// "1536 bytes (1.5 KiB)".
std::string size_text(uint64_t bytes) {
    std::string s = fmt(tr("%llu bytes"), ull(bytes));
    if (bytes >= (1u << 20))
        s += fmt(" (%.1f MiB)", double(bytes) / double(1u << 20));
    else if (bytes >= 1024)
        s += fmt(" (%.1f KiB)", double(bytes) / 1024.0);
    return s;
}

// us must not be below first_us, as the difference is unsigned.
std::string clock_and_elapsed(uint64_t us, uint64_t first_us) {
    return format_recording_time(us) + " (" + format_elapsed(us - first_us) + ")";
}

std::string seconds(uint64_t us) { return fmt("%.3f s", double(us) / 1e6); }

}  // namespace

std::string file_facts_text(const FileFacts& f, const HashState& hash) {
    std::string out;
    // File names may hold bytes that are not valid UTF-8, so name and folder are sanitised before
    // they join the text.
    line(out, TR_NOOP("Name"), sys::utf8_sanitize(f.name.c_str()));
    line(out, TR_NOOP("Folder"), sys::utf8_sanitize(f.folder.c_str()));
    line(out, TR_NOOP("Size"), size_text(f.size_bytes));
    switch (hash.kind) {
        case HashState::kDone: line(out, "SHA-256", hash.hex); break;
        case HashState::kRunning:
            line(out, "SHA-256", fmt(tr("computing, %d %%"), static_cast<int>(hash.progress * 100)));
            break;
        case HashState::kFailed: line(out, "SHA-256", tr("cannot be computed")); break;
        case HashState::kNotStarted: line(out, "SHA-256", tr("not computed")); break;
    }
    line(out, TR_NOOP("Duration"), format_elapsed(f.duration_us()));
    if (f.audio_timeline) {
        line(out, TR_NOOP("First sound"), clock_and_elapsed(f.first_us, f.first_us));
        line(out, TR_NOOP("Last sound"), clock_and_elapsed(f.last_us, f.first_us));
    } else if (f.video_payloads > 0) {
        line(out, TR_NOOP("First picture"), clock_and_elapsed(f.first_us, f.first_us));
        line(out, TR_NOOP("Last picture"), clock_and_elapsed(f.last_us, f.first_us));
    }
    for (const PictureSizeSpan& s : f.sizes) {
        const std::string size = s.width || s.height ? fmt("%u \u00d7 %u", s.width, s.height) : tr("unknown");
        // A span can start or end before first_us when the clock jumped back; such times are shown
        // as 0 instead of wrapping.
        const uint64_t a = s.first_us > f.first_us ? s.first_us - f.first_us : 0;
        const uint64_t b = s.last_us > f.first_us ? s.last_us - f.first_us : 0;
        line(out, TR_NOOP("Picture size"),
             size + fmt(tr(", %s to %s (%llu pictures)"), format_elapsed(a).c_str(), format_elapsed(b).c_str(),
                        ull(s.pictures)));
    }
    if (f.frame_interval_us > 0) line(out, TR_NOOP("Frame rate"), fmt(tr("%.3f per second, measured"), f.frame_rate()));
    if (f.video_payloads > 0) {
        std::string keys = std::to_string(f.key_frames);
        // Averages and maxima need at least two key frames to have an interval.
        if (f.key_frames > 1)
            keys += fmt(tr(", every %s on average, longest %s"), seconds(f.key_interval_mean_us).c_str(),
                        seconds(f.key_interval_max_us).c_str());
        line(out, TR_NOOP("Key frames"), keys);
    }
    if (f.audio_blocks > 0)
        line(out, TR_NOOP("Sound"), "AMR-NB " + amr_modes_text(f.amr_frame_types) +
                                        fmt(tr("; %llu blocks"), ull(f.audio_blocks)));
    else
        line(out, TR_NOOP("Sound"), tr("none"));
    if (f.skipped_bytes == 0) {
        line(out, TR_NOOP("Damage"), tr("none"));
    } else {
        std::string d = fmt(tr("%llu bytes skipped by the header search in %llu places:"),
                            ull(f.skipped_bytes), ull(f.skipped_places));
        for (const SkippedBytes& s : f.skipped) d += fmt(tr(" %llu at %llu;"), ull(s.bytes), ull(s.offset));
        // The dots mark places beyond the listed ones. Otherwise one byte is dropped from the end,
        // so a translation of the list item must keep ';' as its last character.
        if (f.skipped_places > f.skipped.size()) d += " ...";
        else d.pop_back();  // the last ';'
        line(out, TR_NOOP("Damage"), d);
    }
    if (f.cut_end) {
        line(out, TR_NOOP("Cut end"),
             f.cut_missing_bytes ? fmt(tr("the frame at %llu lacks %llu bytes"), ull(f.cut_frame_offset),
                                       ull(f.cut_missing_bytes))
                                 : fmt(tr("the frame at %llu is incomplete"), ull(f.cut_frame_offset)));
    }
    if (f.unsearched_bytes)
        line(out, TR_NOOP("Not searched"),
             fmt(tr("%llu bytes from %llu on hold no frame header"), ull(f.unsearched_bytes),
                 ull(f.unsearched_from)));
    if (f.read_error)
        line(out, TR_NOOP("Read error"), fmt(tr("at %llu, nothing after it was read"), ull(f.read_error_offset)));
    if (f.has_sps) line(out, TR_NOOP("Profile"), profile_level_text(f.profile_idc, f.constraint_flags, f.level_idc));
    return out;
}

}  // namespace av
