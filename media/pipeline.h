// The application's side of the playback engine: opens recordings for the window,
// and supplies the callbacks through which the engine's threads decode, play sound,
// show pictures and report state. The window configures it through the shared
// player state (media/player_state.h) and hears back through WM_PLAYER_NOTIFY.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/av_engine.h"

struct H264Decoder;

// ---- pipeline state (process-wide) -------------------------------------------------

extern std::atomic<uint64_t> g_nPacingTimeMs;     // audio output thread only
extern std::atomic<int> g_bStopped;               // engine reported Stopped; blocks and pictures refused
extern H264Decoder* g_pDecoder;                   // set up and released inside AVCreate/AVDestroy
extern void* g_pAmrState;
extern std::atomic<int> g_bFirstPictureShown;

// Size of the picture last decoded (the decoder's own size, which may differ from what
// a media-information frame claims).
extern int g_nDecodedWidth, g_nDecodedHeight;

// ---- operations for the window -----------------------------------------------------

// Opens g_szFileNameA through AVCreate; 1 on success (g_pEngine set, NOTIFY_DURATION
// posted), 0 on failure, with the reason in g_nOpenFailure: the file cannot be opened,
// or holds no recording (then it has been closed again and nothing was posted).
int MediaOpen();
// Puts the picture shown last into g_pHeldPicture (allocated on first use): a copy of
// the display buffer, or, when the display buffer was left out for it, read back from
// the renderer, which kept its own copy of it.
void MediaHoldPicture();
// Hands a planar Y, U, V picture of g_nPictureWidth x g_nPictureHeight to the renderer.
void MediaPresentPicture(const uint8_t* picture);

// ---- callbacks given to the engine -------------------------------------------------

int MediaInitDecoders();
int MediaExitDecoders();
int MediaDecodeAudio(const uint8_t* subframe, uint8_t* pcm320);
int MediaDecodeVideo(const uint8_t* data, uint32_t length, uint64_t timestamp, DecodedPicture* picture);
void MediaOnState(int state);
int MediaOnMediaInfo(const uint8_t* record);
int MediaOutputAudio(uint8_t* pcm, uint32_t bytes, uint64_t relative_us);
void MediaDisplay(DecodedPicture* picture);
// A position that no accepted sound block reports (pictures of a recording without
// sound, the resting point of a seek while paused): posted like the sound's.
void MediaOnPosition(uint64_t relative_us);
// A read of the recording failed (not its end): kept in g_nReadError and
// g_nReadErrorOffset and posted as NOTIFY_READ_ERROR.
void MediaOnReadError(int error, uint64_t offset);

// ---- observation hooks for tools and tests ------------------------------------------
// Called on the engine's threads; keep them cheap and never block in them.
struct MediaObserver {
    // Every picture shown, as w x h I420 in the display buffer; i420 is null when
    // wantsPixels said no.
    void (*onPresent)(void* user, const uint8_t* i420, int width, int height, uint64_t timestamp) = nullptr;
    // Whether onPresent needs the pixels of the picture about to be shown: reading them
    // back from the renderer costs a picture's copy. Null: always.
    bool (*wantsPixels)(void* user) = nullptr;
    // Every offer of a block (the engine set its audio clock to it just before).
    void (*onOffer)(void* user, uint64_t relative_us) = nullptr;
    // Every block accepted for output, after volume scaling; relative_us is the recording
    // time of its first sample (away from 1x: as it comes out of the stretcher, behind
    // the block offered by the stretcher's delay).
    void (*onAudio)(void* user, const uint8_t* pcm, uint32_t bytes, uint64_t relative_us) = nullptr;
    void* user = nullptr;
};
// Set while no recording is open; null removes it.
void MediaSetObserver(const MediaObserver* observer);
