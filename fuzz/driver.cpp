// A small coverage-guided mutation driver. The library is built with -fsanitize-coverage=
// trace-pc: every basic block calls __sanitizer_cov_trace_pc, which marks the edge from the
// previous block in a bitmap. An input that marks a new edge joins the corpus; mutations of
// the corpus follow. The sanitizers end the process on a fault, and so do a trap (SIGILL), an
// escaping exception (SIGABRT) and any other fatal signal; the input that caused it is written
// out first (crash-<hash>), so it can be replayed and kept as a seed. An input that runs past
// the time limit is written as timeout-<hash> and ends the run.
//
//   fuzz_<target> [-runs=N] [-seconds=S] [-seed=N] [-max_len=N] [-timeout=S] [-corpus=DIR]
//                 SEED_DIR_OR_FILE...
//
// Each target defines `void fuzz_one(std::string_view input)`; nothing it does may escape as an
// exception (the failure values are the readers' own).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "fuzz.hpp"

// The sanitizer runtime's hook for a fault it reports, as <sanitizer/common_interface_defs.h>
// declares it; declared here, since only the compiler that builds the targets carries that header.
extern "C" void __sanitizer_set_death_callback(void (*callback)());  // NOLINT(bugprone-reserved-identifier): the runtime's

namespace {

constexpr std::size_t map_size = 1 << 16;
std::array<std::uint8_t, map_size> edges{};
std::array<std::uint8_t, map_size> seen{};
std::uintptr_t previous = 0;
bool recording = false;

// The input under way; the watchdog reads it under the mutex, a fatal signal without it.
const std::string* current = nullptr;
std::mutex current_mutex;
std::atomic<std::int64_t> current_started{0};  // steady nanoseconds, 0 between inputs
std::array<char, 4096> crash_dir{'.', '\0'};

// Only what a signal handler may call: no allocation, no streams.
void write_bytes(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written <= 0) return;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void write_text(int fd, const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    write_bytes(fd, text, length);
}

// Writes the input under way as <crash_dir>/<prefix><FNV-1a of the input in hex>.
void save_current(const char* prefix) {
    const std::string* input = current;
    if (input == nullptr) return;
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : *input) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char path[4200];
    std::size_t at = 0;
    auto append = [&](const char* text) {
        while (*text != '\0' && at + 1 < sizeof path) path[at++] = *text++;
    };
    append(crash_dir.data());
    append("/");
    append(prefix);
    for (int shift = 60; shift >= 0; shift -= 4)
        if (at + 1 < sizeof path) path[at++] = "0123456789abcdef"[(hash >> shift) & 0xf];
    path[at] = '\0';
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        write_text(2, "fuzz: the input could not be written\n");
        return;
    }
    write_bytes(fd, input->data(), input->size());
    ::close(fd);
    write_text(2, "fuzz: input written to ");
    write_text(2, path);
    write_text(2, "\n");
}

void on_sanitizer_death() { save_current("crash-"); }

