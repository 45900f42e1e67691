// SHA-256 against the FIPS 180-4 examples and sha256sum, across block and buffer edges.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/sha256.h"
#include "tests/engine/fixtures.h"

namespace {

// Feeds the text in steps of piece bytes, the last one shorter, so digests can be compared across
// step sizes. piece must not be 0, or the loop would never advance. Empty text makes no update
// call, so its digest comes from finishing a fresh object.
std::string hex_of(const std::string& text, size_t piece) {
    av::Sha256 s;
    for (size_t i = 0; i < text.size(); i += piece) s.update(text.data() + i, std::min(piece, text.size() - i));
    return s.finish_hex();
}

TEST(Sha256, KnownDigestsWhateverThePieces) {
    const struct {
        std::string text;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The sizes lie just below, at and just above the 64-byte block; 1 << 20 exceeds the
        // longest text and passes it in one call. With 65, the million bytes take 15385 calls, the
        // last with 40 bytes.
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(1) << 20}) {
            EXPECT_EQ(hex_of(c.text, piece), c.hex) << c.text.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(Sha256, FileMatchesSha256sumAndReportsProgress) {
    fixture::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("f.bin");
    // 9 MiB is a whole number of 64-byte blocks, so 55 bytes remain for the last one: with the
    // 0x80 byte and the 8-byte length they fill it exactly.
    std::vector<uint8_t> bytes((9u << 20) + 55);
    uint32_t x = 12345;
    for (auto& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    // Closing flushes the buffered tail before sha256sum reads the file.
    std::fclose(f);

    std::string expected;
    FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
    ASSERT_TRUE(p);
    char line[128] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, p));
    pclose(p);
    // sha256sum prints the 64 hex digits first; the file name after them is dropped.
    expected.assign(line, 64);

    std::string hex;
    uint64_t last_done = 0, last_size = 0;
    int reports = 0;
    EXPECT_EQ(av::sha256_file(path, &hex,
                              [&](uint64_t done, uint64_t size) {
                                  EXPECT_GE(done, last_done);
                                  last_done = done, last_size = size;
                                  reports++;
                              }),
              av::HashResult::kDone);
    EXPECT_EQ(hex, expected);
    EXPECT_EQ(last_done, bytes.size());
    EXPECT_EQ(last_size, bytes.size());
    EXPECT_GE(reports, 2);

    // Set before the call, so the outcome does not depend on timing.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(av::sha256_file(path, &hex, {}, &cancel), av::HashResult::kCancelled);
    EXPECT_EQ(av::sha256_file(dir.file("missing"), &hex), av::HashResult::kCannotOpen);
    EXPECT_EQ(av::sha256_file(dir.file(""), &hex), av::HashResult::kCannotOpen);
}

// The compression on the SHA extensions against the portable one, state and all, over
// runs of 1 to 40 blocks of random bytes from random states.
TEST(Sha256, ExtensionsMatchThePortableCompression) {
    const av::Sha256BlocksFn fast = av::sha256_blocks_sha_extensions();
    if (!fast) GTEST_SKIP() << "this processor has no SHA extensions: only the portable code was checked";
    std::mt19937 rng(20261221);
    std::vector<uint8_t> data(64 * 40);
    for (int run = 0; run < 200; run++) {
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        uint32_t a[8], b[8];
        for (int i = 0; i < 8; i++) a[i] = b[i] = static_cast<uint32_t>(rng());
        // A run with a shifted start (run & 7) takes one block fewer to stay inside the 2560
        // bytes: run 39 reads 39 blocks from offset 7 and ends at byte 2503. The count cannot drop
        // to 0, since blocks is 1 only when run is a multiple of 40, where the shift is 0.
        const size_t blocks = 1 + run % 40;
        av::sha256_blocks_portable(a, data.data() + (run & 7), blocks - (run & 7 ? 1 : 0));
        fast(b, data.data() + (run & 7), blocks - (run & 7 ? 1 : 0));  // unaligned input too
        ASSERT_EQ(std::vector<uint32_t>(a, a + 8), std::vector<uint32_t>(b, b + 8)) << "run " << run;
    }
}

}  // namespace
