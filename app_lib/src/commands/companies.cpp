/*
 * Reads company profiles from company_config and prepares changes to them. The profile reads share
 * one column list and one row mapping; the single-profile ones go through read_profile, which
 * keeps "no row" apart from "failed", and each public function decides what a missing row means.
 * Exceptions from the database statements are caught and returned as util::Result errors. Updates
 * are handed to the db::models layer together with the services built here, while the free-address
 * helper only extends a statement its caller is building.
 */
#include "commands/companies.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include "commands/recurring_schedules.hpp"
#include "tables/country_codes.hpp"
#include "crypto/token_crypto.hpp"
#include "db/models/address.hpp"
#include "db/pool.hpp"
#include "ksef/token_store.hpp"
#include "app_state/app_state.hpp"
#include "util/nip.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::commands {

namespace {

using db::models::CompanyConfig;

// Answer of push_free_address_sets when the row to be updated is no longer there.
constexpr const char* kGone = "Firma nie istnieje lub została usunięta";
// What the database layer says when a query that needs a row finds none.
constexpr const char* kCompaniesNoRow = "no rows returned by a query that expected to return at least one row";

// Shared by the reads that map a whole profile, so row_to_config gets the same columns from each.
// The trailing space matters: callers append their WHERE directly to it.
constexpr const char* kSelectProfile =
    "SELECT id, company_name, nip, regon, krs, street, building_number, apartment_number, postal_code, city, "
    "country_code, address_line1, address_line2, email, phone, ksef_environment, invoice_number_pattern, "
    "download_filename_pattern, next_invoice_sequence, last_sequence_period, correction_number_pattern, "
    "next_correction_sequence, last_correction_period, accent_color, is_active, logo_filename, invoice_extra_text, "
    "sidebar_logo_filename, last_vat_exemption_reason_type, last_vat_exemption_reason, podmiot3_filter, "
    "auth_context_idwew, payment_qr_on_pdf, created_at, updated_at FROM company_config ";

// The profile of `sql` (the column list and a WHERE on the id); none when no row matches.
util::Result<std::optional<CompanyConfig>> read_profile(const db::Pool& pool, std::int64_t company_id,
                                                        const std::string& sql) {
    // The statement must take exactly one parameter, the id. Only the first row is read.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        st->bind(1, company_id);
        // No row is a successful read with an empty optional; a row that cannot be mapped is an
        // error. found_or and find_active_profile depend on this difference.
        if (!st->executeStep()) return std::optional<CompanyConfig>{};
        auto profile = db::models::row_to_config(*st);
        if (!profile) return std::unexpected(std::move(profile.error()));
        return std::optional<CompanyConfig>(std::move(*profile));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The profile `read` found, or `missing` when there was none.
util::Result<CompanyConfig> found_or(util::Result<std::optional<CompanyConfig>> read, std::string missing) {
    // A read error passes through unchanged; `missing` replaces only the empty result, so a
    // database failure is not reported as a company that does not exist.
    if (!read) return std::unexpected(std::move(read.error()));
    auto& profile = *read;
    if (!profile) return std::unexpected(std::move(missing));
    return std::move(*profile);
}

}  // namespace

// Bundles what the row update needs from outside the database layer, so that layer receives
// numbering, encryption and the clock as callbacks.
db::models::CompanyRequestServices company_request_services(const NumberingRules& numbering) {
    return {
        .pattern_is_valid = numbering.pattern_is_valid,
        .current_period = numbering.current_period,
        .seal_token = [](std::string_view token) -> util::Result<std::string> {
            // Blanks around the token are dropped first, so the form check and the encryption see
            // the same text. A token of the wrong form is refused before anything is encrypted.
            const std::string_view trimmed = util::text_util::trim(token);
            if (auto form = ksef::check_ksef_token_form(trimmed); !form) return std::unexpected(std::move(form.error()));
            return crypto::encrypt_token(trimmed);
        },
        .today = [] { return recurring::local_today(); },
    };
}

// The id comes from the application state, and its error is passed on as it is. An id whose
// profile has since been deactivated or deleted gives the general no-row text.
util::Result<CompanyConfig> get_company_config(const app_state::AppState& state) {
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    return found_or(
        read_profile(state.db(), *company_id, std::string(kSelectProfile) + "WHERE id = ? AND is_active = 1"),
        std::string(kCompaniesNoRow));
}

// Same query as get_company_config, but the caller names the company, and the error names the id
// it asked for.
util::Result<CompanyConfig> get_company_config_core(const db::Pool& pool, std::int64_t company_id) {
    return found_or(read_profile(pool, company_id, std::string(kSelectProfile) + "WHERE id = ? AND is_active = 1"),
                    "Firma o ID " + std::to_string(company_id) + " nie istnieje lub jest nieaktywna");
}

// Here a missing or inactive profile is an ordinary answer, not an error; callers must check the
// optional inside a successful result.
util::Result<std::optional<CompanyConfig>> find_active_profile(const db::Pool& pool, std::int64_t company_id) {
    return read_profile(pool, company_id, std::string(kSelectProfile) + "WHERE id = ? AND is_active = 1");
}

util::Result<std::vector<CompanyConfig>> list_active_profiles(const db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(std::string(kSelectProfile) + "WHERE is_active = 1 ORDER BY id");
        std::vector<CompanyConfig> out;
        while (st->executeStep()) {
            auto profile = db::models::row_to_config(*st);
            // One row that cannot be mapped fails the whole list; no partial list is returned.
            if (!profile) return std::unexpected(std::move(profile.error()));
            out.push_back(std::move(*profile));
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Has no is_active condition, so deactivated profiles are found as well.
util::Result<CompanyConfig> get_company_by_id(const db::Pool& pool, std::int64_t company_id) {
    return found_or(read_profile(pool, company_id, std::string(kSelectProfile) + "WHERE id = ?"),
                    std::string(kCompaniesNoRow));
}

// The subquery fetches the company's own NIP. For an unknown id it yields NULL, and a comparison
// with NULL matches no row, so the list is empty without a separate check. Inactive profiles are
// included, since is_active is not tested. The comparison is on the stored text, without
// normalizing.
util::Result<std::vector<std::int64_t>> same_nip_company_ids(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(
            // A profile without a NIP (stored as '') shares it with no other.
            "SELECT id FROM company_config WHERE nip <> '' AND nip = (SELECT nip FROM company_config WHERE id = ?) "
            "ORDER BY id");
        st->bind(1, company_id);
        std::vector<std::int64_t> ids;
        while (st->executeStep()) ids.push_back(st->getColumn(0).getInt64());
        return ids;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Adds nothing to the payload; it selects the update_company command and supplies the services
// made from `numbering`.
util::Result<CompanyConfig> update_company_core(const db::Pool& pool, std::int64_t company_id,
                                                const db::models::UpdateCompanyConfigPayload& payload,
                                                const NumberingRules& numbering) {
    // The row update reads the profile back through the same row mapping.
    return db::models::update_company_row(pool, company_id, payload, db::models::CompanyUpdateCommand::update_company,
                                          company_request_services(numbering));
}

// Reads the stored address, works out the resulting country and lines, checks them, and only then
// appends. Every refusal returns before the first push, so on an error `sets` and `values` are as
// the caller passed them. No fragment for country_code is added here, even when one is given.
util::Result<void> push_free_address_sets(const db::Pool& pool, std::int64_t company_id, std::vector<std::string>& sets,
                                          std::vector<std::string>& values,
                                          const std::optional<std::string>& country_code,
                                          const std::optional<std::string>& address_line1,
                                          const std::optional<std::string>& address_line2) {
    // Without an address field in the request there is nothing to work out, so no connection is
    // taken.
    if (!country_code && !address_line1 && !address_line2) return {};

    std::string stored_country;
    std::optional<std::string> stored_line1;
    std::optional<std::string> stored_line2;
    {
        // The connection is held only inside this block; the normalizing below works on the copied
        // values.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się odczytać adresu firmy", conn.error()));
        try {
            auto st = (*conn)->prepare(
                "SELECT country_code, address_line1, address_line2 FROM company_config WHERE id = ?");
            st->bind(1, company_id);
            if (!st->executeStep()) return std::unexpected(std::string(kGone));
            stored_country = st->getColumn(0).getString();
            // NULL stays an empty optional, distinct from a stored empty text, so a line that was
            // never set is not turned into one that is.
            if (!st->getColumn(1).isNull()) stored_line1 = st->getColumn(1).getString();
            if (!st->getColumn(2).isNull()) stored_line2 = st->getColumn(2).getString();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się odczytać adresu firmy", e.what()));
        }
    }

    // The country after the update decides how the lines are treated: the stored one unless the
    // request brings a new one. The stored code is also passed to the normalizing of the new one.
    std::string country = stored_country;
    if (country_code) {
        auto normalized = tables::country_codes::normalize_country_code_for_update(*country_code, stored_country);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        country = std::move(*normalized);
    }

    std::optional<std::string> line1;
    std::optional<std::string> line2;
    if (db::models::is_polish_country_code(country)) {
        // Lines absent from the request are not filled from the row here: a request with only the
        // country "PL" leaves both empty, and both columns are set to NULL.
        line1 = address_line1;
        line2 = address_line2;
    } else {
        // Only the country changed: the stored lines go on describing the address.
        if (!address_line1 && !address_line2) return {};
        line1 = address_line1 ? address_line1 : stored_line1;
        line2 = address_line2 ? address_line2 : stored_line2;
    }
    auto cleaned = db::models::normalize_free_address_lines(country, line1, line2);
    if (!cleaned) return std::unexpected(std::move(cleaned.error()));

    for (const auto& [column, value] : {std::pair{"address_line1", &cleaned->line1},
                                        std::pair{"address_line2", &cleaned->line2}}) {
        if (*value) {
            sets.push_back(std::string(column) + " = ?");
            values.push_back(**value);
        } else {
            sets.push_back(std::string(column) + " = NULL");
        }
    }
    return {};
}

// Works on the caller's connection rather than taking one from the pool, so it also sees changes
// that connection has not yet committed.
util::Result<std::optional<TaxpayerMismatch>> other_taxpayer(db::Connection& conn, std::int64_t company_id,
                                                            std::string_view file_nip) {
    std::string nip;
    try {
        // A NULL NIP is read as empty text, so NULL, '' and blanks all reach the same test below
        // and give no mismatch.
        auto st = conn.prepare("SELECT ifnull(nip, '') FROM company_config WHERE id = ?");
        st->bind(1, company_id);
        if (!st->executeStep()) return std::nullopt;
        nip = st->getColumn(0).getString();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się odczytać NIP firmy: {}", e.what()));
    }
    if (util::text_util::is_blank(nip)) return std::nullopt;
    const auto own = util::normalize_nip(nip);
    // Both sides are compared in normalized form, so a different spelling of one NIP is no
    // mismatch. The test of `own` matters when neither NIP can be normalized: two failed results
    // must not count as the same taxpayer.
    if (own && own == util::normalize_nip(file_nip)) return std::nullopt;
    // Carries both NIPs as they were written, not normalized, for the caller's message.
    return TaxpayerMismatch{std::string(file_nip), std::move(nip)};
}

}  // namespace fakton::commands
