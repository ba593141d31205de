/*
 * Supplies the JSON description of a company-lookup reply, with each key spelled like the struct
 * member it fills.
 */
#include "db/models/company_lookup.hpp"

namespace fakton::db::models {

const records::RecordSpec<CompanyLookupResult>& CompanyLookupResult::json_spec() {
    // Built on first use and then shared by reference. No field carries a default here, in line
    // with the rule that the service sends empty text for unknown data.
    static const auto spec = records::record_spec<CompanyLookupResult>(
        "CompanyLookupResult",                                                       //
        records::field("nip", &CompanyLookupResult::nip),                            //
        records::field("name", &CompanyLookupResult::name),                          //
        records::field("regon", &CompanyLookupResult::regon),                        //
        records::field("street", &CompanyLookupResult::street),                      //
        records::field("building_number", &CompanyLookupResult::building_number),    //
        records::field("apartment_number", &CompanyLookupResult::apartment_number),  //
        records::field("postal_code", &CompanyLookupResult::postal_code),            //
        records::field("city", &CompanyLookupResult::city));
    return spec;
}

}  // namespace fakton::db::models
