// The sound output: one small looping sound buffer of four blocks whose writes wait for
// the play cursor. Each WriteDataToBuf waits for the notification of a block boundary and
// overwrites the block that has just been played, so a write returns about one block's
// duration after the previous one, and that wait paces the player's whole audio path.
//
// One instance per process: the device, the buffer and the notification interface are
// class-wide. Threads: creation, Play, Stop and destruction on the window thread;
// WriteDataToBuf from the engine's audio output thread and from the window thread (the
// silent blocks), each taking its own notification. All methods give 1 or 0 and never
// throw. The platform comes from sound::backend() (SDL2 unless a test installed a fake).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sound/sound_device.h"
#include "platform/sys/sys.h"

// The caller's description of the stream: a wave format record padded to 20 bytes.
struct _AUDIO_CONFIG {
    uint16_t wFormatTag;       // 1 = PCM
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;           // 0
    uint16_t wPadding;         // 0
};
static_assert(sizeof(_AUDIO_CONFIG) == 20);

class CDirectSound {
public:
    static constexpr uint32_t kMaxNotify = 16;
    static constexpr uint32_t kStageBytes = 1280;
    // Longest wait of one write for a block to come free: a few times the 80 ms ring, so
    // a stopped or lost device lets the writer give up and be stopped.
    static constexpr uint32_t kWriteWaitMs = 500;

    CDirectSound();
    ~CDirectSound();
    CDirectSound(const CDirectSound&) = delete;
    CDirectSound& operator=(const CDirectSound&) = delete;

    // Creates the device (three attempts, 200 ms apart, while it is "allocated" or has
    // "no driver") and the looping buffer of 4 × blockSize bytes. The first call fixes
    // the format; later calls keep it. blockSize: 1..426 bytes (three blocks must fit the
    // 1280-byte staging store).
    int CreateDSound(const _AUDIO_CONFIG* format, uint32_t blockSize);
    // Starts looping playback where the play cursor stands, moved by startMs (0: stays).
    // loop is not used: playback always loops.
    void Play(int startMs, int loop);
    // The paced write. The first call after creation or Stop primes: it puts the play
    // cursor back to the start of the ring, drops the notifications of the silence
    // played so far, writes three blocks of silence with the data behind them and
    // returns 1 at once. So does a call that finds every notification pending: nobody
    // wrote for a whole turn of the ring (a pause), and the cursor stands anywhere. Every
    // other call waits (at most kWriteWaitMs) for a block to be
    // played and writes len bytes there. 0 on time-out, without a buffer, or when the
    // platform refuses (len 0 or beyond the buffer).
    int WriteDataToBuf(const void* data, uint32_t len);
    // Drains the staging store on the caller's thread until Stop.
    int WriteToBuf();
    // How long after its write a block written now is heard: the ring's other blocks, less
    // what of the one playing is gone, then what the device took past the play cursor.
    // 0 without a buffer.
    uint32_t HeardAfterUs() const;
    // Releases the buffer and the device; a later CreateDSound builds them again.
    void Stop();
    void Pause();
    void Continue();
    // Hundredths of a decibel: 0 full volume, -10000 silence. Nothing without a buffer.
    void SetMyVolume(long volume);
    // Rebuilds the buffer at factor × the first format's rates and plays on.
    int SetPlaySpeed(float factor);

    static std::atomic<uint32_t> m_dwInstances;
    static sound::Device* m_lpDirectSound;
    static sound::Buffer* m_pDsb;
    static sound::Notify* m_pDsNotify;

protected:
    int CreateSoundBuffer(const tWAVEFORMATEX* format);
    // Whole-buffer write of len bytes at the start of the buffer.
    int SetSoundData(const void* src, uint32_t len);
    // Region write, wrapping past the end of the buffer.
    int SetSoundData(uint32_t offset, const void* src, uint32_t len);
    // A RIFF wave image of imageBytes bytes: its format record and its data. Only the
    // first 1008 bytes are searched for chunks.
    int GetWaveData(const void* image, uint32_t imageBytes, const tWAVEFORMATEX** format,
                    const uint8_t** data, uint32_t* dataSize);
    // The canonical layout only ("fmt " right after "WAVE"): format at byte 20.
    int GetWaveData(const void* image, uint32_t imageBytes, const tWAVEFORMATEX** format,
                    uint32_t* headerSize);
    int IsValid() const;

    sound::PositionNotify m_aPosNotify[kMaxNotify];
    _AUDIO_CONFIG m_wfxFormat;
    float m_fPlaySpeed;
    uint32_t m_dwBytesPerSec;
    uint32_t m_dwBaseSamplesPerSec;
    uint32_t m_dwBaseAvgBytesPerSec;
    uint32_t m_dwNotifyCount;
    uint32_t m_dwBlockSize;
    std::atomic<uint32_t> m_dwStagedBytes;
    std::atomic<uint32_t> m_dwWriteOffset;
    sys::Event* m_hNotifyEvents[kMaxNotify];
    sys::TimedMutex* m_hStageMutex;
    uint8_t* m_pStage;
    std::atomic<uint32_t> m_bStop;
    std::atomic<uint32_t> m_bFirstWrite;

private:
    // m_bFirstWrite: 1 pending, 2 while one writer primes, 0 done.
    static constexpr uint32_t kFirstWritePending = 1;
    static constexpr uint32_t kFirstWriteUnderway = 2;

    uint32_t BlockBefore(int notification) const;
    // True (with the notifications cleared) when every notification is pending.
    bool RanDry();
    int Prime(const void* data, uint32_t len);
    // Primes when m_bFirstWrite still holds `from` (pending, or 0 for a ring that ran
    // dry): Prime's result; -1 when the flag held something else (another writer primes).
    int PrimeFrom(uint32_t from, const void* data, uint32_t len);
    void StartLooping();
    void CloseEvents();
    void WakeAndDrainWriters();
    static void ReleasePlatform(bool device);

    // Threads inside a notification wait or the write after it; Stop and the destructor
    // wait for them to leave before closing the events.
    std::atomic<int> m_nActiveWriters{0};
    // Play or Continue started the buffer and no Pause or Stop has stopped it since; the
    // priming restarts only a buffer that was playing. Changed on the window thread.
    std::atomic<bool> m_bPlaying{false};
};
