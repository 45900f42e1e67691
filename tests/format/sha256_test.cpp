// SHA-256 against the FIPS 180-4 examples and sha256sum, across block and buffer edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/sha256.h"
#include "tests/engine/fixtures.h"

namespace {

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
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(1) << 20}) {
            EXPECT_EQ(hex_of(c.text, piece), c.hex) << c.text.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(Sha256, FileMatchesSha256sumAndReportsProgress) {
    fixture::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("f.bin");
    std::vector<uint8_t> bytes((9u << 20) + 55);
    uint32_t x = 12345;
    for (auto& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);

    std::string expected;
    FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
    ASSERT_TRUE(p);
    char line[128] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, p));
    pclose(p);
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

    std::atomic<bool> cancel{true};
    EXPECT_EQ(av::sha256_file(path, &hex, {}, &cancel), av::HashResult::kCancelled);
    EXPECT_EQ(av::sha256_file(dir.file("missing"), &hex), av::HashResult::kCannotOpen);
    EXPECT_EQ(av::sha256_file(dir.file(""), &hex), av::HashResult::kCannotOpen);
}

}  // namespace
