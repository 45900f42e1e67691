// The player window: a borderless, skinned 1080 x 706 dialog with the video area, seven
// image buttons, the progress and volume sliders and three labels. It turns the user's
// commands into calls of its media session and what the session hears of the
// pipeline's WM_PLAYER_NOTIFY messages into the looks and states of its controls.
// Window thread only.
#pragma once

#include <cstdint>
#include <atomic>
#include <string>
#include <thread>

#include "export/export_clip.h"
#include "media/session.h"
#include "platform/window/window.h"
#include "ui/bitmap_slider.h"
#include "ui/gdip_button.h"
#include "ui/help_panel.h"
#include "ui/key_map.h"
#include "ui/labels.h"
#include "ui/player_services.h"

// Control IDs of dialog template 102.
enum : int {
    IDC_VIDEO = 1000, IDC_PLAY = 1001, IDC_STOP = 1002, IDC_PAUSE = 1003, IDC_MINI = 1004,
    IDC_CLOSE = 1005, IDC_OPEN = 1006, IDC_TIMES = 1007, IDC_CAPTURE = 1009, IDC_LOGO = 1010,
    IDC_VOLUME_ICON = 1011, IDC_VOLUME = 1012, IDC_FILE_NAME = 1013, IDC_PROGRESS = 1014,
    IDC_CAPTURE_TIP = 1015,
    IDC_INFO = 1020,        // ours: the information button beside the capture button
    IDC_HELP_PANEL = 1030,  // ours: the key list over the video area
    IDC_INFO_PANEL = 1031,  // ours: the recording's facts and digest
    IDC_INFO_COPY = 1032, IDC_INFO_EXPORT = 1033,  // commands of the information panel
};

constexpr int kDialogWidth = 1080, kDialogHeight = 706;
// Posted to itself at start-up to open the file named on the command line.
constexpr uint32_t WM_OPEN_START_FILE = win::WM_USER + 101;
// Posted by the export thread when its work is over.
constexpr uint32_t WM_EXPORT_DONE = win::WM_USER + 102;

// The time text of a count of milliseconds: "00:01:05", "1 01:01:01".
std::string FormatTimeText(uint64_t ms);

class CPelmarDlg : public win::Dialog, private SessionListener {
public:
    explicit CPelmarDlg(PlayerServices& services = DefaultPlayerServices());
    ~CPelmarDlg() override;

    // A file to open once the window is up, as if chosen in the open-file dialog.
    void SetStartFile(const std::string& utf8_path) { m_strStartFile = utf8_path; }

    bool OnInitDialog() override;
    bool IsCaptionPoint(win::Point p) const override { return p.y < GetClientRect().top + 30; }
    win::LRESULT WindowProc(uint32_t msg, win::WPARAM wp, win::LPARAM lp) override;
    // A recording dropped onto the window opens as if chosen in the open-file dialog.
    void OnDropFile(const std::string& path) override;
    // Every key press: the player's keys act whatever has the focus, and no other key
    // reaches a control (the focus is invisible, so a pressed button would surprise).
    bool PreTranslateKey(uint32_t key, uint32_t mods, bool repeat) override;

    // ---- members (declaration order of the player's design) ----
    CBitmapSlider m_sliderProgress;
    CBitmapSlider m_sliderVolume;
    win::Surface m_hIcon;
    int m_bSliderEnableToggle = 1;
    win::Static m_stcVideo;
    std::wstring m_strFileName;
    std::wstring m_strLastSnapshot;
    std::wstring m_strSnapshotPrefix;
    uint64_t m_nDurationMs = 0;
    std::string m_strDuration = "00:00:00";
    uint64_t m_nShownPosMs = 0;
    // After a seek: the first position within a second from the target is shown at once.
    bool m_bSeekPending = false;
    uint64_t m_nSeekTargetMs = 0;
    bool m_bIdle = false;
    bool m_bCanPlay = false;
    bool m_bCanStop = false;
    bool m_bCanPause = false;
    bool m_bSeeking = false;
    bool m_bActive = false;
    bool m_bPaused = false;
    CGdipButton m_btnMini, m_btnClose, m_btnPlay, m_btnStop, m_btnPause, m_btnOpen, m_btnCapture;
    CCaptureTip m_lblCaptureTip;
    CCurrFileName m_lblFileName;
    CShowTimes m_lblTimes;
    win::Static m_stcLogo, m_stcVolumeIcon;
    CGdipButton m_btnInfo;
    CHelpPanel m_pnlHelp;
    CHelpPanel m_pnlInfo;
    // The newest position the pipeline reported (or a seek's target until it lands):
    // where the relative seeks count from.
    uint64_t m_nLastPosMs = 0;
    // The clip's in and out points in ms from the start; -1 while not marked.
    int64_t m_nMarkInMs = -1, m_nMarkOutMs = -1;
    bool m_bRecordingTime = false;  // t: the label shows the recording's clock
    bool m_bFullScreen = false;
    bool m_bFullScreenControls = false;  // in full screen: the controls' band shows

