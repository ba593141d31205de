/*
 * Edits and deletes stored invoices. An edit passes from update_invoice through
 * update_invoice_unguarded to update_invoice_core, which checks and completes the request and
 * gathers its decisions in an InvoiceUpdateWrite; write_invoice_update carries that out in one
 * transaction by way of apply_update. The NBP rate for the złoty totals is fetched after the
 * commit, so a failing fetch does not undo the edit. The UPDATE tests the status seen by the
 * checks once more, as it may change in between. A deletion removes the rows in one transaction
 * and the attachment files after it.
 */
#include "commands/invoices/update.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>
#include <spdlog/fmt/ranges.h>
#include <SQLiteCpp/Statement.h>

#include "app_state/app_state.hpp"
#include "commands/contractors.hpp"
#include "commands/files.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/create_write.hpp"
#include "commands/invoices/duplicates.hpp"
#include "commands/invoices/invoice_rules.hpp"
#include "commands/invoices/nbp.hpp"
#include "nbp/rates.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/settlement_links.hpp"
#include "commands/proformas.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "db/bank_account_kinds.hpp"
#include "records/json_record.hpp"
#include "db/payment_methods.hpp"
#include "db/pool.hpp"
#include "db/payment_adjustments.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::ContractorSnapshot;
using db::models::CreateInvoicePayload;
using db::models::InvoiceWithDetails;

constexpr const char* kUpdateLogTarget = "app_lib::commands::invoices::update";

constexpr const char* kNotEditable =
    "Można edytować tylko faktury w statusie szkic, zewnętrzna lub odrzucone. Faktury do wysłania należy najpierw "
    "cofnąć do szkicu.";
constexpr const char* kNotFound = "Faktura nie istnieje lub nie należy do aktywnej firmy";
constexpr const char* kStatusChanged = "Status faktury zmienił się w trakcie operacji — odśwież i spróbuj ponownie";

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kUpdateLogTarget); }

// What the edit reads of the stored row before it decides anything.
struct StoredInvoice {
    records::KsefStatus status = records::KsefStatus::draft;
    // Kept as a result and not unwrapped while loading: an unreadable code passes load_stored and
    // refuses the edit later, just before the duplicate check that needs it.
    util::Result<records::DocumentKind> document_kind = records::DocumentKind::invoice;
    std::optional<std::int64_t> contractor_id;
    std::optional<ContractorSnapshot> contractor;
    std::optional<std::string> contractor_country_code;
    std::optional<std::string> ksef_send_error;
    std::string currency_code;
    std::string issue_date;
    std::optional<std::string> sale_date;
    // Two kinds of rate are kept apart here. nbp_rate is judged by currency and issue date after
    // the checks, whereas exchange_rate, its date and vat_exchange_rate are compared with the
    // request to see whether it brings them back unchanged.
    std::optional<double> nbp_rate;
    std::optional<double> exchange_rate;
    std::optional<std::string> exchange_rate_date;
    std::optional<double> vat_exchange_rate;
};

std::optional<std::string> opt_text(SQLite::Statement& st, const char* column) {
    const SQLite::Column col = st.getColumn(column);
    if (col.isNull()) return std::nullopt;
    return col.getString();
}

