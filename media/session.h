// One media session: the player's start-up and shut-down orders, the open/close flow,
// play, pause, stop, seek, hold and capture, and the handling of the WM_PLAYER_NOTIFY
// messages. The window and pelmar-tool play are thin drivers of it: they turn the
// user's (or the script's) commands into its calls and show what its listener hears.
//
// Threads: one driver thread owns the session (the window thread, or the tool's main
// thread) and makes every call; the listener is called on that thread, from inside
// HandleNotification (or Open, which reports the close of a recording that was
// active). The session is the one writer of the shared player variables that belong
// to the driver's side (media/player_state.h): the window, video area, renderer and
// sound output it publishes, the volume, the file name, the engine, the duration, the
// pacing restart and the held picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/av_engine.h"
#include "format/file_facts.h"
#include "media/player_state.h"

class FileHashJob;

class CDirectSound;
struct VideoRenderer;
struct PlayerContext;

// AVControl operations. The engine's interface takes the bare numbers; these name them
// on our side of it.
constexpr int kAvPlay = 1;
constexpr int kAvPause = 2;
constexpr int kAvStop = 3;

// Posted (wParam 0) by the session's background job on the open recording: its facts
// are known, and then its SHA-256 (or that it cannot be computed). Far from the
// pipeline's codes, which grow upward from 500000.
constexpr intptr_t NOTIFY_FILE_FACTS = 500020;
constexpr intptr_t NOTIFY_FILE_HASHED = 500021;

// What the session asks of the rest of the program: the snapshot folder and the
// capture command, the renderer, the sound output, the pipeline and the engine.
// PipelineServices() is the real set; tests give stand-ins. Driver thread only.
class MediaServices {
public:
    virtual ~MediaServices() = default;

    virtual int SetupSnapshotDir(std::string& dir) = 0;
    // Empty, or why no snapshot can be saved (the folder cannot be made or written).
    virtual std::string Capture(const std::string& dir, std::wstring& last_snapshot, bool active, bool paused) = 0;

    virtual VideoRenderer* CreateRenderer() = 0;
    virtual void DestroyRenderer(VideoRenderer* renderer) = 0;

    // Constructs a sound output (null when none can be constructed).
    virtual CDirectSound* NewSound() = 0;
    // CreateDSound with PCM, 1 channel, 8000 samples/s, 16000 bytes/s, block align 2,
    // 16 bits, block size 320; non-zero on success.
    virtual int CreateSound(CDirectSound* sound) = 0;
    virtual void PlaySound(CDirectSound* sound) = 0;  // Play(0, 1)
    virtual void WriteSound(CDirectSound* sound, const uint8_t* block, uint32_t bytes) = 0;
    virtual void StopSound(CDirectSound* sound) = 0;
    virtual void DeleteSound(CDirectSound* sound) = 0;

    virtual int MediaOpen() = 0;  // g_szFileNameA; sets g_pEngine
    virtual int Control(PlayerContext* engine, int operation) = 0;
    virtual int Seek(PlayerContext* engine, uint64_t offset_us) = 0;
    virtual int Close(PlayerContext* engine) = 0;
    virtual void HoldPicture() = 0;
    virtual void PresentPicture(const uint8_t* picture) = 0;
    // The stepping, speed and exact-seek controls (AVStep, AVSetSpeed, AVSeekExact,
    // AVGetTimes); a set without them answers -1.
    virtual int Step(PlayerContext*, int /*direction*/) { return -1; }
    virtual int SetSpeed(PlayerContext*, int /*num*/, int /*den*/) { return -1; }
    virtual int SeekExact(PlayerContext*, uint64_t /*offset_us*/, int /*stay_paused*/) { return -1; }
    virtual int Times(const PlayerContext*, AVTimes*) { return -1; }
};

// The real pipeline, engine, renderer, sound output and snapshots.
MediaServices& PipelineServices();

// What the session tells its driver of each notification, with Active() and Paused()
// already following it. Called on the driver's thread; every method may be left out.
class SessionListener {
public:
    virtual ~SessionListener() = default;
    virtual void OnDuration(uint32_t duration_ms) {}
    // The millisecond lParam as the window reads it (signed; not yet checked for range).
    virtual void OnPosition(int32_t position_ms) {}
    virtual void OnPlaying() {}
    // Then the session silences the sound output and keeps the picture on screen.
    virtual void OnPaused() {}
    // Then the session silences the sound output.
    virtual void OnStopped() {}
    virtual void OnFirstPicture() {}
    virtual void OnSnapshotSaved() {}
    virtual void OnReadError(int error, uint64_t offset) {}
    // The open recording's facts are known (MediaSession::Facts()); once per recording.
    virtual void OnFileFacts() {}
    // Its SHA-256 is known (hash.kind kDone, hash.hex) or cannot be computed (kFailed);
    // once per recording.
    virtual void OnFileHashed(const av::HashState& hash) {}
    // A step has ended: result 1 a picture was shown, 0 none (at the first or past the
    // last picture, or nothing to step), -1 nothing open.
    virtual void OnStepped(int direction, int result) {}
    // The playback speed is now speed (1/16..16).
    virtual void OnSpeedChanged(double speed) {}
};

// The answer to a capture command.
enum class CaptureAnswer {
    kDone,       // requested (playing), saved (paused), or nothing to do (nothing open)
    kNoPicture,  // a recording is open but no picture has been shown: nothing was asked
    kRefused,    // the snapshot folder cannot be made or written; why says so
};

class MediaSession {
public:
    explicit MediaSession(MediaServices& services = PipelineServices());
    ~MediaSession();
    MediaSession(const MediaSession&) = delete;
    MediaSession& operator=(const MediaSession&) = delete;

