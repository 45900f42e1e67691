// pelmar-tool play: plays a recording through the real engine, media pipeline,
// decoder, renderer and sound output, with a small host in place of the player
// window: it drives the same media session as the window, handing it the posted
// notifications in order on its main thread, and prints what the session hears.
#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/tool_command.h"
#include "audio/direct_sound.h"
#include "engine/player_context.h"
#include "h264_stream/md5.h"
#include "media/pipeline.h"
#include "media/player_state.h"
#include "media/session.h"
#include "media/snapshot_capture.h"
#include "platform/display/display.h"
#include "platform/display/null_display.h"
#include "platform/sys/i18n.h"
#include "platform/sys/quit_signals.h"
#include "platform/sys/sys.h"

namespace {

const char* kUsage = TR_NOOP(
    "usage: pelmar-tool play [--audio device|none] [--display window|none]\n"
    "                        [--frames-md5 FILE] [--pcm FILE] [--volume N] [--seek-ms MS]\n"
    "                        [--pause AT_MS:FOR_MS] [--snapshot AT_MS] [--snapshot-dir DIR]\n"
    "                        [--sha256] [--speed F] [--step AT_MS:N] FILE.av\n"
    "\n"
    "Plays a recording through the real pipeline and prints one line per notification\n"
    "(DURATION, PLAYING, FIRST_PICTURE, POSITION at most once a second, PAUSED,\n"
    "SNAPSHOT_SAVED, READ_ERROR, STOPPED) and a summary. Exits 0 when the recording has\n"
    "played to its end, 1 when a read of it failed (READ_ERROR OFFSET REASON) or it cannot\n"
    "be opened, 2 on bad usage or a --seek-ms beyond its end, 130 or 143 when SIGINT or\n"
    "SIGTERM ended it (the recording closed and the sound stopped first).\n"
    "  --audio device   sound through the SDL2 sound output (SDL_AUDIODRIVER chooses the\n"
    "                   driver); none: no sound output, paced by the pipeline itself\n"
    "  --display window pictures in a window (SDL_VIDEODRIVER chooses the driver);\n"
    "                   none: the renderer draws into an invisible display\n"
    "  --frames-md5 F   MD5 of every picture handed to the renderer, one line each\n"
    "  --pcm F          every accepted sound block after volume scaling, s16le 8000 Hz mono\n"
    "  --volume N       0..100 (default 100)\n"
    "  --seek-ms MS     seek to MS once the first picture has been shown (a recording\n"
    "                   without video: once its sound has started) and print\n"
    "                   \"SEEK MS ms: T ms\", T the time from the request to the first\n"
    "                   picture at or after MS; given again, the seeks follow in the\n"
    "                   order given, each 300 ms after the previous one's picture\n"
    "  --pause A:F      pause when the position reaches A ms, play again F ms later\n"
    "  --snapshot A     request a snapshot when the position reaches A ms\n"
    "  --snapshot-dir D folder for snapshots (default: the player's snapshot folder)\n"
    "  --sha256         print SHA256 HEX when the background fingerprint of the file is\n"
    "                   done (playback ends only after it)\n"
    "  --speed F        play at F times the speed, 0.0625 to 16: the sound stretched at its\n"
    "                   pitch from 0.5 to 2, silent beyond; late pictures dropped above 1\n"
    "  --step A:N       at position A ms pause and step N pictures (negative: back),\n"
    "                   printing \"STEP MS MD5\" for each, then stay paused for 500 ms and\n"
    "                   play on; may be given again, at later positions\n");

struct Options {
    bool audio_device = true;
    bool display_window = true;
    bool sha256 = false;
    double speed = 1.0;
    struct Step {
        long long at_ms;
        long long count;  // negative: backward
    };
    std::vector<Step> steps;  // in the order they are made
    std::string frames_md5, pcm, file, snapshot_dir;
    int volume = 100;
    std::vector<long long> seek_ms;  // in the order they are made
    long long pause_at = -1, pause_for = 0, snapshot_at = -1;
};

bool parse_int(const char* s, long long lo, long long hi, long long* out) {
    if (!s || !*s) return false;
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (*end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// 0 ok, 1 help printed, 2 bad usage.
int parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        long long n = 0;
        if (a == "--help" || a == "-h") return 1;
        if (a == "--audio") {
            const char* v = value();
            if (!v || (std::strcmp(v, "device") && std::strcmp(v, "none"))) return 2;
            o->audio_device = !std::strcmp(v, "device");
        } else if (a == "--display") {
            const char* v = value();
            if (!v || (std::strcmp(v, "window") && std::strcmp(v, "none"))) return 2;
            o->display_window = !std::strcmp(v, "window");
        } else if (a == "--frames-md5") {
            const char* v = value();
            if (!v) return 2;
            o->frames_md5 = v;
        } else if (a == "--pcm") {
            const char* v = value();
            if (!v) return 2;
            o->pcm = v;
        } else if (a == "--snapshot-dir") {
            const char* v = value();
            if (!v) return 2;
            o->snapshot_dir = v;
        } else if (a == "--sha256") {
            o->sha256 = true;
        } else if (a == "--speed") {
            const char* v = value();
            char* end = nullptr;
            const double f = v ? std::strtod(v, &end) : 0.0;
            if (!v || !*v || *end || !(f >= 0.0625 && f <= 16.0)) return 2;
            o->speed = f;
        } else if (a == "--step") {
            const char* v = value();
            if (!v) return 2;
            const std::string st = v;
            const size_t colon = st.find(':');
            if (colon == std::string::npos) return 2;
            Options::Step step{};
            if (!parse_int(st.substr(0, colon).c_str(), 0, 1LL << 40, &step.at_ms)) return 2;
            if (!parse_int(st.substr(colon + 1).c_str(), -100000, 100000, &step.count) || step.count == 0) return 2;
            o->steps.push_back(step);
        } else if (a == "--volume") {
            if (!parse_int(value(), 0, 100, &n)) return 2;
            o->volume = static_cast<int>(n);
        } else if (a == "--seek-ms") {
            if (!parse_int(value(), 0, 1LL << 40, &n)) return 2;
            o->seek_ms.push_back(n);
        } else if (a == "--snapshot") {
            if (!parse_int(value(), 0, 1LL << 40, &o->snapshot_at)) return 2;
        } else if (a == "--pause") {
            const char* v = value();
            if (!v) return 2;
            std::string s = v;
            size_t colon = s.find(':');
            if (colon == std::string::npos) return 2;
            if (!parse_int(s.substr(0, colon).c_str(), 0, 1LL << 40, &o->pause_at)) return 2;
            if (!parse_int(s.substr(colon + 1).c_str(), 0, 1LL << 31, &o->pause_for)) return 2;
        } else if (!a.empty() && a[0] == '-') {
            return 2;
        } else if (o->file.empty()) {
            o->file = a;
        } else {
            return 2;
        }
    }
    return o->file.empty() ? 2 : 0;
}

// ---- the host's message queue (the window's posted-message queue) ---------------------

struct Message {
    uintptr_t wParam;
    intptr_t lParam;
};
std::mutex g_queue_lock;
std::condition_variable g_queue_cv;
std::deque<Message> g_queue;
int g_window_token;  // g_hPlayerWnd points here: a window that exists

bool post_to_host(WindowHandle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message != WM_PLAYER_NOTIFY) return false;
    {
        std::lock_guard lk(g_queue_lock);
        g_queue.push_back({wParam, lParam});
    }
    g_queue_cv.notify_one();
    return true;
}

