// The real window backend: one borderless SDL2 window whose picture is the composed
// window surface, shown through an SDL renderer shared with the video; posts travel as
// SDL user events, so they arrive in order with the window's own input. The open-file
// dialog is GTK 3's native file chooser, run modally on the window thread.
#pragma once

#include <functional>
#include <string>

#include "platform/window/window.h"

struct SDL_Texture;

namespace win {

// How the window reaches the screen: an accelerated SDL renderer (the GPU converts and
// stretches the video), or SDL's software path, where the window's own surface is drawn
// into directly. kTryRenderer: an accelerated renderer unless the one made turns out to
// be emulated by the CPU.
enum class RenderChoice { kSurface, kRenderer, kTryRenderer };
// Window thread, after the window exists; makes no renderer and no GL context.
RenderChoice choose_render_path(SDL_Window* window);

class SdlBackend : public Backend {
public:
    SdlBackend();
    ~SdlBackend() override;

    SDL_Window* sdl_window() const { return window_; }
    void set_event_filter(EventFilter f) override { filter_ = std::move(f); }
    // Null on the software path, where the window's own surface is drawn into.
    SDL_Renderer* renderer() const { return renderer_; }
    bool draws_on_surface() const { return on_surface_; }
    bool video_output(VideoOutput* out) override;

    bool open(int width, int height, const std::string& title) override;
    void close() override;
    bool post(const InputEvent& ev) override;
    bool next_event(InputEvent* ev, int timeout_ms) override;
    void present(const Surface& frame, const Rect& dirty, bool video_shown, bool video_new,
                 const Rect& video_rect, const std::vector<Rect>& overlays, const VideoPainter& video) override;
    void set_title(const std::string& title) override;
    void set_icon(const Surface* icon) override;
    void move_window(int x, int y) override;
    Point window_position() override;
    Point global_mouse() override;
    bool left_button_down() override;
    void capture_mouse(bool on) override;
    void minimise() override;
    bool minimised() override;
    std::string open_file_dialog(const std::string& filter_name, const std::string& pattern) override;
    std::string ask_text(const std::string& title, const std::string& prompt, const std::string& initial,
                         bool* ok) override;
    void message_box(const std::string& text, const std::string& title) override;
    void set_clipboard(const std::string& utf8) override;
    std::string save_file_dialog(const std::string& title, const std::string& suggested_name,
                                 const std::vector<std::string>& patterns) override;
    void set_fullscreen(bool on, const Rect& controls) override;
    bool fullscreen() override { return fullscreen_; }
    void show_fullscreen_controls(bool shown) override;
    void set_drag_region(std::function<bool(Point)> is_caption) override;

private:
    void present_fullscreen(const Surface& frame, bool video_shown, const VideoPainter& video);
    // The screen's size in full screen, and where the controls' band stands on it.
    Point screen_size();
    Rect band_on_screen();
    // Where a part of the window's picture that stands over the video area goes on the
    // screen: at its own size, as far from the screen's centre as it was from the video
    // area's, kept on the screen.
    Rect overlay_on_screen(const Rect& part);
    // A point of the screen in full screen, in the window picture's coordinates.
    void map_fullscreen_point(int* x, int* y);
    void present_on_surface(const Surface& frame, const Rect& dirty, bool video_shown, bool video_new,
                            const Rect& video_rect, const std::vector<Rect>& overlays, const VideoPainter& video);

    SDL_Window* window_ = nullptr;
    bool on_surface_ = false;
    // The window surface as last written: a new one (SDL makes it again after a resize)
    // is written whole.
    const void* shown_surface_ = nullptr;
    int shown_w_ = 0, shown_h_ = 0;
    bool video_was_shown_ = false;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* frame_tex_ = nullptr;
    int width_ = 0, height_ = 0;
    std::string title_;
    EventFilter filter_;
    std::function<bool(Point)> is_caption_;
    bool fullscreen_ = false;
    bool fs_controls_ = false;
    Rect fs_band_;        // in the window's picture
    Rect fs_video_rect_;  // the video area in the window's picture, as last presented
    // The parts of the window's picture over the video area (panels), lowest first, as
    // last presented; in full screen they are drawn over the picture and take presses.
    std::vector<Rect> fs_overlays_;
    Point pointer_{-1, -1};  // the pointer on the screen at the last move
};

// GTK 3 open-file dialog; the chosen existing file as UTF-8, or empty when cancelled
// or when GTK cannot start.
std::string gtk_open_file_dialog(const std::string& title, const std::string& filter_name,
                                 const std::string& pattern);
// GTK 3 dialog with one line to type in; *ok false when cancelled or when GTK cannot start.
std::string gtk_ask_text(const std::string& title, const std::string& prompt, const std::string& initial, bool* ok);
// GTK 3 save dialog (see Backend::save_file_dialog); empty when cancelled or when GTK
// cannot start.
std::string gtk_save_file_dialog(const std::string& title, const std::string& suggested_name,
                                 const std::vector<std::string>& patterns);
// GTK 3 message dialog with an OK button, modal; false when GTK cannot start.
bool gtk_message_box(const std::string& text, const std::string& title);

}  // namespace win
