/*
 * Fetches the missing UPO of one issued invoice and stores it with that invoice. The row in the
 * database is checked first, then comes the login, then the search by `find_and_fetch_upo`,
 * repeated at most once with a renewed token after a 401, and last the write in
 * `store_fetched_upo`. The environment generation taken at the start is compared again after the
 * slow steps, so a receipt or an error that arrives after a switch of environment is neither
 * stored nor counted as a rate limit. Failures leave as Polish texts meant for the user.
 */
#include "ksef_send/ksef_upo.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "core_events/sinks.hpp"
#include "invoice_xml/upo_parse.hpp"
#include "ksef/client.hpp"
#include "ksef/upo.hpp"
#include "ksef/upo_lookup.hpp"
#include "ksef_send/auth.hpp"
#include "ksef_send/session_services.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_send {
namespace {

namespace orch = ksef_send;

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get("app_lib::commands::ksef_upo"); }

constexpr std::string_view kPrefix = "Nie udało się pobrać UPO";
constexpr std::string_view kSwitched = "Pobieranie UPO przerwane — zmieniono środowisko KSeF";

std::string prefixed(std::string_view text) { return std::string(kPrefix) + ": " + std::string(text); }

// What is read from the invoice row before the download and needed again after it, when the
// connection that read it is gone. The KSeF number also serves as the check that the row is still
// the same invoice at the time of writing.
struct UpoTarget {
    std::string ksef_number;
    std::string issue_date;
    std::optional<std::string> ksef_reference_number;
};

// An empty outcome keeps the caller's own text, `Discarded` is told as an environment switch, and
// `Blocked` gives the message of the block. The fallback is returned as it is, so callers pass it
// with the prefix already on it.
std::string rate_limit_answer(const std::optional<orch::RateLimitOutcome>& outcome, std::string_view fallback) {
    if (!outcome) return std::string(fallback);
    if (std::holds_alternative<orch::Discarded>(*outcome)) return std::string(kSwitched);
    return prefixed(std::get<orch::Blocked>(*outcome).block.message);
}

// Turns a failed login into the user's answer. The generation is compared first, so a failure that
// belongs to the environment just left does not set a rate limit block in the new one.
std::string auth_failure(app_state::AppState& state, const std::string& error_text, std::uint64_t generation) {
    if (state.environment_generation.load() != generation) {
        logger()->info("ksef_fetch_missing_upo: authentication failed after an environment switch");
        return std::string(kSwitched);
    }
    // Stays 0 unless the text carries a rate limit; a company to charge the limit to is looked up
    // just for that case, with 0 as well when no company is active.
    std::int64_t company = 0;
    if (ksef::KsefError::rate_limit_retry_after(error_text))
        company = orch::rate_limit_attribution_company(state, state.company_id().value_or(0));
    return rate_limit_answer(orch::record_context_rate_limit(state, error_text, company, generation), prefixed(error_text));
}

