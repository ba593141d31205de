/*
 * Finds the exchange rate that an invoice needs from the NBP web service and stores it on the
 * invoice. NbpRates::fetch validates the request, looks in its cache and then asks day by day,
 * starting before the given date, until a day has a table; parse_nbp_response decides whether a
 * reply can be used, and only an accepted rate enters the cache. The cache is shared between
 * threads under a lock that is not held during a request. Writing the rate is a separate call,
 * store_invoice_nbp_rate, and the payload functions describe an invoice left without a rate.
 */
#include "nbp/rates.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Exception.h>

#include "db/models/invoice.hpp"
#include "db/models/invoice_details.hpp"
#include "db/pool.hpp"
#include "util/clock.hpp"
#include "util/http_client.hpp"
#include "util/json_input.hpp"
#include "util/log.hpp"

namespace fakton::nbp {
namespace {

constexpr std::string_view log_target = "app_lib::commands::invoices::nbp";
// Counts every request of one fetch, repeats included, so it limits both the days searched and the
// load on the service. When nothing is repeated, it reaches 14 days back.
constexpr int request_budget = 14;
// Repeats for one day in a row: the first try and two more, so the third failure ends the fetch.
constexpr int max_transient_repeats = 2;
// NBP replies end up in error texts and log lines; a few hundred bytes say what went wrong.
constexpr std::size_t reply_excerpt_bytes = 300;
// A rate reply is a few hundred bytes; anything near this is not NBP speaking.
constexpr std::size_t max_reply_bytes = std::size_t{1} << 20;
// Table A quotes every currency per 1, 100 or 10,000 units, which keeps each rate in single
// digits; a rate this high is a broken reply, and would push converted amounts out of range.
constexpr double max_plausible_rate = 10'000.0;

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(log_target); }

// An address of slashes alone ends up empty; the check for empty comes first because back() needs
// a character.
std::string strip_trailing_slashes(std::string address) {
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "%Y-%m-%d" as the date parser of the rest of the system reads it: four-digit year,
// one- or two-digit month and day; the error texts are that parser's.
util::Result<std::chrono::year_month_day> parse_date(std::string_view text) {
    std::size_t pos = 0;
    // Reads as many digits as it can up to the maximum and moves the shared position on. With too
    // few digits the error depends on what stopped it: the end of the text, or some other
    // character.
    auto number = [&](std::size_t min_digits, std::size_t max_digits) -> util::Result<int> {
        int value = 0;
        std::size_t digits = 0;
        while (digits < max_digits && pos < text.size() && is_digit(text[pos])) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits >= min_digits) return value;
        if (pos >= text.size()) return std::unexpected("premature end of input");
        return std::unexpected("input contains invalid characters");
    };
    // Expects exactly one '-'. A five-digit year fails here: after "2026" of "20261-01-05" the
    // next character is "1".
    auto dash = [&]() -> util::Result<void> {
        if (pos >= text.size()) return std::unexpected("premature end of input");
        if (text[pos] != '-') return std::unexpected("input contains invalid characters");
        ++pos;
        return {};
    };
    auto year = number(4, 4);
    if (!year) return std::unexpected(year.error());
    if (auto d = dash(); !d) return std::unexpected(d.error());
    auto month = number(1, 2);
    if (!month) return std::unexpected(month.error());
    if (auto d = dash(); !d) return std::unexpected(d.error());
    auto day = number(1, 2);
    if (!day) return std::unexpected(day.error());
    // Without this check "2026-01-051" would pass as the fifth, since the day takes two digits at
    // most.
    if (pos != text.size()) return std::unexpected("trailing input");
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // The constructors above accept every number, so this is where month 13 or 30 February is
    // refused.
    if (!date.ok()) return std::unexpected("input is out of range");
    return date;
}

// Pads with zeros, so a date entered as "2026-1-5" goes into the request address as "2026-01-05".
std::string format_date(std::chrono::year_month_day date) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

// "YYYY-MM-DD" exactly, and a day of the calendar.
bool is_iso_date(std::string_view text) {
    // The length is checked first, so the fixed positions below exist. parse_date alone would be
    // too lenient, as it also takes "2026-1-05".
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!is_digit(text[i])) return false;
    // The shape is right by now; this refuses days that do not exist, such as "2026-02-30".
    return parse_date(text).has_value();
}

constexpr std::string_view stopped_text = "przerwano na żądanie";

// What the user reads when a fetch fails; the transport's or the parser's own words go to the log.
constexpr std::string_view unreachable_error =
    "Nie udało się połączyć z NBP, więc kursu nie pobrano: serwis NBP jest niedostępny albo nie ma połączenia z "
    "internetem. Spróbuj ponownie później.";
