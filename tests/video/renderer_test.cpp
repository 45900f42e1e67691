// The renderer's states and failure handling over the fake display.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/fake_display.h"
#include "video/renderer.h"

namespace {

using display::FakeWindow;

// Lets a unique_ptr end the renderer through RendererDestroy, even when a failed ASSERT leaves the
// test early. The tests declare their windows before this pointer; locals are destroyed in reverse
// order, so the renderer releases its display objects while the windows that count them still
// exist.
struct RendererDeleter {
    void operator()(VideoRenderer* r) const { RendererDestroy(r); }
};
using RendererPtr = std::unique_ptr<VideoRenderer, RendererDeleter>;

// An I420 picture whose bytes tell plane and position apart.
struct I420 {
    uint32_t w, h;
    std::vector<uint8_t> data;
    // The planes lie back to back: 352x288 takes 101376 luma bytes plus two chroma planes of
    // 25344, 152064 in total. Bytes are i * 7 + seed modulo 256, so two pictures of the same size
    // with different seeds differ at every index.
    I420(uint32_t w, uint32_t h, uint8_t seed = 0) : w(w), h(h), data(w * h + 2 * (w / 2) * (h / 2)) {
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + seed);
    }
    // The view points into data, so the I420 must outlive it. The type is only a label here: the
    // planes are handed over as Y, U, V whatever it says. U starts at w * h and V a quarter of w *
    // h later (101376 and 126720 for 352x288), which matches the buffer for even sizes.
    SourcePicture picture(uint32_t type = 0) const {
        return {type, w, h, {data.data(), data.data() + w * h, data.data() + w * h + (w * h) / 4}};
    }
};

// Counts creations rather than live objects, so a release followed by a new set-up shows here even
// though objects_live() is back at 4. One full set-up adds 4.
int created(const FakeWindow& f) {
    return f.displays_created + f.primaries_created + f.clippers_created + f.offscreens_created;
}

// The first draw must build the four display objects in a fixed order and then do lock, unlock,
// blt; a second draw with the same parameters may only repeat those last three.
TEST(Renderer, FirstDrawSetsUpAndLaterDrawsReuse) {
    FakeWindow win({0, 0, 806, 604});
    RendererPtr r(RendererCreate());
    ASSERT_TRUE(r);
    I420 pic(352, 288);
    SourcePicture sp = pic.picture();

    EXPECT_EQ(RendererDraw(r.get(), &sp, &win), 0);
    const std::vector<std::string> setup = {
        "create_display", "set_cooperative_level", "create_primary", "create_clipper",
        "clipper_set_window", "set_clipper", "create_offscreen", "lock", "unlock", "blt"};
    // The whole list is compared, so an extra call fails as well as a missing or reordered one.
    EXPECT_EQ(win.calls, setup);
    EXPECT_EQ(win.last_offscreen_desc.ddpfPixelFormat.dwFourCC, display::kFourccYV12);
    EXPECT_EQ(win.last_offscreen_desc.dwWidth, 352u);
    EXPECT_EQ(win.last_offscreen_desc.dwHeight, 288u);
    EXPECT_EQ(win.displays_live, 1);
    EXPECT_EQ(win.primaries_live, 1);
    EXPECT_EQ(win.clippers_live, 1);
    EXPECT_EQ(win.offscreens_live, 1);

    EXPECT_EQ(RendererDraw(r.get(), &sp, &win), 0);
    // Still the four objects of the first draw: unchanged type, size and window trigger no set-up.
    EXPECT_EQ(created(win), 4);
    ASSERT_EQ(win.blits.size(), 2u);
    const display::FakeBlit& b = win.blits.back();
    EXPECT_EQ(b.src.left, 0);
    EXPECT_EQ(b.src.top, 0);
    EXPECT_EQ(b.src.right, 352);
    EXPECT_EQ(b.src.bottom, 288);
    EXPECT_EQ(b.dst.right, 806);
    EXPECT_EQ(b.dst.bottom, 604);
    EXPECT_TRUE(b.clipped);
    // The surface got luma rows, then V, then U.
    EXPECT_EQ(b.memory[0], pic.data[0]);
    // No pitch is set on the fake here, and the indexes take it to equal the width, so the last
    // luma byte is at 287 * 352 + 351 = 101375 in both surface and source.
    EXPECT_EQ(b.memory[287 * 352 + 351], pic.data[287 * 352 + 351]);
    EXPECT_EQ(b.memory[288 * 352], pic.data[352 * 288 + 176 * 144]);
    // Chroma rows step by half the pitch, 176, so 144 of them take 25344 bytes and the second
    // chroma plane starts at 101376 + 25344 = 126720.
    EXPECT_EQ(b.memory[288 * 352 + 176 * 144], pic.data[352 * 288]);
    // One lock per draw, each matched by an unlock before the blit.
    EXPECT_EQ(win.locks, 2);
    EXPECT_EQ(win.unlocks, 2);
}

