/*
 * Reads JSON-RPC messages line by line, answers them, and keeps the session state that tool calls
 * work on. serve runs the reader loop and hands each line to a Session, which answers short
 * requests itself and gives each tools/call a thread through Calls. Those threads go through
 * FaktonMcpService::call_tool to the router's handler and meet again at Output, which lets one
 * line out at a time. The environment, companies and pools sit behind separate locks in the
 * service, so calls can read them while another call switches the session.
 */
#include "cli/mcp/server.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/mcp/jsonrpc.hpp"
#include "records/json_record.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::cli::mcp {

std::string_view instructions_template();  // generated from instructions.txt

namespace {

constexpr std::string_view kDocsPlaceholder = "{docs_base}";
// call_tool recognises argument errors by this prefix, and read_arguments in routes.hpp writes the
// same words. Change both together, or those errors reach the agent as JSON-RPC errors instead of
// flagged results.
constexpr std::string_view kDeserialize = "failed to deserialize parameters:";
// Versions that are echoed back to a client asking for them. A new one has to be added here, and
// also in kNewestProtocol if it is to be the fallback.
constexpr std::array<std::string_view, 5> kProtocols = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                        "2026-07-28"};

auto logger() { return util::log::get(kLogTarget); }

// Whole lines on the protocol channel, one writer at a time. Once the client stopped
// reading, answers are dropped: the calls still end and the pools still close.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    // The line must hold no line break of its own, since the reader on the other side takes each
    // line as one message.
    void write_line(std::string line) {
        line.push_back('\n');
        const std::scoped_lock lock(mutex_);
        if (closed_) return;
        // The first failure sets closed_ for good, so the warning is logged once and later lines
        // return early above.
        if (const std::error_code written = util::write_all(fd_, line); written) {
            closed_ = true;
            logger()->warn("MCP: standard output cannot be written ({}); answers are dropped", written.message());
        }
    }

private:
    int fd_;
    std::mutex mutex_;
    bool closed_ = false;
};

// The tool calls in flight, each on a thread of its own, by request id. At most kMaxRunning
// run at once; the reader waits for a free place before it starts the next.
class Calls {
public:
    // With 32 calls in flight, the 33rd waits inside start until finish frees a place, and the
    // reader takes no further input during that time.
    static constexpr std::size_t kMaxRunning = 32;

    // False when a call of that id is still running.
    bool start(const std::string& id, std::function<void(std::stop_token)> body) {
        std::unique_lock lock(mutex_);
        // Only the reader thread calls start, so the place found free here is still free after
        // join_finished has let go of the lock for a while.
        changed_.wait(lock, [&] { return running_.size() < kMaxRunning; });
        join_finished(lock);
        // Ids are the keys of running_: a second call under the same id would share the first
        // one's stop source and entry, and the first finish would remove both.
        if (running_.contains(id)) return false;
        std::stop_source& stop = running_[id].stop;
        threads_.emplace_back();
        // The list slot is made first so that the thread can know its own position. The lock is
        // held until the thread object is stored there, so a very short call cannot put the slot
        // in finished_ while it is still empty.
        auto self = std::prev(threads_.end());
        *self = std::thread([this, self, token = stop.get_token(), body = std::move(body)] {
            body(token);
            const std::scoped_lock done(mutex_);
            // A thread cannot join itself, so it leaves its position for the next start to
            // collect; join_all takes the threads that are left.
            finished_.push_back(self);
        });
        return true;
    }

    // notifications/cancelled: the call's token stops and its answer is not sent.
    void cancel(const std::string& id) {
        const std::scoped_lock lock(mutex_);
        auto it = running_.find(id);
        // The call has already ended or was never started, and there is nothing to stop.
        if (it == running_.end()) return;
        it->second.cancelled = true;
        // Stopping is a request: the handler runs on until it looks at its token, and the call
        // keeps its place and id until finish.
        it->second.stop.request_stop();
    }

    // The call ended; true when its answer is still wanted.
    bool finish(const std::string& id) {
        // Erasing the entry frees both the id and the place, so each started body has to come here
        // once, whether its tool succeeded, failed or was cancelled. The notification wakes a
        // reader waiting in start.
        bool wanted = true;
        {
            const std::scoped_lock lock(mutex_);
            auto it = running_.find(id);
            if (it != running_.end()) {
                wanted = !it->second.cancelled;
                running_.erase(it);
            }
        }
        changed_.notify_all();
        return wanted;
    }

