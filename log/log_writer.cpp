#include "log/log_writer.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "platform/sys/paths.h"
#include "platform/sys/sys.h"
#include "platform/sys/utf8.h"

namespace {

constexpr size_t kPathCapacity = 1024;
constexpr int kMaxSameSecondFiles = 1000;

// Everything below is guarded by g_lock. Re-entrant: writing a line starts the next
// file while it already holds the lock.
sys::RecursiveLock g_lock;
std::string g_base;          // empty or ending with '/'
std::FILE* g_file = nullptr;
std::string g_path;
uint32_t g_count = 0;
bool g_start_on_first_line = false;  // set up, first file not tried yet
std::string g_first_line;            // UTF-8, written at the top of every new file

// Text assembled for one line, in storage private to the call: at most
// kLogLineChars UTF-16 units are kept, however long the input; the last two units of
// the whole input are remembered so that a cut line keeps its line end.
struct Text {
    char16_t units[kLogLineChars];
    size_t n = 0;
    bool cut = false;
    char16_t last[2] = {0, 0};

    void push(char16_t u) {
        last[0] = last[1];
        last[1] = u;
        if (n < kLogLineChars) units[n++] = u;
        else cut = true;
    }
    void push_code_point(char32_t cp) {
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
        if (cp < 0x10000) {
            push(static_cast<char16_t>(cp));
        } else {
            cp -= 0x10000;
            push(static_cast<char16_t>(0xD800 + (cp >> 10)));
            push(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
    }
    void push_wide(const wchar_t* text) {
        for (; *text; ++text) push_code_point(static_cast<char32_t>(static_cast<uint32_t>(*text)));
    }
    void push_ascii(const char* text) {
        for (; *text; ++text) push(static_cast<unsigned char>(*text));
    }
    // UTF-8 up to the terminator; ill-formed parts become U+FFFD as sys::utf8_decode says.
    void push_utf8(const char* text) {
        const std::string_view s(text);
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        for (size_t i = 0; i < s.size();) {
            char32_t cp;
            i += sys::utf8_decode(p + i, s.size() - i, &cp);
            push_code_point(cp);
        }
    }
};

// The time prefix and text as one line into the open file, cut to kLogLineChars units
// keeping its "\r\n" or "\n" end and never splitting a surrogate pair. Lock held.
void put_line_locked(const Text& text) {
    sys::LocalTime t = sys::local_time_now();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "(%d-%02d-%02d %02d:%02d:%02d)  ", t.year, t.month,
                  t.day, t.hour, t.minute, t.second);
    Text line;
    line.push_ascii(prefix);
    for (size_t i = 0; i < text.n; ++i) line.push(text.units[i]);
    if (text.cut || line.cut) {
        const size_t end_len = text.last[1] != u'\n' ? 0 : text.last[0] == u'\r' ? 2 : 1;
        size_t keep = kLogLineChars - end_len;
        if (line.units[keep - 1] >= 0xD800 && line.units[keep - 1] <= 0xDBFF) --keep;
        line.n = keep;
        if (end_len == 2) line.units[line.n++] = u'\r';
        if (end_len >= 1) line.units[line.n++] = u'\n';
    }

    unsigned char bytes[2 * kLogLineChars];
    for (size_t i = 0; i < line.n; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(line.units[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(line.units[i] >> 8);
    }
    std::fwrite(bytes, 1, 2 * line.n, g_file);
    std::fflush(g_file);
    g_count += static_cast<uint32_t>(line.n);
}

// Writes text as one line, starting a file first when one is due. Takes the lock.
int write_line(const Text& text) {
    std::lock_guard lk(g_lock);
    if (!g_file && g_start_on_first_line) {
        g_start_on_first_line = false;  // one attempt: a failure leaves the writer without a file
        log_start_file();
    }
    if (!g_file) return 0;
    if (g_count >= kLogRotationChars && !log_start_next_file()) return 0;
    put_line_locked(text);
    return 1;
}

}  // namespace

std::string log_default_base_folder() {
    std::string base = sys::user_state_dir();
    if (base.empty() || base.back() != '/') base += '/';
    return base + "pelmar/";
}

int log_setup(const char* base_folder, LogStart start) {
    std::string base = base_folder ? base_folder : log_default_base_folder();
    if (!base.empty() && base.back() != '/') base += '/';
    std::lock_guard lk(g_lock);
    log_close();
    if (base.size() >= kPathCapacity) return 0;
    g_base = base;
    if (!g_base.empty()) sys::make_directories(g_base);  // a failure shows as the open failing
    if (start == LogStart::kOnFirstLine) {
        g_start_on_first_line = true;
        return 1;
    }
    return log_start_file();
}

void log_close() {
    std::lock_guard lk(g_lock);
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
    g_path.clear();
    g_count = 0;
    g_start_on_first_line = false;
}

int log_start_file() {
    std::lock_guard lk(g_lock);
    std::string folder = g_base + "PlayerLog";
    if (!sys::path_exists(folder)) sys::make_directory(folder);
    sys::LocalTime t = sys::local_time_now();
    char stem[64];
    std::snprintf(stem, sizeof stem, "/%d-%02d-%02d_%02d%02d%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    // A file started in the same second as an existing one (a fast rotation, or two
    // start-ups) gets "_2", "_3", ... rather than emptying the earlier log.
    std::string path;
    std::FILE* f = nullptr;
    for (int n = 1; n <= kMaxSameSecondFiles && !f; n++) {
        char suffix[16] = "";
        if (n > 1) std::snprintf(suffix, sizeof suffix, "_%d", n);
        path = folder;
        path.append(stem).append(suffix).append(".txt");
        if (path.size() >= kPathCapacity) break;
        f = std::fopen(path.c_str(), "wb+xe");  // create only: never empty an existing file
        if (!f && errno != EEXIST) break;
    }
    if (!f) {
        std::fputs("log file can not be created\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    g_file = f;
    g_path = path;
    g_count = 0;
    if (!g_first_line.empty()) {
        Text first;
        first.push_utf8(g_first_line.c_str());
        first.push_ascii("\r\n");
        put_line_locked(first);
    }
    return 1;
}

void log_set_first_line(const char* utf8_text) {
    std::lock_guard lk(g_lock);
    g_first_line = utf8_text ? utf8_text : "";
}

int log_start_next_file() {
    std::lock_guard lk(g_lock);
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
    g_path.clear();
    g_count = 0;
    return log_start_file();
}

int log_write_line(const wchar_t* text) {
    if (!text) return 0;
    Text line;
    line.push_wide(text);
    return write_line(line);
}

int logText(const char* narrow, const wchar_t* wide) {
    if (!narrow || !wide) return 0;
    Text text;
    text.push_utf8(narrow);
    text.push_wide(wide);
    return write_line(text);
}

int logNumbers(const wchar_t* text, int64_t a, int64_t b, int64_t c, int64_t d) {
    if (!text) return 0;
    Text line;
    line.push_wide(text);
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " \r\n",
                  a, b, c, d);
    line.push_ascii(numbers);
    return write_line(line);
}

uint32_t log_character_count() {
    std::lock_guard lk(g_lock);
    return g_count;
}

std::string log_file_path() {
    std::lock_guard lk(g_lock);
    return g_path;
}
