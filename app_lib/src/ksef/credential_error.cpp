/*
 * Recognises the error texts that mean a company's KSeF login data was refused, and keeps one such
 * failure per company in ksef_credential_errors. Each row carries a fingerprint of the login data
 * it was recorded for. A caller takes credential_snapshot before its work and hands it to
 * note_credential_failure afterwards, so a failure is filed under the data in use when the work
 * began. get_credential_error computes the fingerprint again and ignores a row that no longer
 * matches, so changed login data lifts the failure without a delete.
 */
#include "ksef/credential_error.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "core_events/sinks.hpp"
#include "crypto/aes.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/error.hpp"
#include "util/log.hpp"

namespace fakton::ksef {
namespace {

std::shared_ptr<fakton::util::log::Logger> credential_error_logger() {
    return util::log::get("app_lib::ksef::credential_error");
}

// NULL reads as an empty text, so a NULL token and an empty one give the same fingerprint.
std::string optional_text(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

// RFC 3339 in UTC with "+00:00", fractional seconds only as far as needed (0, 3, 6 or 9 digits).
std::string now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    // The floor to whole seconds keeps this remainder between 0 and 999999999, so the fraction can
    // never be negative.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = text;
    if (nanos != 0) {
        char fraction[16];
        // Nine digits after the dot, then groups of three zeros are cut from the end: 120 ms gives
        // ".120000000", then ".120000", then ".120". The loop stops at four characters, so at
        // least three digits stay.
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        std::string digits = fraction;
        while (digits.size() > 4 && digits.ends_with("000")) digits.resize(digits.size() - 3);
        out += digits;
    }
    return out + "+00:00";
}

}  // namespace

// Works on the text alone, as the error may have lost its type by the time it gets here. The tests
// run in order and the first match wins; the fixed sentences come before the search for a code
// because they need not contain one.
std::optional<CredentialErrorKind> classify_credential_error(std::string_view text) {
    // Matched byte for byte, dash included: a sentence reworded where it is produced is no longer
    // recognised here.
    if (text.find("KSeF: persistent 401 after re-auth — token may be revoked") != std::string_view::npos ||
        text.find("Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu. Token może być unieważniony — "
                  "wygeneruj nowy token w ustawieniach.") != std::string_view::npos) {
        return CredentialErrorKind::no_permission;
    }
    // KsefError::permission_denied and read_permission_denied open their texts with these markers.
    // Their own wording holds no "(kod …)", so the code search below would miss them.
    if (text.find(KsefError::permission_denied_marker) != std::string_view::npos ||
        text.find(KsefError::read_permission_denied_marker) != std::string_view::npos)
        return CredentialErrorKind::no_permission;
    if (text.find("Nie udało się odszyfrować tokenu KSeF") != std::string_view::npos)
        return CredentialErrorKind::token_rejected;
    // KsefError::to_string writes a refused login as "… (kod 450): …", which ends here as
    // token_rejected. Just the first "(kod " in the text is looked at.
    const auto at = text.find("(kod ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + 5);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Sixteen bits are enough for the codes below. A larger number, such as 70000, makes
    // from_chars report out of range, and the text counts as an ordinary error.
    std::uint16_t code = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, code);  // NOLINT(bugprone-suspicious-stringview-data-usage): a bounded range
    if (digits == 0 || ec != std::errc{} || end != rest.data() + digits) return std::nullopt;
    switch (code) {
        case 415: return CredentialErrorKind::no_permission;
        case 425:
        case 470:
        case 480: return CredentialErrorKind::blocked;
        case 450: return CredentialErrorKind::token_rejected;
        case 460: return CredentialErrorKind::certificate_rejected;
        // Codes about other things use the same "(kod …)" form, for example 21470 for a refused
        // encryption key, and must not block the company's login data.
        default: return std::nullopt;
    }
}

// The line feeds keep the parts apart: token "ab" with IDWew "c" hashes differently from "a" with
// "bc". Certificates are hashed in the order given, so the caller must pass a stable order. The
// result is stored in rows and compared later; a change to this format makes the recorded failures
// stop matching.
std::string fingerprint_of(std::string_view token, std::string_view idwew, const std::vector<std::string>& certificates) {
    std::string text(token);
    text += '\n';
    text += idwew;
    for (const auto& certificate : certificates) {
        text += '\n';
        text += certificate;
    }
    const auto digest =
        crypto::sha256_hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : digest) {
        // High half of the byte first: 0x3A becomes "3a".
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
    }
    return out;
}

