// The player dialog on the fake window backend: layout, start-up, the command states,
// the notifications and the time text, the open-file flow, timers, dragging, shut-down.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/sys/utf8.h"
#include "tests/ui/ui_harness.h"
#include "ui/resources.h"

using win::Rect;

TEST(TimeText, FormatsDaysHoursMinutesSeconds) {
    struct Case { uint64_t ms; const char* text; };
    const Case cases[] = {{0, "00:00:00"},        {65000, "00:01:05"},         {500000, "00:08:20"},
                          {90061000, "1 01:01:01"}, {86400000, "1 00:00:00"},   {3599000, "00:59:59"},
                          {999, "00:00:00"},      {36000000, "10:00:00"},      {8640000000000ull, "100000 00:00:00"}};
    for (const auto& c : cases) EXPECT_EQ(FormatTimeText(c.ms), c.text) << c.ms;
}

TEST_F(DialogTest, LayoutPlacesEveryControl) {
    Start();
    struct Case { int id; Rect r; bool visible; };
    const Case cases[] = {
        {IDC_VIDEO, {137, 35, 943, 639}, true},         {IDC_LOGO, {3, 1, 153, 33}, true},
        {IDC_VOLUME_ICON, {640, 660, 659, 705}, true},  {IDC_VOLUME, {666, 676, 753, 687}, true},
        {IDC_PROGRESS, {50, 640, 1020, 660}, true},     {IDC_CAPTURE_TIP, {180, 5, 900, 23}, false},
        {IDC_FILE_NAME, {180, 5, 900, 23}, true},       {IDC_TIMES, {890, 676, 1020, 694}, true},
        {IDC_MINI, {1018, 4, 1043, 29}, true},          {IDC_CLOSE, {1051, 4, 1076, 29}, true},
        {IDC_CAPTURE, {300, 660, 368, 706}, true},      {IDC_PAUSE, {385, 660, 453, 706}, true},
        {IDC_PLAY, {470, 660, 538, 706}, true},         {IDC_STOP, {555, 660, 623, 706}, true},
        {IDC_OPEN, {482, 329, 597, 377}, true},         {IDC_INFO, {215, 660, 283, 706}, true},
    };
    for (const auto& c : cases) {
        win::Wnd* w = dlg->GetDlgItem(c.id);
        ASSERT_NE(w, nullptr) << c.id;
        EXPECT_EQ(w->rect_in_parent(), c.r) << c.id;
        EXPECT_EQ(w->IsWindowVisible(), c.visible) << c.id;
    }
    // binding order is the z-order: the open button lies over the video area
    std::vector<int> ids;
    for (win::Wnd* w : dlg->children()) ids.push_back(w->GetDlgCtrlID());
    // the information panel and the key list come last, over everything
    EXPECT_EQ(ids, (std::vector<int>{1000, 1004, 1005, 1001, 1002, 1003, 1006, 1013, 1007, 1012, 1011, 1010, 1009,
                                     1014, 1015, IDC_INFO, IDC_INFO_PANEL, IDC_HELP_PANEL}));
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:00:00/00:00:00");
    EXPECT_EQ(fake->title, "Pelmar");
    EXPECT_EQ(dlg->m_sliderVolume.GetPos(), 100);
    EXPECT_FALSE(dlg->m_sliderProgress.IsEnabled());
    EXPECT_TRUE(dlg->m_btnPlay.IsGrayed() && dlg->m_btnPause.IsGrayed() && dlg->m_btnStop.IsGrayed() &&
                dlg->m_btnCapture.IsGrayed());
    EXPECT_FALSE(dlg->m_btnOpen.IsGrayed() || dlg->m_btnMini.IsGrayed() || dlg->m_btnClose.IsGrayed());
}

