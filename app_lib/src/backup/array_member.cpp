#include "backup/array_member.hpp"

#include <malloc.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backup/backup_archive.hpp"
#include "backup/text_sizes.hpp"
#include "util/text_util.hpp"

namespace fakton::backup {

namespace {

constexpr unsigned kMaxWorkers = 3;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// How many elements wait for or are in the workers at most, for each worker: tiny elements
// (a record of a few fields) take a worker a microsecond or two, so that only many of them at
// once keep the workers from waiting on the reading thread and it on them, each wake-up
// costing more than the reading of an element. What they take stays within `kInFlightCost`.
constexpr std::size_t kInFlightPerWorker = 256;
// What the elements waiting for or in the workers take to read (`parse_cost`: a text of many
// small values takes far more than its bytes), so that several costly ones are never read
// at once. An element that costs `kAloneCost` or more is read alone, once those before are
// taken: the memory its reading takes is bounded by the costliest element, not by how many
// arrive together.
constexpr std::size_t kInFlightCost = std::size_t{24} << 20;
constexpr std::size_t kAloneCost = std::size_t{8} << 20;
// An element whose reading cost this much or more gives its memory back at once: those read
// alone. What the workers' elements took stays for the next ones, within what is in flight.
constexpr std::size_t kReleaseCost = kAloneCost;
// What the end of a thread's pool may keep once freed (`bound_freed_memory`).
constexpr int kTrimBytes = 1 << 20;
// Below this much text the nodes of a document are too few for their growth to matter.
constexpr std::size_t kCountedBytes = std::size_t{64} << 10;

}  // namespace

// Elements waiting for a worker or for the reading thread, in the array's order.
struct ArrayMember::Job {
    std::string text;
    // A costly element's text once it is put ahead where the records' texts go (`text` then empty).
    std::optional<SpoolView> ahead;
    std::size_t cost = 0;  // `parse_cost` of the text
    std::uint64_t line = 1;
    std::uint64_t column = 0;
    bool utf8 = true;
    util::Result<std::unique_ptr<Parsed>> parsed;
    bool done = false;

    [[nodiscard]] std::string_view element() const { return ahead ? ahead->text() : std::string_view(text); }
};

struct ArrayMember::Workers {
    using Job = ArrayMember::Job;

    explicit Workers(const ArrayMember& reader)
        : reader(reader), threads(std::clamp(std::thread::hardware_concurrency(), 2U, kMaxWorkers + 1) - 1),
          max_in_flight(kInFlightPerWorker * threads) {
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
        const std::string_view text = job.element();
        job.utf8 = util::text_util::is_valid_utf8(text);
        if (job.utf8) {
            if (auto sizes = check_text_sizes(text); !sizes)
                job.parsed = std::unexpected(std::move(sizes.error()));
            else
                job.parsed = reader.parse(text, TextRelease{job.ahead ? &*job.ahead : nullptr});
        }
        release_after(job.cost);
    }

