// The snapshot writer on its own: planes, strides, size, colour and quality in, a file
// (or none) out. Nothing here touches the player state.
#include "snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "tests/snapshot/guarded_buffer.h"
#include "tests/snapshot/jpeg_probe.h"

namespace fs = std::filesystem;
using snapshot::JpegPlanes;
using snapshot::JpegStatus;
using snapshot::WriteJpeg;
using snapshot::jpeg_plane_bytes;

namespace {

// Peak signal-to-noise ratio in dB over n samples. The uint8_t values are subtracted as int, so a
// negative difference does not wrap. Equal inputs would divide by zero, so they give 99 instead,
// as does n = 0. An error of 1 in each sample gives about 48.1 dB.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; i++) se += double(a[i] - b[i]) * double(a[i] - b[i]);
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// A w x h picture with smooth areas, edges and fine texture in three planes of the given
// strides, each exactly as long as the writer may read, with garbage around the picture.
struct TestPicture {
    // Garbage fills each plane first and the picture is written over it, so stride padding and the
    // rows past the picture keep the garbage. Taking padding for picture data then shows up as a
    // low PSNR.
    TestPicture(int w, int h, size_t luma_stride, size_t chroma_stride) : w(w), h(h) {
        const size_t strides[3] = {luma_stride, chroma_stride, chroma_stride};
        for (int i = 0; i < 3; i++) {
            stride[i] = strides[i];
            plane[i].resize(jpeg_plane_bytes(w, h, strides[i], i));
            for (size_t k = 0; k < plane[i].size(); k++) plane[i][k] = uint8_t(0xA5 ^ (k * 7 + i));
        }
        uint32_t seed = 12345;
        // Linear congruential noise from a fixed seed: the product wraps at 32 bits and the top
        // four bits give 0 to 15. The picture is the same on each run, and Cb continues the
        // sequence where luma stopped.
        auto noise = [&] { seed = seed * 1664525u + 1013904223u; return int(seed >> 28); };
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // A ramp, 20 more on alternate 32 x 32 squares, and noise. The highest sum is 16 +
                // 179 + 20 + 15 = 230, so luma stays inside the limited range and stretching it
                // clips nothing.
                int v = 16 + (x * 180) / w + ((y / 32 + x / 32) % 2 ? 20 : 0) + noise();
                plane[0][size_t(y) * stride[0] + x] = uint8_t(std::min(v, 235));
            }
        // Chroma rounds down, so 17 x 9 has 8 x 4 samples. With w or h of 1 the loop body does not
        // run, so the divisions by w / 2 and h / 2 never see zero.
        for (int y = 0; y < h / 2; y++)
            for (int x = 0; x < w / 2; x++) {
                plane[1][size_t(y) * stride[1] + x] = uint8_t(64 + (y * 128) / (h / 2) + noise());
                plane[2][size_t(y) * stride[2] + x] = uint8_t(200 - (x * 128) / (w / 2));
            }
    }
    // The result points into this picture's vectors, so the picture must outlive it. The byte
    // counts are the vectors' full lengths, including the rows rounded up past the picture's
    // height.
    JpegPlanes planes() const {
        JpegPlanes p;
        for (int i = 0; i < 3; i++) {
            p.data[i] = plane[i].data();
            p.stride[i] = stride[i];
            p.bytes[i] = plane[i].size();
        }
        return p;
    }
    // The picture as packed I420 (rows of w and w / 2 bytes).
    std::vector<uint8_t> packed() const {
        // Y, then Cb, then Cr, with the padding dropped. At 1280 wide and a luma stride of 1344,
        // 64 garbage bytes a row are left out.
        std::vector<uint8_t> out;
        for (int y = 0; y < h; y++)
            out.insert(out.end(), plane[0].begin() + y * stride[0], plane[0].begin() + y * stride[0] + w);
        for (int i = 1; i < 3; i++)
            for (int y = 0; y < h / 2; y++)
                out.insert(out.end(), plane[i].begin() + y * stride[i], plane[i].begin() + y * stride[i] + w / 2);
        return out;
    }
    int w, h;
    size_t stride[3];
    std::vector<uint8_t> plane[3];
};