// A trap or an abort (an escaping exception ends in std::terminate): save the input, then die
// of the same signal.
void on_fatal_signal(int signal) {
    save_current("crash-");
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The linker's mark of where the program's image starts: an edge is hashed by its offset from
// it, so address-space randomisation does not change which inputs join the corpus, and a run
// with a given seed takes the same inputs every time.
extern "C" const char __executable_start;  // NOLINT(bugprone-reserved-identifier): the linker's name

extern "C" void __sanitizer_cov_trace_pc() {  // NOLINT(bugprone-reserved-identifier): what the coverage calls
    if (!recording) return;
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                    reinterpret_cast<std::uintptr_t>(&__executable_start);
    const std::uintptr_t here = (pc ^ (pc >> 16)) & (map_size - 1);
    edges[here ^ previous] = 1;
    previous = here >> 1;
}

namespace {

struct Options {
    long runs = 1000;
    long seconds = 0;
    unsigned seed = 1;
    std::size_t max_len = std::size_t{64} * 1024;
    long timeout = 20;  // seconds one input may run
    std::filesystem::path corpus;
    std::vector<std::filesystem::path> seeds;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs one input; true when it reached an edge never seen before.
bool run(const std::string& input) {
    edges.fill(0);
    previous = 0;
    {
        std::lock_guard lock(current_mutex);
        current = &input;
        current_started = steady_ns();
    }
    recording = true;
    fuzz_one(input);
    recording = false;
    {
        std::lock_guard lock(current_mutex);
        current = nullptr;
        current_started = 0;
    }
    bool fresh = false;
    for (std::size_t i = 0; i < map_size; ++i) {
        if (edges[i] != 0 && seen[i] == 0) {
            seen[i] = 1;
            fresh = true;
        }
    }
    return fresh;
}

// Tokens every reader here cares about; a mutation may insert one.
constexpr std::array<std::string_view, 24> dictionary{
    "<",    ">",     "</",   "/>",      "=\"",     "\"",    "{",     "}",        "[",    "]",   ":",       ",",
    "1e308", "-1", "9999999999999999", "\\u0000", "\xF4\x90\x80\x80", "&amp;", "<![CDATA[", "url(", "href", "\\",
    "null", "0"};

std::string mutate(std::string input, const std::vector<std::string>& corpus, std::mt19937_64& rng,
                   std::size_t max_len) {
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int step = 0; step < steps; ++step) {
        switch (rng() % 8) {
            case 0:  // flip a bit
                if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1:  // set a byte
                if (!input.empty()) input[pick(input.size())] = static_cast<char>(rng());
                break;
            case 2:  // insert a byte
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                             static_cast<char>(rng()));
                break;
            case 3:  // erase a run
                if (!input.empty()) {
                    const std::size_t at = pick(input.size());
                    input.erase(at, 1 + pick(std::min<std::size_t>(16, input.size() - at)));
                }
                break;
            case 4:  // duplicate a run
                if (!input.empty()) {
                    const std::size_t at = pick(input.size());
                    const std::size_t len = 1 + pick(std::min<std::size_t>(64, input.size() - at));
                    input.insert(pick(input.size() + 1), input.substr(at, len));
                }
                break;
            case 5:  // a dictionary token
                input.insert(pick(input.size() + 1), dictionary[pick(dictionary.size())]);
                break;
            case 6:  // splice with another corpus entry
                if (!corpus.empty()) {
                    const std::string& other = corpus[pick(corpus.size())];
                    const std::size_t cut = pick(input.size() + 1);
                    input = input.substr(0, cut) + other.substr(pick(other.size() + 1));
                }
                break;
            default:  // change a digit run to a far-off number
                for (std::size_t i = pick(input.size()); i < input.size(); ++i) {
                    if (input[i] >= '0' && input[i] <= '9') {
                        input.insert(i, std::to_string(rng()));
                        break;
                    }
                }
                break;
        }
    }
    if (input.size() > max_len) input.resize(max_len);
    return input;
}

// The number after a flag into `target`; false, said on stderr, when the text is not a whole
// number of the target's type (a typo must not run zero inputs and pass).
template <class T>
bool read_number(std::string_view flag, const char* text, T& target) {
    const char* end = text + std::strlen(text);
    T value{};
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc{} || stop != end || stop == text) {
        std::fprintf(stderr, "fuzz: %.*s takes a whole number, not \"%s\"\n", static_cast<int>(flag.size()),
                     flag.data(), text);
        return false;
    }
    target = value;
    return true;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::string_view name) -> const char* {
            return arg.starts_with(name) ? argv[i] + name.size() : nullptr;
        };
        bool good = true;
        if (const char* v = value("-runs=")) good = read_number("-runs=", v, options.runs);
        else if (const char* v = value("-seconds=")) good = read_number("-seconds=", v, options.seconds);
        else if (const char* v = value("-seed=")) good = read_number("-seed=", v, options.seed);
        else if (const char* v = value("-max_len=")) good = read_number("-max_len=", v, options.max_len);
        else if (const char* v = value("-timeout=")) good = read_number("-timeout=", v, options.timeout);
        else if (const char* v = value("-corpus=")) options.corpus = v;
        else options.seeds.emplace_back(arg);
        if (!good) return std::nullopt;
    }
    return options;
}

