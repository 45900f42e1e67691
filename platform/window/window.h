// The window layer: one borderless top-level window (the dialog) with child controls
// by ID, a message queue that other threads post into, mouse capture, hover and leave
// tracking, timers, focus, painting through per-window surfaces composed into the
// window's picture, a caption drag, minimise, an open-file dialog and a message box.
// Two backends: SDL2 for the real screen and a fake that tests drive.
//
// Threads: everything here belongs to the window thread, except post_message, which
// any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/gdi.h"

struct SDL_Renderer;
struct SDL_Window;
union SDL_Event;

namespace win {

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

// Message numbers (our own; only their names matter to the controls).
enum : uint32_t {
    WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_SETFOCUS = 0x0007,
    WM_KILLFOCUS = 0x0008, WM_PAINT = 0x000F, WM_CLOSE = 0x0010, WM_ERASEBKGND = 0x0014,
    WM_QUERYDRAGICON = 0x0037, WM_GETDLGCODE = 0x0087, WM_NCLBUTTONDOWN = 0x00A1,
    WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101, WM_COMMAND = 0x0111, WM_SYSCOMMAND = 0x0112,
    WM_TIMER = 0x0113, WM_CTLCOLOR = 0x0119, WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201,
    WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203, WM_RBUTTONDOWN = 0x0204,
    WM_RBUTTONUP = 0x0205, WM_MOUSEWHEEL = 0x020A, WM_MOUSEHOVER = 0x02A1, WM_MOUSELEAVE = 0x02A3, WM_USER = 0x0400,
    // Internal: the display layer's hand-over of a new picture (wParam, lParam its own).
    WM_VIDEO_FRAME = 0x0400 + 90,
};

enum : uint32_t {
    VK_TAB = 0x09, VK_RETURN = 0x0D, VK_ESCAPE = 0x1B, VK_SPACE = 0x20, VK_PRIOR = 0x21,
    VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26,
    VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_BACK = 0x08, VK_F1 = 0x70,
};

// Modifier bits of a key event (InputEvent::mods, and the low bits of WM_KEYDOWN's
// lParam). Keys are named by their unshifted character ('/' with Shift for '?').
constexpr uint32_t MOD_SHIFT = 0x1, MOD_CTRL = 0x2, MOD_ALT = 0x4;
// WM_KEYDOWN lParam bit: the key is held and this press is the keyboard's repeat.
constexpr uint32_t KEY_REPEAT = 0x40000000;

constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
constexpr int IDOK = 1, IDCANCEL = 2;
constexpr WPARAM HTCAPTION = 2;
constexpr WPARAM SC_MINIMIZE = 0xF020;

// Item state bits of an owner drawing.
constexpr uint32_t ODS_SELECTED = 0x0001, ODS_DISABLED = 0x0004, ODS_FOCUS = 0x0010;

inline LPARAM make_lparam(int x, int y) {
    return LPARAM(uint32_t(uint16_t(int16_t(x))) | (uint32_t(uint16_t(int16_t(y))) << 16));
}
inline int x_of(LPARAM lp) { return int16_t(uint16_t(uint32_t(lp) & 0xFFFF)); }
inline int y_of(LPARAM lp) { return int16_t(uint16_t((uint32_t(lp) >> 16) & 0xFFFF)); }

class System;
class Wnd;
using HWND = Wnd*;

// Any thread: queues a message for the window thread, after everything posted before
// it and in order with the window's own input. False when no window system runs or the
// window is not alive.
bool post_message(HWND wnd, uint32_t msg, WPARAM wp, LPARAM lp);

struct DrawItem {
    Surface* dc;
    Rect rc;
    uint32_t state;  // ODS_*
};

// A window: the dialog or one of its child controls.
class Wnd {
public:
    Wnd() = default;
    virtual ~Wnd();
    Wnd(const Wnd&) = delete;
    Wnd& operator=(const Wnd&) = delete;

    HWND hwnd() { return alive() ? this : nullptr; }
    bool alive() const { return sys_ != nullptr; }
    int GetDlgCtrlID() const { return id_; }
    Wnd* GetParent() const { return parent_; }
    System* system() const { return sys_; }

