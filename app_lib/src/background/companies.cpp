/*
 * Reads and writes the background-work columns of company_config and decides which companies a
 * background sync serves. Both list functions first read their rows in one query, give the
 * connection back, and only then ask for credential errors company by company, because that lookup
 * takes a connection itself. The sync time travels as text: background_stamp writes it with a
 * "+00:00" offset, and parse_stamp reads it back through a strict RFC 3339 parser. Database
 * exceptions are caught inside these functions and come back as error results.
 */
#include "background/companies.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <cctype>

#include "app_state/app_state.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"

namespace fakton::background {
namespace {

constexpr std::string_view log_target = "app_lib::background::companies";

// Digits at `pos`, exactly `count` of them.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    // The length is checked first, so a text cut short gives none instead of a read past its end.
    // A sign or a blank is refused as well, since each character must be a digit.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Reads fixed columns for the date and time, then walks `pos` over the optional fraction and the
// required zone. "2024-05-01T14:30:00.5+02:00" gives 12:30:00.5 UTC.
util::Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    auto bad = [&](std::string_view why) { return std::unexpected(fmt::format("{} w '{}'", why, text)); };
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    // The order of the tests matters: once the seconds at 17 and 18 have been read, the text has
    // at least 19 characters, so indexing the separators stays within it.
    if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || text[13] != ':' ||
        text[16] != ':' || (text[10] != 'T' && text[10] != 't'))
        return bad("brak daty i godziny RFC 3339");
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // date.ok() refuses days such as 30 February. Second 60 is let through for leap seconds and
    // simply runs on into the next minute in the sum below.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return bad("data lub godzina poza zakresem");
    std::size_t pos = 19;
    nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t value = 0;
        int scale = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            // Digits after the ninth are still consumed but dropped, so value stays below 10^9 and
            // a longer fraction is cut to nanoseconds, not refused.
            if (scale < 9) {
                value = value * 10 + (text[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        if (pos == start) return bad("pusty ułamek sekundy");
        // Pads the fraction to nine digits: ".5" leaves value 5 at scale 1, and eight
        // multiplications make it 500000000 ns.
        for (; scale < 9; ++scale) value *= 10;
        fraction = nanoseconds(value);
    }
    minutes offset{0};
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
        if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59)
            return bad("zła strefa czasowa");
        offset = hours(*oh) + minutes(*om);
        if (text[pos] == '-') offset = -offset;
        // Steps over the sign, two hour digits, the colon and two minute digits, so that the check
        // for surplus characters starts right behind the zone.
        pos += 6;
    } else {
        return bad("brak strefy czasowej");
    }
    if (pos != text.size()) return bad("nadmiarowe znaki");
    // The offset is subtracted because the text holds local time: 14:30 at +02:00 is 12:30 UTC,
    // and 14:30 at -02:00 is 16:30 UTC.
    auto at = util::system_time_at(sys_days{date}, hours(*h) + minutes(*mi) + seconds(*s) - offset, fraction);
    if (!at) return bad("data lub godzina poza zakresem");
    return *at;
}

}  // namespace

// An unreadable stamp gives the same answer as a missing one, so one bad value makes its company
// look never synced instead of failing the whole list.
std::optional<std::chrono::system_clock::time_point> parse_stamp(std::int64_t company_id,
                                                                  const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    auto parsed = parse_rfc3339(*stored);
    if (parsed) return *parsed;
    util::log::get(log_target)
        ->warn("praca w tle: zły last_background_sync_at '{}' firmy {}: {}", *stored, company_id, parsed.error());
    return std::nullopt;
}

// The parser above accepts this form again: "2024-05-01T12:30:00Z" is stored as
// "2024-05-01T12:30:00+00:00".
std::string background_stamp(std::chrono::system_clock::time_point at) {
    std::string text = util::format_rfc3339_utc(at);
    text.pop_back();  // the 'Z'
    return text + "+00:00";
}

