#pragma once

// Company data by NIP from the company-lookup service (answers from the GUS business
// register): one GET of "<base>/api/company?nip=<10 digits>", read into CompanyLookupResult.
// Nothing is stored and nothing is retried; every failure is one Polish sentence.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/models/company_lookup.hpp"
#include "util/error.hpp"

namespace fakton::commands {

inline constexpr std::string_view default_company_lookup_base_address = "https://api.fakton.pl";
// Overrides the base address (tests point it at a loopback server).
inline constexpr const char* company_lookup_base_address_env = "FAKTON_COMPANY_LOOKUP_URL";

struct CompanyLookupSettings {
    // Scheme and host (and a path prefix, if any), without a trailing slash.
    std::string base_address = std::string(default_company_lookup_base_address);
    // For the whole exchange: connecting, the request and the reply body.
    std::chrono::milliseconds timeout{15'000};

    // The defaults, with the base address from FAKTON_COMPANY_LOOKUP_URL when it is set.
    static CompanyLookupSettings from_environment();
};

// The input without surrounding white space and without any blank or hyphen: ten ASCII
// digits, or "NIP musi składać się z 10 cyfr". The check digit is not verified.
util::Result<std::string> clean_lookup_nip(std::string_view nip);

// Blocking: run it off the UI thread. The result is the service's reply unchanged.
util::Result<db::models::CompanyLookupResult> search_company_by_nip(
    std::string_view nip, const CompanyLookupSettings& settings = CompanyLookupSettings::from_environment(),
    std::stop_token stop = {});

// A body as text in the character set that the Content-Type's "charset" names (its WHATWG
// label), UTF-8 when none is named or the label is unknown; malformed bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace fakton::commands