    void SetListener(SessionListener* listener) { m_pListener = listener; }

    // ---- start-up and shut-down, in this order ----
    // The player's snapshot folder (made by the first capture); a given dir is used
    // instead and made now. Result of the folder set-up (1 chosen, 0 none).
    int SetupSnapshotDir(const std::string& dir = {});
    const std::string& SnapshotDir() const { return m_strSnapshotDir; }
    // The renderer, then (with_sound) the sound output. False when no renderer can be
    // made: then nothing else is created.
    bool CreateOutputs(bool with_sound);
    // Makes the sound output again while none exists (the driver's 500 ms retry).
    void RetrySound();
    // The window that hears WM_PLAYER_NOTIFY, the video area and the renderer, for the
    // pipeline: published before any recording opens.
    void Publish(WindowHandle player_window, WindowHandle video_window);
    // Closes the recording, then the renderer, the held picture and the sound output,
    // and takes back what was published. Safe to call more than once.
    void ShutDown();

    // ---- the recording ----
    // The file Open opens. False (name unchanged) when the path does not fit.
    bool SetFile(const std::string& path);
    // Closes the open recording (a recording that was active is reported stopped to the
    // listener first) and opens the file. False when it cannot be played: OpenFailure()
    // says why (g_nOpenFailure).
    bool Open();
    int OpenFailure() const;
    // The play command: from pause the sound pacing starts afresh; a recording that is
    // not active (stopped, or none yet) is opened again from its start. False when that
    // open failed.
    bool Start();
    void Play();   // engine play, as it stands
    // Play again after a pause, the sound pacing afresh: also before the pause has been
    // reported (a script that resumes at once).
    void Resume();
    void Pause();
    void Stop();
    // Offset in microseconds from the recording's first timestamp. The engine's answer.
    int Seek(uint64_t offset_us);
    void Hold();   // keeps a copy of the picture on screen (g_pHeldPicture)
    void Close();  // ends the engine's threads; nothing is reported
    void SetVolume(int volume);  // 0..100
    // Saves the picture on screen (paused) or asks for the next one (playing).
    CaptureAnswer Capture(std::wstring& last_snapshot, std::string* why);
    // Draws the held picture into the video area again; false when none is held.
    bool PresentHeldPicture();

    // ---- stepping, speed and going to a place ----
    // One picture forward or back, paused (a playing recording is paused first). The
    // engine's answer, also told to the listener: 1 shown, 0 none, -1 nothing open.
    int StepForward();
    int StepBackward();
    // Clamped to 1/16..16; kept for the recordings opened later. Told to the listener
    // when it changed.
    void SetSpeed(double speed);
    // Along the ladder 1/16, 1/8, 1/4, 1/2, 1, 2, 4, 8, 16 (from a speed between two
    // rungs, to the next rung that way); SpeedReset goes back to 1.
    void SpeedUp();
    void SpeedDown();
    void SpeedReset();
    double Speed() const { return m_dSpeed; }
    // The first picture at or after offset_us; with stay_paused it is shown paused.
    int SeekExact(uint64_t offset_us, bool stay_paused);
    // ms from the picture on screen, clamped to the recording; paused stays paused.
    int SeekBy(int64_t ms);
    int GoToStart();
    int GoToLastKeyFrame();
    // Sound off and on again, the volume kept; returns whether it is muted now.
    bool ToggleMute();
    bool Muted() const;
    // The device-clock timestamp (microseconds) of the picture on screen; 0 when none.
    uint64_t ShownTimestampUs() const;

    // ---- notifications ----
    // One WM_PLAYER_NOTIFY, on the driver's thread, in the order posted.
    void HandleNotification(uintptr_t wParam, intptr_t lParam);

    bool IsOpen() const;              // an engine exists
    bool Active() const { return m_bActive; }  // playing or paused
    bool Paused() const { return m_bPaused; }
    uint64_t DurationUs() const;      // of the open recording (0 when none)
    const PlayerContext* Engine() const;
    bool SoundReady() const { return m_bSoundReady; }
    VideoRenderer* Renderer() const { return m_pRenderer; }

    // ---- the open recording's facts and fingerprint ----
    // Worked out on a background thread that starts when a recording opens and is
    // cancelled and joined when it closes. Null until known (and after Close); valid
    // until the next Open or Close.
    const av::FileFacts* Facts() const;
    // 0..1 through the SHA-256 pass (1 when done); any thread may read it.
    double HashProgress() const;
    // The 64 hex digits once computed, else empty.
    std::string HashHex() const;
    av::HashState HashState() const;
    // The information panel's text of the open recording (empty when no facts yet),
    // with a read error that playback met since the open when the walk met none.
    std::string FactsText() const;

private:
    void CreateSoundOutput();
    void WriteSilence();
    void StartFileJob();

    MediaServices& m_services;
    SessionListener* m_pListener = nullptr;
    std::string m_strSnapshotDir;
    VideoRenderer* m_pRenderer = nullptr;
    CDirectSound* m_pSound = nullptr;
    bool m_bSoundReady = false;
    bool m_bSoundPlaying = false;
    // The playback state as the notifications told it: Playing sets active and clears
    // paused; Paused sets paused; Stopped clears both.
    bool m_bActive = false;
    bool m_bPaused = false;
    double m_dSpeed = 1.0;
    std::unique_ptr<FileHashJob> m_pFileJob;  // while a recording is open
    bool m_bFactsReported = false;            // to the listener, for this job
    bool m_bHashReported = false;
    int m_nPlayReadError = 0;  // errno of a read that failed while playing this recording
    uint64_t m_nPlayReadErrorOffset = 0;
};
