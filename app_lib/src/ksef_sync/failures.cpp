/*
 * Turns sync errors and what is known of a document into failure records with Polish messages, and
 * stores the latest list of them for each company. An error text is sorted by the phrases in it:
 * retry_cause_of_error picks a cause and user_text gives the sentence for it, while the raw text
 * goes into details. The builders in namespace failure also choose the kind, retry or
 * needs_app_update, which decides whether a forward pass may move its marker past the document.
 * record_last_sync_failures writes the list as one JSON array per company, and
 * read_last_sync_failures reads it back and adds the held failures that are not in it yet.
 */
#include "ksef_sync/failures.hpp"

#include <algorithm>
#include <array>

#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "ksef_sync/held_failures.hpp"
#include "ksef/error.hpp"
#include "ksef/upo.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Shared by package_not_stored, which writes the phrase, and retry_cause_of_error, which searches
// for it, so a change of wording cannot part the two.
constexpr std::string_view kPackageLost = "Nic z tej paczki nie zapisano";

// Only a name that is a KSeF number and ".xml" names a document; any other name of an entry
// is the package's text and says nothing about which invoice it holds.
std::optional<std::string> ksef_number_of_file(std::string_view file_name) {
    // The suffix test also guards the cut below: a name that passes has at least four bytes, so
    // size() - 4 cannot wrap around. The match is case-sensitive, so a name ending in ".XML" gives
    // no number.
    if (!file_name.ends_with(".xml")) return std::nullopt;
    const std::string_view stem = file_name.substr(0, file_name.size() - 4);
    if (!ksef::has_ksef_number_form(stem)) return std::nullopt;
    return std::string(stem);
}

// Trimming serves the test alone: "   " becomes no value, while " abc " is returned with its
// spaces.
std::optional<std::string> non_blank(std::optional<std::string_view> text) {
    if (!text || util::text_util::trim(*text).empty()) return std::nullopt;
    return std::string(*text);
}

// An empty number has to become no value, because summary_line would otherwise print an empty pair
// of brackets after the file name.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Lets tax numbers written in different ways compare equal: "123-456-78-90" and "PL1234567890"
// both give "1234567890". A text without digits gives an empty string, which the caller has to
// rule out before comparing.
std::string ascii_digits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

}  // namespace

// The first match wins, so the order of the tests is part of the result. A text that fits several
// causes gets the earliest one, and a text that fits none is Unexpected. The phrases must match
// the wording of the errors byte for byte, Polish letters included.
RetryCause retry_cause_of_error(std::string_view text) {
    if (ksef::KsefError::rate_limit_retry_after(text)) return RetryCause::RateLimit;
    // The trailing 5 is the first digit of the status, so 500 and 503 both match, while a 404 goes
    // on to the later tests.
    if (contains(text, "KSeF network error:") || contains(text, "KSeF HTTP error 5")) return RetryCause::KsefOutage;
    if (contains(text, "Timeout oczekiwania na eksport KSeF (150s)")) return RetryCause::KsefOutage;
    // The closing bracket is part of each pattern: "(code: 5)" does not match "(code: 517)", so
    // every code that counts as busy needs its own entry.
    static constexpr std::array<std::string_view, 8> busy{"(code: 5)",   "(code: 6)",          "(code: 261)",
                                                          "(code: 517)", "(code: 773)",        "(code: 262)",
                                                          "database is locked", "database table is locked"};
    for (auto part : busy)
        if (contains(text, part)) return RetryCause::DatabaseBusy;
    if (contains(text, "pool timed out while waiting for an open connection")) return RetryCause::DatabaseBusy;
    if (contains(text, "Nie udało się odszyfrować eksportu") || contains(text, "Nie udało się rozpakować ZIP") ||
        contains(text, "Nic nie zapisano — ten zakres zostanie pobrany ponownie"))
        return RetryCause::CorruptPackage;
    // Tested after the specific causes because package_not_stored puts the cause inside its own
    // text. A package lost to "database is locked" is thus DatabaseBusy, and PackageNotStored is
    // left for causes that none of the tests above recognises.
    if (contains(text, kPackageLost)) return RetryCause::PackageNotStored;
    return RetryCause::Unexpected;
}

// The cause is copied in word for word, which is what lets retry_cause_of_error still find its
// phrases later. A full stop is added after it, so the cause should come without one.
std::string package_not_stored(std::string_view reference, std::string_view cause) {
    return "Nie udało się zapisać paczki faktur z KSeF (ref=" + std::string(reference) + "): " + std::string(cause) +
           ". " + std::string(kPackageLost) + " — następna synchronizacja pobierze ją ponownie.";
}

