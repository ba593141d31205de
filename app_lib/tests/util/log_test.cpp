#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/log.hpp"

namespace fakton::util::log {
namespace {

TEST(LogSource, TheFileIsNamedFromTheRepositorysTopWhereverItWasBuilt) {
    struct Case {
        std::string_view compiled;
        std::string_view shown;
    };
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

}  // namespace
}  // namespace fakton::util::log
