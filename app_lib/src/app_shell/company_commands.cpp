/*
 * Carries out the window's company commands on the `company_config` table and keeps the active
 * company in memory, its stored id and the cached KSeF sessions in step with it. A command that
 * changes shared state does so after its database write succeeded, so a failed write leaves the
 * sessions and the active slot as they were. The single settings go through one shared UPDATE
 * helper, and each of them reports zero changed rows as an unknown company. Failures come back as
 * text in the result, while a window event that could not be sent is only logged.
 */
#include "app_shell/company_commands.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "app_state/app_state.hpp"
#include "commands/companies.hpp"
#include "commands/invoices/numbering.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "ksef_send/session_services.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::app_shell {
namespace {

using db::models::CompanyConfig;

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get("app_lib::commands::companies"); }

constexpr const char* kPatternRefused =
    "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})";

// Takes a connection of its own for this one write. The callers touch the active company in memory
// only after it returned success.
util::Result<void> store_active_id(const db::Pool& pool, std::int64_t id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return db::store_active_company_id(**conn, id);
}

// The cached session was opened with the old token or in the old environment: the next KSeF
// call must log in with what was just stored.
void forget_session_on_credential_change(app_state::AppState& state, std::int64_t company_id,
                                         const db::models::UpdateCompanyConfigPayload& payload) {
    // The test is on presence, not on difference: a token sent again unchanged still drops the
    // session. A payload with neither field leaves the cached session in use.
    if (!payload.ksef_token && !payload.ksef_environment) return;
    ksef_send::clear_session(state, company_id);
    logger()->info("KSeF: dane logowania firmy {} zmienione — wyczyszczono sesję KSeF", company_id);
}

// One UPDATE of the row's setting columns and `updated_at`; the number of rows changed.
util::Result<int> update_setting(const db::Pool& pool, std::string_view assignments, std::int64_t company_id,
                                 const std::vector<std::optional<std::string>>& values,
                                 std::optional<std::int64_t> flag = {}) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // The assignments go into the SQL as they stand, so callers pass literals with their own
        // placeholders and the user's text travels only through bound values. With
        // "podmiot3_filter = ?" the statement reads UPDATE company_config SET podmiot3_filter = ?,
        // updated_at = datetime('now') WHERE id = ?.
        SQLite::Statement st((*conn)->db(), fmt::format("UPDATE company_config SET {}, updated_at = datetime('now') "
                                                        "WHERE id = ?",
                                                        assignments));
        // SQLite numbers placeholders from 1 in textual order, so the values must follow the order
        // of the assignments, then comes the flag, then the id. Two values without a flag take 1
        // and 2 and leave 3 for the id.
        int index = 1;
        for (const auto& value : values) {
            // An empty optional is bound as NULL, which is how a setting is cleared.
            if (value)
                st.bind(index++, *value);
            else
                st.bind(index++);
        }
        if (flag) st.bind(index++, *flag);
        st.bind(index, company_id);
        // The count is 1 for an existing id and 0 for an unknown one. The WHERE clause looks at
        // the id alone, so an inactive company is updated too.
        return st.exec();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Empty text and whitespace alone both become nullopt, so a caller can store NULL or refuse the
// input with one check.
std::optional<std::string> trimmed_or_null(std::string_view text) {
    const std::string_view trimmed = util::text_util::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string idwew_refused(std::string_view idwew) {
    return fmt::format(
        "Niepoprawny identyfikator wewnętrzny jednostki '{}' — oczekiwano formatu NIP-XXXXX "
        "(np. 1234567890-00001)",
        idwew);
}

// By this point the switch is already stored, so a failed emit is logged in the caller's words and
// not returned: an error would deny a change that took place.
void emit_switched(core_events::WindowEmitter& window, const CompanyConfig& company, std::string_view failure) {
    if (auto sent = window.emit_to_all(kCompanySwitched, records::to_json_value(company)); !sent)
        logger()->error("{} for company_id={}: {}", failure, company.id, sent.error());
}

}  // namespace

util::Result<std::vector<CompanyConfig>> list_companies(const app_state::AppState& state) {
    return commands::list_active_profiles(state.db());
}