TEST_F(DialogTest, StartUpPublishesAndStartsTheSoundRetry) {
    services.sound_ok = false;
    Start();
    EXPECT_EQ(g_hPlayerWnd.load(), static_cast<WindowHandle>(dlg.get()));
    EXPECT_NE(g_pRenderer.load(), nullptr);
    EXPECT_EQ(g_pSound.load(), nullptr);
    EXPECT_EQ(dlg->Session().SnapshotDir(), "/snapshots");
    EXPECT_EQ(dlg->m_strSnapshotPrefix, L"Snapshot saved: ");
    EXPECT_TRUE(sys->timer_active(dlg.get(), 2));
    EXPECT_EQ(sys->timer_period(dlg.get(), 2), 500u);
    EXPECT_EQ(CountCalls("sound_new"), 1u);
    // the retry: fails again, then succeeds and stops retrying
    sys->post(dlg.get(), win::WM_TIMER, 2, 0);
    Pump();
    EXPECT_EQ(CountCalls("sound_new"), 2u);
    services.sound_ok = true;
    sys->post(dlg.get(), win::WM_TIMER, 2, 0);
    Pump();
    EXPECT_NE(g_pSound.load(), nullptr);
    EXPECT_TRUE(dlg->Session().SoundReady());
    sys->post(dlg.get(), win::WM_TIMER, 2, 0);
    Pump();
    EXPECT_EQ(CountCalls("sound_new"), 3u);
}

TEST_F(DialogTest, RendererFailureShowsTheMessageAndEndsStartUp) {
    services.renderer_ok = false;
    Start();
    ASSERT_EQ(fake->message_boxes.size(), 1u);
    EXPECT_EQ(fake->message_boxes[0], "Pelmar: 100106:Init video device failed.");
    EXPECT_FALSE(services.called("sound_new"));
    EXPECT_FALSE(sys->timer_active(dlg.get(), 2));
    EXPECT_EQ(g_hPlayerWnd.load(), nullptr);
}

TEST_F(DialogTest, CommandsFollowTheStateTable) {
    Start();
    // nothing opened: play, pause and stop are ignored
    for (int id : {IDC_PLAY, IDC_PAUSE, IDC_STOP}) ClickControl(id);
    EXPECT_EQ(CountCalls("control"), 0u);
    EXPECT_EQ(CountCalls("open"), 0u);
    ClickControl(IDC_CAPTURE);
    EXPECT_TRUE(services.called("capture -"));  // the capture command itself does nothing then

    OpenAndPlay();
    EXPECT_TRUE(services.called("open /rec/a.av"));
    services.calls.clear();
    // playing: play ignored, pause and stop accepted
    ClickControl(IDC_PLAY);
    EXPECT_EQ(CountCalls("control"), 0u);
    ClickControl(IDC_PAUSE);
    EXPECT_TRUE(services.called("control 2"));
    ClickControl(IDC_CAPTURE);
    EXPECT_TRUE(services.called("capture active"));

    State(NOTIFY_PAUSED);
    EXPECT_TRUE(services.called("hold"));
    EXPECT_EQ(services.writes, 4);
    services.calls.clear();
    g_bPacingStarted = 1;
    // paused: pause ignored, play resumes without reopening
    ClickControl(IDC_PAUSE);
    EXPECT_EQ(CountCalls("control"), 0u);
    ClickControl(IDC_PLAY);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"control 1"}));
    EXPECT_EQ(g_bPacingStarted.load(), 0);
    ClickControl(IDC_STOP);
    EXPECT_TRUE(services.called("control 3"));

    State(NOTIFY_STOPPED);
    services.calls.clear();
    // stopped: stop and pause ignored; play reopens the last file from its start
    ClickControl(IDC_STOP);
    ClickControl(IDC_PAUSE);
    EXPECT_TRUE(services.calls.empty());
    ClickControl(IDC_PLAY);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"close", "open /rec/a.av", "control 1"}));
}