constexpr std::string_view stopped_error = "Pobieranie kursu z NBP przerwano.";
constexpr std::string_view unreadable_error =
    "NBP przysłało nieczytelną odpowiedź, więc kursu nie pobrano. Spróbuj ponownie później.";

}  // namespace

// Tells three cases apart: an unset variable keeps the default address, an empty one switches the
// source off, and any other value replaces the address.
NbpSettings NbpSettings::from_environment() {
    NbpSettings settings;
    if (const char* value = std::getenv(nbp_base_address_env); value != nullptr) {
        if (*value == '\0') {
            settings.base_address.reset();
        } else {
            settings.base_address = value;
        }
    }
    return settings;
}

util::Result<NbpRequest> validate_nbp_request(std::string_view currency_code, std::string_view date) {
    // ASCII only: a Unicode upper-casing would turn letters like "ı" into valid codes.
    std::string code(currency_code);
    // The upper-case code is used from here on: in the cache key, in the address and in the
    // comparison with the reply. "eur" and "EUR" therefore share one cache entry.
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Tested before the general shape, because PLN is a well-formed code and needs its own
    // message.
    if (code == "PLN") return std::unexpected("Kurs wymiany nie jest wymagany dla PLN");
    bool valid = code.size() == 3;
    for (char c : code) valid = valid && c >= 'A' && c <= 'Z';
    // The message quotes the code as it was entered, not in its upper-case form.
    if (!valid) return std::unexpected(fmt::format("Nieprawidłowy kod waluty: {}", currency_code));
    auto parsed = parse_date(date);
    if (!parsed) return std::unexpected(fmt::format("Nieprawidłowy format daty: {}", parsed.error()));
    return NbpRequest{.currency_code = std::move(code), .date = *parsed};
}

// Takes the first rate of a reply if its fields are present and plausible; otherwise it logs an
// excerpt and returns a text for the user. The currency must already be in upper case, since it is
// compared exactly; the date given serves only the log.
util::Result<NbpExchangeRate> parse_nbp_response(std::string_view body, std::string_view currency_code,
                                                 std::string_view date) {
    const auto log = logger();
    const std::string excerpt = util::excerpt_for_log(body, reply_excerpt_bytes);
    auto parsed = util::parse_json_input(body);
    if (!parsed) {
        const std::string cause = util::excerpt_for_log(parsed.error().message, reply_excerpt_bytes);
        log->warn("NBP API parse error for {} on {}: {}", currency_code, date, cause);
        return std::unexpected(std::string(unreadable_error));
    }
    const nlohmann::json& reply = *parsed;
    const auto rates = reply.is_object() ? reply.find("rates") : reply.end();
    // The order of the tests matters: the iterator may be dereferenced only once the reply is
    // known to be an object with that key.
    if (!reply.is_object() || rates == reply.end() || !rates->is_array()) {
        log->warn("NBP API unexpected structure for {} on {}: {}", currency_code, date, excerpt);
        return std::unexpected("Nieoczekiwana struktura odpowiedzi NBP (brak tablicy 'rates')");
    }
    if (rates->empty()) {
        log->warn("NBP API empty rates for {} on {}: {}", currency_code, date, excerpt);
        return std::unexpected("Pusta tablica kursów w odpowiedzi NBP");
    }
    // Only the first entry is read, as fetch asks for one day at a time; further entries would be
    // ignored.
    const nlohmann::json& first = rates->front();
    // Returns null both when the entry is no object and when the key is absent, so each caller
    // needs one test before checking the type. The pointer refers into the parsed reply and is
    // valid as long as that is.
    auto member = [&first](const char* key) -> const nlohmann::json* {
        if (!first.is_object()) return nullptr;
        auto it = first.find(key);
        return it == first.end() ? nullptr : &*it;
    };
    const nlohmann::json* mid = member("mid");
    // Whole numbers are accepted too: a "mid" of 4 is as good as 4.0.
    if (mid == nullptr || !mid->is_number()) {
        log->warn("NBP API missing 'mid' for {} on {}: {}", currency_code, date, excerpt);
        return std::unexpected("Brak kursu w odpowiedzi NBP");
    }
    const nlohmann::json* effective_date = member("effectiveDate");
    if (effective_date == nullptr || !effective_date->is_string()) {
        log->warn("NBP API missing 'effectiveDate' for {} on {}: {}", currency_code, date, excerpt);
        return std::unexpected("Brak daty kursu w odpowiedzi NBP");
    }
    const nlohmann::json* table_no = member("no");
    if (table_no == nullptr || !table_no->is_string()) {
        log->warn("NBP API missing 'no' for {} on {}: {}", currency_code, date, excerpt);
        return std::unexpected("Brak numeru tabeli w odpowiedzi NBP");
    }
    // A rate for another currency, a rate that is no price and a date that is no day would
    // all be stored on the invoice and printed on it.
    const auto code = reply.find("code");
    if (code == reply.end() || !code->is_string() || code->get_ref<const std::string&>() != currency_code) {
        log->warn("NBP API reply for another currency than {} on {}: {}", currency_code, date, excerpt);
        return std::unexpected(fmt::format("Odpowiedź NBP nie dotyczy waluty {}", currency_code));
    }
    const double rate = mid->get<double>();
    // The bounds are exclusive: 4.2567 passes, 0 and 10000 do not. The test for a finite value is
    // needed as well, because NaN makes both comparisons false.
    if (!std::isfinite(rate) || rate <= 0.0 || rate >= max_plausible_rate) {
        log->warn("NBP API implausible rate for {} on {}: {}", currency_code, date, excerpt);
        return std::unexpected(fmt::format("Nieprawidłowy kurs w odpowiedzi NBP: {}", rate));
    }
    // A reference into the reply, not a copy; the returned record makes its own.
    const std::string& day = effective_date->get_ref<const std::string&>();
    if (!is_iso_date(day)) {
        log->warn("NBP API invalid 'effectiveDate' for {} on {}: {}", currency_code, date, excerpt);
        return std::unexpected(
            fmt::format("Nieprawidłowa data kursu w odpowiedzi NBP: {}", util::excerpt_for_log(day, 40)));
    }
    // The date is the table's own as given in the reply, which is earlier than the invoice date
    // that started the search.
    return NbpExchangeRate{.rate = rate, .date = day, .table_no = table_no->get<std::string>()};
}

