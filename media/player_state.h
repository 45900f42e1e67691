// The process-wide player state through which the window, the media callbacks on
// the engine's threads and the snapshot encoder meet, and WM_PLAYER_NOTIFY, the one
// message the pipeline posts to the window.
//
// Threads: g_hPlayerWnd, g_hVideoWnd and g_pRenderer are published by the window
// thread at the end of its start-up, before any engine exists; g_pSound may appear
// while a recording plays; g_nVolume is written by the window and read by the audio
// output thread; the picture size is written by the reader thread and read by the
// presentation thread; the snapshot request is raised by the window thread and
// served by the presentation thread. Those are atomics. The rest are used by one
// thread at a time (see each line).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct VideoRenderer;  // video/
class CDirectSound;    // audio/
struct PlayerContext;  // engine/av_engine.h

// A window of the window layer (platform/window), opaque here. Null = no window.
using WindowHandle = void*;

// ---- process-wide variables (all start at these values) ---------------------------

extern std::atomic<WindowHandle> g_hPlayerWnd;     // receives WM_PLAYER_NOTIFY
extern std::atomic<WindowHandle> g_hVideoWnd;      // the video area (control 1000)
extern std::atomic<VideoRenderer*> g_pRenderer;
extern std::atomic<CDirectSound*> g_pSound;        // readers test it for null at every call
extern std::atomic<int> g_nVolume;                 // 0..100, initially 100
extern char g_szFileNameA[260];                    // UTF-8 path; window thread before MediaOpen
extern uint64_t g_nDurationUs;                     // written through durationOut inside AVCreate
extern PlayerContext* g_pEngine;                   // window thread only
extern std::atomic<int> g_bPacingStarted;
// Size of the picture last shown (MediaDisplay), which the display buffer, the held
// picture and snapshots are laid out in; 0 until a picture with a size has been shown.
extern std::atomic<int> g_nPictureWidth;           // pixels
extern std::atomic<int> g_nPictureHeight;
extern uint8_t* g_pDisplayBuffer;                  // kDisplayBufferBytes; set and freed while no engine thread runs
extern uint8_t* g_pHeldPicture;                    // kDisplayBufferBytes; window thread
extern std::atomic<int> g_bSnapshotRequest;        // raised by the window, cleared by MediaDisplay
extern std::atomic<int> g_nJpegQuality;            // written before the request is raised; 100
extern int g_nOpenFailure;                         // why the last MediaOpen failed (below); window thread
// The last read error of the open recording: errno (0: none) and the position where the
// data stopped. Written by the reader thread before it posts NOTIFY_READ_ERROR.
extern std::atomic<int> g_nReadError;
extern std::atomic<uint64_t> g_nReadErrorOffset;
// Playback speed, 1/16..16 (initially 1): the session writes it beside the engine's,
// the audio output thread stretches (0.5..2) or mutes the sound by it.
extern std::atomic<double> g_dPlaySpeed;
// Sound muted by the person (the volume stays as set); read by the audio output thread.
extern std::atomic<int> g_bMuted;

// ---- texts about a file that cannot be played ---------------------------------------

// g_nOpenFailure: an errno value from opening the file, 0 when no reason is known, or:
constexpr int kOpenNoRecording = -1;     // the file opens but holds no recording
constexpr int kOpenNotRegularFile = -2;  // a FIFO, a device or a socket (sys::kNotRegularFile)
// The one place these are worded (translated), for the window's message box and the
// command line. name is the file as the person knows it. "Cannot open NAME: permission
// denied", "Cannot open NAME." (no reason known), "NAME holds no recording.", "NAME is
// not a regular file".
std::string open_failure_text(const std::string& name, int failure);
// Why path cannot be opened as a recording file, without blocking (sys::open_regular_file):
// an errno value, kOpenNotRegularFile, or 0 when it can.
int open_error_of(const std::string& path);
// "Read error at 900000: Input/output error": a read of the recording failed at offset.
std::string read_error_text(int error, uint64_t offset);

// ---- picture buffer layout ---------------------------------------------------------

// Size of the display buffer and of the held picture: 1920 x 1080 x 4, far beyond the
// largest picture, so the snapshot encoder may read 16 luma and 8 chroma rows past it.
constexpr uint32_t kDisplayBufferBytes = 8294400;
// A display buffer: kDisplayBufferBytes of zeros whose pages cost no memory until written
// (a picture that goes to the renderer straight from the decoder never writes them); null
// when no memory can be had. Freed only with FreeDisplayBuffer; null is ignored.
uint8_t* NewDisplayBuffer();
void FreeDisplayBuffer(uint8_t* buffer);

