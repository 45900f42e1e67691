#include "ui/pelmar_dlg.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "media/player_state.h"
#include "platform/sys/i18n.h"
#include "platform/sys/quit_signals.h"
#include "platform/sys/utf8.h"
#include "platform/window/file_dialog.h"
#include "ui/resources.h"

using namespace win;

namespace {

std::wstring widen(const std::string& utf8) { return sys::utf8_to_wide(utf8); }

std::string narrow(const std::wstring& w) { return sys::wide_to_utf8(w); }

// "%u:" with a leading 0 when the piece is shorter than its width.
void append_piece(std::string& s, uint64_t v, const char* suffix, size_t min_len) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64 "%s", v, suffix);
    if (std::strlen(buf) < min_len) s.push_back('0');
    s += buf;
}

constexpr uint8_t kSilentBlock[320] = {};

}  // namespace

std::string FormatTimeText(uint64_t t) {
    const uint64_t days = t / 86400000;
    uint64_t r = t % 86400000;
    const uint64_t hours = r / 3600000;
    r %= 3600000;
    const uint64_t minutes = r / 60000;
    r %= 60000;
    const uint64_t seconds = r / 1000;
    std::string s;
    if (days != 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%" PRIu64 " ", days);
        s += buf;
    }
    append_piece(s, hours, ":", 3);
    append_piece(s, minutes, ":", 3);
    append_piece(s, seconds, "", 2);
    return s;
}

CPelmarDlg::CPelmarDlg(PlayerServices& services) : m_services(services) {}

CPelmarDlg::~CPelmarDlg() = default;

bool CPelmarDlg::OnInitDialog() {
    // 1. bind the controls, in the template's binding order
    LoadBitmapResource(IDB_IDLE, &m_bmpIdle);
    LoadBitmapResource(IDB_LOGO, &m_bmpLogo);
    LoadBitmapResource(IDB_VOLUME_ICON, &m_bmpVolumeIcon);
    BindControl(m_stcVideo, IDC_VIDEO, {});
    BindControl(m_btnMini, IDC_MINI, {}, "mini");
    BindControl(m_btnClose, IDC_CLOSE, {}, "close");
    BindControl(m_btnPlay, IDC_PLAY, {}, "play");
    BindControl(m_btnStop, IDC_STOP, {}, "stop");
    BindControl(m_btnPause, IDC_PAUSE, {}, "pause");
    BindControl(m_btnOpen, IDC_OPEN, {}, "openfile");
    BindControl(m_lblFileName, IDC_FILE_NAME, {});
    BindControl(m_lblTimes, IDC_TIMES, {}, "00:00:00/00:00:00");
    BindControl(m_sliderVolume, IDC_VOLUME, {});
    BindControl(m_stcVolumeIcon, IDC_VOLUME_ICON, {});
    BindControl(m_stcLogo, IDC_LOGO, {});
    BindControl(m_btnCapture, IDC_CAPTURE, {}, "capture");
    BindControl(m_sliderProgress, IDC_PROGRESS, {});
    BindControl(m_lblCaptureTip, IDC_CAPTURE_TIP, {});
    m_stcVideo.SetBitmap(&m_bmpIdle);
    m_stcLogo.SetBitmap(&m_bmpLogo);
    m_stcVolumeIcon.SetBitmap(&m_bmpVolumeIcon);
    LoadBitmapResource(IDB_BACKGROUND, &m_bmpBackground);

    // 2. and 3. icon and window styles
    LoadIconResource(IDR_MAINFRAME, 32, &m_hIcon);
    SetIcon(&m_hIcon, &m_hIcon);
    // 4. texts
    m_strSnapshotPrefix = widen(LoadStringResource(IDS_SNAPSHOT_PREFIX));
    SetWindowText(LoadStringResource(IDS_PRODUCT_NAME));
    // 5. snapshot folder (result ignored)
    m_services.SetupSnapshotDir(m_strSnapshotDir);
    // 6. layout
    Layout();
    // 7. renderer
    m_pRenderer = m_services.CreateRenderer();
    if (!m_pRenderer) {
        m_bRendererFailed = true;
        system()->backend().message_box(tr("100106:Init video device failed."), LoadStringResource(IDS_PRODUCT_NAME));
        return false;
    }
    // 8. sound output
    CreateSoundOutput();
    // 9. publish the window, the video area and the renderer
    g_hPlayerWnd.store(static_cast<WindowHandle>(hwnd()));
    g_pRenderer.store(m_pRenderer);
    system()->set_video_area(IDC_VIDEO);
    g_hVideoWnd.store(m_services.VideoWindow(*system(), m_stcVideo.rect_in_parent()));
    // 10. sound retry timer
    SetTimer(2, 500);
    if (!m_strStartFile.empty()) PostMessage(WM_OPEN_START_FILE);
    return true;
}