// ---- what the host measures -------------------------------------------------------------

struct Measure {
    // The recording's first timestamp, known once the engine has opened it; until then
    // no picture is above it, so none is measured against a wrong origin.
    std::atomic<uint64_t> first_timestamp{UINT64_MAX};
    std::atomic<bool> audio_seen{false};
    std::mutex lock;                            // guards the fields below
    // What the person sees and hears, on the steady clock: each shown picture's relative
    // time and moment, and each accepted sound block's relative time (of its first
    // sample, as it comes out of the stretcher) and the moment it will be heard.
    struct Moment {
        uint64_t rel_us;
        int64_t wall_ns;
    };
    std::vector<Moment> shown, heard;
    std::vector<double> queue_ms;  // per block: accepted to heard
    // --pause: the moment playing was asked again, and how long the next picture took.
    std::atomic<int64_t> resumed_ns{0};
    double resume_ms = -1;
    std::vector<std::string> md5s;
    size_t pictures = 0, blocks = 0;
    FILE* pcm = nullptr;
    bool want_md5 = false;
    bool step_md5 = false;         // steps were asked: each picture's MD5 is kept as the last shown
    std::atomic<bool> stepping{false};  // a script's steps are under way: no sound clock to compare with
    uint64_t last_timestamp = 0;   // the picture shown last, and its MD5
    std::string last_md5;
    struct Seek {
        bool first_seen = false;  // a picture came after the seek returned
        std::string first;        // "<relative ms> <md5>" of that picture
        bool sound_seen = false;
        uint64_t sound_ms = 0;    // relative time of the first sound accepted after the seek
        double took_ms = -1;      // request to the first picture at or after the target; -1 none yet
    };
    std::vector<Seek> seeks;      // guarded by lock; one per seek made, in order
    std::atomic<int> seeks_started{0};    // counted just before each seek request
    std::atomic<int> seeks_returned{0};   // counted once each seek request returned
    std::atomic<int> offer_seeks{0};      // seeks started when the block being offered was offered