// Hashes the token as it is stored, without decrypting it. A company with no config row is not an
// error: token and IDWew stay empty and are hashed as such.
util::Result<std::string> credential_fingerprint(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        std::string token;
        std::string idwew;
        {
            auto query = (*conn)->prepare("SELECT ksef_token_encrypted, auth_context_idwew FROM company_config WHERE id = ?");
            query->bind(1, company_id);
            if (query->executeStep()) {
                token = optional_text(query->getColumn(0));
                idwew = optional_text(query->getColumn(1));
            }
        }
        std::vector<std::string> certificates;
        // ORDER BY id gives the same certificates the same fingerprint on each read. A certificate
        // that becomes active, or stops being so, changes the fingerprint and thereby retires a
        // recorded failure.
        auto query = (*conn)->prepare(
            "SELECT id, serial_number, valid_to FROM ksef_certificates WHERE company_id = ? AND enrollment_status = "
            "'active' AND certificate_type = 'authentication' ORDER BY id");
        query->bind(1, company_id);
        while (query->executeStep()) {
            // Row 7 with serial "AB12" and end date "2030-01-01" becomes "7|AB12|2030-01-01"; a
            // NULL column leaves its place empty between the bars.
            certificates.push_back(optional_text(query->getColumn(0)) + "|" + optional_text(query->getColumn(1)) + "|" +
                                   optional_text(query->getColumn(2)));
        }
        return fingerprint_of(token, idwew, certificates);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Failures to read are logged and answered with nothing instead of an error.
// note_credential_failure then falls back to the fingerprint current at the time of the failure.
std::optional<std::string> credential_snapshot(const db::Pool& pool, std::int64_t company_id) {
    std::string token;
    try {
        auto conn = pool.acquire();
        // Thrown so that a missing connection takes the same path as a failed query: one warning,
        // then nothing.
        if (!conn) throw std::runtime_error(conn.error());
        auto query = (*conn)->prepare("SELECT ksef_token_encrypted FROM company_config WHERE id = ?");
        query->bind(1, company_id);
        if (query->executeStep()) token = optional_text(query->getColumn(0));
    } catch (const std::exception& e) {
        credential_error_logger()->warn("KSeF: nie udało się odczytać tokenu firmy {}: {}", company_id, e.what());
        return std::nullopt;
    }
    // A plain token is re-stored encrypted by the next login, which changes the fingerprint.
    if (!token.empty() && !crypto::is_encrypted(token)) return std::nullopt;
    // An empty token passes the test above, so a company that logs in without a token still gets a
    // snapshot.
    auto fingerprint = credential_fingerprint(pool, company_id);
    if (!fingerprint) {
        credential_error_logger()->warn("KSeF: nie udało się odczytać danych logowania firmy {}: {}", company_id,
                                        fingerprint.error());
        return std::nullopt;
    }
    return *fingerprint;
}

// True means the failure was recognised and stored, whether or not an event went out. False covers
// both an ordinary error and a failure that could not be saved; the latter is logged as an error.
bool note_credential_failure(const db::Pool& pool, core_events::EventSink& sink, std::int64_t company_id,
                             std::string_view error_text, std::optional<std::string> snapshot) {
    const auto kind = classify_credential_error(error_text);
    if (!kind) return false;
    const std::string kind_code(records::to_code(*kind));
    // Answers whether the failure is new, which decides on the event below. The row is written in
    // either case.
    auto record = [&]() -> util::Result<bool> {
        std::string fingerprint;
        // The snapshot wins over the current data: if the user stored another token while the work
        // ran, the old token's failure must not be held against the new one.
        if (snapshot) {
            fingerprint = *snapshot;
        } else {
            auto current = credential_fingerprint(pool, company_id);
            if (!current) return std::unexpected(current.error());
            fingerprint = *current;
        }
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        try {
            bool repeat = false;
            {
                // Has to run before the upsert, which overwrites the row it compares with. A
                // second token_rejected for the same login data is a repeat; a change to blocked,
                // or the same kind after a new token, is not.
                auto query = (*conn)->prepare(
                    "SELECT kind FROM ksef_credential_errors WHERE company_id = ? AND credential_fingerprint = ?");
                query->bind(1, company_id);
                query->bind(2, fingerprint);
                repeat = query->executeStep() && query->getColumn(0).getString() == kind_code;
            }
            // The conflict on company_id replaces the older row, so a company has one failure at a
            // time. A repeat also refreshes the message and the time.
            auto upsert = (*conn)->prepare(
                "INSERT INTO ksef_credential_errors (company_id, kind, message, occurred_at, credential_fingerprint) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT(company_id) DO UPDATE SET kind = excluded.kind, message = "
                "excluded.message, occurred_at = excluded.occurred_at, credential_fingerprint = "
                "excluded.credential_fingerprint");
            upsert->bind(1, company_id);
            upsert->bind(2, kind_code);
            upsert->bind(3, std::string(error_text));
            upsert->bind(4, now_rfc3339());
            upsert->bind(5, fingerprint);
            upsert->exec();
            credential_error_logger()->warn(
                "KSeF: błąd danych logowania firmy {} ({}) zapisany — praca w tle pomija firmę: {}", company_id,
                kind_code, error_text);
            return !repeat;
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
    auto is_new = record();
    if (!is_new) {
        credential_error_logger()->error("KSeF: nie udało się zapisać błędu danych logowania firmy {}: {}", company_id,
                                         is_new.error());
        return false;
    }
    // The event goes out after the row is written, so a listener that asks get_credential_error on
    // receiving it can find the failure. Repeats stay silent, so background work that keeps
    // failing does not notify the user again and again.
    if (*is_new) {
        const CredentialErrorPayload payload{.company_id = company_id,
                                             .company_name = company_name(pool, company_id),
                                             .kind = *kind,
                                             .message = std::string(error_text)};
        sink.emit(records::Event::KsefCredentialError, records::to_json_value(payload));
    }
    return true;
}

// An empty optional means that no failure applies now: there is no row, the login data has changed
// since, or the stored kind is unknown. Trouble with the database is returned as an error.
util::Result<std::optional<CredentialError>> get_credential_error(const db::Pool& pool, std::int64_t company_id) {
    std::string kind;
    std::string message;
    std::string occurred_at;
    std::string stored_fingerprint;
    {
        // The values are copied out so that this connection's scope ends before
        // credential_fingerprint acquires one of its own.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        try {
            auto query = (*conn)->prepare(
                "SELECT kind, message, occurred_at, credential_fingerprint FROM ksef_credential_errors WHERE "
                "company_id = ?");
            query->bind(1, company_id);
            if (!query->executeStep()) return std::optional<CredentialError>{};
            kind = query->getColumn(0).getString();
            message = query->getColumn(1).getString();
            occurred_at = query->getColumn(2).getString();
            stored_fingerprint = query->getColumn(3).getString();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    auto current = credential_fingerprint(pool, company_id);
    if (!current) return std::unexpected(current.error());
    // The row belongs to earlier login data. It stays in the table until the next failure
    // overwrites it or clear_credential_error deletes it.
    if (*current != stored_fingerprint) return std::optional<CredentialError>{};
    auto parsed = records::from_code<CredentialErrorKind>(kind);
    if (!parsed) {
        credential_error_logger()->warn("ksef_credential_errors: nieznany rodzaj błędu '{}' — wpis pominięty", kind);
        return std::optional<CredentialError>{};
    }
    return std::optional<CredentialError>(
        CredentialError{.kind = *parsed, .message = std::move(message), .occurred_at = std::move(occurred_at)});
}

// Removes the row whatever its fingerprint, so the same login data may be tried again. If it fails
// once more, note_credential_failure finds no row to compare with and emits the event anew.
util::Result<bool> clear_credential_error(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        auto statement = (*conn)->prepare("DELETE FROM ksef_credential_errors WHERE company_id = ?");
        statement->bind(1, company_id);
        // No row deleted means there was nothing to lift, so nothing is logged.
        if (statement->exec() == 0) return false;
        credential_error_logger()->info("KSeF: blokada danych logowania firmy {} zdjęta", company_id);
        return true;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Never reports a failure to the caller: a missing row, a NULL name or a database error gives a
// name such as "Firma 7". A name stored as an empty text is returned empty.
std::string company_name(const db::Pool& pool, std::int64_t company_id) {
    try {
        auto conn = pool.acquire();
        if (!conn) throw std::runtime_error(conn.error());
        auto query = (*conn)->prepare("SELECT company_name FROM company_config WHERE id = ?");
        query->bind(1, company_id);
        if (query->executeStep() && !query->getColumn(0).isNull()) return query->getColumn(0).getString();
    } catch (const std::exception& e) {
        credential_error_logger()->warn("Nie udało się odczytać nazwy firmy {}: {}", company_id, e.what());
    }
    return "Firma " + std::to_string(company_id);
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid; C++ makes that first initialisation thread-safe. The quoted names are the JSON keys that
// listeners of the event read.
const records::RecordSpec<CredentialErrorPayload>& CredentialErrorPayload::json_spec() {
    using records::field;
    using Self = CredentialErrorPayload;
    static const auto spec = records::record_spec<Self>(
        "CredentialErrorPayload", field("company_id", &Self::company_id),
        field("company_name", &Self::company_name), field("kind", &Self::kind), field("message", &Self::message));
    return spec;
}

// Unlike the event's payload this record has no company, since the caller asked for a given one,
// but it tells when the failure occurred.
const records::RecordSpec<CredentialError>& CredentialError::json_spec() {
    using records::field;
    using Self = CredentialError;
    static const auto spec =
        records::record_spec<Self>("CredentialError", field("kind", &Self::kind), field("message", &Self::message),
                                   field("occurred_at", &Self::occurred_at));
    return spec;
}

}  // namespace fakton::ksef
