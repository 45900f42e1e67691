// The playback engine over a recording: AVCreate on a temporary file (in /dev/shm when
// it exists) with a scripted host whose callbacks check what the engine hands them,
// playback until the engine reports the end or a bounded number of frames or time,
// a seek and a pause chosen from the input, and AVDestroy.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/av_engine.h"
#include "format/av_format.h"
#include "fuzz/fuzz_check.h"
#include "platform/sys/sys.h"

namespace {

constexpr int kMaxPictures = 48;
constexpr int kMaxBlocks = 200;
constexpr uint64_t kMaxPlayMs = 1500;

std::string g_path;
std::atomic<bool> g_open{false};       // between AVCreate and the end of AVDestroy
std::atomic<int> g_init{0}, g_exit{0};
std::atomic<int> g_pictures{0}, g_blocks{0}, g_stopped{0};
std::atomic<int> g_last_state{0}, g_first_state{0};
uint8_t g_planes[3][64];
std::atomic<uint32_t> g_sink{0};

uint32_t touch(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; i++) s = s * 31 + p[i];
    return s;
}

int init_decoders() {
    FUZZ_CHECK(g_init.fetch_add(1) == 0);
    return 1;
}
int exit_decoders() {
    FUZZ_CHECK(g_init.load() == 1);
    FUZZ_CHECK(g_exit.fetch_add(1) == 0);
    return 1;
}
int decode_audio(const uint8_t* subframe, uint8_t* pcm) {
    FUZZ_CHECK(g_open.load() && g_init.load() == 1 && g_exit.load() == 0);
    FUZZ_CHECK(subframe && pcm);
    // A slot holds at most 36 bytes; the length is implied by the first octet.
    g_sink += touch(subframe, av::kMaxSubframeBytes);
    std::memset(pcm, subframe[0], 320);
    return 1;
}
int decode_video(const uint8_t* data, uint32_t length, uint64_t timestamp, DecodedPicture* pic) {
    FUZZ_CHECK(g_open.load() && g_init.load() == 1 && g_exit.load() == 0);
    FUZZ_CHECK(data && pic);
    FUZZ_CHECK(length >= 1 && length <= av::kMaxVideoBytes);
    const uint32_t sum = touch(data, length);
    g_sink += sum;
    if (sum % 4 == 0) return 0;  // some frames give no picture
    for (int i = 0; i < 3; i++) pic->planes[i] = g_planes[i];
    pic->planes[3] = nullptr;
    pic->strides[0] = 8;
    pic->strides[1] = pic->strides[2] = 4;
    pic->strides[3] = 0;
    pic->timestamp = timestamp ^ 1;  // the engine sets it to the frame's own
    return 1;
}
void on_state(int state) {
    FUZZ_CHECK(state >= kPlayerPlaying && state <= kPlayerStopped);
    int none = 0;
    g_first_state.compare_exchange_strong(none, state);
    g_last_state = state;
    if (state == kPlayerStopped) g_stopped++;
}
int on_media_info(const uint8_t* record) {
    FUZZ_CHECK(g_open.load() && record);
    g_sink += touch(record, 6);
    return 1;
}
int output_audio(uint8_t* pcm, uint32_t bytes, uint64_t relative_us) {
    FUZZ_CHECK(g_open.load() && pcm);
    FUZZ_CHECK(bytes == 320);
    // Relative times are never negative (they would wrap to huge values).
    FUZZ_CHECK(relative_us < (1ull << 63));
    g_sink += touch(pcm, bytes);
    g_blocks++;
    return 1;
}
void display(DecodedPicture* pic) {
    FUZZ_CHECK(g_open.load() && pic);
    for (int i = 0; i < 3; i++) FUZZ_CHECK(pic->planes[i] == g_planes[i]);
    FUZZ_CHECK(pic->planes[3] == nullptr);
    g_sink += touch(pic->planes[0], 64);
    g_pictures++;
}
int log_text(const char*, const wchar_t*) { return 1; }
int log_numbers(const wchar_t*, int64_t, int64_t, int64_t, int64_t) { return 1; }

void remove_file() {
    if (!g_path.empty()) unlink(g_path.c_str());
}

bool write_input(const uint8_t* data, size_t size) {
    if (g_path.empty()) {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        g_path = std::string(dir) + "/pelmar-fuzz-engine-" + std::to_string(getpid()) + ".av";
        std::atexit(remove_file);
    }
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_input(data, size)) return 0;
    g_init = g_exit = g_pictures = g_blocks = g_stopped = g_last_state = g_first_state = 0;

    uint64_t duration = ~0ull;
    PlayerCallbacks cb{};
    cb.fileName = g_path.c_str();
    cb.durationOut = &duration;
    cb.initDecoders = init_decoders;
    cb.decodeAudio = decode_audio;
    cb.decodeVideo = decode_video;
    cb.exitDecoders = exit_decoders;
    cb.onState = on_state;
    cb.onMediaInfo = size % 3 == 0 ? nullptr : on_media_info;
    cb.outputAudio = output_audio;
    cb.display = display;
    cb.logText = log_text;
    cb.logNumbers = log_numbers;

    g_open = true;
    PlayerContext* ctx = AVCreate(&cb);
    if (!ctx) {
        g_open = false;
        // Only a failed init may be left behind: it must have been undone.
        FUZZ_CHECK(g_init.load() == g_exit.load());
        return 0;
    }
    FUZZ_CHECK(duration != ~0ull);
    FUZZ_CHECK(g_init.load() == 1);
    // Playing is reported first, from AVCreate, whatever the reader met meanwhile.
    FUZZ_CHECK(g_first_state.load() == kPlayerPlaying);

    // The script: a seek and a pause chosen by the last input bytes.
    const uint8_t script = size ? data[size - 1] : 0;
    const uint64_t start = sys::tick_ms();
    bool seeked = false, paused = false;
    while (g_stopped.load() == 0 && g_pictures.load() < kMaxPictures && g_blocks.load() < kMaxBlocks &&
           sys::tick_ms() - start < kMaxPlayMs) {
        if (!seeked && (script & 1) && (g_pictures.load() > 2 || sys::tick_ms() - start > 50)) {
            seeked = true;
            const uint64_t offset = duration ? duration / 4 * ((script >> 1) & 3) : 0;
            const int r = AVSeek(ctx, offset);
            FUZZ_CHECK(r == 1 || r == -1);
            FUZZ_CHECK(AVSeek(ctx, duration + 1) == -1 || duration == ~0ull);
        }
        if (!paused && (script & 8) && sys::tick_ms() - start > 30) {
            paused = true;
            FUZZ_CHECK(AVControl(ctx, 2) == 1);
            sys::sleep_ms(20);
            FUZZ_CHECK(AVControl(ctx, 1) == 1);
        }
        sys::sleep_ms(2);
    }
    if ((script & 0x70) == 0x70) FUZZ_CHECK(AVControl(ctx, 3) == 1);
    FUZZ_CHECK(AVDestroy(ctx) == 1);
    g_open = false;
    FUZZ_CHECK(g_exit.load() == 1);
    return 0;
}