    // The seek being timed. Its fields are written before timed_seek (release) and
    // read after it (acquire); the next seek is made only once this one has ended.
    std::atomic<const PlayerContext*> engine{nullptr};
    std::atomic<int> timed_seek{0};       // index + 1 of the seek being timed; 0 = none
    std::atomic<uint64_t> timed_target{0};  // absolute microseconds
    std::atomic<uint32_t> timed_after_generation{0};  // the engine's generation before the request
    std::atomic<int64_t> timed_asked_ns{0};  // steady clock at the request
    std::atomic<int> seeks_timed{0};     // seeks whose picture came; the host prints their lines
    std::atomic<int> seeks_sounded{0};   // index + 1 of the last seek whose first sound came
};
Measure g_measure;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wakes the host loop so that it prints a seek's time and makes the next seek.
void wake_host() {
    { std::lock_guard lk(g_queue_lock); }
    g_queue_cv.notify_one();
}

// Presentation thread, inside the display callback. A picture times the seek only when
// it was decoded after the engine took the seek: on a seek back, pictures from before it
// lie beyond the target too, and one of them may still be on its way to the display
// while the request is under way.
// Returns the index + 1 of the seek this picture ends, 0 when none.
int time_seek(uint64_t timestamp) {
    int timed = g_measure.timed_seek.load(std::memory_order_acquire);
    if (timed == 0 || timestamp < g_measure.timed_target.load(std::memory_order_relaxed)) return 0;
    const PlayerContext* engine = g_measure.engine.load(std::memory_order_relaxed);
    // The engine marks the display under way with its picture's generation + 1.
    const uint64_t displaying = engine ? engine->displaying.load() : 0;
    if (displaying == 0 || displaying - 1 <= g_measure.timed_after_generation.load(std::memory_order_relaxed)) return 0;
    return g_measure.timed_seek.compare_exchange_strong(timed, 0, std::memory_order_acq_rel) ? timed : 0;
}

void on_offer(void*, uint64_t relative_us) {
    // A block already in the sound output when a seek was made is not its first sound.
    g_measure.offer_seeks.store(g_measure.seeks_started.load());
    g_measure.audio_seen.store(true, std::memory_order_relaxed);
}

// The moment the first sample of the block just accepted will be heard. Without a sound
// output the pipeline accepts a block as its 20 ms begin.
int64_t heard_at_ns(int64_t now_ns) {
    const CDirectSound* sound = g_pSound.load();
    return sound ? now_ns + int64_t{sound->HeardAfterUs()} * 1000 : now_ns;
}

void on_audio(void*, const uint8_t* pcm, uint32_t bytes, uint64_t relative_us) {
    const int seeks = g_measure.offer_seeks.load();
    bool first_sound = false;
    const int64_t now_ns = steady_ns();
    const int64_t heard_ns = heard_at_ns(now_ns);
    {
        std::lock_guard lk(g_measure.lock);
        if (!g_measure.stepping.load()) {
            g_measure.heard.push_back({relative_us, heard_ns});
            g_measure.queue_ms.push_back(double(heard_ns - now_ns) / 1e6);
        }
        if (seeks > 0 && !g_measure.seeks[size_t(seeks - 1)].sound_seen) {
            g_measure.seeks[size_t(seeks - 1)].sound_seen = true;
            g_measure.seeks[size_t(seeks - 1)].sound_ms = relative_us / 1000;
            first_sound = true;
            g_measure.seeks_sounded.store(seeks);
        }
        g_measure.blocks++;
        if (g_measure.pcm) std::fwrite(pcm, 1, bytes, g_measure.pcm);
    }
    // Without video the first sound after a seek is the cue for the next one.
    if (first_sound) wake_host();
}

// Pixels only for the MD5s asked for: a seek's first picture, steps, --frames-md5.
bool wants_pixels(void*) { return g_measure.want_md5 || g_measure.step_md5 || !g_measure.seeks.empty(); }

