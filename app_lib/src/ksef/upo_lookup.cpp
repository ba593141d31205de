/*
 * Finds which KSeF session holds an invoice and downloads its UPO from there. A search first
 * consults the local session map, then lists sessions around the date inside the KSeF number,
 * reading the invoice list of small sessions and asking large ones directly for the UPO. What it
 * learns goes into database tables, so later searches can skip sessions already settled. Those
 * tables are an aid: when reading or writing them fails, the search logs it and goes on, while a
 * real KSeF failure ends it. Budgets bound the work of one search.
 */
#include "ksef/upo_lookup.hpp"

#include <ctime>
#include <cstdio>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "ksef/client.hpp"
#include "ksef/types.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::ksef {
namespace {

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get("app_lib::ksef::upo_lookup"); }

// Used for the session list and for the invoice list of one session. It matches kListLimit, so a
// session small enough to be listed is expected to fit on one page.
constexpr int kPageSize = 1000;
constexpr std::uint32_t kListLimit = 1000;

// KSeF says "no UPO for this number in this session" with 400 and code 21178; any other 400
// (a validation error among them) is a real failure.
bool means_not_in_session(const KsefError& error) {
    if (error.status == 400)
        return error.kind == KsefError::Kind::Api && error.code == std::to_string(upo_not_found_code);
    // For 404 and 406 the status is enough, whichever of the two kinds the error has. Errors of
    // other kinds, such as a damaged or unreadable reply, never count as "not in this session".
    return (error.kind == KsefError::Kind::Http || error.kind == KsefError::Kind::Api) &&
           (error.status == 404 || error.status == 406);
}

