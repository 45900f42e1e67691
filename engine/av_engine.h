// The playback engine: plays one recording for a host through four operations and
// a table of host callbacks. Each open recording is one PlayerContext with five
// threads of its own (reader, video decode, audio decode, audio output,
// presentation). The engine keeps no global state.
#pragma once

#include <cstdint>



enum PlayerState : int {
    kPlayerPlaying = 1,
    kPlayerPaused = 2,
    kPlayerStopped = 3,
};

// The picture record the engine owns, one per open recording. decodeVideo fills the
// planes and strides (Y, U, V; the fourth stays null with stride 0); the engine then
// sets timestamp to the video timestamp of the decoded frame, and the size to the one
// the last media-information frame before that frame gave (0 x 0 before the first):
// a size change in the file applies from the next frame on, not to frames already queued.
struct DecodedPicture {
    uint8_t* planes[4];
    int32_t strides[4];
    uint64_t timestamp;  // microseconds, the recording's time base
    uint32_t width_px;   // as the media-information frame says, which may differ from the decoder's
    uint32_t height_px;
    // Rows of each plane as decoded, set by decodeVideo (0: not told; such pictures are
    // not kept for stepping back).
    int32_t lines[4];
};

// Filled by the host and read once by AVCreate (the table need not outlive the call).
// Wide strings are wchar_t text; the engine writes L"malloc fail\r\n" through logText.
struct PlayerCallbacks {
    const char* fileName;                      // narrow path
    uint64_t* durationOut;                     // receives the duration in microseconds
    int (*initDecoders)();
    int (*decodeAudio)(const uint8_t* subframe, uint8_t* pcm320);
    int (*decodeVideo)(const uint8_t* data, uint32_t length, uint64_t timestamp,
                       DecodedPicture* picture);  // non-zero: a picture was placed
    int (*exitDecoders)();
    void (*onState)(int state);                // PlayerState; any engine thread
    int (*onMediaInfo)(const uint8_t* record);  // the 6-byte MediaInfo record; may be null
    int (*outputAudio)(uint8_t* pcm, uint32_t bytes, uint64_t relative_us);  // 1 = accepted
    void (*display)(DecodedPicture* picture);  // pointer valid during the call only
    int (*logText)(const char* narrow, const wchar_t* wide);
    int (*logNumbers)(const wchar_t* text, int64_t a, int64_t b, int64_t c, int64_t d);
    // May be null. Positions (microseconds since the first timestamp) that no accepted
    // sound block reports: each picture shown while the recording gives no sound, and
    // where a seek taken while paused came to rest. Presentation or audio output thread.
    void (*onPosition)(uint64_t relative_us);
    // May be null. A read of the file failed (not its end): the errno and the position at
    // which the data stopped. Playback then stops as at the end. Reader thread.
    void (*onReadError)(int error, uint64_t offset);
};

struct PlayerContext;  // opaque to the host
namespace av { struct KeyFrameIndex; }

// Opens the recording and starts playing it; null on any failure.
PlayerContext* AVCreate(const PlayerCallbacks* callbacks);
// Ends every thread, releases the decoders and the file. 1; 0 for null. No callback
// comes after it returns. A reader inside a file read that does not return within a
// bound (a stalled device or share) is left to a teardown thread of its own, which
// closes the file and frees the context once the read returns; the process may exit
// meanwhile.
int AVDestroy(PlayerContext* ctx);
// operation 1 play, 2 pause, 3 stop (blocks until the reader took it, or for a bounded
// time while the reader is inside a file read: then Stopped is reported from here and
// the reader rewinds when its read returns). 1; -1 without a file.
int AVControl(PlayerContext* ctx, int operation);
// offset in microseconds from the first timestamp. 1 when taken (or, past a bounded
// wait on a file read that has not returned, queued for the reader); -1 out of range or
// no file.
int AVSeek(PlayerContext* ctx, uint64_t offset_us);
// Exact seek: as AVSeek (the first picture at or after the offset); with stay_paused
// the state is Paused once that picture has been shown, whatever it was before.
int AVSeekExact(PlayerContext* ctx, uint64_t offset_us, int stay_paused);
// One picture forward (direction > 0) or back (< 0), paused: a playing recording is
// paused first. Back is the picture before the one shown, re-decoded from the key frame
// before it when it is not among the pictures kept. Returns once the picture has been
// handed to display: 1; 0 when there is none (before the first, past the last, a
// recording without pictures, Stopped, or no picture within a bounded wait); -1 without
// a file. Playing on afterwards starts right after the picture shown.
int AVStep(PlayerContext* ctx, int direction);
// Playback speed num/den, clamped to 1/16..16: the audio clock runs at it (sound is
// stretched by the host); every picture is decoded, and above 1x late ones are dropped
// evenly. Any state; 1, or -1 without a file or with a zero or negative ratio.
int AVSetSpeed(PlayerContext* ctx, int num, int den);
// The host's sound of a block is heard delay_us of recording time behind the next block
// it is offered (what a time stretcher and the sound output's queue hold). The audio
// clock stands that far behind each block taken, so that pictures follow what is heard;
// 0 (the default) keeps it at the block. Any thread; 1, or -1 without a context.
int AVSetSoundDelay(PlayerContext* ctx, uint32_t delay_us);
// The times a host shows or seeks by, absolute microseconds on the recording's clock.
struct AVTimes {
    uint64_t first;     // the recording's first timestamp
    uint64_t last;      // its last
    uint64_t last_key;  // the latest key frame the index holds (first when none)
    uint64_t shown;     // the picture on screen; 0 when none yet
};
// 1; -1 without a file.
int AVGetTimes(const PlayerContext* ctx, AVTimes* out);
// Contexts destroyed while their reader was inside a file read that has not returned yet.
int AVPendingTeardowns();

// A file whose index found no key frame and no timestamp holds nothing to play (a text
// file, an empty file, bytes in which the header search finds no frame). Every opener
// (the window and each pelmar-tool subcommand) decides it this one way.
bool IndexHoldsNoRecording(const av::KeyFrameIndex& index);
// The same for an open engine: 1 when its file holds a recording, 0 when not (or null).
int AVHoldsRecording(const PlayerContext* ctx);
