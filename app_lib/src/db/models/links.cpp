/*
 * Turns rows of the two link tables into structs, tells the JSON layer which members go under
 * which keys, and produces the frozen text of an advance invoice's VAT summary. The row readers
 * look columns up by name through a RowReader and turn a thrown exception into an error result, so
 * a caller gets either a whole link or a message. The frozen text travels as a plain string: the
 * reader and the JSON spec of an advance link pass it on without parsing it.
 */
#include "db/models/links.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Statement.h>

#include "db/models/column_read.hpp"
#include "db/models/row_reader.hpp"

namespace fakton::db::models {

// Sorts the rows by rate, builds an array of objects and dumps it without whitespace. The row ids
// and invoice ids are left out, so two summaries with the same rates and amounts give the same
// text whichever rows they came from. Rows that share a rate are neither merged nor dropped.
std::string advance_vat_summary_text(std::span<const InvoiceVatSummary> summary) {
    std::vector<const InvoiceVatSummary*> rows;
    // The span is read-only, so pointers to its elements are sorted instead of the elements; this
    // also avoids copying their strings.
    rows.reserve(summary.size());
    for (const auto& s : summary) rows.push_back(&s);
    // The codes compare as text, not as numbers: "8", "23", "5" come out as "23", "5", "8". The
    // stable sort keeps rows of equal rate in the order given, which makes the text repeatable for
    // the same input.
    std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->vat_rate < b->vat_rate; });
    // A generic value: its objects keep their keys sorted, which is the frozen form.
    nlohmann::json array = nlohmann::json::array();
    // One row with net 100, VAT 23, gross 123 and rate "23" becomes
    // {"gross_amount":123.0,"net_amount":100.0,"vat_amount":23.0,"vat_rate":"23"}. The amounts go
    // in as the doubles they are, with no rounding here. An empty summary skips the loop and gives
    // "[]", since the value was created as an array and not as null.
    for (const auto* s : rows)
        array.push_back({{"gross_amount", s->gross_amount},
                         {"net_amount", s->net_amount},
                         {"vat_amount", s->vat_amount},
                         {"vat_rate", s->vat_rate}});
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Serves two shapes of query: the bare table row, and the same row with the settling invoice's
// number joined in. The other fields are read the same way in both.
util::Result<InvoiceAdvanceLink> row_to_advance_link(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        // Designated initialisers have to follow the order in which the struct declares its
        // members, so moving a member there means moving it here too. Columns are read in that
        // order, and the first one that throws decides the error text.
        InvoiceAdvanceLink link{
            .id = r.i64("id"),
            .settlement_invoice_id = r.i64("settlement_invoice_id"),
            .advance_invoice_id = r.i64("advance_invoice_id"),
            .advance_vat_summary = r.text("advance_vat_summary"),
            .advance_invoice_number = r.text("advance_invoice_number"),
            .advance_ksef_number = r.opt_text("advance_ksef_number"),
            .settlement_invoice_number = std::nullopt,
            .advance_net_total = r.f64("advance_net_total"),
            .advance_vat_total = r.f64("advance_vat_total"),
            .advance_gross_total = r.f64("advance_gross_total"),
            .created_at = r.text("created_at"),
        };
        // The column exists only in the joined query, so its presence is tested before it is read.
        // Without the test, a plain table row would ask the reader for a column it does not have.
        if (has_column(row, "settlement_invoice_number"))
            link.settlement_invoice_number = r.opt_text("settlement_invoice_number");
        return link;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Fills everything except `original_buyer`, which comes from no column of this row and stays empty
// until a caller sets it. The defaulted comparison does include it, so a link just read differs
// from the same link once its buyer is filled in.
util::Result<InvoiceCorrectionLink> row_to_correction_link(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        return InvoiceCorrectionLink{
            .id = r.i64("id"),
            .correction_invoice_id = r.i64("correction_invoice_id"),
            .original_invoice_id = r.opt_i64("original_invoice_id"),
            .original_invoice_number = r.text("original_invoice_number"),
            .original_issue_date = r.text("original_issue_date"),
            .original_ksef_number = r.opt_text("original_ksef_number"),
            .created_at = r.text("created_at"),
        };
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Here `advance_vat_summary` is a string member, so what a reader of the JSON finds under that key
// is JSON text inside a string, not a nested array. The joined `settlement_invoice_number` is
// listed like the real columns.
const records::RecordSpec<InvoiceAdvanceLink>& InvoiceAdvanceLink::json_spec() {
    using L = InvoiceAdvanceLink;
    // Built on the first call and kept for the rest of the run, so the returned reference may be
    // held. The language makes this initialisation safe when several threads call at once; the
    // other specs rely on the same pattern.
    static const auto spec =
        records::record_spec<L>("InvoiceAdvanceLink",                                                        //
                                records::field("id", &L::id),                                                //
                                records::field("settlement_invoice_id", &L::settlement_invoice_id),          //
                                records::field("advance_invoice_id", &L::advance_invoice_id),                //
                                records::field("advance_vat_summary", &L::advance_vat_summary),              //
                                records::field("advance_invoice_number", &L::advance_invoice_number),        //
                                records::field("advance_ksef_number", &L::advance_ksef_number),              //
                                records::field("settlement_invoice_number", &L::settlement_invoice_number),  //
                                records::field("advance_net_total", &L::advance_net_total),                  //
                                records::field("advance_vat_total", &L::advance_vat_total),                  //
                                records::field("advance_gross_total", &L::advance_gross_total),              //
                                records::field("created_at", &L::created_at));
    return spec;
}

const records::RecordSpec<InvoiceCorrectionLink>& InvoiceCorrectionLink::json_spec() {
    using L = InvoiceCorrectionLink;
    static const auto spec =
        records::record_spec<L>("InvoiceCorrectionLink",                                                 //
                                records::field("id", &L::id),                                            //
                                records::field("correction_invoice_id", &L::correction_invoice_id),      //
                                records::field("original_invoice_id", &L::original_invoice_id),          //
                                records::field("original_invoice_number", &L::original_invoice_number),  //
                                records::field("original_issue_date", &L::original_issue_date),          //
                                records::field("original_ksef_number", &L::original_ksef_number),        //
                                records::field("created_at", &L::created_at));
    return spec;
}

// Unlike the advance link, `vat_summary` is a vector of InvoiceVatSummary records, whose own spec
// names the keys of the elements, including the ids the frozen text leaves out.
const records::RecordSpec<AdvanceInvoiceForSettlement>& AdvanceInvoiceForSettlement::json_spec() {
    using A = AdvanceInvoiceForSettlement;
    static const auto spec = records::record_spec<A>("AdvanceInvoiceForSettlement",                         //
                                                     records::field("id", &A::id),                          //
                                                     records::field("invoice_number", &A::invoice_number),  //
                                                     records::field("issue_date", &A::issue_date),          //
                                                     records::field("currency_code", &A::currency_code),    //
                                                     records::field("net_total", &A::net_total),            //
                                                     records::field("vat_total", &A::vat_total),            //
                                                     records::field("gross_total", &A::gross_total),        //
                                                     records::field("vat_summary", &A::vat_summary));
    return spec;
}

// `ksef_status` and `invoice_type` are plain strings here, so no enum parsing stands between the
// stored code and the JSON.
const records::RecordSpec<CorrectableInvoice>& CorrectableInvoice::json_spec() {
    using C = CorrectableInvoice;
    static const auto spec = records::record_spec<C>("CorrectableInvoice",                                  //
                                                     records::field("id", &C::id),                          //
                                                     records::field("invoice_number", &C::invoice_number),  //
                                                     records::field("issue_date", &C::issue_date),          //
                                                     records::field("ksef_number", &C::ksef_number),        //
                                                     records::field("ksef_status", &C::ksef_status),        //
                                                     records::field("invoice_type", &C::invoice_type),      //
                                                     records::field("net_total", &C::net_total),            //
                                                     records::field("gross_total", &C::gross_total),        //
                                                     records::field("currency_code", &C::currency_code));
    return spec;
}

// `line_items` holds full InvoiceLineItem records, so a key added to that type's spec concerns
// this one as well.
const records::RecordSpec<InvoiceLinesAsCorrected>& InvoiceLinesAsCorrected::json_spec() {
    using L = InvoiceLinesAsCorrected;
    static const auto spec = records::record_spec<L>("InvoiceLinesAsCorrected",                             //
                                                     records::field("invoice_id", &L::invoice_id),          //
                                                     records::field("invoice_number", &L::invoice_number),  //
                                                     records::field("line_items", &L::line_items),          //
                                                     records::field("corrections", &L::corrections));
    return spec;
}

}  // namespace fakton::db::models
