// The player's keys on the fake window: each reaches what it names whatever control has
// the focus, and the dialog keys (Enter, Escape, Tab) no longer close the player or
// press a hidden button.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/ui/ui_harness.h"
#include "ui/key_map.h"
#include "ui/labels.h"

using win::MOD_CTRL;
using win::MOD_SHIFT;

namespace {

class KeysTest : public DialogTest {
public:
    // for the checks of the case table
    using DialogTest::dlg;
    using DialogTest::fake;
    using DialogTest::services;

protected:
    // Playing a 500 s recording at 100 s.
    void Playing() {
        services.shown_us = services.first_us + 100000000;
        services.last_key_us = services.first_us + 480000000;
        Start();
        OpenAndPlay();
        Notify(NOTIFY_POSITION, 100000);
        services.calls.clear();
        fake->file_dialogs.clear();
    }
    void Press(uint32_t key, uint32_t mods = 0, bool repeat = false) {
        fake->key_press(key, mods, repeat);
        Pump();
    }
};

TEST_F(KeysTest, EachKeyReachesItsCommandWhateverHasTheFocus) {
    struct Case {
        uint32_t key, mods;
        std::function<void(KeysTest&)> check;
        const char* name;
    };
    auto call = [](std::string c) {
        return [c](KeysTest& t) { EXPECT_EQ(t.services.calls, std::vector<std::string>{c}); };
    };
    const Case cases[] = {
        {win::VK_SPACE, 0, call("control 2"), "Space"},
        {win::VK_LEFT, 0, call("seek_exact 95000000 0"), "Left"},
        {win::VK_RIGHT, 0, call("seek_exact 105000000 0"), "Right"},
        {win::VK_LEFT, MOD_SHIFT, call("seek_exact 99000000 0"), "Shift+Left"},
        {win::VK_RIGHT, MOD_SHIFT, call("seek_exact 101000000 0"), "Shift+Right"},
        {win::VK_UP, 0, call("seek_exact 160000000 0"), "Up"},
        {win::VK_DOWN, 0, call("seek_exact 40000000 0"), "Down"},
        {win::VK_HOME, 0, call("seek_exact 0 0"), "Home"},
        {win::VK_END, 0, call("seek_exact 480000000 0"), "End"},
        {'.', 0, [](KeysTest& t) { EXPECT_EQ(t.services.calls, (std::vector<std::string>{"step 1", "hold"})); }, "."},
        {',', 0, [](KeysTest& t) { EXPECT_EQ(t.services.calls, (std::vector<std::string>{"step -1", "hold"})); }, ","},
        {']', 0, [](KeysTest& t) { EXPECT_EQ(t.dlg->Session().Speed(), 2.0); }, "]"},
        {'[', 0, [](KeysTest& t) { EXPECT_EQ(t.dlg->Session().Speed(), 0.5); }, "["},
        {'m', 0, [](KeysTest& t) { EXPECT_TRUE(t.dlg->Session().Muted()); }, "m"},
        {'t', 0, [](KeysTest& t) { EXPECT_TRUE(t.dlg->m_bRecordingTime); }, "t"},
        {'s', 0, call("capture active"), "s"},
        {'9', 0, [](KeysTest& t) { EXPECT_EQ(g_nVolume.load(), 95); }, "9"},
        {'0', 0, [](KeysTest& t) { EXPECT_EQ(g_nVolume.load(), 100); }, "0"},
        {'g', 0, [](KeysTest& t) { EXPECT_EQ(t.fake->text_prompts.size(), 1u); }, "g"},
        {'o', MOD_CTRL, [](KeysTest& t) { EXPECT_EQ(t.fake->file_dialogs.size(), 1u); }, "Ctrl+O"},
        {'q', 0, [](KeysTest& t) { EXPECT_TRUE(t.dlg->ended()); }, "q"},
        {'q', MOD_CTRL, [](KeysTest& t) { EXPECT_TRUE(t.dlg->ended()); }, "Ctrl+Q"},
        {'/', MOD_SHIFT, [](KeysTest& t) { EXPECT_TRUE(t.dlg->m_pnlHelp.IsWindowVisible()); }, "?"},
        {'?', 0, [](KeysTest& t) { EXPECT_TRUE(t.dlg->m_pnlHelp.IsWindowVisible()); }, "? as its own key"},
        {win::VK_F1, 0, [](KeysTest& t) { EXPECT_TRUE(t.dlg->m_pnlHelp.IsWindowVisible()); }, "F1"},
        {'i', 0, [](KeysTest& t) { EXPECT_TRUE(t.dlg->m_pnlInfo.IsWindowVisible()); }, "i"},
        {'f', 0, [](KeysTest& t) { EXPECT_TRUE(t.fake->is_fullscreen); }, "f"},
    };
    // null: the dialog itself
    const int focus_ids[] = {0, IDC_MINI, IDC_CLOSE, IDC_VOLUME, IDC_PROGRESS, IDC_PLAY};
    for (const Case& c : cases) {
        for (int focus : focus_ids) {
            TearDown();
            SetUp();
            Playing();
            if (c.key == '0') Press('9');  // from 95 back to 100
            if (focus) dlg->GetDlgItem(focus)->SetFocus();
            const int minimised = fake->minimise_count;
            Press(c.key, c.mods);
            SCOPED_TRACE(std::string(c.name) + ", focus on " + std::to_string(focus));
            c.check(*this);
            EXPECT_EQ(fake->minimise_count, minimised);
            if (c.key != 'q') {
                EXPECT_FALSE(dlg->ended());
            }
        }
    }
}

// Focus starts on the minimise button; Space once minimised the window and Enter or
// Escape ended the player mid-playback.
TEST_F(KeysTest, DialogKeysNeitherCloseNorPressAFocusedButton) {
    Playing();
    for (int focus : {0, int(IDC_MINI), int(IDC_CLOSE), int(IDC_STOP)}) {
        if (focus) dlg->GetDlgItem(focus)->SetFocus();
        for (uint32_t key : {win::VK_RETURN, win::VK_ESCAPE, win::VK_TAB, win::VK_RETURN}) Press(key);
        EXPECT_FALSE(dlg->ended()) << focus;
    }
    EXPECT_TRUE(services.calls.empty()) << services.calls.front();
    // Tab moved no focus to a button that Space would then press
    dlg->GetDlgItem(IDC_MINI)->SetFocus();
    Press(win::VK_TAB);
    Press(win::VK_SPACE);
    EXPECT_EQ(fake->minimise_count, 0);
    EXPECT_EQ(services.calls, std::vector<std::string>{"control 2"});
    EXPECT_FALSE(dlg->ended());
}

TEST_F(KeysTest, HeldSeekKeysRepeatAndStalePositionsDoNotPullThemBack) {
    Playing();
    Press(win::VK_RIGHT);
    Notify(NOTIFY_POSITION, 100020);  // posted before the seek took effect
    Press(win::VK_RIGHT, 0, true);
    Press(win::VK_RIGHT, 0, true);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"seek_exact 105000000 0", "seek_exact 110000000 0", "seek_exact 115000000 0"}));
    // the ends clamp; the start is 0
    services.calls.clear();
    for (int i = 0; i < 10; i++) Press(win::VK_UP, 0, i > 0);
    EXPECT_EQ(services.calls.back(), "seek_exact 500000000 0");
    // Space held does not toggle on each repeat
    services.calls.clear();
    Press(win::VK_SPACE);
    Press(win::VK_SPACE, 0, true);
    EXPECT_EQ(services.calls, std::vector<std::string>{"control 2"});
}