void on_present(void*, const uint8_t* i420, int w, int h, uint64_t timestamp) {
    // Taken first: the picture is handed to the renderer right after this hook.
    const int64_t now_ns = steady_ns();
    const int timed = time_seek(timestamp);
    std::string digest;
    const int returned = g_measure.seeks_returned.load();
    bool first_after_seek = timed != 0;
    if (!first_after_seek && returned > 0) {
        std::lock_guard lk(g_measure.lock);
        first_after_seek = !g_measure.seeks[size_t(returned - 1)].first_seen;
    }
    if (i420 && (g_measure.want_md5 || first_after_seek || g_measure.step_md5)) {
        h264::Md5 m;
        m.update(i420, size_t(w) * h + 2 * (size_t(w) * h / 4));
        digest = m.hex();
    }
    std::unique_lock lk(g_measure.lock);
    // The seek's first picture is the one that timed it; without one (the seek was not
    // taken), the first shown once the request returned.
    Measure::Seek* first = nullptr;
    if (timed != 0) {
        first = &g_measure.seeks[size_t(timed - 1)];
        first->took_ms = double(now_ns - g_measure.timed_asked_ns.load(std::memory_order_relaxed)) / 1e6;
    } else if (first_after_seek && !g_measure.seeks[size_t(returned - 1)].first_seen) {
        first = &g_measure.seeks[size_t(returned - 1)];
    }
    if (first) {
        first->first_seen = true;
        uint64_t rel = timestamp >= g_measure.first_timestamp ? timestamp - g_measure.first_timestamp : 0;
        first->first = std::to_string(rel / 1000) + " " + digest;
    }
    g_measure.pictures++;
    if (const int64_t resumed = g_measure.resumed_ns.load(); resumed != 0 && g_measure.resume_ms < 0)
        g_measure.resume_ms = double(now_ns - resumed) / 1e6;
    g_measure.last_timestamp = timestamp;
    if (g_measure.step_md5) g_measure.last_md5 = digest;
    if (g_measure.want_md5) g_measure.md5s.push_back(digest);
    if (g_measure.audio_seen.load(std::memory_order_relaxed) && !g_measure.stepping.load() &&
        timestamp >= g_measure.first_timestamp)
        g_measure.shown.push_back({timestamp - g_measure.first_timestamp, now_ns});
    lk.unlock();
    if (timed != 0) {
        g_measure.seeks_timed.fetch_add(1, std::memory_order_release);
        wake_host();
    }
}

// Watcher thread: wakes the host loop, which sees the signal and shuts down.
void wake_on_signal(int, void*) {
    { std::lock_guard lk(g_queue_lock); }
    g_queue_cv.notify_one();
}

// ---- options: what the command line asks, and the files it names -------------------------

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

struct Outputs {
    File md5{nullptr, std::fclose};
    File pcm{nullptr, std::fclose};
};

// -1 to go on; otherwise the exit status, with its message printed.
int read_options(int argc, char** argv, Options* o, Outputs* out) {
    const int pr = parse(argc, argv, o);
    if (pr == 1) {
        std::fputs(tr(kUsage), stdout);
        return tool::kExitOk;
    }
    if (pr == 2) {
        std::fputs(tr(kUsage), stderr);
        return tool::kExitUsage;
    }
    if (const int error = open_error_of(o->file)) {
        std::fprintf(stderr, "pelmar-tool play: %s\n", open_failure_text(o->file, error).c_str());
        return tool::kExitFileError;
    }
    if (o->file.size() >= sizeof g_szFileNameA) {
        std::fprintf(stderr, "pelmar-tool play: %s\n", open_failure_text(o->file, ENAMETOOLONG).c_str());
        return tool::kExitFileError;
    }
    const auto open_out = [](const std::string& path, const char* mode, File* f) {
        if (path.empty()) return true;
        f->reset(std::fopen(path.c_str(), mode));
        if (*f) return true;
        std::fprintf(stderr, tr("pelmar-tool play: cannot write %s\n"), path.c_str());
        return false;
    };
    if (!open_out(o->frames_md5, "w", &out->md5) || !open_out(o->pcm, "wb", &out->pcm)) return tool::kExitFileError;
    return -1;
}

// ---- session: the window's start-up and shut-down, without a window -----------------------

// The video area, the renderer, the sound output and the session that plays into them.
// Main thread.
struct Host {
    display::NullWindow null_window{806, 604};
    std::unique_ptr<display::StandaloneWindow> window;
    MediaSession session;
    MediaObserver observer;
    std::chrono::steady_clock::time_point opened_at;  // just before the open: playing time counts from here

