/*
 * Answers the page's KSeF commands from the in-memory session state, the database and the KSeF
 * services. Commands that work with stored data look up the active company and stop with an error
 * when there is none, while rate_limit_remaining then reports no block and check_auth needs no
 * company. Database failures are logged and returned as a Polish message for the user. A
 * certificate change is announced to the windows only after the database work has succeeded, and a
 * failed announcement does not undo it. The json_spec methods at the end name the fields of the
 * four result records.
 */
#include "app_shell/ksef_commands.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "app_state/app_state.hpp"
#include "core_events/sinks.hpp"
#include "crypto/base64.hpp"
#include "crypto/certificate.hpp"
#include "crypto/key_pair.hpp"
#include "crypto/token_crypto.hpp"
#include "db/pool.hpp"
#include "ksef/token_store.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/session_services.hpp"
#include "ksef_sync/markers.hpp"
#include "ksef_sync/types.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::app_shell::ksef_commands {
namespace {

// Logger name shared by the commands here; token_status logs its missing-row warning under a
// different one.
constexpr std::string_view kTarget = "app_lib::commands::ksef";

// Keeps SQL NULL apart from an empty text. Callers that need a usable value therefore test for
// both, as token_status does with the stored token.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// Zeroes a secret text before it is freed.
void wipe(std::string& secret) {
    // OPENSSL_cleanse is not optimised away, as a plain memset before a free may be. It must run
    // before clear(), because afterwards size() is 0 and nothing would be overwritten.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Wipes the text when the scope ends, so every return and every exception is covered. It holds a
// reference: declare it after the string it guards, since locals are destroyed in reverse order
// and the string must still exist then.
struct Wiped {
    std::string& text;
    ~Wiped() { wipe(text); }
};

}  // namespace

util::Result<void> save_token(const app_state::AppState& state, std::string_view token) {
    // The pool stays this one until the token is stored: an environment switch waits.
    auto pool = state.db_hold();
    // Without an active company nothing is stored and the lookup's own message is returned.
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    // Read while the pool is held, so that the token is saved with the environment the pool
    // belongs to.
    const records::KsefEnvironment environment = state.environment.get();
    return fakton::ksef::save_ksef_token_core(*pool, *company, environment, token);
}

// Looks only at whether an encrypted token is present. Nothing is decrypted and KSeF is not asked,
// so true does not mean that the token still works.
util::Result<TokenStatus> token_status(const app_state::AppState& state) {
    auto pool = state.db_hold();
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    auto environment = state.environment.read();
    bool has_token = false;
    {
        auto conn = pool->acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się sprawdzić statusu tokenu", conn.error()));
        try {
            auto query = (*conn)->prepare("SELECT ksef_token_encrypted FROM company_config WHERE id = ?");
            query->bind(1, *company);
            // A missing row is no error: has_token stays false and a warning is logged. NULL and
            // an empty text also give false, but without the warning.
            if (query->executeStep()) {
                const auto stored = optional_text(query->getColumn(0));
                has_token = stored && !stored->empty();
            } else {
                util::log::get("app_lib::ksef::orchestration::auth")
                    ->warn("No company_config row found for company {} — treating as no token", *company);
            }
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się sprawdzić statusu tokenu", e.what()));
        }
    }
    return TokenStatus{.has_token = has_token, .environment = std::string(records::to_code(*environment))};
}

// Touches memory only. The encrypted token and the certificates in the database stay where they
// are.
void logout(app_state::AppState& state) {
    // One lock at a time: a session cached in between is simply used until the next logout.
    state.access_token.set(std::nullopt);
    state.refresh_token.set(std::nullopt);
    // The two values above are the current session; this map holds the cached ones, which must go
    // too, or a company that is not active now would keep its session after the logout.
    state.session_tokens.write()->clear();
    state.sync_errors.write()->clear();
    state.syncing_companies.write()->clear();
    util::log::get(kTarget)->info("KSeF auth tokens cleared (logout) — including inactive sessions and sync errors");
}

// Tests that an access token is held, not that it is still valid: no expiry is checked here.
AuthStatus check_auth(const app_state::AppState& state) {
    const records::KsefEnvironment environment = state.environment.get();
    const bool authenticated = state.access_token.read()->has_value();
    return AuthStatus{.authenticated = authenticated, .environment = std::string(records::to_code(environment))};
}

// The type is not checked against the allowed names, unlike in delete_certificate and
// upload_certificate: an unknown one matches no row and is reported as no certificate. The error
// is an AppError so that a missing company carries the code NO_ACTIVE_COMPANY.
std::expected<CertificateStatus, util::AppError> certificate_status(const app_state::AppState& state,
                                                                    const std::optional<std::string>& type) {
    auto pool = state.db_hold();
    auto company = state.require_company_id();
    if (!company) return std::unexpected(util::AppError::make("NO_ACTIVE_COMPANY", company.error()));
    // Filled in before the query, so that the early return without a row still names the type that
    // was asked for.
    CertificateStatus status{.certificate_type = type.value_or("authentication")};
    auto conn = pool->acquire();
    if (!conn)
        return std::unexpected(
            util::AppError(util::log_and_err("Nie udało się sprawdzić statusu certyfikatu", conn.error())));
    try {
        // Should several rows qualify, the one created last is reported; rows with any other
        // enrollment status are ignored.
        auto query = (*conn)->prepare(
            "SELECT serial_number, valid_from, valid_to, enrollment_status, certificate_der_encrypted, "
            "private_key_encrypted, certificate_type FROM ksef_certificates WHERE company_id = ? AND "
            "certificate_type = ? AND enrollment_status IN ('active', 'ready') ORDER BY created_at DESC LIMIT 1");
        query->bind(1, *company);
        query->bind(2, status.certificate_type);
        // No row is a normal answer: has_certificate stays false and the optional fields stay
        // empty.
        if (!query->executeStep()) return status;
        status.valid_to = optional_text(query->getColumn(2));
        // Without an end date there is nothing to count from, so the number of days stays empty
        // too.
        if (status.valid_to) status.days_until_expiry = fakton::ksef_send::days_until(*status.valid_to);
        const auto certificate = optional_text(query->getColumn(4));
        const auto key = optional_text(query->getColumn(5));
        // The certificate and its private key must both be present and not empty; one without the
        // other counts as no certificate. The dates, serial number and status are still filled in
        // below, so a caller must test has_certificate and not the presence of those fields.
        status.has_certificate = certificate && !certificate->empty() && key && !key->empty();
        if (!status.has_certificate)
            util::log::get(kTarget)->warn(
                "Certificate record for company {} type={} has active status but missing encrypted data — reporting "
                "as no certificate",
                *company, status.certificate_type);
        // Read without a NULL check because the WHERE clause lets through only 'active' and
        // 'ready'.
        status.enrollment_status = query->getColumn(3).getString();
        status.valid_from = optional_text(query->getColumn(1));
        status.serial_number = optional_text(query->getColumn(0));
    } catch (const std::exception& e) {
        return std::unexpected(
            util::AppError(util::log_and_err("Nie udało się sprawdzić statusu certyfikatu", e.what())));
    }
    return status;
}

// Removes every 'active' or 'ready' row of the type, not only the newest that certificate_status
// reports. Rows with another enrollment status are kept.
util::Result<void> delete_certificate(const app_state::AppState& state, core_events::WindowEmitter& windows,
                                      const std::optional<std::string>& type) {
    auto pool = state.db_hold();
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    const std::string kind = type.value_or("authentication");
    // Checked before the database is used, so that a mistyped kind gets a message with the allowed
    // names and not the one about having no active certificate.
    if (kind != "authentication" && kind != "offline")
        return std::unexpected("Nieprawidłowy typ certyfikatu: " + kind + ". Dozwolone: authentication, offline");
    int deleted = 0;
    {
        auto conn = pool->acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się usunąć certyfikatu", conn.error()));
        try {
            auto statement = (*conn)->prepare(
                "DELETE FROM ksef_certificates WHERE company_id = ? AND certificate_type = ? AND enrollment_status IN "
                "('active', 'ready')");
            statement->bind(1, *company);
            statement->bind(2, kind);
            // exec() returns the number of rows changed. With one 'active' and one 'ready' row it
            // is 2 and both are gone; with none it is 0, which becomes an error below, and no
            // event is sent.
            deleted = statement->exec();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się usunąć certyfikatu", e.what()));
        }
    }
    if (deleted == 0) return std::unexpected(std::string("Brak aktywnego certyfikatu do usunięcia"));
    auto logger = util::log::get(kTarget);
    logger->info("KSeF certificate deleted for company {}, type={}", *company, kind);
    // The row is already deleted here, so a failed event is only logged: returning an error would
    // tell the page that the deletion had failed.
    if (auto sent = windows.emit_to_all("ksef:certificate-changed", nullptr); !sent)
        logger->warn("Failed to emit ksef:certificate-changed event: {}", sent.error());
    return {};
}

// A failed login comes back as an error, never as authenticated = false; a returned AuthStatus
// therefore means that authenticate_company succeeded.
util::Result<AuthStatus> authenticate(app_state::AppState& state) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    auto signed_in = fakton::ksef_send::authenticate_company(state, *company);
    if (!signed_in) return std::unexpected(std::move(signed_in.error()));
    return AuthStatus{.authenticated = true, .environment = std::string(records::to_code(state.environment.get()))};
}

