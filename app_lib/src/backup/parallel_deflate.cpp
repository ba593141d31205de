/*
 * Compresses a run of bytes in blocks on worker threads and hands the results to the output in
 * their original order. The writing thread fills a block, submit queues it as a job, a worker
 * deflates it, and drain passes finished jobs on from the front of pending while joining their
 * CRCs. The mutex guards the queue, the busy count, the stop flag and each job's done flag; the
 * rest of a job belongs to one thread at a time. A failure sticks until begin starts a new run.
 */
#include "backup/parallel_deflate.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakton::backup {

namespace {

constexpr int kLevel = 6;
// A negative value makes zlib write raw deflate, without header or trailer, which joined blocks
// need.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
constexpr std::size_t kDictionary = std::size_t{32} * 1024;
constexpr unsigned kMaxThreads = 4;

struct Job {
    std::string input;
    std::string dictionary;
    // Uninitialised room for the deflated bytes, kept when the job is used again.
    std::unique_ptr<char[]> output;
    std::size_t room = 0;
    std::size_t produced = 0;
    std::uint32_t crc = 0;
    std::optional<std::string> error;
    std::string label;
    bool done = false;
};

// One worker's deflater, set up once and reset for every block.
class Deflater {
public:
    Deflater() {
        ready_ = deflateInit2(&z_, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
        if (ready_) deflateEnd(&z_);
    }

    void run(Job& job) {
        job.crc = static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(job.input.data()), job.input.size()));
        if (!ready_) {
            job.error = "brak pamięci na kompresję archiwum";
            return;
        }
        // The order matters: the reset drops the previous block's history, and the dictionary must
        // be in place before the first deflate call.
        deflateReset(&z_);
        if (!job.dictionary.empty() &&
            deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(job.dictionary.data()),
                                 static_cast<uInt>(job.dictionary.size())) != Z_OK) {
            job.error = "błąd kompresji archiwum (słownik)";
            return;
        }
        // Room for the worst case and the sync flush's empty stored block.
        const std::size_t bound = deflateBound(&z_, static_cast<uLong>(job.input.size())) + 16;
        // The buffer only grows, so a job used again for blocks of like size allocates nothing.
        if (job.room < bound) {
            job.output.reset(new char[bound]);
            job.room = bound;
        }
        z_.next_in = reinterpret_cast<Bytef*>(job.input.data());
        z_.avail_in = static_cast<uInt>(job.input.size());
        z_.next_out = reinterpret_cast<Bytef*>(job.output.get());
        z_.avail_out = static_cast<uInt>(job.room);
        // The sync flush ends the output on a byte boundary without marking a final block, so the
        // next block's bytes can follow directly.
        const int status = deflate(&z_, Z_SYNC_FLUSH);
        job.produced = job.room - z_.avail_out;
        // Within the bound the flush completes in one call, leaving room unused.
        if (status != Z_OK || z_.avail_in != 0 || z_.avail_out == 0)
            job.error = fmt::format("błąd kompresji archiwum ({})", status);
    }

private:
    z_stream z_{};
    bool ready_ = false;
};

}  // namespace

struct ParallelDeflate::State {
    std::size_t block;
    std::size_t max_in_flight;
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable finished;
    std::deque<Job*> queue;
    std::size_t busy = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    // The producer's side, touched by the thread that writes only.
    Output output;
    std::deque<std::unique_ptr<Job>> pending;
    std::vector<std::unique_ptr<Job>> spare;  // done with, their buffers kept
    std::string current;
    std::string dictionary;  // the last bytes of the run so far
    DeflatedRun run;
    std::optional<std::string> failed;
    std::string label;
    std::string failed_label;
    const std::string* output_label = nullptr;  // while a block is handed to the output

