#pragma once

// A gzip-compressed tar archive written member by member to an output function. The tar
// headers are built here in the GNU form (magic "ustar  ", mode 0644, no owner, time 0,
// type flag NUL, names past 100 bytes in a "././@LongLink" entry), so the same members give
// the same bytes wherever and whenever they are written. The gzip stream is ours too: a header
// with no name and no time and the operating system "unknown", deflate at level 6 in blocks on
// a few threads (ParallelDeflate), the CRC and length of all the bytes at the end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backup/parallel_deflate.hpp"
#include "util/error.hpp"

namespace fakton::backup::tar {

inline constexpr std::size_t kBlock = 512;
inline constexpr std::size_t kNameField = 100;

// Takes each compressed chunk in order; an error ends the archive with that text.
using Output = std::function<util::Result<void>(std::string_view bytes)>;

class TarGzWriter {
public:
    static util::Result<TarGzWriter> open(Output output);
    // Whole members deflated as one run of their own, for add_members of another writer: no
    // gzip header, no end of archive.
    static TarGzWriter members(Output output);
    TarGzWriter(TarGzWriter&&) noexcept;
    TarGzWriter& operator=(TarGzWriter&&) = delete;
    // An unfinished archive is abandoned: nothing more reaches the output.
    ~TarGzWriter();

    // The header of a member of `size` bytes (after a long-name entry when needed); the
    // previous member must be complete.
    util::Result<void> start_member(std::string_view name, std::uint64_t size);
    // More bytes of the member started last, never past its size; the zero fill follows the
    // last byte. Bytes are deflated and handed out a block at a time, so an output failure may
    // be told by a later call.
    util::Result<void> write(std::string_view bytes);
    // A member whose bytes were deflated beforehand, as one run of a ParallelDeflate: the header
    // goes out, then `copy` hands the run's compressed bytes to the output it is given.
    util::Result<void> add_deflated(std::string_view name, DeflatedRun run,
                                    const std::function<util::Result<void>(const Output&)>& copy);
    // Members deflated beforehand as one run (by a writer made by members()), added as they
    // are: `copy` hands the run's compressed bytes to the output it is given.
    util::Result<void> add_members(DeflatedRun run, const std::function<util::Result<void>(const Output&)>& copy);
    // Of a writer made by members(): the run of every member written, all of it handed out.
    util::Result<DeflatedRun> end_members();
    // The two zero blocks, the end of the gzip stream, the last bytes out.
    util::Result<void> finish();
    // After a failure of deflating or of the output, told by whichever call came next: the
    // name of the member whose bytes filled the block that failed (empty for the archive's
    // end, or when the failure was of another kind).
    [[nodiscard]] const std::string& failed_member() const;
    // Inside a call of the output: the member whose bytes filled the block it is given.
    [[nodiscard]] const std::string& output_member() const;

private:
    struct State;
    explicit TarGzWriter(std::unique_ptr<State> state);
    util::Result<void> put(std::string_view bytes);
    // The bytes put so far deflated and out: the stream stands on a byte boundary.
    util::Result<void> end_run();
    std::unique_ptr<State> state_;
};

// The 512-byte header of a regular member (`type` '\0') or of a long-name entry ('L'),
// `name` already at most 100 bytes.
std::string member_header(std::string_view name, std::uint64_t size, char type);

// The name's first 100 bytes, cut back to the last whole UTF-8 character.
std::string_view short_name(std::string_view name);

// One JSON document as a member: "Nie udało się dodać '{}' do archiwum: {}" on a failure.
util::Result<void> add_json_to_tar(TarGzWriter& writer, std::string_view name, std::string_view text);

}  // namespace fakton::backup::tar