TEST_F(DialogTest, StateNotificationsSetLooksAndControls) {
    Start();
    OpenAndPlay();
    EXPECT_TRUE(dlg->m_btnPlay.IsGrayed());
    EXPECT_FALSE(dlg->m_btnPause.IsGrayed() || dlg->m_btnStop.IsGrayed() || dlg->m_btnCapture.IsGrayed());
    EXPECT_TRUE(dlg->m_sliderProgress.IsEnabled());
    EXPECT_TRUE(dlg->m_btnOpen.IsWindowVisible());
    State(NOTIFY_FIRST_PICTURE);
    EXPECT_FALSE(dlg->m_btnOpen.IsWindowVisible());
    State(NOTIFY_PAUSED);
    EXPECT_TRUE(dlg->m_btnPause.IsGrayed());
    EXPECT_FALSE(dlg->m_btnPlay.IsGrayed());
    State(NOTIFY_STOPPED);
    EXPECT_TRUE(dlg->m_btnPause.IsGrayed() && dlg->m_btnStop.IsGrayed() && dlg->m_btnCapture.IsGrayed());
    EXPECT_FALSE(dlg->m_btnPlay.IsGrayed());
    EXPECT_TRUE(dlg->m_btnOpen.IsWindowVisible());
    EXPECT_FALSE(dlg->m_sliderProgress.IsEnabled());
    EXPECT_TRUE(dlg->m_bIdle);
    // the idle picture is back in the video area
    EXPECT_EQ(dlg->m_stcVideo.GetBitmap()->width(), 806);
    EXPECT_FALSE(sys->video_shown());
    State(NOTIFY_FIRST_PICTURE);
    EXPECT_TRUE(dlg->m_btnOpen.IsWindowVisible());
    // unknown codes change nothing
    State(12345);
    EXPECT_TRUE(dlg->m_bIdle && dlg->m_bCanPlay);
}

TEST_F(DialogTest, PositionNotificationsFollowTheShowRules) {
    Start();
    OpenAndPlay(500000);
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:00:00/00:08:20");  // the duration at once
    struct Step { intptr_t ms; const char* label; int thumb; };
    const Step steps[] = {
        {999, "00:00:00/00:08:20", 0},       // less than a second after the shown position
        {1000, "00:00:01/00:08:20", 100},
        {1999, "00:00:01/00:08:20", 100},
        {500002, "00:00:01/00:08:20", 100},  // beyond the duration (and not NOTIFY_STOPPED)
        {0, "00:00:01/00:08:20", 100},
        {-5, "00:00:01/00:08:20", 100},
        {2000, "00:00:02/00:08:20", 200},
        {1500, "00:00:01/00:08:20", 150},    // backward jump: at once
        {499991, "00:08:19/00:08:20", 49999},  // within 10 ms of the end
    };
    for (const auto& s : steps) {
        Notify(NOTIFY_POSITION, s.ms);
        EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), s.label) << s.ms;
        EXPECT_EQ(dlg->m_sliderProgress.GetPos(), s.thumb) << s.ms;
    }
    EXPECT_TRUE(dlg->m_bActive);  // the 500002 position was no stop
    EXPECT_EQ(dlg->m_sliderProgress.GetRangeMax(), 50000);
}

TEST_F(DialogTest, StoppedResetsLabelAndThumbUnlessDragging) {
    Start();
    OpenAndPlay(500000);
    Notify(NOTIFY_POSITION, 65000);
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:01:05/00:08:20");
    State(NOTIFY_STOPPED);
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:00:00/00:00:00");
    EXPECT_EQ(dlg->m_sliderProgress.GetPos(), 0);

    // again, with the thumb under the user's hand
    OpenAndPlay(500000);
    Notify(NOTIFY_POSITION, 65000);
    const Rect pr = dlg->m_sliderProgress.rect_in_parent();
    const int thumb_x = pr.left + dlg->m_sliderProgress.Pos2Pixel(6500);
    fake->mouse_move(thumb_x, pr.top + 10);
    fake->left_down(thumb_x, pr.top + 10);
    fake->mouse_move(thumb_x + 100, pr.top + 10);
    Pump();
    EXPECT_TRUE(dlg->m_bSeeking);
    const int dragged = dlg->m_sliderProgress.GetPos();
    Notify(NOTIFY_POSITION, 70000);  // the label moves, the thumb stays under the hand
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:01:10/00:08:20");
    EXPECT_EQ(dlg->m_sliderProgress.GetPos(), dragged);
    State(NOTIFY_STOPPED);
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:00:00/00:00:00");
    EXPECT_EQ(dlg->m_sliderProgress.GetPos(), dragged);
    EXPECT_FALSE(dlg->m_sliderProgress.IsDragging());
    EXPECT_EQ(sys->capture(), nullptr);
}

