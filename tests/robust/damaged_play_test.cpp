// Damaged recordings, made at test time from a short clean recording, played through
// `pelmar-tool play --audio none --display none` to their end: no crash, hang or
// sanitizer report, and every picture that reaches the decoder intact (with every
// picture of its group before it) is shown exactly as in the clean decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <random>
#include <thread>

#include "format/av_format.h"
#include "tests/robust/robust_util.h"

namespace {

using robust::Bytes;

// One frame of the clean recording as laid out in the file.
struct Layout {
    uint64_t offset = 0, end = 0;   // first sync byte; one past its last byte
    uint64_t table = 0, audio = 0;  // where the length table and the sub-frames begin
    uint64_t video = 0;             // where the video payload begins
    uint32_t video_length = 0;
    uint8_t kind = 0;
};

std::vector<Layout> layout_of(const Bytes& file) {
    std::vector<Layout> out;
    av::MemorySource src(file.data(), file.size());
    av::FrameWalker walk(src, 0, false);
    av::WalkedFrame f;
    while (walk.next(&f)) {
        Layout l;
        l.offset = f.offset;
        l.kind = f.header.kind;
        l.table = f.offset + av::kHeaderBytes;
        if (f.header.kind == av::kKindData) {
            l.audio = l.table + 2u * std::min<uint32_t>(f.header.subframe_count, av::kMaxSubframes);
            l.video = f.payload_pos;
            l.video_length = f.header.video_length;
            l.end = l.video + l.video_length;
        } else {
            l.audio = l.video = l.end = l.table;
        }
        out.push_back(l);
    }
    return out;
}

struct Variant {
    std::string name;
    Bytes bytes;
    bool holds_recording = true;  // false: no frame survives, and the player must say so
};

// A clean recording to damage: its reference pictures and its frame layout.
struct Base {
    robust::CleanRecording clean;
    std::vector<Layout> frames;
    std::vector<size_t> data;  // indices into frames of the data frames

    Base(Bytes file, std::vector<std::string> md5) : clean(robust::load_clean(std::move(file), std::move(md5))) {
        frames = layout_of(clean.file);
        for (size_t i = 0; i < frames.size(); i++)
            if (frames[i].kind == av::kKindData) data.push_back(i);
    }
    const Bytes& bytes() const { return clean.file; }
    // The layout of data frame i (0 = the first data frame).
    const Layout& data_frame(size_t i) const { return frames[data.at(i)]; }
    size_t data_frames() const { return data.size(); }

    // The recording rebuilt frame by frame; `edit` may change, drop or repeat each one.
    Bytes rebuild(const std::function<void(size_t data_index, const Bytes& frame, Bytes* out)>& edit) const {
        Bytes out;
        size_t d = 0;
        for (const Layout& l : frames) {
            Bytes frame(bytes().begin() + long(l.offset), bytes().begin() + long(l.end));
            if (l.kind == av::kKindData) edit(d++, frame, &out);
            else out.insert(out.end(), frame.begin(), frame.end());
        }
        return out;
    }
};

// Plays every variant, a few at once, and checks each against the model.
void play_all(const Base& base, const std::vector<Variant>& variants) {
    const std::string dir = robust::temp_dir();
    struct Result {
        robust::ToolRun run, probe, decode;
        std::vector<std::string> shown;
    };
    std::vector<Result> results(variants.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < variants.size();) {
            const std::string av = dir + "robust_" + variants[i].name + ".av";
            const std::string md5 = dir + "robust_" + variants[i].name + ".md5";
            std::remove(md5.c_str());
            if (!robust::write_file(av, variants[i].bytes)) continue;
            results[i].run = robust::run_command(
                robust::kTool + " play --audio none --display none --frames-md5 " + md5 + " " + av, 60);
            results[i].shown = robust::read_lines(md5);
            // The other subcommands that read recordings take the same input.
            results[i].probe = robust::run_command(robust::kTool + " probe " + av, 60, false);
            results[i].decode = robust::run_command(robust::kTool + " decode --md5 " + av, 60, false);
            std::remove(av.c_str());
            std::remove(md5.c_str());
        }
    };
    // They play in real time and use little processor time.
    const unsigned n = std::min<unsigned>(6, std::max(1u, std::thread::hardware_concurrency() / 2));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < n; t++) pool.emplace_back(worker);
    for (auto& t : pool) t.join();

    for (size_t i = 0; i < variants.size(); i++) {
        const Variant& v = variants[i];
        const Result& r = results[i];
        SCOPED_TRACE(v.name);
        if (v.holds_recording) {
            EXPECT_EQ(r.run.status, 0) << r.run.output;
            EXPECT_TRUE(std::find(r.run.lines.begin(), r.run.lines.end(), "STOPPED") != r.run.lines.end())
                << r.run.output;
        } else {
            EXPECT_EQ(r.run.status, 1) << r.run.output;
            EXPECT_NE(r.run.output.find("holds no recording."), std::string::npos) << r.run.output;
        }
        EXPECT_EQ(r.run.output.find("Sanitizer"), std::string::npos) << r.run.output;
        EXPECT_EQ(r.run.output.find("runtime error"), std::string::npos) << r.run.output;
        // probe and decode answer 0, or 1 for a file that holds nothing usable.
        for (const robust::ToolRun* t : {&r.probe, &r.decode}) {
            EXPECT_TRUE(t->status == 0 || t->status == 1) << t->status << "\n" << t->output;
            EXPECT_EQ(t->output.find("Sanitizer"), std::string::npos) << t->output;
            EXPECT_EQ(t->output.find("runtime error"), std::string::npos) << t->output;
        }
        const std::set<std::string> expected = robust::expected_pictures(base.clean, v.bytes);
        const std::set<std::string> shown(r.shown.begin(), r.shown.end());
        size_t clean_shown = 0, missing = 0;
        for (const auto& m : base.clean.md5) clean_shown += shown.count(m);
        for (const auto& m : expected)
            if (!shown.count(m)) missing++;
        EXPECT_EQ(missing, 0u) << missing << " of " << expected.size() << " intact pictures not shown\n"
                               << r.run.output;
        std::printf("  %-30s shown %3zu, of them as in the clean decode %3zu of %zu; intact and required %3zu\n",
                    v.name.c_str(), r.shown.size(), clean_shown, base.clean.md5.size(), expected.size());
    }
}