using snaptest::GuardedBuffer;

// Each test gets a folder of its own, so checks that no file was left behind cannot see another
// test's output. TearDown clears it even after a fatal assertion.
class JpegWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array. A failure
        // here is fatal and keeps the test body from running.
        char tmpl[] = "/tmp/pelmar-snap-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Counts direct entries, folders included. A folder that cannot be opened also counts as 0, so
    // a caller must know that it exists and is readable.
    size_t files_in(const std::string& d) const {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
    std::string dir_;
};

TEST_F(JpegWriter, QualityHundredDecodesBackToThePlanesInTheFullRange) {
    // Video samples are limited range and JFIF's are full range: the file holds the
    // picture's samples stretched to the full range, or as they are when they already
    // use it. Rows are taken at the planes' strides, whatever the width.
    struct Case { int w, h; size_t luma_stride, chroma_stride; };
    // The first case has tight rows, the second 64 spare bytes after each row of every plane.
    // Taking the width for the stride would pass the first and shear the picture in the second.
    for (Case c : {Case{640, 480, 640, 320}, Case{1280, 720, 1344, 704}})
        for (bool full : {false, true}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " stride " +
                         std::to_string(c.luma_stride) + (full ? " full range" : " limited range"));
            const TestPicture pic(c.w, c.h, c.luma_stride, c.chroma_stride);
            const std::string path = dir_ + "/q100_" + std::to_string(c.w) + ".jpg";
            const auto r = WriteJpeg(pic.planes(), c.w, c.h, {.full_range = full}, 100, path);
            ASSERT_EQ(r.status, JpegStatus::kWritten);

            RawPlanes out;
            std::string error;
            ASSERT_TRUE(decode_raw_planes(path, &out, &error)) << error;
            ASSERT_EQ(out.width, c.w);
            ASSERT_EQ(out.height, c.h);
            const std::vector<uint8_t> packed = pic.packed();
            const std::vector<uint8_t> want = full ? packed : full_range_i420(packed.data(), c.w, c.h);
            // Offsets into I420: Cr starts at l + ch, for 640 x 480 at 307200 + 76800. A quarter
            // of the luma is right only because these sizes are even; odd ones round down on each
            // side.
            const size_t l = size_t(c.w) * c.h, ch = l / 4;
            const double py = psnr(out.y.data(), want.data(), l);
            const double pu = psnr(out.u.data(), want.data() + l, ch);
            const double pv = psnr(out.v.data(), want.data() + l + ch, ch);
            // 45 dB is a mean squared error of about 2 (65025 / 10^4.5). That leaves room for
            // rounding in the DCT and the range stretch, but not for shifted rows or the wrong
            // range.
            EXPECT_GE(py, 45.0);
            EXPECT_GE(pu, 45.0);
            EXPECT_GE(pv, 45.0);
            std::printf("%dx%d %s PSNR Y %.2f U %.2f V %.2f dB\n", c.w, c.h, full ? "full" : "limited", py, pu, pv);
        }
}

