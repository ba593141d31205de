#include "backup/tar_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace fakton::backup::tar {

namespace {

// The largest size eleven octal digits hold.
constexpr std::uint64_t kMaxSize = 077777777777ULL;
// Offset of the operating-system byte in the gzip header.
constexpr std::uint64_t kGzipOsByte = 9;

std::string error_of(::archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(text) : std::string("nieznany błąd biblioteki archiwów");
}

void put_octal(std::string& block, std::size_t offset, std::size_t digits, std::uint64_t value) {
    const std::string text = fmt::format("{:0{}o}", value, digits);
    std::memcpy(block.data() + offset, text.data(), digits);  // the NUL after it is already there
}

}  // namespace

struct TarGzWriter::State {
    struct Free {
        void operator()(::archive* a) const { archive_write_free(a); }
    };
    std::unique_ptr<::archive, Free> archive;
    Output output;
    std::uint64_t sent = 0;       // compressed bytes handed to the output
    std::uint64_t remaining = 0;  // bytes still owed to the current member
    std::uint64_t fill = 0;       // zero bytes after them
    bool abandoned = false;
    bool finished = false;

    static la_ssize_t on_write(::archive* a, void* self, const void* buffer, size_t length) {
        auto& state = *static_cast<State*>(self);
        if (state.abandoned) {
            archive_set_error(a, ECANCELED, "archiwum porzucone");
            return -1;
        }
        std::string_view bytes(static_cast<const char*>(buffer), length);
        std::string patched;
        // The library writes 3 (Unix) as the system that made the stream; the archive says 255
        // (unknown), so the bytes do not depend on where they were written.
        if (state.sent <= kGzipOsByte && kGzipOsByte < state.sent + length) {
            patched.assign(bytes);
            patched[kGzipOsByte - state.sent] = static_cast<char>(0xFF);
            bytes = patched;
        }
        if (auto written = state.output(bytes); !written) {
            archive_set_error(a, EIO, "%s", written.error().c_str());
            return -1;
        }
        state.sent += length;
        return static_cast<la_ssize_t>(length);
    }
};

util::Result<TarGzWriter> TarGzWriter::open(Output output) {
    auto state = std::make_unique<State>();
    state->output = std::move(output);
    state->archive.reset(archive_write_new());
    ::archive* a = state->archive.get();
    if (a == nullptr) return std::unexpected(std::string("brak pamięci na zapis archiwum"));
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    if (!entry) return std::unexpected(std::string("brak pamięci na wpis archiwum"));
    // One raw stream through the gzip filter: the tar blocks are ours.
    archive_entry_set_pathname(entry.get(), "backup.tar");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    if (archive_write_set_format_raw(a) != ARCHIVE_OK || archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_options(a, "gzip:compression-level=6,gzip:!timestamp") != ARCHIVE_OK ||
        // The stream ends with the gzip trailer, no padding to a block.
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open(a, state.get(), nullptr, &State::on_write, nullptr) != ARCHIVE_OK ||
        archive_write_header(a, entry.get()) != ARCHIVE_OK)
        return std::unexpected(error_of(a));
    return TarGzWriter(std::move(state));
}

TarGzWriter::TarGzWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarGzWriter::TarGzWriter(TarGzWriter&&) noexcept = default;

TarGzWriter::~TarGzWriter() {
    if (state_ && !state_->finished) state_->abandoned = true;
}

util::Result<void> TarGzWriter::put(std::string_view bytes) {
    while (!bytes.empty()) {
        const la_ssize_t n = archive_write_data(state_->archive.get(), bytes.data(), bytes.size());
        if (n <= 0) return std::unexpected(error_of(state_->archive.get()));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

util::Result<void> TarGzWriter::start_member(std::string_view name, std::uint64_t size) {
    if (state_->remaining != 0 || state_->fill != 0)
        return std::unexpected(std::string("poprzedni wpis archiwum nie jest kompletny"));
    if (size > kMaxSize) return std::unexpected(fmt::format("plik ma {} bajtów, więcej niż mieści archiwum", size));
    const std::string_view head = short_name(name);
    if (head.size() < name.size()) {
        std::string long_name(name);
        long_name += '\0';
        if (auto r = put(member_header("././@LongLink", long_name.size(), 'L')); !r) return r;
        long_name.resize((long_name.size() + kBlock - 1) / kBlock * kBlock, '\0');
        if (auto r = put(long_name); !r) return r;
    }
    if (auto r = put(member_header(head, size, '\0')); !r) return r;
    state_->remaining = size;
    state_->fill = (kBlock - size % kBlock) % kBlock;
    return {};
}

util::Result<void> TarGzWriter::write(std::string_view bytes) {
    if (bytes.size() > state_->remaining)
        return std::unexpected(std::string("dane dłuższe niż zapowiedziany rozmiar wpisu"));
    if (auto r = put(bytes); !r) return r;
    state_->remaining -= bytes.size();
    if (state_->remaining == 0 && state_->fill != 0) {
        if (auto r = put(std::string(state_->fill, '\0')); !r) return r;
        state_->fill = 0;
    }
    return {};
}

util::Result<void> TarGzWriter::finish() {
    if (state_->remaining != 0) return std::unexpected(std::string("ostatni wpis archiwum nie jest kompletny"));
    if (auto r = put(std::string(2 * kBlock, '\0')); !r) return r;
    if (archive_write_close(state_->archive.get()) != ARCHIVE_OK)
        return std::unexpected(error_of(state_->archive.get()));
    state_->finished = true;
    return {};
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
    std::memset(block.data() + 148, '\0', 8);
    put_octal(block, 148, 7, sum);
    return block;
}

std::string_view short_name(std::string_view name) {
    if (name.size() <= kNameField) return name;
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