// Makes two separate writes: the invoice row, whose failure fails the call, and then the row in
// `invoice_upo_data`, whose failure is logged and leaves the invoice's UPO in place.
util::Result<FetchMissingUpoResult> store_fetched_upo(const db::Pool& pool, std::int64_t company_id,
                                                      std::int64_t invoice_id, const UpoTarget& target,
                                                      records::KsefEnvironment environment,
                                                      const std::string& upo_xml) {
    // Only this invoice's entry of the receipt; a receipt without it stores nothing.
    auto upo = invoice_xml::upo_document_for(upo_xml, target.ksef_number);
    if (!upo) {
        logger()->error("UPO for {} not taken: {}", target.ksef_number, upo.error());
        return std::unexpected(prefixed("KSeF zwrócił UPO, którego nie można przypisać tej fakturze (" + upo.error() +
                                        ")"));
    }
    std::optional<std::string> link;
    std::optional<std::string> warning;
    // Starts as the error for a number without a NIP, so the branch below has a reason to show
    // when no link was even tried.
    util::Result<std::string> built = std::unexpected(std::string("numer KSeF nie zawiera NIP-u wystawcy"));
    if (const auto nip = ksef::seller_nip_from_ksef_number(target.ksef_number)) {
        built = ksef::build_qr_url(environment, *nip, target.issue_date, upo->verification_code);
    }
    if (built) {
        link = *built;
    } else {
        // A missing link does not stop the receipt from being stored: the reason travels back as
        // `warning` in a successful result.
        logger()->warn("QR link for {} not built from the UPO: {}", target.ksef_number, built.error());
        warning = "Nie udało się wygenerować linku weryfikacji: " + built.error();
    }
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się zapisać UPO", conn.error()));
    try {
        // `COALESCE` keeps the link the invoice already has when NULL is bound for the new one.
        // The KSeF number in the WHERE clause guards against a change during the download: a
        // rejected invoice reset to draft, for example, has its number set to NULL, so the
        // statement matches no row.
        auto update = (*conn)->prepare(
            "UPDATE invoices SET upo_xml = ?, upo_timestamp = ?, verification_code = ?, qr_code_url = COALESCE(?, "
            "qr_code_url), updated_at = datetime('now') WHERE id = ? AND company_id = ? AND ksef_number = ?");
        // The receipt is stored whole as downloaded, while the timestamp and verification code
        // below come from this invoice's entry in it.
        update->bind(1, upo_xml);
        update->bind(2, upo->timestamp);
        update->bind(3, upo->verification_code);
        // `bind` with an index alone binds NULL.
        if (link) update->bind(4, *link);
        else update->bind(4);
        update->bind(5, invoice_id);
        update->bind(6, company_id);
        update->bind(7, target.ksef_number);
        // No row matched, so nothing was written, and the copy below is skipped too.
        if (update->exec() == 0) {
            logger()->warn("UPO for {} fetched but invoice {} changed meanwhile — not stored", target.ksef_number,
                           invoice_id);
            return std::unexpected(prefixed("faktura zmieniła się w trakcie pobierania"));
        }
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się zapisać UPO", e.what()));
    }
    try {
        // A row that clashes on a unique key is replaced whole, so its old values do not survive
        // next to the new ones.
        auto cache = (*conn)->prepare(
            "INSERT OR REPLACE INTO invoice_upo_data (ksef_number, company_id, ksef_reference_number, "
            "verification_code, upo_timestamp, qr_code_url, upo_xml) VALUES (?, ?, ?, ?, ?, ?, ?)");
        cache->bind(1, target.ksef_number);
        cache->bind(2, company_id);
        if (target.ksef_reference_number) cache->bind(3, *target.ksef_reference_number);
        else cache->bind(3);
        cache->bind(4, upo->verification_code);
        cache->bind(5, upo->timestamp);
        if (link) cache->bind(6, *link);
        else cache->bind(6);
        cache->bind(7, upo_xml);
        cache->exec();
    } catch (const std::exception& e) {
        // The UPDATE above has already succeeded, so the caller still gets success and the user
        // sees no error.
        logger()->error("Non-fatal: failed to cache UPO for ksef_number={}: {}", target.ksef_number, e.what());
    }
    return FetchMissingUpoResult{.upo_timestamp = upo->timestamp, .warning = std::move(warning)};
}

}  // namespace

// A 403 is told as a missing permission whether it came as `Http` or `Api`, and a network failure
// as a lost connection. Other errors, such as an `Http` 500, show their own text after the prefix.
std::string failure_message(const ksef::KsefError& error) {
    if ((error.kind == ksef::KsefError::Kind::Http || error.kind == ksef::KsefError::Kind::Api) && error.status == 403) {
        return prefixed("KSeF odmówił dostępu do sesji. Token Fakton potrzebuje uprawnienia do wystawiania faktur albo "
                        "\"Przeglądanie historii sesji\".");
    }
    if (error.kind == ksef::KsefError::Kind::Network) return prefixed("brak połączenia z KSeF. Sprawdź internet i spróbuj ponownie.");
    return prefixed(error.to_string());
}

// The count appears only when the budget ran out: 40 examined sessions with more to come give
// "przejrzano 40 sesji KSeF…", while a finished search without a match ignores the number and
// explains which tokens can see the session.
std::string not_found_message(std::uint64_t examined, bool budget_exhausted) {
    if (budget_exhausted) {
        return prefixed("przejrzano " + std::to_string(examined) +
                        " sesji KSeF z dni wokół przyjęcia faktury, a są jeszcze kolejne. Spróbuj ponownie za minutę — "
                        "przejrzane sesje aplikacja pamięta i zacznie od następnych.");
    }
    return prefixed("KSeF nie pokazał sesji, w której wysłano tę fakturę. Sesję otwartą przez inną osobę albo biuro "
                    "rachunkowe KSeF pokazuje tylko tokenowi z uprawnieniem \"Przeglądanie historii sesji\". UPO jest też "
                    "w narzędziu, którym fakturę wysłano.");
}