TEST_F(DialogTest, ReleasingTheProgressThumbSeeks) {
    Start();
    OpenAndPlay(500000);
    const Rect pr = dlg->m_sliderProgress.rect_in_parent();
    const int x = pr.left + dlg->m_sliderProgress.Pos2Pixel(25000);
    fake->mouse_move(x, pr.top + 10);
    fake->left_down(x, pr.top + 10);
    Pump();
    EXPECT_TRUE(dlg->m_bSeeking);
    EXPECT_EQ(CountCalls("seek"), 0u);
    fake->left_up(x, pr.top + 10);
    Pump();
    EXPECT_FALSE(dlg->m_bSeeking);
    const int pos = dlg->m_sliderProgress.GetPos();
    EXPECT_NEAR(pos, 25000, 60);
    EXPECT_EQ(services.last_seek_us, uint64_t(pos) * 10 * 1000);
    // stopped: no seek
    State(NOTIFY_STOPPED);
    services.calls.clear();
    dlg->m_sliderProgress.SetEnabled(true);
    fake->left_down(x, pr.top + 10);
    fake->left_up(x, pr.top + 10);
    Pump();
    EXPECT_EQ(CountCalls("seek"), 0u);
}

// Where a seek lands is shown at once, even less than a second from the shown position
// and while paused (no further position follows); a position from before the seek that
// arrives first does not count as the landing.
TEST_F(DialogTest, SeekWhilePausedShowsWhereItLands) {
    Start();
    OpenAndPlay(20000);
    Notify(NOTIFY_POSITION, 5600);
    State(NOTIFY_PAUSED);
    ASSERT_EQ(dlg->m_lblTimes.GetWindowText(), "00:00:05/00:00:20");
    const Rect pr = dlg->m_sliderProgress.rect_in_parent();
    const int x = pr.left + dlg->m_sliderProgress.Pos2Pixel(620);
    fake->mouse_move(x, pr.top + 10);
    fake->left_down(x, pr.top + 10);
    fake->left_up(x, pr.top + 10);
    Pump();
    ASSERT_EQ(CountCalls("seek"), 1u);
    const intptr_t target_ms = intptr_t(services.last_seek_us / 1000);
    ASSERT_GE(target_ms, 6000);
    ASSERT_LT(target_ms, 6560);
    Notify(NOTIFY_POSITION, 5620);  // posted before the seek
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:00:05/00:00:20");
    Notify(NOTIFY_POSITION, target_ms + 40);  // the picture the seek stopped at
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:00:06/00:00:20");
    EXPECT_EQ(dlg->m_sliderProgress.GetPos(), int((target_ms + 40) / 10));
    // Landed: from here the usual once-a-second rule holds again.
    Notify(NOTIFY_POSITION, target_ms + 900);
    EXPECT_EQ(dlg->m_nShownPosMs, uint64_t(target_ms + 40));
}

TEST_F(DialogTest, VolumeFollowsTheThumb) {
    Start();
    const Rect vr = dlg->m_sliderVolume.rect_in_parent();
    fake->mouse_move(vr.left + 81, vr.top + 5);
    fake->left_down(vr.left + 81, vr.top + 5);
    fake->mouse_move(vr.left + 43, vr.top + 5);
    Pump();
    EXPECT_EQ(g_nVolume.load(), dlg->m_sliderVolume.GetPos());  // during the drag
    EXPECT_LT(g_nVolume.load(), 60);
    fake->left_up(vr.left + 43, vr.top + 5);
    Pump();
    // the volume keys move the thumb and the volume together
    const int before = dlg->m_sliderVolume.GetPos();
    fake->key_press('9', 0);
    Pump();
    EXPECT_EQ(dlg->m_sliderVolume.GetPos(), before - CPelmarDlg::kVolumeStep);
    EXPECT_EQ(g_nVolume.load(), before - CPelmarDlg::kVolumeStep);
}

