#include "media/pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/direct_sound.h"
#include "audio/time_stretch.h"
#include "h264/h264_decoder.h"
#include "log/log_writer.h"
#include "media/amr.h"
#include "media/player_state.h"
#include "platform/sys/sys.h"
#include "media/snapshot_capture.h"
#include "video/picture_look.h"
#include "video/renderer.h"

std::atomic<uint64_t> g_nPacingTimeMs{0};
std::atomic<int> g_bStopped{0};
H264Decoder* g_pDecoder = nullptr;
void* g_pAmrState = nullptr;
std::atomic<int> g_bFirstPictureShown{0};
int g_nDecodedWidth = 0, g_nDecodedHeight = 0;

namespace {

// The decoder's last delivered picture. Its planes stay valid until the next decode
// call, and the engine makes no decode call while the picture it was handed waits for
// the display or is being displayed, so the engine's DecodedPicture points straight
// into them (video decode thread writes, presentation thread reads after the hand-over).
H264OutputPicture g_output;
// Set once a picture with missing parts was shown for the open recording.
std::atomic<int> g_bIncompleteLogged{0};

// How to show a picture, from its stream: sample aspect ratio (16 bits each, 0:0 when
// unknown), full-range flag and matrix_coefficients, packed into one word so that a
// reader on another thread never sees half of an update.
uint64_t pack_look(uint32_t sar_w, uint32_t sar_h, bool full_range, int matrix) {
    if (sar_w > 0xFFFF || sar_h > 0xFFFF) sar_w = sar_h = 0;
    return uint64_t(sar_w) | uint64_t(sar_h) << 16 | uint64_t(full_range ? 1 : 0) << 32 |
           uint64_t(uint8_t(matrix)) << 40;
}
constexpr uint64_t kLookUnknown = uint64_t(2) << 40;  // square-or-4:3, limited range, matrix unspecified
display::YuvColour colour_of_look(uint64_t look) { return yuv_colour_for(int(uint8_t(look >> 40)), (look >> 32) & 1); }
AspectRatio aspect_of_look(uint64_t look, uint32_t width, uint32_t height) {
    return display_aspect_for(width, height, uint32_t(look & 0xFFFF), uint32_t((look >> 16) & 0xFFFF));
}

// The decoded picture's (decode thread writes, presentation thread reads after the
// engine handed the picture over) and the shown picture's (the display buffer and the
// held copy; the window thread re-presents with it).
std::atomic<uint64_t> g_decodedLook{kLookUnknown};
std::atomic<uint64_t> g_shownLook{kLookUnknown};

// Where the picture shown last is kept: 0 in the display buffer; otherwise the serial
// under which the renderer keeps it (it was drawn straight from the decoder's planes,
// which the next decode reuses, and the copy the renderer makes of it for the window is
// the only one). Written by the presentation thread after the draw, read by the window
// thread for the held picture.
std::atomic<uint64_t> g_shownSerial{0};
std::atomic<uint64_t> g_lastSerial{0};

// A SourcePicture of type 0 over the three planes of a w x h picture, with the look of
// the picture shown now.
SourcePicture source_of(const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h) {
    SourcePicture src{};
    src.type = kPixelI420ToYV12;
    src.width = static_cast<uint32_t>(w);
    src.height = static_cast<uint32_t>(h);
    src.planes[0] = y;
    src.planes[1] = u;
    src.planes[2] = v;
    const uint64_t look = g_shownLook.load(std::memory_order_relaxed);
    src.colour = colour_of_look(look);
    const AspectRatio dar = aspect_of_look(look, src.width, src.height);
    src.aspectWidth = dar.width;
    src.aspectHeight = dar.height;
    return src;
}

// The sound path away from 1x: the stretcher, and its output regrouped into the sound
// output's 320-byte blocks (each write of the sound output plays one block's time).
// Made with the decoders; used by the audio output thread only.
struct StretchedSound {
    static constexpr size_t kBlockSamples = 160;
    static constexpr size_t kFifoSamples = 8192;
    audio::TimeStretch stretch;
    int16_t fifo[kFifoSamples] = {};
    size_t fifo_n = 0;
    // The block offered last went into the stretcher and its output is not all written:
    // the engine offers the same block again, which must not be stretched twice.
    bool block_in = false;
    uint64_t block_rel = 0;
    uint64_t last_rel = 0;
    bool any = false;
    uint64_t pace_us = 0;  // without a sound output: one block per 20 ms
    bool pace_started = false;