TEST(Renderer, CopiesThroughTheReportedPitch) {
    FakeWindow win;
    RendererPtr r(RendererCreate());
    // Must be set before the first draw, because that draw creates the off-screen surface.
    win.offscreen_pitch = 384;
    I420 pic(352, 288);
    SourcePicture sp = pic.picture();
    ASSERT_EQ(RendererDraw(r.get(), &sp, &win), 0);
    ASSERT_EQ(win.blits.size(), 1u);
    const auto& m = win.blits[0].memory;
    EXPECT_EQ(win.blits[0].pitch, 384);
    EXPECT_EQ(m[384], pic.data[352]);                // row 1 at the pitch
    EXPECT_EQ(m[352], display::kFakeUntouched);      // beyond the row: untouched
    // Luma ends at 288 * 384 = 110592 and chroma rows step by 384 / 2 = 192, while the source row
    // is 176 bytes long. A copy that used the width as its step would put this byte elsewhere.
    EXPECT_EQ(m[288 * 384 + 192], pic.data[352 * 288 + 176 * 144 + 176]);  // V row 1
}

// Type, width, height and window are varied one at a time, so each is shown to trigger a release
// and a new set-up by itself. Every such change rebuilds the display, not just the off-screen
// surface.
TEST(Renderer, ChangedParametersReleaseEverythingAndSetUpAgain) {
    FakeWindow win, other;
    RendererPtr r(RendererCreate());
    I420 a(352, 288), b(354, 288), c(354, 290);
    SourcePicture sa = a.picture(), sb = b.picture(), sc = c.picture(), sd = c.picture(1);
    ASSERT_EQ(RendererDraw(r.get(), &sa, &win), 0);
    ASSERT_EQ(win.displays_created, 1);

    EXPECT_EQ(RendererDraw(r.get(), &sb, &win), 0);  // width
    EXPECT_EQ(win.displays_created, 2);
    EXPECT_EQ(win.offscreens_created, 2);
    // Two sets have been created but four objects live, so the first set was released.
    EXPECT_EQ(win.objects_live(), 4);
    EXPECT_EQ(RendererDraw(r.get(), &sc, &win), 0);  // height
    EXPECT_EQ(win.displays_created, 3);
    EXPECT_EQ(RendererDraw(r.get(), &sd, &win), 0);  // type
    EXPECT_EQ(win.displays_created, 4);
    EXPECT_EQ(win.last_offscreen_desc.ddpfPixelFormat.dwFourCC, display::kFourccI420);
    EXPECT_EQ(win.objects_live(), 4);

    EXPECT_EQ(RendererDraw(r.get(), &sd, &other), 0);  // window
    // The old window must be emptied by the draw that moves to the new one; nothing later would
    // refer to it.
    EXPECT_EQ(win.objects_live(), 0);
    EXPECT_EQ(other.objects_live(), 4);
    EXPECT_EQ(r->window, &other);

    // No window: everything goes and the draw fails.
    EXPECT_EQ(RendererDraw(r.get(), &sd, nullptr), kRendererFailed);
    EXPECT_EQ(other.objects_live(), 0);
    EXPECT_EQ(r->window, nullptr);
}