TEST_F(DialogTest, FirstRightClickLeavesTheProgressSliderDisabled) {
    Start();
    fake->right_down(20, 300);
    Pump();
    EXPECT_EQ(dlg->m_bSliderEnableToggle, 0);
    EXPECT_FALSE(dlg->m_sliderProgress.IsEnabled());
    fake->right_down(20, 300);
    Pump();
    EXPECT_TRUE(dlg->m_sliderProgress.IsEnabled());
}

TEST_F(DialogTest, TopBandDragsTheWindowExceptOverItsControls) {
    Start();
    struct Case { int x, y; bool drags; };
    // over the file-name label (a plain static) the band still drags; over minimise it does not
    const Case cases[] = {{600, 29, true}, {600, 30, false}, {600, 0, true}, {600, 12, true}, {60, 20, true},
                          {1030, 10, false}};
    for (const auto& c : cases) {
        fake->mouse_move(c.x, c.y);
        fake->left_down(c.x, c.y);
        Pump();
        EXPECT_EQ(sys->caption_dragging(), c.drags) << c.x << "," << c.y;
        if (c.drags) {
            fake->mouse_move(c.x + 40, c.y + 25);
            Pump();
            EXPECT_EQ(fake->window_position(), (win::Point{40, 25}));
        }
        fake->left_up(c.x, c.y);
        Pump();
        EXPECT_FALSE(sys->caption_dragging());
        fake->move_window(0, 0);
    }
    EXPECT_EQ(fake->minimise_count, 1);  // the press at 1030,10 was the minimise button's
}

TEST_F(DialogTest, OpenFileFlow) {
    Start();
    ClickControl(IDC_OPEN);  // cancelled
    ASSERT_EQ(fake->file_dialogs.size(), 1u);
    EXPECT_EQ(fake->file_dialogs[0], "Recordings (*.av)|*.av");
    EXPECT_EQ(CountCalls("open"), 0u);
    EXPECT_EQ(dlg->m_lblFileName.GetWindowText(), "");

    // a failed open names the file and says why, and leaves no engine
    services.open_result = 0;
    struct Case { int failure; const char* text; };
    const Case cases[] = {{ENOENT, "Pelmar: Cannot open 录像 1.av: no such file or directory"},
                          {EACCES, "Pelmar: Cannot open 录像 1.av: permission denied"},
                          {kOpenNoRecording, "Pelmar: 录像 1.av holds no recording."},
                          {kOpenNotRegularFile, "Pelmar: 录像 1.av is not a regular file"}};
    for (const Case& c : cases) {
        services.open_failure = c.failure;
        fake->message_boxes.clear();
        fake->file_answers.push_back("/rec/录像 1.av");
        ClickControl(IDC_OPEN);
        EXPECT_STREQ(g_szFileNameA, "/rec/录像 1.av");
        EXPECT_EQ(dlg->m_strFileName, L"/rec/录像 1.av");
        EXPECT_EQ(dlg->m_lblFileName.GetWindowText(), "/rec/录像 1.av");
        ASSERT_EQ(fake->message_boxes.size(), 1u);
        EXPECT_EQ(fake->message_boxes[0], c.text);
        EXPECT_EQ(g_pEngine, nullptr);
    }

    // a path that does not fit the 260-byte name is refused rather than cut
    fake->message_boxes.clear();
    fake->file_answers.push_back("/" + std::string(300, 'x') + ".av");
    services.calls.clear();
    ClickControl(IDC_OPEN);
    EXPECT_EQ(CountCalls("open"), 0u);
    EXPECT_STREQ(g_szFileNameA, "/rec/录像 1.av");
    ASSERT_EQ(fake->message_boxes.size(), 1u);
    EXPECT_EQ(fake->message_boxes[0], "Pelmar: Cannot open " + std::string(300, 'x') + ".av: file name too long");
}

