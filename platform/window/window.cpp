/*
 * Runs a dialog and its child controls on top of a replaceable screen backend. Input and messages
 * posted from other threads come out of the backend's queue, System::dispatch picks the target
 * window, and send hands the message to that window's WindowProc. State changes just mark windows
 * and an area as dirty; pump empties the queue, fires due timers, and then compose and paint_now
 * repaint and present what changed. A dialog has to be attached by Create before its controls are
 * bound, and detach cuts the links back to the System, after which most window calls do nothing.
 */
#include "platform/window/window.h"

#include <algorithm>

#include "platform/sys/sys.h"

namespace win {

namespace {
// The one window system of the process; posters on other threads read it.
std::atomic<System*> g_system{nullptr};
}  // namespace

// The acquire load pairs with the release store in System's constructor, so a poster that sees the
// pointer also sees the finished object. wnd is passed on without being dereferenced; dispatch
// later checks whether it still belongs to the dialog.
bool post_message(HWND wnd, uint32_t msg, WPARAM wp, LPARAM lp) {
    System* s = g_system.load(std::memory_order_acquire);
    if (!s || !wnd) return false;
    return s->post(wnd, msg, wp, lp);
}

// ---- Wnd ----------------------------------------------------------------------

Wnd::~Wnd() {
    // sys_ is null once the dialog was detached, so a window that outlives the System does not
    // reach into it here.
    if (sys_) sys_->forget(this);
}

void Wnd::MoveWindow(int x, int y, int w, int h, bool repaint) {
    const Rect old = rc_;
    // Negative sizes collapse to empty: x = 10 with w = -5 gives left = right = 10.
    rc_ = {x, y, x + std::max(0, w), y + std::max(0, h)};
    if (!parent_) {
        if (sys_) sys_->backend().move_window(x, y);
        return;
    }
    // The area being left must be recomposed too, or the control's old picture would stay there.
    // Invalidate below adds the new area.
    if (sys_ && visible_) sys_->dirty_ = sys_->dirty_.unite(old);
    Invalidate();
}

void Wnd::SetWindowSize(int w, int h) { MoveWindow(rc_.left, rc_.top, w, h); }

Rect Wnd::GetWindowRect() const {
    Rect r = rc_;
    if (parent_) {
        Rect p = parent_->GetWindowRect();
        r = r.offset(p.left, p.top);
    } else if (sys_) {
        // A caption drag moves the window through the backend without updating rc_, so the
        // dialog's true position is asked for. With the dialog at (100, 50), a child at (10, 20)
        // ends up at (110, 70).
        Point pos = sys_->backend_->window_position();
        r = Rect{pos.x, pos.y, pos.x + rc_.width(), pos.y + rc_.height()};
    }
    return r;
}

void Wnd::ShowWindow(bool show) {
    if (show == visible_) return;
    visible_ = show;
    if (!sys_) return;
    if (!show) {
        if (sys_->capture_ == this) sys_->capture_ = nullptr;
        // Goes through set_focus so that the hidden window still receives WM_KILLFOCUS.
        if (sys_->focus_ == this) sys_->set_focus(nullptr);
        sys_->dirty_ = sys_->dirty_.unite(rc_);
        sys_->need_present_ = true;
    } else {
        Invalidate();
    }
}

void Wnd::EnableWindow(bool enable) {
    if (enable == enabled_) return;
    enabled_ = enable;
    Invalidate();
}

void Wnd::SetWindowText(const std::string& utf8) {
    if (utf8 == text_) return;
    text_ = utf8;
    if (!parent_ && sys_) sys_->backend().set_title(utf8);
    Invalidate();
}

void Wnd::Invalidate(bool) {
    // Two marks are set: this flag makes compose send WM_PAINT to the window, while System's own
    // dirty_ collects the area to recompose. An unbound window just keeps the flag.
    dirty_ = true;
    if (sys_) sys_->invalidate(this);
}

void Wnd::SetCapture() {
    if (sys_) {
        sys_->capture_ = this;
        sys_->backend().capture_mouse(true);
    }
}

void Wnd::ReleaseCapture() {
    if (sys_ && sys_->capture_) {
        sys_->capture_ = nullptr;
        sys_->backend().capture_mouse(false);
    }
}

void Wnd::SetFocus() {
    if (sys_) sys_->set_focus(this);
}

bool Wnd::HasFocus() const { return sys_ && sys_->focus_ == this; }

void Wnd::SetTimer(uintptr_t id, uint32_t period_ms) {
    if (!sys_) return;
    const uint64_t due = sys::tick_ms() + period_ms;
    // A timer is identified by window and ID together, so two controls may use the same ID.
    for (auto& t : sys_->timers_) {
        if (t.wnd == this && t.id == id) {
            t.period_ms = period_ms;
            t.due_ms = due;  // restarting a timer restarts its period
            return;
        }
    }
    sys_->timers_.push_back({this, id, period_ms, due});
}

// Also works from inside a timer handler: run_due_timers looks each timer up again before firing
// it, so one killed in the same round stays silent.
void Wnd::KillTimer(uintptr_t id) {
    if (!sys_) return;
    auto& v = sys_->timers_;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const System::Timer& t) { return t.wnd == this && t.id == id; }),
            v.end());
}

