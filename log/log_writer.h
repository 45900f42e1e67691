// The diagnostics log: time-stamped UTF-16LE lines (no byte-order mark) in
// <base>/PlayerLog/<%Y-%m-%d_%H%M%S>.txt, a new file once the current one holds
// 523264 characters (UTF-16 code units), each line flushed before the call returns.
// A file started in the same second as an existing one is named ..._2.txt, _3, ...
// so that no earlier log is ever emptied.
// One writer per process; every entry point may be called from any thread, lines
// never interleave. Until log_setup has opened a file, every line is dropped.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kLogRotationChars = 523264;  // a line written at this count goes to a new file
constexpr uint32_t kLogLineChars = 1023;        // a line, time prefix and line end included

// The engine's two log callbacks. The narrow text is UTF-8; wide text is UTF-32
// (wchar_t), written as UTF-16 with surrogate pairs beyond the BMP. Invalid input
// sequences become U+FFFD. A line longer than kLogLineChars is cut, keeping its
// line end. Result: 1 when the line was written, 0 when a text is null or the writer
// has no file.
int logText(const char* narrow, const wchar_t* wide);
// text followed by "a b c d \r\n" (signed decimal, a blank after each).
int logNumbers(const wchar_t* text, int64_t a, int64_t b, int64_t c, int64_t d);

// $XDG_STATE_HOME/pelmar/ when that variable holds an absolute path, else
// ~/.local/state/pelmar/. Always ends with '/'.
std::string log_default_base_folder();

enum class LogStart {
    kNow,          // open the first file at once
    kOnFirstLine,  // open it when the first line comes, so a quiet run leaves no file
};

// Sets the base folder (null: the default; a trailing '/' is added when missing),
// creates it with its parents, and starts the first log file now or with the first
// line. The program calls log_setup(nullptr, LogStart::kOnFirstLine) once at start-up;
// calling it again closes the current file and starts over. Result: 1 when a file is
// open (kNow) or the set-up is done (kOnFirstLine); 0 when the file cannot be created
// ("log file can not be created" then went to stdout; with kOnFirstLine that happens
// at the first line, which is dropped, as are all later ones). A base folder of 1024
// bytes or more is refused with 0.
int log_setup(const char* base_folder, LogStart start = LogStart::kNow);

// A line written first into every new log file (the program names its version there),
// before the line that caused the file to start; null or "" for none (the default).
// Give it without a line end: "\r\n" is added.
void log_set_first_line(const char* utf8_text);

// Closes the current file; later lines are dropped until log_setup runs again.
void log_close();

// The steps of the writer, for the program and for tests.
int log_start_file();       // 1 when a new file is open
int log_start_next_file();  // closes the current file first; count back to 0
int log_write_line(const wchar_t* text);  // the time prefix, then text

// Observation for tests: characters in the current file, and its path ("" without).
uint32_t log_character_count();
std::string log_file_path();
