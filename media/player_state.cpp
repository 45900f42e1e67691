/*
 * Holds the player's shared variables and carries notifications from any thread to the player
 * window, along with the texts for files that fail to open or read. A post goes through a gate:
 * open, it reaches the installed post function at once; holding, it is queued; dropping, it is
 * refused. The opener calls hold before engine threads start, then either release, which drains
 * the queue in order, or drop, after which a later release opens the gate again. A recorder can
 * stand in as the post function and collect the messages for a test.
 */
#include "media/player_state.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/sys/i18n.h"
#include "platform/sys/open_check.h"
#include "platform/sys/sys.h"

std::atomic<WindowHandle> g_hPlayerWnd{nullptr};
std::atomic<WindowHandle> g_hVideoWnd{nullptr};
std::atomic<VideoRenderer*> g_pRenderer{nullptr};
std::atomic<CDirectSound*> g_pSound{nullptr};
std::atomic<int> g_nVolume{100};
char g_szFileNameA[260] = {};
uint64_t g_nDurationUs = 0;
PlayerContext* g_pEngine = nullptr;
std::atomic<int> g_bPacingStarted{0};
std::atomic<int> g_nPictureWidth{0};
std::atomic<int> g_nPictureHeight{0};
uint8_t* g_pDisplayBuffer = nullptr;
uint8_t* g_pHeldPicture = nullptr;
std::atomic<int> g_bSnapshotRequest{0};
std::atomic<int> g_nJpegQuality{100};
int g_nOpenFailure = 0;
std::atomic<int> g_nReadError{0};
std::atomic<double> g_dPlaySpeed{1.0};
std::atomic<int> g_bMuted{0};
std::atomic<uint64_t> g_nReadErrorOffset{0};

namespace {

std::atomic<PlayerPostFn> g_post{nullptr};

// Guards the active recorder pointer, so a recorder is never destroyed while a post
// from another thread is still appending to it.
std::mutex g_recorder_lock;
PlayerNotifyRecorder* g_recorder = nullptr;

// The gate of hold/release/drop. g_gate_closed mirrors "holding or dropping" for the
// lock-free path of every post; it only closes while no engine thread posts (before
// AVCreate), so a post that sees it open needs no lock.
enum class Gate { kOpen, kHolding, kDropping };
std::atomic<bool> g_gate_closed{false};
std::mutex g_gate_lock;
Gate g_gate = Gate::kOpen;  // g_gate_lock
// The window is not kept with the message: post_now looks it up when the message is finally sent,
// so a held post goes to whichever window is set at release.
struct Held {
    uintptr_t wParam;
    intptr_t lParam;
};
std::deque<Held> g_held;  // g_gate_lock

// Window and post function are each loaded once into a local, so another thread setting either to
// null after the test cannot lead to a call through null.
bool post_now(uintptr_t wParam, intptr_t lParam) {
    WindowHandle window = g_hPlayerWnd.load(std::memory_order_acquire);
    PlayerPostFn post = g_post.load(std::memory_order_acquire);
    if (!window || !post) return false;
    return post(window, WM_PLAYER_NOTIFY, wParam, lParam);
}

// Measures first, then prints into a string one byte longer for the terminator, which the last
// resize cuts off. A format with a single %s ignores b. If measuring fails, the bare text of a is
// returned.
std::string format_text(const char* format, const std::string& a, const std::string& b = {}) {
    const int n = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
    if (n < 0) return a;
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, a.c_str(), b.c_str());
    out.resize(size_t(n));
    return out;
}
}  // namespace

std::string open_failure_text(const std::string& name, int failure) {
    if (failure == kOpenNoRecording) return format_text(tr("%s holds no recording."), name);
    if (failure == kOpenNotRegularFile) return format_text(tr("%s is not a regular file"), name);
    // The two negative codes with a text of their own must be tested before this line, which takes
    // 0 and every other negative value as "no reason known".
    if (failure <= 0) return format_text(tr("Cannot open %s."), name);
    std::string reason = std::strerror(failure);
    // The reason follows a colon, so its capital is lowered: "Permission denied" becomes
    // "permission denied". Only ASCII A to Z is touched, which leaves a translated text starting
    // with a multi-byte character intact.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
    return format_text(tr("Cannot open %s: %s"), name, reason);
}

// open_error_of hands the sys code on unchanged and open_failure_text compares it with the
// constant of this module, so the two values must stay equal.
static_assert(kOpenNotRegularFile == sys::kNotRegularFile);