    // Meant as the last use of this object. Threads that end after the swap still add positions to
    // finished_, and these point into the local list, so start must not be called afterwards.
    void join_all() {
        std::list<std::thread> threads;
        {
            const std::scoped_lock lock(mutex_);
            threads.swap(threads_);
            finished_.clear();
        }
        for (std::thread& thread : threads)
            if (thread.joinable()) thread.join();
    }

private:
    // Lives from start to finish. The thread object stays in threads_ somewhat longer, until it is
    // joined.
    struct Running {
        std::stop_source stop;
        bool cancelled = false;
    };

    // A finished thread only has its last lines to run: joining it is short.
    void join_finished(std::unique_lock<std::mutex>& lock) {
        auto finished = std::move(finished_);
        // A moved-from vector is left in an unspecified state, so it is emptied explicitly.
        finished_.clear();
        std::list<std::thread> ended;
        // splice moves the list nodes themselves, so the positions held for other threads stay
        // valid.
        for (auto it : finished) ended.splice(ended.end(), threads_, it);
        // Joined without the lock, so that other calls can finish in the meantime.
        lock.unlock();
        for (std::thread& thread : ended) thread.join();
        lock.lock();
    }

    // Guards running_, threads_ and finished_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Running> running_;
    std::list<std::thread> threads_;
    std::vector<std::list<std::thread>::iterator> finished_;
};

// The tools capability is an empty object, with no promise of list-change notices: the list is
// fixed when the service is built.
nlohmann::json initialize_result(const Message& message) {
    return {{"protocolVersion", negotiated_protocol(message.protocol_version)},
            {"capabilities", {{"tools", nlohmann::json::object()}}},
            {"serverInfo", {{"name", "fakton"}, {"version", FAKTON_VERSION}}},
            {"instructions", instructions_text()}};
}

// What a server with only the tools capability answers to the other list requests.
std::optional<nlohmann::json> empty_listing(std::string_view method) {
    if (method == "ping") return nlohmann::json::object();
    if (method == "resources/list") return nlohmann::json{{"resources", nlohmann::json::array()}};
    if (method == "resources/templates/list") return nlohmann::json{{"resourceTemplates", nlohmann::json::array()}};
    if (method == "prompts/list") return nlohmann::json{{"prompts", nlohmann::json::array()}};
    if (method == "completion/complete")
        return nlohmann::json{{"completion", {{"values", nlohmann::json::array()}, {"total", 0}, {"hasMore", false}}}};
    // None tells request that the method is unknown, and it answers kMethodNotFound.
    return std::nullopt;
}

// take and end run on the thread of serve, and so does every use of initialized_, which therefore
// needs no lock. The call threads share only the service, out_ and calls_.
class Session {
public:
    Session(FaktonMcpService& service, int out_fd) : service_(service), out_(out_fd) {}

    [[nodiscard]] bool initialized() const { return initialized_; }

    void take(const Line& line) {
        // The message is not parsed, so its id is unknown and the error carries null.
        if (line.too_long) {
            logger()->warn("MCP: a line longer than {} bytes was dropped", kMaxLine);
            out_.write_line(error_line("null", kInvalidRequest, "Invalid Request: message too long"));
            return;
        }
        Message message = read_message(line.text);
        switch (message.kind) {
            case MessageKind::parse_error:
                // The line may carry a token: only its size is logged.
                logger()->warn("MCP: a line of {} bytes is not JSON", line.text.size());
                out_.write_line(error_line("null", kParseError,
                                           "Parse error: " + records::polish_read_failure({message.error, {}})));
                return;
            case MessageKind::batch:
                out_.write_line(error_line("null", kInvalidRequest, "Invalid Request: batches are not supported"));
                return;
            case MessageKind::invalid:
                logger()->warn("MCP: invalid message: {}", message.error);
                out_.write_line(error_line(message.id, kInvalidRequest, "Invalid Request: " + message.error));
                return;
            case MessageKind::response:
                logger()->debug("MCP: a reply to id {} ignored", message.id);
                return;
            case MessageKind::notification: notification(message); return;
            case MessageKind::request: request(std::move(message)); return;
        }
    }

    // Has to run before the Session is destroyed: destroying a std::thread that was not joined
    // terminates the process.
    void end() { calls_.join_all(); }

private:
    void notification(const Message& message) {
        // Notifications get no answer, not even an unknown one or a cancellation without an id.
        if (message.method == "notifications/cancelled") {
            if (message.cancelled_id) {
                logger()->debug("MCP: request {} cancelled", *message.cancelled_id);
                calls_.cancel(*message.cancelled_id);
            }
        } else if (message.method == "notifications/initialized") {
            logger()->info("MCP: client initialized");
        } else {
            logger()->debug("MCP: notification {} ignored", message.method);
        }
    }

