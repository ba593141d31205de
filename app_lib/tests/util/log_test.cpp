/*
 * Checks how a compiled source path is shortened for the log, and how a logger formats, filters
 * and reports the lines given to it. The fixture adds a capturing sink beside the shared ones and
 * takes a logger by name. Each fixture test logs through that logger, then reads the lines that
 * reached the sink and the messages that reached the error handler.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace fakton::util::log {
namespace {

TEST(LogSource, TheFileIsNamedFromTheRepositorysTopWhereverItWasBuilt) {
    struct Case {
        std::string_view compiled;
        std::string_view shown;
    };
    // The cut is not simply at the first "src": /home/x/src/fakton/tray/src/tray_main.cpp must
    // become tray/src/tray_main.cpp. A path with no such project folder, like /src/a.cpp, falls
    // back to its bare name.
    const Case cases[] = {
        {"/work/tree/app_lib/src/db/pool.cpp", "app_lib/src/db/pool.cpp"},
        {"../app_lib/src/db/pool.cpp", "app_lib/src/db/pool.cpp"},
        {"../../cli/src/cli/mcp/server.cpp", "cli/src/cli/mcp/server.cpp"},
        {"/home/x/src/fakton/tray/src/tray_main.cpp", "tray/src/tray_main.cpp"},
        {"app_lib/src/util/log.cpp", "app_lib/src/util/log.cpp"},
        {"/usr/include/spdlog/logger.h", "logger.h"},
        {"pool.cpp", "pool.cpp"},
        {"/work/tree/app_lib/tests/daemon/lock_test.cpp", "app_lib/tests/daemon/lock_test.cpp"},
        {"/home/bench/cli/src/cli/app.cpp", "cli/src/cli/app.cpp"},
        {"/src/a.cpp", "a.cpp"},
    };
    for (const Case& c : cases) EXPECT_EQ(source_file_for_log(c.compiled), c.shown) << c.compiled;
}

// The lines one logger hands to the shared sink, with their level and place.
struct Line {
    std::string text;
    spdlog::level::level_enum level;
    std::string file;
    int line;
};

class Capture : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> lines;
    std::string logger;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The sink sees lines of other loggers too, and they would upset the counts in the tests.
        if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != logger) return;
        // The message only views the logger's buffer during this call, so text is copied. A null
        // filename is replaced because a std::string cannot be built from it.
        lines.push_back({std::string(msg.payload.data(), msg.payload.size()), msg.level,
                         msg.source.filename == nullptr ? "" : msg.source.filename, msg.source.line});
    }
    void flush_() override {}
};

class LogFormat : public ::testing::Test {
protected:
    void SetUp() override {
        // This must equal the name passed to get() below, or the sink drops the lines under test.
        capture_->logger = "app_lib::util::log_test";
        add_sink(capture_);
        logger_->set_level(spdlog::level::trace);
        logger_->set_error_handler([this](const std::string& message) { errors_.push_back(message); });
    }
    void TearDown() override {
        remove_sink(capture_);
        // The handler captures this fixture, so it must not outlive it on the logger.
        logger_->set_error_handler(nullptr);
    }
    std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
    std::shared_ptr<Logger> logger_ = get("app_lib::util::log_test");
    std::vector<std::string> errors_;
};

TEST_F(LogFormat, ArgumentsAreFormattedIntoTheLineWithItsLevelAndPlace) {
    const std::string name = "Kowalski \"Sp\" z o.o.";
    // The warn call has to stay on the very next line, as its reported line number is compared
    // with this one.
    const int line = __LINE__ + 1;
    logger_->warn("company {} of {}: name={:?}, rate {:.4f}", 7, std::string_view("PL"), name, 4.31256);
    logger_->debug(fmt::runtime("chosen at run time: {}"), 42u);
    ASSERT_EQ(capture_->lines.size(), 2u);
    EXPECT_EQ(capture_->lines[0].text, "company 7 of PL: name=\"Kowalski \\\"Sp\\\" z o.o.\", rate 4.3126");
    EXPECT_EQ(capture_->lines[0].level, spdlog::level::warn);
    EXPECT_TRUE(std::string_view(capture_->lines[0].file).ends_with("log_test.cpp")) << capture_->lines[0].file;
    EXPECT_EQ(capture_->lines[0].line, line);
    EXPECT_EQ(capture_->lines[1].text, "chosen at run time: 42");
    EXPECT_EQ(capture_->lines[1].level, spdlog::level::debug);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(LogFormat, ALevelBelowTheLoggersIsNotFormattedNorWritten) {
    logger_->set_level(spdlog::level::err);
    // Formatting this would fail; below the level it is never formatted.
    logger_->info(fmt::runtime("{} {}"), 1);
    logger_->error("kept {}", 1);
    ASSERT_EQ(capture_->lines.size(), 1u);
    EXPECT_EQ(capture_->lines[0].text, "kept 1");
    EXPECT_TRUE(errors_.empty());
}

TEST_F(LogFormat, AFormatThatFailsGoesToTheErrorHandlerWithItsPlaceNotThrown) {
    const int line = __LINE__ + 1;
    // One argument for two placeholders; fmt::runtime puts the check off until the call, so the
    // mistake compiles.
    EXPECT_NO_THROW(logger_->warn(fmt::runtime("two: {} {}"), 1));
    EXPECT_TRUE(capture_->lines.empty());
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("argument"), std::string::npos) << errors_[0];
    EXPECT_NE(errors_[0].find("log_test.cpp(" + std::to_string(line) + ")"), std::string::npos) << errors_[0];
}

}  // namespace
}  // namespace fakton::util::log
