// An export package as it comes from KSeF: the ZIP archive is encrypted with the package's key
// and decrypted again the way each part is, listed and unpacked entry by entry within the
// package's limits, and every invoice entry is read as an FA(3) document whose amounts must
// stay in range.
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/aes.hpp"
#include "fuzz.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ksef_sync/package_reader.hpp"
#include "util/amount_range.hpp"

void fuzz_one(std::string_view input) {
    using namespace fakton;
    static const crypto::AesKey key = crypto::generate_aes_key();
    static const crypto::AesIv iv = crypto::generate_iv();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    const auto sealed = crypto::aes_encrypt(key, iv, std::span(bytes, input.size()));
    auto archive = crypto::aes_decrypt(key, iv, sealed);
    if (!archive || archive->size() != input.size()) __builtin_trap();

    // Two invoices by KSeF's count: a package listing more entries than that and a few is refused.
    auto reader = ksef::sync::PackageReader::open(*archive, 2);
    if (!reader) return;
    while (auto next = reader->next()) {
        if (!*next) continue;
        if ((*next)->ksef_number.empty() || (*next)->file_name != (*next)->ksef_number + ".xml") __builtin_trap();
        auto parsed = invoice_xml::parse_fa3_xml((*next)->xml);
        if (!parsed) continue;
        for (const double total : {parsed->gross_total, parsed->net_total, parsed->vat_total})
            if (!util::amount_in_range(total)) __builtin_trap();
    }
}