// Answers for a session that is believed to hold the invoice but refuses its UPO, when the invoice
// is too old for the refusal to mean "not yet".
std::string unavailable_message(std::string_view session_reference, std::uint16_t status) {
    return prefixed("KSeF nie udostępnia UPO tej faktury w sesji " + std::string(session_reference) + " (HTTP " +
                    std::to_string(status) + "). UPO jest też w narzędziu, którym fakturę wysłano.");
}

// Refusals that the invoice row can settle come before the login, so no UPO search is spent on an
// invoice that cannot have a receipt. On success the result has the receipt's timestamp and, when
// no link could be built, a warning.
util::Result<FetchMissingUpoResult> ksef_fetch_missing_upo(app_state::AppState& state, core_events::EventSink& sink,
                                                           std::int64_t invoice_id) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    // Taken before the database, login and download steps; a later value that differs means the
    // environment was switched in between.
    const std::uint64_t generation = state.environment_generation.load();
    if (auto block = orch::rate_limit_block_message(state, *company, ksef::upo_groups)) return std::unexpected(prefixed(*block));

    const db::Pool pool = state.db();
    UpoTarget target;
    {
        // The connection and the statement live in this inner block, so they are released before
        // the login and the download, which may take long.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się załadować faktury", conn.error()));
        try {
            auto query = (*conn)->prepare(
                "SELECT direction, document_kind, ksef_status, ksef_number, issue_date, upo_timestamp, "
                "ksef_reference_number FROM invoices WHERE id = ? AND company_id = ?");
            query->bind(1, invoice_id);
            query->bind(2, *company);
            if (!query->executeStep()) {
                logger()->warn("ksef_fetch_missing_upo: invoice {} not found for company {}", invoice_id, *company);
                return std::unexpected("Faktura nie istnieje lub nie należy do aktywnej firmy");
            }
            auto direction = db::try_get_enum<records::Direction>(*query, "direction");
            if (!direction) return std::unexpected(direction.error());
            auto kind = db::try_get_enum<records::DocumentKind>(*query, "document_kind");
            if (!kind) return std::unexpected(kind.error());
            auto status = db::try_get_enum<records::KsefStatus>(*query, "ksef_status");
            if (!status) return std::unexpected(status.error());
            // Tested before the direction, so a received pro-forma gets the pro-forma answer.
            if (*kind == records::DocumentKind::proforma)
                return std::unexpected("Pro-forma nie trafia do KSeF, więc nie ma UPO");
            if (*direction == records::Direction::received) {
                return std::unexpected("UPO faktury otrzymanej dostaje tylko jej wystawca. Fakturę sprawdzisz linkiem "
                                       "\"Weryfikacja faktury w KSeF\".");
            }
            const auto number = query->getColumn("ksef_number");
            // NULL and an empty text both count as no number. A number alone is not enough either:
            // an invoice with one but in status 'rejected' is refused here.
            if (number.isNull() || number.getString().empty() ||
                (*status != records::KsefStatus::accepted && *status != records::KsefStatus::synced)) {
                return std::unexpected("Faktura nie ma numeru KSeF, więc nie ma jeszcze UPO");
            }
            // The timestamp is the mark of a stored UPO, since `store_fetched_upo` writes it in
            // the same UPDATE as the XML. An invoice that has it is never fetched again here.
            if (!query->getColumn("upo_timestamp").isNull()) return std::unexpected("Faktura ma już UPO");
            target.ksef_number = number.getString();
            target.issue_date = query->getColumn("issue_date").getString();
            if (!query->getColumn("ksef_reference_number").isNull())
                target.ksef_reference_number = query->getColumn("ksef_reference_number").getString();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się załadować faktury", e.what()));
        }
    }
    // The window itself is not used; this asks whether the number holds a date to search around,
    // and ends the call before the login when it does not.
    if (!ksef::search_window(target.ksef_number)) {
        return std::unexpected(prefixed("numer KSeF " + target.ksef_number +
                                        " nie zawiera daty przyjęcia, więc nie da się wskazać dni, w których szukać "
                                        "sesji."));
    }
    // Copied once, so the link and the expiry event name the environment this fetch began with.
    // Being read after the generation, it cannot hide a switch made between the two reads from the
    // later comparison.
    const records::KsefEnvironment environment = state.environment.get();
    auto token = orch::ensure_authenticated(state);
    if (!token) return std::unexpected(auth_failure(state, token.error(), generation));
    auto client = orch::ensure_ksef_client(state);
    if (!client) return std::unexpected(client.error());

    // Permits one renewal of the token per call, so the loop runs at most twice: a 401, a new
    // token, and a second attempt whose result is final.
    bool renewed = false;
    while (true) {
        auto outcome = ksef::find_and_fetch_upo(pool, **client, *token, *company, target.ksef_number);
        if (outcome) {
            if (auto* found = std::get_if<ksef::UpoFound>(&*outcome)) {
                logger()->info("UPO for invoice {} ({}) fetched from session {}", invoice_id, target.ksef_number,
                               found->session_reference);
                // Must come before the write: a receipt downloaded from the earlier environment is
                // dropped after a switch.
                if (state.environment_generation.load() != generation) return std::unexpected(std::string(kSwitched));
                return store_fetched_upo(pool, *company, invoice_id, target, environment, found->upo_xml);
            }
            // Nothing is written in this case, so the invoice still counts as lacking its UPO and
            // the user can ask again.
            if (auto* later = std::get_if<ksef::UpoNotYetAvailable>(&*outcome)) {
                logger()->info("UPO for invoice {} ({}) not available yet in session {}", invoice_id,
                               target.ksef_number, later->session_reference);
                return std::unexpected(std::string(kPrefix) +
                                       ": KSeF nie udostępnił jeszcze UPO tej faktury. Spróbuj ponownie za kilka minut.");
            }
            if (auto* refused = std::get_if<ksef::UpoUnavailable>(&*outcome))
                return std::unexpected(unavailable_message(refused->session_reference, refused->status));
            // The other three alternatives have returned by now, so `std::get` cannot throw here.
            const auto& missing = std::get<ksef::UpoNotFound>(*outcome);
            return std::unexpected(not_found_message(missing.sessions_examined, missing.budget_exhausted));
        }
        const ksef::KsefError& error = outcome.error();
        // A second 401 skips this branch, because `renewed` is set, and is reported below like
        // other failures.
        if (!renewed && error.kind == ksef::KsefError::Kind::Http && error.status == 401) {
            renewed = true;
            auto fresh = orch::reauth_on_401(state);
            if (!fresh) {
                // The window is told of an expired session only when the renewal itself failed. A
                // rate limit or a switch of environment says nothing about the token, so both go
                // straight to `auth_failure`.
                if (!ksef::KsefError::rate_limit_retry_after(fresh.error()) &&
                    state.environment_generation.load() == generation) {
                    logger()->error("ksef_fetch_missing_upo: re-authentication after 401 failed: {}", fresh.error());
                    sink.emit(records::Event::KsefAuthExpired,
                              records::to_json_value(orch::KsefAuthExpiredPayload{
                                  .environment = environment, .reason = orch::KsefAuthExpiredReason::token_expired}));
                }
                return std::unexpected(auth_failure(state, fresh.error(), generation));
            }
            // The renewal may have taken long enough for a switch; without this check the new
            // token could be used with the client obtained for the earlier environment.
            if (state.environment_generation.load() != generation) {
                logger()->info("ksef_fetch_missing_upo: environment switched during re-authentication");
                return std::unexpected(std::string(kSwitched));
            }
            token = std::move(fresh);
            continue;
        }
        // Comes before the recording below, so an error of the earlier environment is told as a
        // switch and not as a KSeF failure.
        if (state.environment_generation.load() != generation) {
            logger()->info("UPO fetch for invoice {} failed after an environment switch: {}", invoice_id,
                           error.to_string());
            return std::unexpected(std::string(kSwitched));
        }
        logger()->warn("UPO fetch for invoice {} ({}) failed: {}", invoice_id, target.ksef_number, error.to_string());
        // The error's text is offered to the rate limit record first; if that gives no outcome,
        // the user gets `failure_message`.
        return std::unexpected(rate_limit_answer(
            orch::record_context_rate_limit(state, error.to_string(), *company, generation), failure_message(error)));
    }
}

// Describes the result to the JSON layer; the spec is built on the first call and shared
// afterwards.
const records::RecordSpec<FetchMissingUpoResult>& FetchMissingUpoResult::json_spec() {
    using records::field;
    using Self = FetchMissingUpoResult;
    static const auto spec = records::record_spec<Self>(
        "FetchMissingUpoResult", field("upo_timestamp", &Self::upo_timestamp), field("warning", &Self::warning));
    return spec;
}

}  // namespace fakton::ksef_send
