/*
 * Turns `contractors` rows into records, settles the free address lines of a partial update, and
 * holds the tables that tie the JSON keys of a contractor and of its create request to their
 * fields. The row reader reports failure as an error value, while the merge cannot refuse its
 * input and only picks between requested and stored lines. The merge's result still has to go
 * through `normalize_free_address_lines`. A new column usually touches the reader and both tables
 * together, since each lists its fields by hand.
 */
#include "db/models/contractor.hpp"

#include <exception>

#include "db/models/row_reader.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"

namespace fakton::db::models {

// Reads the row the statement stands on and does no stepping itself, so the caller must already
// have stepped to a row. Columns are fetched by name, so the order of a SELECT does not matter,
// but a query for this function has to supply each name used below.
util::Result<Contractor> row_to_contractor(SQLite::Statement& row) {
    try {
        // Created inside the try so that an exception from setting up the reader also ends as an
        // error result.
        const RowReader r(row);
        Contractor c;
        c.id = r.i64("id");
        c.name = r.text("name");
        c.short_name = r.opt_text("short_name");
        c.nip = r.opt_text("nip");
        // An absent type reads as "NIP", the same default as the field's own. Other text, even an
        // empty one, is kept as it is.
        c.tax_id_type = r.opt_text("tax_id_type").value_or("NIP");
        c.tax_id_value = r.opt_text("tax_id_value");
        c.regon = r.opt_text("regon");
        c.street = r.opt_text("street");
        c.building_number = r.opt_text("building_number");
        c.apartment_number = r.opt_text("apartment_number");
        c.postal_code = r.opt_text("postal_code");
        c.city = r.opt_text("city");
        c.country_code = r.text("country_code");
        c.address_line1 = r.opt_text("address_line1");
        c.address_line2 = r.opt_text("address_line2");
        c.email = r.opt_text("email");
        c.phone = r.opt_text("phone");
        c.notes = r.opt_text("notes");
        c.is_active = r.flag("is_active");
        // Kept optional on purpose: an absent id marks a shared contractor, and replacing it with
        // 0 would tie the contractor to a profile number instead.
        c.company_id = r.opt_i64("company_id");
        c.is_jst = r.flag("is_jst");
        c.is_gv = r.flag("is_gv");
        // Held as raw text first, so that the warning can show the stored value when it matches no
        // known code.
        const std::string language = r.text("email_language");
        if (auto code = records::from_code<records::EmailLanguage>(language)) {
            c.email_language = *code;
        } else {
            // A bad stored language must not hide the contractor; mail falls back to Polish.
            util::log::get("app_lib::db::models::contractor")
                ->warn("Nieznany email_language '{}' dla kontrahenta, domyślnie 'pl'", language);
            c.email_language = records::EmailLanguage::pl;
        }
        c.created_at = r.text("created_at");
        c.updated_at = r.text("updated_at");
        return c;
    } catch (const std::exception& e) {
        // One unreadable column fails the whole row: the half-filled contractor is dropped and the
        // caller gets the exception's message as the error.
        return std::unexpected(std::string(e.what()));
    }
}

// Works in order: Polish code, no line given, only the first given, only the second given, both
// given. Each branch returns, so a later one can rely on the earlier ones having failed. For
// example, with code "DE", stored lines "Ringstr. 1" and "Berlin", and a request holding only a
// second line "Bonn", the result is "Ringstr. 1" and "Bonn".
FreeAddressLines merge_free_address_lines_for_update(std::string_view country_code,
                                                     const std::optional<std::string>& request_line1,
                                                     const std::optional<std::string>& request_line2,
                                                     const std::optional<std::string>& stored_line1,
                                                     const std::optional<std::string>& stored_line2) {
    // The code is the one after the update, so moving a contractor from a foreign country to
    // Poland lands here and loses the stored free lines.
    if (is_polish_country_code(country_code)) {
        // Warns only when a stored first line disappears without the request mentioning either
        // line. A request that gives a line replaces the stored ones silently, and so does a
        // stored second line that stands alone.
        if (stored_line1 && !request_line1 && !request_line2)
            util::log::get("app_lib::db::models::contractor")
                ->warn(
                    "Kontrahent z krajem {}: zapisane wolne linie adresu zostają usunięte (#1192), adres opisują "
                    "odtąd pola strukturalne",
                    records::quote_text(country_code));
        return {request_line1, request_line2};
    }
    // Absent means "not mentioned", so an update of, say, the phone alone leaves a foreign address
    // as it was.
    if (!request_line1 && !request_line2) return {stored_line1, stored_line2};
    if (request_line1 && !request_line2) {
        // A blank first line is the way to clear the address. Keeping the stored second line here
        // would leave it without a first one. With stored "Ringstr. 1" and "Berlin", a request of
        // "  " gives two absent lines, while "Hauptstr. 5" gives "Hauptstr. 5" and "Berlin".
        // Trimming serves the test only; the line itself is returned untrimmed.
        if (util::text_util::trim(*request_line1).empty()) return {};
        return {request_line1, stored_line2};
    }
    if (!request_line1) return {stored_line1, request_line2};
    // Both lines given: they are passed on unchanged, even if the first is blank, since the
    // clearing rule above covers a first line sent alone.
    return {request_line1, request_line2};
}

const records::RecordSpec<Contractor>& Contractor::json_spec() {
    // Each key is paired with a member pointer, and the compiler cannot notice a pairing of the
    // wrong field of the same type: swapping the pointers of the two address lines would still
    // build. The language default is spelled out as `pl`, matching the field's initialiser and the
    // fallback in `row_to_contractor`.
    static const auto spec = records::record_spec<Contractor>(
        "Contractor",                                                                                          //
        records::field("id", &Contractor::id),                                                                 //
        records::field("name", &Contractor::name),                                                             //
        records::field("short_name", &Contractor::short_name),                                                 //
        records::field("nip", &Contractor::nip),                                                               //
        records::field("tax_id_type", &Contractor::tax_id_type),                                               //
        records::field("tax_id_value", &Contractor::tax_id_value),                                             //
        records::field("regon", &Contractor::regon),                                                           //
        records::field("street", &Contractor::street),                                                         //
        records::field("building_number", &Contractor::building_number),                                       //
        records::field("apartment_number", &Contractor::apartment_number),                                     //
        records::field("postal_code", &Contractor::postal_code),                                               //
        records::field("city", &Contractor::city),                                                             //
        records::field("country_code", &Contractor::country_code),                                             //
        records::field("address_line1", &Contractor::address_line1).or_default(),                              //
        records::field("address_line2", &Contractor::address_line2).or_default(),                              //
        records::field("email", &Contractor::email),                                                           //
        records::field("phone", &Contractor::phone),                                                           //
        records::field("notes", &Contractor::notes),                                                           //
        records::field("is_active", &Contractor::is_active),                                                   //
        records::field("company_id", &Contractor::company_id),                                                 //
        records::field("is_jst", &Contractor::is_jst).or_default(),                                            //
        records::field("is_gv", &Contractor::is_gv).or_default(),                                              //
        records::field("email_language", &Contractor::email_language).or_default(records::EmailLanguage::pl),  //
        records::field("created_at", &Contractor::created_at),                                                 //
        records::field("updated_at", &Contractor::updated_at));
    return spec;
}

const records::RecordSpec<CreateContractorPayload>& CreateContractorPayload::json_spec() {
    // Unlike the stored record, the request has no id, active mark, owning company or timestamps,
    // so a caller cannot set them through this table. The language default takes no argument here
    // because the field is optional: it stays absent, and the operation chooses "pl" later. A
    // request without `allow_duplicate` leaves it false, so duplicates must be asked for
    // explicitly.
    static const auto spec = records::record_spec<CreateContractorPayload>(
        "CreateContractorPayload",                                                                //
        records::field("name", &CreateContractorPayload::name),                                   //
        records::field("short_name", &CreateContractorPayload::short_name),                       //
        records::field("nip", &CreateContractorPayload::nip),                                     //
        records::field("tax_id_type", &CreateContractorPayload::tax_id_type),                     //
        records::field("tax_id_value", &CreateContractorPayload::tax_id_value),                   //
        records::field("regon", &CreateContractorPayload::regon),                                 //
        records::field("street", &CreateContractorPayload::street),                               //
        records::field("building_number", &CreateContractorPayload::building_number),             //
        records::field("apartment_number", &CreateContractorPayload::apartment_number),           //
        records::field("postal_code", &CreateContractorPayload::postal_code),                     //
        records::field("city", &CreateContractorPayload::city),                                   //
        records::field("country_code", &CreateContractorPayload::country_code),                   //
        records::field("address_line1", &CreateContractorPayload::address_line1).or_default(),    //
        records::field("address_line2", &CreateContractorPayload::address_line2).or_default(),    //
        records::field("email", &CreateContractorPayload::email),                                 //
        records::field("phone", &CreateContractorPayload::phone),                                 //
        records::field("notes", &CreateContractorPayload::notes),                                 //
        records::field("is_jst", &CreateContractorPayload::is_jst).or_default(),                  //
        records::field("is_gv", &CreateContractorPayload::is_gv).or_default(),                    //
        records::field("email_language", &CreateContractorPayload::email_language).or_default(),  //
        records::field("allow_duplicate", &CreateContractorPayload::allow_duplicate).or_default());
    return spec;
}

}  // namespace fakton::db::models