void CPelmarDlg::Layout() {
    MoveWindow(0, 0, kDialogWidth, kDialogHeight);
    const Rect c = GetClientRect();
    const int W = c.width(), H = c.height();
    auto place = [](Wnd& w, int x, int y, int cx, int cy) { w.MoveWindow(x, y, cx, cy); };
    place(m_stcVideo, 137, 35, 806, 604);
    place(m_stcLogo, 3, 1, 150, 32);
    place(m_stcVolumeIcon, 640, H - 46, 19, 45);
    place(m_sliderVolume, 666, H - 30, 87, 11);
    place(m_sliderProgress, 50, 640, 970, 20);
    place(m_lblCaptureTip, 180, 5, W - 360, 18);
    m_lblCaptureTip.ShowWindow(false);
    place(m_lblFileName, 180, 5, W - 360, 18);
    m_lblFileName.ShowWindow(true);
    place(m_lblTimes, W - 190, H - 30, 130, 18);
    place(m_btnMini, W - 62, 4, 25, 25);
    place(m_btnClose, W - 29, 4, 25, 25);
    place(m_btnCapture, 300 + 85 * 0, H - 46, 68, 46);
    place(m_btnPause, 300 + 85 * 1, H - 46, 68, 46);
    place(m_btnPlay, 300 + 85 * 2, H - 46, 68, 46);
    place(m_btnStop, 555, H - 46, 68, 46);
    place(m_btnOpen, (W - 115) / 2, (H - 48) / 2, 115, 48);

    m_sliderVolume.SetChannelBitmaps(IDB_VOLUME_CHANNEL, IDB_VOLUME_ACTIVE);
    m_sliderVolume.SetThumbBitmap(IDB_VOLUME_THUMB);
    m_sliderVolume.SetDrawFocusRect(false);
    m_sliderVolume.SetRange(0, 100);
    m_sliderVolume.SetPos(100);
    m_sliderVolume.Invalidate();

    m_sliderProgress.SetChannelBitmaps(IDB_PROGRESS_CHANNEL, IDB_PROGRESS_ACTIVE);
    m_sliderProgress.SetThumbBitmap(IDB_PROGRESS_THUMB);
    m_sliderProgress.SetDrawFocusRect(false);
    m_sliderProgress.SetEnabled(false);
    m_sliderProgress.SetPos(0);
    m_sliderProgress.Invalidate();

    struct B { CGdipButton* b; int std_id, alt_id; bool grey; };
    const B buttons[] = {{&m_btnMini, IDP_MINI, IDP_MINI_ALT, false},
                         {&m_btnClose, IDP_CLOSE, IDP_CLOSE_ALT, false},
                         {&m_btnCapture, IDP_CAPTURE, IDP_CAPTURE_ALT, true},
                         {&m_btnPlay, IDP_PLAY, IDP_PLAY_ALT, true},
                         {&m_btnPause, IDP_PAUSE, IDP_PAUSE_ALT, true},
                         {&m_btnStop, IDP_STOP, IDP_STOP_ALT, true},
                         {&m_btnOpen, IDP_OPEN, IDP_OPEN_ALT, false}};
    for (const B& b : buttons) {
        b.b->LoadStdImage(b.std_id);
        b.b->LoadAltImage(b.alt_id);
        b.b->EnableToggle();
        b.b->SetGrayed(b.grey);
    }
}

