/*
 * Assembles the text of a ZBP transfer QR code: fields separated by "|", with names and titles
 * reduced to printable ASCII. build_zbp_payload checks the account, then the amount, then the
 * title, and the first failure is the one returned. Texts go through sanitize before clip, so the
 * limits apply to what is really written. compose_zbp_title makes a title from an invoice number
 * that fits the field and is never empty.
 */
#include "payment_file/zbp_qr.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "payment_file/account_numbers.hpp"
#include "util/text_util.hpp"

namespace fakton::payment_file {

namespace {

constexpr std::size_t kNameLimit = 20;
constexpr std::size_t kTitleLimit = 32;
constexpr std::int64_t kAmountLimit = 1'000'000;  // grosze; the field holds 6 digits

constexpr std::array<std::pair<char32_t, char>, 18> kPolishLetters{{
    {U'Ą', 'A'},
    {U'ą', 'a'},
    {U'Ć', 'C'},
    {U'ć', 'c'},
    {U'Ę', 'E'},
    {U'ę', 'e'},
    {U'Ł', 'L'},
    {U'ł', 'l'},
    {U'Ń', 'N'},
    {U'ń', 'n'},
    {U'Ó', 'O'},
    {U'ó', 'o'},
    {U'Ś', 'S'},
    {U'ś', 's'},
    {U'Ź', 'Z'},
    {U'ź', 'z'},
    {U'Ż', 'Z'},
    {U'ż', 'z'},
}};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Decodes one UTF-8 character at `pos` and moves past it; a malformed sequence yields
// nothing and moves one byte, so it is dropped like any other character outside ASCII.
std::optional<char32_t> next_char(std::string_view text, std::size_t& pos) {
    char32_t value = 0;
    const std::size_t length = util::text_util::decode_at(text, pos, value);
    pos += length == 0 ? 1 : length;
    if (length == 0) return std::nullopt;
    return value;
}

}  // namespace

std::string_view to_string(ZbpError error) {
    switch (error) {
        case ZbpError::InvalidNrb:
            return "InvalidNrb";
        case ZbpError::NonPositiveAmount:
            return "NonPositiveAmount";
        case ZbpError::EmptyTitle:
            return "EmptyTitle";
    }
    return "InvalidNrb";
}

// Unsuitable characters are dropped, not replaced by blanks: "Żółć|1" becomes "Zolc1". Removing
// "|" keeps the number of fields fixed.
std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = next_char(text, pos);
        if (!c) continue;
        char ascii = 0;
        if (*c < 0x80) {
            ascii = static_cast<char>(*c);
        } else {
            // The table holds single code points. A plain "o" followed by a combining accent keeps
            // the "o" and loses the accent.
            const auto* found = std::ranges::find(kPolishLetters, *c, &std::pair<char32_t, char>::first);
            if (found == kPolishLetters.end()) continue;
            ascii = found->second;
        }
        if (ascii < 0x20 || ascii > 0x7E || ascii == '|') continue;
        out.push_back(ascii);
    }
    return std::string(util::text_util::trim(out));
}

std::string clip(std::string_view text, std::size_t n) {
    // Counted in characters, so a cut never splits one.
    std::size_t end = 0;
    for (std::size_t taken = 0; end < text.size() && taken < n; ++taken) {
        // Takes the first byte of a character, then its remaining bytes up to the next boundary.
        do ++end;
        while (end < text.size() && !util::text_util::is_char_boundary(text, end));
    }
    const std::string_view head = text.substr(0, end);
    const std::string_view trimmed = util::text_util::trim(head);
    if (trimmed.empty()) return {};
    // Blanks left at the end by the cut are removed, while leading ones stay: clip("AB CD", 3)
    // takes "AB " and returns "AB". The subtraction relies on trimmed being a view into head.
    return std::string(head.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - head.data())));
}

std::expected<ZbpPayload, ZbpError> build_zbp_payload(const std::optional<std::string>& nip, std::string_view nrb,
                                                      std::int64_t amount_grosze, std::string_view recipient_name,
                                                      std::string_view title) {
    if (!nrb_checksum_valid(nrb)) return std::unexpected(ZbpError::InvalidNrb);
    if (amount_grosze <= 0) return std::unexpected(ZbpError::NonPositiveAmount);

    ZbpPayload result;
    std::string amount = "000000";
    // From 10 000.00 zł upwards the amount has seven digits and does not fit. The field then stays
    // "000000" and manual_amount tells the caller that the payer must type it in.
    if (amount_grosze >= kAmountLimit) {
        result.manual_amount = true;
    } else {
        const std::string digits = std::to_string(amount_grosze);
        // Writes the digits over the right end of the zeros, so 12345 becomes "012345". The limit
        // above guarantees at most six digits.
        amount.replace(amount.size() - digits.size(), digits.size(), digits);
    }
    const std::string title_field = clip(sanitize(title), kTitleLimit);
    if (title_field.empty()) return std::unexpected(ZbpError::EmptyTitle);
    const std::string name_field = clip(sanitize(recipient_name), kNameLimit);

    std::string nip_field;
    // Only digits are kept, so "123-456-78-90" gives "1234567890"; without a NIP the field is
    // empty but its separator remains.
    if (nip) std::ranges::copy_if(*nip, std::back_inserter(nip_field), is_ascii_digit);

    result.payload =
        nip_field + "|PL|" + std::string(nrb) + "|" + amount + "|" + name_field + "|" + title_field + "|||";
    return result;
}

std::string compose_zbp_title(std::string_view invoice_number) {
    const std::string number = sanitize(invoice_number);
    if (number.empty()) return "Faktura";
    std::string title = "Faktura " + number;
    // sanitize leaves ASCII, so size() counts characters. "Faktura " takes 8 of the 32, so numbers
    // of up to 24 characters keep the word; longer ones give it up to have the whole field.
    if (title.size() <= kTitleLimit) return title;
    return clip(number, kTitleLimit);
}

}  // namespace fakton::payment_file