    void request(Message message) {
        // Refers into message, so it must not be read once message has been moved into call.
        const std::string& method = message.method;
        logger()->debug("MCP: {} ({})", method, message.id);
        if (method == "initialize") {
            // Decides only what serve returns at the end of the input.
            initialized_ = true;
            out_.write_line(result_line(message.id, initialize_result(message)));
        } else if (method == "tools/list") {
            out_.write_line(result_line(message.id, service_.list_tools()));
        } else if (method == "tools/call") {
            call(std::move(message));
        } else if (auto empty = empty_listing(method)) {
            out_.write_line(result_line(message.id, *empty));
        } else {
            out_.write_line(error_line(message.id, kMethodNotFound, method));
        }
    }

    void call(Message message) {
        if (!message.tool_name) {
            out_.write_line(error_line(message.id, kInvalidParams, "missing tool name"));
            return;
        }
        // Covers arguments such as [1]. An unknown tool still gets the protocol error that
        // call_tool would give, and a known one gets a flagged result the agent can correct. No
        // handler runs, so no thread is started.
        if (message.arguments_not_object) {
            if (!service_.router().contains(*message.tool_name))
                out_.write_line(error_line(message.id, kInvalidParams, "tool not found"));
            else
                out_.write_line(result_line(
                    message.id, error_result(std::string(kDeserialize) + " Argumenty narzędzia („arguments”) muszą być obiektem JSON.")));
            return;
        }
        // Copied because message moves into the closure below, while a refused start still needs
        // the id for its answer.
        const std::string id = message.id;
        const bool started = calls_.start(id, [this, message = std::move(message)](std::stop_token stop) {
            std::string line;
            try {
                CallOutcome outcome = service_.call_tool(*message.tool_name, message.arguments_text, std::move(stop));
                // The answer line is built inside the try as well, so an exception thrown while
                // building it is also answered with an internal error and finish is still reached.
                line = outcome ? result_line(message.id, *outcome)
                               : error_line(message.id, outcome.error().code, outcome.error().message);
            } catch (const std::exception& e) {
                logger()->error("MCP: tool {} failed: {}", *message.tool_name, e.what());
                line = error_line(message.id, -32603, "Internal error");
            }
            // finish comes before the write, so the id is free by the time the client sees the
            // answer. In the other order a client reusing the id at once could be refused.
            if (calls_.finish(message.id)) out_.write_line(std::move(line));
        });
        // The body has not run; only this second request is refused, and the call already using
        // the id goes on.
        if (!started)
            out_.write_line(error_line(id, kInvalidRequest, "Invalid Request: request id already in use"));
    }

    FaktonMcpService& service_;
    Output out_;
    Calls calls_;
    bool initialized_ = false;
};

}  // namespace

// A request for "2025-03-26" gets "2025-03-26" back; an unlisted "2023-01-01", or no version at
// all, gets "2026-07-28".
std::string negotiated_protocol(const std::optional<std::string>& requested) {
    if (requested)
        for (std::string_view known : kProtocols)
            if (*requested == known) return *requested;
    return std::string(kNewestProtocol);
}

std::string instructions_text() {
    std::string base = FAKTON_DEFAULT_DOCS_BASE_URL;
    // A variable set to an empty text counts as not set. Trailing slashes are then cut, so the
    // template supplies the slash after the placeholder.
    if (const char* set = std::getenv("FAKTON_DOCS_BASE_URL"); set != nullptr && *set != '\0') base = set;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string text(instructions_template());
    // The search goes on behind the inserted text, so a base that itself contained the placeholder
    // would not be expanded again and the loop ends.
    for (std::size_t at = text.find(kDocsPlaceholder); at != std::string::npos;
         at = text.find(kDocsPlaceholder, at + base.size()))
        text.replace(at, kDocsPlaceholder.size(), base);
    return text;
}

FaktonMcpService::FaktonMcpService(std::filesystem::path data_dir, records::KsefEnvironment env,
                                   std::int64_t company_id, db::Pool pool, Router router)
    : data_dir_(std::move(data_dir)), router_(std::move(router)), current_(env) {
    // The starting environment gets its pool and company here, which current_snapshot relies on
    // from the first call.
    pools_.emplace(env, EnvContext{std::move(pool)});
    current_company_.emplace(env, company_id);
    // Built once from the finished router. Neither changes afterwards, so the call threads and the
    // reader use them without a lock.
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& [name, route] : router_) tools.push_back(route.tool);
    tools_list_ = {{"tools", std::move(tools)}};
}