// An invoice of another company gives the same answer as a missing one. The connection is released
// on return, before the later steps take their own, so the result is a picture of the row at this
// moment; the write tests the status again.
util::Result<StoredInvoice> load_stored(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (!st->executeStep()) return std::unexpected(std::string(kNotFound));
        StoredInvoice stored;
        auto status = db::read_enum_column<records::KsefStatus>(st->getColumn("ksef_status"));
        if (!status) return std::unexpected(std::move(status.error()));
        stored.status = *status;
        stored.document_kind = db::read_enum_column<records::DocumentKind>(st->getColumn("document_kind"));
        if (!st->getColumn("contractor_id").isNull()) stored.contractor_id = st->getColumn("contractor_id").getInt64();
        stored.contractor = db::models::row_to_contractor_snapshot(*st);
        stored.contractor_country_code = opt_text(*st, "contractor_country_code");
        stored.ksef_send_error = opt_text(*st, "ksef_send_error");
        stored.currency_code = st->getColumn("currency_code").getString();
        stored.issue_date = st->getColumn("issue_date").getString();
        stored.sale_date = opt_text(*st, "sale_date");
        if (!st->getColumn("nbp_rate").isNull()) stored.nbp_rate = st->getColumn("nbp_rate").getDouble();
        if (!st->getColumn("exchange_rate").isNull())
            stored.exchange_rate = st->getColumn("exchange_rate").getDouble();
        stored.exchange_rate_date = opt_text(*st, "exchange_rate_date");
        if (!st->getColumn("vat_exchange_rate").isNull())
            stored.vat_exchange_rate = st->getColumn("vat_exchange_rate").getDouble();
        return stored;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

bool is_present(const std::optional<std::string>& text) { return text && !util::text_util::is_blank(*text); }

// A list that was not given and one given as null both come out empty, so the difference must be
// dealt with earlier, by fill_absent_link_fields. The span points into the request's own vector
// and is valid only as long as the request is.
template <class T>
std::span<const T> list_or_empty(const db::models::ThreeStateList<T>& list) {
    if (list && *list) return **list;
    return {};
}

// The contractor the edited invoice keeps (D of the edit): the stored snapshot while the same
// contractor stays chosen, the chosen contractor's current data for another one, the typed
// data otherwise (keeping the stored country when none was typed).
struct EditContractor {
    // Empty beside a filled snapshot when the buyer's data was typed in and not saved as a
    // contractor.
    std::optional<std::int64_t> id;
    std::optional<ContractorSnapshot> snapshot;
};

// Runs in three branches: same contractor, another contractor, typed data. A request that names a
// contractor_id never reaches the last one, so its typed fields and save_contractor have no effect
// here.
util::Result<EditContractor> resolve_edit_contractor(const db::Pool& pool, std::int64_t company_id,
                                                     std::int64_t invoice_id, const CreateInvoicePayload& request,
                                                     const StoredInvoice& stored) {
    EditContractor out;
    if (request.contractor_id) {
        out.id = request.contractor_id;
        // Both conditions are needed. If the row holds contractor 7 with a snapshot and the
        // request names 7, the invoice keeps the data copied earlier, even if the contractor's
        // record has changed since; without a snapshot there is nothing to keep and the record is
        // read again.
        if (stored.contractor_id == request.contractor_id && stored.contractor) {
            out.snapshot = stored.contractor;
            return out;
        }
        if (stored.contractor_id == request.contractor_id)
            logger()->warn("Invoice {} has contractor_id={} but no snapshot; self-healing (re-creating from live data)",
                           invoice_id, *request.contractor_id);
        // Reached for a newly chosen contractor as well as for the repair logged above; the
        // company id limits the lookup to the company's own contractors.
        auto snapshot = fetch_contractor_snapshot(pool, *request.contractor_id, company_id);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        out.snapshot = std::move(*snapshot);
        return out;
    }

    // Absent when the request has no contractor data; update_invoice_core may then take the buyer
    // from the corrected invoice.
    out.snapshot = request.to_contractor_snapshot();
    if (out.snapshot && !is_present(request.contractor_country_code) && stored.contractor_country_code) {
        logger()->warn(
            "update_invoice_core: payload faktury id={} nie zawiera contractor_country_code — faktura zachowuje "
            "zapisany kod \"{}\", także jeśli dane inline opisują innego kontrahenta",
            invoice_id, *stored.contractor_country_code);
        // Filled in before the country is normalised below, so that the normalisation works on the
        // code the invoice will keep.
        out.snapshot->country_code = *stored.contractor_country_code;
    }
    if (auto ok = normalize_snapshot_country(out.snapshot, stored.contractor_country_code); !ok)
        return std::unexpected(std::move(ok.error()));

    // Saving goes through the pool before the edit's transaction opens, and the id it returns
    // becomes the contractor_id of the invoice. It comes after the normalisation, so the
    // contractor is saved with the same country code as the invoice.
    if (request.save_contractor) {
        if (!out.snapshot) {
            logger()->warn("save_contractor=true but snapshot is None; validation should have caught this");
        } else {
            auto saved = upsert_contractor_from_snapshot(pool, *out.snapshot, company_id);
            if (!saved) return std::unexpected(std::move(saved.error()));
            out.id = *saved;
        }
    }
    return out;
}

// Gives text for the end of the SET list in apply_update, hence the leading commas. The pieces
// contain no placeholders, so the parameter numbers stay the same whichever is chosen.
std::string_view status_fragment(StatusReset reset) {
    switch (reset) {
        case StatusReset::ClearSendError: return ", ksef_send_error=NULL";
        case StatusReset::Keep: return "";
        case StatusReset::BackToDraft:
            return ", ksef_status='draft', ksef_send_error=NULL, ksef_reference_number=NULL";
        case StatusReset::BackToLocal:
            return ", ksef_status='local', ksef_send_error=NULL, ksef_reference_number=NULL";
    }
    return "";
}

// bind with an index alone binds NULL, so an absent value clears the column and does not leave the
// old one standing.
void bind_opt(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

void bind_opt(SQLite::Statement& st, int index, const std::optional<double>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

// The statement must have a single placeholder, for the invoice id. Changing no rows is no
// failure: deleting the parts of an invoice that has none succeeds.
util::Result<void> exec_for_invoice(db::Connection& conn, const char* sql, std::int64_t invoice_id) {
    try {
        auto st = conn.prepare(sql);
        st->bind(1, invoice_id);
        st->exec();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The main UPDATE changed nothing: tell a status change from a deleted invoice.
std::string zero_rows_reason(db::Connection& conn, const InvoiceUpdateWrite& in) {
    // Uses the connection whose UPDATE matched nothing, still inside its transaction, so it sees
    // the same state that the UPDATE saw. For example, if the checks saw draft and the row now
    // holds ready_to_send, the answer is that the status changed.
    try {
        auto st = conn.prepare(
            "SELECT ksef_status, document_kind, proforma_status FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, in.invoice_id);
        st->bind(2, in.company_id);
        if (!st->executeStep()) return kNotFound;
        // A pro-forma converted or cancelled since its status was tested.
        if (st->getColumn(1).getString() == "proforma") {
            // For a pro-forma the UPDATE also requires the pending status, so that is looked at
            // first. If it is still pending, the cause must be the KSeF status and the code goes
            // on to the general message.
            const std::string code = st->getColumn(2).getString();
            logger()->warn("update_proforma id={}: pro-forma przeszła w status '{}' przed zapisem edycji",
                           in.invoice_id, code);
            auto status = records::parse_enum<records::ProformaStatus>(code);
            if (!status) return status.error();
            auto refused = proformas::require_pending(*status, "edytować");
            if (!refused) return refused.error();
        }
        logger()->warn("update_invoice id={}: status zmienił się z {} na {} przed zapisem edycji", in.invoice_id,
                       records::to_code(in.expected_status), st->getColumn(0).getString());
        return kStatusChanged;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// What the invoice's document is built from, as stored: its row without what sends and saves
// stamp on it, and the rows of its parts without their ids and stamps, each part's rows in
// order. Equal contents build the same document but for its creation time.
util::Result<std::string> content_of(db::Connection& conn, std::int64_t invoice_id) {
    struct Part {
        std::string_view table;
        std::string_view owner;
    };
    // Pairs each table with the column that points to the invoice. A further table that feeds the
    // document has to be listed here, or a change in it would go unnoticed and the hashes of
    // earlier documents would be kept.
    static constexpr std::array<Part, 8> kParts{{{"invoices", "id"},
                                                 {"invoice_line_items", "invoice_id"},
                                                 {"invoice_vat_summary", "invoice_id"},
                                                 {"invoice_bank_accounts", "invoice_id"},
                                                 {"invoice_advance_links", "settlement_invoice_id"},
                                                 {"invoice_correction_links", "correction_invoice_id"},
                                                 {"invoice_additional_subjects", "invoice_id"},
                                                 {"invoice_payment_adjustments", "invoice_id"}}};
    // Matched by name in each of the tables, so the ids and creation times of rewritten lines are
    // left out as well. With SELECT * a new column counts as content unless it is named here; a
    // stamp missing from this list would make each save look like a change.
    static constexpr std::array<std::string_view, 13> kNotContent{
        "id",          "created_at",          "updated_at",           "xml_content",
        "ksef_status", "ksef_send_error",     "ksef_reference_number", "ksef_session_reference_number",
        "ksef_document_hash", "ksef_sent_document_hashes", "nbp_rate", "nbp_rate_date", "nbp_rate_table_no"};
    try {
        std::string out;
        for (const Part& part : kParts) {
            auto st = conn.prepare(fmt::format("SELECT * FROM {} WHERE {} = ?", part.table, part.owner));
            st->bind(1, invoice_id);
            std::vector<std::string> rows;
            while (st->executeStep()) {
                std::string row;
                for (int c = 0; c < st->getColumnCount(); ++c) {
                    const std::string_view name = st->getColumnName(c);
                    if (std::ranges::find(kNotContent, name) != kNotContent.end()) continue;
                    const SQLite::Column value = st->getColumn(c);
                    // The column type is part of the text because NULL and an empty string would
                    // otherwise look alike: notes gives "notes:5:|" for NULL and "notes:3:|" for
                    // empty text.
                    row += fmt::format("{}:{}:{}|", name, value.getType(), value.isNull() ? "" : value.getString());
                }
                rows.push_back(std::move(row));
            }
            // The SELECT promises no order, and a save deletes and inserts the rows anew, so they
            // are sorted as text before they are joined. Repeated rows stay repeated, so a second
            // identical row still counts as a difference.
            std::ranges::sort(rows);
            out += fmt::format("{}[{}]\n", part.table, fmt::join(rows, "\n"));
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The documents sent before are this invoice's while a save leaves its content as it was: a
// copy KSeF holds of one of them is still known as its own. A save that changes the content
// (or one whose content cannot be read) forgets them.
util::Result<void> forget_sent_documents_if_changed(db::Connection& conn, std::int64_t invoice_id,
                                                    const util::Result<std::string>& before) {
    // Must run after apply_update and in the same transaction, with the earlier text taken before
    // it; otherwise both texts would describe the same state.
    auto after = content_of(conn, invoice_id);
    // Two unreadable contents do not count as equal: without proof that nothing changed, the list
    // is cleared.
    if (before && after && *before == *after) return {};
    if (!before || !after)
        logger()->warn("update_invoice id={}: treść faktury sprzed i po zapisie nieporównana ({}); lista wysłanych "
                       "dokumentów wyczyszczona",
                       invoice_id, before ? after.error() : before.error());
    return exec_for_invoice(conn, "UPDATE invoices SET ksef_sent_document_hashes = NULL WHERE id = ?", invoice_id);
}

}  // namespace

// Needed because apply_update deletes the links and writes them again from the request: a list
// left out would otherwise erase them. A list that is given, even as empty or null, is left alone
// and so replaces the stored links.
util::Result<void> fill_absent_link_fields(const db::Pool& pool, std::int64_t invoice_id,
                                           CreateInvoicePayload& request) {
    const records::InvoiceType type = request.invoice_type.value_or(records::InvoiceType::VAT);
    // Judged by the type the request asks for, not the stored one: an invoice changed into another
    // type gets no advances back and loses its links in the write.
    if (type == records::InvoiceType::SETTLEMENT && db::models::is_not_given(request.advance_invoice_ids)) {
        auto ids = stored_advance_ids(pool, invoice_id);
        if (!ids) return std::unexpected(std::move(ids.error()));
        request.advance_invoice_ids.emplace(std::move(*ids));
    }
    if (db::models::is_correcting(type) && (db::models::is_not_given(request.original_invoice_ids) ||
                                            db::models::is_not_given(request.corrected_invoice_refs))) {
        // One read serves both lists, even when only one is absent; each is then filled on its own
        // condition, so a given list is not overwritten.
        auto stored = stored_correction_fields(pool, invoice_id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (db::models::is_not_given(request.original_invoice_ids))
            request.original_invoice_ids.emplace(std::move(stored->original_invoice_ids));
        // References to invoices outside the database are restored for a received correction only.
        // For an issued one an absent list stays absent, and the write stores no references.
        if (db::models::is_not_given(request.corrected_invoice_refs) &&
            request.direction.value_or(records::Direction::issued) == records::Direction::received)
            request.corrected_invoice_refs.emplace(std::move(stored->refs));
    }
    return {};
}

// Writes an edit whose checks are done, and needs a transaction opened by the caller: it stops at
// the first failure and leaves what was written so far for the caller to roll back. The row comes
// first, because its WHERE clause decides whether the edit may happen at all; the dependent rows
// are then replaced as a whole.
util::Result<void> apply_update(db::Connection& conn, const InvoiceUpdateWrite& in) {
    const CreateInvoicePayload& request = *in.request;

    // 1. The row, only while it still holds the status the checks saw.
    try {
        // The WHERE clause tests the old ksef_status even when the SET list assigns a new one, so
        // an invoice that was queued since the checks matches nothing. Setting xml_content to NULL
        // drops the stored document; build_and_store_invoice_xml fills the column again only while
        // it is empty, so without this the old document would go on being used.
        const std::string sql = fmt::format(
            "UPDATE invoices SET direction=?, invoice_type=?, invoice_number=?, issue_date=?, sale_date=?, "
            "due_date=?, contractor_id=?, currency_code=?, exchange_rate=?, exchange_rate_date=?, "
            "exchange_rate_table_no=?, vat_exchange_rate=?, net_total=?, vat_total=?, gross_total=?, "
            "payment_method=?, payment_description=?, is_paid=?, payment_date=?, is_split_payment=?, use_iban=?, "
            "is_cash_accounting=?, is_self_billing=?, is_reverse_charge=?, issue_place=?, margin_procedure_type=?, "
            "notes=?, correction_reason=?, correction_type=?, correction_period=?, xml_content=NULL, "
            "contractor_name=?, contractor_short_name=?, contractor_nip=?, contractor_tax_id_type=?, "
            "contractor_tax_id_value=?, contractor_street=?, contractor_building_number=?, "
            "contractor_apartment_number=?, contractor_postal_code=?, contractor_city=?, contractor_country_code=?, "
            "contractor_is_jst=?, contractor_is_gv=?, contractor_address_line1=?, contractor_address_line2=?, "
            "updated_at=datetime('now'){} WHERE id=? AND company_id=? AND ksef_status=? AND "
            "(document_kind = 'invoice' OR proforma_status = 'pending')",
            status_fragment(in.status_reset));
        auto st = conn.prepare(sql);
        db::bind_enum(*st, 1, in.direction);
        db::bind_enum(*st, 2, in.invoice_type);
        st->bind(3, in.invoice_number);
        st->bind(4, request.issue_date);
        bind_opt(*st, 5, request.sale_date);
        bind_opt(*st, 6, request.due_date);
        if (in.contractor_id)
            st->bind(7, *in.contractor_id);
        else
            st->bind(7);
        st->bind(8, in.currency_code);
        // Rate, date and table number are written or cleared together, so the row never pairs a
        // new rate with the date of an old one.
        if (request.exchange_rate_info) {
            st->bind(9, request.exchange_rate_info->rate);
            st->bind(10, request.exchange_rate_info->date);
            bind_opt(*st, 11, request.exchange_rate_info->table_no);
        } else {
            st->bind(9);
            st->bind(10);
            st->bind(11);
        }
        bind_opt(*st, 12, request.vat_exchange_rate);
        st->bind(13, in.priced->net_total);
        st->bind(14, in.priced->vat_total);
        st->bind(15, in.priced->gross_total);
        st->bind(16, in.payment_method);
        bind_opt(*st, 17, in.payment_description);
        st->bind(18, request.is_paid ? 1 : 0);
        bind_opt(*st, 19, request.payment_date);
        st->bind(20, request.is_split_payment.value_or(false) ? 1 : 0);
        st->bind(21, request.use_iban.value_or(false) ? 1 : 0);
        st->bind(22, request.is_cash_accounting ? 1 : 0);
        st->bind(23, request.is_self_billing ? 1 : 0);
        st->bind(24, request.is_reverse_charge ? 1 : 0);
        bind_opt(*st, 25, request.issue_place);
        bind_opt(*st, 26, request.margin_procedure_type);
        bind_opt(*st, 27, request.notes);
        bind_opt(*st, 28, request.correction_reason);
        bind_opt(*st, 29, request.correction_type);
        bind_opt(*st, 30, request.correction_period);
        // The 15 contractor columns take parameters 31 to 45, so bind_all has to return 46, where
        // the id of the WHERE clause stands, followed by the company and the expected status. A
        // column added before this point shifts the numbers that follow it.
        int next = ContractorSnapshot::bind_all(*st, 31, in.contractor);
        st->bind(next++, in.invoice_id);
        st->bind(next++, in.company_id);
        db::bind_enum(*st, next, in.expected_status);
        // No row matched, so nothing was written yet; the reason is looked up before the caller
        // ends the transaction.
        if (st->exec() == 0) return std::unexpected(zero_rows_reason(conn, in));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }

    // 2. A stale NBP rate goes; it is fetched again after the commit.
    if (in.clear_nbp_rate) {
        try {
            auto st = conn.prepare(
                "UPDATE invoices SET nbp_rate = NULL, nbp_rate_date = NULL, nbp_rate_table_no = NULL "
                "WHERE id = ? AND company_id = ?");
            st->bind(1, in.invoice_id);
            st->bind(2, in.company_id);
            st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    // 3 to 5. Accounts, lines and the VAT summary, each deleted and written again.
    if (auto ok = exec_for_invoice(conn, "DELETE FROM invoice_bank_accounts WHERE invoice_id = ?", in.invoice_id); !ok)
        return ok;
    // The old accounts must be gone first, as the new set replaces them and is not merged with
    // them; the same holds for the lines and the summary below.
    if (auto ok = insert_invoice_bank_accounts_conn(conn, in.invoice_id, in.bank_accounts, in.bank_account_ids); !ok)
        return ok;
    if (auto ok = exec_for_invoice(conn, "DELETE FROM invoice_line_items WHERE invoice_id = ?", in.invoice_id); !ok)
        return ok;
    // The lines come from the request and their amounts from the pricing done on those same lines,
    // so the two must not get out of step between pricing and writing.
    if (auto ok = insert_line_items_conn(conn, in.invoice_id, request.line_items, *in.priced); !ok) return ok;
    if (auto ok = exec_for_invoice(conn, "DELETE FROM invoice_vat_summary WHERE invoice_id = ?", in.invoice_id); !ok)
        return ok;
    if (auto ok = insert_vat_summary_conn(conn, in.invoice_id, in.priced->vat_summary); !ok) return ok;

    // 6, 7. Links, removed whatever the type so that a changed type loses them.
    if (auto ok = exec_for_invoice(conn, "DELETE FROM invoice_advance_links WHERE settlement_invoice_id = ?",
                                   in.invoice_id);
        !ok)
        return ok;
    // Tests the new type: an invoice that stops being a settlement has its links deleted above and
    // gets none here.
    if (in.invoice_type == records::InvoiceType::SETTLEMENT) {
        if (auto ok = insert_advance_links_conn(conn, in.invoice_id, in.company_id,
                                                list_or_empty(request.advance_invoice_ids));
            !ok)
            return ok;
        // Receives no list of advances, so it can only judge the rows in the database and has to
        // follow the insert. A refusal rolls the new links back with the rest of the edit.
        if (auto ok = ensure_advances_settled_once_conn(conn, in.invoice_id, in.company_id); !ok) return ok;
    }
    if (auto ok = exec_for_invoice(conn, "DELETE FROM invoice_correction_links WHERE correction_invoice_id = ?",
                                   in.invoice_id);
        !ok)
        return ok;
    if (db::models::is_correcting(in.invoice_type)) {
        // The direction is the edited one, so originals are judged against what the correction is
        // about to become. An empty list writes nothing.
        if (auto ok = insert_correction_links_conn(conn, in.invoice_id, in.company_id,
                                                   list_or_empty(request.original_invoice_ids), in.direction);
            !ok)
            return ok;
        if (auto ok = insert_correction_refs_conn(conn, in.invoice_id, list_or_empty(request.corrected_invoice_refs));
            !ok)
            return ok;
    }

    // 8, 9. Subjects (an empty list removes them) and the settlement section.
    if (auto ok = additional_subjects::replace_subjects_conn(
            conn, additional_subjects::SubjectOwner::Invoice, in.invoice_id, request.additional_subjects,
            additional_subjects::SubjectCountryMode::KeepStored, in.stored_subject_codes);
        !ok)
        return ok;
    // Works on the adjustments that prepare_input has already put in order in update_invoice_core;
    // its result is the result of the whole write.
    return db::payment_adjustments::recompute_conn(conn, in.invoice_id, request.payment_adjustments);
}

// Opens the transaction, writes, reads the invoice back and commits. Any error on the way leaves
// the function without a commit, and the guard then rolls back; it is declared after the
// connection, so it ends before the connection returns to the pool.
util::Result<InvoiceWithDetails> write_invoice_update(const db::Pool& pool, const InvoiceUpdateWrite& in) {
    const std::string begin_context = fmt::format("Nie udało się rozpocząć transakcji edycji faktury id={}", in.invoice_id);
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(begin_context, conn.error()));
    // An immediate transaction takes SQLite's write lock at once. No other connection can write
    // between reading the old content, testing the status and storing the edit, and the
    // transaction need not upgrade from reading to writing halfway.
    auto tx = db::Transaction::immediate(**conn);
    if (!tx) return std::unexpected(util::log_and_err(begin_context, tx.error()));

    // Has to precede apply_update, which overwrites what is compared later. A failed read is not
    // fatal here; it only causes the list of sent documents to be cleared.
    const auto before = content_of(**conn, in.invoice_id);
    auto written = apply_update(**conn, in);
    if (written) written = forget_sent_documents_if_changed(**conn, in.invoice_id, before);
    util::Result<InvoiceWithDetails> invoice = std::unexpected(std::string());
    if (written) {
        // Read back before the commit, so an invoice that cannot be read afterwards is not saved
        // either, and the caller gets exactly what this transaction wrote.
        invoice = fetch_invoice_details_conn(**conn, in.invoice_id, in.company_id);
        if (!invoice)
            invoice = std::unexpected(
                fmt::format("Nie udało się odczytać edytowanej faktury — edycja wycofana: {}", invoice.error()));
    } else if (is_issued_number_taken(written.error())) {
        // Another invoice can take the number after the duplicate check of update_invoice_core.
        // The database then refuses the row, and its raw error is exchanged here for a message
        // about the number.
        invoice = std::unexpected(issued_number_taken_message(**conn, in.company_id, in.invoice_number,
                                                              in.request->issue_date, in.invoice_id));
    } else {
        invoice = std::unexpected(std::move(written.error()));
    }
    if (!invoice) {
        logger()->warn("update_invoice id={}: edycja wycofana w całości: {}", in.invoice_id, invoice.error());
        return invoice;  // the transaction rolls back as it ends
    }

    if (auto committed = tx->commit(); !committed) {
        // The guard still holds the transaction and rolls it back as it ends, so the
        // connection never goes back to the pool inside it.
        return std::unexpected(util::log_and_err(
            fmt::format("Nie udało się zatwierdzić edycji faktury id={}", in.invoice_id), committed.error()));
    }
    return invoice;
}

namespace {

// A rate the program chose for the stored dates (NBP's rate of the day the law named then),
// which the edit brings back unchanged, is chosen again when the edit moves that day: it is
// taken out of the request, which then fetches it as a creation would. A rate the user gave
// stays as given.
void forget_rates_chosen_for_other_dates(nbp::NbpRates& rates, const StoredInvoice& stored,
                                         CreateInvoicePayload& request) {
    const std::string currency_code = request.currency_code.value_or("PLN");
    // Leaves the request alone for PLN, which needs no rate, and for a changed currency, where the
    // stored rate belongs to another currency and says nothing about the one given.
    if (currency_code == "PLN" || currency_code != util::text_util::to_upper_ascii(stored.currency_code)) return;
    // The reference day comes from both the sale and the issue date, so a changed date matters
    // only if the day derived from the pair moves as well.
    const std::string old_reference = rate_reference_date(stored.sale_date, stored.issue_date);
    const std::string new_reference = rate_reference_date(request.sale_date, request.issue_date);
    if (old_reference == new_reference) return;
    // Compared with a tolerance because the rates are doubles that travelled through the database
    // and the request: 4.3215 read back still matches, while 4.3216 is off by 0.0001 and counts as
    // a new rate. An absent value on either side never matches.
    const auto same = [](std::optional<double> given, std::optional<double> kept) {
        return given && kept && std::abs(*given - *kept) < 1e-9;
    };
    // Value and date must both come back unchanged. If the user altered either, the rate counts as
    // given and is kept.
    const bool rate_kept = request.exchange_rate_info && same(request.exchange_rate_info->rate, stored.exchange_rate) &&
                           stored.exchange_rate_date &&
                           util::text_util::trim(request.exchange_rate_info->date) ==
                               util::text_util::trim(*stored.exchange_rate_date);
    const bool vat_kept = same(request.vat_exchange_rate, stored.vat_exchange_rate);
    if (!rate_kept && !vat_kept) return;
    std::optional<std::string_view> rate_date;
    if (stored.exchange_rate_date) rate_date = *stored.exchange_rate_date;
    // A rate the user changed is passed as absent, so it is not examined. The answer says
    // separately for the exchange rate and the VAT rate whether it was the one chosen for the old
    // reference day.
    const ChosenRates chosen =
        rates_chosen_for(rates, currency_code, old_reference, rate_kept ? stored.exchange_rate : std::nullopt,
                         rate_date, vat_kept ? stored.vat_exchange_rate : std::nullopt);
    // Each rate is dropped on its own, so a rate the user gave survives beside one that is chosen
    // again. fetch_missing_exchange_rates later fills the gaps.
    if (chosen.exchange_rate) request.exchange_rate_info.reset();
    if (chosen.vat_exchange_rate) request.vat_exchange_rate.reset();
    if (chosen.any())
        logger()->info("update_invoice: the rate chosen for {} is chosen again for {}", old_reference, new_reference);
}

}  // namespace

// Checks and writes an edit but emits no events and does not fetch the rate for the złoty totals;
// it hands that back as pending_nbp_rate. The request is taken by value because the steps complete
// and normalise it in place, and later steps rely on what earlier ones filled in. The checks run
// outside the write transaction, which is why the status they saw travels along as
// expected_status.
util::Result<UpdateInvoiceResult> update_invoice_core(const db::Pool& pool, nbp::NbpRates& rates,
                                                      std::int64_t company_id, std::int64_t invoice_id,
                                                      CreateInvoicePayload request) {
    // 1, 2. The stored row and whether it may be edited.
    auto stored = load_stored(pool, company_id, invoice_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // An invoice that is queued, accepted or in any other state is refused before the request is
    // even looked at.
    if (stored->status != records::KsefStatus::draft && stored->status != records::KsefStatus::local &&
        stored->status != records::KsefStatus::rejected)
        return std::unexpected(std::string(kNotEditable));

    // Comes before the other steps read the request, so that they work on its prepared form.
    prepare_invoice_request(request);

    forget_rates_chosen_for_other_dates(rates, *stored, request);

    // 3. Link lists the request leaves out keep the stored links.
    if (auto ok = fill_absent_link_fields(pool, invoice_id, request); !ok) return std::unexpected(std::move(ok.error()));

    // 4. Currency, payment method and its form.
    const std::string currency_code = request.currency_code.value_or("PLN");
    const std::string payment_method = request.payment_method.value_or("transfer");
    // A view into the request's own text: payment_description must not be moved or changed until
    // the effective description is worked out below.
    std::optional<std::string_view> description;
    if (request.payment_description) description = *request.payment_description;
    // The method "other" is not judged yet: its description is settled by
    // effective_payment_description, which also knows the bank accounts.
    if (payment_method != "other") {
        if (auto ok = db::payment_methods::validate_payment_method(payment_method, description); !ok) {
            logger()->warn("update_invoice payment method validation failed: {}", ok.error());
            return std::unexpected(std::move(ok.error()));
        }
    }

    // 5, 6. Accounts and the description stored with them.
    auto accounts = resolve_bank_accounts_for_update(pool, company_id, invoice_id, request);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    if (auto ok = check_account_numbers(accounts->snapshots, request.direction.value_or(records::Direction::issued),
                                        currency_code);
        !ok)
        return std::unexpected(std::move(ok.error()));
    // Needs the resolved accounts and so follows them. The result may differ from the text in the
    // request, and it is what the row stores.
    auto payment_description =
        db::bank_account_kinds::effective_payment_description(payment_method, description, accounts->snapshots);
    if (!payment_description) {
        logger()->warn("update_invoice payment method validation failed: {}", payment_description.error());
        return std::unexpected(std::move(payment_description.error()));
    }

    // 7. The request's own rules, in order.
    auto refuse = [&](std::string_view what, std::string error) -> util::Result<UpdateInvoiceResult> {
        logger()->warn("update_invoice id={} {} failed: {}", invoice_id, what, error);
        return std::unexpected(std::move(error));
    };
    if (auto ok = request.validate_annotations(); !ok) return refuse("annotation validation", ok.error());
    if (auto ok = request.validate_line_items(); !ok) return refuse("line item validation", ok.error());
    {
        // The block bounds the lifetime of line_deposits, since automatic_reason is a view into it
        // and must not be used once it is gone.
        const auto line_deposits = request.prepare_line_deposits();
        std::optional<std::string_view> automatic_reason;
        if (line_deposits) automatic_reason = line_deposits->reason;
        // The adjustments are moved in and their prepared form is moved back; after a refusal the
        // request is not used again.
        auto prepared =
            db::payment_adjustments::prepare_input(std::move(request.payment_adjustments), automatic_reason);
        if (!prepared) return refuse("payment adjustment validation", prepared.error());
        request.payment_adjustments = std::move(*prepared);
    }
    // An issued draft saved while NBP could not be reached may be edited before its rate is
    // there: the rate is fetched below, and stays missing when NBP still does not answer.
    const bool rate_may_wait = stored->status == records::KsefStatus::draft &&
                               request.direction.value_or(records::Direction::issued) == records::Direction::issued &&
                               !request.exchange_rate_info;
    // Only postpones the check: when the fetch below succeeds, the same rule is applied then. A
    // PLN draft without rate data takes this way too.
    if (!rate_may_wait)
        if (auto ok = request.validate_exchange_rate_fields(); !ok) return refuse("validation", ok.error());
    if (auto ok = request.validate_contractor_fields(); !ok) return refuse("validation", ok.error());
    if (auto ok = request.validate_dates(); !ok) return refuse("validation", ok.error());

    // 8. Subjects, keeping the country codes stored under the same names.
    auto stored_codes = additional_subjects::stored_invoice_subject_country_codes(pool, invoice_id);
    if (!stored_codes) return std::unexpected(std::move(stored_codes.error()));
    if (auto ok = additional_subjects::validate_additional_subjects(
            request.additional_subjects, additional_subjects::SubjectCountryMode::KeepStored, *stored_codes);
        !ok)
        return std::unexpected(std::move(ok.error()));

    // 9. The number must not repeat another document of the same kind; two issued invoices
    // never share one, whatever the request allows.
    const records::Direction direction = request.direction.value_or(records::Direction::issued);
    // A blank number skips the duplicate search and is refused further down, so the later
    // dereference and trimming of the number always find one.
    const bool has_number = request.invoice_number && !util::text_util::is_blank(*request.invoice_number);
    if (!stored->document_kind) return std::unexpected(stored->document_kind.error());
    // allow_duplicate is honoured for received invoices and for documents of another kind, such as
    // pro-formas; an issued invoice is checked regardless of it.
    const bool issued_invoice =
        direction == records::Direction::issued && *stored->document_kind == records::DocumentKind::invoice;
    if ((!request.allow_duplicate || issued_invoice) && has_number) {
        auto nip = resolve_contractor_nip(pool, company_id, request);
        if (!nip) return std::unexpected(std::move(nip.error()));
        // exclude_id keeps the invoice from being found as its own duplicate when it is saved with
        // an unchanged number.
        const DuplicateQuery query{
            .invoice_number = *request.invoice_number,
            .direction = direction,
            .contractor_nip = std::move(*nip),
            .contractor_name = request.contractor_name,
            .document_kind = *stored->document_kind,
            .exclude_id = invoice_id,
            .issue_date = request.issue_date,
        };
        auto duplicate = find_duplicate_invoice(pool, company_id, query);
        if (!duplicate) return std::unexpected(std::move(duplicate.error()));
        if (const auto& same = *duplicate) return std::unexpected(duplicate_invoice_error(*same));
    }

    // 10. Lines, amounts, summary and totals.
    auto priced = price_lines(request.line_items, is_margin_request(request));
    if (!priced) return std::unexpected(std::move(priced.error()));

    // 11. An edit keeps the number it is given; it never allocates one.
    if (!has_number) return std::unexpected(std::string("Numer faktury jest wymagany przy edycji"));

    // 12. Contractor.
    auto contractor = resolve_edit_contractor(pool, company_id, invoice_id, request, *stored);
    if (!contractor) return std::unexpected(std::move(contractor.error()));
    // A correction given no buyer keeps its corrected invoice's, as at its creation.
    if (!contractor->snapshot)
        if (auto buyer = corrected_invoice_buyer(pool, company_id, request)) {
            // Snapshot and id are taken together, so that the invoice does not link one contractor
            // while showing the data of another. Without a corrected buyer the snapshot stays
            // empty, and the rules below judge the invoice as it is.
            contractor->snapshot = std::move(buyer->snapshot);
            contractor->id = buyer->contractor_id;
        }
    // Runs once the buyer is final, so a buyer taken over from the corrected invoice is normalised
    // too.
    if (auto ok = normalize_snapshot_vat_eu(contractor->snapshot); !ok) return std::unexpected(std::move(ok.error()));

    // The VAT of a foreign edit is stated at NBP's rate as at creation; the exchange rate itself
    // was required above, so only a missing VAT rate is fetched here.
    bool nbp_unreachable = false;
    // Failure has two outcomes. An invoice whose rate may not wait is refused. An issued draft
    // without rate data is saved without it: a EUR draft edited while NBP is down keeps its other
    // changes and has its rate judged at finalisation.
    if (auto ok = fetch_missing_exchange_rates(rates, request, currency_code, "update_invoice"); !ok) {
        if (!rate_may_wait) return std::unexpected(std::move(ok.error()));
        logger()->warn("update_invoice id={}: saved without the exchange rate: {}", invoice_id, ok.error());
        nbp_unreachable = true;
    } else if (rate_may_wait) {
        // The check postponed above, now that the missing rates had their chance to be filled in.
        if (auto valid = request.validate_exchange_rate_fields(); !valid) return refuse("validation", valid.error());
    }
    // NBP, just found unreachable, is not asked again (its rate is judged at finalisation).
    const InvoiceRuleContext rule_context{.pool = pool,
                                          .rates = nbp_unreachable ? nullptr : &rates,
                                          .company_id = company_id,
                                          .invoice_id = invoice_id};
    // Placed after the rates and the buyer are settled, because it judges the request and the
    // contractor in the form in which they will be written.
    if (auto ok = check_invoice_rules(rule_context, {.request = request, .contractor = contractor->snapshot}); !ok)
        return std::unexpected(std::move(ok.error()));

    // 13. Status columns and the NBP rate.
    StatusReset reset = StatusReset::ClearSendError;
    // A draft only loses its send error, a local invoice keeps its status columns as they are, and
    // a rejected one goes back to where its direction starts: local when received, draft when
    // issued.
    if (stored->status == records::KsefStatus::local) reset = StatusReset::Keep;
    if (stored->status == records::KsefStatus::rejected) {
        reset = direction == records::Direction::received ? StatusReset::BackToLocal : StatusReset::BackToDraft;
        // The write clears the send error, so the log line keeps the text of the rejection.
        logger()->info("Resetting KSeF status for invoice {} from rejected to {}. Original send error: {}", invoice_id,
                       reset == StatusReset::BackToLocal ? "local" : "draft",
                       stored->ksef_send_error.value_or("(brak)"));
    }
    // This rate depends on the currency and the issue date. Moving the issue date from the 3rd to
    // the 9th makes it stale, while new notes or new lines leave it valid and no fetch is needed.
    // PLN has no such rate, so the columns are cleared in any case.
    const bool rate_relevant_change = currency_code != stored->currency_code || request.issue_date != stored->issue_date;
    const bool is_pln = currency_code == "PLN";

    // 14. The write.
    InvoiceUpdateWrite write{
        .company_id = company_id,
        .invoice_id = invoice_id,
        .expected_status = stored->status,
        .status_reset = reset,
        .clear_nbp_rate = rate_relevant_change || is_pln,
        .request = &request,
        .invoice_number = std::string(util::text_util::trim(*request.invoice_number)),
        .invoice_type = request.invoice_type.value_or(records::InvoiceType::VAT),
        .direction = direction,
        .currency_code = currency_code,
        .payment_method = payment_method,
        .payment_description = std::move(*payment_description),
        .bank_accounts = std::move(accounts->snapshots),
        .bank_account_ids = std::move(accounts->source_ids),
        .priced = &*priced,
        .contractor_id = contractor->id,
        .contractor = std::move(contractor->snapshot),
        .stored_subject_codes = std::move(*stored_codes),
    };
    logger()->debug("update_invoice id={}: checks done, writing", invoice_id);
    // The write holds pointers to request and priced, locals that outlive this call. The accounts,
    // the buyer and the subject codes were moved into it and must not be read from their old
    // variables any more.
    auto invoice = write_invoice_update(pool, write);
    if (!invoice) return std::unexpected(std::move(invoice.error()));

    // 15. The NBP rate to fetch now that the edit stands.
    UpdateInvoiceResult result{.invoice = std::move(*invoice), .pending_nbp_rate = std::nullopt};
    // A missing rate is asked for even when neither currency nor date changed, so any later edit
    // makes up for a fetch that failed before.
    if (!is_pln && (rate_relevant_change || !stored->nbp_rate))
        result.pending_nbp_rate = PendingNbpRate{currency_code, request.issue_date};
    return result;
}

// Does not test whether the document is a pro-forma; update_invoice does that before calling. Once
// the core has returned, the edit is committed, so trouble with the rate is logged and reported as
// an event while the call still succeeds.
util::Result<InvoiceWithDetails> update_invoice_unguarded(nbp::NbpRates& rates, core_events::EventSink& events,
                                                          const db::Pool& pool, std::int64_t company_id,
                                                          std::int64_t invoice_id, CreateInvoicePayload request) {
    auto core = update_invoice_core(pool, rates, company_id, invoice_id, std::move(request));
    if (!core) return std::unexpected(std::move(core.error()));
    // Only the invoice is moved out of the core result; pending_nbp_rate is still read from it
    // below.
    InvoiceWithDetails invoice = std::move(core->invoice);

    if (const auto& pending = core->pending_nbp_rate) {
        // Captures the invoice by reference, so the event describes the invoice as it was just
        // saved, without a rate.
        auto report_missing = [&](const std::string& error) {
            events.emit(records::Event::InvoiceNbpRateMissing,
                        core_events::to_payload(nbp::nbp_rate_missing_payload(invoice, error)));
        };
        auto rate = rates.fetch(pending->currency_code, pending->issue_date);
        if (!rate) {
            logger()->warn("Failed to fetch NBP rate for updated invoice {} ({} {}): {}", invoice_id,
                           pending->currency_code, pending->issue_date, rate.error());
            report_missing(rate.error());
        } else {
            // Given in the order that the target names: the invoice id, then the company id.
            const nbp::NbpConditionParam params[] = {invoice_id, company_id};
            auto stored = nbp::store_invoice_nbp_rate(pool, nbp::NbpRateTarget::IdAndCompany, *rate, params);
            if (!stored) {
                logger()->warn("Failed to store NBP rate for updated invoice {}: {}", invoice_id, stored.error());
                report_missing(stored.error());
            } else if (auto reread = fetch_invoice_details(pool, invoice_id, company_id); reread) {
                // Replaces the copy made before the rate was stored, so the caller sees the rate.
                // If this read fails, the rate is stored all the same and the earlier copy is
                // returned.
                invoice = std::move(*reread);
            } else {
                logger()->warn(
                    "update_invoice id={}: kurs NBP zapisany, ale ponowny odczyt nie powiódł się — wynik bez kursu: {}",
                    invoice_id, reread.error());
            }
        }
    }

    // Sent once for each saved edit, whether or not the rate was obtained, and after a possible
    // event about a missing rate.
    events.emit(records::Event::InvoiceUpdated, nlohmann::json(invoice_id));
    return invoice;
}

namespace {

constexpr const char* kNotDeletable =
    "Można usunąć tylko faktury w statusie szkic, zewnętrzna lub odrzucone. Faktury do wysłania należy najpierw "
    "cofnąć do szkicu.";
constexpr const char* kLinkedInvoice =
    "Nie można usunąć faktury powiązanej z inną fakturą (rozliczeniową lub korektą). Najpierw usuń lub edytuj "
    "powiązaną fakturę.";

// What the deletion found of the invoice before removing it.
struct DeletedInvoice {
    // The pro-forma this invoice was made from, if any; it has to be read before the row
    // disappears.
    std::optional<std::int64_t> parent_proforma_id;
    std::vector<std::string> attachment_names;
    // Filled only when there are attachments; with an empty name list it stays empty and is not
    // used.
    std::filesystem::path attachments_dir;
};

// Recognises a link from another invoice by SQLite's message text and passes other causes on
// unchanged. It serves the commit as well as the DELETE, because SQLite reports a deferred foreign
// key only at the commit.
std::string delete_failure(const std::string& cause) {
    return cause.find("FOREIGN KEY constraint failed") != std::string::npos ? std::string(kLinkedInvoice) : cause;
}

// Collects what is needed afterwards, then deletes the row, and touches no files. The caller owns
// the transaction: an error returned from any step must lead to a rollback.
util::Result<DeletedInvoice> delete_in_transaction(db::Connection& conn, const db::Pool& pool,
                                                   const std::filesystem::path& data_dir, std::int64_t company_id,
                                                   std::int64_t invoice_id) {
    DeletedInvoice out;
    try {
        auto st = conn.prepare("SELECT ksef_status, parent_proforma_id FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (!st->executeStep()) return std::unexpected(std::string(kNotFound));
        auto status = db::read_enum_column<records::KsefStatus>(st->getColumn(0));
        if (!status) return std::unexpected(std::move(status.error()));
        // Tested inside the write transaction, so no other connection can queue the invoice
        // between this test and the DELETE.
        if (*status != records::KsefStatus::draft && *status != records::KsefStatus::local &&
            *status != records::KsefStatus::rejected)
            return std::unexpected(std::string(kNotDeletable));
        const SQLite::Column parent = st->getColumn(1);
        // NULL means there is no pro-forma. A value of another type is logged and then treated the
        // same way, so it does not block the deletion.
        if (parent.isInteger()) out.parent_proforma_id = parent.getInt64();
        else if (!parent.isNull())
            logger()->error("Failed to read parent_proforma_id for invoice id={}: not an integer", invoice_id);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    try {
        // Read while the invoice still exists, because the names are needed to find the files once
        // its row is gone.
        auto st = conn.prepare("SELECT filename FROM invoice_attachments WHERE invoice_id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        while (st->executeStep()) out.attachment_names.push_back(st->getColumn(0).getString());
    } catch (const std::exception& e) {
        return std::unexpected(
            fmt::format("Nie udało się odczytać załączników przed usunięciem faktury: {}", e.what()));
    }
    // Resolved before the DELETE, so an unknown directory refuses the deletion instead of leaving
    // files behind that nobody can locate. An invoice without attachments does not depend on the
    // directory at all.
    if (!out.attachment_names.empty()) {
        auto dir = files::resolve_attachments_dir_from_db(pool, data_dir);
        if (!dir)
            return std::unexpected(fmt::format(
                "Nie udało się usunąć faktury: nie można rozwiązać katalogu załączników: {}", dir.error()));
        out.attachments_dir = std::move(*dir);
    }
    try {
        auto st = conn.prepare("DELETE FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (st->exec() == 0) return std::unexpected(std::string(kNotFound));
    } catch (const std::exception& e) {
        return std::unexpected(delete_failure(e.what()));
    }
    // Runs after the DELETE on the same connection, so what it changes in the pro-forma is
    // committed or rolled back together with the deletion.
    if (out.parent_proforma_id)
        proformas::revert_proforma_after_invoice_delete(conn, company_id, *out.parent_proforma_id, invoice_id);
    return out;
}

// Call it only after the commit: files cannot be rolled back. The invoice no longer exists by
// then, so a failure is logged and the next file is tried.
void remove_attachment_files(const DeletedInvoice& deleted, std::int64_t invoice_id) {
    for (const auto& name : deleted.attachment_names) {
        // A name that does not resolve to a path inside the rules of the attachment directory is
        // skipped, and its file is left alone.
        auto path = files::resolve_attachment_path(deleted.attachments_dir, name);
        if (!path) {
            logger()->warn("Skipping attachment with invalid path '{}' for invoice {}: {}", name, invoice_id,
                           path.error());
            continue;
        }
        std::error_code ec;
        // A file already gone is passed over in silence, since the aim is reached; the error_code
        // overloads keep a file system error from throwing here.
        if (!std::filesystem::exists(*path, ec)) continue;
        if (std::filesystem::remove(*path, ec); ec)
            logger()->warn("Failed to delete attachment file {} for invoice {}: {}", path->string(), invoice_id,
                           ec.message());
    }
}

}  // namespace

// The order is rows, commit, files, event, so that windows hear of the deletion only once it
// stands. A failed event is logged and the command still answers with null.
util::Result<nlohmann::ordered_json> delete_invoice(const app_state::AppState& state,
                                                    core_events::WindowEmitter& window, const nlohmann::json& args) {
    auto invoice_id = records::read_ipc_arg<std::int64_t>(args, "id", "delete_invoice");
    if (!invoice_id) return std::unexpected(std::move(invoice_id.error()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    const db::Pool pool = state.db();
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    DeletedInvoice deleted;
    {
        // The inner block ends the transaction before any file is touched. If the commit fails,
        // the function returns from inside it and the files stay with the invoice that still
        // exists.
        auto tx = db::Transaction::immediate(**conn);
        if (!tx) return std::unexpected(std::move(tx.error()));
        auto done = delete_in_transaction(**conn, pool, state.data_dir(), *company_id, *invoice_id);
        if (!done) return std::unexpected(std::move(done.error()));
        if (auto committed = tx->commit(); !committed) return std::unexpected(delete_failure(committed.error()));
        deleted = std::move(*done);
    }
    remove_attachment_files(deleted, *invoice_id);
    if (auto sent = window.emit_to_all("invoice:deleted", nlohmann::json(*invoice_id)); !sent)
        logger()->error("Nie udało się wyemitować zdarzenia invoice:deleted: {}", sent.error());
    return nlohmann::ordered_json(nullptr);
}

// The entry point for an edit coming from the interface. It reads both arguments and the active
// company before it touches the database, so a malformed request changes nothing.
util::Result<nlohmann::ordered_json> update_invoice(app_state::AppState& state, core_events::EventSink& events,
                                                    const nlohmann::json& args) {
    constexpr std::string_view command = "update_invoice";
    auto invoice_id = records::read_ipc_arg<std::int64_t>(args, "id", command);
    if (!invoice_id) return std::unexpected(std::move(invoice_id.error()));
    auto payload = records::read_ipc_arg<db::models::CreateInvoicePayload>(args, "payload", command);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    const db::Pool pool = state.db();
    // Pro-formas share the invoices table, and update_invoice_core accepts them, so this command
    // has to turn them away itself.
    if (auto allowed = proformas::ensure_not_proforma_for_invoice_edit(pool, *company_id, *invoice_id); !allowed)
        return std::unexpected(std::move(allowed.error()));
    auto updated =
        update_invoice_unguarded(state.nbp, events, pool, *company_id, *invoice_id, std::move(*payload));
    if (!updated) return std::unexpected(std::move(updated.error()));
    return saved_document_reply(pool, *updated);
}

}  // namespace fakton::commands::invoices