    // -1 when the recording is open; otherwise the exit status, with its message printed.
    int start(const Options& o) {
        session.SetupSnapshotDir(o.snapshot_dir);
        display::WindowHandle video_window = &null_window;
        if (o.display_window) {
            window = display::StandaloneWindow::create(806, 604, false, "Pelmar");
            if (!window) {
                std::fprintf(stderr, tr("pelmar-tool play: no window: %s\n"), display::StandaloneWindow::error());
                return tool::kExitFileError;
            }
            video_window = window->handle();
        }
        if (!session.CreateOutputs(o.audio_device)) {
            std::fputs(tr("pelmar-tool play: 100106:Init video device failed.\n"), stderr);
            return tool::kExitFileError;
        }
        set_player_post(post_to_host);
        session.Publish(&g_window_token, video_window);
        session.SetVolume(o.volume);

        observer.onOffer = on_offer;
        observer.onAudio = on_audio;
        observer.onPresent = on_present;
        observer.wantsPixels = wants_pixels;
        MediaSetObserver(&observer);

        session.SetSpeed(o.speed);  // before the open, which hands it to the engine
        session.SetFile(o.file);  // fits: read_options checked its length
        opened_at = std::chrono::steady_clock::now();
        if (!session.Open()) {
            std::fprintf(stderr, "pelmar-tool play: %s\n", open_failure_text(o.file, session.OpenFailure()).c_str());
            shut_down();
            return tool::kExitFileError;
        }
        g_measure.first_timestamp.store(session.Engine()->index.first_timestamp);
        g_measure.engine.store(session.Engine());
        for (const long long seek_ms : o.seek_ms) {
            if (uint64_t(seek_ms) * 1000 <= session.DurationUs()) continue;
            // The engine would refuse the seek and play from the start instead.
            std::fprintf(stderr, tr("pelmar-tool play: --seek-ms %lld is beyond the end of the recording (%llu ms)\n"),
                         seek_ms, static_cast<unsigned long long>(session.DurationUs() / 1000));
            shut_down();
            return tool::kExitUsage;
        }
        return -1;
    }

    // The window's shut-down order (the session's), then what the window layer had.
    void shut_down() {
        session.ShutDown();
        g_measure.engine.store(nullptr);
        MediaSetObserver(nullptr);
        set_player_post(nullptr);
        window.reset();
    }
};

// ---- script: the notifications printed and the timed commands ------------------------------

struct Played {
    size_t positions = 0;
    long long last_position = -1;
    size_t paused_pictures = 0;
    int exit_code = tool::kExitOk;
};

class PlayScript final : public SessionListener {
public:
    PlayScript(const Options& o, Host& host) : o_(o), host_(host), session_(host.session) {
        // The engine's own index: opening a large file costs one index build, not two.
        sound_only_ = session_.Engine()->index.audio_timeline;
        duration_ms_ = session_.DurationUs() / 1000;
        session_.SetListener(this);
    }
    ~PlayScript() override { session_.SetListener(nullptr); }

    bool sound_only() const { return sound_only_; }
    uint64_t duration_ms() const { return duration_ms_; }

    // Plays until the recording stops, a signal comes or the recording overstays.
    Played run() {
        if (!sys::QuitSignals::received()) session_.Play();
        next_sound_retry_ = sys::tick_ms() + 500;
        // A recording that never reaches its end must not hold the process forever.
        // Each seek may play the recording once more.
        // Slower than 1x it takes longer; steps pause and play pictures again.
        uint64_t step_ms = 0;
        for (const Options::Step& st : o_.steps) step_ms += kStepPauseMs + uint64_t(std::llabs(st.count)) * 100;
        const uint64_t give_up_at =
            sys::tick_ms() + uint64_t(double(duration_ms_ * (1 + o_.seek_ms.size())) / std::min(1.0, o_.speed)) +
            60000 + uint64_t(std::max(0LL, o_.pause_for)) + step_ms;
        while ((!done_ || (o_.sha256 && !hashed_)) && !sys::QuitSignals::received()) {
            if (host_.window) host_.window->pump(5);
            for (const Message& m : next_batch()) session_.HandleNotification(m.wParam, m.lParam);
            print_seek_times();
            std::fflush(stdout);
            const uint64_t now = sys::tick_ms();
            serve_timers(now);
            if (now > give_up_at) {
                std::fputs(done_ ? tr("pelmar-tool play: the SHA-256 of the recording did not complete\n")
                                 : tr("pelmar-tool play: the recording did not reach its end\n"),
                           stderr);
                played_.exit_code = tool::kExitFileError;
                break;
            }
        }
        return played_;
    }

private:
    // The posted messages so far; waits for one only while no timer or window is due.
    std::deque<Message> next_batch() {
        std::deque<Message> batch;
        std::unique_lock lk(g_queue_lock);
        // Posts wake the wait at once; it only bounds how late a timer is served.
        if (g_queue.empty() && !host_.window && !sys::QuitSignals::received()) {
            uint64_t wait_ms = 100;
            const uint64_t now = sys::tick_ms();
            if (resume_at_) wait_ms = std::min<uint64_t>(wait_ms, resume_at_ > now ? resume_at_ - now : 0);
            if (next_seek_at_) wait_ms = std::min<uint64_t>(wait_ms, next_seek_at_ > now ? next_seek_at_ - now : 0);
            if (g_measure.seeks_timed.load(std::memory_order_acquire) > seeks_printed_ || seek_cue_heard()) wait_ms = 0;
            g_queue_cv.wait_for(lk, std::chrono::milliseconds(wait_ms));
        }
        batch.swap(g_queue);
        return batch;
    }

