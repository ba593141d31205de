#include "whitelist/store.hpp"

#include <SQLiteCpp/Statement.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "db/models/column_read.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"

namespace fakton::whitelist::store {

namespace {

constexpr const char* kLogTarget = "app_lib::whitelist::store";
constexpr std::size_t kChunk = 500;

// Strict column reads: a missing column or another storage type is the read's error.
struct Columns {
    SQLite::Statement& row;

    std::string text(const char* column) const {
        auto value = db::models::read_text_column(row, column);
        if (!value) throw std::runtime_error(std::string(column) + ": " + value.error());
        if (!*value) throw std::runtime_error(std::string(column) + ": unexpected NULL");
        return std::move(**value);
    }
    std::optional<std::string> opt_text(const char* column) const {
        auto value = db::models::read_text_column(row, column);
        if (!value) throw std::runtime_error(std::string(column) + ": " + value.error());
        return std::move(*value);
    }
    bool flag(const char* column) const {
        auto value = db::models::read_integer_column(row, column);
        if (!value) throw std::runtime_error(std::string(column) + ": " + value.error());
        if (!*value) throw std::runtime_error(std::string(column) + ": unexpected NULL");
        return **value != 0;
    }
};

std::string placeholders(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
    return out;
}

}  // namespace

std::span<const SubjectCheckRow> Journal::subjects_for(std::string_view nip) const {
    auto it = subjects_.find(nip);
    if (it == subjects_.end()) return {};
    return it->second;
}

std::span<const AccountCheckRow> Journal::accounts_for(std::string_view nip) const {
    auto it = accounts_.find(nip);
    if (it == accounts_.end()) return {};
    return it->second;
}

void Journal::push_subject(SubjectCheckRow row) {
    std::string nip = row.nip;
    subjects_[std::move(nip)].push_back(std::move(row));
}

void Journal::push_account(AccountCheckRow row) {
    std::string nip = row.nip;
    accounts_[std::move(nip)].push_back(std::move(row));
}

Result<SubjectCheckRow> subject_from_row(SQLite::Statement& row) {
    try {
        const Columns c{row};
        SubjectCheckRow out;
        const std::string accounts_text = c.text("account_numbers");
        bool damaged = false;
        try {
            const nlohmann::json parsed = nlohmann::json::parse(accounts_text);
            if (!parsed.is_array())
                throw std::runtime_error("expected a JSON array, found " + std::string(parsed.type_name()));
            for (const auto& item : parsed) {
                if (!item.is_string())
                    throw std::runtime_error("expected a string, found " + std::string(item.type_name()));
                out.account_numbers.push_back(item.get<std::string>());
            }
        } catch (const std::exception& e) {
            log::get(kLogTarget)->error("Biała lista: uszkodzona lista rachunków w dzienniku: {}", e.what());
            out.account_numbers.clear();
            damaged = true;
        }
        out.nip = c.text("nip");
        out.check_date = c.text("check_date");
        out.checked_at = c.text("checked_at");
        out.source = c.text("source");
        out.found = c.flag("found");
        out.status_vat = c.opt_text("status_vat");
        out.removal_date = c.opt_text("removal_date");
        out.restoration_date = c.opt_text("restoration_date");
        out.has_virtual_accounts = c.flag("has_virtual_accounts");
        out.request_id = c.opt_text("request_id");
        out.request_date_time = c.opt_text("request_date_time");
        out.error_kind = c.opt_text("error_kind");
        out.error = c.opt_text("error");
        if (damaged) {
            out.error_kind = "temporary";
            out.error = "Uszkodzony wpis dziennika białej listy";
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Result<AccountCheckRow> account_from_row(SQLite::Statement& row) {
    try {
        const Columns c{row};
        AccountCheckRow out;
        if (auto assigned = c.opt_text("account_assigned")) out.account_assigned = *assigned == "TAK";
        out.nip = c.text("nip");
        out.nrb = c.text("nrb");
        out.check_date = c.text("check_date");
        out.checked_at = c.text("checked_at");
        out.source = c.text("source");
        out.request_id = c.opt_text("request_id");
        out.request_date_time = c.opt_text("request_date_time");
        out.error_kind = c.opt_text("error_kind");
        out.error = c.opt_text("error");
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Result<Journal> load_journal(const db::Pool& pool, std::int64_t company_id, std::span<const std::string> nips) {
    Journal journal;
    if (nips.empty()) return journal;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Błąd odczytu dziennika białej listy: " + conn.error());

    for (std::size_t start = 0; start < nips.size(); start += kChunk) {
        const auto chunk = nips.subspan(start, std::min(kChunk, nips.size() - start));
        const std::string in = placeholders(chunk.size());
        for (const bool subjects : {true, false}) {
            const std::string sql = std::string("SELECT * FROM ") +
                                    (subjects ? "whitelist_subject_checks" : "whitelist_account_checks") +
                                    " WHERE company_id = ? AND nip IN (" + in + ") ORDER BY checked_at, id";
            std::string row_error;
            try {
                auto st = (*conn)->prepare(sql);
                st->bind(1, company_id);
                int index = 2;
                for (const std::string& nip : chunk) st->bind(index++, nip);
                while (st->executeStep()) {
                    if (subjects) {
                        auto row = subject_from_row(*st);
                        if (!row) {
                            row_error = std::move(row.error());
                            break;
                        }
                        journal.push_subject(std::move(*row));
                    } else {
                        auto row = account_from_row(*st);
                        if (!row) {
                            row_error = std::move(row.error());
                            break;
                        }
                        journal.push_account(std::move(*row));
                    }
                }
            } catch (const std::exception& e) {
                return std::unexpected(std::string("Błąd odczytu dziennika białej listy: ") + e.what());
            }
            if (!row_error.empty()) return std::unexpected(std::move(row_error));
        }
    }
    return journal;
}

}  // namespace fakton::whitelist::store