    void refill() { fifo_n += stretch.take(fifo + fifo_n, kFifoSamples - fifo_n); }
    // Recording time (relative microseconds) of the FIFO's first sample: the end of the
    // block put last, less what the FIFO and the stretcher still hold before it, at the
    // tempo's rate (8000 Hz: 125 us a sample).
    uint64_t heard_rel() const {
        const double behind_us = (double(fifo_n) + stretch.pending_output()) * stretch.tempo() * 125.0;
        const double end_us = double(last_rel) + double(kBlockSamples) * 125.0;
        return behind_us >= end_us ? 0 : uint64_t(end_us - behind_us);
    }
    void reset() {
        stretch.clear();
        fifo_n = 0;
        block_in = false;
    }
};
StretchedSound* g_stretched = nullptr;
// The open engine, for the sound output to tell it its delay from the audio output
// thread: set once AVCreate has returned it, cleared when its decoders are released
// (after its threads have ended).
std::atomic<PlayerContext*> g_soundEngine{nullptr};

// Tells the engine how long after the block it takes now that block is heard (what the
// stretcher holds before it, then the sound output's ring), so that its clock, and the
// pictures with it, stand at the sound heard.
// The output's queue is wall time: at a speed it holds speed times as much recording.
// Where the sound is muted nothing heard is to be followed, and the engine's rings could
// not hold that much sound ahead of the pictures.
void tell_sound_delay(uint64_t stretched_us, double speed) {
    PlayerContext* engine = g_soundEngine.load(std::memory_order_acquire);
    if (!engine) return;
    const CDirectSound* sound = g_pSound;
    const bool audible = speed >= audio::TimeStretch::kMinAudibleTempo && speed <= audio::TimeStretch::kMaxAudibleTempo;
    const double queue_us = sound && audible ? double(sound->HeardAfterUs()) * speed : 0.0;
    AVSetSoundDelay(engine, uint32_t(std::min(double(stretched_us) + queue_us, 1000000.0)));
}

std::atomic<const MediaObserver*> g_observer{nullptr};
MediaObserver g_observer_copy;

// Copies a w x h plane between strides (rows of w bytes).
void copy_plane(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int w, int h) {
    for (int y = 0; y < h; y++) std::memcpy(dst + size_t(y) * dst_stride, src + size_t(y) * src_stride, size_t(w));
}

// Fills the part of a w x h plane (packed rows) outside the top-left cw x ch corner.
void fill_outside(uint8_t* dst, int w, int h, int cw, int ch, uint8_t value) {
    if (cw < w)
        for (int y = 0; y < ch; y++) std::memset(dst + size_t(y) * w + cw, value, size_t(w - cw));
    if (ch < h) std::memset(dst + size_t(ch) * w, value, size_t(w) * size_t(h - ch));
}

}  // namespace

void MediaSetObserver(const MediaObserver* observer) {
    if (observer) {
        g_observer.store(nullptr, std::memory_order_release);
        g_observer_copy = *observer;
        g_observer.store(&g_observer_copy, std::memory_order_release);
    } else {
        g_observer.store(nullptr, std::memory_order_release);
    }
}

// ---- operations for the window ---------------------------------------------------------

int MediaOpen() {
    PlayerCallbacks cb{};
    cb.fileName = g_szFileNameA;
    cb.durationOut = &g_nDurationUs;
    cb.initDecoders = MediaInitDecoders;
    cb.decodeAudio = MediaDecodeAudio;
    cb.decodeVideo = MediaDecodeVideo;
    cb.exitDecoders = MediaExitDecoders;
    cb.onState = MediaOnState;
    cb.onMediaInfo = MediaOnMediaInfo;
    cb.outputAudio = MediaOutputAudio;
    cb.display = MediaDisplay;
    cb.logText = logText;
    cb.logNumbers = logNumbers;
    cb.onPosition = MediaOnPosition;
    cb.onReadError = MediaOnReadError;
    g_nOpenFailure = 0;
    g_nReadError = 0;
    g_nReadErrorOffset = 0;
    // The engine reports Playing from inside AVCreate; the window hears of it only once
    // the file is known to hold a recording.
    hold_player_notify();
    PlayerContext* ctx = AVCreate(&cb);
    if (!ctx) {
        drop_player_notify();
        release_player_notify();
        g_pEngine = nullptr;
        // AVCreate fails on the file itself, or (no reason known) for want of memory or threads.
        g_nOpenFailure = open_error_of(g_szFileNameA);
        return 0;
    }
    if (!AVHoldsRecording(ctx)) {
        drop_player_notify();
        AVDestroy(ctx);
        release_player_notify();
        g_pEngine = nullptr;
        g_nDurationUs = 0;
        g_nOpenFailure = kOpenNoRecording;
        return 0;
    }
    g_pEngine = ctx;
    g_soundEngine.store(ctx, std::memory_order_release);
    // Right behind the Playing report, before anything the engine's threads posted since.
    hold_player_notify_second(NOTIFY_DURATION, notify_ms_param(g_nDurationUs));
    release_player_notify();
    return 1;
}