    // ---- geometry and state (effect at once or at the next paint) ----
    void MoveWindow(int x, int y, int w, int h, bool repaint = true);
    void SetWindowSize(int w, int h);  // keeps position and z-order
    Rect GetClientRect() const { return {0, 0, rc_.width(), rc_.height()}; }
    Rect GetWindowRect() const;        // screen coordinates
    Rect rect_in_parent() const { return rc_; }
    void ShowWindow(bool show);
    bool IsWindowVisible() const { return visible_; }
    void EnableWindow(bool enable);
    bool IsWindowEnabled() const { return enabled_; }
    void SetWindowText(const std::string& utf8);
    const std::string& GetWindowText() const { return text_; }
    void Invalidate(bool erase = true);
    void SetCapture();
    // Releases the mouse capture, whichever window holds it.
    void ReleaseCapture();
    void SetFocus();
    bool HasFocus() const;
    void SetTimer(uintptr_t id, uint32_t period_ms);
    void KillTimer(uintptr_t id);
    // Requests one WM_MOUSEHOVER while the mouse rests over this window and one
    // WM_MOUSELEAVE when it leaves; true when the request was accepted.
    bool TrackMouseEvent();

    bool PostMessage(uint32_t msg, WPARAM wp = 0, LPARAM lp = 0) { return post_message(hwnd(), msg, wp, lp); }
    LRESULT SendMessage(uint32_t msg, WPARAM wp = 0, LPARAM lp = 0);

    // The surface a paint handler draws on: the window's own picture, client-sized,
    // prefilled with what lies beneath it so that unpainted parts show the parent.
    Surface& BeginPaint();
    // A copy of the parent's current on-screen pixels (its client area with the
    // controls over it), as a device context of the parent's client.
    Surface GetParentDC() const;
    const Surface& canvas() const { return canvas_; }

    // Message handling: override and fall back to Default() for what is not handled.
    virtual LRESULT WindowProc(uint32_t msg, WPARAM wp, LPARAM lp);
    // The default handling of the message being processed.
    LRESULT Default();
    virtual LRESULT DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp);

    // Reflected control-colour request: set colours on dc; return true when handled,
    // with *brush the fill colour or -1 for the hollow brush (nothing filled).
    virtual bool CtlColor(Surface& dc, int64_t* brush) { return false; }
    // Called before the window is bound to its ID.
    virtual void PreSubclassWindow() {}
    // False for windows that the mouse passes through to their parent (plain statics).
    virtual bool TakesMouse() const { return true; }

protected:
    friend class System;
    friend class Dialog;
    System* sys_ = nullptr;
    Wnd* parent_ = nullptr;
    int id_ = 0;
    Rect rc_;                // in the parent's client coordinates (screen for the dialog)
    bool visible_ = true;
    bool enabled_ = true;
    std::string text_;
    Surface canvas_;
    bool dirty_ = true;
    struct Current { uint32_t msg; WPARAM wp; LPARAM lp; };
    Current cur_{};
};

// Static control: a bitmap (when set) or left-aligned text in the label font.
class Static : public Wnd {
public:
    // The surface must stay alive while the control shows it (null removes it).
    void SetBitmap(const Surface* bmp);
    const Surface* GetBitmap() const { return bmp_; }
    LRESULT DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp) override;
    // Plain statics let the mouse through; a subclass that handles it says so.
    bool TakesMouse() const override { return false; }

protected:
    const Surface* bmp_ = nullptr;
};

// Push button, owner-drawn: the owner draws through DrawItem.
class Button : public Wnd {
public:
    LRESULT DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp) override;
    virtual void DrawItemProc(const DrawItem& di) {}
    bool pressed() const { return pressed_; }

protected:
    bool pressed_ = false;
    bool down_ = false;
};

// ---- the dialog and the loop ---------------------------------------------------

class Dialog : public Wnd {
public:
    // Runs the dialog modally on sys until EndDialog; returns its result (-1 when the
    // window could not be made).
    int DoModal(System& sys, int width, int height);
    // The parts of DoModal, for tests that drive the loop themselves.
    bool Create(System& sys, int width, int height);
    void DestroyWindow();
    bool ended() const { return ended_; }
    void EndDialog(int result);
    // Binds a child window to ID id over the rectangle r (parent client coordinates).
    void BindControl(Wnd& child, int id, const Rect& r, const std::string& text = {}, bool visible = true);
    Wnd* GetDlgItem(int id) const;
    void SetIcon(const Surface* big, const Surface* small);