TEST_F(JpegWriter, FileIsBaselineJfif420WithQualityHundredTables) {
    const TestPicture pic(640, 480, 640, 320);
    const std::string path = dir_ + "/markers.jpg";
    ASSERT_TRUE(WriteJpeg(pic.planes(), 640, 480, {}, 100, path).written());
    const std::vector<uint8_t> file = read_file(path);
    const auto markers = list_markers(file);
    ASSERT_GE(markers.size(), 4u);
    EXPECT_EQ(markers.front().code, 0xD8);
    EXPECT_EQ(markers[1].code, 0xE0);  // JFIF right behind SOI
    ASSERT_GE(markers[1].payload.size(), 5u);
    EXPECT_EQ(std::string(markers[1].payload.begin(), markers[1].payload.begin() + 5), std::string("JFIF\0", 5));
    EXPECT_EQ(markers.back().code, 0xD9);
    int sof0 = 0, dqt = 0, dht = 0, sos = 0;
    for (const auto& m : markers) {
        // C1 to CF are the other frame types, except C4 (Huffman tables), C8 (reserved) and CC
        // (arithmetic conditioning). Anything left would be an extended, progressive, lossless or
        // arithmetic-coded frame.
        EXPECT_FALSE(m.code >= 0xC1 && m.code <= 0xCF && m.code != 0xC4 && m.code != 0xC8 && m.code != 0xCC)
            << "non-baseline frame marker " << int(m.code);
        EXPECT_NE(m.code, 0xDD) << "restart interval";
        EXPECT_NE(m.code, 0xEE) << "Adobe marker";
        if (m.code == 0xC0) {
            ++sof0;
            const auto& p = m.payload;
            // Six fixed bytes, then three per component: id, sampling factors and table number.
            // The sampling bytes are therefore at 7, 10 and 13, horizontal factor in the high four
            // bits.
            ASSERT_EQ(p.size(), 6u + 3 * 3);
            EXPECT_EQ(p[0], 8);                   // 8-bit samples
            EXPECT_EQ((p[1] << 8) | p[2], 480);
            EXPECT_EQ((p[3] << 8) | p[4], 640);
            EXPECT_EQ(p[5], 3);
            EXPECT_EQ(p[7], 0x22);                // Y 2 x 2
            EXPECT_EQ(p[10], 0x11);               // Cb 1 x 1
            EXPECT_EQ(p[13], 0x11);               // Cr 1 x 1
        }
        if (m.code == 0xDB) {
            // One segment may hold several tables of 65 bytes, a header byte and 64 steps.
            // Counting tables and not segments makes the expected 2 hold however they are grouped.
            for (size_t i = 0; i < m.payload.size(); i += 65) {
                EXPECT_EQ(m.payload[i] >> 4, 0) << "8-bit (baseline) table";
                // A step of 1 only rounds coefficients to whole numbers. The second bound keeps a
                // short segment from being read past its end.
                for (size_t k = 1; k < 65 && i + k < m.payload.size(); k++)
                    EXPECT_EQ(m.payload[i + k], 1) << "quality 100 quantiser";
                ++dqt;
            }
        }
        if (m.code == 0xC4) ++dht;
        if (m.code == 0xDA) ++sos;
    }
    EXPECT_EQ(sof0, 1);
    EXPECT_EQ(dqt, 2);
    EXPECT_GE(dht, 1);
    EXPECT_EQ(sos, 1);  // one sequential scan
    // No restart markers in the entropy-coded data.
    for (size_t i = 0; i + 1 < file.size() - 2; i++)
        if (file[i] == 0xFF) {
            // In the scan a data byte of FF is followed by a stuffed 00, so FF D0 to FF D7 can
            // only be a restart marker there. The loop stops before the closing EOI.
            ASSERT_FALSE(file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7) << i;
        }
}