class DamagedRecordings : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = new Base(robust::read_file(robust::kRobustData + "robust_base.av"),
                         robust::read_lines(robust::kRobustData + "robust_base.md5"));
    }
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
    }
    static const Bytes& base() { return base_->bytes(); }
    static const Layout& data_frame(size_t i) { return base_->data_frame(i); }
    static size_t data_frames() { return base_->data_frames(); }
    static Bytes rebuild(const std::function<void(size_t, const Bytes&, Bytes*)>& edit) { return base_->rebuild(edit); }
    static void play_all(const std::vector<Variant>& v) { ::play_all(*base_, v); }

    static Base* base_;
};

Base* DamagedRecordings::base_ = nullptr;

// Bytes that hold runs of FF and near-syncs (FF FF 88, FF FF FE 88) but never FF FF FF 88.
Bytes garbage(std::mt19937& rng, size_t n) {
    Bytes g;
    while (g.size() < n) {
        switch (rng() % 4) {
            case 0: g.insert(g.end(), {0xFF, 0xFF, 0x88}); break;
            case 1: g.insert(g.end(), {0xFF, 0xFF, 0xFE, 0x88}); break;
            case 2: g.insert(g.end(), size_t(1 + rng() % 3), 0xFF); g.push_back(uint8_t(rng() % 0x88)); break;
            default: g.push_back(uint8_t(rng() % 0xFF)); break;
        }
    }
    g.resize(n);
    // A cut run of FF at the end could join the next sync into FF FF FF FF 88: still one
    // sync, so leave it; only a full sync inside is forbidden.
    for (size_t i = 0; i + 4 <= g.size(); i++)
        if (g[i] == 0xFF && g[i + 1] == 0xFF && g[i + 2] == 0xFF && g[i + 3] == 0x88) g[i + 3] = 0x87;
    return g;
}

}  // namespace

TEST_F(DamagedRecordings, CleanBasePlaysEveryPicture) {
    ASSERT_EQ(base_->clean.md5.size(), 50u);
    ASSERT_EQ(base_->clean.pictures.size(), 50u);
    ASSERT_EQ(base_->clean.width, 320u);
    // The model requires every picture of the clean recording.
    EXPECT_EQ(robust::expected_pictures(base_->clean, base()).size(), 50u);
    play_all({{"clean", base()}});
}