    // Elements go to the workers a few at a time, so that waking them costs little per element.
    void submit(std::unique_ptr<Job> job) {
        batch.push_back(job.get());
        batch_bytes += job->text.size();
        pending_cost += job->cost;
        pending.push_back(std::move(job));
        if (batch.size() >= max_in_flight / 4 || batch_bytes >= kBatchBytes) flush();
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
        pending_cost -= job->cost;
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
    std::size_t pending_cost = 0;  // of the elements in `pending`
};

void release_after(std::size_t cost) {
    if (cost >= kReleaseCost) give_back_memory();
}

void give_back_memory() { (void)::malloc_trim(0); }

void bound_freed_memory() {
    static std::once_flag once;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's mallopt takes every arena's lock itself
    std::call_once(once, [] { (void)::mallopt(M_TRIM_THRESHOLD, kTrimBytes); });
}

std::size_t expected_values(std::string_view text) {
    // Every value but the first follows a comma or an opening bracket: one node more than
    // counted, which must not find the room made full and double it.
    return text.size() >= kCountedBytes ? count_json_values(text) + 1 : 0;
}

ArrayMember::ArrayMember(std::string_view member, std::string_view invalid) : member_(member), invalid_(invalid) {}

ArrayMember::~ArrayMember() = default;

void ArrayMember::stop_workers() { workers_.reset(); }

void ArrayMember::take(bool all) {
    if (!workers_) return;
    for (;;) {
        const bool over =
            workers_->pending.size() > workers_->max_in_flight || workers_->pending_cost > kInFlightCost;
        auto job = workers_->next(all || over);
        if (!job) return;
        settle(*job);
        // The record and its text are gone with the job: what reading it took goes back.
        const std::size_t cost = job->cost;
        job.reset();
        release_after(cost);
    }
}

void ArrayMember::settle(Job& job) {
    if (state_ == State::stopped) return;
    if (!job.utf8) {
        read_error_ = fmt::format("Błąd odczytu '{}': zawartość nie jest poprawnym tekstem UTF-8", member_);
        state_ = State::stopped;
        return;
    }
    if (!job.parsed) return stop(placed(std::move(job.parsed.error()), job.line, job.column));
    if (auto kept = accept(std::move(*job.parsed), job.element()); !kept) stop(std::move(kept.error()));
}

void ArrayMember::begin() { start({}, false); }

void ArrayMember::begin_within(TextPosition at) { start(at, true); }

void ArrayMember::drop() {
    start({}, false);
    seen_ = false;
    state_ = State::after;
}

void ArrayMember::start(TextPosition at, bool within) {
    // What an earlier member of the name still has in flight is dropped.
    state_ = State::stopped;
    take(true);
    seen_ = true;
    state_ = State::before;
    within_ = within;
    element_.clear();
    whole_.clear();
    at_ = at;
    read_error_.reset();
    parse_error_.reset();
    reset();
}

void ArrayMember::stop(std::string error) {
    if (!parse_error_ && !read_error_) parse_error_ = fmt::format("{}: {}", invalid_, error);
    state_ = State::stopped;
    element_.clear();
    whole_.clear();
    whole_.shrink_to_fit();
}

void ArrayMember::too_large(std::uint64_t line, std::uint64_t column) {
    take(true);
    stop(record_too_large(line, column));
}

void ArrayMember::syntax(std::string_view what) {
    // A fault of an element before it comes first.
    const TextPosition at = at_;
    take(true);
    stop(fmt::format("{} at line {} column {}", what, at.line, at.column));
}

void ArrayMember::write(std::string_view bytes) { (void)feed(bytes); }

std::size_t ArrayMember::write_within(std::string_view bytes) { return feed(bytes); }

std::size_t ArrayMember::feed(std::string_view bytes) {
    if (state_ == State::stopped) return bytes.size();
    if (state_ == State::whole) {
        whole_ += bytes;
        if (whole_.size() > kMaxRecordBytes) too_large(1, 1);
        return bytes.size();
    }
    for (std::size_t i = 0; i < bytes.size() && state_ != State::stopped; ++i) {
        const char c = bytes[i];
        at_.step(c);
        switch (state_) {
            case State::before:
                if (is_json_blank(c)) break;
                if (c == '[') {
                    state_ = State::open;
                    break;
                }
                // No array: the whole member's reader names what it is.
                state_ = State::whole;
                whole_ = whole_from(at_, bytes.substr(i));
                if (whole_.size() > kMaxRecordBytes) too_large(1, 1);
                return bytes.size();
            case State::open:
            case State::next:
                if (is_json_blank(c)) break;
                if (c == ']' && state_ == State::open) {
                    state_ = State::after;
                    if (within_) return i + 1;
                    break;
                }
                if (c == ']' || c == ',') {
                    syntax("syntax error: expected a value");
                    break;
                }
                state_ = State::element;
                element_at_ = {at_.line, at_.column - 1};
                element_.start(c);
                break;
            case State::element:
                if (element_.take(bytes, i, ']', at_)) {
                    if (element_.too_large()) too_large(element_at_.line, element_at_.column + 1);
                    break;
                }
                if (element_.cut_short()) {
                    // The element's own reading names the fault; this stands in should it not.
                    finish_element();
                    if (state_ != State::stopped) syntax("syntax error: unexpected '\"'");
                    break;
                }
                finish_element();
                if (state_ == State::stopped) break;
                state_ = c == ',' ? State::next : State::after;
                if (state_ == State::after && within_) return i + 1;
                break;
            case State::after:
                if (!is_json_blank(c)) syntax("trailing characters");
                break;
            case State::whole:
            case State::stopped:
                break;
        }
    }
    return bytes.size();
}

bool ArrayMember::valid_text(std::string_view text) {
    if (util::text_util::is_valid_utf8(text)) return true;
    read_error_ = fmt::format("Błąd odczytu '{}': zawartość nie jest poprawnym tekstem UTF-8", member_);
    state_ = State::stopped;
    return false;
}

void ArrayMember::end() {
    if (state_ == State::whole) {
        const std::string text = std::move(whole_);
        whole_.clear();
        if (!valid_text(text)) return;
        // Each value of a text read whole takes several hundred bytes of memory.
        if (count_json_values(text) > kMaxRecordValues) return stop(record_too_large(1, 1));
        if (auto sizes = check_text_sizes(text); !sizes) return stop(sizes.error());
        if (auto all = whole(text); !all) return stop(all.error());
        state_ = State::after;
        return;
    }
    take(true);
    // The reading is over: the workers' threads, and the memory each thread's pool keeps, go.
    workers_.reset();
    if (state_ == State::stopped || state_ == State::after) return;
    // Cut short inside an element: a fault in what was read of it comes before the end.
    if (state_ == State::element) {
        const std::string text = element_.finish();
        if (!valid_text(text)) return;
        if (auto fault = fault_before_end(text, element_at_.line, element_at_.column)) return stop(std::move(*fault));
    }
    syntax("syntax error: unexpected end of input");
}

void ArrayMember::finish_element() {
    if (!workers_) workers_ = std::make_unique<Workers>(*this);
    auto job = std::make_unique<Workers::Job>();
    const std::size_t values = element_.values();
    job->text = element_.finish();
    job->cost = parse_cost(job->text.size(), values);
    job->line = element_at_.line;
    job->column = element_at_.column;
    if (job->cost >= kAloneCost) {
        // A costly element is read here, once those before are taken: the memory its reading
        // takes then comes from this thread's pool alone, whichever worker would have had it.
        // Its text waits where the records' texts go, read there in place, so that it is not
        // held in memory beside the document and the record made from it.
        take(true);
        if (state_ == State::stopped) return;
        auto ahead = put_ahead(job->text);
        if (!ahead) return stop(std::move(ahead.error()));
        if (*ahead) {
            job->ahead = std::move(**ahead);
            std::string().swap(job->text);
        }
        workers_->run(*job);
        settle(*job);
        const std::size_t cost = job->cost;
        job.reset();
        release_after(cost);
        return;
    }
    workers_->submit(std::move(job));
    take(false);
}

}  // namespace fakton::backup