// The day is written as a UTC midnight with zero padding: 5 March 2024 gives
// "2024-03-05T00:00:00Z".
std::string midnight(std::chrono::sys_days day) {
    const std::chrono::year_month_day date(day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT00:00:00Z", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

// Executes one statement with text and integer parameters; the error text on failure.
template <class... Args>
std::optional<std::string> execute(const db::Pool& pool, std::string_view sql, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return conn.error();
    try {
        auto statement = (*conn)->prepare(sql);
        // The comma fold runs left to right, so the first argument is bound to 1, the next to 2
        // and so on; arguments must follow the order of the question marks.
        int index = 0;
        ((statement->bind(++index, args)), ...);
        statement->exec();
        // An empty optional means success, so a caller's "if (auto error = ...)" enters its branch
        // on failure.
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// Three outcomes are kept apart: an error when the database fails, an empty optional when the map
// has no row, and the session reference when it has one.
util::Result<std::optional<std::string>> cached_session(const db::Pool& pool, std::int64_t company_id,
                                                        std::string_view ksef_number) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        auto statement = (*conn)->prepare(
            "SELECT session_reference_number FROM ksef_session_invoices WHERE company_id = ? AND ksef_number = ?");
        statement->bind(1, company_id);
        statement->bind(2, std::string(ksef_number));
        if (statement->executeStep()) return std::optional<std::string>(statement->getColumn(0).getString());
        return std::optional<std::string>{};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Joins two kinds of knowledge: sessions whose invoices were all recorded, which are skipped for
// any number of the company, and sessions that were probed without success, which are skipped for
// this number alone.
util::Result<std::set<std::string>> sessions_to_skip(const db::Pool& pool, std::int64_t company_id,
                                                     std::string_view ksef_number) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        auto statement = (*conn)->prepare(
            "SELECT session_reference_number FROM ksef_scanned_sessions WHERE company_id = ? "
            "UNION SELECT session_reference_number FROM ksef_upo_probe_misses WHERE company_id = ? AND ksef_number = ?");
        statement->bind(1, company_id);
        statement->bind(2, company_id);
        statement->bind(3, std::string(ksef_number));
        std::set<std::string> out;
        while (statement->executeStep()) out.insert(statement->getColumn(0).getString());
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

// Returns the UPO only after the reply has passed each check in turn: status, complete body, not
// empty, starts like XML, hash matches. Nothing is stored here; that is left to the caller.
KsefResult<std::string> fetch_upo(KsefClient& client, std::string_view access_token,
                                  std::string_view session_reference, std::string_view ksef_number) {
    const std::string path = "/sessions/" + path_segment(session_reference) + "/invoices/ksef/" +
                             path_segment(ksef_number) + "/upo";
    auto response = client.raw_get(path, access_token);
    if (!response) return std::unexpected(std::move(response.error()));
    const long status = response->status;
    // Handled ahead of the general error path so that the waiting time and the rate group of this
    // path travel with the error.
    if (status == 429) {
        const std::uint64_t seconds = retry_after_secs(*response);
        logger()->warn("KSeF rate limited on UPO fetch {}, retry after {}s", path, seconds);
        return std::unexpected(KsefError::rate_limited(seconds, rate_group_of(path)));
    }
    if (status >= 200 && status <= 299) {
        // A 2xx status alone does not prove the body arrived whole, so a read error turns it into
        // a failure.
        if (const auto& body_error = response->body_error) {
            logger()->error("Failed to read UPO XML body: {}", *body_error);
            return std::unexpected(KsefError::parse("UPO nie dotarło w całości"));
        }
        std::string& body = response->body;
        if (body.empty()) {
            logger()->error("KSeF returned empty UPO response for {} in session {}", ksef_number, session_reference);
            return std::unexpected(KsefError::parse("KSeF przysłał puste UPO"));
        }
        // Trimming serves the test alone; the body is returned with its original bytes, including
        // any white space around it.
        const std::string_view rest = util::text_util::trim(body);
        if (rest.empty() || rest.front() != '<') {
            // The first 200 characters, not bytes.
            std::size_t end = 0;
            for (int count = 0; end < body.size() && count < 200; ++count) {
                // Steps one byte, then on to the next character boundary. For "aż" the end goes
                // from 0 to 1 and then to 3, so the logged text never ends inside a character.
                ++end;
                while (end < body.size() && !util::text_util::is_char_boundary(body, end)) ++end;
            }
            logger()->error("KSeF UPO response does not appear to be XML (first 200 chars): {}",
                            util::excerpt_for_log(std::string_view(body).substr(0, end), end));
            return std::unexpected(KsefError::parse("UPO przysłane przez KSeF nie jest dokumentem XML"));
        }
        // A receipt damaged on the way is not the Ministry's: fetched again later, never stored.
        if (auto mismatch = document_hash_mismatch(*response)) {
            logger()->error("UPO of invoice {} in session {} arrived damaged: {}", ksef_number, session_reference,
                            *mismatch);
            return std::unexpected(KsefError::other(std::string(kDamagedUpo)));
        }
        logger()->info("UPO fetched for invoice {} in session {} ({} bytes)", ksef_number, session_reference,
                       body.size());
        // The body is a reference into the response, so without the explicit move the whole
        // document would be copied.
        return std::move(body);
    }
    std::string body = response->body;
    if (const auto& body_error = response->body_error) {
        logger()->warn("Failed to read UPO response body: {}", *body_error);
        // A partly read body is dropped, so the error is built from the status and an empty text
        // and not from a fragment.
        body.clear();
    }
    // These statuses can be an ordinary answer while sessions are being probed, hence a warning;
    // the others are logged as errors.
    if (status == 400 || status == 404 || status == 406) {
        logger()->warn("KSeF UPO fetch HTTP {} for {}: {}", util::http_status_text(status), path,
                       util::excerpt_for_log(body));
    } else {
        logger()->error("KSeF UPO fetch HTTP {}: {}", util::http_status_text(status), util::excerpt_for_log(body));
    }
    // "Not in this session" is told by KSeF's code (means_not_in_session), which the error keeps.
    return std::unexpected(error_from_reply(status, body));
}

bool remember_session(const db::Pool& pool, std::int64_t company_id, std::string_view ksef_number,
                      std::string_view session_reference) {
    // Borrows a connection and hands over to the overload below. A pool failure becomes false,
    // just like a failed write, so callers have one case to handle.
    auto conn = pool.acquire();
    if (!conn) {
        logger()->warn("UPO lookup: failed to remember session {} for {}: {}", session_reference, ksef_number,
                       conn.error());
        return false;
    }
    return remember_session(**conn, company_id, ksef_number, session_reference);
}

// For callers that already hold a connection. A row that collides on a unique key is replaced
// instead of failing, so remembering the same pair again is harmless. Exceptions stop here and
// become false.
bool remember_session(db::Connection& conn, std::int64_t company_id, std::string_view ksef_number,
                      std::string_view session_reference) {
    try {
        auto statement = conn.prepare(
            "INSERT OR REPLACE INTO ksef_session_invoices (company_id, ksef_number, session_reference_number) VALUES "
            "(?, ?, ?)");
        statement->bind(1, company_id);
        statement->bind(2, std::string(ksef_number));
        statement->bind(3, std::string(session_reference));
        statement->exec();
        return true;
    } catch (const std::exception& e) {
        logger()->warn("UPO lookup: failed to remember session {} for {}: {}", session_reference, ksef_number, e.what());
        return false;
    }
}

// Reads the second dash-separated part: "1234567890-20240305-..." gives 5 March 2024. The parts
// around it are not checked.
std::optional<std::chrono::year_month_day> ksef_number_date(std::string_view ksef_number) {
    const auto first = ksef_number.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view part = ksef_number.substr(first + 1);
    // Without a second dash find gives npos and the rest of the text is kept, which the length
    // test then judges.
    part = part.substr(0, part.find('-'));
    if (part.size() != 8) return std::nullopt;
    // The digit check comes before std::stoi, which would throw on letters and accept a sign.
    for (char c : part)
        if (c < '0' || c > '9') return std::nullopt;
    const int year = std::stoi(std::string(part.substr(0, 4)));
    const unsigned month = static_cast<unsigned>(std::stoi(std::string(part.substr(4, 2))));
    const unsigned day = static_cast<unsigned>(std::stoi(std::string(part.substr(6, 2))));
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    // Eight digits need not be a real day: 20240230 is refused here.
    if (!date.ok()) return std::nullopt;
    return date;
}

// For a number dated 2024-03-05 the window is created from 03-03 to 03-06 and modified from 03-04,
// each at midnight UTC. Counting in sys_days carries over month ends: two days before 2024-03-01
// is 2024-02-28.
std::optional<UpoSearch> search_window(std::string_view ksef_number) {
    const auto date = ksef_number_date(ksef_number);
    if (!date) return std::nullopt;
    const std::chrono::sys_days day(*date);
    return UpoSearch{.created_from = midnight(day - std::chrono::days(2)),
                     .created_to = midnight(day + std::chrono::days(1)),
                     .modified_from = midnight(day - std::chrono::days(1))};
}

std::chrono::year_month_day local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // std::tm counts years from 1900 and months from 0, so both are shifted to calendar values.
    return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                       std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                       std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

// Fetches from a session already known to hold the invoice, so "not in this session" here is about
// the UPO being absent. The age of the number then decides whether it may still come or is
// reported as unavailable.
KsefResult<UpoLookup> fetched(KsefClient& client, std::string_view access_token, std::string_view session_reference,
                              std::string_view ksef_number, std::chrono::year_month_day today) {
    auto upo = fetch_upo(client, access_token, session_reference, ksef_number);
    if (upo) return UpoFound{.session_reference = std::string(session_reference), .upo_xml = std::move(*upo)};
    if (!means_not_in_session(upo.error())) return std::unexpected(std::move(upo.error()));
    const auto accepted = ksef_number_date(ksef_number);
    // The difference must exceed one day: for a number dated 5 March, 6 March still gives "not yet
    // available" and 7 March gives "unavailable". A number without a readable date stays at "not
    // yet available".
    if (accepted && std::chrono::sys_days(today) - std::chrono::sys_days(*accepted) > std::chrono::days(1)) {
        logger()->warn("UPO lookup: session {} has no UPO for {} (HTTP {}: {})", session_reference, ksef_number,
                       upo.error().status, util::excerpt_for_log(upo.error().message));
        return UpoUnavailable{.session_reference = std::string(session_reference), .status = upo.error().status};
    }
    return UpoNotYetAvailable{.session_reference = std::string(session_reference)};
}

UpoNotFound not_found(std::string_view ksef_number, std::uint64_t examined, bool budget_exhausted) {
    logger()->info("UPO lookup: {} not found after checking {} session(s) (budget exhausted: {})", ksef_number,
                   examined, budget_exhausted);
    return UpoNotFound{.sessions_examined = examined, .budget_exhausted = budget_exhausted};
}

// Tries the local map first and scans sessions only if it gives no answer. Not finding the invoice
// is a normal result with the number of sessions examined; the error side is kept for failed KSeF
// requests.
KsefResult<UpoLookup> find_and_fetch_upo(const db::Pool& pool, KsefClient& client, std::string_view access_token,
                                         std::int64_t company_id, std::string_view ksef_number,
                                         std::chrono::year_month_day today) {
    auto cached = cached_session(pool, company_id, ksef_number);
    if (!cached) {
        logger()->warn("UPO lookup: failed to read the session map for {}: {}", ksef_number, cached.error());
    } else if (*cached) {
        logger()->info("UPO lookup: {} found in the local session map ({})", ksef_number, **cached);
        // The mapped session settles the matter: even if it has no UPO, no other session is
        // searched.
        return fetched(client, access_token, **cached, ksef_number, today);
    }

    const auto window = search_window(ksef_number);
    if (!window) {
        logger()->warn("UPO lookup: KSeF number {} carries no YYYYMMDD date", ksef_number);
        // Without a date there is no window to list, so the search ends with 0 sessions examined
        // and no KSeF request sent.
        return not_found(ksef_number, 0, false);
    }
    auto skip = sessions_to_skip(pool, company_id, ksef_number);
    if (!skip) {
        logger()->warn("UPO lookup: failed to read scanned sessions: {} — re-reading all", skip.error());
        // An empty set costs extra requests but cannot hide a session, so the search can go on.
        skip = std::set<std::string>{};
    }

    // The budgets are shared by both session types. At most 4 session pages, 10 invoice lists, 10
    // probes and one closing fetch are requested from the client, 25 calls in all.
    int page_budget = 4;
    int list_budget = 10;
    int probe_budget = 10;
    std::uint64_t examined = 0;
    for (const char* type : {"Online", "Batch"}) {
        std::optional<std::string> continuation;
        do {
            // Reached only while there is still a page or a type to read, so the result says the
            // search was cut short.
            if (page_budget == 0) return not_found(ksef_number, examined, true);
            --page_budget;
            // The path is the same for each page of a type; the continuation token is passed
            // separately.
            const std::string path = std::string("/sessions?sessionType=") + type +
                                     "&pageSize=" + std::to_string(kPageSize) +
                                     "&dateCreatedFrom=" + path_segment(window->created_from) +
                                     "&dateCreatedTo=" + path_segment(window->created_to) +
                                     "&dateModifiedFrom=" + path_segment(window->modified_from);
            auto page = client.get_page<SessionsQueryResponse>(path, access_token, continuation);
            if (!page) return std::unexpected(std::move(page.error()));
            logger()->info("UPO lookup: {} {} session(s) in the window for {}", page->sessions.size(), type,
                           ksef_number);
            for (const SessionListItem& session : page->sessions) {
                // A session with no successful invoice cannot hold an accepted one. Skipped
                // sessions use no budget and are not counted as examined.
                if (session.successful_invoice_count == 0 || skip->contains(session.reference_number)) continue;
                // 1000 invoices are still listed; from 1001 on a single page would not show them
                // all, so the session is asked directly for this UPO.
                const bool probe = session.total_invoice_count > kListLimit;
                // A reference, so the decrement reaches the chosen counter. Running out of either
                // one ends the whole search, even with some of the other left.
                int& budget = probe ? probe_budget : list_budget;
                if (budget == 0) return not_found(ksef_number, examined, true);
                --budget;
                ++examined;
                // Below 200 the session is treated as still changing, so it is not entered in the
                // tables of sessions to skip and will be examined again.
                const bool final_state = session.status.code >= 200;
                if (probe) {
                    auto upo = fetch_upo(client, access_token, session.reference_number, ksef_number);
                    if (upo) {
                        // The result is ignored on purpose: the UPO is already in hand, and a lost
                        // row merely means searching again next time.
                        remember_session(pool, company_id, ksef_number, session.reference_number);
                        return UpoFound{.session_reference = session.reference_number, .upo_xml = std::move(*upo)};
                    }
                    if (!means_not_in_session(upo.error())) return std::unexpected(std::move(upo.error()));
                    // The miss is stored for this KSeF number alone, since a probe says nothing
                    // about the session's other invoices.
                    if (final_state) {
                        if (auto error = execute(pool,
                                                 "INSERT OR IGNORE INTO ksef_upo_probe_misses (company_id, ksef_number, "
                                                 "session_reference_number) VALUES (?, ?, ?)",
                                                 company_id, std::string(ksef_number), session.reference_number)) {
                            logger()->warn("UPO lookup: failed to record probe miss {} for {}: {}",
                                           session.reference_number, ksef_number, *error);
                        }
                    }
                    continue;
                }
                auto invoices = client.get_page<SessionInvoicesResponse>(
                    "/sessions/" + path_segment(session.reference_number) + "/invoices?pageSize=" +
                        std::to_string(kPageSize),
                    access_token);
                if (!invoices) return std::unexpected(std::move(invoices.error()));
                bool all_remembered = true;
                bool listed = false;
                for (const InvoiceStatusResponse& invoice : invoices->invoices) {
                    // An entry without a KSeF number has nothing to map and does not count against
                    // all_remembered.
                    if (!invoice.ksef_number) continue;
                    // The call stands left of && so that it runs even after an earlier failure;
                    // the other way round, one failed write would stop the remaining invoices from
                    // being remembered.
                    all_remembered =
                        remember_session(pool, company_id, *invoice.ksef_number, session.reference_number) &&
                        all_remembered;
                    listed = listed || *invoice.ksef_number == ksef_number;
                }
                // Tested after the loop, so the session's other listed invoices are in the map too
                // and can later be found without a scan.
                if (listed) return fetched(client, access_token, session.reference_number, ksef_number, today);
                // A further page means some invoices were not seen, so the session must not be
                // marked as scanned.
                if (invoices->continuation_token && !invoices->continuation_token->empty()) {
                    logger()->warn("UPO lookup: session {} has more than one page of invoices",
                                   session.reference_number);
                    continue;
                }
                // A scanned session is skipped for all numbers of the company. Marking it after a
                // failed write would lose that invoice: absent from the map, yet in a session no
                // search opens again.
                if (all_remembered && final_state) {
                    if (auto error = execute(pool,
                                             "INSERT OR IGNORE INTO ksef_scanned_sessions (company_id, "
                                             "session_reference_number) VALUES (?, ?)",
                                             company_id, session.reference_number)) {
                        logger()->warn("UPO lookup: failed to mark session {} as scanned: {}",
                                       session.reference_number, *error);
                    }
                }
            }
            continuation = page->continuation_token;
            // An empty token also means the last page; left in place, it would keep the loop
            // going.
            if (continuation && continuation->empty()) continuation.reset();
        } while (continuation);
    }
    // Both types were listed to the end within the budgets, so the flag is false.
    return not_found(ksef_number, examined, false);
}

}  // namespace fakton::ksef
