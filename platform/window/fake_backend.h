// A window backend without a screen, for tests: input and posted messages go into one
// queue in order; presents, message boxes, file dialogs, minimise and window moves are
// recorded; the file dialog answers from a list the test fills.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window/window.h"

namespace win {

class FakeBackend : public Backend {
public:
    // ---- driven by the test (window thread) ----
    void mouse_move(int x, int y);
    void left_down(int x, int y, int clicks = 1);
    void left_up(int x, int y);
    void right_down(int x, int y);
    void key_down(uint32_t vk, bool tab_down = false);
    // A key with modifiers (MOD_*), possibly the keyboard's repeat of a held key.
    void key_press(uint32_t key, uint32_t mods, bool repeat = false);
    void wheel(int x, int y, int notches);
    void mouse_leave();
    void drop_file(const std::string& path);
    // Moves the pointer in screen coordinates (for caption drags).
    void set_global_mouse(int x, int y) { global_ = {x, y}; }

    std::deque<std::string> file_answers;   // empty string: cancelled
    std::vector<std::string> message_boxes;  // "title: text"
    std::vector<std::string> file_dialogs;   // "filter|pattern" of each request
    std::deque<std::string> text_answers;    // what ask_text gets typed; none left: cancelled
    std::vector<std::string> text_prompts;   // "title|prompt|initial" of each request
    std::string clipboard;
    std::deque<std::string> save_answers;    // empty string or none left: cancelled
    std::vector<std::string> save_dialogs;   // "title|suggested|first pattern" of each request
    int minimise_count = 0;
    int presents = 0;
    bool last_video_shown = false;
    bool last_video_new = false;
    Rect last_dirty;  // what the last present said had changed
    Rect last_video_rect;
    Surface last_frame;
    bool is_open = false;
    std::string title;
    int capture_calls = 0;
    size_t queued() { std::lock_guard lk(mu_); return q_.size(); }

    // ---- Backend ----
    bool open(int width, int height, const std::string& t) override { is_open = true; title = t; return open_ok; }
    void close() override { is_open = false; }
    bool post(const InputEvent& ev) override;
    bool next_event(InputEvent* ev, int timeout_ms) override;
    void present(const Surface& frame, const Rect& dirty, bool video_shown, bool video_new,
                 const Rect& video_rect, const std::vector<Rect>& overlays, const VideoPainter& video) override;
    void set_title(const std::string& t) override { title = t; }
    void set_icon(const Surface*) override {}
    void move_window(int x, int y) override { pos_ = {x, y}; }
    Point window_position() override { return pos_; }
    Point global_mouse() override { return global_; }
    bool left_button_down() override { return left_; }
    void capture_mouse(bool) override { capture_calls++; }
    void minimise() override { minimise_count++; }
    bool minimised() override { return false; }
    std::string open_file_dialog(const std::string& filter_name, const std::string& pattern) override;
    std::string ask_text(const std::string& title, const std::string& prompt, const std::string& initial,
                         bool* ok) override;
    void set_clipboard(const std::string& utf8) override { clipboard = utf8; }
    std::string save_file_dialog(const std::string& t, const std::string& suggested,
                                 const std::vector<std::string>& patterns) override {
        save_dialogs.push_back(t + "|" + suggested + "|" + (patterns.empty() ? "" : patterns[0]));
        if (save_answers.empty()) return {};
        std::string a = save_answers.front();
        save_answers.pop_front();
        return a;
    }
    void set_fullscreen(bool on, const Rect& controls) override { is_fullscreen = on; fullscreen_band = controls; }
    bool fullscreen() override { return is_fullscreen; }
    void show_fullscreen_controls(bool shown) override { fullscreen_controls = shown; }
    bool is_fullscreen = false, fullscreen_controls = false;
    Rect fullscreen_band;
    void message_box(const std::string& text, const std::string& t) override { message_boxes.push_back(t + ": " + text); }

    bool open_ok = true;

private:
    void push(const InputEvent& ev);
    std::mutex mu_;                  // guards q_ only
    std::deque<InputEvent> q_;
    Point pos_{0, 0}, global_{0, 0};
    bool left_ = false;
};

}  // namespace win