int open_error_of(const std::string& path) { return sys::regular_file_error(path.c_str()); }

std::string read_error_text(int error, uint64_t offset) {
    char buf[512];
    // A text longer than 511 bytes is cut to fit the buffer, still terminated.
    std::snprintf(buf, sizeof buf, tr("Read error at %llu: %s"), static_cast<unsigned long long>(offset),
                  std::strerror(error));
    return buf;
}

void hold_player_notify() {
    std::lock_guard lk(g_gate_lock);
    // Messages left from an earlier hold must not be delivered as part of this one.
    g_held.clear();
    g_gate = Gate::kHolding;
    g_gate_closed.store(true, std::memory_order_release);
}

void release_player_notify() {
    // One message at a time under the lock, posted after it: a post made meanwhile is
    // queued behind and still goes out in order; the gate opens only when none is left.
    for (;;) {
        Held h;
        {
            std::lock_guard lk(g_gate_lock);
            // Also ends a drop: the gate is then not holding, so nothing is posted and it simply
            // opens. Finding the queue empty and opening the gate happen under one lock, so no
            // post can slip into the queue in between and be stranded.
            if (g_gate != Gate::kHolding || g_held.empty()) {
                g_held.clear();
                g_gate = Gate::kOpen;
                g_gate_closed.store(false, std::memory_order_release);
                return;
            }
            h = g_held.front();
            g_held.pop_front();
        }
        // Posted outside the lock, so threads posting meanwhile are not kept waiting by the post
        // function. Its result is ignored; the original caller was already told true.
        post_now(h.wParam, h.lParam);
    }
}

// With A, B, C kept, adding X gives A, X, B, C; adding Y after that gives A, Y, X, B, C. Outside a
// hold the message is discarded, not posted.
void hold_player_notify_second(uintptr_t wParam, intptr_t lParam) {
    std::lock_guard lk(g_gate_lock);
    if (g_gate != Gate::kHolding) return;
    g_held.insert(g_held.empty() ? g_held.begin() : g_held.begin() + 1, Held{wParam, lParam});
}

void drop_player_notify() {
    std::lock_guard lk(g_gate_lock);
    g_held.clear();
    g_gate = Gate::kDropping;
    g_gate_closed.store(true, std::memory_order_release);
}

PlayerNotifyKind classify_player_notify(uintptr_t wParam, intptr_t lParam) {
    if (wParam == NOTIFY_DURATION) return PlayerNotifyKind::kDuration;
    if (wParam == NOTIFY_POSITION) return PlayerNotifyKind::kPosition;
    // With the two wParam codes handled above, only wParam 0 may carry a state code in lParam; any
    // other value is unknown whatever lParam holds.
    if (wParam != 0) return PlayerNotifyKind::kUnknown;
    switch (lParam) {
        case NOTIFY_PLAYING: return PlayerNotifyKind::kPlaying;
        case NOTIFY_PAUSED: return PlayerNotifyKind::kPaused;
        case NOTIFY_STOPPED: return PlayerNotifyKind::kStopped;
        case NOTIFY_FIRST_PICTURE: return PlayerNotifyKind::kFirstPicture;
        case NOTIFY_SNAPSHOT_SAVED: return PlayerNotifyKind::kSnapshotSaved;
        case NOTIFY_READ_ERROR: return PlayerNotifyKind::kReadError;
        default: return PlayerNotifyKind::kUnknown;
    }
}

void set_player_post(PlayerPostFn post) { g_post.store(post, std::memory_order_release); }

PlayerPostFn player_post() { return g_post.load(std::memory_order_acquire); }

bool post_player_notify(uintptr_t wParam, intptr_t lParam) {
    if (g_gate_closed.load(std::memory_order_acquire)) {
        // The flag was read without the lock, so the gate may have opened since. The state is
        // checked again here, and an open gate falls through to a direct post.
        std::lock_guard lk(g_gate_lock);
        if (g_gate == Gate::kDropping) return false;
        if (g_gate == Gate::kHolding) {
            // Refuses under the same conditions as post_now, so callers get false for a missing
            // window or post function during a hold too. True here means kept, not yet delivered.
            if (!g_hPlayerWnd.load(std::memory_order_acquire) || !player_post()) return false;
            g_held.push_back({wParam, lParam});
            return true;
        }
    }
    return post_now(wParam, lParam);
}

bool post_player_event(intptr_t code) { return post_player_notify(0, code); }

// Goes straight to post_now, so it can overtake messages still held and is sent even while others
// are dropped.
bool post_session_event(intptr_t code) { return post_now(0, code); }