// All checks, parsing and encryption come before the transaction. Bad input therefore never
// touches the earlier certificate, and the immediate transaction does not hold its write lock
// during that work.
util::Result<CertificateStatus> upload_certificate(const app_state::AppState& state,
                                                   core_events::WindowEmitter& windows, CertificateUpload upload) {
    // The upload is taken by value, so this wipes the function's own copy of the password on every
    // way out; a copy kept by the caller is not affected.
    const Wiped password{upload.key_password};
    const std::string type = upload.certificate_type.value_or("authentication");
    if (type != "authentication" && type != "offline")
        return std::unexpected("Nieprawidłowy typ certyfikatu: " + type + ". Dozwolone: authentication, offline");
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    // Fails before anything is stored when the certificate and key cannot be read with this
    // password.
    auto pair = crypto::read_certificate_key_pair(upload.certificate_pem, upload.private_key_pem, upload.key_password);
    if (!pair) return std::unexpected(std::move(pair.error()));
    auto metadata = crypto::parse_certificate_metadata(pair->certificate_der);
    if (!metadata)
        return std::unexpected(util::log_and_err("Nie udało się odczytać metadanych certyfikatu", metadata.error()));
    // The DER form is binary, so it is turned into Base64 text before it is encrypted.
    const std::string certificate = crypto::encrypt_token(crypto::base64_encode(pair->certificate_der));
    // This is the private key in readable form, hence not const and wiped by the guard on the next
    // line. The certificate is public data, so its Base64 text needs no wiping.
    std::string key_base64 = crypto::base64_encode(pair->private_key_der.bytes());
    const Wiped key_text{key_base64};
    const std::string key = crypto::encrypt_token(key_base64);

    const db::Pool pool = state.db();
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się rozpocząć transakcji", conn.error()));
        // Immediate, so two uploads of one type cannot both delete and then both insert.
        auto tx = db::Transaction::immediate(**conn);
        if (!tx) return std::unexpected(util::log_and_err("Nie udało się rozpocząć transakcji", tx.error()));
        try {
            // The number of deleted rows is ignored, because a first upload has nothing to
            // replace. The delete and the insert share one transaction that is committed last: any
            // return before the commit leaves neither of them committed.
            auto remove = (*conn)->prepare(
                "DELETE FROM ksef_certificates WHERE company_id = ? AND certificate_type = ? AND enrollment_status "
                "IN ('active', 'ready')");
            remove->bind(1, *company);
            remove->bind(2, type);
            remove->exec();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się usunąć starego certyfikatu", e.what()));
        }
        try {
            auto insert = (*conn)->prepare(
                "INSERT INTO ksef_certificates (company_id, certificate_der_encrypted, private_key_encrypted, "
                "serial_number, subject, issuer, valid_from, valid_to, enrollment_status, certificate_type, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, datetime('now'))");
            insert->bind(1, *company);
            insert->bind(2, certificate);
            insert->bind(3, key);
            insert->bind(4, metadata->serial_number);
            insert->bind(5, metadata->subject);
            insert->bind(6, metadata->issuer);
            insert->bind(7, metadata->valid_from);
            insert->bind(8, metadata->valid_to);
            // The ninth placeholder, although certificate_type is the tenth column: 'active' is
            // written into the statement and takes no binding. A column added in front of it
            // shifts these numbers.
            insert->bind(9, type);
            insert->exec();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się zapisać certyfikatu", e.what()));
        }
        if (auto committed = tx->commit(); !committed)
            return std::unexpected(
                util::log_and_err("Nie udało się zatwierdzić transakcji certyfikatu", committed.error()));
    }
    auto logger = util::log::get(kTarget);
    logger->info("KSeF certificate uploaded and stored for company {}, type={}, serial={}", *company, type,
                 metadata->serial_number);
    // Sent after the block above has ended and the commit has succeeded, so a window that asks for
    // the status on this event finds the new row.
    if (auto sent = windows.emit_to_all("ksef:certificate-changed", nullptr); !sent)
        logger->warn("Failed to emit ksef:certificate-changed event: {}", sent.error());
    // Built from the metadata just stored, without a second query.
    return CertificateStatus{.has_certificate = true,
                             .certificate_type = type,
                             .enrollment_status = "active",
                             .valid_from = metadata->valid_from,
                             .valid_to = metadata->valid_to,
                             .days_until_expiry = fakton::ksef_send::days_until(metadata->valid_to),
                             .serial_number = metadata->serial_number};
}