    virtual bool OnInitDialog() { return true; }
    // True where a press on the dialog's own surface moves the window (a backend with
    // window-manager hit testing asks this before the press is delivered).
    virtual bool IsCaptionPoint(Point client) const { return false; }
    // A file dropped onto the window (UTF-8 path).
    virtual void OnDropFile(const std::string& path) {}
    // Sees every key press before the focused control does (key: VK_* or the unshifted
    // character, mods: MOD_*); true when the dialog took it, and then no control sees it.
    virtual bool PreTranslateKey(uint32_t key, uint32_t mods, bool repeat) { return false; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    LRESULT DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp) override;

    const std::vector<Wnd*>& children() const { return children_; }

protected:
    friend class System;
    std::vector<Wnd*> children_;  // z-order: painted first to last
    int result_ = 0;
    bool ended_ = false;
};

// Draws the newest video picture into dst of the window (the real backend's renderer
// is passed as an opaque pointer). Window thread only.
using VideoPainter = std::function<void(void* renderer, const Rect& dst)>;

// Where a backend lets the display layer draw video: its SDL window and, unless the
// window's own surface is drawn into (on_surface), the renderer shared with the window.
struct VideoOutput {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    bool on_surface = false;
};

// Sees every window-system event before the window does; an event it takes (returns
// true) becomes a kVideo event, and the window is redrawn with the video shown.
using EventFilter = std::function<bool(const SDL_Event&)>;

// What the window system asks of the screen.
struct InputEvent {
    enum Kind { kPosted, kMouseMove, kLeftDown, kLeftUp, kRightDown, kRightUp, kKeyDown, kKeyUp,
                kExpose, kQuit, kLeave, kWake, kVideo, kDropFile, kWheel } kind = kPosted;
    int x = 0, y = 0;      // client coordinates of the top-level window
    int clicks = 1;        // 2 for the second press of a double click
    uint32_t key = 0;      // VK_* or the unshifted character
    uint32_t mods = 0;     // MOD_* of a key event
    bool repeat = false;   // a key press that the keyboard repeats
    int wheel = 0;         // kWheel: notches, positive away from the user
    bool tab_down = false;
    HWND wnd = nullptr;    // posted
    uint32_t msg = 0;
    WPARAM wp = 0;
    LPARAM lp = 0;
    std::string path;      // kDropFile: the dropped file, UTF-8
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual bool open(int width, int height, const std::string& title) = 0;
    virtual void close() = 0;
    // Any thread.
    virtual bool post(const InputEvent& ev) = 0;
    // Waits up to timeout_ms (0: poll) for the next event; false when there is none.
    virtual bool next_event(InputEvent* ev, int timeout_ms) = 0;
    // The composed window picture, of which only dirty changed since the last present;
    // video (when shown) goes into video_rect afterwards, then the parts of the picture in
    // overlays are drawn over it again. video_new: a new picture came since the last
    // present (a backend that keeps its pixels redraws the video area only then, or when
    // dirty covers part of it).
    virtual void present(const Surface& frame, const Rect& dirty, bool video_shown, bool video_new,
                         const Rect& video_rect, const std::vector<Rect>& overlays,
                         const VideoPainter& video) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void set_icon(const Surface* icon) = 0;
    virtual void move_window(int x, int y) = 0;
    virtual Point window_position() = 0;
    virtual Point global_mouse() = 0;
    virtual bool left_button_down() = 0;
    virtual void capture_mouse(bool on) = 0;
    virtual void minimise() = 0;
    virtual bool minimised() = 0;
    // Modal: the chosen path (UTF-8), or empty when cancelled.
    virtual std::string open_file_dialog(const std::string& filter_name, const std::string& pattern) = 0;
    // Modal save dialog: the chosen path (UTF-8), or empty when cancelled. patterns are
    // "name|*.ext" entries, the first chosen at the start; an existing file is replaced
    // only after the user confirmed it.
    virtual std::string save_file_dialog(const std::string& title, const std::string& suggested_name,
                                         const std::vector<std::string>& patterns) { return {}; }
    // Modal: one line of text typed by the user, starting from initial; *ok false (and
    // nothing returned) when cancelled.
    virtual std::string ask_text(const std::string& title, const std::string& prompt, const std::string& initial,
                                 bool* ok) { *ok = false; return {}; }
    // Full screen (true) or back to the window. In full screen the video fills the screen
    // (the video painter is given the whole screen as its rectangle), and the part
    // controls of the window's picture is drawn along the bottom edge while the controls
    // show; the parts that stand over the video area (panels, the overlays of present)
    // are drawn over the picture at their own size, as far from the screen's centre as
    // they are from the video area's, and take the presses that fall on them; presses
    // and moves elsewhere reach the video area, scaled into it.
    virtual void set_fullscreen(bool on, const Rect& controls) {}
    virtual bool fullscreen() { return false; }
    virtual void show_fullscreen_controls(bool shown) {}
    // Puts UTF-8 text on the desktop's clipboard.
    virtual void set_clipboard(const std::string& utf8) {}
    // Where the window manager may move the window on a press (null: nowhere).
    virtual void set_drag_region(std::function<bool(Point)> is_caption) {}
    virtual void message_box(const std::string& text, const std::string& title) = 0;
    // Window thread, while open. False when there is no window system to draw video
    // into (a backend without a screen, such as the fake).
    virtual bool video_output(VideoOutput* out) { return false; }
    // Replaces the event filter; null removes it. A backend without window-system events
    // (the fake) keeps none.
    virtual void set_event_filter(EventFilter filter) {}
};