util::Result<void> stamp_background_sync(const db::Pool& pool, std::int64_t company_id,
                                         std::chrono::system_clock::time_point at) {
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        auto update = (*conn)->prepare("UPDATE company_config SET last_background_sync_at = ? WHERE id = ?");
        update->bind(1, background_stamp(at));
        update->bind(2, company_id);
        update->exec();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<std::vector<CompanyBackgroundState>> list_company_background_states(const db::Pool& pool) {
    std::vector<CompanyBackgroundState> states;
    try {
        auto conn = pool.acquire();
        // Thrown so that a failed acquire passes through the catch below and gets the same message
        // prefix as a failed query.
        if (!conn) throw std::runtime_error(conn.error());
        // kHasCredentialsSql refers to the company row as `cc`, so the query must keep that alias.
        // The count covers issued documents of kind 'invoice' that are ready to send, and is 0 for
        // a company without one.
        auto query = (*conn)->prepare(
            "SELECT cc.id, cc.background_enabled, " + std::string(kHasCredentialsSql) +
            " AS has_credentials, (SELECT COUNT(*) FROM invoices i WHERE i.company_id = cc.id AND i.ksef_status = "
            "'ready_to_send' AND i.direction = 'issued' AND i.document_kind = 'invoice') AS ready_to_send_count "
            "FROM company_config cc WHERE cc.is_active = 1 ORDER BY cc.id");
        while (query->executeStep())
            states.push_back({.company_id = query->getColumn(0).getInt64(),
                              .background_enabled = query->getColumn(1).getInt() != 0,
                              .has_credentials = query->getColumn(2).getInt() != 0,
                              .ready_to_send_count = query->getColumn(3).getInt64()});
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się odczytać stanu pracy w tle: {}", e.what()));
    }
    // Asked after the query, with its connection given back: the lookup takes one of its own.
    for (auto& state : states) {
        auto error = ksef::get_credential_error(pool, state.company_id);
        // One failed lookup discards the whole list, so the caller never gets a state whose
        // credential error is merely unknown.
        if (!error) return std::unexpected(std::move(error.error()));
        state.credential_error = std::move(*error);
    }
    return states;
}

util::Result<void> set_company_background_enabled(const db::Pool& pool, std::int64_t company_id, bool enabled) {
    int changed = 0;
    try {
        auto conn = pool.acquire();
        if (!conn) throw std::runtime_error(conn.error());
        auto update = (*conn)->prepare(
            "UPDATE company_config SET background_enabled = ?, updated_at = datetime('now') WHERE id = ? AND "
            "is_active = 1");
        update->bind(1, enabled ? 1 : 0);
        update->bind(2, company_id);
        // SQLite counts matched rows even when the value stays the same, so switching to the
        // current setting still gives 1. Zero therefore means that no active profile has this id.
        changed = update->exec();
    } catch (const std::exception& e) {
        // The database's own text goes to the log only; the caller gets a general message.
        util::log::get(log_target)->error("Nie udało się zapisać pracy w tle firmy {}: {}", company_id, e.what());
        return std::unexpected(std::string("Nie udało się zapisać ustawienia pracy w tle"));
    }
    if (changed == 0)
        return std::unexpected(
            fmt::format("Nie udało się zapisać ustawienia pracy w tle: nie znaleziono firmy o id {}", company_id));
    util::log::get(log_target)->info("Praca w tle firmy {}: {}", company_id, enabled ? "włączona" : "wyłączona");
    return {};
}

util::Result<std::vector<BackgroundCompany>> list_background_companies(const db::Pool& pool) {
    // Holds what the query read until its connection is back in the pool, as the credential lookup
    // below needs one.
    struct Row {
        std::int64_t id;
        std::string nip;
        std::optional<std::string> stamp;
        bool has_credential_error;
    };
    std::vector<Row> rows;
    try {
        auto conn = pool.acquire();
        if (!conn) throw std::runtime_error(conn.error());
        auto query = (*conn)->prepare(
            "SELECT cc.id, cc.nip, cc.last_background_sync_at, ce.company_id IS NOT NULL AS has_credential_error "
            "FROM company_config cc LEFT JOIN ksef_credential_errors ce ON ce.company_id = cc.id "
            "WHERE cc.is_active = 1 AND cc.background_enabled = 1 AND " +
            std::string(kHasCredentialsSql) + " ORDER BY cc.id");
        while (query->executeStep()) {
            Row row{query->getColumn(0).getInt64(), query->getColumn(1).getString(), std::nullopt,
                    query->getColumn(3).getInt() != 0};
            // NULL is kept apart from text, so a company never synced gets no stamp without the
            // warning that parse_stamp logs for unreadable text.
            if (!query->getColumn(2).isNull()) row.stamp = query->getColumn(2).getString();
            rows.push_back(std::move(row));
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się odczytać listy firm do pracy w tle: {}", e.what()));
    }

    std::vector<BackgroundCompany> companies;
    for (auto& row : rows) {
        if (row.has_credential_error) {
            // The recorded error counts only while it belongs to the current login data.
            auto error = ksef::get_credential_error(pool, row.id);
            if (!error) return std::unexpected(error.error());
            // An empty answer means that the recorded error no longer applies, and the company is
            // served again.
            if (*error) {
                util::log::get(log_target)->debug("praca w tle: firma {} pominięta — błąd danych logowania", row.id);
                continue;
            }
        }
        companies.push_back({row.id, std::move(row.nip), parse_stamp(row.id, row.stamp)});
    }
    return companies;
}

const records::RecordSpec<CompanyBackgroundState>& CompanyBackgroundState::json_spec() {
    using records::field;
    using Self = CompanyBackgroundState;
    // Built once, on the first call; the static keeps the returned reference valid for later
    // callers.
    static const auto spec = records::record_spec<Self>(
        "CompanyBackgroundState", field("company_id", &Self::company_id),
        field("background_enabled", &Self::background_enabled), field("has_credentials", &Self::has_credentials),
        field("credential_error", &Self::credential_error),
        field("ready_to_send_count", &Self::ready_to_send_count));
    return spec;
}

}  // namespace fakton::background