    // Handlers (public for tests that call them as the message map would).
    void OnPaint();
    void OnLButtonDown(win::Point p);
    void OnRButtonDown(win::Point p);
    void OnDestroy();
    void OnTimer(uintptr_t id);
    win::LRESULT OnPlayerNotify(win::WPARAM wp, win::LPARAM lp);
    win::LRESULT OnSliderMoving(win::WPARAM wp, win::LPARAM lp);
    win::LRESULT OnSliderMoved(win::WPARAM wp, win::LPARAM lp);
    void OnPlay();
    void OnStop();
    void OnPause();
    void OnMini();
    void OnOpen();
    void OnCapture();
    void OpenChosenFile(const std::string& utf8_path);  // open-file flow from step 3
    void StartPlayback();                               // the start routine
    void OpenRecording();  // closes the open recording, opens g_szFileNameA, tells a failure
    void ShowTimes();                                   // time display refresh
    void DoKeyAction(KeyAction action);
    // To ms from the start, clamped to the recording; nothing while none is active.
    void SeekToMs(int64_t ms);
    void ChangeVolume(int delta);                       // by delta, within 0..100
    void OnGoToTime();                                  // asks for a time and goes there
    void ToggleHelp();
    // Escape: hides the help panel, else the information panel, else leaves full screen.
    void CloseTopPanelOrLeaveFullScreen();
    void ToggleInfo();
    void MarkClip(bool out);       // the in (or out) point at the position shown
    void OnExport();               // asks where and starts the export thread
    void OnExportDone();           // joins it and says where the file went
    bool Exporting() const { return m_exportThread.joinable(); }
    void SetFullScreen(bool on);
    void ShowFullScreenControls(bool shown);  // in full screen; shown for 2 s from now
    win::LRESULT OnLButtonDblClk(win::Point p);
    void RefreshInfo();  // the panel's lines from the session's facts text
    void CopyInfo();     // the facts text to the clipboard
    std::string ShownFileName() const;  // the path, shortened to fit its label
    // The time label's text: elapsed or recording time, both to the millisecond while
    // paused, and the speed when it is not 1x.
    std::string TimeText() const;
    // The device-clock timestamps (microseconds) of the open recording's first and last
    // pictures; false when none is open.
    bool RecordingSpan(uint64_t* first_us, uint64_t* last_us) const;
    void ShowTip(const std::string& text);  // in the snapshot tip's place for 2 s
    static constexpr int kVolumeStep = 5;
    win::LRESULT OnMouseWheel(int notches, win::Point p);

    // The session that plays for this window: the sound output, the renderer and the
    // snapshot folder are its.
    const MediaSession& Session() const { return m_session; }

private:
    // What the session hears, shown in the controls.
    void OnDuration(uint32_t duration_ms) override;
    void OnPosition(int32_t position_ms) override;
    void OnPlaying() override;
    void OnPaused() override;
    void OnStopped() override;
    void OnFirstPicture() override;
    void OnSnapshotSaved() override;
    void OnReadError(int error, uint64_t offset) override;
    void OnFileFacts() override;
    void OnStepped(int direction, int result) override;
    void OnSpeedChanged(double speed) override;
    void OnFileHashed(const av::HashState& hash) override;

    void Layout();
    void SetLooks(bool play, bool pause, bool stop, bool capture);
    void ShowOpenFailure();
    // The snapshot tip shows why nothing was saved, for 2 s.
    void ShowCaptureRefusal(const std::string& why);

    PlayerServices& m_services;
    MediaSession m_session;
    win::Surface m_bmpBackground;  // bitmap 137
    win::Surface m_bmpIdle;        // bitmap 130, shown by control 1000 while idle
    win::Surface m_bmpLogo, m_bmpVolumeIcon;
    std::string m_strStartFile;
    // The export thread (owned here, joined by OnExportDone or at shut-down); it writes
    // m_exportResult before it posts WM_EXPORT_DONE, and the join orders that read.
    std::thread m_exportThread;
    std::atomic<bool> m_bExportCancel{false};
    std::atomic<int> m_nExportPermille{0};
    clip::ExportResult m_exportResult;
    std::string m_strExportPath;
    bool m_bRendererFailed = false;
};