void CPelmarDlg::CreateSoundOutput() {
    m_pSound = m_services.NewSound();
    if (m_pSound && m_services.CreateSound(m_pSound)) {
        g_pSound.store(m_pSound);
        m_services.PlaySound(m_pSound);
        m_bSoundPlaying = true;
        m_bSoundReady = true;
        return;
    }
    m_bSoundReady = false;
    if (m_pSound) m_services.DeleteSound(m_pSound);
    m_pSound = nullptr;
}

void CPelmarDlg::WriteSilence() {
    if (!m_pSound) return;
    for (int i = 0; i < 4; i++) m_services.WriteSound(m_pSound, kSilentBlock, sizeof kSilentBlock);
}

void CPelmarDlg::SetLooks(bool play, bool pause, bool stop, bool capture) {
    m_btnPlay.SetGrayed(play);
    m_btnPause.SetGrayed(pause);
    m_btnStop.SetGrayed(stop);
    m_btnCapture.SetGrayed(capture);
    // the new looks show at the buttons' next drawing, which is asked for now
    for (CGdipButton* b : {&m_btnPlay, &m_btnPause, &m_btnStop, &m_btnCapture}) b->Invalidate();
}

// ---- painting and timers ----------------------------------------------------------

void CPelmarDlg::OnPaint() {
    Surface& dc = BeginPaint();
    if (m_bmpBackground.valid())
        dc.stretch({0, 0, 1080, 706}, m_bmpBackground, {0, 0, m_bmpBackground.width(), m_bmpBackground.height()});
    if (m_bPaused) {
        SetTimer(1, 10);
    } else if (m_bIdle) {
        LoadBitmapResource(IDB_IDLE, &m_bmpIdle);
        m_stcVideo.SetBitmap(&m_bmpIdle);
        if (system()) m_services.ClearVideo(*system());
        m_btnOpen.SendMessage(WM_SETFOCUS);
    }
}

void CPelmarDlg::OnTimer(uintptr_t id) {
    switch (id) {
    case 1:
        for (int i = 0; i < 100 && g_pHeldPicture; i++) m_services.PresentPicture(g_pHeldPicture);
        KillTimer(1);
        break;
    case 2:
        if (!m_bSoundReady) CreateSoundOutput();
        // A quit signal taken before the window could be told of it.
        if (sys::QuitSignals::received()) PostMessage(WM_CLOSE);
        break;
    case 3:
        m_lblFileName.ShowWindow(true);
        m_lblCaptureTip.ShowWindow(false);
        KillTimer(3);
        break;
    default:
        break;
    }
}

// ---- mouse ----------------------------------------------------------------------

void CPelmarDlg::OnLButtonDown(Point p) {
    Default();
    if (p.y < GetClientRect().top + 30) {
        ReleaseCapture();
        SendMessage(WM_NCLBUTTONDOWN, HTCAPTION, make_lparam(p.x, p.y));
    }
}

void CPelmarDlg::OnRButtonDown(Point) {
    m_bSliderEnableToggle = !m_bSliderEnableToggle;
    m_sliderProgress.SetEnabled(m_bSliderEnableToggle != 0);
    m_sliderProgress.Invalidate();
    Default();
}

// ---- commands -------------------------------------------------------------------

void CPelmarDlg::StartPlayback() {
    if (!m_bActive) OpenRecording();
    if (g_pEngine) m_services.Control(g_pEngine, 1);
}

