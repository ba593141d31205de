#pragma once

// The attachment files of an export, opened and read on a thread of their own while the rows
// are still being read and the members written: the archive's writer then takes each file
// ready, in the order its records were added. Short files come whole, longer ones as an open
// descriptor the writer copies from; what is read ahead stays within a fixed number of bytes
// and descriptors, so memory does not grow with the number or size of the files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace fakton::backup {

// One attachment file as the feed found it.
struct FeedFile {
    enum class State {
        missing,  // no file (or a refused name): the export warns and goes on
        failed,   // `error` holds the whole message that ends the export
        whole,    // `bytes` holds the file
        open,     // `fd` is open on a regular file of `size` bytes
    };
    FeedFile() = default;
    FeedFile(FeedFile&& other) noexcept;
    FeedFile& operator=(FeedFile&& other) noexcept;
    FeedFile(const FeedFile&) = delete;
    FeedFile& operator=(const FeedFile&) = delete;
    ~FeedFile();

    State state = State::missing;
    std::string name;              // the stored name the record gave
    std::filesystem::path joined;  // of a missing file: the folder joined with the name, as warnings show it
    std::string error;
    std::string bytes;
    int fd = -1;
    std::uint64_t size = 0;
};

class AttachmentFeed {
public:
    // Finds the attachments folder; asked once, on the feed's thread, when the first record is
    // added.
    using FindFolder = std::function<util::Result<std::filesystem::path>()>;

    explicit AttachmentFeed(FindFolder find_folder);
    AttachmentFeed(const AttachmentFeed&) = delete;
    AttachmentFeed& operator=(const AttachmentFeed&) = delete;
    // Stops the thread; files not taken are closed.
    ~AttachmentFeed();

    // The stored name of the next record (relative to the attachments folder).
    void add(std::string filename);
    // No more records.
    void close();
    // The attachments folder, or the text of its failure; waits for the first record's lookup.
    util::Result<std::filesystem::path> folder();
    // The file of the next record added, in order; waits while it is being read.
    FeedFile next();
    // The same, or none once the feed is closed and every record's file was taken. Waits for
    // a few files at a time rather than for each.
    std::optional<FeedFile> take();
    // A file taken and written: freed on the feed's thread, which made it.
    void give_back(FeedFile file);

    // Files read whole up to this size; the bytes read ahead stay within kAhead.
    static constexpr std::uint64_t kWhole = std::uint64_t{1} << 20;
    static constexpr std::uint64_t kAhead = std::uint64_t{32} << 20;
    static constexpr std::size_t kOpenAhead = 16;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace fakton::backup