// The speed shows beside the time whenever it is not 1x; t shows the recording's clock,
// and paused (or stepping) both clocks show to the millisecond, following each step.
TEST_F(KeysTest, TimeLabelShowsSpeedRecordingTimeAndSteps) {
    Playing();
    Notify(NOTIFY_POSITION, 65040);
    services.shown_us = services.first_us + 65040000;  // 2023-11-14 22:14:25.040
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:01:05/00:08:20");
    struct Case { uint32_t key; const char* text; };
    const Case speeds[] = {{']', "00:01:05/00:08:20  2x"}, {']', "00:01:05/00:08:20  4x"},
                           {'[', "00:01:05/00:08:20  2x"}, {win::VK_BACK, "00:01:05/00:08:20"},
                           {'[', "00:01:05/00:08:20  1/2x"}, {'[', "00:01:05/00:08:20  1/4x"},
                           {win::VK_BACK, "00:01:05/00:08:20"}};
    for (const Case& c : speeds) {
        Press(c.key);
        EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), c.text) << c.key;
    }
    Press('t');
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "2023-11-14 22:14:25");
    Press('t');
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:01:05/00:08:20");
    State(NOTIFY_PAUSED);
    Press('.');
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "0:01:05.080  2023-11-14 22:14:25.080");
    Press(',', 0, true);
    Press(',', 0, true);
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "0:01:05.000  2023-11-14 22:14:25.000");
    // the label grew to the left for it, short of the volume slider
    const win::Rect r = dlg->m_lblTimes.rect_in_parent();
    EXPECT_EQ(r.right, 1020);
    EXPECT_GE(r.left, dlg->m_sliderVolume.rect_in_parent().right);
    // a step that shows nothing leaves the label
    services.step_result = 0;
    Press('.');
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "0:01:05.000  2023-11-14 22:14:25.000");
    // playing again: the one short form, in its own place
    State(NOTIFY_PLAYING);
    Notify(NOTIFY_POSITION, 67000);
    EXPECT_EQ(dlg->m_lblTimes.GetWindowText(), "00:01:07/00:08:20");
    EXPECT_EQ(dlg->m_lblTimes.rect_in_parent(), (win::Rect{890, 676, 1020, 694}));
}

