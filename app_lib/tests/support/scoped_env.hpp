#pragma once

#include <optional>
#include <string>

namespace fakton::test {

// Sets (or, with a null value, unsets) an environment variable while it lives, then puts the
// old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The local time zone set to `zone` (TZ, then tzset) while it lives, then the old one again.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    // Destroyed after tz_ has put TZ back, it reads the zone again.
    struct Reread {
        Reread() = default;
        ~Reread();
        Reread(const Reread&) = delete;
        Reread& operator=(const Reread&) = delete;
    } reread_;
    ScopedEnv tz_;
};

}  // namespace fakton::test
