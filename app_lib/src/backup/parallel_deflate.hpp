#pragma once

// Deflate at level 6 on a few threads. A run of bytes is cut into blocks of a fixed size; each
// block is deflated on its own, primed with the 32 KiB before it in the same run, and ended by
// a sync flush on a byte boundary, so the blocks joined in order are one raw deflate stream
// (not yet ended) that any inflater reads as a whole. The bytes out depend only on the bytes
// in, never on the number of threads or their timing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::backup {

// What a finished run held before compression: its length and CRC-32 (as gzip counts them).
struct DeflatedRun {
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
};

class ParallelDeflate {
public:
    // Takes each run's compressed bytes in order; an error ends the run with that text.
    using Output = std::function<util::Result<void>(std::string_view bytes)>;

    // `threads` workers (at least one); `block` bytes per block (tests use small ones).
    explicit ParallelDeflate(unsigned threads = default_threads(), std::size_t block = kDefaultBlock);
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;
    // Stops the workers; blocks not yet handed out are dropped.
    ~ParallelDeflate();

    // A new run whose compressed bytes go to `output`; a run still open is dropped. Its first
    // block has no dictionary: what came before it in the stream may be written later.
    void begin(Output output);
    util::Result<void> write(std::string_view bytes);
    // Every full block written so far handed to the output (the bytes of a part-filled one
    // wait): a failure of the output is then told by the write that filled its block.
    util::Result<void> settle();
    // Blocks filled from now on carry `name`, so a failure told later still says whose bytes
    // filled the block that failed.
    void label(std::string_view name);
    // The label of the block whose deflate or output failed; empty while none has.
    [[nodiscard]] const std::string& failed_label() const;
    // Inside a call of the output: the label of the block whose bytes it is given.
    [[nodiscard]] const std::string& output_label() const;
    // Every block of the run handed to the output, the last one ending on a byte boundary.
    util::Result<DeflatedRun> end();

    static constexpr std::size_t kDefaultBlock = std::size_t{256} * 1024;
    static unsigned default_threads();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The two bytes that end a raw deflate stream made of runs: an empty final block.
std::string_view deflate_stream_end();

// The CRC-32 of `first` followed by `second`, from the CRC of each.
std::uint32_t crc_joined(std::uint32_t first, DeflatedRun second);

}  // namespace fakton::backup