// A file chosen or dropped while one plays (or is paused) replaces it; one that cannot
// be opened leaves the window stopped, not showing a recording that is gone.
TEST_F(DialogTest, ChosenFileReplacesTheRecordingThatPlays) {
    Start();
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        services.open_result = 1;
        OpenAndPlay();
        if (paused) State(NOTIFY_PAUSED);
        services.calls.clear();
        fake->file_answers.push_back("/rec/b.av");
        ClickControl(IDC_OPEN);
        EXPECT_EQ(services.calls, (std::vector<std::string>{"close", "open /rec/b.av", "control 1"}));
        EXPECT_EQ(dlg->m_lblFileName.GetWindowText(), "/rec/b.av");
        EXPECT_NE(g_pEngine, nullptr);
        State(NOTIFY_PLAYING);
        EXPECT_TRUE(dlg->m_bActive && dlg->m_bCanPause && !dlg->m_bPaused);

        services.open_result = 0;
        services.calls.clear();
        fake->file_answers.push_back("/rec/c.av");
        ClickControl(IDC_OPEN);
        EXPECT_EQ(services.calls, (std::vector<std::string>{"close", "open /rec/c.av"}));
        EXPECT_EQ(g_pEngine, nullptr);
        EXPECT_FALSE(dlg->m_bActive || dlg->m_bCanPause || dlg->m_bCanStop);
        EXPECT_TRUE(dlg->m_bCanPlay);
        EXPECT_FALSE(dlg->m_sliderProgress.IsEnabled());
        EXPECT_TRUE(dlg->m_btnOpen.IsWindowVisible());
    }
}

// The name opens with its exact bytes; the label shows each ill-formed part as one U+FFFD
// (its maximal subpart) and keeps every byte after it.
TEST_F(DialogTest, FileNameThatIsNotUtf8OpensAsItIs) {
    Start();
    struct Case { const char* name; const wchar_t* shown; };
    const Case cases[] = {
        {"/rec/\xff\xfe.av", L"/rec/\uFFFD\uFFFD.av"},           // bytes that never start a sequence
        {"/rec/\xc3\x28.av", L"/rec/\uFFFD(.av"},                 // a cut sequence: the '(' stays
        {"/rec/\xc0\xaf.av", L"/rec/\uFFFD\uFFFD.av"},           // an overlong '/' is no '/'
        {"/rec/\xed\xa0\x80.av", L"/rec/\uFFFD\uFFFD\uFFFD.av"},  // an encoded lone surrogate
        {"/rec/\xe2\x82.av", L"/rec/\uFFFD.av"},                  // one cut three-byte sequence
    };
    for (const Case& c : cases) {
        fake->file_answers.push_back(c.name);  // Linux names are bytes
        ClickControl(IDC_OPEN);
        EXPECT_STREQ(g_szFileNameA, c.name);
        EXPECT_TRUE(services.called(std::string("open ") + c.name)) << c.name;
        EXPECT_EQ(dlg->m_strFileName, c.shown) << c.name;
        EXPECT_EQ(dlg->m_lblFileName.GetWindowText(), sys::wide_to_utf8(c.shown)) << c.name;
    }
}

TEST_F(DialogTest, StartFileOpensAsIfChosen) {
    dlg->SetStartFile("/rec/start.av");
    Start();
    EXPECT_TRUE(services.called("open /rec/start.av"));
    EXPECT_TRUE(services.called("control 1"));
    EXPECT_TRUE(fake->file_dialogs.empty());
    EXPECT_EQ(dlg->m_lblFileName.GetWindowText(), "/rec/start.av");
}

