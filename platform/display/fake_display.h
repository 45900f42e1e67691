// A display for tests: a window whose display objects can be told to fail at any step,
// to report lost surfaces at the next blit, or to lock with a chosen pitch, and which
// records every object, lock and blit (with a copy of what was written into the
// off-screen surface and its pitch).
//
// Threads: one thread at a time (the renderer's lock serialises its calls); the test
// reads the record when no draw runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/display/display.h"

namespace display {

// Filled into untouched off-screen memory, so a test sees which bytes were written.
constexpr uint8_t kFakeUntouched = 0xCD;

struct FakeBlit {
    Rect dst, src;
    uint32_t width = 0, height = 0;  // of the off-screen surface
    int32_t pitch = 0;
    uint32_t fourcc = 0, bit_count = 0;
    bool clipped = false;            // a clipper was attached to the primary surface
    PictureInfo info;                // the off-screen surface's at the time of the blit
    std::vector<uint8_t> memory;     // the off-screen surface at the time of the blit
};

class FakeWindow final : public Window {
public:
    explicit FakeWindow(Rect client = {0, 0, 806, 604}) : client(client) {}
    Result create_display(std::unique_ptr<Display>* out) override;
    bool client_rect(Rect* out) override;

    // ---- what the test sets -----------------------------------------------------
    Rect client;
    bool client_valid = true;
    // Result of every call of each step until changed (kOk: the step works).
    Result fail_create_display = kOk;
    Result fail_cooperative_level = kOk;
    Result fail_primary = kOk;
    Result fail_clipper = kOk;
    Result fail_clipper_window = kOk;
    Result fail_set_clipper = kOk;
    Result fail_offscreen = kOk;
    Result fail_lock = kOk;
    Result fail_restore = kOk;  // the surface stays lost
    // The next blits report "still drawing" this many times.
    int still_drawing_blits = 0;
    // The next blit reports this failure once (not a loss; see lose_surfaces).
    Result next_blit_failure = kOk;
    // Pitch of new off-screen surfaces; 0 for the surface's own row length.
    int32_t offscreen_pitch = 0;

    // A device reset: every existing surface reports lost at the next blit until it
    // has been restored.
    void lose_surfaces() { generation++; }

    // ---- what the test reads ------------------------------------------------------
    int displays_created = 0, displays_live = 0;
    int primaries_created = 0, primaries_live = 0;
    int clippers_created = 0, clippers_live = 0;
    int offscreens_created = 0, offscreens_live = 0;
    int locks = 0, unlocks = 0, blit_calls = 0, restores = 0;
    int objects_live() const { return displays_live + primaries_live + clippers_live + offscreens_live; }
    DDSURFACEDESC2 last_offscreen_desc{};
    std::vector<FakeBlit> blits;  // successful blits only
    std::vector<std::string> calls;  // the order of the calls, e.g. "create_display"

    // internal
    uint32_t generation = 0;
};

}  // namespace display
