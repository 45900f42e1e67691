#include "export/export_clip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "export/export_record.h"
#include "export/h264_stream.h"
#include "format/recording_time.h"
#include "format/av_format.h"
#include "format/key_frame_index.h"
#include "format/sha256.h"
#include "media/amr.h"
#include "platform/sys/i18n.h"
#include "platform/sys/sys.h"

namespace clip {
namespace {

constexpr int kAmrRate = 8000;
constexpr int kAmrSamples = 160;           // one sub-frame: 20 ms
constexpr uint64_t kSubframeUs = 20000;    // AMR-NB frames are 20 ms whatever a header says
constexpr uint32_t kMaxExportVideoBytes = 8u << 20;  // larger declared payloads are damage
constexpr uint64_t kMaxExportFrameBytes = 16u << 20;  // table, sub-frames and payload together
constexpr int64_t kMaxFilledGapSamples = int64_t{60} * kAmrRate;  // longer gaps jump instead
constexpr int kAacBitRate = 32000;
// A later frame's header found inside a payload is taken as a cut only when its clock is
// near this frame's; a chance FF FF FF 88 in picture data almost never is.
constexpr uint64_t kNearClockUs = 600000000;

std::string lower_ext(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string e = path.substr(dot + 1);
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

std::string printf_text(const char* fmt, const std::string& arg) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, arg.c_str());
    return buf;
}

// Storage-form size of an AMR-NB frame (header octet included) by frame type; 0 for the
// reserved types 9..14.
int amr_storage_size(uint8_t first) {
    static const int kSize[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
    return kSize[(first >> 3) & 0x0F];
}

uint32_t le16(const uint8_t* p) { return p[0] | (p[1] << 8); }

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A plausible frame header at p (28 bytes available): its clock is near `clock_us`.
bool plausible_header(const uint8_t* p, uint64_t clock_us) {
    if (!(p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0x88)) return false;
    const av::AvFrameHeader h = av::AvFrameHeader::parse(p);
    if (h.kind == av::kKindMediaInfo || h.kind == av::kKindSkipped) return true;
    if (h.kind != av::kKindData) return false;
    auto near = [&](uint64_t t) { return (t > clock_us ? t - clock_us : clock_us - t) < kNearClockUs; };
    return near(h.video_ts) || near(h.audio_ts);
}

struct Packet {
    std::vector<uint8_t> bytes;
    int64_t pts_us = 0;
    bool key = false;
    std::vector<uint8_t> new_extradata;
};

// The output file and its streams. Owned by ExportClip's thread.
class Muxer {
public:
    ~Muxer() { abandon(); }

    bool open(Container c, const std::string& tmp_path, const std::string& creation_time) {
        const char* fmt = c == Container::kMp4 ? "mp4" : c == Container::kMkv ? "matroska" : "3gp";
        if (avformat_alloc_output_context2(&oc_, nullptr, fmt, tmp_path.c_str()) < 0 || !oc_) return false;
        if (!creation_time.empty()) av_dict_set(&oc_->metadata, "creation_time", creation_time.c_str(), 0);
        container_ = c;
        return true;
    }

    bool add_video(const SpsFacts& sps, const std::vector<uint8_t>& avcc) {
        vs_ = avformat_new_stream(oc_, nullptr);
        if (!vs_) return false;
        AVCodecParameters* p = vs_->codecpar;
        p->codec_type = AVMEDIA_TYPE_VIDEO;
        p->codec_id = AV_CODEC_ID_H264;
        p->width = static_cast<int>(sps.width);
        p->height = static_cast<int>(sps.height);
        p->profile = sps.profile_idc;
        p->level = sps.level_idc;
        if (!set_extradata(p, avcc)) return false;
        vs_->time_base = AVRational{1, 90000};
        return true;
    }

    bool add_amr() {
        as_ = avformat_new_stream(oc_, nullptr);
        if (!as_) return false;
        AVCodecParameters* p = as_->codecpar;
        p->codec_type = AVMEDIA_TYPE_AUDIO;
        p->codec_id = AV_CODEC_ID_AMR_NB;
        p->sample_rate = kAmrRate;
        av_channel_layout_default(&p->ch_layout, 1);
        p->frame_size = kAmrSamples;
        as_->time_base = AVRational{1, kAmrRate};
        return true;
    }

    bool add_aac() {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return false;
        enc_ = avcodec_alloc_context3(codec);
        if (!enc_) return false;
        enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        enc_->sample_rate = kAmrRate;
        av_channel_layout_default(&enc_->ch_layout, 1);
        enc_->bit_rate = kAacBitRate;
        enc_->time_base = AVRational{1, kAmrRate};
        if (oc_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* opts = nullptr;
        // The fast coder: a tenth of the default's time for 8 kHz speech, at a few dB less.
        av_dict_set(&opts, "aac_coder", "fast", 0);
        const int opened = avcodec_open2(enc_, codec, &opts);
        av_dict_free(&opts);
        if (opened < 0) return false;
        as_ = avformat_new_stream(oc_, nullptr);
        if (!as_ || avcodec_parameters_from_context(as_->codecpar, enc_) < 0) return false;
        as_->time_base = AVRational{1, kAmrRate};
        frame_ = av_frame_alloc();
        if (!frame_) return false;
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = kAmrRate;
        frame_->nb_samples = enc_->frame_size;
        if (av_channel_layout_copy(&frame_->ch_layout, &enc_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0)
            return false;
        pcm_.reserve(static_cast<size_t>(enc_->frame_size));
        return true;
    }

    bool start() {
        if (!(oc_->oformat->flags & AVFMT_NOFILE) && avio_open(&oc_->pb, oc_->url, AVIO_FLAG_WRITE) < 0)
            return false;
        AVDictionary* opts = nullptr;
        // The index in front, so a player can start before it has the whole file.
        if (container_ != Container::kMkv) av_dict_set(&opts, "movflags", "+faststart", 0);
        const int r = avformat_write_header(oc_, &opts);
        av_dict_free(&opts);
        started_ = r >= 0;
        pkt_ = av_packet_alloc();
        return started_ && pkt_;
    }

    // Pictures come in decoding order; each is written when the next one gives its duration.
    bool video(Packet&& p) {
        if (has_pending_) {
            const int64_t d = p.pts_us - pending_.pts_us;
            if (!write_video(pending_, d)) return false;
            last_duration_us_ = d;
        }
        pending_ = std::move(p);
        has_pending_ = true;
        return true;
    }
    const Packet* pending_video() const { return has_pending_ ? &pending_ : nullptr; }
    // Gives the picture not yet written another time (a clock repaired afterwards).
    void retime_pending(int64_t pts_us) {
        if (has_pending_) pending_.pts_us = pts_us;
    }
    void drop_pending() { has_pending_ = false; }

    // One AMR-NB frame at `pos` samples from the clip's start. Lost and empty sub-frames
    // stay gaps in the timestamps: NO_DATA frames would keep the time too, but decoders
    // take them for corrupt data.
    bool amr(const uint8_t* frame, size_t size, int64_t pos) {
        if (audio_started_ && pos < next_sample_ - kAmrSamples / 2) return true;  // overlaps what was written
        if (!write_amr(frame, size, pos)) return false;
        audio_started_ = true;
        next_sample_ = pos + kAmrSamples;
        return true;
    }

    // 160 decoded samples at `pos` samples from the clip's start, for the AAC encoder.
    bool pcm(const int16_t* samples, int64_t pos) {
        if (!audio_started_) {
            audio_started_ = true;
            next_sample_ = frame_pts_ = pos;
        }
        if (pos < next_sample_ - kAmrSamples / 2) return true;
        if (pos > next_sample_ + kAmrSamples / 2) {
            if (pos - next_sample_ <= kMaxFilledGapSamples) {
                while (next_sample_ < pos)
                    if (!push_sample(0.0f)) return false;
            } else {
                // A clock jump: finish the block with silence and go on at the new time.
                while (!pcm_.empty())
                    if (!push_sample(0.0f)) return false;
                next_sample_ = frame_pts_ = pos;
            }
        }
        for (int i = 0; i < kAmrSamples; i++)
            if (!push_sample(static_cast<float>(samples[i]) / 32768.0f)) return false;
        return true;
    }

    bool finish() {
        if (has_pending_ && !write_video(pending_, last_duration_us_ > 0 ? last_duration_us_ : 40000)) return false;
        has_pending_ = false;
        if (enc_) {
            // A short last block, so the sound ends where the speech does.
            if (!pcm_.empty() && !encode_block()) return false;
            if (avcodec_send_frame(enc_, nullptr) < 0 || !drain_encoder()) return false;
        }
        if (av_write_trailer(oc_) < 0) return false;
        started_ = false;
        if (oc_->pb && avio_closep(&oc_->pb) < 0) return false;
        return true;
    }

    void abandon() {
        if (oc_) {
            if (oc_->pb) avio_closep(&oc_->pb);
            avformat_free_context(oc_);
            oc_ = nullptr;
        }
        if (enc_) avcodec_free_context(&enc_);
        if (frame_) av_frame_free(&frame_);
        if (pkt_) av_packet_free(&pkt_);
    }

private:
    static bool set_extradata(AVCodecParameters* p, const std::vector<uint8_t>& bytes) {
        p->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!p->extradata) return false;
        std::memcpy(p->extradata, bytes.data(), bytes.size());
        p->extradata_size = static_cast<int>(bytes.size());
        return true;
    }

    bool write_video(const Packet& p, int64_t duration_us) {
        av_packet_unref(pkt_);
        if (av_new_packet(pkt_, static_cast<int>(p.bytes.size())) < 0) return false;
        std::memcpy(pkt_->data, p.bytes.data(), p.bytes.size());
        if (!p.new_extradata.empty()) {
            uint8_t* side = av_packet_new_side_data(pkt_, AV_PKT_DATA_NEW_EXTRADATA, p.new_extradata.size());
            if (!side) return false;
            std::memcpy(side, p.new_extradata.data(), p.new_extradata.size());
        }
        const AVRational us{1, 1000000};
        pkt_->pts = pkt_->dts = av_rescale_q(p.pts_us, us, vs_->time_base);
        pkt_->duration = av_rescale_q(p.pts_us + duration_us, us, vs_->time_base) - pkt_->pts;
        if (p.key) pkt_->flags |= AV_PKT_FLAG_KEY;
        pkt_->stream_index = vs_->index;
        return av_interleaved_write_frame(oc_, pkt_) >= 0;
    }

    bool write_amr(const uint8_t* frame, size_t size, int64_t pos) {
        av_packet_unref(pkt_);
        if (av_new_packet(pkt_, static_cast<int>(size)) < 0) return false;
        std::memcpy(pkt_->data, frame, size);
        const AVRational samples{1, kAmrRate};
        pkt_->pts = pkt_->dts = av_rescale_q(pos, samples, as_->time_base);
        pkt_->duration = av_rescale_q(kAmrSamples, samples, as_->time_base);
        pkt_->flags |= AV_PKT_FLAG_KEY;
        pkt_->stream_index = as_->index;
        return av_interleaved_write_frame(oc_, pkt_) >= 0;
    }

    bool push_sample(float v) {
        pcm_.push_back(v);
        next_sample_++;
        return static_cast<int>(pcm_.size()) < enc_->frame_size || encode_block();
    }

    bool encode_block() {
        if (av_frame_make_writable(frame_) < 0) return false;
        std::memcpy(frame_->data[0], pcm_.data(), pcm_.size() * sizeof(float));
        frame_->nb_samples = static_cast<int>(pcm_.size());
        frame_->pts = frame_pts_;
        frame_pts_ += static_cast<int64_t>(pcm_.size());
        pcm_.clear();
        return avcodec_send_frame(enc_, frame_) >= 0 && drain_encoder();
    }

    bool drain_encoder() {
        for (;;) {
            av_packet_unref(pkt_);
            const int r = avcodec_receive_packet(enc_, pkt_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return false;
            // The encoder's priming block lies before time 0. MP4 and 3GP hide it with an
            // edit list; Matroska would shift every stream, pictures too, to make room for it.
            if (container_ == Container::kMkv && pkt_->pts < 0) continue;
            av_packet_rescale_ts(pkt_, enc_->time_base, as_->time_base);
            pkt_->stream_index = as_->index;
            if (av_interleaved_write_frame(oc_, pkt_) < 0) return false;
        }
    }

    AVFormatContext* oc_ = nullptr;
    AVStream* vs_ = nullptr;
    AVStream* as_ = nullptr;
    AVCodecContext* enc_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    Container container_ = Container::kMkv;
    bool started_ = false;

    Packet pending_;
    bool has_pending_ = false;
    int64_t last_duration_us_ = 0;

    bool audio_started_ = false;
    int64_t next_sample_ = 0;    // where the next sub-frame is expected, samples from the clip's start
    int64_t frame_pts_ = 0;      // first sample of pcm_
    std::vector<float> pcm_;     // samples not yet handed to the encoder
};

// Reads whole frames (table, sub-frames and payload) by position, beside the walk.
class FrameReader {
public:
    bool open(const std::string& path) { return file_.open(path.c_str()); }
    // Up to n bytes at `at` into buf_ (kept between calls); the count obtained.
    size_t read(uint64_t at, size_t n) {
        if (buf_.size() < n) buf_.resize(n);
        if (!file_.seek(static_cast<int64_t>(at))) return 0;
        size_t got = 0;
        while (got < n) {
            const size_t r = file_.read(buf_.data() + got, n - got);
            if (r == 0) break;
            got += r;
        }
        return got;
    }
    const uint8_t* data() const { return buf_.data(); }

private:
    sys::ReadFile file_;
    std::vector<uint8_t> buf_;
};

class Exporter {
public:
    Exporter(const ExportRequest& rq, const ExportProgressFn& progress, const std::atomic<bool>* cancel)
        : rq_(rq), progress_(progress), cancel_(cancel) {}

    // A run that ended early (an exception) leaves no partial export behind.
    ~Exporter() {
        mux_.abandon();
        if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
        if (amr_state_) AMR_Decode_Exit(&amr_state_);
    }
    ExportResult run();

private:
    ExportResult fail(ExportStatus s, const std::string& message) {
        r_.status = s;
        r_.message = message;
        return r_;
    }
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }
    void report(ExportStage stage, double overall, bool force = false);
    bool walk(av::ByteSource& src, uint64_t start, uint64_t file_size);
    static bool has_sound_near(av::ByteSource& src, uint64_t start);
    bool take_picture(const uint8_t* payload, size_t size, uint64_t video_ts, uint64_t audio_ts);
    bool follows_references(const std::vector<NalUnit>& units, bool idr);
    bool take_subframe(const uint8_t* frame, size_t size, uint64_t ts);
    bool begin_output(const std::vector<NalUnit>& units);
    bool begin_sound_only(uint64_t ts);

    const ExportRequest& rq_;
    const ExportProgressFn& progress_;
    const std::atomic<bool>* cancel_;
    ExportResult r_;

    std::string tmp_path_;
    Muxer mux_;
    bool output_started_ = false;
    bool output_failed_ = false;
    void* amr_state_ = nullptr;

    bool needs_key_ = true;
    bool sound_only_ = false;      // a recording without pictures: its sound is the export
    uint64_t sound_end_us_ = 0;    // end of the last sub-frame taken
    bool have_base_ = false;
    uint64_t base_us_ = 0;         // the clip's first picture: time 0 of the export
    uint64_t to_abs_ = 0;
    bool at_end_ = false;
    bool have_last_ = false;
    uint64_t last_video_us_ = 0;
    bool have_prev_ = false;
    uint64_t prev_video_us_ = 0;   // the picture before the last one
    uint64_t last_duration_us_ = 0;
    std::vector<uint8_t> sps_, pps_;  // the parameter sets now in force
    SpsFacts sps_facts_;
    bool have_ref_ = false;
    uint32_t prev_ref_frame_num_ = 0;
    uint32_t width_ = 0, height_ = 0;

    std::atomic<uint64_t> hashed_{0};
    uint64_t source_size_ = 0;
    std::chrono::steady_clock::time_point last_report_{};
};

void Exporter::report(ExportStage stage, double overall, bool force) {
    if (!progress_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_report_ < std::chrono::milliseconds(100)) return;
    last_report_ = now;
    progress_(ExportProgress{stage, std::clamp(overall, 0.0, 1.0)});
}

bool Exporter::begin_output(const std::vector<NalUnit>& units) {
    const NalUnit* sps = nullptr;
    const NalUnit* pps = nullptr;
    for (const NalUnit& u : units) {
        if (u.type() == 7 && !sps) sps = &u;
        if (u.type() == 8 && !pps) pps = &u;
    }
    SpsFacts facts;
    if (!sps || !pps || !parse_sps(sps->data, sps->size, &facts)) return false;
    const std::string creation = av::format_iso8601_time(r_.recording_start_us);
    if (!mux_.open(r_.container, tmp_path_, creation) || !mux_.add_video(facts, make_avcc(*sps, *pps)) ||
        (r_.audio == AudioMode::kCopy && !mux_.add_amr()) || (r_.audio == AudioMode::kAac && !mux_.add_aac()) ||
        !mux_.start()) {
        output_failed_ = true;
        return false;
    }
    sps_.assign(sps->data, sps->data + sps->size);
    pps_.assign(pps->data, pps->data + pps->size);
    sps_facts_ = facts;
    width_ = r_.first_width = facts.width;
    height_ = r_.first_height = facts.height;
    r_.picture_sizes = 1;
    output_started_ = true;
    return true;
}

// H.264 7.4.3: a picture's frame_num is that of the previous reference picture or the
// next one; anything else means a reference picture is missing (a frame lost to damage),
// and the pictures up to the next IDR would decode wrongly.
bool Exporter::follows_references(const std::vector<NalUnit>& units, bool idr) {
    const NalUnit* slice = nullptr;
    for (const NalUnit& u : units)
        if (!slice && (u.type() == 1 || u.type() == 5)) slice = &u;
    SpsFacts facts = sps_facts_;
    for (const NalUnit& u : units)
        if (u.type() == 7) parse_sps(u.data, u.size, &facts);
    uint32_t frame_num = 0;
    if (!slice || !slice_frame_num(slice->data, slice->size, facts, &frame_num)) return false;
    if (!idr && have_ref_ && !facts.gaps_in_frame_num_allowed) {
        const uint32_t max = 1u << facts.log2_max_frame_num;
        if (frame_num != prev_ref_frame_num_ && frame_num != (prev_ref_frame_num_ + 1) % max) return false;
    }
    if (idr || (slice->data[0] >> 5) != 0) {
        prev_ref_frame_num_ = frame_num;
        have_ref_ = true;
    }
    return true;
}

// One access unit. False only when the output fails.
bool Exporter::take_picture(const uint8_t* payload, size_t size, uint64_t video_ts, uint64_t audio_ts) {
    if (video_ts == 0) {
        // A clock that reads 0 (which the index passes over too): the time the picture
        // must have had, from the one before it or from its own frame's sound.
        if (have_last_) video_ts = last_video_us_ + (last_duration_us_ ? last_duration_us_ : 40000);
        else if (audio_ts != 0) video_ts = audio_ts;
        else return needs_key_ = true, r_.skipped_pictures++, true;
    }
    if (have_last_ && video_ts <= last_video_us_ && have_prev_ && video_ts > prev_video_us_ &&
        last_video_us_ > prev_video_us_ + kNearClockUs && mux_.pending_video()) {
        // The picture before leapt ahead and this one is back beside its predecessor: that
        // picture's clock was damaged, not this one's. It gets the time between its neighbours.
        const uint64_t repaired = prev_video_us_ + (video_ts - prev_video_us_) / 2;
        mux_.retime_pending(static_cast<int64_t>(repaired - base_us_));
        last_video_us_ = repaired;
    }
    // A clock far behind the picture before (damaged, or set back while recording) goes on
    // with the pictures' own spacing rather than losing them.
    if (have_last_ && video_ts + kNearClockUs < last_video_us_)
        video_ts = last_video_us_ + (last_duration_us_ ? last_duration_us_ : 40000);
    // A clock far ahead of the picture before is taken for a damaged one until the next
    // picture shows otherwise (above); it does not end the clip.
    const bool leap = have_last_ && video_ts > last_video_us_ + kNearClockUs;
    if (rq_.has_to && video_ts >= to_abs_ && !leap) {
        if (have_prev_ && last_video_us_ >= to_abs_ && mux_.pending_video()) {
            // The leap before was a true gap in the recording, past the clip's end.
            mux_.drop_pending();
            r_.pictures--;
            last_video_us_ = prev_video_us_;
        }
        at_end_ = true;
        return true;
    }
    if (!annexb_well_formed(payload, size)) {
        needs_key_ = true;
        r_.skipped_pictures++;
        return true;
    }
    const std::vector<NalUnit> units = split_annexb(payload, size);
    bool idr = false, has_sps = false, has_pps = false, has_slice = false;
    for (const NalUnit& u : units) {
        idr |= u.type() == 5;
        has_sps |= u.type() == 7;
        has_pps |= u.type() == 8;
        has_slice |= u.type() == 1 || u.type() == 5;
    }
    if (!has_slice) return true;  // parameter sets or SEI alone: no picture
    if (have_last_ && video_ts <= last_video_us_) {
        // The same frame written twice is left out alone; anything else that goes back in
        // time cannot be placed, and the pictures that refer to it go with it.
        const Packet* prev = mux_.pending_video();
        std::vector<uint8_t> again;
        to_length_prefixed(units, &again);
        if (!(prev && video_ts == last_video_us_ && prev->bytes == again)) needs_key_ = true;
        r_.skipped_pictures++;
        return true;
    }
    const bool key = idr && (has_sps || !sps_.empty()) && (has_pps || !pps_.empty());
    if (needs_key_ && !(key && (output_started_ || (has_sps && has_pps)))) {
        r_.skipped_pictures++;
        return true;
    }
    if (!follows_references(units, idr)) {
        needs_key_ = true;
        r_.skipped_pictures++;
        return true;
    }
    if (!output_started_) {
        if (!begin_output(units)) {
            if (output_failed_) return false;
            r_.skipped_pictures++;  // its parameter set cannot be read
            return true;
        }
        have_base_ = true;
        base_us_ = video_ts;
        r_.cut_from_us = video_ts;
    }
    needs_key_ = false;
    Packet p;
    p.pts_us = static_cast<int64_t>(video_ts - base_us_);
    p.key = idr;
    to_length_prefixed(units, &p.bytes);
    // New parameter sets (a picture-size change): in band as they stand, and as new
    // configuration for the muxers that take one.
    for (size_t i = 0; i < units.size(); i++) {
        const NalUnit& u = units[i];
        if (u.type() != 7 || std::equal(u.data, u.data + u.size, sps_.begin(), sps_.end())) continue;
        const NalUnit* pps = nullptr;
        for (size_t j = i + 1; j < units.size() && !pps; j++)
            if (units[j].type() == 8) pps = &units[j];
        SpsFacts facts;
        if (!pps || !parse_sps(u.data, u.size, &facts)) continue;
        sps_.assign(u.data, u.data + u.size);
        pps_.assign(pps->data, pps->data + pps->size);
        sps_facts_ = facts;
        p.new_extradata = make_avcc(u, *pps);
        if (facts.width != width_ || facts.height != height_) r_.picture_sizes++;
        width_ = facts.width;
        height_ = facts.height;
        break;
    }
    if (have_last_) last_duration_us_ = video_ts - last_video_us_;
    have_prev_ = have_last_;
    prev_video_us_ = last_video_us_;
    have_last_ = true;
    last_video_us_ = video_ts;
    r_.pictures++;
    if (!mux_.video(std::move(p))) return false;
    return true;
}

bool Exporter::begin_sound_only(uint64_t ts) {
    if (!mux_.open(r_.container, tmp_path_, av::format_iso8601_time(r_.recording_start_us)) ||
        (r_.audio == AudioMode::kCopy && !mux_.add_amr()) || (r_.audio == AudioMode::kAac && !mux_.add_aac()) ||
        !mux_.start()) {
        output_failed_ = true;
        return false;
    }
    output_started_ = have_base_ = true;
    base_us_ = r_.cut_from_us = ts;
    return true;
}

bool Exporter::take_subframe(const uint8_t* frame, size_t size, uint64_t ts) {
    if (sound_only_ && rq_.has_to && ts >= to_abs_) {
        at_end_ = true;
        return true;
    }
    // Without pictures the clip starts with the first sub-frame of the data frame that the
    // seek found (the one at or before --from).
    if (sound_only_ && !output_started_ && !begin_sound_only(ts)) return false;
    if (!have_base_ || ts < base_us_ || (rq_.has_to && ts >= to_abs_) || r_.audio == AudioMode::kNone) return true;
    const int n = amr_storage_size(frame[0]);
    if (n == 0 || size < static_cast<size_t>(n)) return true;  // reserved type, or cut short
    const int64_t pos = static_cast<int64_t>((ts - base_us_) * kAmrRate / 1000000);
    sound_end_us_ = std::max(sound_end_us_, ts + kSubframeUs);
    const bool no_data = ((frame[0] >> 3) & 0x0F) == 15;
    if (r_.audio == AudioMode::kCopy) {
        if (no_data) return true;  // no speech, and decoders refuse it: a gap instead
        r_.sound_blocks++;
        return mux_.amr(frame, static_cast<size_t>(n), pos);
    }
    r_.sound_blocks++;
    uint8_t padded[32] = {};
    std::memcpy(padded, frame, static_cast<size_t>(n));
    int16_t pcm[kAmrSamples];
    AMR_Decode_Frame(amr_state_, padded, pcm, kAmrFormatStorage);
    return mux_.pcm(pcm, pos);
}

// Whether the frames that follow `start` carry any sound: a recording without it gets no
// sound track rather than an empty one, which some players take for a broken file.
bool Exporter::has_sound_near(av::ByteSource& src, uint64_t start) {
    constexpr int kFramesLooked = 500;  // 20 s at 25 pictures per second
    av::FrameWalker walker(src, static_cast<int64_t>(start), false);
    av::WalkedFrame f;
    for (int i = 0; i < kFramesLooked && walker.next(&f); i++)
        if (f.header.kind == av::kKindData && f.audio_subframes > 0) return true;
    return false;
}

// Walks from `start` to the clip's end. False when the output fails or the caller cancels.
bool Exporter::walk(av::ByteSource& src, uint64_t start, uint64_t file_size) {
    FrameReader reader;
    if (!reader.open(rq_.source_path)) return false;
    av::FrameWalker walker(src, static_cast<int64_t>(start), false);
    av::WalkedFrame f;
    std::vector<uint16_t> table;
    while (!at_end_ && walker.next(&f)) {
        if (cancelled()) return false;
        double done = file_size > start ? static_cast<double>(f.offset - start) / static_cast<double>(file_size - start)
                                        : 1.0;
        if (rq_.has_to && have_base_ && to_abs_ > base_us_ && f.header.video_ts >= base_us_)
            done = std::max(done, static_cast<double>(f.header.video_ts - base_us_) /
                                      static_cast<double>(to_abs_ - base_us_));
        const double hashed = source_size_ ? static_cast<double>(hashed_.load()) / static_cast<double>(source_size_) : 1;
        report(ExportStage::kWriting, 0.65 * std::min(done, 1.0) + 0.2 * hashed);

        if (f.header.kind == av::kKindMediaInfo || f.header.kind == av::kKindSkipped) continue;
        if (f.header.kind != av::kKindData) {
            // Not a kind that recordings hold: skipped like kind 2, as the player does.
            walker.restart(static_cast<int64_t>(f.offset + av::kHeaderBytes), false);
            continue;
        }
        const uint64_t count = f.header.subframe_count;
        const uint64_t table_at = f.offset + av::kHeaderBytes;
        if (f.header.video_length > kMaxExportVideoBytes) {
            needs_key_ = true;
            r_.skipped_pictures++;
            walker.restart(static_cast<int64_t>(table_at), false);
            continue;
        }
        // The whole table, however long: a frame with more than 64 entries is still whole.
        uint64_t frame_end = 0;
        if (count > av::kMaxSubframes) {
            const size_t got = reader.read(table_at, count * 2);
            if (got < count * 2) break;
            uint64_t sum = 0;
            for (uint64_t i = 0; i < count; i++) sum += le16(reader.data() + 2 * i);
            frame_end = table_at + 2 * count + sum + f.header.video_length;
        } else {
            frame_end = f.payload_pos + f.header.video_length;
        }
        if (frame_end - table_at > kMaxExportFrameBytes) {
            needs_key_ = true;
            r_.skipped_pictures++;
            walker.restart(static_cast<int64_t>(table_at), false);
            continue;
        }
        const size_t want = static_cast<size_t>(frame_end - table_at);
        const size_t got = reader.read(table_at, want);
        const uint8_t* b = reader.data();
        // A header of a later frame inside this one: the frame was cut short there.
        size_t intact = got;
        for (size_t k = 0; k + av::kHeaderBytes <= got; k++) {
            const void* ff = std::memchr(b + k, 0xFF, got - av::kHeaderBytes + 1 - k);
            if (!ff) break;
            k = static_cast<size_t>(static_cast<const uint8_t*>(ff) - b);
            if (b[k + 1] == 0xFF && b[k + 2] == 0xFF && b[k + 3] == 0x88 && plausible_header(b + k, f.header.video_ts)) {
                intact = k;
                break;
            }
        }
        const size_t table_bytes = static_cast<size_t>(count * 2);
        size_t pos = table_bytes;
        // Pictures first: they set the clip's time 0, which the sound of the same frame needs.
        const size_t video_at = want - f.header.video_length;
        if (f.header.video_length > 0) {
            if (video_at + f.header.video_length <= intact) {
                if (!take_picture(b + video_at, f.header.video_length, f.header.video_ts,
                                  count ? f.header.audio_ts : 0))
                    return false;
            } else if (!(rq_.has_to && f.header.video_ts >= to_abs_)) {
                needs_key_ = true;
                r_.skipped_pictures++;
            }
        }
        table.clear();
        for (uint64_t i = 0; i < count && 2 * i + 2 <= intact; i++) table.push_back(static_cast<uint16_t>(le16(b + 2 * i)));
        for (size_t j = 0; j < table.size(); j++) {
            const size_t len = table[j];
            if (len == 0) continue;  // an empty slot keeps its time
            if (pos + len > intact || pos + len > video_at) break;
            if (!take_subframe(b + pos, len, f.header.audio_ts + j * kSubframeUs)) return false;
            pos += len;
        }
        if (intact < got) {
            walker.restart(static_cast<int64_t>(table_at + intact), false);
        } else if (got < want) {
            break;  // the file ends inside this frame
        } else if (count > av::kMaxSubframes) {
            walker.restart(static_cast<int64_t>(frame_end), false);
        }
    }
    return true;
}

ExportResult Exporter::run() {
    if (!container_of(rq_.output_path, &r_.container))
        return fail(ExportStatus::kBadRequest, tr("the export's name must end in .mp4, .mkv or .3gp"));
    r_.audio = rq_.audio;
    if (r_.audio == AudioMode::kAuto) r_.audio = r_.container == Container::kMp4 ? AudioMode::kAac : AudioMode::kCopy;
    if (r_.audio == AudioMode::kCopy && r_.container == Container::kMp4)
        return fail(ExportStatus::kBadRequest, tr("MP4 cannot hold AMR-NB speech: use --audio aac or none, or .mkv or .3gp"));
    if (rq_.has_to && rq_.to_ms <= rq_.from_ms)
        return fail(ExportStatus::kBadRequest, tr("--to must come after --from"));
    if (rq_.output_path == rq_.source_path || same_file(rq_.output_path, rq_.source_path))
        return fail(ExportStatus::kBadRequest, tr("the export cannot replace the recording it is made from"));
    const std::string record = record_path_for(rq_.output_path);
    if (rq_.write_record && same_file(record, rq_.source_path))
        return fail(ExportStatus::kBadRequest, tr("the export cannot replace the recording it is made from"));
    if (!rq_.overwrite && sys::path_exists(rq_.output_path))
        return fail(ExportStatus::kOutputExists, printf_text(tr("'%s' exists already"), rq_.output_path));

    sys::ReadFile file;
    if (!file.open(rq_.source_path.c_str()))
        return fail(ExportStatus::kSourceError,
                    printf_text(tr("cannot open '%s'"), rq_.source_path) + ": " + std::strerror(errno));
    av::FileSource src(&file);
    const int64_t size = src.size();
    av::KeyFrameIndex idx;
    if (size < 0 || !idx.allocate() || !av::build_key_frame_index(src, &idx))
        return fail(ExportStatus::kSourceError, printf_text(tr("cannot read '%s'"), rq_.source_path));
    source_size_ = r_.source_size = static_cast<uint64_t>(size);
    r_.recording_start_us = idx.first_timestamp;
    r_.asked_from_us = idx.first_timestamp + rq_.from_ms * 1000;
    r_.asked_to = rq_.has_to;
    r_.asked_to_us = rq_.has_to ? idx.first_timestamp + rq_.to_ms * 1000 : 0;
    to_abs_ = r_.asked_to_us;
    sound_only_ = idx.audio_timeline;
    if ((sound_only_ && r_.audio == AudioMode::kNone) || (!sound_only_ && idx.count == 0 && idx.last_timestamp == 0))
        return fail(ExportStatus::kSourceError, printf_text(tr("'%s' holds nothing to export"), rq_.source_path));
    if (r_.asked_from_us > idx.last_timestamp)
        return fail(ExportStatus::kSourceError, tr("--from lies after the end of the recording"));

    // The key frame at or before --from; the walk then starts at its header.
    uint64_t start = 0;
    if (rq_.from_ms > 0) {
        src.seek(0);
        if (av::seek_to_time(src, idx, r_.asked_from_us) && src.tell() >= 0) {
            start = static_cast<uint64_t>(src.tell());
        } else {
            for (uint32_t i = 0; i < idx.count && idx.timestamps[i] <= r_.asked_from_us; i++) start = idx.offsets[i];
        }
    }
    r_.key_frame_offset = start;
    if (!sound_only_ && r_.audio != AudioMode::kNone && !has_sound_near(src, start)) r_.audio = AudioMode::kNone;

    // Beside the output, so that the rename at the end stays on one file system.
    // A name of its own beside the output, with the mode that a new file gets (mkstemp's
    // 0600 would carry over to the export).
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; attempt++) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%ld-%u.part", static_cast<long>(::getpid()), attempt);
        tmp_path_ = rq_.output_path + suffix;
        fd = ::open(tmp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
        return fail(ExportStatus::kOutputError,
                    printf_text(tr("cannot write '%s'"), rq_.output_path) + ": " + std::strerror(errno));
    ::close(fd);

    // The source's fingerprint on a thread of its own, while the export is written.
    std::atomic<bool> hash_stop{false}, hash_done{false};
    std::string source_hex;
    av::HashResult hash_result = av::HashResult::kCancelled;
    std::thread hasher([&] {
        hash_result = av::sha256_file(
            rq_.source_path, &source_hex,
            [&](uint64_t done, uint64_t) { hashed_.store(done, std::memory_order_relaxed); }, &hash_stop);
        hash_done.store(true, std::memory_order_release);
    });
    // Whatever way run() leaves, the hasher is stopped and joined.
    struct JoinOnExit {
        std::thread& t;
        std::atomic<bool>& stop;
        ~JoinOnExit() {
            stop.store(true);
            if (t.joinable()) t.join();
        }
    } join_on_exit{hasher, hash_stop};
    auto stop_hasher = [&] {
        hash_stop.store(true);
        if (hasher.joinable()) hasher.join();
    };
    auto discard = [&](ExportStatus s, const std::string& message) {
        stop_hasher();
        mux_.abandon();
        ::unlink(tmp_path_.c_str());
        tmp_path_.clear();
        if (amr_state_) AMR_Decode_Exit(&amr_state_);
        return fail(s, message);
    };

    if (r_.audio == AudioMode::kAac && AMR_Decode_Init(&amr_state_) != kAmrOk)
        return discard(ExportStatus::kOutputError, tr("the speech decoder cannot be started"));
    const std::string write_failed = printf_text(tr("cannot write '%s'"), rq_.output_path);
    const bool walked = walk(src, start, static_cast<uint64_t>(size));
    if (cancelled()) return discard(ExportStatus::kCancelled, tr("cancelled"));
    if (!walked || output_failed_) return discard(ExportStatus::kOutputError, write_failed);
    if (!output_started_)
        return discard(ExportStatus::kSourceError, tr("no picture in the range asked for can be exported"));
    r_.cut_to_us = sound_only_ ? sound_end_us_ : last_video_us_ + (last_duration_us_ ? last_duration_us_ : 40000);
    if (!mux_.finish()) return discard(ExportStatus::kOutputError, write_failed);
    mux_.abandon();
    if (amr_state_) AMR_Decode_Exit(&amr_state_);

    // The export's fingerprint, then the source's (which has been running meanwhile).
    struct stat st;
    if (::stat(tmp_path_.c_str(), &st) != 0) return discard(ExportStatus::kOutputError, write_failed);
    r_.output_size = static_cast<uint64_t>(st.st_size);
    const uint64_t out_size = r_.output_size;
    const av::HashResult out_hash = av::sha256_file(
        tmp_path_, &r_.output_sha256,
        [&](uint64_t done, uint64_t) {
            const double hashed = static_cast<double>(hashed_.load()) / static_cast<double>(std::max<uint64_t>(source_size_, 1));
            report(ExportStage::kHashing, 0.65 + 0.2 * hashed + 0.15 * static_cast<double>(done) / static_cast<double>(std::max<uint64_t>(out_size, 1)));
        },
        cancel_);
    if (out_hash == av::HashResult::kCancelled) return discard(ExportStatus::kCancelled, tr("cancelled"));
    if (out_hash != av::HashResult::kDone) return discard(ExportStatus::kOutputError, write_failed);
    while (!hash_done.load(std::memory_order_acquire)) {
        if (cancelled()) return discard(ExportStatus::kCancelled, tr("cancelled"));
        report(ExportStage::kHashing, 0.8 + 0.2 * static_cast<double>(hashed_.load()) /
                                                 static_cast<double>(std::max<uint64_t>(source_size_, 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    hasher.join();
    if (hash_result != av::HashResult::kDone)
        return discard(ExportStatus::kSourceError, printf_text(tr("cannot read '%s'"), rq_.source_path));
    r_.source_sha256 = source_hex;

    if (::rename(tmp_path_.c_str(), rq_.output_path.c_str()) != 0)
        return discard(ExportStatus::kOutputError, write_failed + ": " + std::strerror(errno));
    tmp_path_.clear();
    if (rq_.write_record) {
        r_.record_path = record;
        r_.status = ExportStatus::kDone;
        const std::string text = record_json(rq_, r_);
        const std::string tmp = record + ".part";
        FILE* f = std::fopen(tmp.c_str(), "wb");
        bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (f) ok = std::fclose(f) == 0 && ok;
        if (!ok || ::rename(tmp.c_str(), record.c_str()) != 0) {
            ::unlink(tmp.c_str());
            r_.record_path.clear();
            return fail(ExportStatus::kOutputError, printf_text(tr("cannot write '%s'"), record));
        }
    }
    report(ExportStage::kHashing, 1.0, true);
    r_.status = ExportStatus::kDone;
    r_.message.clear();
    return r_;
}

}  // namespace

bool container_of(const std::string& path, Container* out) {
    const std::string e = lower_ext(path);
    if (e == "mp4") return *out = Container::kMp4, true;
    if (e == "mkv") return *out = Container::kMkv, true;
    if (e == "3gp") return *out = Container::k3gp, true;
    return false;
}

const char* container_name(Container c) {
    return c == Container::kMp4 ? "mp4" : c == Container::kMkv ? "mkv" : "3gp";
}

const char* audio_mode_name(AudioMode m) {
    switch (m) {
        case AudioMode::kAuto: return "auto";
        case AudioMode::kCopy: return "copy";
        case AudioMode::kAac: return "aac";
        case AudioMode::kNone: return "none";
    }
    return "none";
}

ExportResult ExportClip(const ExportRequest& request, const ExportProgressFn& progress,
                        const std::atomic<bool>* cancel) {
    // The libraries' own messages would reach the terminal past the caller; what matters
    // comes back in the result.
    av_log_set_level(AV_LOG_QUIET);
    try {
        Exporter e(request, progress, cancel);
        return e.run();
    } catch (const std::bad_alloc&) {
        ExportResult r;
        r.status = ExportStatus::kOutputError;
        r.message = tr("not enough memory for the export");
        return r;
    }
}

}  // namespace clip
