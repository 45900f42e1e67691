#include "audio/direct_sound.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

std::atomic<uint32_t> CDirectSound::m_dwInstances{0};
sound::Device* CDirectSound::m_lpDirectSound = nullptr;
sound::Buffer* CDirectSound::m_pDsb = nullptr;
sound::Notify* CDirectSound::m_pDsNotify = nullptr;

namespace {

using sound::Result;

constexpr uint32_t kBufferFlags = sound::kCapsCtrlVolume | sound::kCapsCtrlPositionNotify |
                                  sound::kCapsGlobalFocus | sound::kCapsGetCurrentPosition2;
constexpr int kDeviceAttempts = 3;
constexpr uint32_t kDeviceRetryMs = 200;
constexpr uint32_t kLoopWaitMs = 100;      // WriteToBuf re-checks the stop flag this often
constexpr uint32_t kStagePollMs = 10;
constexpr uint32_t kPrimeMutexMs = 20000;
constexpr uint32_t kBlockMutexMs = 2000;
constexpr uint32_t kWaveWindowEnd = 1008;  // chunks starting here or later are not searched

sys::Event* new_event() {
    try {
        return new sys::Event;
    } catch (...) {
        return nullptr;
    }
}

tWAVEFORMATEX wave_format_of(const _AUDIO_CONFIG& c) {
    tWAVEFORMATEX f;
    f.wFormatTag = c.wFormatTag;
    f.nChannels = c.nChannels;
    f.nSamplesPerSec = c.nSamplesPerSec;
    f.nAvgBytesPerSec = c.nAvgBytesPerSec;
    f.nBlockAlign = c.nBlockAlign;
    f.wBitsPerSample = c.wBitsPerSample;
    f.cbSize = c.cbSize;
    return f;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool tag_is(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Counts a writer in for its lifetime.
class WriterScope {
public:
    explicit WriterScope(std::atomic<int>& n) : n_(n) { n_.fetch_add(1, std::memory_order_acq_rel); }
    ~WriterScope() { n_.fetch_sub(1, std::memory_order_acq_rel); }
    WriterScope(const WriterScope&) = delete;
    WriterScope& operator=(const WriterScope&) = delete;

private:
    std::atomic<int>& n_;
};

}  // namespace

CDirectSound::CDirectSound()
    : m_aPosNotify{},
      m_wfxFormat{},
      m_fPlaySpeed(1.0f),
      m_dwBytesPerSec(0),
      m_dwBaseSamplesPerSec(0),
      m_dwBaseAvgBytesPerSec(0),
      m_dwNotifyCount(4),
      m_dwBlockSize(320),
      m_dwStagedBytes(0),
      m_dwWriteOffset(0),
      m_hNotifyEvents{},
      m_hStageMutex(nullptr),
      m_pStage(nullptr),
      m_bStop(0),
      m_bFirstWrite(1) {
    // The class serves one stream: a new instance starts from no device. Objects left by
    // an instance that is still alive are released, not dropped, so that nothing leaks and
    // no orphaned buffer goes on looping.
    ReleasePlatform(true);
    m_dwInstances.fetch_add(1, std::memory_order_acq_rel);
    m_pStage = new (std::nothrow) uint8_t[kStageBytes]();
    m_hStageMutex = new (std::nothrow) sys::TimedMutex;
}

CDirectSound::~CDirectSound() {
    WakeAndDrainWriters();
    delete[] m_pStage;
    m_pStage = nullptr;
    const bool last = m_dwInstances.fetch_sub(1, std::memory_order_acq_rel) == 1;
    ReleasePlatform(last);
    CloseEvents();  // an instance destroyed without Stop
    delete m_hStageMutex;
    m_hStageMutex = nullptr;
}

void CDirectSound::ReleasePlatform(bool device) {
    if (m_pDsNotify) m_pDsNotify->release();
    m_pDsNotify = nullptr;
    if (m_pDsb) m_pDsb->release();
    m_pDsb = nullptr;
    if (device) {
        if (m_lpDirectSound) m_lpDirectSound->release();
        m_lpDirectSound = nullptr;
    }
}

int CDirectSound::CreateDSound(const _AUDIO_CONFIG* format, uint32_t blockSize) {
    // Three blocks of priming silence come from the fixed staging store.
    if (!format || blockSize == 0 || blockSize > kStageBytes / 3) return 0;
    if (m_wfxFormat.nSamplesPerSec == 0) {
        m_fPlaySpeed = 1.0f;
        std::memmove(&m_wfxFormat, format, sizeof m_wfxFormat);
        m_dwBaseSamplesPerSec = m_wfxFormat.nSamplesPerSec;
        m_dwBaseAvgBytesPerSec = m_wfxFormat.nAvgBytesPerSec;
    }
    m_dwBlockSize = blockSize;
    if (m_lpDirectSound && m_pDsb) return 1;

    if (!m_lpDirectSound) {
        Result r = Result::no_driver;
        for (int attempt = 0; attempt < kDeviceAttempts; attempt++) {
            if (attempt > 0) sys::sleep_ms(kDeviceRetryMs);
            sound::Device* dev = nullptr;
            r = sound::backend().create_device(&dev);
            if (r == Result::ok) {
                m_lpDirectSound = dev;
                break;
            }
            if (r != Result::allocated && r != Result::no_driver) break;
        }
        if (r != Result::ok) return 0;
    }

    m_lpDirectSound->set_cooperative_level(nullptr, sound::kCoopNormal);  // desktop owner
    m_dwBytesPerSec = format->nAvgBytesPerSec;
    const tWAVEFORMATEX wfx = wave_format_of(m_wfxFormat);
    if (!CreateSoundBuffer(&wfx)) return 0;
    m_bStop.store(0);
    m_dwStagedBytes.store(0);
    return 1;
}

int CDirectSound::CreateSoundBuffer(const tWAVEFORMATEX* format) {
    if (!m_lpDirectSound || !format) return 0;
    sound::BufferDesc desc;
    desc.dwFlags = kBufferFlags;
    desc.dwBufferBytes = m_dwNotifyCount * m_dwBlockSize;
    desc.lpwfxFormat = format;
    sound::Buffer* buffer = nullptr;
    if (m_lpDirectSound->create_sound_buffer(desc, &buffer) != Result::ok || !buffer) {
        m_pDsb = nullptr;
        return 0;
    }
    m_pDsb = buffer;

    // A half-built buffer is given back whole: without its notifications no write could
    // ever find a free block.
    auto fail = [this] {
        ReleasePlatform(false);
        CloseEvents();
        return 0;
    };
    CloseEvents();  // left by an earlier attempt
    for (uint32_t i = 0; i < m_dwNotifyCount; i++) {
        sys::Event* ev = new_event();
        if (!ev) return fail();
        m_aPosNotify[i] = {i * m_dwBlockSize, ev};
    }
    sound::Notify* notify = nullptr;
    if (m_pDsb->query_notify(&notify) != Result::ok || !notify) return fail();
    m_pDsNotify = notify;
    if (m_pDsNotify->set_notification_positions(m_dwNotifyCount, m_aPosNotify) != Result::ok)
        return fail();
    for (uint32_t i = 0; i < m_dwNotifyCount; i++) {
        m_hNotifyEvents[i] = m_aPosNotify[i].hEventNotify;
        m_hNotifyEvents[i]->reset();
    }
    return 1;
}

uint32_t CDirectSound::BlockBefore(int notification) const {
    // Notification i: the play cursor reached block i, so block i - 1 has just been played.
    uint32_t i = static_cast<uint32_t>(notification);
    return (i == 0 ? m_dwNotifyCount - 1 : i - 1) * m_dwBlockSize;
}

int CDirectSound::WriteDataToBuf(const void* data, uint32_t len) {
    WriterScope scope(m_nActiveWriters);
    if (const int r = PrimeFrom(kFirstWritePending, data, len); r >= 0) return r;
    // A writer that comes while another primes waits for it: the events it would take
    // are the stale ones that the priming resets.
    const uint64_t since = sys::tick_ms();
    while (m_bFirstWrite.load() == kFirstWriteUnderway) {
        if (sys::tick_ms() - since > kWriteWaitMs) return 0;
        sys::sleep_ms(1);
    }
    // Events of this instance: another instance may have made the buffer.
    if (!m_pDsb || !m_hNotifyEvents[0]) return 0;
    if (RanDry()) {
        // Nobody wrote for a whole turn of the ring (a pause, a stall): the cursor stands
        // anywhere, and taking the notifications lowest first would put the blocks out of
        // the order they are heard in, one of them where the cursor plays. Primed again,
        // the ring plays silence and then the blocks in order; a writer that lost the race
        // to prime is refused and offers its block again.
        return std::max(PrimeFrom(0, data, len), 0);
    }
    int i = sys::wait_any(m_hNotifyEvents, static_cast<int>(m_dwNotifyCount), kWriteWaitMs);
    if (i < 0) {
        // Nothing was played for a long time: a lost device may be back by now.
        uint32_t play = 0, write = 0;
        if (m_pDsb->get_current_position(&play, &write) == Result::buffer_lost) m_pDsb->restore();
        return 0;
    }
    const uint32_t offset = BlockBefore(i);
    m_dwWriteOffset.store(offset);
    return SetSoundData(offset, data, len);
}

int CDirectSound::PrimeFrom(uint32_t from, const void* data, uint32_t len) {
    if (!m_bFirstWrite.compare_exchange_strong(from, kFirstWriteUnderway)) return -1;
    const int r = Prime(data, len);
    // A priming that could not write is done again by the next write.
    m_bFirstWrite.store(r ? 0 : kFirstWritePending);
    return r;
}

bool CDirectSound::RanDry() {
    // Every notification pending means the cursor has passed every block since the last
    // write. The signals are taken to look and given back when fewer are pending.
    bool taken[kMaxNotify] = {};
    uint32_t pending = 0;
    for (uint32_t i = 0; i < m_dwNotifyCount; i++) pending += (taken[i] = m_hNotifyEvents[i]->try_take());
    if (pending == m_dwNotifyCount) return true;
    for (uint32_t i = 0; i < m_dwNotifyCount; i++)
        if (taken[i]) m_hNotifyEvents[i]->set();
    return false;
}

int CDirectSound::Prime(const void* data, uint32_t len) {
    // No buffer: nothing to prime, and the write still counts as done.
    if (!m_pDsb || !m_hNotifyEvents[0]) return 1;
    const uint32_t size = m_dwNotifyCount * m_dwBlockSize;
    if (data && len > size) return 0;  // refused as any write longer than the ring
    const uint32_t bytes = data ? len : 0;
    // The buffer has looped over silence since Play, so the play cursor stands anywhere
    // and every notification may be pending. Stopped, put back to the start and with the
    // notifications cleared, the ring plays silence and then the data, and the next
    // notification frees block 0, the first block after the data.
    const bool was_playing = m_bPlaying.load();
    if (was_playing) m_pDsb->stop();
    for (uint32_t i = 0; i < m_dwNotifyCount; i++) m_hNotifyEvents[i]->reset();
    m_pDsb->set_current_position(0);
    int r = 0;
    void *p1 = nullptr, *p2 = nullptr;
    uint32_t n1 = 0, n2 = 0;
    Result lr = m_pDsb->lock(0, size, &p1, &n1, &p2, &n2, sound::kLockEntireBuffer);
    if (lr == Result::buffer_lost) {
        m_pDsb->restore();
        lr = m_pDsb->lock(0, size, &p1, &n1, &p2, &n2, sound::kLockEntireBuffer);
    }
    if (lr == Result::ok) {
        if (n1 >= size) {
            // Silence, then the data up to the end of the ring: one block of data is
            // heard 3 blocks after this write, as every later block is.
            std::memset(p1, 0, size - bytes);
            if (bytes) std::memcpy(static_cast<uint8_t*>(p1) + (size - bytes), data, bytes);
            m_dwWriteOffset.store(size - bytes);
            r = 1;
        }
        m_pDsb->unlock(p1, r ? n1 : 0, nullptr, 0);
    }
    if (was_playing) StartLooping();
    return r;
}

int CDirectSound::SetSoundData(uint32_t offset, const void* src, uint32_t len) {
    if (!m_pDsb || !src) return 0;
    void *p1 = nullptr, *p2 = nullptr;
    uint32_t n1 = 0, n2 = 0;
    Result r = m_pDsb->lock(offset, len, &p1, &n1, &p2, &n2, 0);
    if (r == Result::buffer_lost) {
        m_pDsb->restore();
        r = m_pDsb->lock(offset, len, &p1, &n1, &p2, &n2, 0);
    }
    if (r != Result::ok) return 0;
    std::memcpy(p1, src, n1);
    if (p2) std::memcpy(p2, static_cast<const uint8_t*>(src) + n1, n2);
    m_pDsb->unlock(p1, n1, p2, n2);
    return 1;
}

int CDirectSound::SetSoundData(const void* src, uint32_t len) {
    if (!src || !m_pDsb) return 0;
    void *p1 = nullptr, *p2 = nullptr;
    uint32_t n1 = 0, n2 = 0;
    Result r = m_pDsb->lock(0, len, &p1, &n1, &p2, &n2, sound::kLockEntireBuffer);
    if (r == Result::buffer_lost) {
        m_pDsb->restore();
        r = m_pDsb->lock(0, len, &p1, &n1, &p2, &n2, sound::kLockEntireBuffer);
    }
    if (r != Result::ok) return 0;
    if (len > n1) {  // more than the whole buffer
        m_pDsb->unlock(p1, 0, nullptr, 0);
        return 0;
    }
    std::memcpy(p1, src, len);
    return m_pDsb->unlock(p1, n1, nullptr, 0) == Result::ok ? 1 : 0;
}

uint32_t CDirectSound::HeardAfterUs() const {
    sound::Buffer* buffer = m_pDsb;
    const uint32_t block = m_dwBlockSize, rate = m_dwBytesPerSec;
    if (!buffer || block == 0 || rate == 0) return 0;
    uint32_t play = 0, write = 0;
    if (buffer->get_current_position(&play, &write) != sound::Result::ok) return 0;
    const uint32_t ring = 4 * block;
    const uint32_t before = 3 * block - play % block + (write + ring - play) % ring;
    return static_cast<uint32_t>(uint64_t{before} * 1000000 / rate);
}

int CDirectSound::WriteToBuf() {
    if (!sys::raise_thread_priority()) return 0;
    if (!m_pStage || !m_hStageMutex || !m_pDsb || !m_hNotifyEvents[0]) return 0;
    WriterScope scope(m_nActiveWriters);
    while (!m_bStop.load()) {
        const uint32_t block = m_dwBlockSize;
        if (m_bFirstWrite.load()) {
            while (m_dwStagedBytes.load() < 3 * block && !m_bStop.load()) sys::sleep_ms(kStagePollMs);
            if (m_bStop.load()) break;
            // A mutex that stays taken skips this turn; the loop tries again.
            if (!m_hStageMutex->lock(kPrimeMutexMs)) continue;
            SetSoundData(m_pStage, 3 * block);
            uint32_t staged = m_dwStagedBytes.load();
            std::memmove(m_pStage, m_pStage + 3 * block, staged - 3 * block);
            m_dwStagedBytes.store(staged - 3 * block);
            m_hStageMutex->unlock();
            m_bFirstWrite.store(0);
        } else {
            // Bounded slices, so that Stop is seen while no block is being played.
            int i = sys::wait_any(m_hNotifyEvents, static_cast<int>(m_dwNotifyCount), kLoopWaitMs);
            if (i < 0) continue;
            while (m_dwStagedBytes.load() < block && !m_bStop.load()) sys::sleep_ms(kStagePollMs);
            if (m_bStop.load()) break;
            // Time-out: this block is not refilled and plays its old content again.
            if (!m_hStageMutex->lock(kBlockMutexMs)) continue;
            const uint32_t offset = BlockBefore(i);
            m_dwWriteOffset.store(offset);
            SetSoundData(offset, m_pStage, block);
            uint32_t staged = m_dwStagedBytes.load();
            std::memmove(m_pStage, m_pStage + block, staged - block);
            m_dwStagedBytes.store(staged - block);
            m_hStageMutex->unlock();
        }
    }
    return 1;
}

void CDirectSound::Play(int startMs, int /*loop*/) {
    if (!m_lpDirectSound || !m_pDsb) return;
    uint32_t play = 0, write = 0;
    m_pDsb->get_current_position(&play, &write);
    if (startMs != 0) {
        // Relative move, in whole sample frames, wrapped into the buffer.
        const int64_t size = int64_t(m_dwNotifyCount) * m_dwBlockSize;
        const int64_t align = m_wfxFormat.nBlockAlign ? m_wfxFormat.nBlockAlign : 1;
        int64_t bytes = int64_t(startMs) * m_dwBytesPerSec / 1000;
        bytes -= bytes % align;
        int64_t target = ((int64_t(play) + bytes) % size + size) % size;
        target -= target % align;
        m_pDsb->set_current_position(static_cast<uint32_t>(target));
    }
    StartLooping();
}

void CDirectSound::StartLooping() {
    m_bPlaying.store(true);
    if (m_pDsb->play(sound::kPlayLooping) == Result::buffer_lost) {
        SetSoundData(m_pStage, m_dwBlockSize);  // restores the buffer on the way
        m_pDsb->play(sound::kPlayLooping);
    }
}

void CDirectSound::Pause() {
    m_bPlaying.store(false);
    if (m_lpDirectSound && m_pDsb) m_pDsb->stop();
}

void CDirectSound::Continue() {
    if (!m_lpDirectSound || !m_pDsb) return;
    // Resumes at the paused play cursor, which stays where it is.
    uint32_t play = 0, write = 0;
    m_pDsb->get_current_position(&play, &write);
    StartLooping();
}

void CDirectSound::Stop() {
    m_bStop.store(1);
    m_bPlaying.store(false);
    if (m_lpDirectSound && m_pDsb) m_pDsb->stop();
    WakeAndDrainWriters();
    CloseEvents();
    ReleasePlatform(true);
    m_bFirstWrite.store(1);
    m_dwStagedBytes.store(0);
}

void CDirectSound::WakeAndDrainWriters() {
    // Writers' waits are bounded, so this ends; the signals only make it quick.
    while (m_nActiveWriters.load(std::memory_order_acquire) > 0) {
        for (uint32_t i = 0; i < m_dwNotifyCount; i++)
            if (m_hNotifyEvents[i]) m_hNotifyEvents[i]->set();
        sys::sleep_ms(1);
    }
}

void CDirectSound::CloseEvents() {
    for (uint32_t i = 0; i < kMaxNotify; i++) {
        sys::Event* ev = m_aPosNotify[i].hEventNotify;
        if (ev) {
            ev->reset();
            delete ev;
        }
        m_aPosNotify[i] = {0, nullptr};
        m_hNotifyEvents[i] = nullptr;
    }
}

void CDirectSound::SetMyVolume(long volume) {
    if (m_pDsb) m_pDsb->set_volume(volume);
}

int CDirectSound::SetPlaySpeed(float factor) {
    // Rates that are not positive or do not fit the record are refused before anything
    // is released.
    if (!std::isfinite(factor) || !(factor > 0.0f)) return 0;
    const float samples = static_cast<float>(m_dwBaseSamplesPerSec) * factor;
    const float bytes = static_cast<float>(m_dwBaseAvgBytesPerSec) * factor;
    if (!(samples >= 1.0f && samples < 4294967296.0f && bytes >= 1.0f && bytes < 4294967296.0f))
        return 0;
    m_fPlaySpeed = factor;
    m_wfxFormat.nSamplesPerSec = static_cast<uint32_t>(samples);
    m_wfxFormat.nAvgBytesPerSec = static_cast<uint32_t>(bytes);
    Stop();
    if (!CreateDSound(&m_wfxFormat, m_dwBlockSize)) return 0;
    Play(0, 1);
    return 1;
}

int CDirectSound::IsValid() const { return m_lpDirectSound && m_pDsb ? 1 : 0; }

int CDirectSound::GetWaveData(const void* image, uint32_t imageBytes, const tWAVEFORMATEX** format,
                              const uint8_t** data, uint32_t* dataSize) {
    if (format) *format = nullptr;
    if (data) *data = nullptr;
    if (dataSize) *dataSize = 0;
    if (!image || !format || !data || !dataSize || imageBytes < 12) return 0;
    const auto* p = static_cast<const uint8_t*>(image);
    if (!tag_is(p, "RIFF") || !tag_is(p + 8, "WAVE")) return 0;
    // Found so far; handed out only on success.
    const tWAVEFORMATEX* f = nullptr;
    const uint8_t* d = nullptr;
    uint32_t n = 0;
    auto found = [&] {
        *format = f;
        *data = d;
        *dataSize = n;
        return 1;
    };
    uint64_t pos = 12;
    while (pos < kWaveWindowEnd && pos + 8 <= imageBytes) {
        const uint8_t* chunk = p + pos;
        const uint32_t len = le32(chunk + 4);
        const uint64_t body = pos + 8;
        if (tag_is(chunk, "fmt ")) {
            if (!f) {
                // The whole record must lie in the image, even for a 14- or 16-byte chunk,
                // so that a caller may read every field of it.
                if (len < 14 || body + std::max<uint64_t>(len, sizeof(tWAVEFORMATEX)) > imageBytes)
                    return 0;
                f = reinterpret_cast<const tWAVEFORMATEX*>(p + body);
                if (d && n) return found();
            }
        } else if (tag_is(chunk, "data")) {
            // A data chunk that claims more than the image holds is cut to what is there.
            d = p + body;
            n = static_cast<uint32_t>(std::min<uint64_t>(len, imageBytes - body));
            if (f) return found();
        }
        pos = body + len + (len & 1);
    }
    return 0;
}

int CDirectSound::GetWaveData(const void* image, uint32_t imageBytes, const tWAVEFORMATEX** format,
                              uint32_t* headerSize) {
    if (format) *format = nullptr;
    if (headerSize) *headerSize = 0;
    if (!image || !format || !headerSize || imageBytes < 20) return 0;
    const auto* p = static_cast<const uint8_t*>(image);
    if (!tag_is(p, "RIFF") || !tag_is(p + 8, "WAVE") || !tag_is(p + 12, "fmt ")) return 0;
    const uint32_t len = le32(p + 16);
    if (len < 14 || 20 + std::max<uint64_t>(len, sizeof(tWAVEFORMATEX)) > imageBytes) return 0;
    *format = reinterpret_cast<const tWAVEFORMATEX*>(p + 20);
    *headerSize = 20;
    return 1;
}