void CPelmarDlg::OpenRecording() {
    g_nDurationUs = 0;
    // A read error of the last recording shows until the next open.
    m_lblFileName.SetWindowText(narrow(m_strFileName));
    if (g_pEngine) {
        m_services.Close(g_pEngine);
        g_pEngine = nullptr;
        // A recording closed while it played reports nothing more: the window goes
        // back to its stopped looks itself, whatever the next open brings.
        if (m_bActive) OnPlayerNotify(0, NOTIFY_STOPPED);
    }
    if (!m_services.MediaOpen()) ShowOpenFailure();
}

void CPelmarDlg::ShowOpenFailure() {
    const std::string name = std::filesystem::path(g_szFileNameA).filename().string();
    system()->backend().message_box(open_failure_text(name, g_nOpenFailure), LoadStringResource(IDS_PRODUCT_NAME));
}

void CPelmarDlg::OnPlay() {
    if (!m_bCanPlay) return;
    if (m_bPaused) g_bPacingStarted.store(0);
    StartPlayback();
}

void CPelmarDlg::OnStop() {
    if (m_bCanStop && g_pEngine) m_services.Control(g_pEngine, 3);
}

void CPelmarDlg::OnPause() {
    if (m_bCanPause && g_pEngine) m_services.Control(g_pEngine, 2);
}

void CPelmarDlg::OnMini() { SendMessage(WM_SYSCOMMAND, SC_MINIMIZE); }

void CPelmarDlg::OnOpen() {
    const std::string path = system()->backend().open_file_dialog(tr("Recordings (*.av)"), "*.av");
    if (path.empty()) return;  // cancelled
    OpenChosenFile(path);
}

void CPelmarDlg::OnDropFile(const std::string& path) {
    // The one open flow decides, so a dropped folder or FIFO is named in a message box
    // like any other file that cannot be played.
    OpenChosenFile(path);
}

void CPelmarDlg::OpenChosenFile(const std::string& path) {
    if (path.empty()) return;
    // A path that does not fit the 260-byte name would open some other file: refuse it
    // as a failed open, leaving the last chosen name in place.
    if (path.size() >= sizeof g_szFileNameA) {
        const std::string name = std::filesystem::path(path).filename().string();
        system()->backend().message_box(open_failure_text(name, ENAMETOOLONG), LoadStringResource(IDS_PRODUCT_NAME));
        return;
    }
    std::memset(g_szFileNameA, 0, sizeof g_szFileNameA);
    std::memcpy(g_szFileNameA, path.data(), path.size());
    m_lblFileName.SetWindowText(std::string(23, '\t'));
    m_strFileName = widen(g_szFileNameA);
    m_lblFileName.SetWindowText(narrow(m_strFileName));
    // The open dialog starts in this recording's folder from now on.
    win::file_dialog_set_current(path);
    // A chosen file replaces the recording that plays, if any.
    OpenRecording();
    if (g_pEngine) m_services.Control(g_pEngine, 1);
}

void CPelmarDlg::OnCapture() {
    if ((m_bActive || m_bPaused) && (g_nPictureWidth.load() <= 0 || g_nPictureHeight.load() <= 0)) {
        // Nothing has been shown, so there is nothing to save; a request raised now would
        // save some later picture the user never asked for.
        ShowCaptureRefusal(tr("No picture is shown yet: there is nothing to save."));
        return;
    }
    const std::string why = m_services.Capture(m_strSnapshotDir, m_strLastSnapshot, m_bActive, m_bPaused);
    if (!why.empty()) ShowCaptureRefusal(why);
}

void CPelmarDlg::ShowCaptureRefusal(const std::string& why) {
    // In the snapshot tip's place, for as long as the tip would show.
    m_lblCaptureTip.SetWindowText(why);
    m_lblCaptureTip.ShowWindow(true);
    m_lblFileName.ShowWindow(false);
    SetTimer(3, 2000);
}

// ---- shut-down ------------------------------------------------------------------