// A type that has no surface description counts as a parameter change like any other: it costs the
// renderer its working set-up, and repeating it fails without a new attempt. 0xFFFFFFFF covers a
// value far beyond the known types.
TEST(Renderer, TypesWithoutSurfaceFailAndKeepFailing) {
    for (uint32_t type : {6u, 13u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        FakeWindow win;
        RendererPtr r(RendererCreate());
        I420 pic(352, 288);
        SourcePicture good = pic.picture(0), bad = pic.picture(type);
        ASSERT_EQ(RendererDraw(r.get(), &good, &win), 0);
        EXPECT_EQ(RendererDraw(r.get(), &bad, &win), kRendererFailed);
        EXPECT_EQ(win.objects_live(), 0);  // the change released what the good one had
        const int before = created(win);
        EXPECT_EQ(RendererDraw(r.get(), &bad, &win), kRendererFailed);
        EXPECT_EQ(created(win), before);
        // The rejected type is remembered as the last one seen, which is why the second draw finds
        // no change and creates nothing.
        EXPECT_EQ(r->last_type, type);
    }
}

// Makes each set-up call fail in turn. A failure part way must release what was already made: when
// the off-screen surface fails, for example, the display, primary and clipper exist by then.
TEST(Renderer, FailedSetUpLeavesNothingAndWaitsForAChange) {
    struct Step {
        const char* name;
        display::Result FakeWindow::*field;
        bool draw_fails;
    };
    // Each step names the FakeWindow member that injects its failure, so one loop body serves all
    // of them through a pointer to member.
    const Step steps[] = {
        {"display", &FakeWindow::fail_create_display, true},
        {"cooperative level", &FakeWindow::fail_cooperative_level, true},
        {"primary", &FakeWindow::fail_primary, true},
        {"clipper", &FakeWindow::fail_clipper, true},
        {"clipper window", &FakeWindow::fail_clipper_window, true},
        {"offscreen", &FakeWindow::fail_offscreen, true},
        {"attach clipper", &FakeWindow::fail_set_clipper, false},  // its result is ignored
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        FakeWindow win;
        RendererPtr r(RendererCreate());
        win.*s.field = display::kErrOutOfMemory;
        I420 a(352, 288), b(176, 144);
        SourcePicture sa = a.picture(), sb = b.picture();
        EXPECT_EQ(RendererDraw(r.get(), &sa, &win), s.draw_fails ? kRendererFailed : 0);
        // A draw that succeeded despite the failure has a complete set-up, so the checks below for
        // an emptied renderer do not apply.
        if (!s.draw_fails) continue;
        EXPECT_EQ(win.objects_live(), 0);
        EXPECT_EQ(r->window, nullptr);
        // The null copy routine and window mark the renderer as not ready; later draws with the
        // same parameters must fail on that state.
        EXPECT_EQ(r->copy_routine, nullptr);
        const size_t calls = win.calls.size();
        win.*s.field = display::kOk;  // the display could now, but the same size is not retried
        EXPECT_EQ(RendererDraw(r.get(), &sa, &win), kRendererFailed);
        // An equal call count means the display was not touched at all, not merely that creation
        // was skipped.
        EXPECT_EQ(win.calls.size(), calls);
        EXPECT_EQ(RendererDraw(r.get(), &sb, &win), 0);  // another size tries again
        EXPECT_EQ(win.objects_live(), 4);
    }
}

// A fresh renderer's remembered parameters are zeros and a null window, so this draw looks
// unchanged and no set-up runs. It must still fail rather than take "unchanged" for "ready".
TEST(Renderer, AllZeroFirstDrawMatchesTheInitialParameters) {
    FakeWindow win;
    RendererPtr r(RendererCreate());
    SourcePicture zero{0, 0, 0, {nullptr, nullptr, nullptr}};
    EXPECT_EQ(RendererDraw(r.get(), &zero, nullptr), kRendererFailed);
    EXPECT_EQ(RendererDraw(r.get(), &zero, nullptr), kRendererFailed);
    EXPECT_EQ(r->display_object, nullptr);
    EXPECT_EQ(r->last_window, nullptr);
    // A zero-sized picture on a real window sets up nothing usable either.
    EXPECT_EQ(RendererDraw(r.get(), &zero, &win), kRendererFailed);
    // The real window differs from the remembered null one, so this draw does count as a change,
    // yet it must leave no objects behind.
    EXPECT_EQ(win.objects_live(), 0);
}

// Loss is noticed at the blit: the picture has already been copied when blt reports it. The
// renderer then restores both surfaces, returns 0 and leaves the next picture to be shown.
TEST(Renderer, LostSurfacesAreRestoredAndThatPictureDropped) {
    FakeWindow win;
    RendererPtr r(RendererCreate());
    I420 a(64, 48, 1), b(64, 48, 2), c(64, 48, 3);
    SourcePicture sa = a.picture(), sb = b.picture(), sc = c.picture();
    ASSERT_EQ(RendererDraw(r.get(), &sa, &win), 0);
    win.lose_surfaces();
    win.calls.clear();
    EXPECT_EQ(RendererDraw(r.get(), &sb, &win), 0);
    const std::vector<std::string> want = {"lock", "unlock", "blt", "restore_primary",
                                           "restore_offscreen"};
    EXPECT_EQ(win.calls, want);
    EXPECT_EQ(win.blits.size(), 1u);  // b was not shown
    EXPECT_EQ(RendererDraw(r.get(), &sc, &win), 0);
    ASSERT_EQ(win.blits.size(), 2u);
    // Byte 5 is 5 * 7 + seed, so 38 for c against 37 for the dropped b: the surface was written
    // afresh after the restore.
    EXPECT_EQ(win.blits[1].memory[5], c.data[5]);
    EXPECT_EQ(win.displays_created, 1);  // restored, not made again

    // While a restore fails the surfaces stay lost: every draw drops its picture and
    // tries again, and nothing is made anew.
    win.lose_surfaces();
    win.fail_restore = display::kErrGeneric;
    EXPECT_EQ(RendererDraw(r.get(), &sa, &win), 0);
    EXPECT_EQ(RendererDraw(r.get(), &sb, &win), 0);
    EXPECT_EQ(win.blits.size(), 2u);
    // Two restores from the first loss plus two for each of the two failing draws: 2 + 4 = 6. A
    // failed restore of the primary therefore does not skip the off-screen one.
    EXPECT_EQ(win.restores, 6);
    win.fail_restore = display::kOk;
    EXPECT_EQ(RendererDraw(r.get(), &sa, &win), 0);  // restored, dropped
    EXPECT_EQ(RendererDraw(r.get(), &sc, &win), 0);
    EXPECT_EQ(win.blits.size(), 3u);
    EXPECT_EQ(win.displays_created, 1);
}

// Failures after set-up never cost the display objects. Only a failed lock makes the draw itself
// fail; trouble at the blit drops the picture and still returns 0.
TEST(Renderer, LockAndBlitFailures) {
    FakeWindow win;
    RendererPtr r(RendererCreate());
    I420 a(64, 48, 1), b(64, 48, 2);
    SourcePicture sa = a.picture(), sb = b.picture();
    ASSERT_EQ(RendererDraw(r.get(), &sa, &win), 0);

    win.fail_lock = display::kErrGeneric;  // the objects stay; the next picture tries again
    EXPECT_EQ(RendererDraw(r.get(), &sb, &win), kRendererFailed);
    EXPECT_EQ(win.objects_live(), 4);
    win.fail_lock = display::kOk;
    EXPECT_EQ(RendererDraw(r.get(), &sb, &win), 0);
    EXPECT_EQ(win.blits.size(), 2u);

    // The retries happen inside one draw, so a single new blit is recorded.
    win.still_drawing_blits = 2;  // blitted again until it goes
    EXPECT_EQ(RendererDraw(r.get(), &sa, &win), 0);
    EXPECT_EQ(win.blits.size(), 3u);

    win.still_drawing_blits = 1000000;  // never goes: dropped, not spun on for ever
    EXPECT_EQ(RendererDraw(r.get(), &sa, &win), 0);
    EXPECT_EQ(win.blits.size(), 3u);
    // Cleared so that leftover busy results cannot hide the failure injected next.
    win.still_drawing_blits = 0;

    win.next_blit_failure = display::kErrGeneric;  // other blit failures are ignored
    EXPECT_EQ(RendererDraw(r.get(), &sa, &win), 0);
    EXPECT_EQ(win.objects_live(), 4);

    win.client_valid = false;  // no area (e.g. minimised): dropped
    // blit_calls counts attempts, whereas blits holds those that succeeded; comparing attempts
    // shows that no blit was even tried.
    const int blit_calls = win.blit_calls;
    EXPECT_EQ(RendererDraw(r.get(), &sa, &win), 0);
    EXPECT_EQ(win.blit_calls, blit_calls);
}

// The client rectangle is read again at each draw instead of being kept from set-up. The first
// window does not start at 0,0, so a destination that lost the offset would show.
TEST(Renderer, ResizedWindowIsFollowedAtOnce) {
    FakeWindow win({137, 35, 943, 639});
    RendererPtr r(RendererCreate());
    I420 a(352, 288);
    SourcePicture sa = a.picture();
    ASSERT_EQ(RendererDraw(r.get(), &sa, &win), 0);
    EXPECT_EQ(win.blits[0].dst.left, 137);
    EXPECT_EQ(win.blits[0].dst.bottom, 639);
    win.client = {10, 20, 1290, 740};
    ASSERT_EQ(RendererDraw(r.get(), &sa, &win), 0);
    const display::Rect& d = win.blits[1].dst;
    EXPECT_EQ(d.left, 10);
    EXPECT_EQ(d.top, 20);
    EXPECT_EQ(d.right, 1290);
    EXPECT_EQ(d.bottom, 740);
    EXPECT_EQ(win.displays_created, 1);  // a resize is not a change of window
}

// Uses a raw pointer because destruction itself is under test: RendererDestroy must release the
// four objects, and must accept null.
TEST(Renderer, NullArgumentsAndDestroy) {
    FakeWindow win;
    I420 a(64, 48);
    SourcePicture sa = a.picture();
    EXPECT_EQ(RendererDraw(nullptr, &sa, &win), kRendererFailed);
    VideoRenderer* r = RendererCreate();
    EXPECT_EQ(RendererDraw(r, nullptr, &win), kRendererFailed);
    ASSERT_EQ(RendererDraw(r, &sa, &win), 0);
    EXPECT_EQ(win.objects_live(), 4);
    RendererDestroy(r);
    EXPECT_EQ(win.objects_live(), 0);
    RendererDestroy(nullptr);
}

TEST(Renderer, RandomSequencesFollowTheModel) {
    // A random walk over parameters and injected failures, against a small model of the
    // renderer's states: set-up only on a change, nothing retried, results 0 or 1359.
    FakeWindow wa, wb;
    // The null entry lets the walk lose its window and later gain one again.
    FakeWindow* windows[3] = {&wa, &wb, nullptr};
    RendererPtr r(RendererCreate());
    const uint32_t types[] = {0, 1, 2, 5, 6, 7, 8, 10, 12, 13};
    const uint32_t sizes[] = {0, 2, 3, 16};
    // 16 * 16 * 4 = 1024 bytes hold the largest picture of the walk, 16x16 at four bytes a pixel,
    // so the three plane pointers can share the buffer.
    std::vector<uint8_t> planes(16 * 16 * 4, 0x5A);
    uint32_t seed = 12345;
    // A fixed seed makes each run identical, so the traced step number is enough to find a failure
    // again. The upper bits are used because the low bits of such a generator repeat after short
    // cycles.
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    // The model.
    uint32_t m_type = 0, m_w = 0, m_h = 0;
    FakeWindow* m_win = nullptr;
    bool m_ready = false;
    for (int step = 0; step < 3000; step++) {
        SCOPED_TRACE(step);
        // Starts from the parameters of the previous step, so the default branch, two values in
        // six, gives an unchanged picture and exercises reuse.
        SourcePicture pic{m_type, m_w, m_h, {planes.data(), planes.data(), planes.data()}};
        switch (next(6)) {
        case 0: pic.type = types[next(10)]; break;
        case 1: pic.width = sizes[next(4)]; break;
        case 2: pic.height = sizes[next(4)]; break;
        case 3: pic.type = types[next(10)], pic.width = sizes[next(4)], pic.height = sizes[next(4)]; break;
        default: break;
        }
        FakeWindow* win = next(8) == 0 ? windows[next(3)] : m_win;
        for (FakeWindow* w : {&wa, &wb}) {
            // Failures are drawn anew for both windows at each step, but the off-screen one
            // matters only when this step changes a parameter. Lost surfaces need no place in the
            // model, since such a draw still returns 0.
            w->fail_offscreen = next(6) == 0 ? display::kErrOutOfMemory : display::kOk;
            w->fail_lock = next(10) == 0 ? display::kErrGeneric : display::kOk;
            if (next(10) == 0) w->lose_surfaces();
        }
        const bool changed = pic.type != m_type || pic.width != m_w || pic.height != m_h || win != m_win;
        if (changed) {
            // Readiness is decided only on a change. A failed set-up thus stays failed until a
            // parameter differs, even if the injected failure has gone by the next step.
            m_ready = win && pixel_type_has_surface(pic.type) && pic.width && pic.height &&
                      win->fail_offscreen == display::kOk;
            m_type = pic.type, m_w = pic.width, m_h = pic.height, m_win = win;
        }
        const int created_before = created(wa) + created(wb);
        // Taken after the model has moved to the new window, so the count belongs to the window
        // that this draw uses.
        const size_t blits_before = m_win ? m_win->blits.size() : 0;
        // m_ready implies a non-null m_win, so the dereference is reached only with a window. A
        // failed lock spoils this draw alone and leaves m_ready as it is.
        const int32_t want = m_ready && m_win->fail_lock == display::kOk ? 0 : kRendererFailed;

        EXPECT_EQ(RendererDraw(r.get(), &pic, win), want);
        if (!changed) {
            EXPECT_EQ(created(wa) + created(wb), created_before);
        }
        // The sum over both windows also catches objects left on the window just abandoned.
        EXPECT_EQ(wa.objects_live() + wb.objects_live(), m_ready ? 4 : 0);
        EXPECT_EQ(r->copy_routine != nullptr, m_ready);
        if (m_win && want == 0) {
            // At most one more, not exactly one, because a lost surface drops the picture while
            // the draw returns 0.
            EXPECT_LE(m_win->blits.size(), blits_before + 1);
        }
        // Once model and renderer disagree, the later steps would only repeat the same mismatch.
        if (HasFailure()) break;
    }
}

// Presenting needs surfaces from an earlier draw. Without them the result is kRendererInvalidArg,
// and releasing an empty renderer must not change that.
TEST(Renderer, PresentWithoutSurfacesIsInvalid) {
    RendererPtr r(RendererCreate());
    EXPECT_EQ(RendererPresent(r.get(), PlaneView{}), kRendererInvalidArg);
    RendererRelease(r.get());  // nothing to release: tolerated
    EXPECT_EQ(RendererPresent(r.get(), PlaneView{}), kRendererInvalidArg);
}

}  // namespace