bool Wnd::TrackMouseEvent() {
    if (!sys_) return false;
    // A repeated request keeps the existing entry and its hovered flag, so it brings no second
    // WM_MOUSEHOVER until the mouse has left and tracking is requested again.
    for (auto& t : sys_->tracking_)
        if (t.wnd == this) return true;
    sys_->tracking_.push_back({this, false});
    return true;
}

LRESULT Wnd::SendMessage(uint32_t msg, WPARAM wp, LPARAM lp) {
    if (!sys_) return 0;
    return sys_->send(this, msg, wp, lp);
}

Surface& Wnd::BeginPaint() {
    const int w = rc_.width(), h = rc_.height();
    // The surface is rebuilt on a size change and otherwise reused, which is why origin, colours
    // and background mode are reset for each paint.
    if (canvas_.width() != w || canvas_.height() != h) canvas_.create(w, h);
    canvas_.set_origin(0, 0);
    canvas_.text_color = kBlack;
    canvas_.bk_color = kWhite;
    canvas_.bk_opaque = true;
    if (parent_) {
        // what lies beneath: the parent's own picture under this window
        canvas_.blit(0, 0, w, h, parent_->canvas_, rc_.left, rc_.top);
    }
    return canvas_;
}

Surface Wnd::GetParentDC() const {
    Surface s;
    if (!sys_ || !parent_) return s;
    s = sys_->frame_;  // composed up to the window being painted
    return s;
}

LRESULT Wnd::WindowProc(uint32_t msg, WPARAM wp, LPARAM lp) { return DefWindowProc(msg, wp, lp); }

// cur_ is filled by System::send, so this has a meaningful message only while a handler of this
// window is running.
LRESULT Wnd::Default() { return DefWindowProc(cur_.msg, cur_.wp, cur_.lp); }

LRESULT Wnd::DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT:
        // Even a window that draws nothing needs this call: it sizes the canvas and fills it with
        // the parent's picture, which compose then copies.
        BeginPaint();
        return 0;
    case WM_ERASEBKGND:
        return 1;
    default:
        return 0;
    }
}

// ---- Static -------------------------------------------------------------------

void Static::SetBitmap(const Surface* bmp) {
    // Repaints even when the pointer is unchanged, so new pixels in the same surface can be shown
    // by setting it again.
    bmp_ = bmp;
    Invalidate();
}

