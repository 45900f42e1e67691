#include "ui/pelmar_dlg.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "format/recording_time.h"
#include "format/time_input.h"
#include "media/player_state.h"
#include "platform/sys/i18n.h"
#include "platform/sys/quit_signals.h"
#include "platform/sys/utf8.h"
#include "platform/window/file_dialog.h"
#include "ui/labels.h"
#include "ui/resources.h"

using namespace win;

namespace {

std::wstring widen(const std::string& utf8) { return sys::utf8_to_wide(utf8); }

std::string narrow(const std::wstring& w) { return sys::wide_to_utf8(w); }

// A translated printf format filled in.
[[gnu::format(printf, 1, 2)]] std::string format_text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// "%u:" with a leading 0 when the piece is shorter than its width.
void append_piece(std::string& s, uint64_t v, const char* suffix, size_t min_len) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64 "%s", v, suffix);
    if (std::strlen(buf) < min_len) s.push_back('0');
    s += buf;
}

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

CPelmarDlg::CPelmarDlg(PlayerServices& services) : m_services(services), m_session(services) {
    m_session.SetListener(this);
}

CPelmarDlg::~CPelmarDlg() {
    if (m_exportThread.joinable()) {
        m_bExportCancel.store(true);
        m_exportThread.join();
    }
}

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
    // last, so that it stands over the video and every control
    BindControl(m_btnInfo, IDC_INFO, {}, "info");
    BindControl(m_pnlInfo, IDC_INFO_PANEL, {}, tr("Information"), false);
    BindControl(m_pnlHelp, IDC_HELP_PANEL, {}, tr("Keys"), false);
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
    m_session.SetupSnapshotDir();
    // 6. layout
    Layout();
    // 7. and 8. renderer and sound output
    if (!m_session.CreateOutputs(true)) {
        m_bRendererFailed = true;
        system()->backend().message_box(tr("100106:Init video device failed."), LoadStringResource(IDS_PRODUCT_NAME));
        return false;
    }
    // 9. publish the window, the video area and the renderer
    system()->set_video_area(IDC_VIDEO);
    m_session.Publish(static_cast<WindowHandle>(hwnd()), m_services.VideoWindow(*system(), m_stcVideo.rect_in_parent()));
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
    m_pnlHelp.SetLines(KeyHelpLines());
    {
        // centred on the video area
        const int hw = 480, hh = std::min(m_pnlHelp.NeededHeight(), 604);
        place(m_pnlHelp, 137 + (806 - hw) / 2, 35 + (604 - hh) / 2, hw, hh);
    }
    m_pnlHelp.ShowWindow(false);
    place(m_pnlInfo, 137 + 8, 35 + 8, 806 - 16, 604 - 16);
    m_pnlInfo.SetActions({{tr("Copy"), IDC_INFO_COPY}, {tr("Export the clip..."), IDC_INFO_EXPORT}});
    place(m_btnInfo, 300 - 85, H - 46, 68, 46);  // the row's next place left of capture
    m_pnlInfo.ShowWindow(false);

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
                         {&m_btnOpen, IDP_OPEN, IDP_OPEN_ALT, false},
                         {&m_btnInfo, IDP_INFO, IDP_INFO_ALT, false}};
    for (const B& b : buttons) {
        b.b->LoadStdImage(b.std_id);
        b.b->LoadAltImage(b.alt_id);
        b.b->EnableToggle();
        b.b->SetGrayed(b.grey);
    }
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
        for (int i = 0; i < 100; i++)
            if (!m_session.PresentHeldPicture()) break;
        KillTimer(1);
        break;
    case 2:
        m_session.RetrySound();
        // A quit signal taken before the window could be told of it.
        if (sys::QuitSignals::received()) PostMessage(WM_CLOSE);
        break;
    case 4:
        // the digest's progress while the panel shows it
        if (m_pnlInfo.IsWindowVisible()) RefreshInfo();
        else KillTimer(4);
        break;
    case 5:
        ShowFullScreenControls(false);
        break;
    case 6:
        if (Exporting()) {
            m_lblCaptureTip.SetWindowText(format_text(tr("Exporting: %d %%"), m_nExportPermille.load() / 10));
        } else {
            KillTimer(6);
        }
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

std::string CPelmarDlg::ShownFileName() const {
    const std::string path = narrow(m_strFileName);
    const Font* font = system() ? system()->label_font() : nullptr;
    if (!font) return path;
    return ShortenPathMiddle(path, m_lblFileName.GetClientRect().width(),
                             [font](const std::string& t) { return font->measure(t); });
}