// Reports how far the synchronisation has reached for issued and for received invoices. Any failed
// read fails the whole answer, so the page never gets a half-filled one.
util::Result<SyncStateInfo> sync_state(const app_state::AppState& state) {
    using fakton::ksef::SubjectType;
    namespace sync = fakton::ksef_sync;
    auto pool = state.db_hold();
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    auto subjects = sync::sync_subjects_for_company(*pool, *company);
    if (!subjects) return std::unexpected(std::move(subjects.error()));
    // The oldest date and the high-water mark of one subject, the first failed read ending it.
    auto pair_of =
        [&](SubjectType subject) -> util::Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        // Two levels of emptiness: a failed read is an error, while a marker not yet written is a
        // successful read with an empty optional and reaches the page as an empty field.
        auto oldest = sync::read_oldest_synced_date(*pool, *company, subject);
        if (!oldest) return std::unexpected(std::move(oldest.error()));
        auto hwm = sync::read_hwm(*pool, *company, subject);
        if (!hwm) return std::unexpected(std::move(hwm.error()));
        return std::pair{std::move(*oldest), std::move(*hwm)};
    };
    // Subject3 must be the only subject. A company that has it beside others is reported through
    // Subject1 and Subject2.
    const bool internal_unit = subjects->size() == 1 && subjects->front() == SubjectType::Subject3;
    auto issued = pair_of(internal_unit ? SubjectType::Subject3 : SubjectType::Subject1);
    if (!issued) return std::unexpected(std::move(issued.error()));
    // An internal unit has one set of markers, so it is shown on both sides: if Subject3 has the
    // oldest date D, both issued_oldest_date and received_oldest_date are D. Otherwise the
    // received side is read from Subject2.
    auto received = internal_unit ? issued : pair_of(SubjectType::Subject2);
    if (!received) return std::unexpected(std::move(received.error()));
    return SyncStateInfo{.issued_oldest_date = issued->first,
                         .issued_hwm_date = issued->second,
                         .received_oldest_date = received->first,
                         .received_hwm_date = received->second};
}