TEST_F(KeysTest, SeekKeysDoNothingWhileStopped) {
    Start();
    for (uint32_t key : {uint32_t(win::VK_RIGHT), uint32_t(win::VK_HOME), uint32_t('g')}) Press(key);
    EXPECT_EQ(CountCalls("seek"), 0u);
    EXPECT_TRUE(fake->text_prompts.empty());
}

TEST_F(KeysTest, GoToTimeSeeksToWhatWasTypedOrSaysWhyNot) {
    struct Case { const char* typed; const char* seek; bool message; };
    const Case cases[] = {
        {"90", "seek_exact 90000000 0", false},
        {"1:02:03.5", "seek_exact 3723500000 0", false},
        {"00:01:30", "seek_exact 90000000 0", false},
        {"2023-11-14 22:13:26", "seek_exact 6000000 0", false},       // the recording starts at 22:13:20
        {"2023-11-14 22:13:26.640", "seek_exact 6640000 0", false},
        {"9:00:00", nullptr, true},                             // past the 500 s recording
        {"2023-11-14 22:00:00", nullptr, true},                 // before it
        {"abc", nullptr, true},
        {"1:75", nullptr, true},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        services.last_us = services.first_us + 4000000000;  // 4000 s, so 1:02:03.5 fits
        Start();
        OpenAndPlay(4000000);
        Notify(NOTIFY_POSITION, 100000);
        services.calls.clear();
        fake->text_answers.push_back(c.typed);
        Press('g');
        ASSERT_EQ(fake->text_prompts.size(), 1u);
        EXPECT_NE(fake->text_prompts[0].find("|0:01:40.000"), std::string::npos) << fake->text_prompts[0];
        if (c.seek) {
            EXPECT_EQ(services.calls, std::vector<std::string>{c.seek}) << c.typed;
        } else {
            EXPECT_EQ(CountCalls("seek"), 0u) << c.typed;
        }
        EXPECT_EQ(fake->message_boxes.size(), c.message ? 1u : 0u) << c.typed;
    }
    // cancelled: nothing
    fake->text_answers.clear();
    fake->message_boxes.clear();
    services.calls.clear();
    Press('g');
    EXPECT_TRUE(services.calls.empty());
    EXPECT_TRUE(fake->message_boxes.empty());
}

TEST_F(KeysTest, WheelOverTheVolumeSliderOnly) {
    Start();
    const win::Rect vr = dlg->m_sliderVolume.rect_in_parent();
    fake->wheel(vr.left + 40, vr.top + 5, -2);
    Pump();
    EXPECT_EQ(g_nVolume.load(), 100 - 2 * CPelmarDlg::kVolumeStep);
    EXPECT_EQ(dlg->m_sliderVolume.GetPos(), g_nVolume.load());
    fake->wheel(vr.left + 40, vr.top + 5, 5);  // clamped at 100
    Pump();
    EXPECT_EQ(g_nVolume.load(), 100);
    fake->wheel(500, 300, -3);  // over the picture
    Pump();
    EXPECT_EQ(g_nVolume.load(), 100);
}

