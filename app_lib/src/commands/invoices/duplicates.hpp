#pragma once

// Two rules keep a company's invoice numbers unambiguous: a document must not repeat a stored
// one (an issued document the number of an issued one of the same kind and issue year, a
// received invoice the number of a received one from the same supplier), and an issued
// invoice number exists once per issue year. Numbers are compared with white space trimmed
// at both ends, also against rows stored before numbers were trimmed on writing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}
namespace fakton::app_state {
class AppState;
}
namespace fakton::db {
class Connection;
class Pool;
}
namespace fakton::db::models {
struct CreateInvoicePayload;
}

namespace fakton::commands::invoices {

// The summary of a stored invoice that another one would repeat or whose number it would take.
struct InvoiceDuplicateInfo {
    std::int64_t id = 0;
    std::string invoice_number;
    std::string issue_date;
    records::Direction direction = records::Direction::issued;
    std::optional<std::string> contractor_name;
    records::KsefStatus ksef_status = records::KsefStatus::draft;
    bool operator==(const InvoiceDuplicateInfo&) const = default;

    // From a row with the columns id, invoice_number, issue_date, direction, contractor_name and
    // ksef_status; an unreadable column (an unknown code among them) is the database error.
    static util::Result<InvoiceDuplicateInfo> from_row(SQLite::Statement& row);

    static const records::RecordSpec<InvoiceDuplicateInfo>& json_spec();
};

// The answer of the window's duplicate warning.
struct DuplicateCheckResult {
    std::optional<InvoiceDuplicateInfo> duplicate;
    std::optional<std::string> suggested_next;  // a free number, offered when an issued number is taken
    bool operator==(const DuplicateCheckResult&) const = default;