void MediaHoldPicture() {
    uint8_t* display = g_pDisplayBuffer;
    if (!display) return;
    if (!g_pHeldPicture) {
        uint8_t* held = new (std::nothrow) uint8_t[kDisplayBufferBytes];
        if (!held) return;
        g_pHeldPicture = held;
    }
    const int pw = g_nPictureWidth, ph = g_nPictureHeight;
    // A picture only the renderer keeps is read back from it; the serial is read again
    // in case a newer picture was drawn meanwhile (never while paused). Should the
    // renderer have lost it (no memory to save it), the display buffer's picture is held.
    for (int attempt = 0; attempt < 2; attempt++) {
        const uint64_t serial = g_shownSerial.load(std::memory_order_acquire);
        if (serial == 0) break;
        if (pw > 0 && ph > 0 &&
            RendererReadBack(g_pRenderer, serial, g_pHeldPicture, uint32_t(pw), uint32_t(ph)))
            return;
    }
    const double w = pw, h = ph;
    size_t bytes = static_cast<size_t>(w * h * 3.0 / 2.0);
    bytes = std::min<size_t>(bytes, kDisplayBufferBytes);
    std::memcpy(g_pHeldPicture, display, bytes);
}

void MediaPresentPicture(const uint8_t* picture) {
    const int w = g_nPictureWidth, h = g_nPictureHeight;
    if (!picture || w <= 0 || h <= 0) return;
    const size_t luma = size_t(w) * size_t(h);
    const SourcePicture src = source_of(picture, picture + luma, picture + luma + luma / 4, w, h);
    if (VideoRenderer* r = g_pRenderer)
        RendererDraw(r, &src, static_cast<display::WindowHandle>(g_hVideoWnd.load()));
}

// ---- callbacks ---------------------------------------------------------------------------

int MediaInitDecoders() {
    if (!g_pDisplayBuffer) g_pDisplayBuffer = NewDisplayBuffer();
    H264DecoderAttributes attr{};
    attr.maxWidthInMbs = 120;
    attr.maxHeightInMbs = 67;
    attr.bufferCount = 2;
    attr.flags = 1;
    g_pDecoder = H264Decoder_Create(&attr);
    if (!g_pDecoder) return 0;
    if (AMR_Decode_Init(&g_pAmrState) != kAmrOk) return 0;
    g_bPacingStarted = 0;
    if (!g_stretched) {
        try {
            g_stretched = new StretchedSound();
        } catch (...) {
            g_stretched = nullptr;  // the sound then plays at 1x whatever the speed
        }
    }
    g_decodedLook.store(kLookUnknown, std::memory_order_relaxed);
    g_shownSerial.store(0, std::memory_order_release);
    g_nDecodedWidth = g_nDecodedHeight = 0;
    g_bIncompleteLogged = 0;
    return 1;
}

int MediaExitDecoders() {
    g_soundEngine.store(nullptr, std::memory_order_release);
    g_bFirstPictureShown = 0;
    delete g_stretched;
    g_stretched = nullptr;
    AMR_Decode_Exit(&g_pAmrState);
    H264Decoder_Destroy(g_pDecoder);
    g_pDecoder = nullptr;
    MediaHoldPicture();
    uint8_t* display = g_pDisplayBuffer;
    g_pDisplayBuffer = nullptr;
    FreeDisplayBuffer(display);
    return 1;
}

int MediaDecodeAudio(const uint8_t* subframe, uint8_t* pcm320) {
    AMR_Decode_Frame(g_pAmrState, subframe, reinterpret_cast<int16_t*>(pcm320), kAmrFormatStorage);
    return 1;
}