TEST_F(KeysTest, HelpPanelListsEveryKeyAndShowsOverTheVideo) {
    Start();
    const std::vector<std::string>& lines = dlg->m_pnlHelp.Lines();
    ASSERT_EQ(lines.size(), PlayerKeyMap().size());
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i].rfind(std::string(PlayerKeyMap()[i].label) + "\t", 0), 0u) << lines[i];
    const win::Rect r = dlg->m_pnlHelp.rect_in_parent();
    EXPECT_TRUE(dlg->m_stcVideo.rect_in_parent().intersect(r) == r);
    EXPECT_GE(r.height(), dlg->m_pnlHelp.NeededHeight());
    const win::Color before = fake->last_frame.get_pixel(r.left + 5, r.top + 5);
    Press(win::VK_F1);
    EXPECT_NE(fake->last_frame.get_pixel(r.left + 5, r.top + 5), before);
    Press(win::VK_F1);
    EXPECT_FALSE(dlg->m_pnlHelp.IsWindowVisible());
    EXPECT_EQ(fake->last_frame.get_pixel(r.left + 5, r.top + 5), before);
}

// Escape takes away what is on top first: the help panel, then the information panel,
// and only then the full screen, one thing per press; in the window it closes panels too.
TEST_F(KeysTest, EscapeClosesThePanelsBeforeItLeavesFullScreen) {
    Playing();
    Press('f');
    ASSERT_TRUE(fake->is_fullscreen);
    Press('i');
    Press(win::VK_F1);
    ASSERT_TRUE(dlg->m_pnlHelp.IsWindowVisible());
    ASSERT_TRUE(dlg->m_pnlInfo.IsWindowVisible());
    struct After { bool help, info, fullscreen; };
    for (const After& want : {After{false, true, true}, After{false, false, true}, After{false, false, false}}) {
        Press(win::VK_ESCAPE);
        EXPECT_EQ(dlg->m_pnlHelp.IsWindowVisible(), want.help);
        EXPECT_EQ(dlg->m_pnlInfo.IsWindowVisible(), want.info);
        EXPECT_EQ(fake->is_fullscreen, want.fullscreen);
    }
    Press('?', MOD_SHIFT);
    ASSERT_TRUE(dlg->m_pnlHelp.IsWindowVisible());
    Press(win::VK_ESCAPE);
    EXPECT_FALSE(dlg->m_pnlHelp.IsWindowVisible());
    EXPECT_FALSE(fake->is_fullscreen);
    EXPECT_FALSE(dlg->ended());
}

// f, or a double click on the picture, goes full screen and back; Escape only leaves it.
// The controls show while the mouse moves and go 2 s after it stops.
TEST_F(KeysTest, FullScreenAndBack) {
    Playing();
    Press(win::VK_ESCAPE);
    EXPECT_FALSE(fake->is_fullscreen);
    Press('f');
    ASSERT_TRUE(fake->is_fullscreen);
    EXPECT_EQ(fake->fullscreen_band, (win::Rect{0, 635, kDialogWidth, kDialogHeight}));  // slider, buttons, time
    EXPECT_FALSE(fake->fullscreen_controls);
    fake->mouse_move(500, 300);
    Pump();
    EXPECT_TRUE(fake->fullscreen_controls);
    clock_us += 1500000;
    fake->mouse_move(510, 300);  // moving keeps them
    Pump();
    clock_us += 1500000;
    Pump();
    EXPECT_TRUE(fake->fullscreen_controls);
    clock_us += 600000;
    Pump();
    EXPECT_FALSE(fake->fullscreen_controls);
    Press(win::VK_ESCAPE);
    EXPECT_FALSE(fake->is_fullscreen);
    Press(win::VK_ESCAPE);  // and otherwise nothing
    EXPECT_FALSE(fake->is_fullscreen);
    EXPECT_FALSE(dlg->ended());
    // a double click on the picture, twice
    for (bool want : {true, false}) {
        fake->left_down(500, 300);
        fake->left_up(500, 300);
        fake->left_down(500, 300, 2);
        fake->left_up(500, 300);
        Pump();
        EXPECT_EQ(fake->is_fullscreen, want);
    }
    // but not on the skin
    fake->left_down(60, 300, 2);
    fake->left_up(60, 300);
    Pump();
    EXPECT_FALSE(fake->is_fullscreen);
}