void CPelmarDlg::StartPlayback() {
    // A read error of the last recording shows until the next open.
    if (!m_bActive) m_lblFileName.SetWindowText(ShownFileName());
    if (!m_session.Start()) ShowOpenFailure();
}

void CPelmarDlg::OpenRecording() {
    // A read error of the last recording shows until the next open.
    m_lblFileName.SetWindowText(ShownFileName());
    // A recording closed while it played goes back to the stopped looks through the
    // session's report, whatever the next open brings.
    if (!m_session.Open()) ShowOpenFailure();
}

void CPelmarDlg::ShowOpenFailure() {
    const std::string name = std::filesystem::path(g_szFileNameA).filename().string();
    system()->backend().message_box(open_failure_text(name, m_session.OpenFailure()),
                                    LoadStringResource(IDS_PRODUCT_NAME));
}

void CPelmarDlg::OnPlay() {
    if (m_bCanPlay) StartPlayback();
}

void CPelmarDlg::OnStop() {
    if (m_bCanStop) m_session.Stop();
}

void CPelmarDlg::OnPause() {
    if (m_bCanPause) m_session.Pause();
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
    // A path that does not fit is refused as a failed open, leaving the last chosen
    // name in place.
    if (!m_session.SetFile(path)) {
        const std::string name = std::filesystem::path(path).filename().string();
        system()->backend().message_box(open_failure_text(name, ENAMETOOLONG), LoadStringResource(IDS_PRODUCT_NAME));
        return;
    }
    m_lblFileName.SetWindowText(std::string(23, '\t'));
    m_strFileName = widen(g_szFileNameA);
    m_lblFileName.SetWindowText(ShownFileName());
    // The open dialog starts in this recording's folder from now on.
    win::file_dialog_set_current(path);
    // A chosen file replaces the recording that plays, if any.
    OpenRecording();
    m_session.Play();
}

void CPelmarDlg::OnCapture() {
    std::string why;
    if (m_session.Capture(m_strLastSnapshot, &why) != CaptureAnswer::kDone) ShowCaptureRefusal(why);
}

void CPelmarDlg::ShowTip(const std::string& text) { ShowCaptureRefusal(text); }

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
    // An export still running is given up (it leaves nothing behind) before the session goes.
    if (m_exportThread.joinable()) {
        m_bExportCancel.store(true);
        m_exportThread.join();
    }
    // engine, renderer, held picture, sound output; the video area once nothing draws
    m_session.ShutDown();
    if (system()) m_services.ReleaseVideoWindow(*system());
}

// ---- notifications and sliders --------------------------------------------------------

std::string CPelmarDlg::TimeText() const {
    const bool exact = m_bPaused;  // paused or stepping: to the millisecond, both clocks
    std::string text;
    const uint64_t shown_us = (m_bActive || m_bPaused) ? m_session.ShownTimestampUs() : 0;
    uint64_t first_us = 0, last_us = 0;
    if (exact && shown_us && RecordingSpan(&first_us, &last_us) && shown_us >= first_us) {
        text = av::format_elapsed(shown_us - first_us) + "  " + av::format_recording_time(shown_us);
    } else if (m_bRecordingTime && shown_us) {
        text = av::format_recording_time(shown_us);
        text.resize(text.size() - 4);  // seconds while it plays, as the elapsed time
    } else {
        text = FormatTimeText(m_nShownPosMs) + "/" + m_strDuration;
    }
    const double speed = m_session.Speed();
    if (speed != 1.0) {
        char buf[32];
        if (speed >= 1) std::snprintf(buf, sizeof buf, "  %gx", speed);
        else std::snprintf(buf, sizeof buf, "  1/%gx", 1 / speed);
        text += buf;
    }
    return text;
}

void CPelmarDlg::ShowTimes() {
    const std::string text = TimeText();
    // Wider to the left (never over the volume slider) when the text needs it; the
    // right end stays where it is.
    const Font* font = system() ? system()->label_font() : nullptr;
    const int need = font ? font->measure(text) + 4 : 130;
    const Rect c = GetClientRect();
    const int w = std::clamp(need, 130, 1020 - 760);
    if (m_lblTimes.rect_in_parent().width() != w) {
        m_lblTimes.MoveWindow(c.width() - 60 - w, c.height() - 30, w, 18);
        Invalidate();  // the skin comes back where the label was
    }
    m_lblTimes.SetWindowText(text);
    if (!m_bSeeking) {
        int64_t pos = int64_t(m_nShownPosMs / 10);
        if (pos > m_sliderProgress.GetRangeMax()) pos = m_sliderProgress.GetRangeMax();
        if (pos < m_sliderProgress.GetRangeMin()) pos = m_sliderProgress.GetRangeMin();
        m_sliderProgress.SetPos(int(pos));
        m_sliderProgress.Invalidate();
    }
}

