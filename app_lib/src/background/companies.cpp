#include "background/companies.hpp"

#include <cctype>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "util/log.hpp"

namespace fakton::background {
namespace {

constexpr std::string_view log_target = "app_lib::background::companies";

// Digits at `pos`, exactly `count` of them.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    auto bad = [&](std::string_view why) { return std::unexpected(fmt::format("{} w '{}'", why, text)); };
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || text[13] != ':' ||
        text[16] != ':' || (text[10] != 'T' && text[10] != 't'))
        return bad("brak daty i godziny RFC 3339");
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return bad("data lub godzina poza zakresem");
    std::size_t pos = 19;
    nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t value = 0;
        int scale = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            if (scale < 9) {
                value = value * 10 + (text[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        if (pos == start) return bad("pusty ułamek sekundy");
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
        pos += 6;
    } else {
        return bad("brak strefy czasowej");
    }
    if (pos != text.size()) return bad("nadmiarowe znaki");
    const auto local = sys_days{date} + hours(*h) + minutes(*mi) + seconds(*s) + fraction;
    return time_point_cast<system_clock::duration>(local - offset);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_stamp(std::int64_t company_id,
                                                                  const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    auto parsed = parse_rfc3339(*stored);
    if (parsed) return *parsed;
    log::get(log_target)->warn("praca w tle: zły last_background_sync_at '{}' firmy {}: {}", *stored, company_id,
                               parsed.error());
    return std::nullopt;
}

std::string background_stamp(std::chrono::system_clock::time_point at) {
    std::string text = format_rfc3339_utc(at);
    text.pop_back();  // the 'Z'
    return text + "+00:00";
}

Result<std::vector<BackgroundCompany>> list_background_companies(const db::Pool& pool) {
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
            "WHERE cc.is_active = 1 AND cc.background_enabled = 1 AND "
            "((cc.ksef_token_encrypted IS NOT NULL AND cc.ksef_token_encrypted != '') OR EXISTS (SELECT 1 FROM "
            "ksef_certificates kc WHERE kc.company_id = cc.id AND kc.enrollment_status = 'active' AND "
            "kc.certificate_type = 'authentication')) ORDER BY cc.id");
        while (query->executeStep()) {
            Row row{query->getColumn(0).getInt64(), query->getColumn(1).getString(), std::nullopt,
                    query->getColumn(3).getInt() != 0};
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
            if (*error) {
                log::get(log_target)->debug("praca w tle: firma {} pominięta — błąd danych logowania", row.id);
                continue;
            }
        }
        companies.push_back({row.id, std::move(row.nip), parse_stamp(row.id, row.stamp)});
    }
    return companies;
}

}  // namespace fakton::background
