// The bank-transfer QR payload from invoice data (NIP, account, name, number: the input's
// parts between NUL bytes; the amount from the first eight bytes of the last part).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "payment_file/zbp_qr.hpp"

void fuzz_one(std::string_view input) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto end = input.find('\0', start);
        parts.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    parts.resize(5);
    std::int64_t amount = 0;
    std::memcpy(&amount, parts[4].data(), std::min<std::size_t>(parts[4].size(), sizeof amount));
    namespace pf = fakton::payment_file;
    const std::string title = pf::compose_zbp_title(parts[3]);
    (void)pf::build_zbp_payload(parts[0].empty() ? std::nullopt : std::optional<std::string>(parts[0]), parts[1],
                                amount, parts[2], title);
}