// Milliseconds are cut, not rounded: 1,999,999 us is posted as 1999.
bool post_player_duration(uint64_t duration_us) {
    return post_player_notify(NOTIFY_DURATION, notify_ms_param(duration_us));
}

bool post_player_position(uint64_t position_us) {
    return post_player_notify(NOTIFY_POSITION, notify_ms_param(position_us));
}

PlayerNotifyRecorder::PlayerNotifyRecorder() {
    {
        // g_recorder is set before the post function is swapped, so the first message to reach
        // record already finds its recorder.
        std::lock_guard lk(g_recorder_lock);
        assert(g_recorder == nullptr && "one PlayerNotifyRecorder at a time");
        g_recorder = this;
    }
    previous_ = g_post.exchange(&PlayerNotifyRecorder::record, std::memory_order_acq_rel);
    // Keeping record as its own predecessor would make the destructor leave it installed; null
    // removes it instead.
    if (previous_ == &PlayerNotifyRecorder::record) previous_ = nullptr;
}

PlayerNotifyRecorder::~PlayerNotifyRecorder() {
    PlayerPostFn expected = &PlayerNotifyRecorder::record;
    // Restores the earlier function only if record is still installed, so one set during the
    // recorder's life stays in place.
    g_post.compare_exchange_strong(expected, previous_, std::memory_order_acq_rel);
    std::lock_guard lk(g_recorder_lock);
    if (g_recorder == this) g_recorder = nullptr;
}

// A post function is a plain pointer with no user argument, hence a static method that finds its
// object through g_recorder. The outer lock is held to the end, past notify_all, so the destructor
// waits for a running call before the members go away.
bool PlayerNotifyRecorder::record(WindowHandle window, uint32_t message, uintptr_t wParam,
                                  intptr_t lParam) {
    std::lock_guard lk(g_recorder_lock);
    PlayerNotifyRecorder* r = g_recorder;
    if (!r) return false;
    {
        std::lock_guard mk(r->lock_);
        r->messages_.push_back({window, message, wParam, lParam});
    }
    r->arrived_.notify_all();
    return true;
}

std::vector<PlayerNotifyRecorder::Message> PlayerNotifyRecorder::messages() const {
    std::lock_guard lk(lock_);
    return messages_;
}

size_t PlayerNotifyRecorder::count() const {
    std::lock_guard lk(lock_);
    return messages_.size();
}

void PlayerNotifyRecorder::clear() {
    std::lock_guard lk(lock_);
    messages_.clear();
}

bool PlayerNotifyRecorder::wait_for_count(size_t n, uint32_t timeout_ms) const {
    std::unique_lock lk(lock_);
    // The predicate is tested before waiting, so messages that came earlier count and spurious
    // wake-ups do no harm. The count starts again at clear().
    return arrived_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                             [&] { return messages_.size() >= n; });
}

// The buffer pointers are lost here, so their owners must free them beforehand. The installed post
// function is not touched, so an existing recorder goes on recording.
void reset_player_state() {
    g_hPlayerWnd = nullptr;
    g_hVideoWnd = nullptr;
    g_pRenderer = nullptr;
    g_pSound = nullptr;
    g_nVolume = 100;
    std::memset(g_szFileNameA, 0, sizeof g_szFileNameA);
    g_nDurationUs = 0;
    g_pEngine = nullptr;
    g_bPacingStarted = 0;
    g_nPictureWidth = 0;
    g_nPictureHeight = 0;
    g_pDisplayBuffer = nullptr;
    g_pHeldPicture = nullptr;
    g_bSnapshotRequest = 0;
    g_nJpegQuality = 100;
    g_nOpenFailure = 0;
    g_nReadError = 0;
    g_nReadErrorOffset = 0;
    g_dPlaySpeed = 1.0;
    g_bMuted = 0;
    {
        std::lock_guard lk(g_gate_lock);
        g_held.clear();
        g_gate = Gate::kOpen;
        g_gate_closed.store(false, std::memory_order_release);
    }
}

// Fresh zero pages: the buffer costs nothing until a picture is written into it.
uint8_t* NewDisplayBuffer() { return static_cast<uint8_t*>(sys::alloc_zero_pages(kDisplayBufferBytes)); }

// The size must match the one given to alloc_zero_pages in NewDisplayBuffer.
void FreeDisplayBuffer(uint8_t* buffer) { sys::free_zero_pages(buffer, kDisplayBufferBytes); }