LRESULT CPelmarDlg::OnPlayerNotify(WPARAM wp, LPARAM lp) {
    m_session.HandleNotification(wp, lp);
    return 0;
}

void CPelmarDlg::OnPosition(int32_t p) {
    if (p <= 0 || uint64_t(p) > m_nDurationMs) return;
    const uint64_t pos = uint64_t(p);
    // Where a seek lands is shown at once, also when it is less than a second from
    // the shown position or while paused, when no other position follows.
    const bool seek_landed = m_bSeekPending && pos >= m_nSeekTargetMs && pos - m_nSeekTargetMs < 1000;
    // Positions posted before the seek would pull the next relative seek back.
    if (!m_bSeekPending || seek_landed) m_nLastPosMs = pos;
    if (seek_landed || pos < m_nShownPosMs || pos - m_nShownPosMs >= 1000 || m_nDurationMs - pos < 10) {
        if (seek_landed) m_bSeekPending = false;
        m_nShownPosMs = pos;
        ShowTimes();
    }
}

void CPelmarDlg::OnDuration(uint32_t d) {
    m_nDurationMs = d;
    m_strDuration = FormatTimeText(d);
    m_sliderProgress.SetRange(0, int(d / 10));
    m_sliderProgress.SetPos(0);
    m_sliderProgress.Invalidate();
    // A new recording starts at 0, and its duration shows from now on.
    m_nShownPosMs = 0;
    m_nLastPosMs = 0;
    m_bSeekPending = false;
    // marks belong to the recording they were set in
    m_nMarkInMs = m_nMarkOutMs = -1;
    m_sliderProgress.SetMarks(-1, -1);
    ShowTimes();
}

void CPelmarDlg::OnPlaying() {
    m_sliderProgress.SetEnabled(true);
    m_sliderProgress.Invalidate();
    SetLooks(true, false, false, false);
    m_bIdle = false; m_bCanPlay = false; m_bCanStop = true; m_bCanPause = true; m_bActive = true; m_bPaused = false;
    ShowTimes();  // back to the short form
}

void CPelmarDlg::OnPaused() {
    SetLooks(false, true, false, false);
    m_bCanPlay = true; m_bCanStop = true; m_bCanPause = false; m_bPaused = true;
    ShowTimes();  // both clocks, to the millisecond
}

void CPelmarDlg::OnStopped() {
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
}

void CPelmarDlg::OnReadError(int error, uint64_t offset) {
    // In the file name's place, where the person looks for what plays.
    m_lblFileName.SetWindowText(read_error_text(error, offset));
    m_lblFileName.ShowWindow(true);
    m_lblCaptureTip.ShowWindow(false);
}

void CPelmarDlg::OnFirstPicture() { m_btnOpen.ShowWindow(!(m_bActive || m_bPaused)); }

void CPelmarDlg::OnSnapshotSaved() {
    if (!(m_bActive || m_bPaused)) return;
    m_lblCaptureTip.SetWindowText(narrow(m_strSnapshotPrefix + m_strLastSnapshot));
    m_lblCaptureTip.ShowWindow(true);
    m_lblFileName.ShowWindow(false);
    SetTimer(3, 2000);
}

LRESULT CPelmarDlg::OnSliderMoving(WPARAM wp, LPARAM) {
    if (wp == IDC_VOLUME) m_session.SetVolume(m_sliderVolume.GetPos());
    else if (wp == IDC_PROGRESS) m_bSeeking = true;
    return 0;
}