int MediaDecodeVideo(const uint8_t* data, uint32_t length, uint64_t timestamp, DecodedPicture* picture) {
    if (!g_pDecoder || !picture) return 0;
    int r = H264Decoder_Decode(g_pDecoder, data, length, static_cast<uint32_t>(timestamp),
                               static_cast<uint32_t>(timestamp >> 32), &g_output);
    // A call without data can never deliver, so a payload without a picture costs
    // nothing more than its own decoding.
    if (r != 0 || !g_output.y || !g_output.u || !g_output.v) return 0;
    // Such pictures are shown as decoded, like any concealed one; one line per recording
    // says that the video is not exact, without a line for every picture.
    if (g_output.incomplete && !g_bIncompleteLogged.exchange(1))
        logText("", L"video: pictures with missing parts are shown (lost slices or reference pictures)\r\n");

    // The decoder delivers packed planes of whole macroblocks (luma stride = width), at
    // most 1920 x 1072 as set up in MediaInitDecoders; the display and the pictures kept
    // for stepping read the decoded width from the luma stride.
    const int w = static_cast<int>(g_output.width) & ~1;
    const int h = static_cast<int>(g_output.height) & ~1;
    if (w <= 0 || h <= 0 || g_output.lumaStride != uint32_t(w) || g_output.chromaStride != uint32_t(w / 2)) return 0;
    g_nDecodedWidth = w;
    g_nDecodedHeight = h;
    g_decodedLook.store(pack_look(g_output.sarWidth, g_output.sarHeight, g_output.videoFullRange != 0,
                                  g_output.matrixCoefficients),
                        std::memory_order_relaxed);

    picture->planes[0] = g_output.y;
    picture->planes[1] = g_output.u;
    picture->planes[2] = g_output.v;
    picture->planes[3] = nullptr;
    picture->strides[0] = w;
    picture->strides[1] = w / 2;
    picture->strides[2] = w / 2;
    picture->strides[3] = 0;
    picture->lines[0] = h;
    picture->lines[1] = picture->lines[2] = h / 2;
    picture->lines[3] = 0;
    picture->timestamp = (uint64_t(g_output.timestampHigh) << 32) | g_output.timestampLow;
    return 1;
}

void MediaOnState(int state) {
    if (!g_hPlayerWnd) return;
    switch (state) {
        case kPlayerPlaying:
            g_bStopped = 0;
            post_player_event(NOTIFY_PLAYING);
            break;
        case kPlayerPaused:
            post_player_event(NOTIFY_PAUSED);
            break;
        case kPlayerStopped:
            g_bStopped = 1;
            post_player_event(NOTIFY_STOPPED);
            break;
        default:
            break;
    }
}

// The size in the record reaches the pipeline with each picture read after it
// (DecodedPicture::width_px, height_px): set here, it would also resize the pictures
// still queued before it.
int MediaOnMediaInfo(const uint8_t* record) { return record ? 1 : 0; }

namespace {

// One block at a speed other than 1x: stretched (or made silent) to 1 / speed of its
// length and written in whole blocks, so that the sound output, which plays one block
// per write, takes the engine's blocks speed times as fast.
int output_stretched(StretchedSound& st, const uint8_t* pcm, uint32_t bytes, uint64_t relative_us, double speed,
                     const MediaObserver* observer) {
    if (bytes != StretchedSound::kBlockSamples * 2) return 0;
    if (!st.block_in || relative_us != st.block_rel) {
        // A jump in the sound's time (a seek, a restart): nothing of before plays on.
        if (st.any && (relative_us < st.last_rel || relative_us > st.last_rel + 200000)) st.reset();
        st.stretch.set_tempo(speed);
        int16_t samples[StretchedSound::kBlockSamples];
        std::memcpy(samples, pcm, sizeof samples);
        st.stretch.put(samples, StretchedSound::kBlockSamples);
        st.refill();
        st.block_in = true;
        st.block_rel = relative_us;
        st.last_rel = relative_us;
        st.any = true;
        // What the stage holds before this block's sound comes on top of the output's ring.
        const uint64_t heard = st.heard_rel();
        tell_sound_delay(relative_us - std::min(heard, relative_us), speed);
    }
    while (st.fifo_n >= StretchedSound::kBlockSamples) {
        int16_t out[StretchedSound::kBlockSamples];
        const int volume = g_bMuted ? 0 : g_nVolume.load();
        for (size_t i = 0; i < StretchedSound::kBlockSamples; i++)
            out[i] = volume >= 100 ? st.fifo[i] : static_cast<int16_t>(st.fifo[i] * (volume / 100.0));
        if (CDirectSound* sound = g_pSound) {
            if (!sound->WriteDataToBuf(out, sizeof out)) return 0;
        } else {
            const uint64_t now = sys::tick_us();
            if (!st.pace_started || now > st.pace_us + 200000) {
                st.pace_us = now;
                st.pace_started = true;
            }
            if (now < st.pace_us) return 0;
            st.pace_us += 20000;
        }
        if (observer && observer->onAudio)
            observer->onAudio(observer->user, reinterpret_cast<const uint8_t*>(out), sizeof out, st.heard_rel());
        st.fifo_n -= StretchedSound::kBlockSamples;
        std::memmove(st.fifo, st.fifo + StretchedSound::kBlockSamples, st.fifo_n * sizeof st.fifo[0]);
        st.refill();
    }
    st.block_in = false;
    post_player_position(relative_us);
    return 1;
}

}  // namespace