namespace {

// Returns an empty vector when the read is refused, which no real picture here can equal. The size
// comes from like; the 0xEE fill makes bytes that were never written differ from the expected
// ones.
std::vector<uint8_t> read_back(VideoRenderer* r, uint64_t serial, const I420& like) {
    std::vector<uint8_t> out(like.data.size(), 0xEE);
    if (!RendererReadBack(r, serial, out.data(), like.w, like.h)) return {};
    return out;
}

}  // namespace

// A picture drawn as kept is read back byte for byte from the surface (both planar
// orders, through a pitch wider than the rows), and a draw of another picture in the
// meantime (the window re-presenting its held picture) saves it first.
TEST(RendererKept, ReadsBackThePictureEvenAfterOtherDrawsWroteOverTheSurface) {
    for (uint32_t type : {0u, 1u}) {
        FakeWindow win;
        win.offscreen_pitch = 384;
        RendererPtr r(RendererCreate());
        const I420 shown(352, 288, 1), held(352, 288, 99), next(352, 288, 42);
        SourcePicture sp = shown.picture(type);
        bool kept = false;
        EXPECT_EQ(RendererDrawKept(r.get(), &sp, &win, 7, &kept), 0);
        EXPECT_TRUE(kept);
        EXPECT_EQ(read_back(r.get(), 7, shown), shown.data) << type;

        SourcePicture hp = held.picture(type);
        // The first of these draws has to save picture 7 before overwriting the surface; the other
        // two must not save again, as the surface then holds the wrong picture.
        for (int i = 0; i < 3; i++) EXPECT_EQ(RendererDraw(r.get(), &hp, &win), 0);
        EXPECT_EQ(read_back(r.get(), 7, shown), shown.data) << "saved before the surface was written, type " << type;
        // One call is the direct read above and the other is the save. The read after the draws
        // adds none, so it was served from the saved copy.
        EXPECT_EQ(std::count(win.calls.begin(), win.calls.end(), "read_back"), 2) << "saved once, read once";

        // A newer kept picture replaces it; the old serial and a wrong size read nothing.
        SourcePicture np = next.picture(type);
        EXPECT_EQ(RendererDrawKept(r.get(), &np, &win, 8, &kept), 0);
        EXPECT_TRUE(kept);
        EXPECT_TRUE(read_back(r.get(), 7, shown).empty());
        std::vector<uint8_t> small(176 * 144 * 3 / 2);
        // The size must match the kept picture: 352x288 needs 152064 bytes, and this buffer has
        // 38016.
        EXPECT_FALSE(RendererReadBack(r.get(), 8, small.data(), 176, 144));
        EXPECT_EQ(read_back(r.get(), 8, next), next.data);
    }
}