void CPelmarDlg::OnDestroy() {
    Default();
    g_nDurationUs = 0;
    if (g_pEngine) {
        m_services.Close(g_pEngine);
        g_pEngine = nullptr;
    }
    if (m_pRenderer) {
        // nothing may draw through it any more
        g_pRenderer.store(nullptr);
        g_hVideoWnd.store(nullptr);
        m_services.DestroyRenderer(m_pRenderer);
        m_pRenderer = nullptr;
    }
    if (system()) m_services.ReleaseVideoWindow(*system());
    delete[] g_pHeldPicture;
    g_pHeldPicture = nullptr;
    if (m_pSound) {
        g_pSound.store(nullptr);
        if (m_bSoundPlaying) m_services.StopSound(m_pSound);
        m_services.DeleteSound(m_pSound);
        m_pSound = nullptr;
    }
    g_hPlayerWnd.store(nullptr);
}

// ---- notifications and sliders --------------------------------------------------------

void CPelmarDlg::ShowTimes() {
    m_lblTimes.SetWindowText(FormatTimeText(m_nShownPosMs) + "/" + m_strDuration);
    if (!m_bSeeking) {
        int64_t pos = int64_t(m_nShownPosMs / 10);
        if (pos > m_sliderProgress.GetRangeMax()) pos = m_sliderProgress.GetRangeMax();
        if (pos < m_sliderProgress.GetRangeMin()) pos = m_sliderProgress.GetRangeMin();
        m_sliderProgress.SetPos(int(pos));
        m_sliderProgress.Invalidate();
    }
}

LRESULT CPelmarDlg::OnPlayerNotify(WPARAM wp, LPARAM lp) {
    switch (classify_player_notify(wp, lp)) {
    case PlayerNotifyKind::kPosition: {
        const int32_t p = notify_param_ms(lp);
        if (p <= 0 || uint64_t(p) > m_nDurationMs) return 0;
        const uint64_t pos = uint64_t(p);
        // Where a seek lands is shown at once, also when it is less than a second from
        // the shown position or while paused, when no other position follows.
        const bool seek_landed = m_bSeekPending && pos >= m_nSeekTargetMs && pos - m_nSeekTargetMs < 1000;
        if (seek_landed || pos < m_nShownPosMs || pos - m_nShownPosMs >= 1000 || m_nDurationMs - pos < 10) {
            if (seek_landed) m_bSeekPending = false;
            m_nShownPosMs = pos;
            ShowTimes();
        }
        return 0;
    }
    case PlayerNotifyKind::kDuration: {
        // the 32 bits posted, read as a count: a duration is never negative
        const uint32_t d = uint32_t(lp);
        m_nDurationMs = d;
        m_strDuration = FormatTimeText(d);
        m_sliderProgress.SetRange(0, int(d / 10));
        m_sliderProgress.SetPos(0);
        m_sliderProgress.Invalidate();
        // A new recording starts at 0, and its duration shows from now on.
        m_nShownPosMs = 0;
        m_bSeekPending = false;
        ShowTimes();
        return 0;
    }
    case PlayerNotifyKind::kPlaying:
        m_sliderProgress.SetEnabled(true);
        m_sliderProgress.Invalidate();
        SetLooks(true, false, false, false);
        m_bIdle = false; m_bCanPlay = false; m_bCanStop = true; m_bCanPause = true; m_bActive = true; m_bPaused = false;
        return 0;
    case PlayerNotifyKind::kPaused:
        WriteSilence();
        SetLooks(false, true, false, false);
        m_bCanPlay = true; m_bCanStop = true; m_bCanPause = false; m_bPaused = true;
        m_services.HoldPicture();
        return 0;
    case PlayerNotifyKind::kStopped:
        WriteSilence();
        m_sliderProgress.SetEnabled(false);
        m_sliderProgress.Invalidate();
        SetLooks(false, true, true, true);
        m_btnOpen.ShowWindow(true);
        m_bIdle = true; m_bCanPlay = true; m_bCanStop = false; m_bCanPause = false; m_bActive = false; m_bPaused = false;
        m_strDuration = "00:00:00";
        m_nDurationMs = 0;
        m_nShownPosMs = 0;
        m_bSeekPending = false;
        ShowTimes();
        // repaint, so that the idle picture replaces the last video picture
        Invalidate();
        return 0;
    case PlayerNotifyKind::kReadError:
        // In the file name's place, where the person looks for what plays.
        m_lblFileName.SetWindowText(read_error_text(g_nReadError.load(), g_nReadErrorOffset.load()));
        m_lblFileName.ShowWindow(true);
        m_lblCaptureTip.ShowWindow(false);
        return 0;
    case PlayerNotifyKind::kFirstPicture:
        m_btnOpen.ShowWindow(!(m_bActive || m_bPaused));
        return 0;
    case PlayerNotifyKind::kSnapshotSaved:
        if (m_bActive || m_bPaused) {
            m_lblCaptureTip.SetWindowText(narrow(m_strSnapshotPrefix + m_strLastSnapshot));
            m_lblCaptureTip.ShowWindow(true);
            m_lblFileName.ShowWindow(false);
            SetTimer(3, 2000);
        }
        return 0;
    default:
        return 0;
    }
}

