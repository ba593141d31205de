#pragma once

// Runs of fields that several records declare alike, each in the order the records write
// it: a record lists the run among its own fields.

#include <optional>
#include <string>
#include <string_view>

#include "records/json_record.hpp"

namespace fakton::db::models {

// The party and role of an additional subject (FA(3) Podmiot3), from `contractor_id` to
// `nr_klienta`: the stored subjects of invoices and templates and the subjects of requests.
// `defaulted_free_lines`: the two free address lines may also be left off the end of the
// array form.
template <class S>
auto additional_subject_fields(bool defaulted_free_lines = false) {
    const auto free_line = [defaulted_free_lines](std::string_view key, std::optional<std::string> S::*member) {
        auto line = records::field(key, member);
        return defaulted_free_lines ? std::move(line).or_default() : std::move(line);
    };
    return records::field_group(records::field("contractor_id", &S::contractor_id),        //
                                records::field("name", &S::name),                          //
                                records::field("short_name", &S::short_name),              //
                                records::field("nip", &S::nip),                            //
                                records::field("tax_id_type", &S::tax_id_type),            //
                                records::field("tax_id_value", &S::tax_id_value),          //
                                records::field("country_code", &S::country_code),          //
                                records::field("street", &S::street),                      //
                                records::field("building_number", &S::building_number),    //
                                records::field("apartment_number", &S::apartment_number),  //
                                records::field("postal_code", &S::postal_code),            //
                                records::field("city", &S::city),                          //
                                free_line("address_line1", &S::address_line1),             //
                                free_line("address_line2", &S::address_line2),             //
                                records::field("rola", &S::rola),                          //
                                records::field("rola_inna", &S::rola_inna),                //
                                records::field("opis_roli", &S::opis_roli),                //
                                records::field("udzial", &S::udzial),                      //
                                records::field("nr_klienta", &S::nr_klienta));
}

// The settlement and content of the invoices a template or a schedule makes, from
// `use_iban` to `line_items`: the stored records and their create and update requests.
template <class R>
auto invoice_terms_fields() {
    return records::field_group(records::field("use_iban", &R::use_iban),                            //
                                records::field("is_cash_accounting", &R::is_cash_accounting),        //
                                records::field("is_self_billing", &R::is_self_billing),              //
                                records::field("is_reverse_charge", &R::is_reverse_charge),          //
                                records::field("invoice_type", &R::invoice_type),                    //
                                records::field("margin_procedure_type", &R::margin_procedure_type),  //
                                records::field("issue_place", &R::issue_place),                      //
                                records::field("notes", &R::notes),                                  //
                                records::field("line_items", &R::line_items));
}

}  // namespace fakton::db::models