TEST(RendererKept, NothingIsKeptWhenThePictureNeverReachedASurface) {
    const I420 pic(64, 32);
    struct Case {
        const char* what;
        display::Result FakeWindow::*fail;
        uint32_t type;
        uint64_t serial;
    };
    const Case cases[] = {{"lock fails", &FakeWindow::fail_lock, 0, 3},
                          {"no off-screen surface", &FakeWindow::fail_offscreen, 0, 3},
                          {"packed type", nullptr, 2, 3},
                          {"serial 0", nullptr, 0, 0}};
    for (const Case& c : cases) {
        FakeWindow win;
        if (c.fail) win.*c.fail = display::kErrGeneric;
        RendererPtr r(RendererCreate());
        SourcePicture sp = pic.picture(c.type);
        // 64 * 16 * 2 = 2048 bytes fit the 3072 of the buffer, where the full 32 rows would need
        // 4096.
        if (c.type == 2) sp.height = pic.h / 2;  // 2 bytes a pixel: half the rows fit the buffer
        // Starts as true, so the draw has to clear it; a flag left alone would fail the check.
        bool kept = true;
        RendererDrawKept(r.get(), &sp, &win, c.serial, &kept);
        EXPECT_FALSE(kept) << c.what;
        EXPECT_TRUE(read_back(r.get(), c.serial, pic).empty()) << c.what;
    }
    // A lost surface drops the picture from the screen, but it was written: it is kept.
    FakeWindow win;
    RendererPtr r(RendererCreate());
    SourcePicture sp = pic.picture();
    bool kept = false;
    // A plain draw first, so that surfaces exist to be lost before the kept one.
    RendererDraw(r.get(), &sp, &win);
    win.lose_surfaces();
    EXPECT_EQ(RendererDrawKept(r.get(), &sp, &win, 5, &kept), 0);
    EXPECT_TRUE(kept);
    EXPECT_EQ(read_back(r.get(), 5, pic), pic.data);
}

// Forgetting goes by serial. Once the picture is forgotten, the next draw may overwrite the
// surface without the cost of saving it.
TEST(RendererKept, AForgottenPictureIsNotSavedAndNotReadBack) {
    FakeWindow win;
    RendererPtr r(RendererCreate());
    const I420 shown(64, 32, 1), other(64, 32, 2);
    SourcePicture sp = shown.picture(), op = other.picture();
    bool kept = false;
    RendererDrawKept(r.get(), &sp, &win, 11, &kept);
    RendererForgetKept(r.get(), 10);  // another serial: no effect
    EXPECT_EQ(read_back(r.get(), 11, shown), shown.data);
    RendererForgetKept(r.get(), 11);
    // Drops the calls made so far, so the count below covers just the one draw that follows.
    win.calls.clear();
    RendererDraw(r.get(), &op, &win);
    EXPECT_EQ(std::count(win.calls.begin(), win.calls.end(), "read_back"), 0);
    EXPECT_TRUE(read_back(r.get(), 11, shown).empty());
}