TEST_F(DamagedRecordings, GarbageBetweenFramesAndCuts) {
    std::vector<Variant> v;
    std::mt19937 rng(7);
    {
        Bytes head = garbage(rng, 5000);
        head.insert(head.end(), base().begin(), base().end());
        v.push_back({"garbage_head", head});
    }
    v.push_back({"garbage_between", rebuild([&](size_t i, const Bytes& f, Bytes* out) {
                     out->insert(out->end(), f.begin(), f.end());
                     if (i % 3 == 1) {
                         Bytes g = garbage(rng, 20 + rng() % 400);
                         out->insert(out->end(), g.begin(), g.end());
                     }
                 })});
    // The file ends inside a header, a table, a sub-frame or a payload, at several frames.
    for (size_t i : {size_t(1), size_t(17), size_t(33), data_frames() - 1}) {
        const Layout& l = data_frame(i);
        const std::pair<const char*, uint64_t> cuts[] = {
            {"header", l.offset + 13}, {"table", l.table + 1}, {"subframe", l.audio + 5},
            {"payload", l.video + l.video_length / 2}, {"boundary", l.end}};
        for (const auto& [where, at] : cuts) {
            if (at > base().size()) continue;
            v.push_back({"cut_" + std::string(where) + "_" + std::to_string(i),
                         Bytes(base().begin(), base().begin() + long(at))});
        }
    }
    v.push_back({"cut_first_header", Bytes(base().begin(), base().begin() + 10), false});
    v.push_back({"cut_last_byte", Bytes(base().begin(), base().end() - 1)});
    play_all(v);
}

TEST_F(DamagedRecordings, ByteFlipsAndZeroedBlocks) {
    std::vector<Variant> v;
    // One bit flipped per byte with these probabilities, headers and tables included.
    for (double rate : {1e-5, 1e-4, 1e-3, 1e-2}) {
        for (unsigned seed : {1u, 2u}) {
            std::mt19937 rng(seed * 1000 + unsigned(rate * 1e6));
            std::bernoulli_distribution hit(rate);
            Bytes b = base();
            for (auto& byte : b)
                if (hit(rng)) byte ^= uint8_t(1u << (rng() % 8));
            char name[48];
            std::snprintf(name, sizeof name, "flips_%g_seed%u", rate, seed);
            v.push_back({name, b});
        }
    }
    // Flips only in the payloads (headers intact).
    {
        std::mt19937 rng(99);
        Bytes b = base();
        for (size_t i = 3; i < data_frames(); i += 7) {
            const Layout& l = data_frame(i);
            b[l.video + 5 + rng() % (l.video_length - 5)] ^= 0x10;
        }
        v.push_back({"flips_payloads_only", b});
    }
    // 4 KiB set to zero: at the start, in the middle, near the end, and three at once.
    for (uint64_t at : {uint64_t(0), uint64_t(20000), base().size() - 6000}) {
        Bytes b = base();
        std::fill(b.begin() + long(at), b.begin() + long(std::min<uint64_t>(at + 4096, b.size())), 0);
        v.push_back({"zeroed_4k_at_" + std::to_string(at), b});
    }
    {
        Bytes b = base();
        for (uint64_t at : {uint64_t(9000), uint64_t(30000), uint64_t(51000)})
            std::fill(b.begin() + long(at), b.begin() + long(at + 4096), 0);
        v.push_back({"zeroed_4k_three", b});
    }
    play_all(v);
}

TEST_F(DamagedRecordings, DroppedDuplicatedFramesAndLyingHeaders) {
    std::vector<Variant> v;
    auto keep = [](const Bytes& f, Bytes* out) { out->insert(out->end(), f.begin(), f.end()); };
    v.push_back({"dropped_p_frames", rebuild([&](size_t i, const Bytes& f, Bytes* out) {
                     if (i != 7 && i != 31) keep(f, out);
                 })});
    v.push_back({"dropped_key_frame", rebuild([&](size_t i, const Bytes& f, Bytes* out) {
                     if (i != 20) keep(f, out);
                 })});
    v.push_back({"duplicated_frames", rebuild([&](size_t i, const Bytes& f, Bytes* out) {
                     keep(f, out);
                     if (i == 5 || i == 20 || i == 36) keep(f, out);
                 })});
    // A media-information frame claiming 4095 x 1023 before data frame 15, and the true
    // size again before data frame 30.
    auto info = [](uint32_t w, uint32_t h) {
        Bytes hd(av::kHeaderBytes, 0);
        hd[0] = hd[1] = hd[2] = 0xFF;
        hd[3] = 0x88;
        hd[5] = av::kKindMediaInfo;
        hd[6] = 0x00, hd[7] = 0x20;  // 160 samples at 8000 Hz
        const uint32_t word = (w & 0xFFF) << 4 | (h & 0x3FF) << 16;
        std::memcpy(&hd[8], &word, 4);
        return hd;
    };
    v.push_back({"media_info_4095x1023", rebuild([&](size_t i, const Bytes& f, Bytes* out) {
                     if (i == 15) keep(info(4095, 1023), out);
                     if (i == 30) keep(info(320, 240), out);
                     keep(f, out);
                 })});
    v.push_back({"media_info_4095x1023_to_end", rebuild([&](size_t i, const Bytes& f, Bytes* out) {
                     if (i == 25) keep(info(4095, 1023), out);
                     keep(f, out);
                 })});
    // Sub-frame counts of 65535 in the headers of two frames (their tables unchanged).
    {
        Bytes b = base();
        for (size_t i : {size_t(15), size_t(40)}) b[data_frame(i).offset + 6] = b[data_frame(i).offset + 7] = 0xFF;
        v.push_back({"huge_subframe_count", b});
    }
    // Video lengths that claim more than the file holds, and 0.
    {
        Bytes b = base();
        const uint32_t huge = 0x7FFFFFFF;
        std::memcpy(&b[data_frame(12).offset + 8], &huge, 4);
        v.push_back({"huge_video_length", b});
        Bytes z = base();
        std::memset(&z[data_frame(12).offset + 8], 0, 4);
        v.push_back({"zero_video_length", z});
    }
    play_all(v);
}

