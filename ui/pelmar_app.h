// The application object: starts the image support, runs the player dialog modally on
// a window system, and shuts down after the dialog has ended.
#pragma once

#include <memory>
#include <string>

#include "platform/window/window.h"
#include "ui/player_services.h"

class CPelmarApp {
public:
    // Runs the whole program on backend; start_file (UTF-8, may be empty) is opened as
    // if chosen in the open-file dialog. Returns the process exit status.
    int Run(std::unique_ptr<win::Backend> backend, const std::string& start_file,
            PlayerServices& services = DefaultPlayerServices());

    bool InitInstance();
    int ExitInstance();

private:
    uintptr_t m_gdiplusToken = 0;  // image support started
};