// Shift+I and Shift+O mark the clip at the position shown (two marks on the progress
// slider); e asks where, MP4 first, and exports that clip while the window goes on.
TEST_F(KeysTest, MarksAndExportOfTheClip) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("pelmar-ui-export-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Start();
    fake->file_answers.push_back(PELMAR_SOURCE_DIR "/tests/data/av/clean_320x240_30fps.av");
    ClickControl(IDC_OPEN);
    Notify(NOTIFY_DURATION, 2900);
    State(NOTIFY_PLAYING);
    // an out point before the in point drops it
    Notify(NOTIFY_POSITION, 2000);
    Press('i', MOD_SHIFT);
    Notify(NOTIFY_POSITION, 1000);
    Press('o', MOD_SHIFT);
    EXPECT_EQ(dlg->m_sliderProgress.MarkIn(), -1);
    EXPECT_EQ(dlg->m_sliderProgress.MarkOut(), 100);
    Notify(NOTIFY_POSITION, 500);
    Press('i', MOD_SHIFT);
    Notify(NOTIFY_POSITION, 1600);
    Press('o', MOD_SHIFT);
    EXPECT_EQ(dlg->m_sliderProgress.MarkIn(), 50);
    EXPECT_EQ(dlg->m_sliderProgress.MarkOut(), 160);
    Notify(NOTIFY_POSITION, 2800);  // the thumb away from both marks
    const CBitmapSlider& slider = dlg->m_sliderProgress;
    EXPECT_EQ(slider.canvas().get_pixel(slider.Pos2Pixel(50), 10), win::rgb(90, 220, 110));   // in
    EXPECT_EQ(slider.canvas().get_pixel(slider.Pos2Pixel(160), 10), win::rgb(255, 160, 40));  // out
    // cancelled: nothing; the information panel's choice asks the same
    Press('e');
    ASSERT_EQ(fake->save_dialogs.size(), 1u);
    dlg->SendMessage(win::WM_COMMAND, IDC_INFO_EXPORT);
    ASSERT_EQ(fake->save_dialogs.size(), 2u);
    EXPECT_EQ(fake->save_dialogs[1], fake->save_dialogs[0]);
    EXPECT_EQ(fake->save_dialogs[0], "Export the clip|clean_320x240_30fps_clip.mp4|MP4 video (*.mp4)|*.mp4");
    EXPECT_FALSE(dlg->Exporting());
    // a name typed without its ending becomes MP4
    fake->save_answers.push_back((dir / "clip").string());
    Press('e');
    EXPECT_TRUE(dlg->Exporting());
    EXPECT_TRUE(dlg->m_lblCaptureTip.IsWindowVisible());
    for (int i = 0; i < 3000 && dlg->Exporting(); i++) {
        sys::sleep_ms(10);
        Pump();
    }
    ASSERT_FALSE(dlg->Exporting());
    const std::string out = (dir / "clip.mp4").string();
    EXPECT_EQ(dlg->m_lblCaptureTip.GetWindowText(), "Exported to " + out);
    EXPECT_GT(fs::file_size(out), 1000u);
    EXPECT_TRUE(fs::exists(out + ".json"));
    // the marks go with the recording: the next open clears them
    fake->file_answers.push_back("/rec/b.av");
    ClickControl(IDC_OPEN);
    Notify(NOTIFY_DURATION, 9000);
    EXPECT_EQ(dlg->m_sliderProgress.MarkIn(), -1);
    EXPECT_EQ(dlg->m_sliderProgress.MarkOut(), -1);
    fs::remove_all(dir);
}

