// A display that is never shown: surfaces are plain memory that the renderer converts and
// copies into exactly as for a window, and blits go nowhere. For the headless player and
// for figures that must include the renderer's own work.
#pragma once

#include "platform/display/display.h"

namespace display {

class NullWindow final : public Window {
public:
    // The client area the renderer fits pictures into.
    NullWindow(int width, int height) : width_(width), height_(height) {}
    Result create_display(std::unique_ptr<Display>* out) override;
    bool client_rect(Rect* out) override {
        *out = {0, 0, width_, height_};
        return true;
    }

private:
    int width_, height_;
};

}  // namespace display
