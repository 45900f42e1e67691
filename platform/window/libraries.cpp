#include "platform/window/libraries.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

namespace win {

bool start_libraries() {
    // Before any SDL subsystem starts: SDL would otherwise turn the signals into a quit
    // event of its own.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0) return false;
    if (!TTF_WasInit() && TTF_Init() != 0) return false;
    return true;
}

void stop_libraries() {
    TTF_Quit();
    IMG_Quit();
    SDL_Quit();
}

const char* library_error() { return SDL_GetError(); }

}  // namespace win