util::Result<std::optional<CompanyConfig>> get_active_company(app_state::AppState& state) {
    const auto id = state.company_id();
    if (!id) return std::optional<CompanyConfig>{};
    auto profile = commands::find_active_profile(state.db(), *id);
    // Two cases leave here: a database error and a profile that was found. What remains is a
    // successful read without a live row. An error must not fall through, or a passing read
    // failure would clear a valid active company.
    if (!profile || *profile) return profile;
    logger()->warn("Active company_id={} not found in DB or inactive - clearing stale state", *id);
    // A switch that finished after the read above stays: only the stale id is cleared.
    auto slot = state.active_company_id.write();
    // If 3 was read at the start and the slot holds 5 by now, the comparison fails and 5 stays.
    if (*slot == id) *slot = std::nullopt;
    return std::optional<CompanyConfig>{};
}

util::Result<CompanyConfig> create_company(app_state::AppState& state, core_events::WindowEmitter& window,
                                           const db::models::CreateCompanyPayload& payload) {
    // A pattern without exactly one sequence token cannot number invoices: refused here as the
    // profile update refuses it.
    if (payload.invoice_number_pattern &&
        !commands::invoices::numbering_rules().pattern_is_valid(*payload.invoice_number_pattern))
        return std::unexpected(std::string(kPatternRefused));
    const db::Pool pool = state.db();
    auto created = db::models::create_company_row(pool, payload);
    if (!created) return created;

    bool activated = false;
    {
        // The write lock is held from the check to the assignment. Of two creations running
        // together, the second finds the first one's id in the slot and leaves it there.
        auto slot = state.active_company_id.write();
        if (!*slot) {
            // Stored before it is set in memory: when the write fails, the slot stays empty.
            if (auto stored = store_active_id(state.db(), created->id); !stored)
                return std::unexpected(std::move(stored.error()));
            *slot = created->id;
            activated = true;
        }
    }
    // The flag carries the decision out of the locked block, so the event goes out with the slot
    // released and a reader of the active company is not held up by it.
    if (activated) emit_switched(window, *created, "Failed to emit company:switched after auto-activation");
    return created;
}

util::Result<CompanyConfig> update_company(app_state::AppState& state, std::int64_t id,
                                           const db::models::UpdateCompanyConfigPayload& payload) {
    auto updated = commands::update_company_core(state.db(), id, payload, commands::invoices::numbering_rules());
    // The row comes first. With the session dropped earlier, a KSeF call running in between could
    // log in with the old token and cache that session again.
    if (updated) forget_session_on_credential_change(state, id, payload);
    return updated;
}

