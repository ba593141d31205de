/*
 * Turns a company_config row into a CompanyConfig and describes the same record for JSON. Both
 * directions use one set of names: a column, its struct field and its JSON key are spelled alike,
 * so a new field has to be added to the struct, to row_to_config and to the spec. Reading a row
 * either fills the whole record or gives an error text; a half-read profile is not returned. The
 * row must already be stepped to, as row_to_config neither runs nor advances the statement.
 */
#include "db/models/company.hpp"

#include <exception>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "db/models/row_reader.hpp"
#include "util/text_util.hpp"

namespace fakton::db::models {

// Reads column by column into a local record and returns it only at the end. An exception on the
// way, as well as an enum column that cannot be read, ends the mapping with its message as the
// error. Columns are found by name, so their order in the query does not matter.
util::Result<CompanyConfig> row_to_config(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        CompanyConfig c;
        c.id = r.i64("id");
        c.company_name = r.text("company_name");
        c.nip = r.text("nip");
        c.regon = r.opt_text("regon");
        c.krs = r.opt_text("krs");
        c.street = r.text("street");
        c.building_number = r.text("building_number");
        c.apartment_number = r.opt_text("apartment_number");
        c.postal_code = r.text("postal_code");
        c.city = r.text("city");
        c.country_code = r.text("country_code");
        // Both lines are taken as stored, even beside a Polish country code; free_address_lines()
        // decides later whether they apply.
        c.address_line1 = r.opt_text("address_line1");
        c.address_line2 = r.opt_text("address_line2");
        c.email = r.opt_text("email");
        c.phone = r.opt_text("phone");
        // An enum error is passed on rather than replaced by the struct's default. Falling back
        // here would show a profile with an unreadable value as one set to production.
        auto environment = try_get_enum<records::KsefEnvironment>(row, "ksef_environment");
        if (!environment) return std::unexpected(std::move(environment.error()));
        c.ksef_environment = *environment;
        c.invoice_number_pattern = r.text("invoice_number_pattern");
        c.download_filename_pattern = r.text("download_filename_pattern");
        c.next_invoice_sequence = r.i64("next_invoice_sequence");
        c.last_sequence_period = r.text("last_sequence_period");
        // The three correction columns stay absent when NULL, since absence is a state of its own:
        // update_company_row writes NULL to all three to end the separate numbering of
        // corrections.
        c.correction_number_pattern = r.opt_text("correction_number_pattern");
        c.next_correction_sequence = r.opt_i64("next_correction_sequence");
        c.last_correction_period = r.opt_text("last_correction_period");
        auto accent = try_get_enum<records::AccentColor>(row, "accent_color");
        if (!accent) return std::unexpected(std::move(accent.error()));
        c.accent_color = *accent;
        c.is_active = r.flag("is_active");
        c.logo_filename = r.opt_text("logo_filename");
        c.invoice_extra_text = r.opt_text("invoice_extra_text");
        c.sidebar_logo_filename = r.opt_text("sidebar_logo_filename");
        c.last_vat_exemption_reason_type = r.opt_text("last_vat_exemption_reason_type");
        c.last_vat_exemption_reason = r.opt_text("last_vat_exemption_reason");
        // A blank filter would hide every received invoice; it means no filter.
        c.podmiot3_filter = r.opt_text("podmiot3_filter");
        // Only a filter that is blank as a whole is dropped; any other keeps its surrounding
        // spaces, unlike the identifier below.
        if (c.podmiot3_filter && util::text_util::is_blank(*c.podmiot3_filter)) c.podmiot3_filter.reset();
        if (auto idwew = r.opt_text("auth_context_idwew")) {
            // The view points into idwew, which ends with this block, so the field gets its own
            // copy. A stored " 123 " reads as "123", and "   " leaves the field absent.
            const std::string_view trimmed = util::text_util::trim(*idwew);
            if (!trimmed.empty()) c.auth_context_idwew = std::string(trimmed);
        }
        c.payment_qr_on_pdf = r.flag("payment_qr_on_pdf");
        c.created_at = r.text("created_at");
        c.updated_at = r.text("updated_at");
        return c;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Lists the JSON keys of a profile, each tied to its struct member. Callers get a reference to a
// function-local static, which stays valid for the rest of the program.
const records::RecordSpec<CompanyConfig>& CompanyConfig::json_spec() {
    using C = CompanyConfig;
    // Built on the first call and shared by the later ones; C++ makes this initialisation happen
    // once even when threads race for it. The default for download_filename_pattern is given as a
    // std::string, the type of its member, because the constant itself is a plain character
    // pointer.
    static const auto spec = records::record_spec<C>(
        "CompanyConfig",                                                                          //
        records::field("id", &C::id),                                                             //
        records::field("company_name", &C::company_name),                                         //
        records::field("nip", &C::nip),                                                           //
        records::field("regon", &C::regon),                                                       //
        records::field("krs", &C::krs),                                                           //
        records::field("street", &C::street),                                                     //
        records::field("building_number", &C::building_number),                                   //
        records::field("apartment_number", &C::apartment_number),                                 //
        records::field("postal_code", &C::postal_code),                                           //
        records::field("city", &C::city),                                                         //
        records::field("country_code", &C::country_code),                                         //
        records::field("address_line1", &C::address_line1).or_default(),                          //
        records::field("address_line2", &C::address_line2).or_default(),                          //
        records::field("email", &C::email),                                                       //
        records::field("phone", &C::phone),                                                       //
        records::field("ksef_environment", &C::ksef_environment),                                 //
        records::field("invoice_number_pattern", &C::invoice_number_pattern),                     //
        records::field("download_filename_pattern", &C::download_filename_pattern)                //
            .or_default(std::string(kDefaultDownloadFilenamePattern)),                            //
        records::field("next_invoice_sequence", &C::next_invoice_sequence),                       //
        records::field("last_sequence_period", &C::last_sequence_period),                         //
        records::field("correction_number_pattern", &C::correction_number_pattern).or_default(),  //
        records::field("next_correction_sequence", &C::next_correction_sequence).or_default(),    //
        records::field("last_correction_period", &C::last_correction_period).or_default(),        //
        records::field("accent_color", &C::accent_color),                                         //
        records::field("is_active", &C::is_active),                                               //
        records::field("logo_filename", &C::logo_filename),                                       //
        records::field("invoice_extra_text", &C::invoice_extra_text),                             //
        records::field("sidebar_logo_filename", &C::sidebar_logo_filename),                       //
        records::field("last_vat_exemption_reason_type", &C::last_vat_exemption_reason_type),     //
        records::field("last_vat_exemption_reason", &C::last_vat_exemption_reason),               //
        records::field("podmiot3_filter", &C::podmiot3_filter).or_default(),                      //
        records::field("auth_context_idwew", &C::auth_context_idwew).or_default(),                //
        records::field("payment_qr_on_pdf", &C::payment_qr_on_pdf).or_default(),                  //
        records::field("created_at", &C::created_at),                                             //
        records::field("updated_at", &C::updated_at));
    return spec;
}

}  // namespace fakton::db::models