// The views point at string literals, so they stay valid for the whole run and callers need not
// copy them.
std::string_view user_text(RetryCause cause) {
    switch (cause) {
        case RetryCause::DatabaseBusy: return "Baza danych aplikacji była w tym momencie zajęta innym zapisem.";
        case RetryCause::KsefOutage: return "KSeF był chwilowo niedostępny albo nie odpowiedział na czas.";
        case RetryCause::RateLimit:
            return "Aplikacja przekroczyła limit zapytań do KSeF i musi odczekać, zanim pobierze kolejne dane.";
        case RetryCause::CorruptPackage: return "Paczka pobrana z KSeF była uszkodzona.";
        case RetryCause::PackageNotStored:
            return "Pobranej paczki faktur nie udało się zapisać w bazie danych (na przykład zabrakło miejsca na "
                   "dysku); nic z niej nie zapisano, a następna synchronizacja pobierze ją ponownie.";
        case RetryCause::Unexpected:
            return "Wystąpił nieoczekiwany błąd. Jeśli się powtórzy, zgłoś go i dołącz szczegóły techniczne.";
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler that
    // checks switches can point out a new cause that has no sentence yet.
    return {};
}

std::string polish_date(std::string_view text) {
    // Byte cuts at 4, 5, 7, 8 and 10 fall on character boundaries when none of those bytes
    // continues a multi-byte character.
    auto boundary = [&](std::size_t at) {
        // In UTF-8 a continuation byte has 10 as its top two bits, which is what the mask tests. A
        // position at or past the end counts as a boundary, so a text of exactly 10 bytes passes
        // the check at 10.
        return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    };
    // The length is tested first, so reading bytes 4 and 7 stays within the text; an empty or
    // short text comes back as it is.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::string(text);
    for (std::size_t at : {0u, 4u, 5u, 7u, 8u, 10u})
        if (!boundary(at)) return std::string(text);
    // For "2026-02-01T10:00:00Z" the cuts are "01", "02" and "2026", giving "01.02.2026";
    // everything from byte 10 on is dropped.
    return std::string(text.substr(8, 2)) + "." + std::string(text.substr(5, 2)) + "." + std::string(text.substr(0, 4));
}

namespace failure {

// The counterparty is the other side of the invoice as seen from the company, so it depends on the
// direction of the chunk. The peeked identity may lack any of its fields, and a missing one stays
// without a value in the record.
ksef::SyncFailure parse_error(std::string_view file_name, std::string_view error,
                              const invoice_xml::InvoiceIdentityPeek& identity, const ChunkDirection& direction) {
    std::optional<std::string> counterparty;
    if (const auto* unit = std::get_if<ChunkDirection::Subject3>(&direction.value)) {
        const std::string company_digits = ascii_digits(unit->company_nip);
        // The test for empty digits keeps a company number without digits from matching a seller
        // number that has none either. With company "123-456-78-90" and seller "1234567890" the
        // company is the issuer and the buyer is named; with a different or missing seller number
        // the seller is named.
        const bool issued_by_company = !company_digits.empty() && identity.seller_nip &&
                                       ascii_digits(*identity.seller_nip) == company_digits;
        counterparty = issued_by_company ? identity.buyer_name : identity.seller_name;
    } else {
        // std::get throws when the variant holds something else, so another alternative in
        // ChunkDirection would need its own branch here.
        const bool received = std::get<ChunkDirection::Fixed>(direction.value).received;
        counterparty = received ? identity.seller_name : identity.buyer_name;
    }
    return ksef::SyncFailure{.kind = ksef::SyncFailureKind::needs_app_update,
                             .ksef_number = ksef_number_of_file(file_name),
                             .file_name = std::string(file_name),
                             .invoice_number = identity.invoice_number,
                             .counterparty_name = std::move(counterparty),
                             .message = std::string(error),
                             .details = std::nullopt};
}

ksef::SyncFailure store_error(std::string_view file_name, std::string_view invoice_number,
                              std::optional<std::string_view> counterparty_name, std::string_view error) {
    // A document that breaks a CHECK or NOT NULL rule would break it again on each download, so it
    // is not marked retry and does not hold the forward marker. Other errors, such as a locked
    // database, are marked retry and take their sentence from the cause. The raw error is kept in
    // details in both cases.
    const bool refused = contains(error, "CHECK constraint failed") || contains(error, "NOT NULL constraint failed");
    return ksef::SyncFailure{.kind = refused ? ksef::SyncFailureKind::needs_app_update : ksef::SyncFailureKind::retry,
                             .ksef_number = ksef_number_of_file(file_name),
                             .file_name = std::string(file_name),
                             .invoice_number = non_empty(invoice_number),
                             .counterparty_name = non_blank(counterparty_name),
                             .message = refused ? std::string("Baza danych aplikacji nie przyjęła tego dokumentu.")
                                                : std::string(user_text(retry_cause_of_error(error))),
                             .details = std::string(error)};
}

// Being a retry with a file name, this record is one that holding_failures counts, so the forward
// marker stays and the package is asked for again. The message is a second copy of the
// CorruptPackage sentence in user_text; a new wording has to go into both.
ksef::SyncFailure archive_read(std::string_view file_name, std::string_view error) {
    return ksef::SyncFailure{.kind = ksef::SyncFailureKind::retry,
                             .ksef_number = ksef_number_of_file(file_name),
                             .file_name = std::string(file_name),
                             .invoice_number = std::nullopt,
                             .counterparty_name = std::nullopt,
                             .message = "Paczka pobrana z KSeF była uszkodzona.",
                             .details = "nie udało się odczytać z archiwum: " + std::string(error)};
}

// The message starts in lower case because summary_line puts it after the file name and a colon.
ksef::SyncFailure unexpected_file_name(std::string_view file_name) {
    return ksef::SyncFailure{.kind = ksef::SyncFailureKind::needs_app_update,
                             .ksef_number = std::nullopt,
                             .file_name = std::string(file_name),
                             .invoice_number = std::nullopt,
                             .counterparty_name = std::nullopt,
                             .message = "nieoczekiwane rozszerzenie pliku",
                             .details = std::nullopt};
}

// The record has no file name, so holding_failures does not count it even though its kind is
// retry; code that reports through it has to keep the marker back itself. The two sentences are
// joined by a space, so message should end with its own full stop.
ksef::SyncFailure technical(std::string_view message, RetryCause cause, std::string_view error) {
    return ksef::SyncFailure{.kind = ksef::SyncFailureKind::retry,
                             .ksef_number = std::nullopt,
                             .file_name = std::nullopt,
                             .invoice_number = std::nullopt,
                             .counterparty_name = std::nullopt,
                             .message = std::string(message) + " " + std::string(user_text(cause)),
                             .details = std::string(error)};
}

// With "2026-02-01", "2026-02-28" and "database is locked" the message names the period
// 01.02.2026–28.02.2026 and goes on with the sentence for DatabaseBusy.
ksef::SyncFailure range_failed(std::string_view first, std::string_view last, std::string_view error) {
    return technical("Aplikacja nie pobrała faktur z okresu " + polish_date(first) + "–" + polish_date(last) + ".",
                     retry_cause_of_error(error), error);
}

// Kept apart from range_failed so that the user is told the invoices are there and just the
// position of the sync was not saved.
ksef::SyncFailure checkpoint_failed(std::string_view first, std::string_view last, std::string_view error) {
    return technical("Faktury z okresu " + polish_date(first) + "–" + polish_date(last) +
                         " są pobrane, ale aplikacja nie zapisała, dokąd doszła synchronizacja.",
                     retry_cause_of_error(error), error);
}

// The file name is built as number plus ".xml", the form that ksef_number_of_file accepts, so
// records of one document can be matched by file name in read_last_sync_failures.
ksef::SyncFailure queued_reparked(std::string_view ksef_number, std::string_view invoice_number,
                                  std::optional<std::string_view> counterparty_name) {
    return ksef::SyncFailure{.kind = ksef::SyncFailureKind::retry,
                             .ksef_number = std::string(ksef_number),
                             .file_name = std::string(ksef_number) + ".xml",
                             .invoice_number = non_empty(invoice_number),
                             .counterparty_name = non_blank(counterparty_name),
                             .message =
                                 "Dokument wrócił do kolejki, bo reguła nie wskazała wybranego profilu. Sprawdź, czy "
                                 "profil ma ten sam NIP co dokument.",
                             .details = std::nullopt};
}

// With an unknown direction there is no telling whether the seller or the buyer is the other side,
// so no counterparty is named.
ksef::SyncFailure queued_invalid_direction(std::string_view ksef_number, std::string_view direction,
                                           const invoice_xml::InvoiceIdentityPeek& identity) {
    return ksef::SyncFailure{.kind = ksef::SyncFailureKind::needs_app_update,
                             .ksef_number = std::string(ksef_number),
                             .file_name = std::string(ksef_number) + ".xml",
                             .invoice_number = identity.invoice_number,
                             .counterparty_name = std::nullopt,
                             .message = "Dokument w kolejce ma nieznany kierunek \"" + std::string(direction) + "\".",
                             .details = std::nullopt};
}

ksef::SyncFailure retry_note(std::string message) {
    return ksef::SyncFailure{.kind = ksef::SyncFailureKind::retry,
                             .ksef_number = std::nullopt,
                             .file_name = std::nullopt,
                             .invoice_number = std::nullopt,
                             .counterparty_name = std::nullopt,
                             .message = std::move(message),
                             .details = std::nullopt};
}

}  // namespace failure

std::string summary_line(const ksef::SyncFailure& failure) {
    // The file name decides first: a record without one shows its message alone, even if it has an
    // invoice number.
    if (!failure.file_name) return failure.message;
    if (!failure.invoice_number) return *failure.file_name + ": " + failure.message;
    return *failure.file_name + " (" + *failure.invoice_number + "): " + failure.message;
}

void record_last_sync_failures(const db::Pool& pool, std::int64_t company_id,
                               std::span<const ksef::SyncFailure> failures) {
    // Each record is written on its own and the array is put together by hand. An empty span gives
    // "[]", which still goes to the table, so a sync without failures clears the list of the one
    // before.
    std::string json = "[";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0) json += ",";
        json += records::write_json_compact(failures[i]);
    }
    json += "]";
    std::optional<std::string> error;
    try {
        auto conn = pool.acquire();
        if (!conn) {
            error = util::log_and_err("Nie udało się zapisać listy błędów synchronizacji", conn.error());
        } else {
            // The conflict clause keeps one row per company, replacing time and list together.
            // SQLite's datetime('now') is in UTC.
            auto st = (*conn)->prepare(
                "INSERT INTO ksef_last_sync_failures (company_id, synced_at, failures_json) VALUES (?, datetime('now'), ?) "
                "ON CONFLICT(company_id) DO UPDATE SET synced_at = excluded.synced_at, failures_json = "
                "excluded.failures_json");
            st->bind(1, company_id);
            st->bind(2, json);
            st->exec();
        }
    } catch (const std::exception& e) {
        error = util::log_and_err("Nie udało się zapisać listy błędów synchronizacji", e.what());
    }
    // A missing connection and an exception from SQLite both end here. The caller gets no sign of
    // it, so this log entry is the one trace of a list that was not saved.
    if (error) {
        util::log::get("app_lib::ksef::orchestration::subject_sync")
            ->warn(
                "KSeF sync (company {}): lista {} błędów synchronizacji nie została zapisana — widoczna tylko w "
                "powiadomieniu: {}",
                company_id, failures.size(), *error);
    }
}

