// A reply of the VAT whitelist API (search, check or error body), the query counter file and
// the journal member of a backup.
#include "fuzz.hpp"

#include <string_view>

#include "records/json_record.hpp"
#include "whitelist/client.hpp"
#include "whitelist/quota.hpp"
#include "whitelist/store.hpp"

void fuzz_one(std::string_view input) {
    namespace wl = fakton::whitelist;
    (void)wl::client::parse_search(input);
    (void)wl::client::parse_check(input);
    (void)wl::client::parse_error(400, input);
    (void)wl::quota::from_json_text(input);
    (void)fakton::records::read_json_text<wl::store::JournalExport>(input);
}