// Planar 4:2:0 with packed rows, w x h from g_nPictureWidth/Height; integer divisions.
// Y rows of w bytes at 0, U rows of w / 2 bytes at w*h, V at w*h + (w*h)/4.
constexpr size_t picture_luma_bytes(int w, int h) { return size_t(w) * size_t(h); }
constexpr size_t picture_chroma_bytes(int w, int h) { return size_t(w) * size_t(h) / 4; }
constexpr size_t picture_u_offset(int w, int h) { return picture_luma_bytes(w, h); }
constexpr size_t picture_v_offset(int w, int h) {
    return picture_luma_bytes(w, h) + picture_chroma_bytes(w, h);
}
constexpr size_t picture_total_bytes(int w, int h) {
    return picture_luma_bytes(w, h) + 2 * picture_chroma_bytes(w, h);
}

// ---- WM_PLAYER_NOTIFY --------------------------------------------------------------

constexpr uint32_t WM_PLAYER_NOTIFY = 1124;  // WM_USER + 100

// State-like notifications travel as wParam 0 with the code in lParam; the duration
// and the position travel with the code in wParam and milliseconds in lParam.
constexpr intptr_t NOTIFY_PLAYING = 500000;
constexpr intptr_t NOTIFY_PAUSED = 500001;
constexpr intptr_t NOTIFY_STOPPED = 500002;
constexpr uintptr_t NOTIFY_DURATION = 500004;
constexpr uintptr_t NOTIFY_POSITION = 500005;
constexpr intptr_t NOTIFY_FIRST_PICTURE = 500006;
constexpr intptr_t NOTIFY_SNAPSHOT_SAVED = 500007;
// A read of the recording failed; g_nReadError and g_nReadErrorOffset say how and where.
constexpr intptr_t NOTIFY_READ_ERROR = 500008;

// Microseconds to the millisecond parameter: unsigned 64-bit division by 1000, cut
// to 32 bits, read by the window as a signed 32-bit value.
constexpr intptr_t notify_ms_param(uint64_t us) {
    return static_cast<intptr_t>(static_cast<int32_t>(static_cast<uint32_t>(us / 1000)));
}
// The window's reading of a millisecond lParam.
constexpr int32_t notify_param_ms(intptr_t lParam) { return static_cast<int32_t>(lParam); }

enum class PlayerNotifyKind {
    kPlaying, kPaused, kStopped, kDuration, kPosition, kFirstPicture, kSnapshotSaved, kReadError, kUnknown
};
// What a WM_PLAYER_NOTIFY carries. wParam decides first: a position of 500002 ms is a
// position, not NOTIFY_STOPPED.
PlayerNotifyKind classify_player_notify(uintptr_t wParam, intptr_t lParam);

// The window layer's thread-safe post: queues the message for the window's thread and
// returns at once (never sends, never waits for the window). True when queued.
using PlayerPostFn = bool (*)(WindowHandle window, uint32_t message, uintptr_t wParam,
                              intptr_t lParam);
// Installed by the window layer at start-up (or by a test); null removes it. Any thread.
void set_player_post(PlayerPostFn post);
PlayerPostFn player_post();

// Posts WM_PLAYER_NOTIFY to g_hPlayerWnd from any thread. False (nothing posted) when
// there is no player window or no post installed, or the post failed.
bool post_player_notify(uintptr_t wParam, intptr_t lParam);
// wParam 0, lParam = NOTIFY_PLAYING, _PAUSED, _STOPPED, _FIRST_PICTURE, _SNAPSHOT_SAVED
// or _READ_ERROR.
bool post_player_event(intptr_t code);
// The same past the open/close gate: for the session's own notices (the file facts and
// digest), which the session itself matches to the recording open now.
bool post_session_event(intptr_t code);
bool post_player_duration(uint64_t duration_us);  // NOTIFY_DURATION, milliseconds
bool post_player_position(uint64_t position_us);  // NOTIFY_POSITION, milliseconds

// While an open is being decided, posts are held back in order, so that the window
// never hears of a recording that is closed again at once. Any thread may post
// meanwhile; the opener (one thread) calls hold, then release or drop.
void hold_player_notify();     // from now on, posts are kept back
void release_player_notify();  // posts what was kept, in order; then posts go out directly
void drop_player_notify();     // forgets what was kept and drops posts until release
// While held: keeps a post right behind the first one kept (or first, when none is).
void hold_player_notify_second(uintptr_t wParam, intptr_t lParam);

// Test support: while one exists, it is the installed post and records every message
// (whatever window it is addressed to). Destruction restores the previous post. One
// recorder at a time; posts may arrive from any thread.
class PlayerNotifyRecorder {
public:
    struct Message {
        WindowHandle window;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
    };
    PlayerNotifyRecorder();
    ~PlayerNotifyRecorder();
    PlayerNotifyRecorder(const PlayerNotifyRecorder&) = delete;
    PlayerNotifyRecorder& operator=(const PlayerNotifyRecorder&) = delete;

    std::vector<Message> messages() const;
    size_t count() const;
    void clear();
    // Waits until at least n messages arrived; false on time-out.
    bool wait_for_count(size_t n, uint32_t timeout_ms) const;

private:
    static bool record(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Message> messages_;
    PlayerPostFn previous_ = nullptr;
};

// Puts every variable back to its start value (tests; no engine may be open). Frees
// nothing: the owners free the buffers.
void reset_player_state();
