/*
 * Turns a row of invoice_additional_subjects into an AdditionalSubject, describes the struct's
 * JSON form and answers questions about its role code. The role functions work on the bare number,
 * so they serve callers that hold no subject. The address rule itself is delegated to
 * effective_free_address_lines.
 */
#include "db/models/additional_subject.hpp"

#include <array>
#include <exception>

#include <SQLiteCpp/Statement.h>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

namespace {

// Indexed by role code minus one, so the order is part of the meaning: a label moved or inserted
// shifts the codes after it.
constexpr std::array<std::string_view, 11> kRoleLabels{
    "Faktor",
    "Odbiorca (jednostka wewnętrzna nabywcy)",
    "Podmiot pierwotny",
    "Dodatkowy nabywca",
    "Wystawca faktury (w imieniu podatnika)",
    "Dokonujący płatności",
    "JST — wystawca",
    "JST — odbiorca",
    "Członek grupy VAT — wystawca",
    "Członek grupy VAT — odbiorca",
    "Pracownik",
};

}  // namespace

// The result points into this object's strings and must not outlive it or a change to its address
// lines.
std::optional<FreeAddressLineViews> AdditionalSubject::free_address_lines() const {
    return effective_free_address_lines(country_code, address_line1, address_line2);
}

std::string_view role_label(std::int64_t rola) {
    // Code 1 reads index 0 and 11 reads index 10, while 0 and 12 get the fallback. The range test
    // comes first because a negative code cast to size_t would become a huge index.
    if (rola >= 1 && rola <= static_cast<std::int64_t>(kRoleLabels.size()))
        return kRoleLabels[static_cast<std::size_t>(rola - 1)];
    return "Inny podmiot";
}

// Shares no code with is_issuer_role; 1, 3, 4, 6 and 11 belong to neither.
bool is_recipient_role(std::int64_t rola) { return rola == 2 || rola == 8 || rola == 10; }

bool is_issuer_role(std::int64_t rola) { return rola == 5 || rola == 7 || rola == 9; }

// The statement must already stand on a row. Exceptions from reading a column become the error
// text, so no half-filled subject gets out.
util::Result<AdditionalSubject> row_to_additional_subject(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        return AdditionalSubject{
            .id = r.i64("id"),
            .invoice_id = r.i64("invoice_id"),
            .contractor_id = r.opt_i64("contractor_id"),
            .name = r.text("name"),
            .short_name = r.opt_text("short_name"),
            .nip = r.opt_text("nip"),
            .tax_id_type = r.text("tax_id_type"),
            .tax_id_value = r.opt_text("tax_id_value"),
            .country_code = r.text("country_code"),
            .street = r.opt_text("street"),
            .building_number = r.opt_text("building_number"),
            .apartment_number = r.opt_text("apartment_number"),
            .postal_code = r.opt_text("postal_code"),
            .city = r.opt_text("city"),
            .address_line1 = r.opt_text("address_line1"),
            .address_line2 = r.opt_text("address_line2"),
            .rola = r.i64("rola"),
            .rola_inna = r.opt_text("rola_inna"),
            .opis_roli = r.opt_text("opis_roli"),
            .udzial = r.opt_text("udzial"),
            .nr_klienta = r.opt_text("nr_klienta"),
            .sort_order = r.i64("sort_order"),
        };
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

const records::RecordSpec<AdditionalSubject>& AdditionalSubject::json_spec() {
    using S = AdditionalSubject;
    // Built on the first call and shared afterwards; C++ makes that initialisation thread-safe.
    // The middle fields come from the template that the request payload uses too, so a change
    // there affects both.
    static const auto spec = records::record_spec<S>("AdditionalSubject",                           //
                                                     records::field("id", &S::id),                  //
                                                     records::field("invoice_id", &S::invoice_id),  //
                                                     additional_subject_fields<S>(),                //
                                                     records::field("sort_order", &S::sort_order));
    return spec;
}

}  // namespace fakton::db::models
