/*
 * Tar headers, member bytes and zero fill all pass through put into the deflater, which hands
 * compressed blocks to the output. Each member is started with its exact size and then written
 * until nothing is owed, at which point the fill follows by itself. Bytes compressed elsewhere go
 * straight to the output between two runs of the deflater, and their CRC and length are joined to
 * the totals, so the gzip trailer still covers the whole stream. A writer ends with finish, or
 * with end_members when its run is meant for another writer.
 */
#include "backup/tar_writer.hpp"

#include <fmt/format.h>

#include <cstring>

namespace fakton::backup::tar {

namespace {

// The largest size eleven octal digits hold.
constexpr std::uint64_t kMaxSize = 077777777777ULL;

// Magic, deflate, no flags, time 0, extra flags 0, operating system 255 (unknown).
constexpr unsigned char kGzipHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// Pads with leading zeros: 0644 in 7 digits becomes "0000644". Exactly `digits` characters are
// copied, so a longer value would lose its last digits; start_member therefore refuses sizes above
// kMaxSize.
void put_octal(std::string& block, std::size_t offset, std::size_t digits, std::uint64_t value) {
    const std::string text = fmt::format("{:0{}o}", value, digits);
    std::memcpy(block.data() + offset, text.data(), digits);  // the NUL after it is already there
}

// Lowest byte first, as the gzip trailer wants it: 0x01020304 goes out as 04 03 02 01. Bits above
// the 32nd are dropped.
void put_le32(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// Held through a pointer, so moving a writer leaves the output and the deflater where they are.
// Between members both `remaining` and `fill` are zero, which is how the other methods tell that a
// member is complete.
struct TarGzWriter::State {
    Output output;
    ParallelDeflate deflate;
    std::uint32_t crc = 0;        // of every byte deflated so far
    std::uint64_t length = 0;     // and their number
    std::uint64_t remaining = 0;  // bytes still owed to the current member
    std::uint64_t fill = 0;       // zero bytes after them
};

util::Result<TarGzWriter> TarGzWriter::open(Output output) {
    auto state = std::make_unique<State>();
    state->output = std::move(output);
    // The gzip header is not part of the deflate data, so it goes directly to the output, before
    // the deflater can hand out its first block.
    if (auto written = state->output({reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader}); !written)
        return std::unexpected(std::move(written.error()));
    state->deflate.begin(state->output);
    return TarGzWriter(std::move(state));
}

TarGzWriter TarGzWriter::members(Output output) {
    auto state = std::make_unique<State>();
    state->output = std::move(output);
    state->deflate.begin(state->output);
    return TarGzWriter(std::move(state));
}

TarGzWriter::TarGzWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarGzWriter::TarGzWriter(TarGzWriter&&) noexcept = default;

// The deflater is stopped with the state; nothing reaches the output outside a call.
TarGzWriter::~TarGzWriter() = default;

util::Result<void> TarGzWriter::put(std::string_view bytes) { return state_->deflate.write(bytes); }

// The run is joined after the bytes already counted, because a CRC depends on their order. No more
// bytes may be put until the deflater begins again.
util::Result<void> TarGzWriter::end_run() {
    auto run = state_->deflate.end();
    if (!run) return std::unexpected(std::move(run.error()));
    state_->crc = crc_joined(state_->crc, *run);
    state_->length += run->length;
    return {};
}

util::Result<void> TarGzWriter::start_member(std::string_view name, std::uint64_t size) {
    if (state_->remaining != 0 || state_->fill != 0)
        return std::unexpected(std::string("poprzedni wpis archiwum nie jest kompletny"));
    if (size > kMaxSize) return std::unexpected(fmt::format("plik ma {} bajtów, więcej niż mieści archiwum", size));
    state_->deflate.label(name);
    const std::string_view head = short_name(name);
    if (head.size() < name.size()) {
        std::string long_name(name);
        // The terminating NUL counts in the entry's size but the padding does not: a 120-byte name
        // is announced as 121 bytes and fills one 512-byte block.
        long_name += '\0';
        if (auto r = put(member_header("././@LongLink", long_name.size(), 'L')); !r) return r;
        long_name.resize((long_name.size() + kBlock - 1) / kBlock * kBlock, '\0');
        if (auto r = put(long_name); !r) return r;
    }
    if (auto r = put(member_header(head, size, '\0')); !r) return r;
    state_->remaining = size;
    // The outer modulo turns a full block of fill into none: 1000 bytes need 24 more, while 1024
    // need 0. An empty member owes nothing and is complete with its header.
    state_->fill = (kBlock - size % kBlock) % kBlock;
    return {};
}

util::Result<void> TarGzWriter::write(std::string_view bytes) {
    if (bytes.size() > state_->remaining)
        return std::unexpected(std::string("dane dłuższe niż zapowiedziany rozmiar wpisu"));
    if (auto r = put(bytes); !r) return r;
    state_->remaining -= bytes.size();
    if (state_->remaining != 0) return {};
    if (state_->fill != 0) {
        if (auto r = put(std::string(state_->fill, '\0')); !r) return r;
        state_->fill = 0;
    }
    // The member's blocks are not waited for: the next members are deflated alongside, and a
    // failure of one of its blocks names it through failed_member().
    return {};
}

const std::string& TarGzWriter::failed_member() const { return state_->deflate.failed_label(); }

const std::string& TarGzWriter::output_member() const { return state_->deflate.output_label(); }

// The current run has to end first, so that everything put earlier is out before the copied bytes
// follow it. A new run then begins for whatever comes next.
util::Result<void> TarGzWriter::add_members(DeflatedRun run,
                                            const std::function<util::Result<void>(const Output&)>& copy) {
    if (state_->remaining != 0 || state_->fill != 0)
        return std::unexpected(std::string("poprzedni wpis archiwum nie jest kompletny"));
    if (auto ended = end_run(); !ended) return ended;
    if (auto copied = copy(state_->output); !copied) return copied;
    state_->crc = crc_joined(state_->crc, run);
    state_->length += run.length;
    state_->deflate.begin(state_->output);
    return {};
}

util::Result<DeflatedRun> TarGzWriter::end_members() {
    if (state_->remaining != 0 || state_->fill != 0)
        return std::unexpected(std::string("ostatni wpis archiwum nie jest kompletny"));
    if (auto ended = end_run(); !ended) return std::unexpected(std::move(ended.error()));
    return DeflatedRun{.length = state_->length, .crc = state_->crc};
}

// The run's length is that of the bytes before compression, so it serves as the member's size in
// the tar header.
util::Result<void> TarGzWriter::add_deflated(std::string_view name, DeflatedRun run,
                                             const std::function<util::Result<void>(const Output&)>& copy) {
    if (auto started = start_member(name, run.length); !started) return started;
    if (auto ended = end_run(); !ended) return ended;
    if (auto copied = copy(state_->output); !copied) return copied;
    state_->crc = crc_joined(state_->crc, run);
    state_->length += run.length;
    // The bytes went past write(), which would have counted them down, so the member is marked as
    // fully delivered here.
    state_->remaining = 0;
    state_->deflate.begin(state_->output);
    // The zero fill opens the next run.
    if (state_->fill != 0) {
        if (auto r = put(std::string(state_->fill, '\0')); !r) return r;
        state_->fill = 0;
    }
    return {};
}

util::Result<void> TarGzWriter::finish() {
    if (state_->remaining != 0) return std::unexpected(std::string("ostatni wpis archiwum nie jest kompletny"));
    // The closing blocks belong to no member, so a failure in them reports an empty name.
    state_->deflate.label({});
    if (auto r = put(std::string(2 * kBlock, '\0')); !r) return r;
    if (auto ended = end_run(); !ended) return ended;
    std::string tail(deflate_stream_end());
    put_le32(tail, state_->crc);
    put_le32(tail, state_->length);  // modulo 2^32, as gzip keeps it
    return state_->output(tail);
}

std::string member_header(std::string_view name, std::uint64_t size, char type) {
    std::string block(kBlock, '\0');
    std::memcpy(block.data(), name.data(), std::min(name.size(), kNameField));
    put_octal(block, 100, 7, 0644);
    put_octal(block, 124, 11, size);
    put_octal(block, 136, 11, 0);
    block[156] = type;
    std::memcpy(block.data() + 257, "ustar  ", 8);  // GNU magic and version, with its NUL
    // The checksum counts its own field as blanks.
    std::memset(block.data() + 148, ' ', 8);
    std::uint64_t sum = 0;
    for (const char c : block) sum += static_cast<unsigned char>(c);
    // Cleared again so that the seven digits are followed by a NUL instead of a blank. The sum is
    // at most 512 * 255 = 130560, octal 377000, which always fits.
    std::memset(block.data() + 148, '\0', 8);
    put_octal(block, 148, 7, sum);
    return block;
}

std::string_view short_name(std::string_view name) {
    if (name.size() <= kNameField) return name;
    // name[cut] is the first byte left out. If a two-byte character occupies bytes 99 and 100, the
    // cut steps back from 100 to 99 and the whole character is dropped. A result shorter than the
    // name tells start_member to write a long-name entry.
    std::size_t cut = kNameField;
    // A byte 10xxxxxx continues the character before it.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

util::Result<void> add_json_to_tar(TarGzWriter& writer, std::string_view name, std::string_view text) {
    auto added = writer.start_member(name, text.size());
    if (added) added = writer.write(text);
    if (!added) return std::unexpected(fmt::format("Nie udało się dodać '{}' do archiwum: {}", name, added.error()));
    return {};
}

}  // namespace fakton::backup::tar