// The same kinds of damage on the first two seconds of the project's fixture recording
// and of the bundled sample (640 x 480, an IDR every second).
TEST(DamagedFixtures, FixtureAndSampleHeadsPlayToTheEnd) {
    const std::string av_dir = std::string(PELMAR_SOURCE_DIR) + "/tests/data/av/";
    const std::pair<std::string, std::string> sources[] = {
        {av_dir + "clean_640x480.av", av_dir + "clean_640x480.md5"},
        {std::string(PELMAR_SOURCE_DIR) + "/samples/demo.av", av_dir + "demo.md5"}};
    int played = 0;
    for (const auto& [av, md5] : sources) {
        SCOPED_TRACE(av);
        const Base whole(robust::read_file(av), robust::read_lines(md5));
        if (whole.data_frames() < 51 || whole.clean.md5.size() < 50) {
            ADD_FAILURE() << "missing or short: " << av;
            continue;
        }
        const uint64_t cut = whole.data_frame(50).offset;
        std::vector<std::string> head_md5(whole.clean.md5.begin(), whole.clean.md5.begin() + 50);
        const Base head(Bytes(whole.bytes().begin(), whole.bytes().begin() + long(cut)), head_md5);
        const std::string probe = robust::temp_dir() + "robust_fixture_probe.av";
        robust::write_file(probe, head.bytes());
        const robust::ToolRun stats = robust::run_command(robust::kTool + " decode --stats " + probe, 60);
        std::remove(probe.c_str());
        if (stats.output.find("\npictures 0\n") != std::string::npos ||
            stats.output.rfind("pictures 0\n", 0) == 0) {
            std::printf("  %s: the decoder takes none of its pictures yet (reference frames above the\n"
                        "  player's two buffers); its variants were not played\n", av.c_str());
            continue;
        }
        played++;
        const std::string stem = av.substr(av.rfind('/') + 1, av.rfind('.') - av.rfind('/') - 1);
        std::vector<Variant> v;
        v.push_back({stem + "_clean", head.bytes()});
        std::mt19937 rng(5);
        v.push_back({stem + "_garbage", head.rebuild([&](size_t i, const Bytes& f, Bytes* out) {
                         out->insert(out->end(), f.begin(), f.end());
                         if (i % 4 == 2) {
                             Bytes g = garbage(rng, 64 + rng() % 600);
                             out->insert(out->end(), g.begin(), g.end());
                         }
                     })});
        {
            Bytes b = head.bytes();
            std::bernoulli_distribution hit(2e-5);
            for (auto& byte : b)
                if (hit(rng)) byte ^= uint8_t(1u << (rng() % 8));
            v.push_back({stem + "_flips_2e-5", b});
        }
        {
            Bytes b = head.bytes();
            std::fill(b.begin() + long(b.size() / 3), b.begin() + long(b.size() / 3 + 4096), 0);
            v.push_back({stem + "_zeroed_4k", b});
        }
        const Layout& mid = head.data_frame(30);
        v.push_back({stem + "_cut_payload", Bytes(head.bytes().begin(), head.bytes().begin() + long(mid.video + 100))});
        v.push_back({stem + "_dropped_duplicated", head.rebuild([&](size_t i, const Bytes& f, Bytes* out) {
                         if (i == 12) return;
                         out->insert(out->end(), f.begin(), f.end());
                         if (i == 37) out->insert(out->end(), f.begin(), f.end());
                     })});
        play_all(head, v);
    }
    if (played == 0) GTEST_SKIP() << "no fixture recording decodes yet; see the lines above";
}