LRESULT CPelmarDlg::OnSliderMoving(WPARAM wp, LPARAM) {
    if (wp == IDC_VOLUME) g_nVolume.store(m_sliderVolume.GetPos());
    else if (wp == IDC_PROGRESS) m_bSeeking = true;
    return 0;
}

LRESULT CPelmarDlg::OnSliderMoved(WPARAM wp, LPARAM) {
    if (wp == IDC_VOLUME) {
        g_nVolume.store(m_sliderVolume.GetPos());
    } else if (wp == IDC_PROGRESS) {
        m_bSeeking = false;
        if (m_bActive && g_pEngine) {
            const int32_t tens = int32_t(uint32_t(m_sliderProgress.GetPos()) * 10u);
            m_bSeekPending = true;
            m_nSeekTargetMs = uint64_t(int64_t(tens));
            m_services.Seek(g_pEngine, uint64_t(int64_t(tens) * 1000));
        }
    }
    return 0;
}

LRESULT CPelmarDlg::WindowProc(uint32_t msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_QUERYDRAGICON:
        return LRESULT(&m_hIcon);
    case WM_LBUTTONDOWN:
        OnLButtonDown({x_of(lp), y_of(lp)});
        return 0;
    case WM_RBUTTONDOWN:
        OnRButtonDown({x_of(lp), y_of(lp)});
        return 0;
    case WM_DESTROY:
        OnDestroy();
        return 0;
    case WM_TIMER:
        OnTimer(uintptr_t(wp));
        return Default();
    case WM_PLAYER_NOTIFY:
        return OnPlayerNotify(wp, lp);
    case WM_BITMAPSLIDER_MOVING:
        return OnSliderMoving(wp, lp);
    case WM_BITMAPSLIDER_MOVED:
        return OnSliderMoved(wp, lp);
    case WM_OPEN_START_FILE: {
        std::string path;
        path.swap(m_strStartFile);
        OpenChosenFile(path);
        return 0;
    }
    case WM_COMMAND:
        switch (int(wp)) {
        case IDC_PLAY: OnPlay(); return 0;
        case IDC_STOP: OnStop(); return 0;
        case IDC_PAUSE: OnPause(); return 0;
        case IDC_MINI: OnMini(); return 0;
        case IDC_CLOSE: OnOK(); return 0;
        case IDC_OPEN: OnOpen(); return 0;
        case IDC_CAPTURE: OnCapture(); return 0;
        default: return Default();
        }
    default:
        return Dialog::WindowProc(msg, wp, lp);
    }
}