LRESULT CPelmarDlg::OnSliderMoved(WPARAM wp, LPARAM) {
    if (wp == IDC_VOLUME) {
        m_session.SetVolume(m_sliderVolume.GetPos());
    } else if (wp == IDC_PROGRESS) {
        m_bSeeking = false;
        if (m_bActive && m_session.IsOpen()) {
            const int32_t tens = int32_t(uint32_t(m_sliderProgress.GetPos()) * 10u);
            m_bSeekPending = true;
            m_nSeekTargetMs = uint64_t(int64_t(tens));
            m_nLastPosMs = m_nSeekTargetMs;
            m_session.Seek(uint64_t(int64_t(tens) * 1000));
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
    case WM_LBUTTONDBLCLK:
        return OnLButtonDblClk({x_of(lp), y_of(lp)});
    case WM_MOUSEMOVE:
        // in full screen a move over the picture brings the controls back for 2 s
        if (m_bFullScreen) ShowFullScreenControls(true);
        return Default();
    case WM_MOUSEWHEEL:
        return OnMouseWheel(int(intptr_t(wp)), {x_of(lp), y_of(lp)});
    case WM_EXPORT_DONE:
        OnExportDone();
        return 0;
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
        case IDC_INFO: ToggleInfo(); return 0;
        case IDC_INFO_COPY: CopyInfo(); return 0;
        case IDC_INFO_EXPORT: OnExport(); return 0;
        default: return Default();
        }
    default:
        return Dialog::WindowProc(msg, wp, lp);
    }
}

// ---- keys, the wheel, go to time and the help panel ---------------------------

bool CPelmarDlg::PreTranslateKey(uint32_t key, uint32_t mods, bool repeat) {
    const KeyBinding* b = FindKeyBinding(key, mods);
    if (b && (!repeat || b->repeats)) DoKeyAction(b->action);
    // Enter, Escape, Tab and the rest stop here: nothing closes, moves the focus or
    // presses a button.
    return true;
}

void CPelmarDlg::DoKeyAction(KeyAction action) {
    switch (action) {
    case KeyAction::kPlayPause:
        if (m_bCanPause) OnPause();
        else if (m_bCanPlay) OnPlay();
        break;
    case KeyAction::kSeekBack5: SeekToMs(int64_t(m_nLastPosMs) - 5000); break;
    case KeyAction::kSeekForward5: SeekToMs(int64_t(m_nLastPosMs) + 5000); break;
    case KeyAction::kSeekBack1: SeekToMs(int64_t(m_nLastPosMs) - 1000); break;
    case KeyAction::kSeekForward1: SeekToMs(int64_t(m_nLastPosMs) + 1000); break;
    case KeyAction::kSeekForward60: SeekToMs(int64_t(m_nLastPosMs) + 60000); break;
    case KeyAction::kSeekBack60: SeekToMs(int64_t(m_nLastPosMs) - 60000); break;
    case KeyAction::kGoToStart: SeekToMs(0); break;
    case KeyAction::kGoToLastKeyFrame:
        if (m_bActive) m_session.GoToLastKeyFrame();
        break;
    case KeyAction::kStepForward: m_session.StepForward(); break;
    case KeyAction::kStepBackward: m_session.StepBackward(); break;
    case KeyAction::kSpeedUp: m_session.SpeedUp(); break;
    case KeyAction::kSpeedDown: m_session.SpeedDown(); break;
    case KeyAction::kSpeedReset: m_session.SpeedReset(); break;
    case KeyAction::kMute:
        ShowTip(m_session.ToggleMute() ? tr("Sound off") : tr("Sound on"));
        break;
    case KeyAction::kTimeDisplay:
        m_bRecordingTime = !m_bRecordingTime;
        ShowTimes();
        break;
    case KeyAction::kSnapshot: OnCapture(); break;
    case KeyAction::kVolumeDown: ChangeVolume(-kVolumeStep); break;
    case KeyAction::kVolumeUp: ChangeVolume(kVolumeStep); break;
    case KeyAction::kGoToTime: OnGoToTime(); break;
    case KeyAction::kOpen: OnOpen(); break;
    case KeyAction::kQuit: OnOK(); break;
    case KeyAction::kHelp: ToggleHelp(); break;
    case KeyAction::kInfo: ToggleInfo(); break;
    case KeyAction::kMarkIn: MarkClip(false); break;
    case KeyAction::kMarkOut: MarkClip(true); break;
    case KeyAction::kExport: OnExport(); break;
    case KeyAction::kFullScreen: SetFullScreen(!m_bFullScreen); break;
    case KeyAction::kLeaveFullScreen: CloseTopPanelOrLeaveFullScreen(); break;
    case KeyAction::kCopyInfo: CopyInfo(); break;
    }
}

void CPelmarDlg::SeekToMs(int64_t ms) {
    if (!m_bActive || !m_session.IsOpen() || m_nDurationMs == 0) return;
    // The engine refuses a target past the last picture: the end is the last one.
    const uint64_t target = uint64_t(std::clamp<int64_t>(ms, 0, int64_t(m_nDurationMs)));
    m_bSeekPending = true;
    m_nSeekTargetMs = target;
    m_nLastPosMs = target;
    // The first picture at or after the target; a paused recording shows it paused.
    m_session.SeekExact(target * 1000, m_bPaused);
}

