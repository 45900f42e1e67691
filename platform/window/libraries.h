// Process-wide start and stop of the libraries the window layer draws with (the window
// system, PNG decoding, the label font). Main thread, once each per run of the program.
#pragma once

namespace win {

// Asks the window system to leave SIGINT and SIGTERM to the program (it handles them
// itself), then starts PNG decoding and the font library. False when either cannot start.
bool start_libraries();
// Stops what start_libraries started and the window system with it.
void stop_libraries();
// The window system's text for its last failure (never null; empty when there is none).
const char* library_error();

}  // namespace win
