// A target that misbehaves on purpose, for the driver's own test: each input names its fault.
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "fuzz.hpp"

void fuzz_one(std::string_view input) {
    if (input == "trap") __builtin_trap();
    if (input == "throw") throw std::runtime_error("escaped");
    if (input == "hang") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
