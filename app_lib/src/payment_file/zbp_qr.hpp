#pragma once

// The text of a Polish bank payment QR code (the banks' association's two-dimensional code
// for a domestic transfer) and the transfer title that goes into it. Pure text work.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fakton::payment_file {

// Why a payload could not be built, checked in this order.
enum class ZbpError {
    InvalidNrb,         // not 26 ASCII digits, or a bad NRB checksum
    NonPositiveAmount,  // 0 grosze or less
    EmptyTitle,         // nothing left of the title after cleaning
};

// "InvalidNrb", "NonPositiveAmount", "EmptyTitle".
std::string_view to_string(ZbpError error);

struct ZbpPayload {
    std::string payload;
    // The amount did not fit the 6-digit field: the payer types it.
    bool manual_amount = false;
    bool operator==(const ZbpPayload&) const = default;
};

// "{nip}|PL|{nrb}|{grosze, 6 digits}|{name, ≤ 20}|{title, ≤ 32}|||". `nip` contributes its
// ASCII digits (callers pass a valid NIP or nothing); an amount of 1 000 000 grosze or more is
// written "000000" with `manual_amount`. The NRB is taken only as 26 bare digits.
std::expected<ZbpPayload, ZbpError> build_zbp_payload(const std::optional<std::string>& nip, std::string_view nrb,
                                                      std::int64_t amount_grosze, std::string_view recipient_name,
                                                      std::string_view title);

// "Faktura {number}" when it fits 32 characters, else the number alone cut to 32; "Faktura"
// when nothing of the number survives cleaning.
std::string compose_zbp_title(std::string_view invoice_number);

// Polish letters to their base letters, every other non-ASCII character and every byte outside
// space..tilde (and "|") dropped, then trimmed.
std::string sanitize(std::string_view text);

// The first `n` characters, trailing white space removed.
std::string clip(std::string_view text, std::size_t n);

}  // namespace fakton::payment_file
