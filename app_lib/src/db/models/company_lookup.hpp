#pragma once

// The registered data of a business, as the company-lookup service answers a NIP query
// ("/api/company?nip=<10 digits>" below the service's base address). Read from the reply
// body and handed to the page unchanged; never stored.

#include <string>

#include "records/json_record.hpp"

namespace fakton::db::models {

// Every field is required text; the service sends empty text for what it does not know.
struct CompanyLookupResult {
    std::string nip;
    std::string name;
    std::string regon;
    std::string street;
    std::string building_number;
    std::string apartment_number;
    std::string postal_code;
    std::string city;

    bool operator==(const CompanyLookupResult&) const = default;

    static const auto& json_spec() {
        static const auto spec = records::json_record<CompanyLookupResult>(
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
};

}  // namespace fakton::db::models
