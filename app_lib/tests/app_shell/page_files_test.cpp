// Files the page saves through the shell: a write that cannot finish leaves the earlier file.

#include "app_shell/page_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace fakton::app_shell {
namespace {

namespace fs = std::filesystem;

// Files of this process cannot grow past `bytes` while it lives (writes beyond fail with
// EFBIG): a disk that fills up part way through a download, even for root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST(PageFiles, AWriteThatCannotFinishLeavesTheEarlierFileWhole) {
    test::TempDir dir;
    const fs::path pdf = dir / "FV 1-2026.pdf";
    const std::string earlier = "%PDF-1.7 earlier download\n";
    ASSERT_TRUE(write_page_file(pdf, earlier));
    EXPECT_EQ(test::read_text(pdf), earlier);

    const std::string larger(std::size_t{256} * 1024, 'x');
    {
        FileSizeLimit limit(rlim_t{16} * 1024);
        auto written = write_page_file(pdf, larger);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), "Nie można zapisać pliku " + pdf.string() +
                                       ": plik byłby większy, niż system pozwala zapisać; wcześniejsza wersja "
                                       "pliku, jeśli była, pozostała bez zmian");
    }
    EXPECT_EQ(test::read_text(pdf), earlier);
    // Nothing of the failed attempt stays beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);

    ASSERT_TRUE(write_page_file(pdf, larger));
    EXPECT_EQ(fs::file_size(pdf), larger.size());
}

}  // namespace
}  // namespace fakton::app_shell
