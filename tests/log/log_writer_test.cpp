/*
 * Drives the log writer through real files in a temporary folder, then reads them back as UTF-16
 * and compares the exact text. A fixed local time makes line prefixes and file names predictable,
 * and it has to be set before log_setup or the next file start, because the name is taken from it.
 * The writer and the time override are process-wide state, so the fixture opens the log before a
 * test and closes and resets it afterwards. The tests go from encoding and length limits through
 * rotation and concurrent writers to start-up choices and the version line.
 */
#include "log/log_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/sys.h"

namespace fs = std::filesystem;

namespace {

// The two times are one second apart, so a file started under kT2 ends in 142502 instead of
// 142501.
const sys::LocalTime kT1{2013, 1, 13, 14, 25, 1, 7};
const sys::LocalTime kT2{2013, 1, 13, 14, 25, 2, 0};
// The prefix is 23 characters long under either time. The length sums below and the stripping of
// prefixes depend on that.
const std::u16string kPrefix1 = u"(2013-01-13 14:25:01)  ";

// Returns 16-bit units, not code points, so a surrogate pair stays two elements and sizes compare
// directly with log_character_count(). An odd byte count fails the test, and a file that cannot be
// opened reads as empty.
std::u16string read_utf16(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size() % 2, 0u) << path;
    std::u16string out;
    // Low byte first. The casts to unsigned char keep bytes from 0x80 up from being sign-extended
    // into the high half.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

class LogWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/pelmar-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // This comes before log_setup, which creates and names the first file straight away.
        sys::set_local_time_override(&kT1);
        ASSERT_EQ(log_setup(dir_.c_str()), 1);  // no trailing '/': the writer adds it
    }
    void TearDown() override {
        log_close();
        sys::set_local_time_override(nullptr);
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string file1() const { return dir_ + "/PlayerLog/2013-01-13_142501.txt"; }
    std::string dir_;
};

TEST_F(LogWriter, LinesAreUtf16LeWithPrefixAndNoBom) {
    EXPECT_EQ(log_file_path(), file1());
    EXPECT_EQ(fs::file_size(file1()), 0u);  // no byte-order mark
    // logNumbers puts a space after each number, the last included, and adds the line end itself.
    // logText leaves the line end to its caller.
    EXPECT_EQ(logNumbers(L"t=", 1, -2, 3, 0), 1);
    EXPECT_EQ(logText("", L"malloc fail\r\n"), 1);
    // UTF-8 narrow text, then a wide character beyond the BMP as a surrogate pair.
    EXPECT_EQ(logText("caf\xC3\xA9 ", L"\U0001F600\r\n"), 1);
    EXPECT_EQ(logText("bad \xFF\xC0\xAF!", L"\r\n"), 1);  // invalid bytes, overlong '/'
    EXPECT_EQ(logNumbers(L"", INT64_MIN, INT64_MAX, 0, -1), 1);
    const std::u16string want = kPrefix1 + u"t=1 -2 3 0 \r\n" +
                                kPrefix1 + u"malloc fail\r\n" +
                                kPrefix1 + u"caf\u00E9 \xD83D\xDE00\r\n" +
                                kPrefix1 + u"bad \uFFFD\uFFFD\uFFFD!\r\n" +
                                kPrefix1 + u"-9223372036854775808 9223372036854775807 0 -1 \r\n";
    EXPECT_EQ(read_utf16(file1()), want);  // each line is on disk when the call returns
    // The count covers prefixes and line ends, and the character beyond the BMP counts as two.
    EXPECT_EQ(log_character_count(), want.size());
}