    void serve_timers(uint64_t now) {
        if (resume_at_ && now >= resume_at_) {
            resume_at_ = 0;
            std::printf("PLAY\n");
            {
                std::lock_guard lk(g_measure.lock);
                played_.paused_pictures += g_measure.pictures - pictures_at_pause_;
            }
            // At once, also when the pause itself has not been reported yet.
            g_measure.resumed_ns.store(steady_ns());
            session_.Resume();
        }
        if (next_seek_at_ && now >= next_seek_at_) {
            next_seek_at_ = 0;
            seek();
        }
        if (o_.audio_device && !session_.SoundReady() && now >= next_sound_retry_) {
            session_.RetrySound();
            next_sound_retry_ = now + 500;
        }
    }

    // The next seek of the command line.
    void seek() {
        const size_t k = seeks_made_++;
        const long long ms = o_.seek_ms[k];
        std::printf("SEEK %lld\n", ms);
        std::fflush(stdout);
        g_measure.seeks_started.store(int(k + 1));
        if (!sound_only_) {
            g_measure.timed_target.store(g_measure.first_timestamp.load() + uint64_t(ms) * 1000,
                                         std::memory_order_relaxed);
            g_measure.timed_after_generation.store(session_.Engine()->generation.load(), std::memory_order_relaxed);
            g_measure.timed_asked_ns.store(steady_ns(), std::memory_order_relaxed);
            g_measure.timed_seek.store(int(k + 1), std::memory_order_release);
        }
        session_.Seek(uint64_t(ms) * 1000);
        g_measure.seeks_returned.store(int(k + 1));
        last_position_printed_ = -1000000;
    }

    // The cue for the next seek: the last one's picture (or, without video, its first
    // sound) has come.
    bool seek_cue_heard() const {
        if (seeks_made_ == 0 || seeks_made_ >= o_.seek_ms.size() || next_seek_at_) return false;
        const int heard = sound_only_ ? g_measure.seeks_sounded.load() : g_measure.seeks_timed.load();
        return heard >= int(seeks_made_);
    }

    // Prints each seek's time once its picture has come, and schedules the next seek.
    void print_seek_times() {
        const int timed = g_measure.seeks_timed.load(std::memory_order_acquire);
        for (; seeks_printed_ < timed; seeks_printed_++) {
            double took;
            {
                std::lock_guard lk(g_measure.lock);
                took = g_measure.seeks[size_t(seeks_printed_)].took_ms;
            }
            std::printf("SEEK %lld ms: %.1f ms\n", o_.seek_ms[size_t(seeks_printed_)], took);
        }
        if (seek_cue_heard()) next_seek_at_ = sys::tick_ms() + kSeekSpacingMs;
    }