    // At least one byte per block, or write would never advance. With 4 threads up to 9 blocks may
    // be in flight. The threads start in the body, once all the members they use exist.
    State(unsigned threads, std::size_t block_size)
        : block(std::max<std::size_t>(block_size, 1)), max_in_flight(std::size_t{2} * threads + 1) {
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { work_loop(); });
    }

    ~State() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
            // Queued blocks are dropped, while one being deflated is finished before its worker
            // sees the flag. The joins come before the members go, so no worker is left with a
            // freed job.
            queue.clear();
        }
        work.notify_all();
        for (auto& t : workers) t.join();
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void work_loop() {
        Deflater deflater;
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping) return;
            Job* job = queue.front();
            queue.pop_front();
            ++busy;
            // Deflating runs unlocked, or the workers would take turns. The job stays alive
            // meanwhile because pending owns it until done is set.
            lock.unlock();
            deflater.run(*job);
            lock.lock();
            job->done = true;
            --busy;
            finished.notify_all();
        }
    }

    void submit() {
        std::unique_ptr<Job> job;
        if (spare.empty()) {
            job = std::make_unique<Job>();
        } else {
            job = std::move(spare.back());
            spare.pop_back();
            job->input.clear();
            job->error.reset();
            job->done = false;
        }
        // The swap avoids a copy and gives current the cleared buffer of a used job.
        job->input.swap(current);
        // Must come before the update below, or the block would be primed with its own end.
        job->dictionary = dictionary;
        job->label = label;
        // The next block is primed with the end of this one (and of those before, when short).
        if (job->input.size() >= kDictionary) {
            dictionary.assign(job->input, job->input.size() - kDictionary, kDictionary);
        } else {
            dictionary += job->input;
            // Keeps the newest bytes: 20 KiB held plus a 20 KiB block makes 40, so the first 8 are
            // erased.
            if (dictionary.size() > kDictionary) dictionary.erase(0, dictionary.size() - kDictionary);
        }
        current.reserve(block);
        {
            const std::lock_guard lock(mutex);
            queue.push_back(job.get());
        }
        pending.push_back(std::move(job));
        work.notify_one();
    }

    // Hands finished blocks to the output in order: all of them with `all`, otherwise those done
    // and as many more as keep the blocks in flight within bounds.
    util::Result<void> drain(bool all) {
        while (!pending.empty()) {
            Job& job = *pending.front();
            {
                std::unique_lock lock(mutex);
                // With 2 threads the bound is 5: at 5 pending an unfinished front block is left
                // for later, at 6 the writer waits for it. This limits memory when the input comes
                // faster than it is deflated.
                if (!job.done && !all && pending.size() <= max_in_flight) return {};
                finished.wait(lock, [&job] { return job.done; });
            }
            if (job.error) {
                failed_label = job.label;
                return std::unexpected(*job.error);
            }
            output_label = &job.label;
            // Called without the lock, so a slow output does not hold up the workers.
            auto written = output({job.output.get(), job.produced});
            output_label = nullptr;
            if (!written) {
                failed_label = job.label;
                return written;
            }
            run.crc = crc_joined(run.crc, {job.input.size(), job.crc});
            run.length += job.input.size();
            spare.push_back(std::move(pending.front()));
            pending.pop_front();
        }
        return {};
    }

    // Waits out the blocks being deflated and forgets the rest.
    void drop() {
        std::unique_lock lock(mutex);
        queue.clear();
        finished.wait(lock, [this] { return busy == 0; });
        lock.unlock();
        pending.clear();
        current.clear();
        dictionary.clear();
    }

    util::Result<void> fail(std::string why) {
        failed = why;
        return std::unexpected(std::move(why));
    }
};

ParallelDeflate::ParallelDeflate(unsigned threads, std::size_t block)
    : state_(std::make_unique<State>(std::max(threads, 1U), block)) {}

ParallelDeflate::~ParallelDeflate() = default;

unsigned ParallelDeflate::default_threads() {
    // hardware_concurrency may return 0 when the number is unknown, which gives 1 thread; 16 gives
    // 4.
    return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxThreads);
}

void ParallelDeflate::begin(Output output) {
    state_->drop();
    state_->output = std::move(output);
    state_->run = {};
    state_->failed.reset();
    state_->failed_label.clear();
}

// Copied into a block when it is submitted, so a block with bytes from two names carries the one
// set when it filled up.
void ParallelDeflate::label(std::string_view name) { state_->label.assign(name); }

const std::string& ParallelDeflate::failed_label() const { return state_->failed_label; }

const std::string& ParallelDeflate::output_label() const {
    static const std::string none;
    return state_->output_label != nullptr ? *state_->output_label : none;
}

util::Result<void> ParallelDeflate::write(std::string_view bytes) {
    State& s = *state_;
    if (s.failed) return std::unexpected(*s.failed);
    while (!bytes.empty()) {
        // current is always shorter than a block here. With blocks of 8 and 5 bytes held, a write
        // of 10 takes 3, submits, and leaves 7 waiting.
        const std::size_t take = std::min(bytes.size(), s.block - s.current.size());
        s.current.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (s.current.size() == s.block) {
            s.submit();
            if (auto drained = s.drain(false); !drained) return s.fail(drained.error());
        }
    }
    return {};
}

util::Result<void> ParallelDeflate::settle() {
    State& s = *state_;
    if (s.failed) return std::unexpected(*s.failed);
    if (auto drained = s.drain(true); !drained) return s.fail(drained.error());
    return {};
}

util::Result<DeflatedRun> ParallelDeflate::end() {
    State& s = *state_;
    if (s.failed) return std::unexpected(*s.failed);
    // The last block may be short; an empty run submits nothing and returns length 0 and CRC 0.
    if (!s.current.empty()) s.submit();
    if (auto drained = s.drain(true); !drained) return std::unexpected(s.fail(drained.error()).error());
    const DeflatedRun run = s.run;
    // The next run must not refer back to this one, so its first block starts without a
    // dictionary.
    s.dictionary.clear();
    s.run = {};
    return run;
}

std::string_view deflate_stream_end() {
    // A final block of fixed codes holding only its end code: bits 1, 01, 0000000.
    static constexpr char kEnd[] = {0x03, 0x00};
    // The length is given explicitly because the second byte is zero: 3 header bits and 7 code
    // bits make 10, which fill two bytes.
    return {kEnd, sizeof kEnd};
}

std::uint32_t crc_joined(std::uint32_t first, DeflatedRun second) {
    // Needs only the second part's length, not its bytes. Starting from 0, the CRC of nothing, the
    // result is the second CRC itself.
    return static_cast<std::uint32_t>(crc32_combine(first, second.crc, static_cast<z_off_t>(second.length)));
}

}  // namespace fakton::backup
