/*
 * Drives one recording at a time through a replaceable set of services: it creates the renderer
 * and sound output, opens the file, passes commands to the engine and turns posted notifications
 * into listener calls. Commands go to the engine behind g_pEngine, while the active and paused
 * flags change only when a notification is handled, so state follows what the pipeline reports.
 * Opening also starts a background job that works out file facts and a hash and posts its results
 * back to the same handler. Outputs are created before they are published, and shut-down ends the
 * engine before it destroys them.
 */
#include "media/session.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>

#include "audio/direct_sound.h"
#include "engine/av_engine.h"
#include "media/file_hash.h"
#include "media/pipeline.h"
#include "media/snapshot_capture.h"
#include "platform/sys/i18n.h"
#include "platform/sys/sys.h"
#include "video/renderer.h"

namespace {

// The same 320 bytes that CreateSound passes as the block size: 160 samples of 16 bits, or 20 ms
// at 8000 samples a second.
constexpr uint8_t kSilentBlock[320] = {};

class RealServices final : public MediaServices {
public:
    int SetupSnapshotDir(std::string& dir) override { return ::SetupSnapshotDir(dir); }
    std::string Capture(const std::string& dir, std::wstring& last, bool active, bool paused) override {
        std::string why;
        // Only an unwritable folder yields text. Any other result comes back as an empty string,
        // which MediaSession::Capture reads as done.
        if (OnCapture(CaptureMembers{dir, last, active, paused}, &why) == CaptureResult::kFolderUnwritable)
            return why.empty() ? tr("Cannot save the snapshot.") : why;
        return {};
    }
    VideoRenderer* CreateRenderer() override { return RendererCreate(); }
    void DestroyRenderer(VideoRenderer* r) override { RendererDestroy(r); }
    CDirectSound* NewSound() override { return new (std::nothrow) CDirectSound(); }
    int CreateSound(CDirectSound* s) override {
        _AUDIO_CONFIG f{};
        // Format 1 is PCM. The derived fields must agree with the rest: 1 channel of 16 bits gives
        // a block align of 2, and 8000 samples of 2 bytes give 16000 bytes a second.
        f.wFormatTag = 1;
        f.nChannels = 1;
        f.nSamplesPerSec = 8000;
        f.nAvgBytesPerSec = 16000;
        f.nBlockAlign = 2;
        f.wBitsPerSample = 16;
        return s ? s->CreateDSound(&f, 320) : 0;
    }
    void PlaySound(CDirectSound* s) override {
        if (s) s->Play(0, 1);
    }
    void WriteSound(CDirectSound* s, const uint8_t* block, uint32_t bytes) override {
        if (s) s->WriteDataToBuf(block, bytes);
    }
    void StopSound(CDirectSound* s) override {
        if (s) s->Stop();
    }
    void DeleteSound(CDirectSound* s) override { delete s; }
    int MediaOpen() override { return ::MediaOpen(); }
    int Control(PlayerContext* e, int op) override { return AVControl(e, op); }
    int Seek(PlayerContext* e, uint64_t us) override { return AVSeek(e, us); }
    int Close(PlayerContext* e) override { return AVDestroy(e); }
    void HoldPicture() override { MediaHoldPicture(); }
    void PresentPicture(const uint8_t* p) override { MediaPresentPicture(p); }
    int Step(PlayerContext* e, int direction) override { return AVStep(e, direction); }
    int SetSpeed(PlayerContext* e, int num, int den) override { return AVSetSpeed(e, num, den); }
    int SeekExact(PlayerContext* e, uint64_t us, int stay_paused) override { return AVSeekExact(e, us, stay_paused); }
    int Times(const PlayerContext* e, AVTimes* out) override { return AVGetTimes(e, out); }
};

// Must stay in ascending order with nine entries: SpeedUp takes the first rung above the current
// speed, SpeedDown searches from index 8 downwards, and the two limits below are read from the
// ends.
constexpr double kSpeedLadder[] = {1.0 / 16, 1.0 / 8, 1.0 / 4, 1.0 / 2, 1.0, 2.0, 4.0, 8.0, 16.0};
constexpr double kMinSpeed = kSpeedLadder[0];
constexpr double kMaxSpeed = kSpeedLadder[8];
// The engine takes the speed as a ratio; 1/4096 steps hold every rung exactly.
constexpr int kSpeedDen = 4096;

}  // namespace