util::Result<Snapshot> FaktonMcpService::current_snapshot() const {
    // Read once and used as the key for both lookups. If a switch comes in between, the call still
    // gets the company and pool of one environment, the earlier one.
    const records::KsefEnvironment env = current();
    const std::string code(records::to_code(env));
    const auto company = company_for(env);
    if (!company) {
        logger()->error("MCP current_snapshot: invariant broken — no active company for env {}", code);
        return std::unexpected("Błąd wewnętrzny serwera MCP: brak aktywnej firmy dla środowiska " + code);
    }
    auto pool = pool_for(env);
    if (!pool) {
        logger()->error("MCP current_snapshot: invariant broken — 'current' env {} not in pools map", code);
        return std::unexpected("Błąd wewnętrzny serwera MCP: brak puli bazodanowej dla aktywnego środowiska " + code);
    }
    return Snapshot{.company_id = *company, .env = env, .pool = std::move(*pool)};
}

records::KsefEnvironment FaktonMcpService::current() const {
    const std::shared_lock lock(current_mutex_);
    return current_;
}

void FaktonMcpService::set_current(records::KsefEnvironment env) {
    const std::unique_lock lock(current_mutex_);
    current_ = env;
}

std::optional<std::int64_t> FaktonMcpService::company_for(records::KsefEnvironment env) const {
    const std::shared_lock lock(company_mutex_);
    auto it = current_company_.find(env);
    if (it == current_company_.end()) return std::nullopt;
    return it->second;
}

void FaktonMcpService::set_company(records::KsefEnvironment env, std::int64_t company_id) {
    const std::unique_lock lock(company_mutex_);
    // Replaces the company of this environment alone; those chosen in other environments are kept
    // for a later switch back.
    current_company_[env] = company_id;
}

std::optional<db::Pool> FaktonMcpService::pool_for(records::KsefEnvironment env) const {
    const std::shared_lock lock(pools_mutex_);
    auto it = pools_.find(env);
    if (it == pools_.end()) return std::nullopt;
    // Handed out by value, so the lock is not held while a call works with the pool.
    return it->second.pool;
}

bool FaktonMcpService::add_pool(records::KsefEnvironment env, db::Pool pool) {
    const std::unique_lock lock(pools_mutex_);
    return pools_.try_emplace(env, EnvContext{std::move(pool)}).second;
}

std::vector<std::pair<records::KsefEnvironment, db::Pool>> FaktonMcpService::take_pools() {
    std::map<records::KsefEnvironment, EnvContext> taken;
    {
        const std::unique_lock lock(pools_mutex_);
        // The swap leaves the session without pools: a second call returns an empty vector, and
        // current_snapshot fails from then on. It belongs after serve has returned.
        taken.swap(pools_);
    }
    std::vector<std::pair<records::KsefEnvironment, db::Pool>> out;
    out.reserve(taken.size());
    for (auto& [env, context] : taken) out.emplace_back(env, std::move(context.pool));
    return out;
}

nlohmann::json FaktonMcpService::list_tools() const { return tools_list_; }

CallOutcome FaktonMcpService::call_tool(std::string_view name, std::optional<std::string_view> arguments,
                                        std::stop_token stop) {
    // The map's std::less<> comparator lets the view be looked up without building a string.
    auto route = router_.find(name);
    if (route == router_.end()) return std::unexpected(RpcError{kInvalidParams, "tool not found"});
    ToolCall call{.service = *this, .name = name, .arguments = arguments, .stop = std::move(stop)};
    // Several threads may be inside the same handler at once, so a handler must not keep unguarded
    // state of its own.
    CallOutcome outcome = route->second.handler(call);
    // An argument error is the agent's to read and mend, as a flagged result.
    if (!outcome && outcome.error().code == kInvalidParams && outcome.error().message.starts_with(kDeserialize))
        return error_result(std::move(outcome.error().message));
    return outcome;
}

util::Result<void> serve(FaktonMcpService& service, int in_fd, int out_fd) {
    Session session(service, out_fd);
    LineSplitter lines;
    const auto take = [&](const Line& line) { session.take(line); };
    // 65536 bytes limit one read, not one message: a line of 150000 bytes takes at least three
    // reads, and the splitter joins the pieces.
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in_fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data came; it is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first: the logger's lookup may change errno.
            const int error = errno;
            logger()->warn("MCP: standard input cannot be read: {}", std::system_category().message(error));
            // A read error ends the session as the end of input does: the last line is taken and
            // the calls are joined.
            break;
        }
        if (got == 0) break;
        lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), take);
    }
    // Input may end without a final line break; what is left is still handled as a message.
    if (auto last = lines.finish()) session.take(*last);
    // Comes before either return, as the caller closes the pools next and running calls may still
    // be using them.
    session.end();
    if (!session.initialized())
        return std::unexpected(std::string("Błąd serwera MCP: input ended before the client sent initialize"));
    return {};
}

}  // namespace fakton::cli::mcp