    void OnDuration(uint32_t duration_ms) override { std::printf("DURATION %d\n", int32_t(duration_ms)); }
    void OnPlaying() override { std::printf("PLAYING\n"); }
    void OnPaused() override {
        {
            std::lock_guard lk(g_measure.lock);
            pictures_at_pause_ = g_measure.pictures;
        }
        std::printf("PAUSED\n");
    }
    void OnStopped() override {
        std::printf("STOPPED\n");
        done_ = true;
    }
    void OnFirstPicture() override {
        std::printf("FIRST_PICTURE\n");
        if (!o_.seek_ms.empty() && seeks_made_ == 0) seek();
    }
    void OnPosition(int32_t position_ms) override {
        // Without video no picture comes: the first sound is the cue.
        if (sound_only_ && !o_.seek_ms.empty() && seeks_made_ == 0) {
            seek();
            return;
        }
        const long long p = position_ms;
        played_.positions++;
        played_.last_position = p;
        if (p - last_position_printed_ >= 1000 || p < last_position_printed_) {
            std::printf("POSITION %lld\n", p);
            last_position_printed_ = p;
        }
        if (o_.pause_at >= 0 && !paused_once_ && p >= o_.pause_at) {
            paused_once_ = true;
            std::printf("PAUSE\n");
            session_.Pause();
            resume_at_ = sys::tick_ms() + uint64_t(o_.pause_for);
        }
        if (next_step_ < o_.steps.size() && !resume_at_ && p >= o_.steps[next_step_].at_ms) step(o_.steps[next_step_++]);
        if (o_.snapshot_at >= 0 && !captured_ && p >= o_.snapshot_at) {
            captured_ = true;
            std::printf("CAPTURE\n");
            std::string why;
            // As the window's tip: nothing shown, nothing saved.
            if (session_.Capture(last_snapshot_, &why) == CaptureAnswer::kNoPicture)
                std::fprintf(stderr, "pelmar-tool play: %s\n", why.c_str());
        }
    }
    // Pauses and makes the steps, printing the picture each one showed; playing goes on
    // after kStepPauseMs.
    void step(const Options::Step& st) {
        std::printf("STEPS %lld %lld\n", st.at_ms, st.count);
        g_measure.stepping.store(true);
        const long long n = std::llabs(st.count);
        for (long long k = 0; k < n; k++) {
            const int r = st.count > 0 ? session_.StepForward() : session_.StepBackward();
            if (r != 1) {
                std::printf("STEP none\n");
                continue;
            }
            uint64_t ts;
            std::string md5;
            {
                std::lock_guard lk(g_measure.lock);
                ts = g_measure.last_timestamp;
                md5 = g_measure.last_md5;
            }
            const uint64_t first = g_measure.first_timestamp.load();
            std::printf("STEP %llu %s\n", static_cast<unsigned long long>(ts >= first ? (ts - first) / 1000 : 0),
                        md5.c_str());
        }
        g_measure.stepping.store(false);
        std::fflush(stdout);
        {
            std::lock_guard lk(g_measure.lock);
            pictures_at_pause_ = g_measure.pictures;
        }
        resume_at_ = sys::tick_ms() + kStepPauseMs;
        last_position_printed_ = -1000000;
    }

    void OnFileHashed(const av::HashState& hash) override {
        hashed_ = true;
        if (!o_.sha256) return;
        if (hash.kind == av::HashState::kDone) {
            std::printf("SHA256 %s\n", hash.hex.c_str());
        } else {
            std::fprintf(stderr, tr("pelmar-tool play: cannot compute the SHA-256 of %s\n"), o_.file.c_str());
            played_.exit_code = tool::kExitFileError;
        }
    }
    void OnSnapshotSaved() override { std::printf("SNAPSHOT_SAVED %s\n", snapshot_path().c_str()); }
    void OnReadError(int error, uint64_t offset) override {
        // Playback stops as at the end, but the recording was not played to it.
        std::printf("READ_ERROR %llu %s\n", static_cast<unsigned long long>(offset), std::strerror(error));
        std::fprintf(stderr, "pelmar-tool play: %s\n", read_error_text(error, offset).c_str());
        played_.exit_code = tool::kExitFileError;
    }

    const Options& o_;
    Host& host_;
    MediaSession& session_;
    bool sound_only_ = false;
    uint64_t duration_ms_ = 0;
    // Playback runs on for a while between seeks, as it does when a person seeks.
    static constexpr uint64_t kSeekSpacingMs = 300;
    static constexpr uint64_t kStepPauseMs = 500;  // paused after a script's steps
    size_t next_step_ = 0;
    bool done_ = false, paused_once_ = false, captured_ = false, hashed_ = false;
    size_t seeks_made_ = 0;
    int seeks_printed_ = 0;
    uint64_t next_seek_at_ = 0;
    long long last_position_printed_ = -1000000;
    uint64_t resume_at_ = 0, next_sound_retry_ = 0;
    size_t pictures_at_pause_ = 0;
    std::wstring last_snapshot_;
    Played played_;
};

// ---- summary: the measured figures ----------------------------------------------------------

// Per shown picture: the moment it was shown less the moment the sound of its recording
// time was heard (ms; positive: the picture came late), between the two heard blocks
// around that time. Pictures without sound around them (a recording's silent parts,
// its end, pauses and steps) have none. Both lists run in the order of their moments.
std::vector<double> av_offsets_ms(const std::vector<Measure::Moment>& shown, const std::vector<Measure::Moment>& heard,
                                  double speed) {
    std::vector<double> out;
    // Blocks that follow each other: 20 ms of sound apart in recording time (at the
    // speed), with some slack for the stretcher's joins.
    const double gap_us = 20000.0 * std::max(speed, 1.0) * 2 + 10000;
    size_t from = 0;
    for (const Measure::Moment& p : shown) {
        // heard blocks more than a second before the picture cannot be its sound's
        while (from < heard.size() && heard[from].wall_ns < p.wall_ns - 1000000000) from++;
        bool found = false;
        double best = 0;
        for (size_t k = from; k + 1 < heard.size() && heard[k].wall_ns < p.wall_ns + 1000000000; k++) {
            const Measure::Moment &a = heard[k], &b = heard[k + 1];
            if (p.rel_us < a.rel_us || p.rel_us >= b.rel_us || double(b.rel_us - a.rel_us) > gap_us) continue;
            const double f = double(p.rel_us - a.rel_us) / double(b.rel_us - a.rel_us);
            const double at_ns = double(a.wall_ns) + f * double(b.wall_ns - a.wall_ns);
            const double d = (double(p.wall_ns) - at_ns) / 1e6;
            if (!found || std::abs(d) < std::abs(best)) best = d, found = true;
        }
        if (found) out.push_back(best);
    }
    return out;
}

