#include "media/player_state.h"

#include <cassert>
#include <chrono>
#include <cstring>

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

namespace {

std::atomic<PlayerPostFn> g_post{nullptr};

// Guards the active recorder pointer, so a recorder is never destroyed while a post
// from another thread is still appending to it.
std::mutex g_recorder_lock;
PlayerNotifyRecorder* g_recorder = nullptr;

}  // namespace

PlayerNotifyKind classify_player_notify(uintptr_t wParam, intptr_t lParam) {
    if (wParam == NOTIFY_DURATION) return PlayerNotifyKind::kDuration;
    if (wParam == NOTIFY_POSITION) return PlayerNotifyKind::kPosition;
    if (wParam != 0) return PlayerNotifyKind::kUnknown;
    switch (lParam) {
        case NOTIFY_PLAYING: return PlayerNotifyKind::kPlaying;
        case NOTIFY_PAUSED: return PlayerNotifyKind::kPaused;
        case NOTIFY_STOPPED: return PlayerNotifyKind::kStopped;
        case NOTIFY_FIRST_PICTURE: return PlayerNotifyKind::kFirstPicture;
        case NOTIFY_SNAPSHOT_SAVED: return PlayerNotifyKind::kSnapshotSaved;
        default: return PlayerNotifyKind::kUnknown;
    }
}

void set_player_post(PlayerPostFn post) { g_post.store(post, std::memory_order_release); }

PlayerPostFn player_post() { return g_post.load(std::memory_order_acquire); }

bool post_player_notify(uintptr_t wParam, intptr_t lParam) {
    WindowHandle window = g_hPlayerWnd.load(std::memory_order_acquire);
    PlayerPostFn post = player_post();
    if (!window || !post) return false;
    return post(window, WM_PLAYER_NOTIFY, wParam, lParam);
}

bool post_player_event(intptr_t code) { return post_player_notify(0, code); }

bool post_player_duration(uint64_t duration_us) {
    return post_player_notify(NOTIFY_DURATION, notify_ms_param(duration_us));
}

bool post_player_position(uint64_t position_us) {
    return post_player_notify(NOTIFY_POSITION, notify_ms_param(position_us));
}

PlayerNotifyRecorder::PlayerNotifyRecorder() {
    {
        std::lock_guard lk(g_recorder_lock);
        assert(g_recorder == nullptr && "one PlayerNotifyRecorder at a time");
        g_recorder = this;
    }
    previous_ = g_post.exchange(&PlayerNotifyRecorder::record, std::memory_order_acq_rel);
    if (previous_ == &PlayerNotifyRecorder::record) previous_ = nullptr;
}

PlayerNotifyRecorder::~PlayerNotifyRecorder() {
    PlayerPostFn expected = &PlayerNotifyRecorder::record;
    g_post.compare_exchange_strong(expected, previous_, std::memory_order_acq_rel);
    std::lock_guard lk(g_recorder_lock);
    if (g_recorder == this) g_recorder = nullptr;
}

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
    return arrived_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                             [&] { return messages_.size() >= n; });
}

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
}
