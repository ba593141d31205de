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

    static const records::RecordSpec<CompanyLookupResult>& json_spec();
};

}  // namespace fakton::db::models