MediaServices& PipelineServices() {
    static RealServices services;
    return services;
}

MediaSession::MediaSession(MediaServices& services) : m_services(services) {}

MediaSession::~MediaSession() { ShutDown(); }

// ---- start-up and shut-down -------------------------------------------------------------

int MediaSession::SetupSnapshotDir(const std::string& dir) {
    // The service writes the folder it chose straight into m_strSnapshotDir. A folder given by the
    // caller is remembered even when making it fails and the answer is 0.
    if (dir.empty()) return m_services.SetupSnapshotDir(m_strSnapshotDir);
    m_strSnapshotDir = dir;
    return sys::make_directory(dir) ? 1 : 0;
}

bool MediaSession::CreateOutputs(bool with_sound) {
    m_pRenderer = m_services.CreateRenderer();
    if (!m_pRenderer) return false;
    // A missing sound output does not fail the call, since playback can run without one and
    // RetrySound can make it later.
    if (with_sound) CreateSoundOutput();
    return true;
}

void MediaSession::CreateSoundOutput() {
    m_pSound = m_services.NewSound();
    if (m_pSound && m_services.CreateSound(m_pSound)) {
        // Published only once the buffer has been created, so other code never finds a sound
        // object that failed its set-up.
        g_pSound.store(m_pSound);
        m_services.PlaySound(m_pSound);
        m_bSoundPlaying = true;
        m_bSoundReady = true;
        return;
    }
    m_bSoundReady = false;
    // A failed object is deleted and the pointer cleared, so the next retry starts afresh and
    // leaks nothing.
    if (m_pSound) m_services.DeleteSound(m_pSound);
    m_pSound = nullptr;
}

void MediaSession::RetrySound() {
    if (!m_bSoundReady) CreateSoundOutput();
}

// Call after CreateOutputs; before it m_pRenderer is still null, and null is what would be
// published.
void MediaSession::Publish(WindowHandle player_window, WindowHandle video_window) {
    g_hPlayerWnd.store(player_window);
    g_pRenderer.store(m_pRenderer);
    g_hVideoWnd.store(video_window);
}

void MediaSession::ShutDown() {
    // The engine goes first, so that no callback can reach the renderer or the sound
    // output afterwards.
    g_nDurationUs = 0;
    Close();
    if (m_pRenderer) {
        // The shared pointers are taken back before the object is destroyed, so a later reader
        // finds null and not a dead renderer. Clearing the member as well turns a second ShutDown
        // into a no-op here.
        g_pRenderer.store(nullptr);
        g_hVideoWnd.store(nullptr);
        m_services.DestroyRenderer(m_pRenderer);
        m_pRenderer = nullptr;
    }
    delete[] g_pHeldPicture;
    g_pHeldPicture = nullptr;
    if (m_pSound) {
        g_pSound.store(nullptr);
        if (m_bSoundPlaying) m_services.StopSound(m_pSound);
        m_services.DeleteSound(m_pSound);
        m_pSound = nullptr;
        m_bSoundPlaying = false;
        m_bSoundReady = false;
    }
    g_hPlayerWnd.store(nullptr);
}

void MediaSession::WriteSilence() {
    // Four blocks of zeros, so that the looping sound buffer falls silent.
    if (!m_pSound) return;
    // Four blocks are 1280 bytes, or 80 ms of sound at 16000 bytes a second.
    for (int i = 0; i < 4; i++) m_services.WriteSound(m_pSound, kSilentBlock, sizeof kSilentBlock);
}

// ---- the recording -------------------------------------------------------------------------

bool MediaSession::SetFile(const std::string& path) {
    // A path cut to the 260-byte name would open some other file.
    if (path.size() >= sizeof g_szFileNameA) return false;
    // Zeroing the whole array supplies the terminator: the longest accepted path, 259 bytes, fills
    // indexes 0 to 258 and leaves the last byte zero.
    std::memset(g_szFileNameA, 0, sizeof g_szFileNameA);
    std::memcpy(g_szFileNameA, path.data(), path.size());
    return true;
}

