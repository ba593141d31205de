// The export's attachment files read ahead on the feed's thread: each record's file in the
// order added, whatever its kind, with more open files and bytes than the feed holds ahead.

#include "backup/attachment_feed.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace fakton::backup {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// What the writer would copy: the bytes whole or read from the descriptor, else the outcome.
std::string taken(FeedFile file) {
    switch (file.state) {
        case FeedFile::State::missing:
            return "missing " + file.joined.filename().string();
        case FeedFile::State::failed:
            return "failed " + file.error;
        case FeedFile::State::whole:
            return file.bytes;
        case FeedFile::State::open:
            break;
    }
    std::string bytes(file.size, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return "open " + bytes;
}

// The next file as next() gives it, or as take() does (which must then have one).
FeedFile next_of(AttachmentFeed& feed, bool by_take) {
    if (!by_take) return feed.next();
    auto file = feed.take();
    if (!file) {
        ADD_FAILURE() << "take() gave none";
        return {};
    }
    return std::move(*file);
}

TEST(AttachmentFeed, EachRecordsFileInOrderWhateverItIs) {
    test::TempDir dir;
    const fs::path folder = dir / "attachments";
    const std::string big(static_cast<std::size_t>(AttachmentFeed::kWhole) + 10, 'b');
    put(folder / "2025/03/krotki.pdf", "PDF 1");
    put(folder / "2025/03/duzy.pdf", big);
    fs::create_directories(folder / "2025/03/katalog");
    put(dir / "poza.pdf", "poza");
    // name, then what the writer is given
    std::vector<std::pair<std::string, std::string>> cases = {
        {"2025/03/krotki.pdf", "PDF 1"},
        {"2025/03/duzy.pdf", "open " + big},
        {"2025/03/brak.pdf", "missing brak.pdf"},
        {"2025/03/katalog", "failed Nie udało się otworzyć załącznika '2025/03/katalog': Is a directory"},
        {"../poza.pdf", "missing poza.pdf"},
        {"2025/04/brak.pdf", "missing brak.pdf"},
    };
    // More bytes than the feed reads ahead in whole files, and more long files than it keeps
    // open: it goes on as the files are taken.
    const std::string whole(static_cast<std::size_t>(AttachmentFeed::kWhole) - 16, 'w');
    const auto wholes = static_cast<int>(AttachmentFeed::kAhead / AttachmentFeed::kWhole) + 8;
    const auto opens = static_cast<int>(AttachmentFeed::kOpenAhead) + 4;
    for (int i = 0; i < wholes + opens; ++i) {
        const std::string name = "2025/05/" + std::to_string(i) + ".bin";
        const bool open = i % 3 == 2 && i / 3 < opens;
        const std::string bytes = std::to_string(i) + (open ? big : whole);
        put(folder / name, bytes);
        cases.emplace_back(name, open ? "open " + bytes : bytes);
    }
    for (const bool by_take : {false, true}) {
        int found = 0;
        AttachmentFeed feed([&] {
            ++found;
            return util::Result<fs::path>(folder);
        });
        for (const auto& [name, expected] : cases) feed.add(name);
        feed.close();
        auto resolved = feed.folder();
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(*resolved, folder);
        for (const auto& [name, expected] : cases) {
            FeedFile file = next_of(feed, by_take);
            EXPECT_EQ(file.name, name);
            EXPECT_EQ(taken(std::move(file)), expected) << name << (by_take ? " by take" : "");
        }
        // Every record's file given: take() tells the end.
        if (by_take) {
            EXPECT_FALSE(feed.take());
        }
        EXPECT_EQ(found, 1);
    }
}

// The writer may take a file while records are still being added: the feed reads it even when
// fewer names came than it gathers before waking (a feed that waited for more would hang here).
TEST(AttachmentFeed, AFileIsGivenWhileRecordsAreStillAdded) {
    test::TempDir dir;
    const fs::path folder = dir / "attachments";
    for (const bool by_take : {false, true}) {
        AttachmentFeed feed([&] { return util::Result<fs::path>(folder); });
        int file = 0;
        // Rounds of 1, 2, … names, each taken before the next round is added.
        for (int round = 1; round <= 40; ++round) {
            std::vector<std::string> added;
            for (int i = 0; i < round; ++i, ++file) {
                const std::string name = "2025/06/" + std::to_string(file) + ".pdf";
                put(folder / name, "plik " + std::to_string(file));
                feed.add(name);
                added.push_back("plik " + std::to_string(file));
            }
            for (const std::string& expected : added)
                ASSERT_EQ(taken(next_of(feed, by_take)), expected) << "round " << round << (by_take ? " by take" : "");
        }
        feed.close();
        if (by_take) {
            EXPECT_FALSE(feed.take());
        }
    }
}

// take() waits for the close when every file added so far was taken, and then tells the end;
// one that waits for files that will not come would hang here.
TEST(AttachmentFeed, TakeEndsOnceClosedAndEveryFileTaken) {
    test::TempDir dir;
    const fs::path folder = dir / "attachments";
    put(folder / "2025/07/a.pdf", "a");
    AttachmentFeed feed([&] { return util::Result<fs::path>(folder); });
    EXPECT_FALSE([&] {
        AttachmentFeed none([&] { return util::Result<fs::path>(folder); });
        none.close();
        return none.take().has_value();
    }());
    feed.add("2025/07/a.pdf");
    feed.add("2025/07/brak.pdf");
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        feed.close();
    });
    std::vector<std::string> got;
    while (auto file = feed.take()) got.push_back(taken(std::move(*file)));
    closer.join();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "missing brak.pdf"}));
}

TEST(AttachmentFeed, TheFolderIsLookedUpForTheFirstRecordOnlyAndItsFailureTold) {
    int found = 0;
    {
        AttachmentFeed unused([&] {
            ++found;
            return util::Result<fs::path>(fs::path("/nie/ma"));
        });
        unused.close();
    }
    EXPECT_EQ(found, 0);
    AttachmentFeed feed([&] {
        ++found;
        return util::Result<fs::path>(std::unexpected(std::string("Nie udało się odczytać katalogu załączników: x")));
    });
    feed.add("2025/03/a.pdf");
    feed.add("2025/03/b.pdf");
    // Dropped with files not taken: the thread stops and nothing hangs.
    auto resolved = feed.folder();
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "Nie udało się odczytać katalogu załączników: x");
    EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace fakton::backup