LRESULT Static::DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_PAINT) return Wnd::DefWindowProc(msg, wp, lp);
    Surface& dc = BeginPaint();
    // A valid bitmap takes precedence over text and is drawn at its own size from the top left
    // corner.
    if (bmp_ && bmp_->valid()) {
        dc.blit(0, 0, bmp_->width(), bmp_->height(), *bmp_, 0, 0);
        return 0;
    }
    int64_t brush = -1;
    // The control's own CtlColor is asked first and the parent's only if that declines. A brush
    // left at -1 fills nothing, so the parent's picture shows through.
    if (!CtlColor(dc, &brush) && parent_) parent_->CtlColor(dc, &brush);
    if (brush >= 0) dc.fill(GetClientRect(), Color(brush));
    if (!text_.empty() && sys_) {
        const Font* font = sys_->label_font();
        // Centres the line vertically: a height of 20 with a 12 pixel font starts at y = 4. A font
        // taller than the control starts at 0.
        if (font) font->draw(dc, 0, std::max(0, (rc_.height() - font->height()) / 2), text_, GetClientRect());
    }
    return 0;
}

// ---- Button -------------------------------------------------------------------

LRESULT Button::DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT: {
        Surface& dc = BeginPaint();
        int64_t brush = -1;
        // Called for the colours it sets on dc; the brush is not used, as DrawItemProc does the
        // drawing.
        CtlColor(dc, &brush);
        uint32_t state = 0;
        if (pressed_) state |= ODS_SELECTED;
        if (HasFocus()) state |= ODS_FOCUS;
        if (!enabled_) state |= ODS_DISABLED;
        DrawItemProc(DrawItem{&dc, GetClientRect(), state});
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // down_ says that a press began here and has not been released; pressed_ says whether the
        // pointer is inside at the moment. A double click counts as a further press, so fast
        // clicking loses none.
        down_ = true;
        pressed_ = true;
        SetCapture();
        SetFocus();
        Invalidate();
        return 0;
    case WM_MOUSEMOVE:
        if (down_) {
            // Capture keeps the moves coming when the pointer is outside, so the coordinates can
            // be negative here.
            const bool inside = GetClientRect().contains({x_of(lp), y_of(lp)});
            if (inside != pressed_) {
                pressed_ = inside;
                Invalidate();
            }
        }
        return 0;
    case WM_LBUTTONUP: {
        if (!down_) return 0;
        // Saved before both flags are cleared. Pressing, dragging out and releasing leaves
        // pressed_ false, so no command is sent.
        const bool click = pressed_;
        down_ = pressed_ = false;
        if (sys_ && sys_->capture_ == this) {
            sys_->capture_ = nullptr;
            sys_->backend().capture_mouse(false);
        }
        Invalidate();
        // Comes last because the parent's handler runs inside this call and may end or destroy the
        // dialog; the button's state and the capture are settled by then.
        if (click && parent_) parent_->SendMessage(WM_COMMAND, WPARAM(id_), 0);
        return 0;
    }
    case WM_KEYDOWN:
        if (wp == VK_SPACE) {
            if (parent_) parent_->SendMessage(WM_COMMAND, WPARAM(id_), 0);
            return 0;
        }
        return Wnd::DefWindowProc(msg, wp, lp);
    case WM_KILLFOCUS:
        Invalidate();
        return 0;
    default:
        return Wnd::DefWindowProc(msg, wp, lp);
    }
}

// ---- Dialog -------------------------------------------------------------------

bool Dialog::Create(System& sys, int width, int height) {
    rc_ = {0, 0, width, height};
    // Must precede open and OnInitDialog: it sets sys_, which BindControl copies into each child.
    // If open fails, detach undoes it.
    sys.attach(this);
    if (!sys.backend_->open(width, height, text_)) {
        sys.detach();
        return false;
    }
    // Cleared before the hook, so that an EndDialog called from OnInitDialog still counts and
    // DoModal skips its loop.
    ended_ = false;
    // controls are bound inside the initialisation hook, before anything else runs
    const bool focus_default = OnInitDialog();
    // Default focus goes to the first visible, enabled button in binding order, unless the hook
    // returned false or already set a focus.
    if (focus_default && !sys.focus_) {
        for (Wnd* c : children_)
            if (c->visible_ && c->enabled_ && dynamic_cast<Button*>(c)) { sys.set_focus(c); break; }
    }
    Invalidate();
    return true;
}

