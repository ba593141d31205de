/*
 * Prepares an invoice XML for import: it reads the company's NIP, derives the direction from it,
 * links corrected invoices to stored ones, and checks the amount due and the invoice number. The
 * order matters, because the direction needs the NIP and the link search needs the direction. The
 * code here only reads the database and hands back an XmlImport. Problems the user can settle
 * become warnings in that result, while a failed parse, connection, NIP lookup or duplicate check
 * ends the import with an error.
 */
#include "invoice_xml/xml_import.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "db/pool.hpp"
#include "invoice_xml/derived.hpp"
#include "invoice_xml/duplicate_check.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "util/log.hpp"
#include "util/util.hpp"
#include "util/money.hpp"

namespace fakton::invoice_xml {

namespace {

const std::shared_ptr<fakton::util::log::Logger>& xml_import_logger() {
    // A local static is initialised once, on first use, and that is thread-safe in C++.
    static const auto instance = util::log::get("app_lib::invoice_xml::import");
    return instance;
}

// Starts with AND because it is appended to a first condition. It adds two placeholders, company
// then direction, which must be bound after those of the leading condition. Correcting invoices
// are excluded, so a correction never links to another correction.
constexpr std::string_view LINK_FILTER =
    "AND company_id = ? AND direction = ? AND document_kind = 'invoice' AND ksef_status IN ('pending', 'accepted', "
    "'synced') AND invoice_type NOT IN ('VAT_CORRECTING', 'ADVANCE_CORRECTING', 'SETTLEMENT_CORRECTING')";

}  // namespace

// Compares whole grosze, so a difference of a single grosz is enough to warn. With a gross total
// of 1230.00, a charge of 50.00 and a deduction of 30.00, the expected value is 123000 + 5000 -
// 3000 = 125000, and a stated 1240.00 gives a warning. An invoice that states no amount due is not
// checked.
std::optional<std::string> amount_due_mismatch_warning(const ParsedInvoice& parsed) {
    if (!parsed.amount_due) return std::nullopt;
    std::int64_t expected = util::to_grosze(parsed.gross_total);
    for (const auto& a : parsed.payment_adjustments) {
        const std::int64_t amount = util::to_grosze(a.amount);
        std::int64_t next = 0;
        // The builtins return true on overflow and leave a wrapped value in `next`. That value is
        // then ignored and the total is pinned to the limit of the type, since plain signed
        // overflow would be undefined behaviour.
        const bool overflow = a.kind == records::PaymentAdjustmentKind::charge
                                  ? __builtin_add_overflow(expected, amount, &next)
                                  : __builtin_sub_overflow(expected, amount, &next);
        expected = overflow ? (a.kind == records::PaymentAdjustmentKind::charge ? INT64_MAX : INT64_MIN) : next;
    }
    const std::int64_t stated = util::to_grosze(*parsed.amount_due);
    if (stated == expected) return std::nullopt;
    return "Kwota do zapłaty w pliku XML (" + polish_amount(stated) +
           ") różni się od wyliczonej z sumy brutto i pozycji rozliczenia (" + polish_amount(expected) +
           "). Po zapisie faktura będzie miała kwotę wyliczoną — sprawdź pozycje.";
}

// Each entry ends in exactly one place: an id in `original_invoice_ids`, a reference in
// `unresolved`, or a warning. A failed query does not stop the remaining entries.
CorrectionLookup find_correction_links(db::Connection& conn, std::int64_t company_id, records::Direction direction,
                                       std::span<const ParsedCorrectedInvoice> entries,
                                       std::vector<std::string>& warnings) {
    CorrectionLookup out;
    const std::string direction_code(records::to_code(direction));
    for (const auto& entry : entries) {
        if (!entry.ksef_number && !entry.invoice_number) {
            xml_import_logger()->warn("Corrected invoice entry has no ksef_number or invoice_number");
            warnings.emplace_back(
                "Powiązanie korekty nie zawiera numeru KSeF ani numeru faktury — nie można wyszukać oryginalnej "
                "faktury.");
            continue;
        }
        std::optional<std::int64_t> found;
        std::optional<std::string> message;
        // Runs one query and records its outcome in `found` or `message`; no match leaves both
        // untouched. The binds follow the placeholder order: value, optional date, company,
        // direction.
        auto look_up = [&](std::string_view label, const std::string& value, const std::string& sql, bool with_date) {
            try {
                auto stmt = conn.prepare(sql);
                int i = 0;
                stmt->bind(++i, value);
                if (with_date) {
                    if (entry.issue_date) {
                        stmt->bind(++i, *entry.issue_date);
                    } else {
                        // Binds NULL, which turns the date condition into issue_date = issue_date,
                        // so an entry without a date is matched by its number alone.
                        stmt->bind(++i);
                    }
                }
                stmt->bind(++i, company_id);
                stmt->bind(++i, direction_code);
                // Two rows are enough to tell a unique match from an ambiguous one, so reading
                // stops there.
                std::vector<std::int64_t> ids;
                while (ids.size() < 2 && stmt->executeStep()) ids.push_back(stmt->getColumn(0).getInt64());
                if (ids.size() == 1) {
                    found = ids.front();
                } else if (ids.size() > 1) {
                    xml_import_logger()->warn("Correction link by {} {}: more than one candidate", label, value);
                    // The first message is kept, so a problem from the KSeF search is not replaced
                    // by one from the search by number.
                    if (!message) {
                        message = "Faktura korygowana " + value +
                                  " pasuje do kilku faktur w aplikacji — wskaż ją ręcznie w formularzu.";
                    }
                }
            } catch (const std::exception& e) {
                xml_import_logger()->warn("Failed to look up correction link by {} {}: {}", label, value, e.what());
                if (!message) {
                    message = fmt::format("Błąd wyszukiwania powiązania korekty ({}: {}): {}", label, value, e.what());
                }
            }
        };
        if (entry.ksef_number) {
            look_up("KSeF", *entry.ksef_number,
                    "SELECT id FROM invoices WHERE ksef_number = ? " + std::string(LINK_FILTER), false);
        }
        // Runs also after an ambiguous or failed KSeF search. If it finds a single invoice, the
        // earlier message is dropped and remains only in the log.
        if (!found && entry.invoice_number) {
            look_up("nr", *entry.invoice_number,
                    "SELECT id FROM invoices WHERE invoice_number = ? AND issue_date = COALESCE(?, issue_date) " +
                        std::string(LINK_FILTER) + " LIMIT 2",
                    true);
        }
        if (found) {
            out.original_invoice_ids.push_back(*found);
        } else if (message) {
            // Tested before `unresolved`, so an ambiguous or failed search is never treated as an
            // invoice that the application lacks.
            warnings.push_back(std::move(*message));
        } else if (entry.invoice_number && entry.issue_date) {
            out.unresolved.push_back({*entry.invoice_number, *entry.issue_date, entry.ksef_number});
        } else {
            // Reached when nothing matched and the entry has a number without a date, or only a
            // KSeF number. The name shown is whichever of the two exists.
            const std::string name = entry.invoice_number ? *entry.invoice_number : entry.ksef_number.value_or("");
            xml_import_logger()->warn("Corrected invoice entry {} lacks number or issue date", name);
            warnings.push_back("Pominięto fakturę korygowaną " + name +
                               ": w XML brakuje jej numeru albo daty wystawienia.");
        }
    }
    return out;
}

// Adds one warning for the whole list, with the numbers joined by commas. For a received invoice
// the references are returned; for an issued one they are dropped and only the warning names them.
std::vector<UnresolvedCorrectionRef> route_unresolved(bool is_received,
                                                      std::vector<UnresolvedCorrectionRef> unresolved,
                                                      std::vector<std::string>& warnings) {
    if (unresolved.empty()) return {};
    std::string numbers;
    for (const auto& ref : unresolved) numbers += (numbers.empty() ? "" : ", ") + ref.invoice_number;
    if (is_received) {
        warnings.push_back("Nie znaleziono w aplikacji faktury korygowanej " + numbers +
                           ". Jej dane przepisano z XML do pól faktury spoza aplikacji.");
        return unresolved;
    }
    warnings.push_back("Nie znaleziono w aplikacji faktury korygowanej " + numbers +
                       ". Wskaż ją ręcznie w formularzu na liście \"Korygowane faktury\".");
    return {};
}

util::Result<XmlImport> prepare_xml_import(const db::Pool& pool, std::int64_t company_id, std::string_view xml) {
    auto parsed = parse_fa3_xml(xml);
    if (!parsed) return std::unexpected(parsed.error());
    return prepare_xml_import(pool, company_id, std::move(*parsed));
}

// Holds one pooled connection for all its queries.
util::Result<XmlImport> prepare_xml_import(const db::Pool& pool, std::int64_t company_id, ParsedInvoice parsed) {
    XmlImport out;
    out.parsed = std::move(parsed);
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się pobrać danych firmy", conn.error()));

    const std::string no_nip =
        "Firma nie ma skonfigurowanego NIP. Uzupełnij dane firmy w Ustawieniach przed importem XML.";
    try {
        auto stmt = (*conn)->prepare("SELECT nip FROM company_config WHERE id = ?");
        stmt->bind(1, company_id);
        // A missing company row, a NULL, a value not stored as text and an empty text all give the
        // same error to the user.
        if (!stmt->executeStep()) return std::unexpected(no_nip);
        const auto column = stmt->getColumn(0);
        if (!column.isText()) {
            xml_import_logger()->error("Failed to read company NIP from company_config: {}",
                                       column.isNull() ? "NULL" : "not a text value");
            return std::unexpected(no_nip);
        }
        out.company_nip = column.getString();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się pobrać danych firmy", e.what()));
    }
    // Without this check an empty company NIP would equal an empty seller NIP below and mark the
    // invoice as issued.
    if (out.company_nip.empty()) return std::unexpected(no_nip);

    const auto& seller_nip = out.parsed.seller.tax_id_value;
    // The two values are compared as exact text, and anything but a match counts as received.
    const bool issued = seller_nip && *seller_nip == out.company_nip;
    out.direction = issued ? records::Direction::issued : records::Direction::received;
    // The direction is already received at this point, so this branch only tells the user that it
    // was assumed rather than established.
    if (!seller_nip || seller_nip->empty()) {
        xml_import_logger()->warn("XML invoice {} has no seller NIP; defaulting direction to Received",
                                  out.parsed.invoice_number);
        out.warnings.emplace_back(
            "Faktura XML nie zawiera NIP sprzedawcy -- kierunek ustawiono na 'Otrzymana'. Sprawdź poprawność.");
    }
    auto lookup = find_correction_links(**conn, company_id, out.direction, out.parsed.corrected_invoices, out.warnings);
    out.original_invoice_ids = std::move(lookup.original_invoice_ids);
    // Must follow the link search, as it consumes the references that search left unresolved.
    out.corrected_invoice_refs = route_unresolved(!issued, std::move(lookup.unresolved), out.warnings);
    if (auto warning = amount_due_mismatch_warning(out.parsed)) {
        xml_import_logger()->warn("XML invoice {}: {}", out.parsed.invoice_number, *warning);
        out.warnings.push_back(std::move(*warning));
    }
    // Counts invoices of this company with the same number in either direction. A hit only sets
    // the flag and the import data is still returned, whereas a failed query is an error, so the
    // flag never reports an unchecked number as free.
    try {
        auto stmt =
            (*conn)->prepare("SELECT COUNT(*) as cnt FROM invoices WHERE invoice_number = ? AND company_id = ?");
        stmt->bind(1, out.parsed.invoice_number);
        stmt->bind(2, company_id);
        out.duplicate_exists = stmt->executeStep() && stmt->getColumn(0).getInt64() > 0;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się sprawdzić duplikatu faktury", e.what()));
    }
    return out;
}

}  // namespace fakton::invoice_xml