int MediaOutputAudio(uint8_t* pcm, uint32_t bytes, uint64_t relative_us) {
    const MediaObserver* observer = g_observer.load(std::memory_order_acquire);
    if (observer && observer->onOffer) observer->onOffer(observer->user, relative_us);
    if (g_bStopped) return 0;
    const uint64_t t = sys::tick_ms();
    if (!g_bPacingStarted) {
        g_nPacingTimeMs = t;
        g_bPacingStarted = 1;
    }
    StretchedSound* st = g_stretched;
    const double speed = g_dPlaySpeed.load(std::memory_order_relaxed);
    if (st && (speed != 1.0 || st->block_in)) return output_stretched(*st, pcm, bytes, relative_us, speed, observer);
    if (st && st->any) {
        // Back at 1x: what the stretcher still held is less than a block; it goes.
        st->reset();
        st->any = false;
    }
    CDirectSound* sound = g_pSound;
    // Blocks are at most 426 bytes (one of the ring's four); a longer write is refused
    // whatever it holds, so it is passed on unscaled.
    int16_t scaled[CDirectSound::kStageBytes / 2];
    uint8_t* out = pcm;
    if (!sound) {
        // No sound output: accept one 20 ms block per 20 ms of wall time.
        if (t - g_nPacingTimeMs.load() < 20) return 0;
        g_nPacingTimeMs += 20;
    } else {
        // A refused block is offered again as it was, so the volume is applied to a copy:
        // scaling in place would scale it once more at every offer.
        const int volume = g_bMuted ? 0 : g_nVolume.load();
        if (volume < 100 && bytes > 1 && bytes <= sizeof scaled) {
            const int16_t* s = reinterpret_cast<const int16_t*>(pcm);
            const double scale = volume / 100.0;
            for (uint32_t i = 0; i < bytes / 2; i++) scaled[i] = static_cast<int16_t>(s[i] * scale);
            out = reinterpret_cast<uint8_t*>(scaled);
        }
        if (!sound->WriteDataToBuf(out, bytes)) return 0;
    }
    tell_sound_delay(0, 1.0);
    if (observer && observer->onAudio) observer->onAudio(observer->user, out, bytes, relative_us);
    post_player_position(relative_us);
    return 1;
}

void MediaOnPosition(uint64_t relative_us) {
    if (g_bStopped) return;
    post_player_position(relative_us);
}

void MediaOnReadError(int error, uint64_t offset) {
    g_nReadErrorOffset.store(offset, std::memory_order_relaxed);
    g_nReadError.store(error, std::memory_order_release);
    post_player_event(NOTIFY_READ_ERROR);
}