TEST_F(DialogTest, DroppedRecordingOpensLikeAChosenOne) {
    Start();
    // What the open refuses (a FIFO, a device, a folder) is said, not silently dropped.
    services.open_result = 0;
    services.open_failure = kOpenNotRegularFile;
    fake->drop_file("/rec/fifo.av");
    Pump();
    EXPECT_TRUE(services.called("open /rec/fifo.av"));
    ASSERT_EQ(fake->message_boxes.size(), 1u);
    EXPECT_EQ(fake->message_boxes[0], "Pelmar: fifo.av is not a regular file");
    services.open_result = 1;
    services.calls.clear();
    const std::string file = PELMAR_SOURCE_DIR "/samples/demo.av";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "skipped: no samples/demo.av";
    fake->drop_file(file);
    Pump();
    EXPECT_TRUE(services.called("open " + file));
    EXPECT_EQ(dlg->m_lblFileName.GetWindowText(), file);

    // dropped while it plays: the new one is opened and played at once
    State(NOTIFY_PLAYING);
    services.calls.clear();
    fake->drop_file(file);
    Pump();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"close", "open " + file, "control 1"}));
}

TEST_F(DialogTest, SnapshotTipShowsForTwoSecondsOnlyWhileActive) {
    Start();
    State(NOTIFY_SNAPSHOT_SAVED);  // nothing open: no tip
    EXPECT_FALSE(dlg->m_lblCaptureTip.IsWindowVisible());
    OpenAndPlay();
    ClickControl(IDC_CAPTURE);
    State(NOTIFY_SNAPSHOT_SAVED);
    EXPECT_TRUE(dlg->m_lblCaptureTip.IsWindowVisible());
    EXPECT_FALSE(dlg->m_lblFileName.IsWindowVisible());
    EXPECT_EQ(dlg->m_lblCaptureTip.GetWindowText(), "Snapshot saved: /snapshots/20130113_142501_007.jpg");
    EXPECT_EQ(sys->timer_period(dlg.get(), 3), 2000u);
    sys->post(dlg.get(), win::WM_TIMER, 3, 0);
    Pump();
    EXPECT_FALSE(dlg->m_lblCaptureTip.IsWindowVisible());
    EXPECT_TRUE(dlg->m_lblFileName.IsWindowVisible());
    State(NOTIFY_STOPPED);
    State(NOTIFY_SNAPSHOT_SAVED);
    EXPECT_FALSE(dlg->m_lblCaptureTip.IsWindowVisible());
}

// Capture before any picture had a size was silently never written.
TEST_F(DialogTest, CaptureBeforeAnyPictureSaysSoAndRequestsNothing) {
    Start();
    OpenAndPlay();
    for (const int paused : {0, 1}) {
        if (paused) State(NOTIFY_PAUSED);
        g_nPictureWidth = 0;
        g_nPictureHeight = 0;
        services.calls.clear();
        ClickControl(IDC_CAPTURE);
        EXPECT_EQ(CountCalls("capture"), 0u) << paused;
        EXPECT_TRUE(dlg->m_lblCaptureTip.IsWindowVisible()) << paused;
        EXPECT_FALSE(dlg->m_lblFileName.IsWindowVisible()) << paused;
        EXPECT_EQ(dlg->m_lblCaptureTip.GetWindowText(), "No picture is shown yet: there is nothing to save.");
        EXPECT_EQ(sys->timer_period(dlg.get(), 3), 2000u);
        sys->post(dlg.get(), win::WM_TIMER, 3, 0);
        Pump();
        EXPECT_FALSE(dlg->m_lblCaptureTip.IsWindowVisible());
        // once a picture has a size, the same press captures
        g_nPictureWidth = 320;
        g_nPictureHeight = 240;
        ClickControl(IDC_CAPTURE);
        EXPECT_EQ(CountCalls("capture"), 1u) << paused;
    }
}

// A snapshot folder that could not be made or written left the tip silent: the user
// pressed the button and nothing happened.
TEST_F(DialogTest, CaptureIntoAnUnwritableFolderSaysWhy) {
    Start();
    OpenAndPlay();
    services.capture_refusal = "Cannot save snapshots in /snapshots: Permission denied";
    ClickControl(IDC_CAPTURE);
    EXPECT_EQ(CountCalls("capture"), 1u);
    EXPECT_TRUE(dlg->m_lblCaptureTip.IsWindowVisible());
    EXPECT_FALSE(dlg->m_lblFileName.IsWindowVisible());
    EXPECT_EQ(dlg->m_lblCaptureTip.GetWindowText(), services.capture_refusal);
    EXPECT_EQ(sys->timer_period(dlg.get(), 3), 2000u);
    sys->post(dlg.get(), win::WM_TIMER, 3, 0);
    Pump();
    EXPECT_FALSE(dlg->m_lblCaptureTip.IsWindowVisible());
    EXPECT_TRUE(dlg->m_lblFileName.IsWindowVisible());
}