// The old recording is closed before the new one is tried, so after a false result nothing from
// the earlier recording is still open.
bool MediaSession::Open() {
    g_nDurationUs = 0;
    if (g_pEngine) {
        Close();
        // A recording closed while it played reports nothing more: the driver hears of
        // its end here, whatever the next open brings.
        if (m_bActive) HandleNotification(0, NOTIFY_STOPPED);
    }
    if (m_services.MediaOpen() == 0) return false;
    // The speed chosen stays for the next recording.
    if (m_dSpeed != 1.0 && g_pEngine)
        m_services.SetSpeed(g_pEngine, static_cast<int>(std::lround(m_dSpeed * kSpeedDen)), kSpeedDen);
    // Started only after the open succeeded, so a file that cannot be played gets no job and no
    // facts.
    StartFileJob();
    return true;
}

void MediaSession::StartFileJob() {
    const std::string path = g_szFileNameA;
    set_snapshot_source(std::filesystem::path(path).filename().string());
    if (!m_pFileJob) m_pFileJob.reset(new (std::nothrow) FileHashJob());
    if (!m_pFileJob) return;  // no facts and no fingerprint; playback goes on
    // Reset before the job starts, so that the new recording gets its own single report of each
    // kind and FactsText does not show a read error met in the previous one.
    m_bFactsReported = m_bHashReported = false;
    m_nPlayReadError = 0;
    m_nPlayReadErrorOffset = 0;
    // The callback captures the job alone, not the session, so the job's thread never touches
    // session members. The pointer stays good because the job is ended before it is freed.
    FileHashJob* job = m_pFileJob.get();
    // On the job's thread: the snapshot source takes what is known at once; the driver
    // hears of it through its message queue.
    job->Start(path, [job](FileHashJob::Event e) {
        if (e == FileHashJob::Event::kFacts) {
            if (const av::FileFacts* f = job->Facts()) set_snapshot_source_start(f->first_us);
            post_session_event(NOTIFY_FILE_FACTS);
        } else {
            // The event is posted for a failed hash too, so the driver can stop waiting; only a
            // finished one is handed to the snapshot source.
            const av::HashState h = job->Hash();
            if (h.kind == av::HashState::kDone) set_snapshot_source_sha256(h.hex);
            post_session_event(NOTIFY_FILE_HASHED);
        }
    });
}

int MediaSession::OpenFailure() const { return g_nOpenFailure; }

// A paused recording still counts as active, so Start resumes it where it stands; only an inactive
// one goes through Open. The flags are not set here but when the playing notification arrives.
bool MediaSession::Start() {
    if (m_bPaused) g_bPacingStarted.store(0);
    if (!m_bActive && !Open()) return false;
    Play();
    return true;
}

void MediaSession::Play() {
    if (g_pEngine) m_services.Control(g_pEngine, kAvPlay);
}

void MediaSession::Resume() {
    g_bPacingStarted.store(0);
    Play();
}

void MediaSession::Pause() {
    if (g_pEngine) m_services.Control(g_pEngine, kAvPause);
}

void MediaSession::Stop() {
    if (g_pEngine) m_services.Control(g_pEngine, kAvStop);
}

int MediaSession::Seek(uint64_t offset_us) { return g_pEngine ? m_services.Seek(g_pEngine, offset_us) : -1; }

void MediaSession::Hold() { m_services.HoldPicture(); }

void MediaSession::Close() {
    // The background job goes first: it reads the same file and must not outlive it.
    if (m_pFileJob) m_pFileJob.reset();
    // Must follow the end of the job, whose callback also sets the snapshot source and could
    // otherwise fill it again after the clearing. The playback flags are left alone: Open reads
    // m_bActive after this call to decide whether to report a stop.
    clear_snapshot_source();
    if (!g_pEngine) return;
    m_services.Close(g_pEngine);
    g_pEngine = nullptr;
}

void MediaSession::SetVolume(int volume) { g_nVolume.store(volume); }

int MediaSession::StepForward() {
    const int r = g_pEngine ? m_services.Step(g_pEngine, 1) : -1;
    if (r == 1) Hold();  // the picture the window shows again when it is drawn
    if (m_pListener) m_pListener->OnStepped(1, r);
    return r;
}

int MediaSession::StepBackward() {
    const int r = g_pEngine ? m_services.Step(g_pEngine, -1) : -1;
    // On 0 or -1 no new picture was shown, so the one held before is kept.
    if (r == 1) Hold();
    if (m_pListener) m_pListener->OnStepped(-1, r);
    return r;
}

