/*
 * Turns template rows of the database into records and describes those records for JSON. Each row
 * function wraps the current row in a RowReader, copies columns by name and returns either the
 * filled record or an error text, so a std::exception thrown on the way does not leave it. The
 * template row alone does not give a complete template: its bank accounts and additional subjects
 * live in other tables, have row functions of their own here, and must be added by the caller. The
 * json_spec functions each build one field list on first use and share it afterwards.
 */
#include "db/models/invoice_template.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

// Expects a statement already stepped to a row. The first failure ends the conversion, so a
// template is returned whole, apart from its bank accounts and additional subjects, or not at all.
util::Result<InvoiceTemplate> row_to_invoice_template(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        InvoiceTemplate t;
        // The id is read before anything that can be rejected, because the two messages below use
        // it to say which template is broken.
        t.id = r.i64("id");
        // The lines are stored as one JSON text in the row, so a single unreadable text rejects
        // the whole template rather than giving one without lines.
        auto lines = line_items_from_json(r.text("line_items_json"));
        if (!lines)
            return std::unexpected("Nieprawidłowe dane pozycji szablonu (id: " + std::to_string(t.id) +
                                   "): " + lines.error());
        t.line_items = std::move(*lines);
        const std::string type_text = r.text("invoice_type");
        // The column text is wrapped as a JSON string and read by the JSON enum reader, so the
        // database and the JSON interface share one set of type names. A stored VAT, for example,
        // is looked up as the JSON string "VAT". A name the reader rejects fails the row; the VAT
        // default of the struct is not used as a fallback.
        auto type = records::read_json_value<records::InvoiceType>(nlohmann::json(type_text));
        if (!type)
            return std::unexpected("Nieznany typ faktury '" + type_text + "' w szablonie (id: " + std::to_string(t.id) +
                                   "): " + type.error());
        t.invoice_type = *type;
        t.company_id = r.i64("company_id");
        t.name = r.text("name");
        t.currency_code = r.text("currency_code");
        t.contractor_id = r.opt_i64("contractor_id");
        t.payment_method = r.opt_text("payment_method");
        t.payment_description = r.opt_text("payment_description");
        t.payment_days = r.opt_i32("payment_days");
        t.is_split_payment = r.flag("is_split_payment");
        t.is_paid = r.flag("is_paid");
        // Read as an optional, unlike the flags around it, so that a template with no stored
        // choice stays distinct from one that says false.
        t.use_iban = r.opt_flag("use_iban");
        t.is_cash_accounting = r.flag("is_cash_accounting");
        t.is_self_billing = r.flag("is_self_billing");
        t.is_reverse_charge = r.flag("is_reverse_charge");
        t.margin_procedure_type = r.opt_text("margin_procedure_type");
        t.issue_place = r.opt_text("issue_place");
        t.notes = r.opt_text("notes");
        t.is_active = r.flag("is_active");
        t.created_at = r.text("created_at");
        t.updated_at = r.text("updated_at");
        return t;
    } catch (const std::exception& e) {
        // Only the exception's text is passed on here, without the template id that the two
        // messages above carry.
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<TemplateBankAccountRow> row_to_template_bank_account(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        // The values are given by position, so they must follow the order in which the struct
        // declares its members.
        return TemplateBankAccountRow{r.opt_i64("bank_account_id"), r.opt_text("opis_rachunku")};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<TemplateAdditionalSubject> row_to_template_additional_subject(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        // The struct's defaults, such as "NIP" and "PL", do not survive this function: the columns
        // for them are read as required text and overwrite them.
        TemplateAdditionalSubject s;
        s.id = r.i64("id");
        s.template_id = r.i64("template_id");
        s.contractor_id = r.opt_i64("contractor_id");
        s.name = r.text("name");
        s.short_name = r.opt_text("short_name");
        s.nip = r.opt_text("nip");
        s.tax_id_type = r.text("tax_id_type");
        s.tax_id_value = r.opt_text("tax_id_value");
        s.country_code = r.text("country_code");
        s.street = r.opt_text("street");
        s.building_number = r.opt_text("building_number");
        s.apartment_number = r.opt_text("apartment_number");
        s.postal_code = r.opt_text("postal_code");
        s.city = r.opt_text("city");
        s.address_line1 = r.opt_text("address_line1");
        s.address_line2 = r.opt_text("address_line2");
        s.rola = r.i64("rola");
        s.rola_inna = r.opt_text("rola_inna");
        s.opis_roli = r.opt_text("opis_roli");
        s.udzial = r.opt_text("udzial");
        s.nr_klienta = r.opt_text("nr_klienta");
        s.sort_order = r.i64("sort_order");
        return s;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The spec is a function-local static: it is built once, on the first call, in a thread-safe way,
// and the returned reference stays valid for the rest of the program. The other specs work the
// same way.
const records::RecordSpec<TemplateBankAccountRow>& TemplateBankAccountRow::json_spec() {
    using R = TemplateBankAccountRow;
    static const auto spec = records::record_spec<R>("TemplateBankAccountRow",                                //
                                                     records::field("bank_account_id", &R::bank_account_id),  //
                                                     records::field("opis_rachunku", &R::opis_rachunku));
    return spec;
}

const records::RecordSpec<TemplateAdditionalSubject>& TemplateAdditionalSubject::json_spec() {
    using S = TemplateAdditionalSubject;
    // Only the ids and the sort order are named here. The fields in between come from
    // additional_subject_fields, a template that is given the struct type, so renaming one of
    // those members here can break it.
    static const auto spec = records::record_spec<S>("TemplateAdditionalSubject",                     //
                                                     records::field("id", &S::id),                    //
                                                     records::field("template_id", &S::template_id),  //
                                                     additional_subject_fields<S>(),                  //
                                                     records::field("sort_order", &S::sort_order));
    return spec;
}

const records::RecordSpec<InvoiceTemplate>& InvoiceTemplate::json_spec() {
    using T = InvoiceTemplate;
    // The lines, the invoice type, use_iban, the notes and several flags are not named in this
    // list; invoice_terms_fields is what can bring them in. The bank accounts and subjects are
    // written as they stand, so a template fresh from row_to_invoice_template shows them empty
    // until they are filled.
    static const auto spec =
        records::record_spec<T>("InvoiceTemplate",                                               //
                                records::field("id", &T::id),                                    //
                                records::field("company_id", &T::company_id),                    //
                                records::field("name", &T::name),                                //
                                records::field("currency_code", &T::currency_code),              //
                                records::field("contractor_id", &T::contractor_id),              //
                                records::field("bank_accounts", &T::bank_accounts),              //
                                records::field("payment_method", &T::payment_method),            //
                                records::field("payment_description", &T::payment_description),  //
                                records::field("payment_days", &T::payment_days),                //
                                records::field("is_split_payment", &T::is_split_payment),        //
                                records::field("is_paid", &T::is_paid),                          //
                                invoice_terms_fields<T>(),                                       //
                                records::field("additional_subjects", &T::additional_subjects),  //
                                records::field("is_active", &T::is_active),                      //
                                records::field("created_at", &T::created_at),                    //
                                records::field("updated_at", &T::updated_at));
    return spec;
}

}  // namespace fakton::db::models