TEST_F(JpegWriter, ReadsNoFurtherThanEachPlaneSaysItMay) {
    // Every plane exactly as long as jpeg_plane_bytes says, followed by a guard page:
    // any read past one crashes.
    struct Case { int w, h; size_t luma_stride, chroma_stride; int imcu_rows; };
    // The last number is the height in rows of 16 lines, rounded up: 1000 / 16 = 62.5 gives 63.
    // Sizes off the 16-sample grid matter most, because their blocks reach past the picture.
    const Case cases[] = {{1280, 1000, 1280, 640, 63}, {640, 480, 704, 352, 30}, {17, 9, 17, 8, 1},
                          {2, 2, 2, 1, 1},            {1918, 1079, 1918, 959, 68},
                          {4095, 1023, 4095, 2047, 64}, {1920, 1080, 1920, 960, 68}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const TestPicture pic(c.w, c.h, c.luma_stride, c.chroma_stride);
        JpegPlanes planes = pic.planes();
        std::vector<std::unique_ptr<GuardedBuffer>> guarded;
        for (int i = 0; i < 3; i++) {
            // The copy is as long as the plane it replaces, so the strides and byte counts from
            // pic.planes() still hold. The buffers must live until WriteJpeg returns.
            guarded.push_back(std::make_unique<GuardedBuffer>(pic.plane[i].size()));
            ASSERT_NE(guarded[i]->data(), nullptr);
            std::copy(pic.plane[i].begin(), pic.plane[i].end(), guarded[i]->data());
            planes.data[i] = guarded[i]->data();
        }
        const std::string path = dir_ + "/tight.jpg";
        const auto r = WriteJpeg(planes, c.w, c.h, {}, 100, path);
        ASSERT_EQ(r.status, JpegStatus::kWritten);
        EXPECT_EQ(r.imcu_rows, c.imcu_rows);
        RawPlanes out;
        std::string error;
        ASSERT_TRUE(decode_raw_planes(path, &out, &error)) << error;
        EXPECT_EQ(out.width, c.w);
        EXPECT_EQ(out.height, c.h);
        // Below one block the garbage past the picture shares its DCT blocks (and the
        // stretch to the full range makes every error 255/219 larger).
        const std::vector<uint8_t> packed = pic.packed();
        const std::vector<uint8_t> want = full_range_i420(packed.data(), c.w, c.h);
        // 2 x 2 has to reach 30 dB, 17 x 9 42 dB and the rest 45 dB. Only luma is compared.
        EXPECT_GE(psnr(out.y.data(), want.data(), size_t(c.w) * c.h),
                  c.w < 16 ? 30.0 : c.h < 16 ? 42.0 : 45.0);
    }
    // Every small size, odd ones included, against the guard pages.
    for (int w = 1; w <= 40; w++)
        for (int h = 1; h <= 40; h += (w % 3) + 1) {
            // Heights advance by (w % 3) + 1: widths divisible by 3 take each height from 1 to 40,
            // the others every second or third. Width 1 gives a chroma stride of 0 and still has
            // to be written.
            const size_t strides[3] = {size_t(w), size_t(w) / 2, size_t(w) / 2};
            JpegPlanes planes;
            std::vector<std::unique_ptr<GuardedBuffer>> guarded;
            for (int i = 0; i < 3; i++) {
                guarded.push_back(std::make_unique<GuardedBuffer>(jpeg_plane_bytes(w, h, strides[i], i)));
                std::fill(guarded[i]->data(), guarded[i]->data() + guarded[i]->size(), uint8_t(0x80));
                planes.data[i] = guarded[i]->data();
                planes.stride[i] = strides[i];
                planes.bytes[i] = guarded[i]->size();
            }
            ASSERT_TRUE(WriteJpeg(planes, w, h, {}, 100, dir_ + "/small.jpg").written()) << w << "x" << h;
        }
    EXPECT_EQ(jpeg_plane_bytes(1280, 1000, 1280, 0), 1008u * 1280);
    EXPECT_EQ(jpeg_plane_bytes(1280, 1000, 640, 1), 504u * 640);
    // The last line counts only as far as its blocks reach, not a full stride. 9 lines round up to
    // 16, so luma needs 15 strides of 17 and then 17 samples rounded up to 32, 287 bytes in all.
    EXPECT_EQ(jpeg_plane_bytes(17, 9, 17, 0), 15u * 17 + 32);
    EXPECT_EQ(jpeg_plane_bytes(17, 9, 8, 2), 7u * 8 + 16);
}