void CPelmarDlg::ChangeVolume(int delta) {
    const int v = std::clamp(m_sliderVolume.GetPos() + delta, 0, 100);
    m_sliderVolume.SetPos(v);
    m_sliderVolume.Invalidate();
    m_session.SetVolume(v);
}

LRESULT CPelmarDlg::OnMouseWheel(int notches, Point p) {
    // Over the volume slider and its symbol; the rest of the window has no wheel.
    const Rect vol = m_sliderVolume.rect_in_parent().unite(m_stcVolumeIcon.rect_in_parent());
    if (vol.contains(p)) ChangeVolume(notches * kVolumeStep);
    return 0;
}

void CPelmarDlg::OnGoToTime() {
    uint64_t first_us = 0, last_us = 0;
    if (!m_bActive || !RecordingSpan(&first_us, &last_us)) return;
    const std::string title = LoadStringResource(IDS_PRODUCT_NAME);
    bool ok = false;
    const std::string text = system()->backend().ask_text(
        tr("Go to time"), tr("Time from the start (1:02:03.5) or the recording's date and time (2023-11-14 22:13:26):"),
        av::format_elapsed(m_nLastPosMs * 1000), &ok);
    if (!ok) return;  // cancelled
    av::TimeTarget target;
    std::string error;
    uint64_t at_us = 0;
    if (!av::parse_time_input(text, &target, &error) || !av::resolve_time_target(target, first_us, last_us, &at_us, &error)) {
        system()->backend().message_box(error, title);
        return;
    }
    // Rounded up: the first picture at or after the time asked for.
    SeekToMs(int64_t((at_us - first_us + 999) / 1000));
}

void CPelmarDlg::CloseTopPanelOrLeaveFullScreen() {
    // One thing per press, the one on top first: a person who opened a panel in full
    // screen closes it and still watches in full screen.
    if (m_pnlHelp.IsWindowVisible()) ToggleHelp();
    else if (m_pnlInfo.IsWindowVisible()) ToggleInfo();
    else SetFullScreen(false);
}

void CPelmarDlg::ToggleHelp() {
    m_pnlHelp.ShowWindow(!m_pnlHelp.IsWindowVisible());
}