void MediaSession::SetSpeed(double speed) {
    // std::clamp would let NaN through, because every comparison with it is false, and lround has
    // no usable result for it.
    if (!(speed == speed)) return;  // NaN
    speed = std::clamp(speed, kMinSpeed, kMaxSpeed);
    // The engine is told even when the speed is unchanged; only the listener call depends on a
    // change. For example, 0.01 is clamped to 0.0625 and sent as 256/4096.
    if (g_pEngine) m_services.SetSpeed(g_pEngine, static_cast<int>(std::lround(speed * kSpeedDen)), kSpeedDen);
    g_dPlaySpeed.store(speed);
    if (speed == m_dSpeed) return;
    m_dSpeed = speed;
    if (m_pListener) m_pListener->OnSpeedChanged(speed);
}

void MediaSession::SpeedUp() {
    // The small relative margin keeps a speed that equals a rung, give or take rounding, from
    // selecting that same rung again. From 3 this goes to 4; at 16 no rung is higher and nothing
    // happens.
    for (double rung : kSpeedLadder)
        if (rung > m_dSpeed * (1 + 1e-9)) return SetSpeed(rung);
}

void MediaSession::SpeedDown() {
    // Walks from the top so that the first match is the nearest lower rung: from 3 it goes to 2.
    // At 1/16 nothing matches and the speed stays.
    for (int i = 8; i >= 0; i--)
        if (kSpeedLadder[i] < m_dSpeed * (1 - 1e-9)) return SetSpeed(kSpeedLadder[i]);
}

void MediaSession::SpeedReset() { SetSpeed(1.0); }

int MediaSession::SeekExact(uint64_t offset_us, bool stay_paused) {
    return g_pEngine ? m_services.SeekExact(g_pEngine, offset_us, stay_paused ? 1 : 0) : -1;
}

int MediaSession::SeekBy(int64_t ms) {
    AVTimes t{};
    if (!g_pEngine || m_services.Times(g_pEngine, &t) != 1) return -1;
    const int64_t span = static_cast<int64_t>(t.last - t.first);
    // The timestamps are unsigned, so a shown time before the first one, such as 0, would wrap if
    // subtracted; it counts as the start instead.
    const int64_t at = t.shown > t.first ? static_cast<int64_t>(t.shown - t.first) : 0;
    // Saturating: a huge jump lands at an end, never wraps.
    const int64_t delta = std::clamp<int64_t>(ms, -span / 1000 - 1, span / 1000 + 1) * 1000;
    // With a span of 10,000,000 us and the picture at 4,000,000, a jump of -5000 ms gives
    // -1,000,000 and lands at 0. The extra millisecond in the limit above makes up for the
    // division rounding down: a span of 10,500 us allows 11 ms, so the end can still be reached.
    const int64_t to = std::clamp<int64_t>(at + delta, 0, span);
    return SeekExact(static_cast<uint64_t>(to), false);
}

int MediaSession::GoToStart() { return SeekExact(0, false); }

int MediaSession::GoToLastKeyFrame() {
    AVTimes t{};
    if (!g_pEngine || m_services.Times(g_pEngine, &t) != 1) return -1;
    // last_key is an absolute timestamp, while SeekExact takes an offset from the first one.
    return SeekExact(t.last_key - t.first, false);
}

bool MediaSession::ToggleMute() {
    const bool muted = g_bMuted.load() == 0;
    g_bMuted.store(muted ? 1 : 0);
    return muted;
}

bool MediaSession::Muted() const { return g_bMuted.load() != 0; }

uint64_t MediaSession::ShownTimestampUs() const {
    AVTimes t{};
    if (!g_pEngine || m_services.Times(g_pEngine, &t) != 1) return 0;
    // Absolute, unlike the offsets that the seek calls take.
    return t.shown;
}

CaptureAnswer MediaSession::Capture(std::wstring& last_snapshot, std::string* why) {
    // With neither flag set this check is skipped, and the request goes on to the service, which
    // is told that nothing is active.
    if ((m_bActive || m_bPaused) && (g_nPictureWidth.load() <= 0 || g_nPictureHeight.load() <= 0)) {
        // Nothing has been shown, so there is nothing to save; a request raised now would
        // save some later picture nobody asked for.
        if (why) *why = tr("No picture is shown yet: there is nothing to save.");
        return CaptureAnswer::kNoPicture;
    }
    std::string refusal = m_services.Capture(m_strSnapshotDir, last_snapshot, m_bActive, m_bPaused);
    if (refusal.empty()) return CaptureAnswer::kDone;
    if (why) *why = std::move(refusal);
    return CaptureAnswer::kRefused;
}

