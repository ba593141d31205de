#include "backup/attachment_feed.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/files.hpp"

namespace fakton::backup {

namespace fs = std::filesystem;

namespace {

// Names gathered before an idle thread is woken.
constexpr std::size_t kWakeNames = 32;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

FeedFile failed(FeedFile file, std::string error) {
    file.state = FeedFile::State::failed;
    file.error = std::move(error);
    return file;
}

// The file of one record, opened as the export opens it: straight away, since a file that is
// not there fails the open as it would fail a stat.
FeedFile read_file(commands::files::AttachmentPaths& paths, const fs::path& folder, const std::string& name) {
    FeedFile file;
    // The joined name is made only for the warning of a missing file.
    const auto missing = [&] {
        file.joined = folder / name;
        return std::move(file);
    };
    auto path = paths.resolve(name);
    if (!path) return missing();
    file.fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return missing();
        return failed(std::move(file),
                      fmt::format("Nie udało się otworzyć załącznika '{}': {}", name, system_text(error)));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return failed(std::move(file), system_text(errno));
    if (!S_ISREG(info.st_mode))
        return failed(std::move(file),
                      fmt::format("Nie udało się otworzyć załącznika '{}': {}", name, system_text(EISDIR)));
    file.size = static_cast<std::uint64_t>(info.st_size);
    file.state = FeedFile::State::open;
    if (file.size > AttachmentFeed::kWhole) return file;
    const auto changed = [&](std::string_view cause) {
        return failed(std::move(file), fmt::format("Nie udało się dodać załącznika '{}' do archiwum: {}", name, cause));
    };
    // One byte more than owed shows a file that grew meanwhile.
    file.bytes.resize(static_cast<std::size_t>(file.size) + 1);
    std::size_t got = 0;
    while (got < file.bytes.size()) {
        const ssize_t n = ::read(file.fd, file.bytes.data() + got, file.bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return changed(system_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != file.size) return changed("plik zmienił rozmiar w trakcie kopiowania");
    file.bytes.resize(got);
    ::close(std::exchange(file.fd, -1));
    file.state = FeedFile::State::whole;
    return file;
}

}  // namespace

FeedFile::FeedFile(FeedFile&& other) noexcept
    : state(other.state),
      name(std::move(other.name)),
      joined(std::move(other.joined)),
      error(std::move(other.error)),
      bytes(std::move(other.bytes)),
      fd(std::exchange(other.fd, -1)),
      size(other.size) {}

FeedFile& FeedFile::operator=(FeedFile&& other) noexcept {
    if (this == &other) return *this;
    if (fd >= 0) ::close(fd);
    state = other.state;
    name = std::move(other.name);
    joined = std::move(other.joined);
    error = std::move(other.error);
    bytes = std::move(other.bytes);
    fd = std::exchange(other.fd, -1);
    size = other.size;
    return *this;
}

FeedFile::~FeedFile() {
    if (fd >= 0) ::close(fd);
}

struct AttachmentFeed::State {
    FindFolder find_folder;
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::string> names;  // added, not read yet
    std::deque<FeedFile> ready;     // read, not taken yet
    std::vector<FeedFile> spent;    // taken and done with, to be freed here
    std::optional<util::Result<fs::path>> folder;
    std::uint64_t ahead_bytes = 0;
    std::size_t ahead_open = 0;
    std::size_t added = 0;  // names ever added
    std::size_t taken = 0;  // files ever taken
    bool closed = false;
    bool taking = false;  // take() waits for files
    bool idle = false;  // the thread waits (for names or for room)

    [[nodiscard]] bool at_limit() const { return ahead_bytes >= kAhead || ahead_open >= kOpenAhead; }
    [[nodiscard]] bool ended() const { return closed && taken == added; }
    // What a waiting take() waits for: a few files, or all there will be for now.
    [[nodiscard]] bool worth_taking() const {
        if (ready.empty()) return ended();
        return ready.size() >= kWakeNames || names.empty() || at_limit();
    }
    // Last: stopped and joined before the rest goes.
    std::jthread thread;

    void run(const std::stop_token& stop) {
        auto found = find_folder();
        std::optional<commands::files::AttachmentPaths> paths;
        if (found) paths.emplace(*found);
        {
            const std::lock_guard lock(mutex);
            folder = found;
        }
        changed.notify_all();
        for (;;) {
            std::string name;
            std::vector<FeedFile> done;
            {
                std::unique_lock lock(mutex);
                done.swap(spent);
                idle = true;
                const bool go = changed.wait(lock, stop, [this] {
                    return names.empty() ? closed : ahead_bytes < kAhead && ahead_open < kOpenAhead;
                });
                idle = false;
                if (!go || names.empty()) return;
                name = std::move(names.front());
                names.pop_front();
            }
            // Memory this thread allocated goes back to its own cache, not through the
            // allocator's shared lock.
            done.clear();
            // Without a folder the export ends before it takes any file.
            FeedFile file = paths ? read_file(*paths, *found, name) : FeedFile{};
            file.name = std::move(name);
            bool wake = true;
            {
                const std::lock_guard lock(mutex);
                ahead_bytes += file.bytes.size();
                if (file.state == FeedFile::State::open) ++ahead_open;
                ready.push_back(std::move(file));
                // A waiting take() is woken for a few files at once (a wake is a system call).
                if (taking) wake = worth_taking();
            }
            if (wake) changed.notify_all();
        }
    }
};

AttachmentFeed::AttachmentFeed(FindFolder find_folder) : state_(std::make_unique<State>()) {
    state_->find_folder = std::move(find_folder);
}

AttachmentFeed::~AttachmentFeed() = default;

void AttachmentFeed::add(std::string filename) {
    bool wake = false;
    {
        const std::lock_guard lock(state_->mutex);
        state_->names.push_back(std::move(filename));
        ++state_->added;
        if (!state_->thread.joinable())
            state_->thread = std::jthread([state = state_.get()](const std::stop_token& stop) { state->run(stop); });
        // An idle thread is woken for a few names at once rather than for each (a wake is a
        // system call, dearer than reading a short file); close() and next() wake it for the rest.
        wake = state_->idle && state_->names.size() == kWakeNames;
    }
    if (wake) state_->changed.notify_all();
}

void AttachmentFeed::close() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->changed.notify_all();
}

util::Result<fs::path> AttachmentFeed::folder() {
    std::unique_lock lock(state_->mutex);
    if (!state_->thread.joinable()) return state_->find_folder();
    state_->changed.wait(lock, [this] { return state_->folder.has_value(); });
    return *state_->folder;  // NOLINT(bugprone-unchecked-optional-access): the wait returns once it is set
}

FeedFile AttachmentFeed::next() {
    FeedFile file;
    {
        std::unique_lock lock(state_->mutex);
        // Names added since the thread last woke wait for it.
        if (state_->ready.empty() && state_->idle) state_->changed.notify_all();
        state_->changed.wait(lock, [this] { return !state_->ready.empty(); });
        file = std::move(state_->ready.front());
        state_->ready.pop_front();
        ++state_->taken;
        state_->ahead_bytes -= file.bytes.size();
        if (file.state == FeedFile::State::open) --state_->ahead_open;
    }
    state_->changed.notify_all();
    return file;
}

std::optional<FeedFile> AttachmentFeed::take() {
    FeedFile file;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->ready.empty()) {
            if (state_->ended()) return std::nullopt;
            // Names added since the thread last woke wait for it.
            if (state_->idle) state_->changed.notify_all();
            state_->taking = true;
            state_->changed.wait(lock, [this] { return state_->worth_taking(); });
            state_->taking = false;
            if (state_->ready.empty()) return std::nullopt;
        }
        file = std::move(state_->ready.front());
        state_->ready.pop_front();
        ++state_->taken;
        state_->ahead_bytes -= file.bytes.size();
        if (file.state == FeedFile::State::open) --state_->ahead_open;
        // The thread waits for room only with names left.
        if (!state_->idle || state_->names.empty()) return file;
    }
    state_->changed.notify_all();
    return file;
}

void AttachmentFeed::give_back(FeedFile file) {
    const std::lock_guard lock(state_->mutex);
    state_->spent.push_back(std::move(file));
}

}  // namespace fakton::backup