// No company is treated as no block, not as an error, so the page can ask at any time.
std::optional<std::uint64_t> rate_limit_remaining(app_state::AppState& state) {
    const auto company = state.company_id();
    if (!company) {
        util::log::get(kTarget)->debug("ksef_rate_limit_remaining: no active company — reporting no block");
        return std::nullopt;
    }
    // Asks only about the request groups that a synchronisation uses; a block on another group is
    // not reported here.
    const auto left = fakton::ksef_send::nip_rate_limit_remaining(state, *company, ksef::sync_groups);
    if (!left) return std::nullopt;
    // The cast drops any fraction: 59.9 seconds become 59, and less than one second becomes 0.
    // Zero thus still means a block, and only an empty result means none.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*left).count());
}

// The static is built once, on the first call, and C++ makes that safe between threads. The
// reference stays valid until the program ends.
const records::RecordSpec<TokenStatus>& TokenStatus::json_spec() {
    using records::field;
    static const auto spec =
        records::record_spec<TokenStatus>("TokenStatus", field("has_token", &TokenStatus::has_token),
                                          field("environment", &TokenStatus::environment));
    return spec;
}

const records::RecordSpec<AuthStatus>& AuthStatus::json_spec() {
    using records::field;
    static const auto spec =
        records::record_spec<AuthStatus>("AuthStatus", field("authenticated", &AuthStatus::authenticated),
                                         field("environment", &AuthStatus::environment));
    return spec;
}

// Each field is listed by hand, so a member added to the struct has to be added here as well to
// become part of the record.
const records::RecordSpec<CertificateStatus>& CertificateStatus::json_spec() {
    using records::field;
    using Self = CertificateStatus;
    static const auto spec = records::record_spec<Self>(
        "CertificateStatus", field("has_certificate", &Self::has_certificate),
        field("certificate_type", &Self::certificate_type), field("enrollment_status", &Self::enrollment_status),
        field("valid_from", &Self::valid_from), field("valid_to", &Self::valid_to),
        field("days_until_expiry", &Self::days_until_expiry), field("serial_number", &Self::serial_number));
    return spec;
}

const records::RecordSpec<SyncStateInfo>& SyncStateInfo::json_spec() {
    using records::field;
    using Self = SyncStateInfo;
    static const auto spec =
        records::record_spec<Self>("SyncStateInfo", field("issued_oldest_date", &Self::issued_oldest_date),
                                   field("issued_hwm_date", &Self::issued_hwm_date),
                                   field("received_oldest_date", &Self::received_oldest_date),
                                   field("received_hwm_date", &Self::received_hwm_date));
    return spec;
}

}  // namespace fakton::app_shell::ksef_commands