void MediaDisplay(DecodedPicture* picture) {
    if (!picture) return;
    const int w = static_cast<int>(picture->width_px), h = static_cast<int>(picture->height_px);
    uint8_t* display = g_pDisplayBuffer;
    if (g_bStopped || w == 0 || h == 0 || !display || !g_hVideoWnd || !g_pRenderer) return;
    // From here on the display buffer holds a picture of this size; the held picture,
    // snapshots and the renderer read it at that size.
    g_nPictureWidth = w;
    g_nPictureHeight = h;
    if (!g_bFirstPictureShown) {
        post_player_event(NOTIFY_FIRST_PICTURE);
        g_bFirstPictureShown = 1;
    }
    // The media-information size may disagree with the decoded picture (rows wider
    // than the shown width, or a damaged frame claiming more): copy row by row and
    // never read past the decoded picture; the rest of the shown area is black.
    // A picture kept for stepping carries its own decoded size; the latest decode's may
    // be another.
    const int dw = picture->lines[0] > 0 ? picture->strides[0] : g_nDecodedWidth;
    const int dh = picture->lines[0] > 0 ? picture->lines[0] : g_nDecodedHeight;
    const int cw = std::min(w, dw), ch = std::min(h, dh);
    const uint64_t look = g_decodedLook.load(std::memory_order_relaxed);
    g_shownLook.store(look, std::memory_order_relaxed);
    const display::YuvColour colour = colour_of_look(look);
    set_snapshot_colour({colour == display::YuvColour::bt601_full || colour == display::YuvColour::bt709_full,
                         colour == display::YuvColour::bt709_limited || colour == display::YuvColour::bt709_full});
    set_snapshot_picture_time(picture->timestamp);
    const MediaObserver* o = g_observer.load(std::memory_order_acquire);
    VideoRenderer* renderer = g_pRenderer;
    const size_t luma = size_t(w) * size_t(h);
    uint8_t* dy = display;
    uint8_t* du = display + luma;
    uint8_t* dv = display + luma + luma / 4;
    auto fill_display = [&] {
        if (cw > 0 && ch > 0 && picture->planes[0] && picture->planes[1] && picture->planes[2]) {
            copy_plane(dy, w, picture->planes[0], picture->strides[0], cw, ch);
            copy_plane(du, w / 2, picture->planes[1], picture->strides[1], cw / 2, ch / 2);
            copy_plane(dv, w / 2, picture->planes[2], picture->strides[2], cw / 2, ch / 2);
        }
        if (cw < w || ch < h) {
            fill_outside(dy, w, h, std::max(cw, 0), std::max(ch, 0), 0);
            fill_outside(du, w / 2, h / 2, std::max(cw, 0) / 2, std::max(ch, 0) / 2, 128);
            fill_outside(dv, w / 2, h / 2, std::max(cw, 0) / 2, std::max(ch, 0) / 2, 128);
        }
    };
    // A picture whose own planes are exactly the display buffer's rows goes to the
    // renderer as it is, and the copy the renderer makes of it for the window is kept in
    // place of the display buffer's. A snapshot request, and a picture that must be
    // cropped or filled or has an odd side, take the display buffer. A request raised
    // after this test is served by the next picture.
    const bool direct = !g_bSnapshotRequest && renderer && w % 2 == 0 && h % 2 == 0 && cw == w && ch == h &&
                        picture->strides[0] == w && picture->strides[1] == w / 2 && picture->strides[2] == w / 2 &&
                        picture->planes[0] && picture->planes[1] && picture->planes[2];
    if (direct) {
        const SourcePicture src = source_of(picture->planes[0], picture->planes[1], picture->planes[2], w, h);
        const uint64_t serial = g_lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
        bool kept = false;
        RendererDrawKept(renderer, &src, static_cast<display::WindowHandle>(g_hVideoWnd.load()), serial, &kept);
        if (kept) {
            g_shownSerial.store(serial, std::memory_order_release);
            // An observer (tools, tests) sees the picture as the renderer keeps it.
            if (o && o->onPresent) {
                if (o->wantsPixels && !o->wantsPixels(o->user)) {
                    o->onPresent(o->user, nullptr, w, h, picture->timestamp);
                    return;
                }
                if (!RendererReadBack(renderer, serial, display, uint32_t(w), uint32_t(h))) fill_display();
                o->onPresent(o->user, display, w, h, picture->timestamp);
            }
            return;
        }
        // Not written into a surface (the draw failed): the display buffer keeps it. The
        // draw is not tried a second time for the same picture.
    }
    fill_display();
    // The display buffer holds the picture shown now; what the renderer kept before is
    // older and needs no saving.
    const uint64_t superseded = g_shownSerial.exchange(0, std::memory_order_acq_rel);
    if (superseded != 0) RendererForgetKept(renderer, superseded);
    if (g_bSnapshotRequest) {
        if (EncodeSnapshot(display, g_nJpegQuality) == 1) post_player_event(NOTIFY_SNAPSHOT_SAVED);
        g_bSnapshotRequest = 0;
    }
    if (o && o->onPresent) o->onPresent(o->user, display, w, h, picture->timestamp);
    if (!direct) MediaPresentPicture(display);
}