void CPelmarDlg::RefreshInfo() {
    const std::string text = m_session.FactsText();
    std::vector<std::string> lines;
    if (text.empty()) {
        lines.push_back(m_session.IsOpen() ? tr("Reading the recording...") : tr("No recording is open."));
    } else {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    if (lines != m_pnlInfo.Lines()) m_pnlInfo.SetLines(std::move(lines));
}

void CPelmarDlg::ToggleInfo() {
    const bool show = !m_pnlInfo.IsWindowVisible();
    if (show) {
        RefreshInfo();
        SetTimer(4, 250);
    } else {
        KillTimer(4);
    }
    m_pnlInfo.ShowWindow(show);
}

void CPelmarDlg::CopyInfo() {
    const std::string text = m_session.FactsText();
    if (!text.empty()) system()->backend().set_clipboard(text);
}

void CPelmarDlg::OnFileFacts() {
    if (m_pnlInfo.IsWindowVisible()) RefreshInfo();
}

void CPelmarDlg::OnFileHashed(const av::HashState&) {
    if (m_pnlInfo.IsWindowVisible()) RefreshInfo();
}

// ---- full screen ------------------------------------------------------------------

void CPelmarDlg::SetFullScreen(bool on) {
    if (on == m_bFullScreen || !system()) return;
    // The band of the progress slider, the buttons, the volume and the time.
    const int band_top = m_sliderProgress.rect_in_parent().top - 5;
    system()->backend().set_fullscreen(on, Rect{0, band_top, kDialogWidth, kDialogHeight});
    m_bFullScreen = system()->backend().fullscreen();
    if (m_bFullScreen != on) return;  // the window system refused
    m_bFullScreenControls = false;
    KillTimer(5);
    Invalidate();  // everything is drawn again in the new place
}

void CPelmarDlg::ShowFullScreenControls(bool shown) {
    if (!m_bFullScreen) return;
    if (shown) SetTimer(5, 2000);  // each move restarts the 2 s
    else KillTimer(5);
    if (shown == m_bFullScreenControls) return;
    m_bFullScreenControls = shown;
    system()->backend().show_fullscreen_controls(shown);
    Invalidate();
}

LRESULT CPelmarDlg::OnLButtonDblClk(Point p) {
    if (!m_stcVideo.rect_in_parent().contains(p)) return Default();
    SetFullScreen(!m_bFullScreen);
    return 0;
}

// ---- clip marks and export ----------------------------------------------------------

void CPelmarDlg::MarkClip(bool out) {
    if (!m_bActive || m_nDurationMs == 0) return;
    const int64_t at = int64_t(m_nLastPosMs);
    // A mark that would end the clip before it starts drops the other one.
    if (out) {
        m_nMarkOutMs = at;
        if (m_nMarkInMs >= at) m_nMarkInMs = -1;
    } else {
        m_nMarkInMs = at;
        if (m_nMarkOutMs >= 0 && m_nMarkOutMs <= at) m_nMarkOutMs = -1;
    }
    m_sliderProgress.SetMarks(m_nMarkInMs < 0 ? -1 : int(m_nMarkInMs / 10), m_nMarkOutMs < 0 ? -1 : int(m_nMarkOutMs / 10));
}

void CPelmarDlg::OnExport() {
    if (Exporting() || !m_session.IsOpen()) return;
    const std::string source = g_szFileNameA;
    const std::string stem = std::filesystem::path(source).stem().string();
    std::string out = system()->backend().save_file_dialog(
        tr("Export the clip"), stem + "_clip.mp4",
        {tr("MP4 video (*.mp4)") + std::string("|*.mp4"), tr("Matroska video (*.mkv)") + std::string("|*.mkv"),
         tr("3GP video (*.3gp)") + std::string("|*.3gp")});
    if (out.empty()) return;  // cancelled
    clip::Container container;
    if (!clip::container_of(out, &container)) out += ".mp4";  // a name typed without a known ending
    clip::ExportRequest request;
    request.source_path = source;
    request.output_path = out;
    request.from_ms = m_nMarkInMs < 0 ? 0 : uint64_t(m_nMarkInMs);
    request.has_to = m_nMarkOutMs >= 0;
    request.to_ms = request.has_to ? uint64_t(m_nMarkOutMs) : 0;
    request.overwrite = true;  // the save dialog asked before an existing file was chosen
    m_strExportPath = out;
    m_bExportCancel.store(false);
    m_nExportPermille.store(0);
    // In the snapshot tip's place until it is over; playback goes on.
    m_lblCaptureTip.SetWindowText(format_text(tr("Exporting: %d %%"), 0));
    m_lblCaptureTip.ShowWindow(true);
    m_lblFileName.ShowWindow(false);
    KillTimer(3);
    SetTimer(6, 250);
    HWND self = hwnd();
    m_exportThread = std::thread([this, request, self] {
        m_exportResult = clip::ExportClip(
            request, [this](const clip::ExportProgress& p) { m_nExportPermille.store(int(p.overall * 1000)); },
            &m_bExportCancel);
        post_message(self, WM_EXPORT_DONE, 0, 0);
    });
}

void CPelmarDlg::OnExportDone() {
    if (!m_exportThread.joinable()) return;
    m_exportThread.join();
    KillTimer(6);
    const std::string text = m_exportResult.status == clip::ExportStatus::kDone
                                 ? format_text(tr("Exported to %s"), m_strExportPath.c_str())
                                 : m_exportResult.message;
    m_lblCaptureTip.SetWindowText(text);
    m_lblCaptureTip.ShowWindow(true);
    m_lblFileName.ShowWindow(false);
    SetTimer(3, 5000);  // long enough to read a path
}

void CPelmarDlg::OnStepped(int direction, int result) {
    if (result != 1) return;
    // The label follows the stepped picture at once: no position is posted while paused.
    const uint64_t shown_us = m_session.ShownTimestampUs();
    uint64_t first_us = 0, last_us = 0;
    if (shown_us && RecordingSpan(&first_us, &last_us) && shown_us >= first_us) {
        m_nShownPosMs = (shown_us - first_us) / 1000;
        m_nLastPosMs = m_nShownPosMs;
        m_bSeekPending = false;
    }
    ShowTimes();
}

void CPelmarDlg::OnSpeedChanged(double) { ShowTimes(); }

bool CPelmarDlg::RecordingSpan(uint64_t* first_us, uint64_t* last_us) const {
    AVTimes t{};
    if (!m_session.Engine() || m_services.Times(m_session.Engine(), &t) != 1) return false;
    *first_us = t.first;
    *last_us = t.last;
    return true;
}