int Dialog::DoModal(System& sys, int width, int height) {
    if (!Create(sys, width, height)) return -1;
    while (!ended_) {
        if (!sys.pump()) break;
        // pump also returns true when the dialog ended while it was emptying the queue, hence this
        // second test before waiting.
        if (ended_) break;
        // wait for the next event or the next timer
        uint64_t now = sys::tick_ms();
        int timeout = 250;
        // Waits at most 250 ms, less if a timer is nearer: now = 1000 and due = 1040 gives 40. An
        // overdue timer gives 0, a mere poll.
        for (auto& t : sys.timers_) timeout = std::min<int64_t>(timeout, t.due_ms > now ? int64_t(t.due_ms - now) : 0);
        InputEvent ev;
        if (sys.backend_->next_event(&ev, timeout)) sys.dispatch(ev);
    }
    DestroyWindow();
    return result_;
}

void Dialog::DestroyWindow() {
    if (!sys_) return;
    // Kept in a local because detach clears sys_.
    System* sys = sys_;
    // the dialog first, then its children
    SendMessage(WM_DESTROY);
    // Iterates over a copy, so a handler that binds another control does not invalidate the loop.
    for (Wnd* c : std::vector<Wnd*>(children_)) c->SendMessage(WM_DESTROY);
    sys->detach();
}

// Just records the result; the window stays usable until the loop sees ended_ and calls
// DestroyWindow.
void Dialog::EndDialog(int result) {
    result_ = result;
    ended_ = true;
}

// Call it from OnInitDialog or later: before Create, sys_ is null and WM_CREATE would be lost. The
// order of calls sets both the z-order and the Tab order. The dialog stores a plain pointer and
// does not own the child.
void Dialog::BindControl(Wnd& child, int id, const Rect& r, const std::string& text, bool visible) {
    child.PreSubclassWindow();
    child.sys_ = sys_;
    child.parent_ = this;
    child.id_ = id;
    child.rc_ = r;
    child.text_ = text;
    child.visible_ = visible;
    child.dirty_ = true;
    children_.push_back(&child);
    child.SendMessage(WM_CREATE);
}

Wnd* Dialog::GetDlgItem(int id) const {
    // With duplicate IDs the control bound first wins.
    for (Wnd* c : children_)
        if (c->id_ == id) return c;
    return nullptr;
}

void Dialog::SetIcon(const Surface* big, const Surface*) {
    if (sys_) sys_->backend().set_icon(big);
}

LRESULT Dialog::DefWindowProc(uint32_t msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_COMMAND:
        if (wp == IDOK) OnOK();
        else if (wp == IDCANCEL) OnCancel();
        return 0;
    case WM_CLOSE:
        OnCancel();
        return 0;
    case WM_KEYDOWN:
        // Sent as a command rather than calling OnOK directly, so a WindowProc override sees
        // Return and the OK button alike.
        if (wp == VK_RETURN) SendMessage(WM_COMMAND, IDOK);
        else if (wp == VK_ESCAPE) SendMessage(WM_COMMAND, IDCANCEL);
        else if (wp == VK_TAB && sys_) {
            // next visible, enabled control after the focused one
            std::vector<Wnd*> order;
            for (Wnd* c : children_)
                if (c->visible_ && c->enabled_ && (dynamic_cast<Button*>(c) || c->SendMessage(WM_GETDLGCODE)))
                    order.push_back(c);
            if (order.empty()) return 0;
            auto it = std::find(order.begin(), order.end(), sys_->focus_);
            // Wraps around: with A, B, C in order, focus on B goes to C and focus on C to A. A
            // focus outside the list starts at A. The first test keeps ++it from stepping past the
            // end.
            sys_->set_focus(it == order.end() || ++it == order.end() ? order.front() : *it);
        }
        return 0;
    case WM_NCLBUTTONDOWN:
        if (wp == HTCAPTION && sys_) sys_->begin_caption_drag();
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits are masked off before comparing, so 0xF022 still counts as 0xF020.
        if ((wp & 0xFFF0) == SC_MINIMIZE && sys_) sys_->backend().minimise();
        else if ((wp & 0xFFF0) == 0xF060) OnCancel();  // close from the system menu
        return 0;
    default:
        return Wnd::DefWindowProc(msg, wp, lp);
    }
}

