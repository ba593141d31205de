#include "support/scoped_env.hpp"

#include <cstdlib>
#include <ctime>

namespace fakton::test {

// NOLINTBEGIN(concurrency-mt-unsafe): a test changes its environment before it starts its threads and
// puts it back after they ended
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_, old_->c_str(), 1);
    else
        unsetenv(name_);
}

ScopedTimeZone::ScopedTimeZone(const char* zone) : tz_("TZ", zone) { tzset(); }

ScopedTimeZone::~ScopedTimeZone() = default;

ScopedTimeZone::Reread::~Reread() { tzset(); }
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace fakton::test
