// What the media pipeline does with a delivered picture that is not exact: it is shown
// like any other, and the log says so once per recording.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <string>

#include "log/log_writer.h"
#include "media/pipeline.h"
#include "media/player_state.h"
#include "stream_builder.h"
#include "test_util.h"

using namespace h264test;

namespace {

// The log file's text as ASCII (it is UTF-16LE).
std::string log_text() {
    std::vector<uint8_t> bytes = read_file(log_file_path());
    std::string s;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) s += bytes[i + 1] == 0 ? char(bytes[i]) : '?';
    return s;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

}  // namespace

TEST(H264PipelineLog, IncompletePicturesAreShownAndLoggedOncePerRecording) {
    char dir[] = "/tmp/pelmar_incomplete_log_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(log_setup(dir, LogStart::kNow), 1);
    reset_player_state();
    const std::string line = "pictures with missing parts are shown";
    SpsFields sps;
    PpsFields pps;
    for (int recording = 1; recording <= 2; recording++) {
        ASSERT_EQ(MediaInitDecoders(), 1);
        std::vector<uint8_t> idr;
        append_sps(idr, sps);
        append_pps(idr, pps);
        append_slice(idr, sps, pps, SliceFields{.idr = true});
        DecodedPicture pic{};
        ASSERT_EQ(MediaDecodeVideo(idr.data(), uint32_t(idr.size()), 40, &pic), 1);
        EXPECT_EQ(count(log_text(), line), recording - 1) << "a complete picture is not logged";
        // frame_num 1 is missing: the pictures after it are still handed on for display.
        for (int fn = 2; fn <= 4; fn++) {
            std::vector<uint8_t> p;
            append_slice(p, sps, pps, SliceFields{.p_slice = true, .frame_num = fn});
            ASSERT_EQ(MediaDecodeVideo(p.data(), uint32_t(p.size()), 40 + fn, &pic), 1) << fn;
            EXPECT_EQ(pic.timestamp, uint64_t(40 + fn));
            EXPECT_NE(pic.planes[0], nullptr);
        }
        EXPECT_EQ(count(log_text(), line), recording);
        MediaExitDecoders();
    }
    log_close();
    std::remove(log_file_path().c_str());
    delete[] g_pHeldPicture;
    g_pHeldPicture = nullptr;
    reset_player_state();
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