// ---- System -------------------------------------------------------------------

System::System(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {
    g_system.store(this, std::memory_order_release);
}

System::~System() {
    System* self = this;
    // Clears the global pointer only if it still names this object, so a System created later
    // stays registered.
    g_system.compare_exchange_strong(self, nullptr);
    if (dlg_) detach();
    // detach has already closed the backend if a dialog was attached, so a backend's close must
    // accept a repeated call.
    if (backend_) backend_->close();
}

const Font* System::label_font() {
    if (!font_tried_) {
        // Set before the attempt, so a failed open is not repeated at each label paint.
        font_tried_ = true;
        font_ = std::make_unique<Font>();
        if (!font_->open(kLabelFontPixels)) font_.reset();
    }
    return font_.get();
}

// Runs on the poster's thread, so it touches no System state besides backend_, whose post accepts
// any thread.
bool System::post(HWND wnd, uint32_t msg, WPARAM wp, LPARAM lp) {
    InputEvent ev;
    ev.kind = InputEvent::kPosted;
    ev.wnd = wnd;
    ev.msg = msg;
    ev.wp = wp;
    ev.lp = lp;
    return backend_->post(ev);
}

bool System::is_caption_point(Point p) const {
    // window_at skips plain statics, so a label does not block the caption. A control that takes
    // the mouse does, and so does a disabled one, for which window_at returns null.
    return dlg_ && window_at(p) == dlg_ && dlg_->IsCaptionPoint(p);
}

void System::attach(Dialog* d) {
    backend_->set_drag_region([this](Point p) { return is_caption_point(p); });
    dlg_ = d;
    d->sys_ = this;
    d->parent_ = nullptr;
    frame_.create(d->rc_.width(), d->rc_.height());
    dirty_ = d->GetClientRect();
}

void System::detach() {
    if (!dlg_) return;
    backend_->set_drag_region(nullptr);
    // Clearing sys_ turns later calls on the controls into no-ops and keeps their destructors from
    // calling forget.
    for (Wnd* c : dlg_->children_) c->sys_ = nullptr;
    dlg_->sys_ = nullptr;
    dlg_ = nullptr;
    capture_ = focus_ = hover_ = nullptr;
    tracking_.clear();
    timers_.clear();
    backend_->close();
}

// Called from ~Wnd, so the pointers are dropped directly. set_focus would send WM_KILLFOCUS to an
// object whose derived part is already gone.
void System::forget(Wnd* w) {
    if (capture_ == w) capture_ = nullptr;
    if (focus_ == w) focus_ = nullptr;
    if (hover_ == w) hover_ = nullptr;
    tracking_.erase(std::remove_if(tracking_.begin(), tracking_.end(), [&](const Track& t) { return t.wnd == w; }),
                    tracking_.end());
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.wnd == w; }),
                  timers_.end());
    if (dlg_) {
        auto& v = dlg_->children_;
        v.erase(std::remove(v.begin(), v.end(), w), v.end());
        if (dlg_ == w) dlg_ = nullptr;
    }
}

LRESULT System::send(Wnd* w, uint32_t msg, WPARAM wp, LPARAM lp) {
    // Saved and restored because sends nest: a paint handler may send its own window another
    // message and call Default() afterwards. cur_ is written after the handler returns, so a
    // handler must not delete its own window.
    const Wnd::Current saved = w->cur_;
    w->cur_ = {msg, wp, lp};
    const LRESULT r = w->WindowProc(msg, wp, lp);
    w->cur_ = saved;
    return r;
}

void System::invalidate(Wnd* w) {
    need_present_ = true;
    if (!w || !dlg_) return;
    if (w == dlg_) {
        dlg_->dirty_ = true;
        dirty_ = dlg_->GetClientRect();
    } else {
        // A child's rc_ is in dialog client coordinates, the same as those of frame_, so it can be
        // joined unchanged.
        dirty_ = dirty_.unite(w->rc_);
    }
}

