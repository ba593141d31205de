// One window program per data folder: the lock is refused while another holds it, names the
// holder, and is free again once the holder ends.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "startup/window_lock.hpp"
#include "support/temp_dir.hpp"

namespace fakton::startup {
namespace {

TEST(WindowLock, IsHeldByOneProgramAtATimeAndFreeOnceItEnds) {
    test::TempDir dir;
    const auto folder = dir.path() / "data";
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto lock = WindowLock::acquire(folder);
        const char byte = lock ? '1' : '0';
        (void)::write(ready[1], &byte, 1);
        char wait = 0;
        (void)::read(done[0], &wait, 1);
        ::_exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, '1');

    auto second = WindowLock::acquire(folder);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().holder, holder);

    const char go = 'x';
    ASSERT_EQ(::write(done[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    auto after = WindowLock::acquire(folder);
    ASSERT_TRUE(after) << after.error().error;
    // Within one process a second taking is refused as well: it is the same folder's window.
    auto again = WindowLock::acquire(folder);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().holder, ::getpid());
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace fakton::startup