class System {
public:
    explicit System(std::unique_ptr<Backend> backend);
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    Backend& backend() { return *backend_; }
    Dialog* dialog() const { return dlg_; }
    bool running() const { return dlg_ != nullptr; }

    // Any thread.
    bool post(HWND wnd, uint32_t msg, WPARAM wp, LPARAM lp);

    // Processes everything waiting (and due timers), then paints what changed.
    // Returns false once the dialog has ended.
    bool pump();
    // Dispatches one input event as the loop would.
    void dispatch(const InputEvent& ev);

    // Fires every timer whose period has passed (the loop calls this).
    void run_due_timers();
    bool timer_active(HWND w, uintptr_t id) const;
    uint32_t timer_period(HWND w, uintptr_t id) const;

    Wnd* capture() const { return capture_; }
    Wnd* focus() const { return focus_; }
    Wnd* window_at(Point client) const;

    void set_video_painter(VideoPainter p) { video_painter_ = std::move(p); }
    // The video goes over control video_id while shown.
    void set_video_area(int video_id) { video_id_ = video_id; }
    void set_video_shown(bool shown);
    bool video_shown() const { return video_shown_; }

    // The dialog font of the labels; null when no face could be opened.
    const Font* label_font();
    static constexpr int kLabelFontPixels = 12;

    // The composed picture of the window as last presented.
    const Surface& frame() const { return frame_; }
    void paint_now();

    // True for a point of the dialog's caption band that no control covers.
    bool is_caption_point(Point client) const;
    // Caption drag: follows the mouse until the left button comes up.
    void begin_caption_drag();
    bool caption_dragging() const { return drag_active_; }

private:
    friend class Wnd;
    friend class Dialog;
    friend class Button;
    friend bool post_message(HWND, uint32_t, WPARAM, LPARAM);
    LRESULT send(Wnd* w, uint32_t msg, WPARAM wp, LPARAM lp);
    void attach(Dialog* d);
    void detach();
    void forget(Wnd* w);
    void invalidate(Wnd* w);
    void set_focus(Wnd* w);
    void mouse_input(const InputEvent& ev);
    void key_input(const InputEvent& ev);
    void compose();
    void paint_window(Wnd* w);
    Point to_client(Wnd* w, Point p) const;

    std::unique_ptr<Backend> backend_;
    Dialog* dlg_ = nullptr;
    Wnd* capture_ = nullptr;
    Wnd* focus_ = nullptr;
    Wnd* hover_ = nullptr;
    struct Track { Wnd* wnd; bool hovered; };
    std::vector<Track> tracking_;
    struct Timer { Wnd* wnd; uintptr_t id; uint32_t period_ms; uint64_t due_ms; };
    std::vector<Timer> timers_;
    Surface frame_;
    Rect dirty_;
    bool need_present_ = true;
    VideoPainter video_painter_;
    int video_id_ = 0;
    bool video_shown_ = false;
    bool video_new_ = false;  // a picture came since the last present
    bool drag_active_ = false;
    Point drag_grab_{};
    Point last_mouse_{-1, -1};
    std::unique_ptr<Font> font_;
    bool font_tried_ = false;
};

}  // namespace win