void System::set_focus(Wnd* w) {
    if (w == focus_) return;
    Wnd* old = focus_;
    // Updated before either message goes out, so HasFocus() is already false in the old window's
    // WM_KILLFOCUS handler.
    focus_ = w;
    if (old) send(old, WM_KILLFOCUS, 0, 0);
    if (w) send(w, WM_SETFOCUS, 0, 0);
}

Wnd* System::window_at(Point p) const {
    if (!dlg_) return nullptr;
    // the last painted is on top
    for (auto it = dlg_->children_.rbegin(); it != dlg_->children_.rend(); ++it) {
        Wnd* c = *it;
        // A disabled control yields null instead of the dialog, so it swallows the press and
        // nothing beneath it reacts.
        if (c->visible_ && c->TakesMouse() && c->rc_.contains(p)) return c->enabled_ ? c : nullptr;
    }
    return dlg_->GetClientRect().contains(p) ? dlg_ : nullptr;
}

Point System::to_client(Wnd* w, Point p) const {
    // A child at (30, 40) sees the point (35, 42) as (5, 2).
    if (w && w->parent_) return {p.x - w->rc_.left, p.y - w->rc_.top};
    return p;
}

void System::begin_caption_drag() {
    // The request can arrive after the button came up again; a drag started then would have no
    // release to wait for.
    if (!backend_->left_button_down()) return;
    drag_active_ = true;
    const Point m = backend_->global_mouse();
    const Point pos = backend_->window_position();
    // Where the window was grabbed, in screen coordinates, since client ones shift with the
    // window. Mouse (510, 310) over a window at (500, 300) gives (10, 10); a move to (530, 315)
    // then puts the window at (520, 305).
    drag_grab_ = {m.x - pos.x, m.y - pos.y};
    backend_->capture_mouse(true);
}

void System::mouse_input(const InputEvent& ev) {
    const Point p{ev.x, ev.y};
    if (drag_active_) {
        // The button state is asked as well, so the drag ends even if the release was not
        // delivered. Controls see no mouse event during a drag, including the one that ends it.
        if (ev.kind == InputEvent::kLeftUp || !backend_->left_button_down()) {
            drag_active_ = false;
            backend_->capture_mouse(false);
        } else if (ev.kind == InputEvent::kMouseMove) {
            const Point m = backend_->global_mouse();
            backend_->move_window(m.x - drag_grab_.x, m.y - drag_grab_.y);
        }
        return;
    }
    // A capturing window receives the event wherever the pointer is, while hover tracking below
    // follows the window really under it.
    Wnd* target = capture_ ? capture_ : window_at(p);
    // hover and leave tracking
    Wnd* under = (ev.kind == InputEvent::kLeave) ? nullptr : window_at(p);
    if (under != hover_) {
        for (size_t i = 0; i < tracking_.size();) {
            if (tracking_[i].wnd != under) {
                Wnd* left = tracking_[i].wnd;
                // Each request is used up by one leave message. The message is posted, not sent,
                // so no handler can change tracking_ during this loop.
                tracking_.erase(tracking_.begin() + long(i));
                post(left, WM_MOUSELEAVE, 0, 0);
            } else {
                i++;
            }
        }
        hover_ = under;
    }
    if (ev.kind == InputEvent::kLeave || !target) return;
    const Point c = to_client(target, p);
    const LPARAM lp = make_lparam(c.x, c.y);
    switch (ev.kind) {
    case InputEvent::kMouseMove:
        // An event at the unchanged position is not a move and sends nothing.
        if (p == last_mouse_) break;
        last_mouse_ = p;
        send(target, WM_MOUSEMOVE, 0, lp);
        // Runs after the send because the WM_MOUSEMOVE handler may just have called
        // TrackMouseEvent; the new entry gets its hover from this same event.
        for (auto& t : tracking_) {
            if (t.wnd == under && !t.hovered) {
                t.hovered = true;  // hover time 1 ms: at once
                post(t.wnd, WM_MOUSEHOVER, 0, make_lparam(to_client(t.wnd, p).x, to_client(t.wnd, p).y));
            }
        }
        break;
    case InputEvent::kLeftDown:
        send(target, ev.clicks >= 2 ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, 1, lp);
        break;
    case InputEvent::kLeftUp:
        send(target, WM_LBUTTONUP, 0, lp);
        break;
    case InputEvent::kRightDown:
        send(target, WM_RBUTTONDOWN, 2, lp);
        break;
    case InputEvent::kRightUp:
        send(target, WM_RBUTTONUP, 0, lp);
        break;
    default:
        break;
    }
}