TEST_F(LogWriter, MalformedInputBecomesReplacementCharacters) {
    struct Case { const char* narrow; std::wstring wide; std::u16string want; };
    // A sequence that is valid as far as it goes but is cut short becomes one replacement
    // character, as with E2 82. Where the second byte is not allowed after the first, each byte is
    // replaced separately, so ED A0 80 gives three. The wide cases need a 32-bit wchar_t, as on
    // Linux, to hold 0x10000 in one element.
    const Case cases[] = {
        {"\xE2\x82", L"", u"\uFFFD"},                             // cut short by the end: one part
        {"\xC3(", L"", u"\uFFFD("},                               // cut short by a character
        {"\xED\xA0\x80", L"", u"\uFFFD\uFFFD\uFFFD"},             // an encoded surrogate
        {"\xF4\x8F\xBF\xBF", L"", u"\xDBFF\xDFFF"},              // U+10FFFF
        {"\xF4\x90\x80\x80", L"", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xE0\x80\xAF", L"", u"\uFFFD\uFFFD\uFFFD"},             // overlong
        {"\xE2\x82\xAC", L"", u"\u20AC"},
        {"", std::wstring(1, wchar_t(0xD800)), u"\uFFFD"},          // lone surrogate
        {"", std::wstring(1, wchar_t(0x110000)), u"\uFFFD"},
        {"", std::wstring(1, wchar_t(0x10000)), u"\xD800\xDC00"},
    };
    std::u16string want;
    for (const Case& c : cases) {
        ASSERT_EQ(logText(c.narrow, (c.wide + L"\r\n").c_str()), 1);
        want += kPrefix1 + c.want + u"\r\n";
    }
    EXPECT_EQ(read_utf16(file1()), want);
}

// One null argument is enough to suppress the whole line, prefix included, and the character count
// stays at zero.
TEST_F(LogWriter, NullTextsWriteNothing) {
    EXPECT_EQ(logText(nullptr, L"x\r\n"), 0);
    EXPECT_EQ(logText("x", nullptr), 0);
    EXPECT_EQ(logText(nullptr, nullptr), 0);
    EXPECT_EQ(logNumbers(nullptr, 1, 2, 3, 4), 0);
    EXPECT_EQ(log_write_line(nullptr), 0);
    EXPECT_EQ(fs::file_size(file1()), 0u);
    EXPECT_EQ(log_character_count(), 0u);
}

TEST_F(LogWriter, RotatesOnlyOnTheLineAfterTheLimit) {
    // 511 full lines of 1023 characters and one of 510 bring the count to 523263.
    const std::wstring full(kLogLineChars - kPrefix1.size(), L'a');
    // log_write_line adds the prefix but no line end, so each call here adds exactly 23 + 1000 =
    // 1023 characters.
    for (int i = 0; i < 511; i++) ASSERT_EQ(log_write_line(full.c_str()), 1);
    const std::wstring last_line(510 - kPrefix1.size(), L'b');
    ASSERT_EQ(log_write_line(last_line.c_str()), 1);
    ASSERT_EQ(log_character_count(), kLogRotationChars - 1);

    sys::set_local_time_override(&kT2);
    // The limit is checked before a line is written. The count is still one short of it, so this
    // line of 23 + 20 + 2 = 45 characters goes whole into the first file and takes the count to
    // 523308. Its prefix already shows the new time, while the file keeps its old name.
    ASSERT_EQ(logText("", L"still the first file\r\n"), 1);
    EXPECT_EQ(log_file_path(), file1());
    EXPECT_GT(log_character_count(), kLogRotationChars);

    // Now the count is past the limit, so the writer starts a new file first and counts from zero
    // again.
    ASSERT_EQ(logText("", L"second file\r\n"), 1);
    const std::string file2 = dir_ + "/PlayerLog/2013-01-13_142502.txt";
    EXPECT_EQ(log_file_path(), file2);
    EXPECT_EQ(read_utf16(file2), u"(2013-01-13 14:25:02)  second file\r\n");
    EXPECT_EQ(log_character_count(), read_utf16(file2).size());
    const std::u16string first = read_utf16(file1());
    const std::u16string last = std::u16string(u"(2013-01-13 14:25:02)  still the first file\r\n");
    EXPECT_EQ(first.size(), kLogRotationChars - 1 + last.size());
    EXPECT_EQ(first.substr(first.size() - last.size()), last);
}

// Regression: a second file started within the same second used to reopen the
// first one's name and empty it, losing that log.
TEST_F(LogWriter, TwoFilesInOneSecondKeepBothLogs) {
    ASSERT_EQ(logText("", L"first\r\n"), 1);
    // The time stands still at kT1, so every new file asks for the same name and has to be given
    // the next number as a suffix.
    ASSERT_EQ(log_start_next_file(), 1);
    const std::string second = dir_ + "/PlayerLog/2013-01-13_142501_2.txt";
    EXPECT_EQ(log_file_path(), second);
    EXPECT_EQ(log_character_count(), 0u);
    ASSERT_EQ(logText("", L"second\r\n"), 1);
    ASSERT_EQ(log_start_next_file(), 1);
    EXPECT_EQ(log_file_path(), dir_ + "/PlayerLog/2013-01-13_142501_3.txt");
    EXPECT_EQ(read_utf16(file1()), kPrefix1 + u"first\r\n");
    EXPECT_EQ(read_utf16(second), kPrefix1 + u"second\r\n");
    // A new start-up in the same second keeps them too.
    ASSERT_EQ(log_setup(dir_.c_str()), 1);
    EXPECT_EQ(log_file_path(), dir_ + "/PlayerLog/2013-01-13_142501_4.txt");
    EXPECT_EQ(read_utf16(file1()), kPrefix1 + u"first\r\n");
    // The first file and those numbered 2, 3 and 4, so none was replaced or removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/PlayerLog"), fs::directory_iterator{}), 4);
}

TEST_F(LogWriter, LongTextIsCutKeepingTheLineEnd) {
    // Prefix and x characters fill 1020 of the 1023 places. Two of the other three are kept for
    // the line end, which leaves one, too few for the surrogate pair. The line therefore ends up
    // at 1022 characters.
    std::wstring text(kLogLineChars - kPrefix1.size() - 3, L'x');
    text += L"\U0001F600tail\r\n";  // the pair would straddle the cut
    ASSERT_EQ(log_write_line(text.c_str()), 1);
    ASSERT_EQ(logText(std::string(3000, 'n').c_str(), L""), 1);  // cut, no line end to keep
    const std::u16string got = read_utf16(file1());
    const std::u16string line1 = kPrefix1 + std::u16string(kLogLineChars - kPrefix1.size() - 3, u'x') + u"\r\n";
    ASSERT_GE(got.size(), line1.size());
    EXPECT_EQ(got.substr(0, line1.size()), line1);  // the lone high surrogate was dropped too
    // With no line end to keep, the cut uses all 1023 places: the prefix and 1000 n characters.
    EXPECT_EQ(got.size() - line1.size(), kLogLineChars);
    EXPECT_EQ(got.back(), u'n');

    // Megabytes of text still make one line of kLogLineChars with its line end.
    const std::string huge_narrow(3 << 20, 'm');
    // The narrow text alone fills the line, so no w appears. The line end is still taken from the
    // far end of the wide text, which leaves 1023 - 23 - 2 = 998 places for m.
    const std::wstring huge_wide = std::wstring(2 << 20, L'w') + L"\r\n";
    ASSERT_EQ(logText(huge_narrow.c_str(), huge_wide.c_str()), 1);
    const std::u16string all = read_utf16(file1());
    ASSERT_EQ(all.size(), got.size() + kLogLineChars);
    const std::u16string line3 = all.substr(got.size());
    EXPECT_EQ(line3, kPrefix1 + std::u16string(kLogLineChars - kPrefix1.size() - 2, u'm') + u"\r\n");
}

TEST_F(LogWriter, LinesFromSeveralThreadsNeverInterleave) {
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            // Each thread has its own letter and its own length, for example 54 times C for t = 2,
            // so a line mixed from two threads fails the comparison of its body.
            const std::wstring body(40 + t * 7, static_cast<wchar_t>(L'A' + t));
            for (int i = 0; i < kLines; i++) {
                if (i % 2) logNumbers(body.c_str(), t, i, -t, -i);
                else logText("", (body + L"\r\n").c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::u16string got = read_utf16(file1());
    std::vector<int> per_thread(kThreads, 0);
    size_t pos = 0, lines = 0;
    while (pos < got.size()) {
        size_t end = got.find(u"\r\n", pos);
        ASSERT_NE(end, std::u16string::npos);
        std::u16string line = got.substr(pos, end - pos);
        pos = end + 2;
        ++lines;
        ASSERT_EQ(line.substr(0, kPrefix1.size()), kPrefix1);
        line = line.substr(kPrefix1.size());
        // The letter identifies the thread. The range check has to come before t is used as an
        // index into per_thread.
        int t = line[0] - u'A';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        const std::u16string body(40 + t * 7, line[0]);
        ASSERT_EQ(line.substr(0, body.size()), body);
        std::u16string rest = line.substr(body.size());
        if (!rest.empty()) {  // the numbers line: "t i -t -i "
            // The lines already counted for this thread give the expected i, so a lost or
            // reordered line shows up as a wrong number: t = 3 and i = 5 must read "3 5 -3 -5 ".
            int i = per_thread[t];
            std::string want = std::to_string(t) + " " + std::to_string(i) + " " +
                               std::to_string(-t) + " " + std::to_string(-i) + " ";
            ASSERT_EQ(rest, std::u16string(want.begin(), want.end()));
        }
        ++per_thread[t];  // a thread's own lines keep their order
    }
    EXPECT_EQ(lines, size_t(kThreads * kLines));
    for (int n : per_thread) EXPECT_EQ(n, kLines);
}

TEST_F(LogWriter, RotationWhileSeveralThreadsWriteKeepsEveryLineWhole) {
    const std::wstring fill(kLogLineChars - kPrefix1.size() - 2, L'f');
    // Full lines bring the count to within 20000 of the limit. The threads then add 1200 lines of
    // 133 to 135 characters, about 160000 in all, which crosses the limit once and stays far from
    // crossing it a second time.
    while (log_character_count() < kLogRotationChars - 20000)
        ASSERT_EQ(logText("", (fill + L"\r\n").c_str()), 1);
    sys::set_local_time_override(&kT2);  // the next file gets a name of its own
    constexpr int kThreads = 6, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            const std::wstring body(100, static_cast<wchar_t>(L'A' + t));
            for (int i = 0; i < kLines; i++) ASSERT_EQ(logNumbers(body.c_str(), t, i, 0, 0), 1);
        });
    for (auto& th : threads) th.join();
    const std::string file2 = dir_ + "/PlayerLog/2013-01-13_142502.txt";
    ASSERT_EQ(log_file_path(), file2);
    size_t total = 0;
    // Declared outside the file loop, because a thread's numbering has to continue in the second
    // file where it stopped in the first.
    std::vector<int> next(kThreads, 0);
    for (const std::string& f : {file1(), file2}) {
        const std::u16string got = read_utf16(f);
        if (f == file1()) {
            // A file is left only once its count has reached the limit, so a smaller first file
            // would mean an early rotation.
            EXPECT_GE(got.size(), kLogRotationChars);
        }
        size_t pos = 0;
        while (pos < got.size()) {
            size_t end = got.find(u"\r\n", pos);
            ASSERT_NE(end, std::u16string::npos) << f;
            const std::u16string line = got.substr(pos, end - pos);
            pos = end + 2;
            ASSERT_EQ(line[0], u'(');
            const std::u16string body = line.substr(kPrefix1.size());
            // The filler uses a lower-case f, which cannot be confused with the threads' letters A
            // to F.
            if (body[0] == u'f') continue;
            const int t = body[0] - u'A';
            ASSERT_TRUE(t >= 0 && t < kThreads);
            const std::string want = std::to_string(t) + " " + std::to_string(next[t]++) + " 0 0 ";
            ASSERT_EQ(body, std::u16string(100, body[0]) + std::u16string(want.begin(), want.end()));
            ++total;
        }
    }
    EXPECT_EQ(total, size_t(kThreads * kLines));
}

TEST(LogWriterSetup, UncreatableFileIsReportedOnStdoutAndLinesAreDropped) {
    // Closes the log first, so that the next call meets a writer that has not been set up.
    log_close();
    EXPECT_EQ(logText("", L"before set-up\r\n"), 0);
    testing::internal::CaptureStdout();
    // Folders cannot be created under /proc, so this fails even for a privileged user.
    EXPECT_EQ(log_setup("/proc/pelmar-no-such-folder/"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "log file can not be created\n");
    EXPECT_EQ(logText("", L"dropped\r\n"), 0);
    EXPECT_EQ(logNumbers(L"n=", 1, 2, 3, 4), 0);
    EXPECT_EQ(log_file_path(), "");
}

TEST(LogWriterSetup, StartOnFirstLineLeavesNoFileForAQuietRun) {
    char tmpl[] = "/tmp/pelmar-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/state/pelmar";  // parents are created
    sys::set_local_time_override(&kT1);
    // With kOnFirstLine, set-up creates the base folder only. The PlayerLog folder and the file
    // wait for the first line that is really written.
    ASSERT_EQ(log_setup(dir.c_str(), LogStart::kOnFirstLine), 1);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(fs::exists(dir + "/PlayerLog/2013-01-13_142501.txt"));
    EXPECT_EQ(log_file_path(), "");
    EXPECT_EQ(logNumbers(nullptr, 0, 0, 0, 0), 0);  // a null text starts nothing either
    EXPECT_FALSE(fs::exists(dir + "/PlayerLog"));
    EXPECT_EQ(logText("", L"malloc fail\r\n"), 1);
    EXPECT_EQ(log_file_path(), dir + "/PlayerLog/2013-01-13_142501.txt");
    EXPECT_EQ(read_utf16(log_file_path()), kPrefix1 + u"malloc fail\r\n");

    // Uncreatable: the message comes once, with the first line; lines are dropped.
    testing::internal::CaptureStdout();
    // Set-up still returns 1, because the file is not tried until the first line. That line
    // reports the failure on stdout, and the second is dropped silently.
    ASSERT_EQ(log_setup("/proc/pelmar-no-such-folder", LogStart::kOnFirstLine), 1);
    EXPECT_EQ(logText("", L"a\r\n"), 0);
    EXPECT_EQ(logText("", L"b\r\n"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "log file can not be created\n");
    log_close();
    sys::set_local_time_override(nullptr);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}

TEST(LogWriterSetup, DefaultBaseFolderFollowsXdgStateHome) {
    const char* old_state = std::getenv("XDG_STATE_HOME");
    // Copied at once, because the pointer from getenv may not survive the setenv calls below.
    std::string saved = old_state ? old_state : "";
    setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
    EXPECT_EQ(log_default_base_folder(), "/var/tmp/state/pelmar/");
    // A relative path does not count as a state folder, so the result is the same as with the
    // variable unset.
    setenv("XDG_STATE_HOME", "relative/ignored", 1);
    EXPECT_EQ(log_default_base_folder(), sys::home_dir() + "/.local/state/pelmar/");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(log_default_base_folder(), sys::home_dir() + "/.local/state/pelmar/");
    if (old_state) setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

}  // namespace

// The program names its version at the top of every file it starts, rotation included,
// so that a log read on its own still says which build wrote it.
TEST_F(LogWriter, FirstLineOfEveryFileNamesTheVersion) {
    log_set_first_line("Pelmar 9.8.7 (git abc)");
    // The fixture has already started a file in this second, so the new one gets a suffix. That is
    // why the path is taken from log_file_path() and not from file1().
    ASSERT_EQ(log_setup(dir_.c_str(), LogStart::kOnFirstLine), 1);
    ASSERT_EQ(logText("", L"opened\r\n"), 1);
    const std::u16string version = kPrefix1 + u"Pelmar 9.8.7 (git abc)\r\n";
    EXPECT_EQ(read_utf16(log_file_path()), version + kPrefix1 + u"opened\r\n");
    EXPECT_EQ(log_character_count(), read_utf16(log_file_path()).size());

    sys::set_local_time_override(&kT2);
    // Starting a file directly writes the version line at once, without waiting for a first log
    // line, and the line counts towards the rotation limit.
    ASSERT_EQ(log_start_next_file(), 1);
    const std::string file2 = dir_ + "/PlayerLog/2013-01-13_142502.txt";
    EXPECT_EQ(read_utf16(file2), u"(2013-01-13 14:25:02)  Pelmar 9.8.7 (git abc)\r\n");
    EXPECT_EQ(log_character_count(), read_utf16(file2).size());
    // Clears the text so that it cannot carry over into files started by later tests.
    log_set_first_line(nullptr);
}