TEST_F(JpegWriter, RefusedInputsWriteNoFile) {
    const TestPicture pic(640, 480, 640, 320);
    const std::string path = dir_ + "/refused.jpg";
    // Each row overrides one plane's pointer, stride and length and the size passed in. The upper
    // limits are tried one past the largest accepted values, 4095 wide and 1080 high, which the
    // guard-page test writes.
    struct Case { int plane; const uint8_t* data; size_t stride, bytes_less; int w, h; const char* why; };
    const Case cases[] = {
        {0, nullptr, 640, 0, 640, 480, "no luma plane"},
        {2, nullptr, 320, 0, 640, 480, "no Cr plane"},
        {0, pic.plane[0].data(), 640, 0, 0, 480, "width 0"},
        {0, pic.plane[0].data(), 640, 0, 640, 0, "height 0"},
        {0, pic.plane[0].data(), 640, 0, -640, 480, "negative width"},
        {0, pic.plane[0].data(), 640, 0, 4096, 480, "wider than the size word"},
        {0, pic.plane[0].data(), 640, 0, 640, 1081, "taller than the row tables"},
        {0, pic.plane[0].data(), 640, 1, 640, 480, "luma plane one byte short"},
        {1, pic.plane[1].data(), 320, 1, 640, 480, "Cb plane one byte short"},
        {2, pic.plane[2].data(), 320, 1, 640, 480, "Cr plane one byte short"},
        {0, pic.plane[0].data(), 639, 0, 640, 480, "luma rows narrower than the picture"},
        {1, pic.plane[1].data(), 319, 0, 640, 480, "chroma rows narrower than the picture"},
    };
    for (const Case& c : cases) {
        JpegPlanes planes = pic.planes();
        planes.data[c.plane] = c.data;
        planes.stride[c.plane] = c.stride;
        // Only the stated length shrinks and the memory behind it stays whole, so the refusal has
        // to come from comparing lengths, not from a bad read.
        planes.bytes[c.plane] -= c.bytes_less;
        const auto r = WriteJpeg(planes, c.w, c.h, {}, 100, path);
        EXPECT_EQ(r.status, JpegStatus::kRefused) << c.why;
        EXPECT_EQ(r.imcu_rows, 0) << c.why;
        EXPECT_FALSE(fs::exists(path)) << c.why;
    }
    EXPECT_TRUE(WriteJpeg(pic.planes(), 640, 480, {}, 100, path).written());  // the same, whole
}

TEST_F(JpegWriter, UnwritableFolderGivesCannotCreateAndNoFile) {
    const TestPicture pic(64, 48, 64, 32);
    std::ofstream(dir_ + "/plainfile") << "x";
    std::vector<std::string> paths = {dir_ + "/missing/x.jpg", dir_ + "/plainfile/x.jpg", ""};
    if (geteuid() != 0) {  // root writes through permissions
        fs::create_directory(dir_ + "/ro");
        chmod((dir_ + "/ro").c_str(), 0555);
        paths.push_back(dir_ + "/ro/x.jpg");
    }
    for (const std::string& p : paths)
        EXPECT_EQ(WriteJpeg(pic.planes(), 64, 48, {}, 100, p).status, JpegStatus::kCannotCreate) << p;
    if (geteuid() != 0) {
        EXPECT_EQ(files_in(dir_ + "/ro"), 0u);
        // Write permission comes back so that TearDown can delete anything left inside.
        chmod((dir_ + "/ro").c_str(), 0755);
    }
    EXPECT_FALSE(fs::exists(dir_ + "/missing"));
    EXPECT_EQ(files_in(dir_), 1u + (geteuid() != 0));
}

TEST_F(JpegWriter, FailedWritesLeaveNoFileAndTheNextWriteWorks) {
    const TestPicture pic(1280, 720, 1280, 640);

    // A full device: every write fails. The device itself is left alone.
    struct stat st {};
    // Used only where it is a character device; elsewhere the write could create an ordinary file
    // at that path.
    if (stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) {
        EXPECT_EQ(WriteJpeg(pic.planes(), 1280, 720, {}, 100, "/dev/full").status, JpegStatus::kFailed);
        // Cleaning up after a failed write must not delete a device node, which would succeed when
        // the test runs as root.
        ASSERT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    } else {
        std::printf("no /dev/full here: that half is skipped\n");
    }

    // A file that stops growing midway (a full disk): the truncated JPEG is removed.
    const std::string path = dir_ + "/partial.jpg";
    // Passing the size limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that WriteJpeg can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered. With the hard limit untouched, an unprivileged process may
    // raise the soft one again.
    small.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = WriteJpeg(pic.planes(), 1280, 720, {}, 100, path);
    // The limit and the signal setting belong to the whole process, so both are restored before
    // the results are checked and before any later test writes a file.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(r.status, JpegStatus::kFailed);
    EXPECT_EQ(r.imcu_rows, 0);
    EXPECT_FALSE(fs::exists(path));

    EXPECT_TRUE(WriteJpeg(pic.planes(), 1280, 720, {}, 100, path).written());
    // Shows that 20000 bytes was too little for this picture, so the failure above came from the
    // limit.
    EXPECT_GT(fs::file_size(path), 20000u);
}

