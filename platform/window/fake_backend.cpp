/*
 * Simulates a window for tests, turning calls for pointer, keyboard, wheel and drop input into
 * events on one locked queue that next_event hands out oldest first. Pointer and button state
 * changes at the moment of the test's call, so it can run ahead of events still waiting in the
 * queue. Dialog calls log the request first, then take the next scripted answer, and present keeps
 * the latest frame's details for the test to inspect.
 */
#include "platform/window/fake_backend.h"

namespace win {

void FakeBackend::push(const InputEvent& ev) {
    std::lock_guard lk(mu_);
    q_.push_back(ev);
}

bool FakeBackend::post(const InputEvent& ev) {
    push(ev);
    return true;
}

// The timeout goes unused: an empty queue gives false at once and leaves *ev untouched, so a test
// loop ends instead of waiting.
bool FakeBackend::next_event(InputEvent* ev, int) {
    std::lock_guard lk(mu_);
    if (q_.empty()) return false;
    *ev = q_.front();
    q_.pop_front();
    return true;
}

void FakeBackend::mouse_move(int x, int y) {
    InputEvent e;
    e.kind = InputEvent::kMouseMove;
    e.x = x;
    e.y = y;
    // Screen position is window position plus client position: with the window at (100, 50), a
    // move to (5, 7) gives (105, 57).
    global_ = {pos_.x + x, pos_.y + y};
    push(e);
}

void FakeBackend::left_down(int x, int y, int clicks) {
    InputEvent e;
    e.kind = InputEvent::kLeftDown;
    e.x = x;
    e.y = y;
    e.clicks = clicks;
    left_ = true;
    global_ = {pos_.x + x, pos_.y + y};
    push(e);
}

void FakeBackend::left_up(int x, int y) {
    InputEvent e;
    e.kind = InputEvent::kLeftUp;
    e.x = x;
    e.y = y;
    left_ = false;
    push(e);
}

void FakeBackend::right_down(int x, int y) {
    InputEvent e;
    e.kind = InputEvent::kRightDown;
    e.x = x;
    e.y = y;
    push(e);
}

void FakeBackend::key_down(uint32_t vk, bool tab_down) {
    InputEvent e;
    e.kind = InputEvent::kKeyDown;
    e.key = vk;
    e.tab_down = tab_down;
    push(e);
}

void FakeBackend::key_press(uint32_t key, uint32_t mods, bool repeat) {
    InputEvent e;
    e.kind = InputEvent::kKeyDown;
    e.key = key;
    e.mods = mods;
    e.repeat = repeat;
    push(e);
}

void FakeBackend::wheel(int x, int y, int notches) {
    InputEvent e;
    e.kind = InputEvent::kWheel;
    e.x = x;
    e.y = y;
    e.wheel = notches;
    push(e);
}

std::string FakeBackend::ask_text(const std::string& title, const std::string& prompt, const std::string& initial,
                                  bool* ok) {
    text_prompts.push_back(title + "|" + prompt + "|" + initial);
    *ok = !text_answers.empty();
    // An empty string in text_answers is still an accepted answer with *ok true; running out of
    // answers is what counts as cancelled.
    if (!*ok) return {};
    std::string a = text_answers.front();
    text_answers.pop_front();
    return a;
}

void FakeBackend::drop_file(const std::string& path) {
    InputEvent e;
    e.kind = InputEvent::kDropFile;
    e.path = path;
    push(e);
}

void FakeBackend::mouse_leave() {
    InputEvent e;
    e.kind = InputEvent::kLeave;
    push(e);
}

void FakeBackend::present(const Surface& frame, const Rect& dirty, bool video_shown, bool video_new,
                          const Rect& video_rect, const std::vector<Rect>&, const VideoPainter&) {
    presents++;
    last_dirty = dirty;
    last_video_new = video_new;
    // A full copy of the pixels, so later drawing into frame does not change what the test sees.
    last_frame = frame;
    last_video_shown = video_shown;
    last_video_rect = video_rect;
}

std::string FakeBackend::open_file_dialog(const std::string& filter_name, const std::string& pattern) {
    file_dialogs.push_back(filter_name + "|" + pattern);
    if (file_answers.empty()) return {};
    std::string a = file_answers.front();
    file_answers.pop_front();
    return a;
}

}  // namespace win