void print_summary(const Options& o, const Played& played, bool sound_only, double elapsed_s,
                   uint64_t duration_ms, FILE* md5_out) {
    std::lock_guard lk(g_measure.lock);
    if (md5_out)
        for (const auto& d : g_measure.md5s) std::fprintf(md5_out, "%s\n", d.c_str());
    const std::vector<double> offsets = av_offsets_ms(g_measure.shown, g_measure.heard, o.speed);
    std::vector<double> abs_offsets;
    for (double v : offsets) abs_offsets.push_back(v < 0 ? -v : v);
    std::sort(abs_offsets.begin(), abs_offsets.end());
    std::printf("pictures shown %zu, sound blocks %zu, positions %zu (last %lld ms), played %.2f s of %.2f s\n",
                g_measure.pictures, g_measure.blocks, played.positions, played.last_position, elapsed_s,
                double(duration_ms) / 1000.0);
    if (o.pause_at >= 0) {
        std::printf("pictures while paused %zu\n", played.paused_pictures);
        if (g_measure.resume_ms >= 0) std::printf("first picture after playing again: %.1f ms\n", g_measure.resume_ms);
    }
    for (size_t k = 0; k < o.seek_ms.size(); k++) {
        const Measure::Seek& s = g_measure.seeks[k];
        if (int(k) >= g_measure.seeks_started.load()) {
            std::printf("SEEK %lld ms: not made\n", o.seek_ms[k]);
        } else if (!sound_only) {
            std::printf("first picture after seek %s\n", s.first.c_str());
            if (s.took_ms >= 0)
                std::printf("SEEK %lld ms: %.1f ms\n", o.seek_ms[k], s.took_ms);
            else
                std::printf("SEEK %lld ms: no picture at or after the target\n", o.seek_ms[k]);
        } else if (s.sound_seen) {
            std::printf("first sound after seek %llu\n", static_cast<unsigned long long>(s.sound_ms));
        } else {
            std::printf("first sound after seek none\n");
        }
    }
    if (!abs_offsets.empty()) {
        std::vector<double> sorted = offsets;
        std::sort(sorted.begin(), sorted.end());
        // the queue of the sound output: blocks are heard that long after they were accepted
        std::vector<double> queue = g_measure.queue_ms;
        std::sort(queue.begin(), queue.end());
        std::printf("A/V offset of shown pictures: median %.1f ms, worst %.1f ms (%zu pictures), sound heard %.1f ms "
                    "after accepted\n",
                    sorted[sorted.size() / 2], abs_offsets.back(), abs_offsets.size(),
                    queue.empty() ? 0.0 : queue[queue.size() / 2]);
    } else {
        std::printf("A/V offset of shown pictures: no sound clock\n");
    }
}

int run_play(int argc, char** argv) {
    // SDL would swallow SIGINT and SIGTERM into a quit event nobody reads here.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    Options o;
    Outputs out;
    if (const int status = read_options(argc, argv, &o, &out); status >= 0) return status;
    // From here on a signal ends playback the way the end of the recording does.
    sys::QuitSignals signals;
    signals.start(&wake_on_signal, nullptr);
    g_measure.want_md5 = out.md5 != nullptr;
    g_measure.step_md5 = !o.steps.empty();
    g_measure.seeks.resize(o.seek_ms.size());  // never resized while the engine runs
    g_measure.pcm = out.pcm.get();

    Host host;
    if (const int status = host.start(o); status >= 0) return status;
    PlayScript script(o, host);
    const Played played = script.run();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - host.opened_at).count();
    host.shut_down();
    signals.stop();
    if (const int signo = sys::QuitSignals::received()) {
        std::fprintf(stderr, tr("pelmar-tool play: ended by signal %d; the recording is closed\n"), signo);
        return sys::QuitSignals::exit_status(signo);
    }
    print_summary(o, played, script.sound_only(), elapsed, script.duration_ms(), out.md5.get());
    return played.exit_code;
}

}  // namespace

PELMAR_TOOL_COMMAND(play, "play a recording through the real pipeline without the window", run_play);