    static const records::RecordSpec<DuplicateCheckResult>& json_spec();
};

// The statuses in which an issued number counts as used before sending.
inline constexpr std::array<records::KsefStatus, 5> kCommittedStatuses{
    records::KsefStatus::ready_to_send, records::KsefStatus::sending, records::KsefStatus::pending,
    records::KsefStatus::accepted, records::KsefStatus::synced};

// What `find_duplicate_invoice` looks for.
struct DuplicateQuery {
    std::string_view invoice_number;  // trimmed before comparing; blank never has a duplicate
    records::Direction direction = records::Direction::issued;
    std::optional<std::string> contractor_nip;                   // received: the supplier, trimmed
    std::optional<std::string> contractor_name;                  // received without a NIP: matched by name, trimmed
    records::DocumentKind document_kind = records::DocumentKind::invoice;  // issued only
    std::optional<std::int64_t> exclude_id;                      // the invoice being edited
    // Issued only: the new document's issue date. Its year limits the search, as numbering
    // and the check before sending are per year; absent or without a readable year, every
    // year is searched.
    std::optional<std::string> issue_date;
};

// What a received lookup matches the contractor by.
enum class ReceivedKey { nip, name };

// The statements of the two lookups (for plan checks): ?1 the trimmed number, ?2 ?1 + "!",
// ?3 the blanks, ?4 the company, ?5 the document kind (issued), the NIP or name (received) or
// the year (clash), ?6 the id left out or NULL, ?7 the year of an issued duplicate lookup.
std::string duplicate_lookup_sql(records::Direction direction, ReceivedKey key, bool with_year);
std::string issued_clash_sql(bool committed_only);

// The stored document the query would repeat, if any. A failed query returns the database
// error text as it is. A received invoice with neither a NIP nor a name is never a duplicate
// (a warning is logged).
util::Result<std::optional<InvoiceDuplicateInfo>> find_duplicate_invoice(const db::Pool& pool, std::int64_t company_id,
                                                                         const DuplicateQuery& query);

// An issued invoice (not a pro-forma) of the company with the trimmed number in the issue year
// `year` ("2026"), other than `exclude_id`, the lowest id first; with `committed_only` only
// those in `kCommittedStatuses`. Error: "Nie udało się sprawdzić, czy numer faktury jest
// wolny: <cause>".
util::Result<std::optional<InvoiceDuplicateInfo>> find_issued_number_clash(
    const db::Pool& pool, std::int64_t company_id, std::string_view invoice_number, std::string_view year,
    std::optional<std::int64_t> exclude_id, bool committed_only);
util::Result<std::optional<InvoiceDuplicateInfo>> find_issued_number_clash(
    db::Connection& conn, std::int64_t company_id, std::string_view invoice_number, std::string_view year,
    std::optional<std::int64_t> exclude_id, bool committed_only);

// The last guard before an invoice leaves the draft state or is sent: refuses an issue date
// without a year ("Faktura <n> ma nieprawidłową datę wystawienia "<d>" — popraw ją w edycji
// przed wysyłką") and a number that a committed issued invoice of that year holds
// (`invoice_number_taken_error`).
util::Result<void> ensure_invoice_number_free(const db::Pool& pool, std::int64_t company_id,
                                              std::string_view invoice_number, std::string_view issue_date,
                                              std::int64_t invoice_id);

// Whether a database error is the unique index on issued numbers refusing a write: another
// issued invoice of the company holds the number in the same issue year.
bool is_issued_number_taken(std::string_view database_error);
// The sentence for such a refusal: `duplicate_invoice_error` of the invoice that holds the
// number in the year of `issue_date`, or, when it cannot be read, "Numer <n> ma już inna
// faktura wystawiona w tym roku — dwie faktury nie mogą mieć tego samego numeru. Zmień numer
// faktury.".
std::string issued_number_taken_message(db::Connection& conn, std::int64_t company_id, std::string_view invoice_number,
                                        std::string_view issue_date, std::optional<std::int64_t> exclude_id);

// "Numer <n> ma już inna faktura (id: …, data: …, status: …). …"
std::string invoice_number_taken_error(const InvoiceDuplicateInfo& clash);

// "Faktura o numerze <n> już istnieje (id: <id>, data: <d>, status: <s>)": how creation and
// the edit refuse a duplicate of a given number.
std::string duplicate_invoice_error(const InvoiceDuplicateInfo& duplicate);

// The supplier NIP of a request: its `contractor_nip`, else its tax id of type NIP (or of no
// type), else the NIP of its stored contractor of this company; trimmed request values.
// Error: "Nie udało się pobrać NIP kontrahenta: <cause>".
util::Result<std::optional<std::string>> resolve_contractor_nip(const db::Pool& pool, std::int64_t company_id,
                                                                const db::models::CreateInvoicePayload& request);

// The other issued invoices (not pro-formas) of the company whose trimmed number equals that of
// the issued invoice `invoice_id`, in the same issue year, every status; by issue date, then
// id. Empty for a received invoice, a pro-forma, a blank number or an invoice of another
// company. Error: "Nie udało się sprawdzić powtórzonych numerów faktur: <cause>", or the text
// of an unreadable row.
util::Result<std::vector<InvoiceDuplicateInfo>> get_invoice_number_clashes(const db::Pool& pool,
                                                                           std::int64_t company_id,
                                                                           std::int64_t invoice_id);

// The arguments of the window's duplicate warning.
struct DuplicateCheckArgs {
    std::string invoice_number;
    std::optional<std::string> contractor_nip;
    std::optional<std::string> contractor_name;
    records::Direction direction = records::Direction::issued;
    std::optional<std::int64_t> exclude_id;
    std::optional<records::InvoiceType> invoice_type;  // absent: VAT
    // The issue date of the invoice in the form; limits the issued search to its year and
    // dates the suggested number. Absent: every year, and today for the suggestion.
    std::optional<std::string> issue_date;
};

// The duplicate of an invoice of the active company, with a free number of the matching pool
// when an issued number is taken (best effort: a failure only leaves the suggestion empty).
util::Result<DuplicateCheckResult> check_invoice_duplicate(const app_state::AppState& state,
                                                           const DuplicateCheckArgs& args);
util::Result<DuplicateCheckResult> check_invoice_duplicate_core(const db::Pool& pool, std::int64_t company_id,
                                                                const DuplicateCheckArgs& args);

}  // namespace fakton::commands::invoices
