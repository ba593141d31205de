/*
 * Checks that runs deflated in blocks on several threads join into one valid raw deflate stream,
 * and that an output error is reported and persists until the next begin(). Each run goes through
 * begin(), any number of write() calls and end(), while the output callback appends the bytes to a
 * string. One deflate_stream_end() after the last run closes the stream, which zlib's own inflate
 * then decodes for comparison with the input.
 */
#include "backup/parallel_deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

namespace fakton::backup {
namespace {

// Bytes that deflate neither too well nor not at all: words from a small set in a noisy order.
std::string sample(std::size_t size, std::uint32_t seed) {
    static const char* words[] = {"faktura ", "VAT ", "netto ", "1234.56 ", "Żółć ", "\n", "{\"id\": ", "}, "};
    std::string out;
    while (out.size() < size) {
        // Unsigned arithmetic wraps, so a given seed gives the same bytes on every run of the
        // test.
        seed = seed * 1103515245 + 12345;
        out += words[(seed >> 16) % 8];
        if ((seed >> 8) % 5 == 0) out += static_cast<char>(seed >> 24);
    }
    // The last word may overshoot, so the cut makes the size exact, even if it splits a multi-byte
    // character.
    out.resize(size);
    return out;
}

// The runs deflated one after another, each fed in pieces of `piece` bytes.
struct Joined {
    std::string deflated;
    std::vector<DeflatedRun> runs;
};

Joined deflate_runs(ParallelDeflate& deflate, const std::vector<std::string>& runs, std::size_t piece) {
    Joined out;
    for (const auto& run : runs) {
        deflate.begin([&out](std::string_view bytes) -> util::Result<void> {
            out.deflated += bytes;
            return {};
        });
        // An empty run skips this loop, so begin() is followed directly by end(). substr()
        // shortens the last piece: 1000 bytes in pieces of 7 end with 6 bytes at offset 994.
        for (std::size_t at = 0; at < run.size(); at += piece) {
            auto written = deflate.write(std::string_view(run).substr(at, piece));
            EXPECT_TRUE(written) << written.error();
        }
        auto ended = deflate.end();
        EXPECT_TRUE(ended) << ended.error();
        // A failed run still adds an entry, which keeps these indexes in step with the input runs.
        out.runs.push_back(ended.value_or(DeflatedRun{}));
    }
    out.deflated += deflate_stream_end();
    return out;
}

// The raw deflate stream inflated whole; fails unless it ends exactly at its last byte.
std::string inflate_raw(const std::string& deflated) {
    // Zeroing matters because inflateInit2 reads the allocator fields, where null selects zlib's
    // defaults.
    z_stream z{};
    // Negative window bits mean raw deflate with a 32 KiB window, without header or checksum.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out;
    std::string buffer(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    int status = Z_OK;
    // Truncated input cannot loop forever: once inflate makes no progress it returns Z_BUF_ERROR,
    // and the status check below fails.
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - z.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&z);
    return out;
}

std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

TEST(ParallelDeflate, RunsJoinedAreOneStreamWhateverTheThreadsAndPieces) {
    // Empty runs, runs shorter than a block, exactly a block, and many blocks.
    const std::vector<std::string> runs{sample(5000, 1), "", sample(1000, 2), sample(300'000, 3),
                                        std::string(70'000, 'a'), sample(1, 4)};
    std::string whole;
    for (const auto& r : runs) whole += r;
    std::optional<std::string> first;
    for (const std::size_t block : {std::size_t{1000}, std::size_t{65'536}, ParallelDeflate::kDefaultBlock})
        for (const unsigned threads : {1U, 3U})
            for (const std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
                SCOPED_TRACE(testing::Message() << "block " << block << ", threads " << threads << ", piece " << piece);
                ParallelDeflate deflate(threads, block);
                const Joined joined = deflate_runs(deflate, runs, piece);
                EXPECT_EQ(inflate_raw(joined.deflated), whole);
                // Zero is the CRC of no bytes, so folding in the runs in order must arrive at the
                // CRC of the whole input.
                std::uint32_t crc = 0;
                for (std::size_t i = 0; i < runs.size(); ++i) {
                    EXPECT_EQ(joined.runs[i].length, runs[i].size());
                    EXPECT_EQ(joined.runs[i].crc, crc_of(runs[i]));
                    crc = crc_joined(crc, joined.runs[i]);
                }
                EXPECT_EQ(crc, crc_of(whole));
                // The bytes depend on the block size alone.
                if (block == ParallelDeflate::kDefaultBlock) {
                    // The first pass with the default block sets the reference; the other five
                    // thread and piece combinations must match it byte for byte.
                    if (!first) first = joined.deflated;
                    EXPECT_EQ(joined.deflated, *first);
                    // Primed blocks keep the ratio of one stream: within 2 % of zlib's at level 6.
                    uLongf serial = compressBound(whole.size());
                    std::string one(serial, '\0');
                    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(one.data()), &serial,
                                        reinterpret_cast<const Bytef*>(whole.data()), whole.size(), 6),
                              Z_OK);
                    EXPECT_LT(static_cast<double>(joined.deflated.size()), static_cast<double>(serial) * 1.02);
                }
            }
}

TEST(ParallelDeflate, AFailingOutputIsToldByTheWriteThatFilledItsBlockAndStaysTold) {
    ParallelDeflate deflate(2, 1000);
    int calls = 0;
    deflate.begin([&calls](std::string_view) -> util::Result<void> {
        if (++calls == 2) return std::unexpected(std::string("brak miejsca na dysku"));
        return {};
    });
    const std::string bytes = sample(1500, 9);
    // With blocks of 1000, 500 bytes stay waiting; the next 400 make 900, and the 200 after that
    // cross the boundary and cause the second, failing output call.
    ASSERT_TRUE(deflate.write(bytes));  // one block out through the output, half of one waiting
    ASSERT_TRUE(deflate.settle());
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(deflate.write(std::string_view(bytes).substr(0, 400)));  // still short of a block
    ASSERT_TRUE(deflate.settle());
    auto filled = deflate.write(std::string_view(bytes).substr(0, 200));
    // The error may surface in write() or only once settle() has waited for the block, so either
    // is accepted.
    if (filled) filled = deflate.settle();
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error(), "brak miejsca na dysku");
    EXPECT_FALSE(deflate.write("x"));
    EXPECT_FALSE(deflate.end());
    // A new run starts clean.
    std::string out;
    deflate.begin([&out](std::string_view b) -> util::Result<void> {
        out += b;
        return {};
    });
    ASSERT_TRUE(deflate.write(bytes));
    // The 1500 bytes end in a half-full block, which end() has to push out for the round trip to
    // match.
    ASSERT_TRUE(deflate.end());
    out += deflate_stream_end();
    EXPECT_EQ(inflate_raw(out), bytes);
}

}  // namespace
}  // namespace fakton::backup