// Ends the run when one input takes longer than `limit`, after writing it as timeout-<hash>.
std::jthread start_watchdog(std::chrono::seconds limit) {
    return std::jthread([limit](const std::stop_token& stop) {
        std::mutex mutex;
        std::condition_variable_any tick;
        const auto period = std::min<std::chrono::milliseconds>(limit / 4 + std::chrono::milliseconds(1),
                                                                  std::chrono::milliseconds(250));
        std::unique_lock sleeping(mutex);
        while (!tick.wait_for(sleeping, stop, period, [] { return false; }) && !stop.stop_requested()) {
            std::lock_guard lock(current_mutex);
            const std::int64_t started = current_started;
            if (started == 0 || steady_ns() - started <= std::chrono::nanoseconds(limit).count()) continue;
            std::fprintf(stderr, "fuzz: an input ran past %lld s\n", static_cast<long long>(limit.count()));
            save_current("timeout-");
            std::_Exit(70);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> parsed = parse_options(argc, argv);
    if (!parsed) return 2;
    const Options& options = *parsed;
    if (!options.corpus.empty()) {
        std::filesystem::create_directories(options.corpus);
        const std::string dir = options.corpus.string();
        if (dir.size() >= crash_dir.size()) {
            std::fprintf(stderr, "fuzz: corpus path too long\n");
            return 2;
        }
        std::memcpy(crash_dir.data(), dir.c_str(), dir.size() + 1);
    }
    __sanitizer_set_death_callback(on_sanitizer_death);
    // The sanitizers keep the faults they report on (SIGSEGV, SIGBUS, SIGFPE).
    for (const int signal : {SIGILL, SIGABRT, SIGTRAP}) std::signal(signal, on_fatal_signal);
    const std::jthread watchdog = start_watchdog(std::chrono::seconds(options.timeout > 0 ? options.timeout : 20));

    std::vector<std::string> corpus;
    auto add_path = [&](const std::filesystem::path& path) {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
                if (entry.is_regular_file() && !entry.path().filename().string().starts_with("crash-") &&
                    !entry.path().filename().string().starts_with("timeout-"))
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const auto& file : files) corpus.push_back(read_file(file));
        } else if (std::filesystem::is_regular_file(path, ec)) {
            corpus.push_back(read_file(path));
        } else {
            std::fprintf(stderr, "fuzz: no seed at %s\n", path.c_str());
        }
    };
    for (const auto& path : options.seeds) add_path(path);
    if (!options.corpus.empty()) add_path(options.corpus);
    if (corpus.empty()) corpus.emplace_back();

    const auto start = std::chrono::steady_clock::now();
    const std::size_t seeds = corpus.size();
    for (std::size_t i = 0; i < seeds; ++i) run(corpus[i]);

    std::mt19937_64 rng(options.seed);
    long done = 0;
    std::size_t saved = 0;
    for (;; ++done) {
        if (options.seconds > 0) {
            if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(options.seconds)) break;
        } else if (done >= options.runs) {
            break;
        }
        std::string input = mutate(corpus[rng() % corpus.size()], corpus, rng, options.max_len);
        if (run(input)) {
            if (!options.corpus.empty()) {
                std::ofstream(options.corpus / std::to_string(std::hash<std::string>{}(input)), std::ios::binary)
                    << input;
                ++saved;
            }
            corpus.push_back(std::move(input));
        }
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t edges_seen = 0;
    for (auto bit : seen) edges_seen += bit;
    std::fprintf(stderr, "fuzz: %zu seeds, %ld inputs in %.1f s (%.0f/s), corpus %zu (+%zu saved), edges %zu\n",
                 seeds, done, elapsed, elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0, corpus.size(), saved,
                 edges_seen);
    return 0;
}