TEST_F(DialogTest, PausedRepaintRepresentsTheHeldPicture) {
    Start();
    OpenAndPlay();
    State(NOTIFY_PAUSED);
    dlg->Invalidate();
    Pump();
    ASSERT_TRUE(sys->timer_active(dlg.get(), 1));
    EXPECT_EQ(sys->timer_period(dlg.get(), 1), 10u);
    sys->post(dlg.get(), win::WM_TIMER, 1, 0);
    Pump();
    EXPECT_EQ(services.presents, 0);  // no held picture yet
    EXPECT_FALSE(sys->timer_active(dlg.get(), 1));
    g_pHeldPicture = new uint8_t[16];
    dlg->Invalidate();
    Pump();
    sys->post(dlg.get(), win::WM_TIMER, 1, 0);
    Pump();
    EXPECT_EQ(services.presents, 100);
}

TEST_F(DialogTest, ShutDownClosesEngineBeforeRendererAndSound) {
    Start();
    OpenAndPlay();
    g_pHeldPicture = new uint8_t[16];
    services.calls.clear();
    ClickControl(IDC_CLOSE);
    EXPECT_TRUE(dlg->ended());
    dlg->DestroyWindow();
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"close", "renderer_destroy", "sound_stop", "sound_delete"}));
    EXPECT_EQ(g_pEngine, nullptr);
    EXPECT_EQ(g_pHeldPicture, nullptr);
    EXPECT_EQ(g_pSound.load(), nullptr);
    EXPECT_EQ(g_nDurationUs, 0u);
}

TEST_F(DialogTest, WindowPictureShowsSkinLabelsAndIdlePicture) {
    Start();
    const win::Surface& f = fake->last_frame;
    ASSERT_EQ(f.width(), 1080);
    win::Surface bg, idle;
    ASSERT_TRUE(LoadBitmapResource(IDB_BACKGROUND, &bg));
    ASSERT_TRUE(LoadBitmapResource(IDB_IDLE, &idle));
    EXPECT_EQ(f.get_pixel(100, 300), bg.get_pixel(100, 300));          // skin
    EXPECT_EQ(f.get_pixel(137 + 20, 35 + 20), idle.get_pixel(20, 20));  // idle picture
    // the time label's text is white on its own dark background
    int bright = 0, back = 0;
    for (int y = 676; y < 694; y++) {
        for (int x = 890; x < 1020; x++) {
            const win::Color c = f.get_pixel(x, y);
            bright += win::red_of(c) > 200 && win::green_of(c) > 200 && win::blue_of(c) > 200;
            back += c == win::rgb(8, 13, 19);
        }
    }
    EXPECT_GT(bright, 60);
    EXPECT_GT(back, 200);
}

// A failed read stops playback as the end would; the label says where and why, in the
// file name's place, until the next open (a Play that opens the file again included).
TEST_F(DialogTest, ReadErrorShowsInTheFileNameLabelUntilTheNextOpen) {
    Start();
    OpenAndPlay();
    g_nReadError = EIO;
    g_nReadErrorOffset = 900000;
    State(NOTIFY_READ_ERROR);
    State(NOTIFY_STOPPED);
    EXPECT_EQ(dlg->m_lblFileName.GetWindowText(), "Read error at 900000: Input/output error");
    EXPECT_TRUE(dlg->m_lblFileName.IsWindowVisible());
    EXPECT_TRUE(dlg->m_bCanPlay);
    ClickControl(IDC_PLAY);
    EXPECT_EQ(CountCalls("open /rec/a.av"), 2u);
    EXPECT_EQ(dlg->m_lblFileName.GetWindowText(), "/rec/a.av");
}
