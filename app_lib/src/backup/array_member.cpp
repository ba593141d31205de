#include "backup/array_member.hpp"

#include <malloc.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/backup_archive.hpp"
#include "backup/text_sizes.hpp"
#include "util/text_util.hpp"

namespace fakton::backup {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A fault's position made to count from the start of the member, not of the element that
// starts at (`line`, `column`). Record readers end their texts " at line L column C"; the JSON
// library words a syntax fault "parse error at line L, column C: …".
std::string placed(std::string error, std::uint64_t line, std::uint64_t column) {
    constexpr std::string_view kLine = " at line ";
    const std::size_t at = error.rfind(kLine);
    if (at == std::string::npos) return error;
    const char* const begin = error.data();
    const char* const end = begin + error.size();
    std::uint64_t l = 0;
    const auto [line_end, line_ok] = std::from_chars(begin + at + kLine.size(), end, l);
    if (line_ok != std::errc()) return error;
    std::string_view rest(line_end, static_cast<std::size_t>(end - line_end));
    const std::string_view separator = rest.starts_with(", column ") ? ", column " : " column ";
    if (!rest.starts_with(separator)) return error;
    const char* const column_begin = line_end + separator.size();
    std::uint64_t c = 0;
    const auto [column_end, column_ok] = std::from_chars(column_begin, end, c);
    if (column_ok != std::errc()) return error;
    // The record readers' form ends there; the library's goes on after a colon.
    if (separator == " column " ? column_end != end : !std::string_view(column_end, end).starts_with(':'))
        return error;
    if (l == 1) c += column;
    return fmt::format("{}{}{}{}{}{}", std::string_view(begin, begin + at), kLine, line + l - 1, separator, c,
                       std::string_view(column_end, end));
}

constexpr unsigned kMaxWorkers = 3;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// Element text waiting for or in the workers: a large element is parsed alone, so the memory
// its reading takes is bounded by the largest element, not by how many arrive together.
constexpr std::size_t kInFlightBytes = std::size_t{4} << 20;
// An element whose reading took this much text or more gives its memory back at once.
constexpr std::size_t kReleaseBytes = std::size_t{1} << 20;

using Stops = std::array<bool, 256>;

constexpr Stops stops_at(std::string_view bytes) {
    Stops out{};
    for (const char c : bytes) out[static_cast<unsigned char>(c)] = true;
    return out;
}

// Inside a string only a quote or an escape matters to the cutting; outside, the brackets,
// quotes and commas.
constexpr Stops kStringStops = stops_at("\"\\");
constexpr Stops kValueStops = stops_at("\"{}[],");

}  // namespace

// Elements waiting for a worker or for the reading thread, in the array's order.
struct ArrayMember::Job {
    std::string text;
    std::uint64_t line = 1;
    std::uint64_t column = 0;
    bool utf8 = true;
    util::Result<std::unique_ptr<Parsed>> parsed;
    bool done = false;
};

struct ArrayMember::Workers {
    using Job = ArrayMember::Job;

