#include "ui/pelmar_app.h"

#include <cstdio>

#include "media/player_state.h"
#include "platform/sys/quit_signals.h"
#include "platform/window/libraries.h"
#include "ui/pelmar_dlg.h"

namespace {
bool post_to_window(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return win::post_message(static_cast<win::HWND>(window), message, wParam, lParam);
}

// Watcher thread: a quit signal closes the window as its close button does, so the
// recording is closed and the sound stopped on the way out. Before the window is
// published the dialog's 500 ms timer picks the signal up instead.
void close_on_signal(int, void*) {
    if (WindowHandle w = g_hPlayerWnd.load(std::memory_order_acquire)) post_to_window(w, win::WM_CLOSE, 0, 0);
}
}  // namespace

bool CPelmarApp::InitInstance() {
    // PNG decoding and the label font; the quit signals stay the program's own (Run).
    if (!win::start_libraries()) return false;
    m_gdiplusToken = 1;
    return true;
}

int CPelmarApp::ExitInstance() {
    if (m_gdiplusToken) {
        win::stop_libraries();
        m_gdiplusToken = 0;
    }
    return 0;
}

int CPelmarApp::Run(std::unique_ptr<win::Backend> backend, const std::string& start_file,
                    PlayerServices& services) {
    if (!InitInstance()) return 1;
    int status = 0;
    sys::QuitSignals signals;
    signals.start(&close_on_signal, nullptr);
    {
        win::System sys(std::move(backend));
        set_player_post(&post_to_window);
        CPelmarDlg dlg(services);
        dlg.SetStartFile(start_file);
        const int result = dlg.DoModal(sys, kDialogWidth, kDialogHeight);
        set_player_post(nullptr);
        if (result < 0) std::fprintf(stderr, "pelmar: the window could not be opened: %s\n", win::library_error());
        status = result < 0 ? 1 : 0;
    }
    ExitInstance();
    signals.stop();
    if (const int signo = sys::QuitSignals::received()) status = sys::QuitSignals::exit_status(signo);
    return status;
}
