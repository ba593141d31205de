// The bank-transfer QR payload from invoice data (NIP, account, name, number: the input's
// parts between NUL bytes; the amount from the first eight bytes of the last part).
#include "fuzz.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "payment_file/zbp_qr.hpp"

void fuzz_one(std::string_view input) {
    const auto parts = fakton::fuzz::split_fields(input, 5);
    std::int64_t amount = 0;
    std::memcpy(&amount, parts[4].data(), std::min<std::size_t>(parts[4].size(), sizeof amount));
    namespace pf = fakton::payment_file;
    const std::string title = pf::compose_zbp_title(parts[3]);
    (void)pf::build_zbp_payload(parts[0].empty() ? std::nullopt : std::optional<std::string>(parts[0]), parts[1],
                                amount, parts[2], title);
}