// Collects the standard output of a shell command; standard error is included only if cmd
// redirects it. The exit status is dropped, and a command that cannot be started gives the same
// empty string as one that prints nothing.
std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Provenance travels in an EXIF block (the recording time as DateTimeOriginal) and a
// comment, as other programs read them; the picture itself is unchanged by them.
TEST_F(JpegWriter, MetadataIsReadableByOtherToolsAndLeavesThePictureAlone) {
    TestPicture pic(64, 48, 64, 32);
    snapshot::JpegMetadata m;
    m.date_time_original = "2023:11:14 22:13:26";
    m.subsec_time_original = "640";
    m.image_description = "Recording: rec.av";
    m.comment = "Recording: rec.av; position: 0:00:06.640; recorded: 2023-11-14 22:13:26.640; source SHA-256: " +
                std::string(64, 'e');
    const std::string plain = dir_ + "/plain.jpg", tagged = dir_ + "/tagged.jpg";
    ASSERT_TRUE(WriteJpeg(pic.planes(), 64, 48, {}, 100, plain).written());
    ASSERT_TRUE(WriteJpeg(pic.planes(), 64, 48, {}, 100, tagged, &m).written());

    const auto markers = list_markers(read_file(tagged));
    ASSERT_GE(markers.size(), 4u);
    EXPECT_EQ(markers[1].code, 0xE0);  // JFIF stays right behind SOI
    EXPECT_EQ(markers[2].code, 0xE1);
    EXPECT_EQ(std::string(markers[2].payload.begin(), markers[2].payload.begin() + 6), std::string("Exif\0\0", 6));
    EXPECT_EQ(markers[3].code, 0xFE);
    EXPECT_EQ(std::string(markers[3].payload.begin(), markers[3].payload.end()), m.comment);
    RawPlanes a, b;
    std::string error;
    ASSERT_TRUE(decode_raw_planes(plain, &a, &error)) << error;
    ASSERT_TRUE(decode_raw_planes(tagged, &b, &error)) << error;
    // Exact equality and not a PSNR: both files code the same planes with the same settings, so
    // the samples may not differ at all.
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.u, b.u);

    // Metadata with every field empty adds nothing.
    const snapshot::JpegMetadata empty;
    const std::string untagged = dir_ + "/untagged.jpg";
    ASSERT_TRUE(WriteJpeg(pic.planes(), 64, 48, {}, 100, untagged, &empty).written());
    EXPECT_EQ(read_file(untagged), read_file(plain));

    if (std::system("command -v exiftool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "exiftool is not installed (libimage-exiftool-perl): the EXIF block was not checked by it";
    // Three -s options print bare values, one a line, in the order asked for. Error output is
    // merged in, so a warning would break the comparison too.
    const std::string out =
        command_output("exiftool -s -s -s -DateTimeOriginal -SubSecTimeOriginal -ImageDescription -Comment '" +
                       tagged + "' 2>&1");
    EXPECT_EQ(out, "2023:11:14 22:13:26\n640\nRecording: rec.av\n" + m.comment + "\n");
    // exiftool joins this value from DateTimeOriginal and SubSecTimeOriginal, so it shows that the
    // two are read as a pair.
    EXPECT_EQ(command_output("exiftool -s -s -s -SubSecDateTimeOriginal '" + tagged + "' 2>&1"),
              "2023:11:14 22:13:26.640\n");
    // No warning about the structure.
    EXPECT_EQ(command_output("exiftool -s -s -s -Warning -Error '" + tagged + "' 2>&1"), "");
}

}  // namespace