void System::key_input(const InputEvent& ev) {
    Wnd* target = focus_ ? focus_ : dlg_;
    if (!target) return;
    const uint32_t msg = ev.kind == InputEvent::kKeyDown ? WM_KEYDOWN : WM_KEYUP;
    // Comes before any routing, so a shortcut works whichever control has the focus. Key releases
    // are not offered to it.
    if (ev.kind == InputEvent::kKeyDown && dlg_->PreTranslateKey(ev.key, ev.mods, ev.repeat)) return;
    // Dialog keys go to the dialog unless the focused control asks for all keys.
    const bool dialog_key = ev.key == VK_TAB || ev.key == VK_RETURN || ev.key == VK_ESCAPE;
    // The key is passed along, so a control can claim Return but leave Tab to the dialog.
    if (dialog_key && target != dlg_ && !(send(target, WM_GETDLGCODE, ev.key, ev.tab_down) & DLGC_WANTALLKEYS))
        target = dlg_;
    // Ctrl on a held key gives 0x2 | 0x40000000 = 0x40000002.
    send(target, msg, ev.key, LPARAM(ev.mods | (ev.repeat ? KEY_REPEAT : 0)));
}

void System::dispatch(const InputEvent& ev) {
    if (!dlg_) return;
    switch (ev.kind) {
    case InputEvent::kPosted: {
        Wnd* w = ev.wnd;
        // The posted pointer may name a window that has gone meanwhile, so it is only compared
        // with the known ones; without a match the message is dropped.
        bool alive = w == dlg_;
        for (Wnd* c : dlg_->children_) alive = alive || c == w;
        if (alive) send(w, ev.msg, ev.wp, ev.lp);
        break;
    }
    case InputEvent::kKeyDown:
    case InputEvent::kKeyUp:
        key_input(ev);
        break;
    case InputEvent::kExpose:
        invalidate(dlg_);
        break;
    case InputEvent::kQuit:
        // Only a request: the default WM_CLOSE handling calls OnCancel, which a dialog can
        // override to stay open.
        send(dlg_, WM_CLOSE, 0, 0);
        break;
    case InputEvent::kWake:
        break;
    case InputEvent::kDropFile:
        dlg_->OnDropFile(ev.path);
        break;
    case InputEvent::kWheel:
        // to the dialog, which knows what lies under the point
        if (ev.wheel) send(dlg_, WM_MOUSEWHEEL, WPARAM(intptr_t(ev.wheel)), make_lparam(ev.x, ev.y));
        break;
    case InputEvent::kVideo:
        // a new picture: shown over the video area from now on
        video_shown_ = true;
        video_new_ = true;
        need_present_ = true;
        break;
    default:
        mouse_input(ev);
        break;
    }
}

void System::run_due_timers() {
    const uint64_t now = sys::tick_ms();
    // copy: handlers may start and stop timers
    std::vector<Timer> due;
    for (auto& t : timers_) {
        if (t.due_ms <= now) {
            due.push_back(t);
            // Counted from now, so missed periods merge into one call: period 100, due 1000 and
            // now 1350 fire once and set 1450. A period of 0 is treated as 1 ms.
            t.due_ms = now + std::max<uint32_t>(1, t.period_ms);
        }
    }
    for (auto& t : due) {
        // An earlier handler may have destroyed the dialog.
        if (!dlg_) return;
        bool still = false;
        for (auto& u : timers_) still = still || (u.wnd == t.wnd && u.id == t.id);
        if (still) send(t.wnd, WM_TIMER, t.id, 0);
    }
}