// The panel fills in when the background walk is done; Ctrl+C copies the same text.
TEST_F(KeysTest, InformationPanelShowsTheFactsAndCopiesThem) {
    Start();
    fake->file_answers.push_back(PELMAR_SOURCE_DIR "/tests/data/av/audio_only.av");
    ClickControl(IDC_OPEN);
    Press('i');
    ASSERT_TRUE(dlg->m_pnlInfo.IsWindowVisible());
    // The walk runs at the lowest priority: on a loaded machine it may take a while.
    for (int i = 0; i < 3000 && dlg->Session().HashState().kind != av::HashState::kDone; i++) {
        sys::sleep_ms(10);
        Pump();
    }
    ASSERT_EQ(dlg->Session().HashState().kind, av::HashState::kDone);
    const std::string text = dlg->Session().FactsText();
    ASSERT_NE(text.find("audio_only.av"), std::string::npos) << text;
    ASSERT_NE(text.find(dlg->Session().HashHex()), std::string::npos) << text;
    // The panel follows the digest's notice, and its own 250 ms refresh while it shows.
    std::string shown;
    for (int i = 0; i < 3000 && shown != text; i++) {
        clock_us += 250000;
        Pump();
        shown.clear();
        for (const std::string& l : dlg->m_pnlInfo.Lines()) shown += l + "\n";
        if (shown != text) sys::sleep_ms(10);
    }
    EXPECT_EQ(shown, text);
    Press('c', MOD_CTRL);
    EXPECT_EQ(fake->clipboard, text);
    // the same through the panel's Copy and the button beside the capture button
    fake->clipboard.clear();
    const win::Rect copy = dlg->m_pnlInfo.ActionRect(0);
    ASSERT_FALSE(copy.empty());
    const win::Rect panel = dlg->m_pnlInfo.rect_in_parent();
    Click(panel.left + (copy.left + copy.right) / 2, panel.top + (copy.top + copy.bottom) / 2);
    EXPECT_EQ(fake->clipboard, text);
    EXPECT_TRUE(dlg->m_pnlInfo.IsWindowVisible());
    ClickControl(IDC_INFO);
    EXPECT_FALSE(dlg->m_pnlInfo.IsWindowVisible());
    ClickControl(IDC_INFO);
    EXPECT_TRUE(dlg->m_pnlInfo.IsWindowVisible());
    Click(panel.left + 300, panel.top + 300);  // elsewhere on it: away
    EXPECT_FALSE(dlg->m_pnlInfo.IsWindowVisible());
}

TEST_F(KeysTest, LongFileNameIsShortenedInItsMiddle) {
    Start();
    const std::string path = "/media/card/" + std::string(200, 'x') + "/2023/11/14/CH01_20231114.av";
    fake->file_answers.push_back(path);
    ClickControl(IDC_OPEN);
    const std::string shown = dlg->m_lblFileName.GetWindowText();
    EXPECT_NE(shown, path);
    EXPECT_EQ(shown.rfind("/media/card/\u2026/", 0), 0u) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 16), "CH01_20231114.av");
}

// One pixel per byte: "…" counts three.
int bytes(const std::string& s) { return int(s.size()); }

TEST(ShortenPathMiddle, KeepsTheNameAndAsManyFoldersAsFit) {
    struct Case { const char* path; int max; const char* shown; };
    const Case cases[] = {
        {"/media/card/2023/11/CH01.av", 27, "/media/card/2023/11/CH01.av"},  // fits exactly
        {"/media/card/2023/11/CH01.av", 26, "/media/card/\u2026/11/CH01.av"},
        {"/media/card/2023/11/CH01.av", 25, "/media/card/\u2026/CH01.av"},    // the front first
        {"/media/card/2023/11/CH01.av", 22, "/media/\u2026/11/CH01.av"},
        {"/media/card/2023/11/CH01.av", 20, "/media/\u2026/CH01.av"},
        {"/media/card/2023/11/CH01.av", 14, "\u2026/CH01.av"},              // no folder fits
        {"/media/card/2023/11/CH01.av", 10, "CH01.av"},                      // the name is never cut
        {"rec/a/b/c/CH01.av", 16, "rec/\u2026/CH01.av"},                    // relative
        {"rec/a/b/c/CH01.av", 14, "\u2026/CH01.av"},
        {"CH01_20231114_long.av", 4, "CH01_20231114_long.av"},       // no folders at all
    };
    for (const Case& c : cases) EXPECT_EQ(ShortenPathMiddle(c.path, c.max, bytes), c.shown) << c.path << " in " << c.max;
}

TEST(KeyMap, NoKeyIsBoundTwice) {
    const auto& map = PlayerKeyMap();
    for (size_t i = 0; i < map.size(); i++)
        for (size_t j = i + 1; j < map.size(); j++)
            EXPECT_FALSE(map[i].key == map[j].key && map[i].mods == map[j].mods) << map[i].label << " " << map[j].label;
    EXPECT_EQ(FindKeyBinding('q', win::MOD_ALT), nullptr);  // Alt belongs to the desktop
    EXPECT_EQ(FindKeyBinding('x', 0), nullptr);
}

}  // namespace