bool MediaSession::PresentHeldPicture() {
    if (!g_pHeldPicture) return false;
    m_services.PresentPicture(g_pHeldPicture);
    return true;
}

// ---- notifications -------------------------------------------------------------------------

void MediaSession::HandleNotification(uintptr_t wParam, intptr_t lParam) {
    // A listener whose methods do nothing stands in when none is set, so the cases below need no
    // null checks.
    SessionListener none;
    SessionListener& l = m_pListener ? *m_pListener : none;
    if (wParam == 0 && (lParam == NOTIFY_FILE_FACTS || lParam == NOTIFY_FILE_HASHED)) {
        // Each is told once, from the job of the recording open now: a post from a job
        // that was stopped since finds the new job not ready, and is dropped.
        if (!m_pFileJob) return;
        // If a stale post arrives when the new job already has its facts, they are reported then,
        // and the new job's own post finds the flag set and is ignored.
        if (lParam == NOTIFY_FILE_FACTS && !m_bFactsReported && m_pFileJob->FactsReady()) {
            m_bFactsReported = true;
            l.OnFileFacts();
        }
        const av::HashState h = m_pFileJob->Hash();
        if (lParam == NOTIFY_FILE_HASHED && !m_bHashReported &&
            (h.kind == av::HashState::kDone || h.kind == av::HashState::kFailed)) {
            m_bHashReported = true;
            l.OnFileHashed(h);
        }
        return;
    }
    switch (classify_player_notify(wParam, lParam)) {
    case PlayerNotifyKind::kDuration:
        // the 32 bits posted, read as a count: a duration is never negative
        l.OnDuration(uint32_t(lParam));
        break;
    case PlayerNotifyKind::kPosition:
        l.OnPosition(notify_param_ms(lParam));
        break;
    case PlayerNotifyKind::kPlaying:
        m_bActive = true;
        m_bPaused = false;
        l.OnPlaying();
        break;
    case PlayerNotifyKind::kPaused:
        // m_bActive is left as it is, which is what lets Start resume instead of reopening the
        // file.
        m_bPaused = true;
        l.OnPaused();
        WriteSilence();
        Hold();
        break;
    case PlayerNotifyKind::kStopped:
        m_bActive = false;
        m_bPaused = false;
        l.OnStopped();
        WriteSilence();
        break;
    case PlayerNotifyKind::kFirstPicture:
        l.OnFirstPicture();
        break;
    case PlayerNotifyKind::kSnapshotSaved:
        l.OnSnapshotSaved();
        break;
    case PlayerNotifyKind::kReadError:
        // The message carries neither value, so both are read from the shared variables and kept
        // for FactsText to use later.
        m_nPlayReadError = g_nReadError.load();
        m_nPlayReadErrorOffset = g_nReadErrorOffset.load();
        l.OnReadError(m_nPlayReadError, m_nPlayReadErrorOffset);
        break;
    default:
        break;
    }
}

bool MediaSession::IsOpen() const { return g_pEngine != nullptr; }

uint64_t MediaSession::DurationUs() const { return g_pEngine ? g_nDurationUs : 0; }

const PlayerContext* MediaSession::Engine() const { return g_pEngine; }

const av::FileFacts* MediaSession::Facts() const { return m_pFileJob ? m_pFileJob->Facts() : nullptr; }

double MediaSession::HashProgress() const { return m_pFileJob ? m_pFileJob->HashProgress() : 0; }

std::string MediaSession::HashHex() const {
    const av::HashState h = HashState();
    return h.kind == av::HashState::kDone ? h.hex : std::string();
}

av::HashState MediaSession::HashState() const { return m_pFileJob ? m_pFileJob->Hash() : av::HashState{}; }

std::string MediaSession::FactsText() const {
    const av::FileFacts* f = Facts();
    if (!f) return {};
    // An error found by the job itself takes precedence. Otherwise a playback error, say 5 where
    // the facts hold 0, is put into a copy, because the job owns the facts and hands them out as
    // const.
    if (f->read_error != 0 || m_nPlayReadError == 0) return av::file_facts_text(*f, HashState());
    av::FileFacts seen = *f;
    seen.read_error = m_nPlayReadError;
    seen.read_error_offset = m_nPlayReadErrorOffset;
    return av::file_facts_text(seen, HashState());
}