NbpRates::NbpRates() : NbpRates(NbpSettings::from_environment()) {}

NbpRates::NbpRates(NbpSettings settings) : settings_(std::move(settings)) {
    if (settings_.base_address) settings_.base_address = strip_trailing_slashes(*settings_.base_address);
}

// Returns the rate of the nearest earlier day that has a table. For Monday 2026-06-15 it asks for
// Sunday the 14th and Saturday the 13th, gets 404 for both, and returns the rate of Friday the
// 12th after three requests. Failures are not cached, so the next call asks again.
util::Result<NbpExchangeRate> NbpRates::fetch(std::string_view currency_code, std::string_view date,
                                              const std::stop_token& stop) {
    auto request = validate_nbp_request(currency_code, date);
    if (!request) return std::unexpected(request.error());
    const std::string& code = request->currency_code;
    // The key holds the date asked for, as text, not the day of the table found. A repeated call
    // thus skips the whole search, but "2026-1-5" and "2026-01-05" are separate entries.
    auto key = std::make_pair(code, std::string(date));
    {
        // A shared lock lets several readers in at once, and the block ends it before the network
        // is used. Two threads may therefore fetch the same rate at the same time; the later one
        // just overwrites the entry.
        std::shared_lock lock(cache_mutex_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    // Comes after the validation, so a wrong currency or date gets its own message even when the
    // source is switched off.
    if (!settings_.base_address) return std::unexpected("Brak połączenia z API NBP (źródło kursów wyłączone)");

    // One client serves all requests of this fetch; the size limit keeps an oversized reply from
    // filling the memory.
    auto client = util::HttpClient::create(
        {.connect_timeout = settings_.connect_timeout,
         .request_timeout = settings_.request_timeout,
         .max_reply_bytes = max_reply_bytes});
    if (!client) {
        logger()->error("NBP API client could not be built: {}", client.error());
        return std::unexpected(std::string("Nie udało się przygotować połączenia z NBP. Spróbuj ponownie później."));
    }

    const auto log = logger();
    // The search starts the day before, so the table of the date itself is not used. Counting in
    // sys_days crosses months and years correctly: from 2026-03-01 it goes to 2026-02-28.
    std::chrono::sys_days day = std::chrono::sys_days(request->date) - std::chrono::days(1);
    // Counts failures in a row for the current day only; moving to another day sets it back to 0.
    int transient_errors = 0;
    for (int sent = 0; sent < request_budget;) {
        const std::string tried = format_date(std::chrono::year_month_day(day));
        // Checked before each request, so a stop that arrives between two days sends nothing more.
        if (stop.stop_requested()) {
            log->warn("NBP API connection error for {} on {}: {}", code, date, stopped_text);
            return std::unexpected(std::string(stopped_error));
        }
        const std::string url =
            *settings_.base_address + "/api/exchangerates/rates/a/" + code + "/" + tried + "/?format=json";
        // Counted before the outcome is known, so that a repeat after a server error uses up the
        // budget like any other request.
        ++sent;
        auto reply = client->get(url, {}, stop);
        if (!reply) {
            // A request cut short by the stop token also comes back as an error; asking the token
            // again tells it from a network failure, which gets a different text.
            const bool stopped = stop.stop_requested();
            log->warn("NBP API connection error for {} on {}: {}", code, date,
                      stopped ? std::string(stopped_text) : reply.error());
            return std::unexpected(std::string(stopped ? stopped_error : unreachable_error));
        }
        const long status = reply->status;
        if (status >= 200 && status <= 299) {
            // The status can be good while the body could not be read; this has to be ruled out
            // before the body is parsed.
            if (const auto& body_error = reply->body_error) {
                const std::string cause = util::excerpt_for_log(*body_error, reply_excerpt_bytes);
                log->warn("NBP API parse error for {} on {}: {}", code, tried, cause);
                return std::unexpected(std::string(unreadable_error));
            }
            // A reply that fails the checks ends the fetch. Going on to an earlier day would
            // quietly put an older rate on the invoice.
            auto rate = parse_nbp_response(reply->body, code, tried);
            if (!rate) return rate;
            {
                // The exclusive lock covers only the insertion. The key may be moved from, because
                // the function returns right after.
                std::unique_lock lock(cache_mutex_);
                cache_.insert_or_assign(std::move(key), *rate);
            }
            return rate;
        }
        if (status == 404) {
            // No table that day (weekend, holiday): try the day before.
            day -= std::chrono::days(1);
            transient_errors = 0;
            continue;
        }
        // Too many requests and server errors may pass by themselves, so the same day is asked
        // again. Going a day back here could skip a table that exists.
        if (status == 429 || (status >= 500 && status <= 599)) {
            ++transient_errors;
            const std::string status_text = util::http_status_text(status);
            // The counter was raised just above: failures 1 and 2 lead to a repeat, failure 3
            // gives up.
            if (transient_errors > max_transient_repeats) {
                log->warn("NBP API transient error exhausted retries for {} on {}: {}", code, tried, status_text);
                return std::unexpected(fmt::format(
                    "API NBP jest chwilowo niedostępne (błąd {}). Spróbuj ponownie za chwilę.", status));
            }
            // The pause grows with the count: one delay unit after the first failure, two after
            // the second. It ends early on a stop request.
            log->warn("NBP API transient error for {} on {}: {} (retry {}/{})", code, date, status_text,
                      transient_errors, max_transient_repeats);
            // A wait before a request the budget no longer allows would only delay the failure.
            if (sent < request_budget && !util::real_clock()->sleep_for(settings_.retry_delay_unit * transient_errors, stop)) {
                log->warn("NBP API connection error for {} on {}: {}", code, date, stopped_text);
                return std::unexpected(std::string(stopped_error));
            }
            // The day is unchanged, so the next round repeats the same request.
            continue;
        }
        // Any other status, such as 400 or 403, is final: neither a repeat nor an earlier day is
        // tried. The body goes to the log as an excerpt, and the user sees only the number.
        std::string body;
        if (const auto& body_error = reply->body_error) {
            log->debug("Failed to read NBP error response body: {}", *body_error);
            body = "(nie udało się odczytać treści)";
        } else {
            body = util::excerpt_for_log(reply->body, reply_excerpt_bytes);
        }
        const std::string status_text = util::http_status_text(status);
        log->warn("NBP API error for {} on {}: {} {}", code, date, status_text, body);
        return std::unexpected(
            fmt::format("API NBP odmówiło podania kursu (błąd {}). Spróbuj ponownie później.", status));
    }
    log->warn("NBP rate not found for {} date {} after {} iterations lookback", code, date, request_budget);
    return std::unexpected(
        fmt::format("Nie znaleziono kursu {} w NBP dla daty {} (sprawdzono do 14 dni wstecz)", code, date));
}

namespace {

// A statement and the number of values its WHERE clause takes, not counting the three rate values
// that come first in each.
struct ConditionSql {
    const char* sql;
    std::size_t params;
};

// The statements are fixed texts and values reach them only by binding. Each new target needs the
// right count beside its SQL, since store_invoice_nbp_rate checks its arguments against it.
ConditionSql condition_sql(NbpRateTarget target) {
    switch (target) {
        case NbpRateTarget::IdAndCompany:
            return {"UPDATE invoices SET nbp_rate = ?, nbp_rate_date = ?, nbp_rate_table_no = ?, "
                    "updated_at = datetime('now') WHERE id = ? AND company_id = ?",
                    2};
        case NbpRateTarget::Id:
            return {"UPDATE invoices SET nbp_rate = ?, nbp_rate_date = ?, nbp_rate_table_no = ?, "
                    "updated_at = datetime('now') WHERE id = ?",
                    1};
        case NbpRateTarget::IdWithoutRate:
            // The extra condition keeps a rate that is already stored: the update then changes no
            // row and the caller gets 0.
            return {"UPDATE invoices SET nbp_rate = ?, nbp_rate_date = ?, nbp_rate_table_no = ?, "
                    "updated_at = datetime('now') WHERE id = ? AND nbp_rate IS NULL",
                    1};
        case NbpRateTarget::KsefNumberAndCompany:
            return {"UPDATE invoices SET nbp_rate = ?, nbp_rate_date = ?, nbp_rate_table_no = ?, "
                    "updated_at = datetime('now') WHERE ksef_number = ? AND company_id = ?",
                    2};
    }
    // Reached only by a value outside the enumeration; the null text tells the caller to refuse
    // it.
    return {nullptr, 0};
}

// The database's own words go to the log only.
std::string store_error(std::string_view cause) {
    logger()->error("Nie udało się zapisać kursu NBP: {}", cause);
    return "Nie udało się zapisać kursu NBP w bazie danych. Spróbuj ponownie.";
}

}  // namespace

// Returns the number of rows changed. 0 is not an error: it means that no invoice met the
// condition. The parameters must come in the order of the placeholders, for instance the id before
// the company.
util::Result<int> store_invoice_nbp_rate(const db::Pool& pool, NbpRateTarget target, const NbpExchangeRate& rate,
                                         std::span<const NbpConditionParam> params) {
    const ConditionSql condition = condition_sql(target);
    if (condition.sql == nullptr) return std::unexpected(store_error("nieznany warunek"));
    // SQLite treats an unbound placeholder as NULL, so with a value missing the update would match
    // nothing and look like an invoice that was not found.
    if (params.size() != condition.params) {
        return std::unexpected(store_error(fmt::format("warunek wymaga {} parametrów, podano {}",
                                                       condition.params, params.size())));
    }
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(store_error(conn.error()));
    // The database library reports errors by exception; they are turned into a result here, as
    // callers expect.
    try {
        auto statement = (*conn)->prepare(condition.sql);
        statement->bind(1, rate.rate);
        statement->bind(2, rate.date);
        statement->bind(3, rate.table_no);
        // Places 1 to 3 hold the rate, its date and the table number, so the condition starts at
        // 4: with IdAndCompany the id is bound to 4 and the company to 5.
        int index = 4;
        for (const auto& param : params) {
            // The visit picks the bind overload for the type the parameter holds, so a number is
            // bound as a number and a text as a text.
            std::visit([&](const auto& value) { statement->bind(index, value); }, param);
            ++index;
        }
        return statement->exec();
    } catch (const SQLite::Exception& e) {
        return std::unexpected(store_error(e.what()));
    }
}

// An empty invoice number becomes an absent value, so the receiver need not treat an empty text as
// a special case.
InvoiceNbpRateMissingPayload nbp_rate_missing_payload(const db::models::Invoice& invoice, std::string error) {
    return {.invoice_id = invoice.id,
            .invoice_number = invoice.invoice_number.empty() ? std::nullopt
                                                             : std::optional<std::string>(invoice.invoice_number),
            .currency_code = invoice.currency_code,
            .issue_date = invoice.issue_date,
            .error = std::move(error)};
}

// Forwards to the overload above, so both kinds of invoice give the same payload.
InvoiceNbpRateMissingPayload nbp_rate_missing_payload(const db::models::InvoiceWithDetails& invoice,
                                                      std::string error) {
    return nbp_rate_missing_payload(invoice.invoice, std::move(error));
}

const records::RecordSpec<InvoiceNbpRateMissingPayload>& InvoiceNbpRateMissingPayload::json_spec() {
    using records::field;
    using Self = InvoiceNbpRateMissingPayload;
    // Built once, on the first call, and shared afterwards; the language makes this initialisation
    // thread-safe. The quoted names are the JSON keys, so changing one changes what the receiver
    // reads.
    static const auto spec = records::record_spec<Self>(
        "InvoiceNbpRateMissingPayload", records::field("invoice_id", &Self::invoice_id),
        records::field("invoice_number", &Self::invoice_number),
        records::field("currency_code", &Self::currency_code), records::field("issue_date", &Self::issue_date),
        records::field("error", &Self::error));
    return spec;
}

}  // namespace fakton::nbp