    explicit Workers(const ArrayMember& reader)
        : reader(reader), threads(std::clamp(std::thread::hardware_concurrency(), 2U, kMaxWorkers + 1) - 1),
          max_in_flight(std::size_t{4} * threads) {
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { work(); });
    }
    ~Workers() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : pool) t.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping) return;
            Job* job = queue.front();
            queue.pop_front();
            lock.unlock();
            run(*job);
            lock.lock();
            job->done = true;
            if (job == awaited) finished.notify_one();
        }
    }

    void run(Job& job) const {
        job.utf8 = util::text_util::is_valid_utf8(job.text);
        if (job.utf8) {
            if (auto sizes = check_text_sizes(job.text); !sizes)
                job.parsed = std::unexpected(std::move(sizes.error()));
            else
                job.parsed = reader.parse(job.text);
        }
        release_after(job.text.size());
    }

    // Elements go to the workers a few at a time, so that waking them costs little per element.
    void submit(std::unique_ptr<Job> job) {
        batch.push_back(job.get());
        batch_bytes += job->text.size();
        pending_bytes += job->text.size();
        pending.push_back(std::move(job));
        if (batch.size() >= max_in_flight / 2 || batch_bytes >= kBatchBytes) flush();
    }

    void flush() {
        if (batch.empty()) return;
        {
            const std::lock_guard lock(mutex);
            queue.insert(queue.end(), batch.begin(), batch.end());
        }
        if (batch.size() >= threads)
            wake.notify_all();
        else
            for (std::size_t i = 0; i < batch.size(); ++i) wake.notify_one();
        batch.clear();
        batch_bytes = 0;
    }

    // The first job once it is done; null when there is none, or when it is not done and
    // `wait` is false.
    std::unique_ptr<Job> next(bool wait) {
        if (pending.empty()) return nullptr;
        if (wait) flush();
        std::unique_lock lock(mutex);
        if (!pending.front()->done && !wait) return nullptr;
        awaited = pending.front().get();
        finished.wait(lock, [this] { return pending.front()->done; });
        awaited = nullptr;
        lock.unlock();
        auto job = std::move(pending.front());
        pending.pop_front();
        pending_bytes -= job->text.size();
        return job;
    }

    const ArrayMember& reader;
    unsigned threads;
    std::size_t max_in_flight;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<Job*> queue;
    const Job* awaited = nullptr;  // the job the reading thread waits for
    bool stopping = false;
    std::vector<std::thread> pool;
    std::deque<std::unique_ptr<Job>> pending;  // the reading thread's alone, as are the next two
    std::vector<Job*> batch;                   // submitted, not yet handed to the workers
    std::size_t batch_bytes = 0;
    std::size_t pending_bytes = 0;  // of the elements in `pending`
};

void release_after(std::size_t text_size) {
    if (text_size >= kReleaseBytes) (void)::malloc_trim(0);
}

ArrayMember::ArrayMember(std::string_view member, std::string_view invalid) : member_(member), invalid_(invalid) {}

ArrayMember::~ArrayMember() = default;

void ArrayMember::stop_workers() { workers_.reset(); }

void ArrayMember::take(bool all) {
    if (!workers_) return;
    for (;;) {
        const bool over =
            workers_->pending.size() > workers_->max_in_flight || workers_->pending_bytes > kInFlightBytes;
        auto job = workers_->next(all || over);
        if (!job) return;
        settle(*job);
    }
}

void ArrayMember::settle(Job& job) {
    if (state_ == State::stopped) return;
    if (!job.utf8) {
        read_error_ = fmt::format("Błąd odczytu '{}': stream did not contain valid UTF-8", member_);
        state_ = State::stopped;
        return;
    }
    if (!job.parsed) return stop(placed(std::move(job.parsed.error()), job.line, job.column));
    if (auto kept = accept(std::move(*job.parsed), job.text); !kept) stop(std::move(kept.error()));
}

void ArrayMember::begin() {
    // What an earlier member of the name still has in flight is dropped.
    state_ = State::stopped;
    take(true);
    seen_ = true;
    state_ = State::before;
    element_.clear();
    depth_ = 0;
    in_string_ = escaped_ = false;
    line_ = 1;
    column_ = 0;
    read_error_.reset();
    parse_error_.reset();
    reset();
}

void ArrayMember::stop(std::string error) {
    if (!parse_error_ && !read_error_) parse_error_ = fmt::format("{}: {}", invalid_, error);
    state_ = State::stopped;
    element_.clear();
    element_.shrink_to_fit();
}

void ArrayMember::too_large(std::uint64_t line, std::uint64_t column) {
    take(true);
    stop(fmt::format("zapis od wiersza {}, kolumny {} ma ponad {} bajtów albo {} wartości, a kopia zapisana przez "
                     "aplikację nie ma większych",
                     line, column, kMaxRecordBytes, kMaxRecordValues));
}

void ArrayMember::syntax(std::string_view what) {
    // A fault of an element before it comes first.
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    take(true);
    stop(fmt::format("{} at line {} column {}", what, line, column));
}

void ArrayMember::start_element(char c) {
    state_ = State::element;
    element_.clear();
    element_line_ = line_;
    element_column_ = column_ - 1;
    depth_ = 0;
    in_string_ = escaped_ = false;
    element_ += c;
    values_ = 0;
    if (c == '"') in_string_ = true;
    if (c == '{' || c == '[') {
        ++depth_;
        ++values_;
    }
}

