#pragma once

// The SEPA credit transfer initiation message (pain.001.001.03): one payment block with every
// euro transfer, UTF-8 XML.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "payment_file/format.hpp"

namespace fakton::payment_file {

class Sepa final : public PaymentFileFormat {
public:
    util::Result<std::string> build(const std::vector<PaymentInstruction>& instructions) const override;
    // "przelewy_sepa_{date}.xml"
    std::string file_name(std::string_view date) const override;
};

namespace sepa {

// Grosze as "złote.grosze": 1 gives "0.01", 250 gives "2.50".
std::string format_amount(std::int64_t grosze);

// A BIC cleaned of white space and upper-cased when it then has the form of a BIC (8 or 11
// characters: bank, country, location, optional branch), else none.
std::optional<std::string> normalize_bic(std::string_view text);

}  // namespace sepa

}  // namespace fakton::payment_file