// Deletion only marks the row: it stays in the table with is_active = 0. It is refused for the
// active company, for one with invoices past the draft and local states, and for an id without an
// active row.
util::Result<void> delete_company(const app_state::AppState& state, std::int64_t id) {
    if (state.company_id() == id)
        return std::unexpected(std::string("Nie można usunąć aktywnej firmy. Przełącz na inną firmę najpierw."));
    const db::Pool pool = state.db();
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // The query names the harmless states, so a status added later blocks deletion until it is
        // listed here. Three drafts and one accepted invoice count as 1, and the company stays.
        auto count = (*conn)->prepare(
            "SELECT COUNT(*) as cnt FROM invoices WHERE company_id = ? AND ksef_status NOT IN ('draft', 'local')");
        count->bind(1, id);
        // COUNT without GROUP BY yields one row even for a company with no invoices, so the result
        // of the step needs no check.
        count->executeStep();
        if (count->getColumn(0).getInt64() > 0)
            return std::unexpected(std::string("Nie można usunąć firmy z fakturami wysłanymi/zaakceptowanymi w KSeF"));
        // Ends the read before the update on the same connection; a statement left standing on its
        // row would keep its read open.
        count->reset();
        auto st = (*conn)->prepare(
            "UPDATE company_config SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND is_active = 1");
        st->bind(1, id);
        // Because of is_active = 1 in the condition, a repeated deletion changes nothing and gets
        // the same answer as an unknown id.
        if (st->exec() == 0) return std::unexpected(std::string("Firma nie istnieje lub została już usunięta"));
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The lookup and the stored id come before the sessions are moved, and these are the steps whose
// failure is returned. A refused switch therefore leaves the former company active, and the event
// is sent when everything is in place.
util::Result<CompanyConfig> switch_company(app_state::AppState& state, core_events::WindowEmitter& window,
                                           std::int64_t company_id) {
    auto profile = commands::find_active_profile(state.db(), company_id);
    if (!profile) return std::unexpected(std::move(profile.error()));
    auto& found = *profile;
    if (!found) return std::unexpected(std::string("Firma nie istnieje lub jest nieaktywna"));
    if (auto stored = store_active_id(state.db(), company_id); !stored)
        return std::unexpected(std::move(stored.error()));
    const auto previous = ksef_send::switch_active_session(state, company_id);
    // Choosing the company that is already active keeps its sync error. Going from 2 to 5 clears
    // the error recorded for 5.
    if (previous != company_id) state.clear_sync_error(company_id);
    emit_switched(window, *found, "Failed to emit company:switched event");
    return std::move(*found);
}

// Blank text clears the setting and skips the format and NIP checks, but it still drops the
// session, as the login context changes either way.
util::Result<void> update_auth_context_idwew(app_state::AppState& state, std::int64_t company_id,
                                             std::string_view idwew) {
    const auto value = trimmed_or_null(idwew);
    {
        const db::Pool pool = state.db();
        if (value) {
            if (!util::text_util::is_valid_idwew(*value)) return std::unexpected(idwew_refused(*value));
            // This connection lives only to the end of the inner block, so it is given back before
            // update_setting acquires its own.
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(std::move(conn.error()));
            std::optional<std::string> nip;
            try {
                auto st = (*conn)->prepare("SELECT nip FROM company_config WHERE id = ?");
                st->bind(1, company_id);
                // No row leaves `nip` empty, which is reported as an unknown company. A NULL
                // column gives an empty string instead, which the length check below turns into a
                // mismatch.
                if (st->executeStep()) nip = st->getColumn(0).isNull() ? "" : st->getColumn(0).getString();
            } catch (const std::exception& e) {
                return std::unexpected(util::log_and_err("Nie udało się odczytać danych firmy", e.what()));
            }
            if (!nip) return std::unexpected(fmt::format("Nie znaleziono firmy o id {}", company_id));
            // The identifier must start with the ten characters of the profile's NIP. For NIP
            // 1234567890 this lets 1234567890-00001 through and refuses 0987654321-00001.
            if (nip->size() != 10 || value->compare(0, 10, *nip) != 0)
                return std::unexpected(
                    fmt::format("Identyfikator wewnętrzny jednostki '{}' nie pasuje do NIP firmy ({}) — kontekst "
                                "uwierzytelniania musi zaczynać się od NIP profilu",
                                *value, *nip));
        }
        auto changed = update_setting(pool, "auth_context_idwew = ?", company_id, {value});
        if (!changed)
            return std::unexpected(
                util::log_and_err("Nie udało się zapisać kontekstu uwierzytelniania", changed.error()));
        if (*changed == 0)
            return std::unexpected(fmt::format(
                "Nie udało się zapisać kontekstu uwierzytelniania — nie znaleziono firmy o id {}", company_id));
    }
    // Reached only when a row was changed. The cached session was opened in the former context,
    // and later calls would go on using it if it stayed.
    ksef_send::clear_session(state, company_id);
    logger()->info("KSeF: kontekst uwierzytelniania firmy {} zmieniony — wyczyszczono sesję KSeF", company_id);
    return {};
}

// Checks the format alone, without the NIP comparison of the authentication context, and leaves
// the cached KSeF session as it is.
util::Result<void> update_podmiot3_filter(const app_state::AppState& state, std::int64_t company_id,
                                          std::string_view idwew) {
    const auto value = trimmed_or_null(idwew);
    if (value && !util::text_util::is_valid_idwew(*value)) return std::unexpected(idwew_refused(*value));
    auto changed = update_setting(state.db(), "podmiot3_filter = ?", company_id, {value});
    if (!changed) return std::unexpected(util::log_and_err("Nie udało się zapisać filtra jednostki", changed.error()));
    if (*changed == 0)
        return std::unexpected(
            fmt::format("Nie udało się zapisać filtra jednostki — nie znaleziono firmy o id {}", company_id));
    return {};
}

util::Result<void> save_vat_exemption_defaults(const app_state::AppState& state, std::int64_t company_id,
                                               std::string_view reason_type, std::string_view reason) {
    const auto type = trimmed_or_null(reason_type);
    const auto text = trimmed_or_null(reason);
    // Blank text is refused here and does not clear the columns. Both are written in one UPDATE,
    // so a type is not stored without its reason.
    if (!type || !text) return std::unexpected(std::string("reason_type and reason must not be empty"));
    auto changed = update_setting(state.db(), "last_vat_exemption_reason_type = ?, last_vat_exemption_reason = ?",
                                  company_id, {type, text});
    if (!changed) {
        logger()->error("Failed to save VAT exemption defaults: {}", changed.error());
        return std::unexpected(std::move(changed.error()));
    }
    if (*changed == 0) {
        logger()->warn("save_vat_exemption_defaults: no rows updated for company_id={}", company_id);
        return std::unexpected(fmt::format("Company {} not found — VAT exemption defaults were not saved", company_id));
    }
    return {};
}

std::expected<void, util::AppError> update_payment_qr_on_pdf(const app_state::AppState& state, std::int64_t company_id,
                                                             bool enabled) {
    // No text values are passed, so the flag takes the first placeholder and the id the second.
    auto changed = update_setting(state.db(), "payment_qr_on_pdf = ?", company_id, {}, enabled ? 1 : 0);
    if (!changed)
        return std::unexpected(
            util::AppError(util::log_and_err("Nie udało się zapisać ustawienia kodu QR", changed.error())));
    if (*changed == 0)
        return std::unexpected(util::AppError(
            fmt::format("Nie udało się zapisać ustawienia kodu QR — nie znaleziono firmy o id {}", company_id)));
    return {};
}

std::expected<void, util::AppError> update_invoice_extra_text(const app_state::AppState& state,
                                                              core_events::WindowEmitter& window,
                                                              std::int64_t company_id, std::string_view text) {
    const std::size_t count = util::text_util::char_count(text);
    // Exactly 500 characters pass and 501 are refused. The count comes from char_count because
    // text.size() would give bytes.
    if (count > kMaxInvoiceExtraText)
        return std::unexpected(util::AppError(fmt::format(
            "Dodatkowy tekst może mieć maksymalnie {} znaków (otrzymano: {})", kMaxInvoiceExtraText, count)));
    // Only an empty text becomes NULL. Nothing is trimmed, so blanks and line breaks are stored as
    // typed.
    const std::optional<std::string> value = text.empty() ? std::nullopt : std::optional<std::string>(text);
    auto changed = update_setting(state.db(), "invoice_extra_text = ?", company_id, {value});
    if (!changed) return std::unexpected(util::AppError(std::move(changed.error())));
    // An id without a row stored nothing: saying so beats a success the page would believe.
    if (*changed == 0)
        return std::unexpected(util::AppError(
            fmt::format("Nie udało się zapisać dodatkowego tekstu — nie znaleziono firmy o id {}", company_id)));
    // Sent after the row has changed, so a receiver that reloads the company by this id finds the
    // new text. When the emit fails, the save still counts.
    if (auto sent = window.emit_to_all("company:personalization-updated", nlohmann::json(company_id)); !sent)
        logger()->warn("Failed to emit company:personalization-updated: {}", sent.error());
    return {};
}

util::Result<CompanyConfig> update_company_config(app_state::AppState& state,
                                                  const db::models::UpdateCompanyConfigPayload& payload) {
    // The id is read once and serves the write, the session and the read back, so a switch made
    // meanwhile cannot spread these steps over two companies.
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    const db::Pool pool = state.db();
    auto updated = db::models::update_company_row(
        pool, *company_id, payload, db::models::CompanyUpdateCommand::update_company_config,
        commands::company_request_services(commands::invoices::numbering_rules()));
    if (!updated) return updated;
    forget_session_on_credential_change(state, *company_id, payload);
    // Read back as the configuration reads it: a deleted profile is no configuration.
    return commands::get_company_config_core(pool, *company_id);
}

}  // namespace fakton::app_shell
