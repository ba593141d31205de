// What a first start creates is the owner's alone: the folders 0700, the log files 0600 (the
// rotated ones too), the usage counters 0600, whatever the usual 022 umask would allow.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/logger.h>

#include "usage/usage.hpp"
#include "util/log.hpp"
#include "util/util.hpp"
#include "support/temp_dir.hpp"

namespace fakton::util {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override { previous_ = ::umask(022); }
    void TearDown() override { ::umask(previous_); }
    test::TempDir dir_;
    mode_t previous_ = 0;
};

TEST_F(PrivateFiles, FoldersAreCreatedForTheOwnerAndFoldersThereKeepTheirMode) {
    ASSERT_EQ(::mkdir((dir_ / "shared").c_str(), 0755), 0);
    const fs::path nested = dir_ / "shared" / "data" / "pl.quell.fakton" / "logs";
    ASSERT_FALSE(create_private_directories(nested));
    EXPECT_EQ(mode_of(dir_ / "shared"), 0755u);
    for (const auto& made : {dir_ / "shared" / "data", dir_ / "shared" / "data" / "pl.quell.fakton", nested})
        EXPECT_EQ(mode_of(made), 0700u) << made;
    // Again: nothing to do, no error.
    EXPECT_FALSE(create_private_directories(nested));
    // A file where a folder should be.
    std::ofstream(dir_ / "plik") << "x";
    EXPECT_TRUE(create_private_directories(dir_ / "plik" / "logs"));
}

TEST_F(PrivateFiles, LogFilesAreTheOwnersNewOlderAndRotated) {
    const fs::path logs = dir_ / "data" / "logs";
    ASSERT_FALSE(create_private_directories(logs));
    // A log left by an older version, readable by all.
    std::ofstream(logs / "fakton-app.log") << "stara linia\n";
    ASSERT_EQ(::chmod((logs / "fakton-app.log").c_str(), 0644), 0);

    auto sink = util::log::private_file_sink(logs / "fakton-app.log", 300, 1);
    ASSERT_TRUE(sink) << sink.error();
    spdlog::logger logger("test", *sink);
    EXPECT_EQ(mode_of(logs / "fakton-app.log"), 0600u);
    for (int i = 0; i < 20; ++i) logger.info("linia {} na tyle długa, że plik się obróci", i);
    ASSERT_TRUE(fs::exists(logs / "fakton-app.1.log"));
    EXPECT_EQ(mode_of(logs / "fakton-app.log"), 0600u);
    EXPECT_EQ(mode_of(logs / "fakton-app.1.log"), 0600u);

    // The folder is made private when the sink is the first to need it.
    ASSERT_TRUE(util::log::private_file_sink(dir_ / "fresh" / "logs" / "a.log", 300, 1));
    EXPECT_EQ(mode_of(dir_ / "fresh"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "fresh" / "logs"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "fresh" / "logs" / "a.log"), 0600u);
}

TEST_F(PrivateFiles, UsageCountersAreTheOwners) {
    ASSERT_FALSE(create_private_directories(dir_ / "data"));
    (void)usage::init(dir_ / "data", "1.0.0");
    ASSERT_TRUE(fs::exists(dir_ / "data" / "usage.json"));
    EXPECT_EQ(mode_of(dir_ / "data" / "usage.json"), 0600u);
}

}  // namespace
}  // namespace fakton::util
