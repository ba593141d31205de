#pragma once

// Bank payment files: the transfers a file carries, the three formats and what they share.
// Building a file is pure (no storage, no clock); the instructions come from the
// payment-file builder of the commands layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace fakton::payment_file {

// Domestic accounts: 26-digit NRBs (the Elixir formats).
struct NrbAccounts {
    std::string payer;
    std::string recipient;
    bool operator==(const NrbAccounts&) const = default;
};

// IBANs (SEPA), with the recipient bank's BIC when known.
struct IbanAccounts {
    std::string payer;
    std::string recipient;
    std::optional<std::string> recipient_bic;
    bool operator==(const IbanAccounts&) const = default;
};

using AccountInfo = std::variant<NrbAccounts, IbanAccounts>;

// One transfer.
struct PaymentInstruction {
    std::optional<std::int64_t> vat_grosze;  // split payments only
    std::string payer_name;
    std::string payer_address;
    std::string recipient_name;
    std::string recipient_address;
    std::string title;           // the invoice number as stored
    std::string execution_date;  // YYYY-MM-DD
    AccountInfo accounts;
    std::optional<std::string> supplier_nip;  // 10 digits, split payments only
    std::int64_t amount_grosze = 0;           // at least 1
    bool split_payment = false;
    bool operator==(const PaymentInstruction&) const = default;
};

// A file format: the bytes of a file with the given transfers in order, and its file name for
// a date written YYYYMMDD.
class PaymentFileFormat {
public:
    virtual ~PaymentFileFormat() = default;
    virtual util::Result<std::string> build(const std::vector<PaymentInstruction>& instructions) const = 0;
    virtual std::string file_name(std::string_view date) const = 0;
};

enum class PaymentFormat { Elixir, ElixirMpp, Sepa };

// "elixir", "elixir-mpp", "sepa".
std::string_view to_text(PaymentFormat format);

// The text, or an object whose single key is the text; anything else is refused with the
// reader's "unknown variant" message naming the three texts.
util::Result<PaymentFormat> payment_format_from_json(const nlohmann::json& value);
void to_json(nlohmann::json& out, PaymentFormat format);

// The format object of the value.
std::unique_ptr<PaymentFileFormat> format(PaymentFormat value);

}  // namespace fakton::payment_file