void ArrayMember::take_run(std::string_view bytes, std::size_t& i, const std::array<bool, 256>& stops) {
    std::size_t to = i + 1;
    while (to < bytes.size() && !stops[static_cast<unsigned char>(bytes[to])]) ++to;
    const std::string_view run = bytes.substr(i + 1, to - i - 1);
    element_.append(run);
    const std::size_t last_line = run.rfind('\n');
    if (last_line == std::string_view::npos) {
        column_ += run.size();
    } else {
        line_ += static_cast<std::uint64_t>(std::count(run.begin(), run.end(), '\n'));
        column_ = run.size() - last_line - 1;
    }
    i = to - 1;
}

void ArrayMember::write(std::string_view bytes) {
    if (state_ == State::stopped) return;
    if (state_ == State::whole) {
        element_ += bytes;
        if (element_.size() > kMaxRecordBytes) too_large(1, 1);
        return;
    }
    for (std::size_t i = 0; i < bytes.size() && state_ != State::stopped; ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        switch (state_) {
            case State::before:
                if (is_space(c)) break;
                if (c == '[') {
                    state_ = State::open;
                    break;
                }
                // No array: the whole member's reader names what it is.
                state_ = State::whole;
                element_.assign(bytes);
                if (element_.size() > kMaxRecordBytes) too_large(1, 1);
                return;
            case State::open:
            case State::next:
                if (is_space(c)) break;
                if (c == ']' && state_ == State::open) {
                    state_ = State::after;
                    break;
                }
                if (c == ']' || c == ',') {
                    syntax("syntax error: expected a value");
                    break;
                }
                start_element(c);
                break;
            case State::element: {
                if (in_string_) {
                    if (escaped_)
                        escaped_ = false;
                    else if (c == '\\')
                        escaped_ = true;
                    else if (c == '"')
                        in_string_ = false;
                    element_ += c;
                    if (!escaped_) take_run(bytes, i, in_string_ ? kStringStops : kValueStops);
                    if (element_.size() > kMaxRecordBytes || values_ > kMaxRecordValues)
                        too_large(element_line_, element_column_ + 1);
                    break;
                }
                if (depth_ == 0 && (c == ',' || c == ']')) {
                    finish_element();
                    if (state_ != State::stopped) state_ = c == ',' ? State::next : State::after;
                    break;
                }
                if (c == '"') in_string_ = true;
                if (c == '{' || c == '[') ++depth_;
                if (c == ',' || c == '{' || c == '[') ++values_;
                if ((c == '}' || c == ']') && depth_ > 0) --depth_;
                element_ += c;
                take_run(bytes, i, in_string_ ? kStringStops : kValueStops);
                if (element_.size() > kMaxRecordBytes || values_ > kMaxRecordValues)
                        too_large(element_line_, element_column_ + 1);
                break;
            }
            case State::after:
                if (!is_space(c)) syntax("trailing characters");
                break;
            case State::whole:
            case State::stopped:
                break;
        }
    }
}

bool ArrayMember::valid_text(std::string_view text) {
    if (util::text_util::is_valid_utf8(text)) return true;
    read_error_ = fmt::format("Błąd odczytu '{}': stream did not contain valid UTF-8", member_);
    state_ = State::stopped;
    return false;
}

void ArrayMember::end() {
    if (state_ == State::whole) {
        const std::string text = std::move(element_);
        element_.clear();
        if (!valid_text(text)) return;
        if (auto sizes = check_text_sizes(text); !sizes) return stop(sizes.error());
        if (auto all = whole(text); !all) return stop(all.error());
        state_ = State::after;
        return;
    }
    take(true);
    if (state_ == State::stopped || state_ == State::after) return;
    syntax("syntax error: unexpected end of input");
}

void ArrayMember::finish_element() {
    while (!element_.empty() && is_space(element_.back())) element_.pop_back();
    if (!workers_) workers_ = std::make_unique<Workers>(*this);
    auto job = std::make_unique<Workers::Job>();
    job->text = std::move(element_);
    job->line = element_line_;
    job->column = element_column_;
    element_ = std::string();
    if (job->text.size() >= kReleaseBytes) {
        // A large element is read here, once those before are taken: the memory its reading
        // takes then comes from this thread's pool alone, whichever worker would have had it.
        take(true);
        workers_->run(*job);
        settle(*job);
        return;
    }
    workers_->submit(std::move(job));
    take(false);
}

}  // namespace fakton::backup