util::Result<std::optional<LastSyncFailures>> read_last_sync_failures(const db::Pool& pool, std::int64_t company_id) {
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się odczytać listy błędów synchronizacji", conn.error()));
        auto st = (*conn)->prepare("SELECT synced_at, failures_json FROM ksef_last_sync_failures WHERE company_id = ?");
        st->bind(1, company_id);
        // No row means no value, and the held failures are not looked up in that case.
        if (!st->executeStep()) return std::optional<LastSyncFailures>{};
        LastSyncFailures out{.synced_at = st->getColumn(0).getString(), .failures = {}};
        auto list = records::read_json_text<std::vector<ksef::SyncFailure>>(st->getColumn(1).getString());
        if (!list) return std::unexpected(util::log_and_err("Uszkodzona lista błędów synchronizacji", list.error()));
        out.failures = std::move(*list);
        // Documents only a newer version can take over stay listed after later syncs.
        auto held = held_failures(pool, company_id);
        if (!held) return std::unexpected(held.error());
        for (auto& f : *held) {
            // The check runs over the growing list, so two held records with the same file name
            // are added once. Two missing file names also compare equal, so a held record without
            // one is left out if the list already has such a record.
            const bool listed = std::any_of(out.failures.begin(), out.failures.end(),
                                            [&](const ksef::SyncFailure& g) { return g.file_name == f.file_name; });
            if (!listed) out.failures.push_back(std::move(f));
        }
        return std::optional<LastSyncFailures>(std::move(out));
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się odczytać listy błędów synchronizacji", e.what()));
    }
}

const records::RecordSpec<LastSyncFailures>& LastSyncFailures::json_spec() {
    using records::field;
    using Self = LastSyncFailures;
    // Built on the first call and then shared; C++ makes the initialisation of a local static
    // thread-safe. The quoted names are the JSON keys and do not follow a renamed member.
    static const auto spec = records::record_spec<Self>("LastSyncFailures", field("synced_at", &Self::synced_at),
                                                        field("failures", &Self::failures));
    return spec;
}

}  // namespace fakton::ksef_sync