bool System::timer_active(HWND w, uintptr_t id) const {
    for (auto& t : timers_)
        if (t.wnd == w && t.id == id) return true;
    return false;
}

uint32_t System::timer_period(HWND w, uintptr_t id) const {
    for (auto& t : timers_)
        if (t.wnd == w && t.id == id) return t.period_ms;
    // 0 can also be the period of a running timer; timer_active tells the two apart.
    return 0;
}

void System::set_video_shown(bool shown) {
    if (shown != video_shown_) {
        video_shown_ = shown;
        need_present_ = true;
    }
}

void System::paint_window(Wnd* w) {
    // Cleared before the handler runs, so an Invalidate made while painting remains marked for the
    // next round.
    w->dirty_ = false;
    send(w, WM_PAINT, 0, 0);
}

void System::compose() {
    if (!dlg_) return;
    if (dlg_->dirty_) {
        paint_window(dlg_);
        // every child shows the parent's picture beneath it: all are repainted
        for (Wnd* c : dlg_->children_) c->dirty_ = true;
        dirty_ = dlg_->GetClientRect();
    }
    for (Wnd* c : dlg_->children_)
        if (c->visible_ && c->dirty_) dirty_ = dirty_.unite(c->rc_);
    if (dirty_.empty()) return;
    const Rect d = dirty_.intersect(dlg_->GetClientRect());
    // Lays the dialog's picture over the whole changed area first, which also erases controls that
    // were hidden or moved away.
    frame_.blit(d.left, d.top, d.width(), d.height(), dlg_->canvas_, d.left, d.top);
    // in z-order, so that a control reading its parent's pixels sees those beneath it
    for (Wnd* c : dlg_->children_) {
        if (!c->visible_) continue;
        const Rect r = c->rc_.intersect(d);
        if (r.empty()) continue;
        // Unchanged controls are copied from their kept canvas without a WM_PAINT; a canvas of the
        // wrong size forces one.
        if (c->dirty_ || c->canvas_.width() != c->rc_.width() || c->canvas_.height() != c->rc_.height())
            paint_window(c);
        // The source offset is relative to the child: a child at (100, 50) whose overlap starts at
        // (120, 60) is read from (20, 10).
        frame_.blit(r.left, r.top, r.width(), r.height(), c->canvas_, r.left - c->rc_.left, r.top - c->rc_.top);
    }
    // Leaves the clipped area for paint_now to present. A window invalidated during painting still
    // has its own flag, which brings its area back next time.
    dirty_ = d;
}

void System::paint_now() {
    compose();
    // A new video picture sets need_present_ alone, so presenting with an empty dirty_ is normal.
    if (!need_present_ && dirty_.empty()) return;
    Rect video_rect;
    std::vector<Rect> overlays;
    if (Wnd* v = dlg_ ? dlg_->GetDlgItem(video_id_) : nullptr) {
        video_rect = v->rc_;
        bool after = false;
        for (Wnd* c : dlg_->children_) {
            if (c == v) { after = true; continue; }
            // Only visible controls later in z-order than the video control stand over it; their
            // overlaps are handed on so the backend can redraw them above the video.
            if (after && c->visible_) {
                Rect r = c->rc_.intersect(video_rect);
                if (!r.empty()) overlays.push_back(r);
            }
        }
    }
    backend_->present(frame_, dirty_, video_shown_, video_new_, video_rect, overlays, video_painter_);
    video_new_ = false;
    dirty_ = {};
    need_present_ = false;
}

bool System::pump() {
    if (!dlg_) return false;
    InputEvent ev;
    while (dlg_ && backend_->next_event(&ev, 0)) {
        dispatch(ev);
        // Stops at once, leaving the rest of the queue, the timers and the painting undone for a
        // dialog that is about to close.
        if (static_cast<Dialog*>(dlg_)->ended_) return true;
    }
    if (!dlg_) return false;
    run_due_timers();
    // While minimised the dirty area keeps collecting and is painted by the first pump after the
    // window is restored.
    if (dlg_ && !backend_->minimised()) paint_now();
    return dlg_ != nullptr;
}

}  // namespace win
