#pragma once

// Elixir-0 files for Polish banking software: one 15-field record per transfer, CR LF after
// each, the whole text in Windows-1250. `Elixir` writes ordinary transfers (a single one may
// still be a split payment), `ElixirMpp` makes every transfer a split payment.

#include <string>
#include <string_view>
#include <vector>

#include "payment_file/format.hpp"

namespace fakton::payment_file {

class Elixir final : public PaymentFileFormat {
public:
    util::Result<std::string> build(const std::vector<PaymentInstruction>& instructions) const override;
    // "przelewy_{date}.txt"
    std::string file_name(std::string_view date) const override;
};

class ElixirMpp final : public PaymentFileFormat {
public:
    util::Result<std::string> build(const std::vector<PaymentInstruction>& instructions) const override;
    // "przelewy_mpp_{date}.txt"
    std::string file_name(std::string_view date) const override;
};

namespace elixir {

// Double quotes, "|" and control characters (below U+0020 and U+007F to U+009F) become blanks.
std::string sanitize(std::string_view text);

// Each part sanitized and trimmed, cut into lines of 35 characters, at most four lines in all
// (what does not fit is dropped), joined by "|".
std::string to_segments(const std::vector<std::string_view>& parts);

// Sanitized, at most 140 characters, no line breaks.
std::string single_title_field(std::string_view text);

// "/VAT/{złote,grosze}/IDC/{NIP}/INV/{number}/TXT/" cut to the 140 characters of the field;
// an instruction without VAT or NIP is an internal fault.
util::Result<std::string> encode_mpp_title(const PaymentInstruction& instruction);

// One record (without its line end) with the given title field.
util::Result<std::string> build_record_with_title(const PaymentInstruction& instruction, std::string_view title_field);

}  // namespace elixir

}  // namespace fakton::payment_file
