/*
 * Turns payment instructions into comma-separated Elixir-0 text, and both format classes share
 * build_file, differing only in whether every transfer is forced to be a split payment. For each
 * instruction a title field is prepared first, then build_record_with_title places it among the
 * other fields. Names, addresses and titles pass through sanitize before they are quoted, because
 * a quote or "|" inside them would be read as file syntax. Lengths are counted in characters while
 * the text is still UTF-8, and the encoding is changed once at the end. The first instruction that
 * fails ends the build with its error, so no partial file is returned.
 */
#include "payment_file/elixir.hpp"

#include <cstdio>

#include "payment_file/account_numbers.hpp"
#include "util/iconv.hpp"
#include "util/text_util.hpp"

namespace fakton::payment_file {

namespace {

constexpr std::size_t kLineChars = 35;
constexpr std::size_t kMaxLines = 4;
constexpr std::size_t kTitleChars = 140;

util::Result<std::string> build_file(const std::vector<PaymentInstruction>& instructions, bool every_split) {
    std::string text;
    for (const auto& instruction : instructions) {
        // The two kinds of title are laid out differently: an ordinary one is cut into lines of 35
        // joined by "|", while a split payment title stays one unbroken run, since "|" inside its
        // tags would break them up.
        util::Result<std::string> title = every_split || instruction.split_payment
                                              ? elixir::encode_mpp_title(instruction)
                                              : util::Result<std::string>(elixir::to_segments({instruction.title}));
        if (!title) return std::unexpected(std::move(title.error()));
        auto record = elixir::build_record_with_title(instruction, *title);
        if (!record) return std::unexpected(std::move(record.error()));
        text += *record;
        text += "\r\n";
    }
    return util::encode_from_utf8(text, "WINDOWS-1250");
}

}  // namespace

namespace elixir {

std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        // A length of zero means that no valid character starts at this byte. Stepping over that
        // single byte keeps the loop moving.
        std::size_t length = util::text_util::decode_at(text, i, code);
        if (length == 0) {
            out += text[i++];  // left for the encoder, which drops it
            continue;
        }
        if (code == U'"' || code == U'|' || code < 0x20 || (code >= 0x7F && code <= 0x9F))
            out += ' ';
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string to_segments(const std::vector<std::string_view>& parts) {
    std::vector<std::string_view> lines;
    std::vector<std::string> cleaned;
    // `lines` holds views into these strings. Without the reservation a growing vector would move
    // them, and short strings keep their text inside the object, so earlier views would dangle.
    cleaned.reserve(parts.size());
    for (const std::string_view part : parts) {
        cleaned.emplace_back(util::text_util::trim(sanitize(part)));
        std::string_view rest = cleaned.back();
        // The four lines are shared by all parts in order. A name of 80 characters takes 35 + 35 +
        // 10, which leaves one line, so an address of 40 characters keeps its first 35. An empty
        // part adds no line.
        while (!rest.empty() && lines.size() < kMaxLines) {
            const std::string_view line = util::text_util::first_chars(rest, kLineChars);
            lines.push_back(line);
            rest.remove_prefix(line.size());
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '|';
        out.append(lines[i]);
    }
    return out;
}

std::string single_title_field(std::string_view text) {
    const std::string clean = sanitize(text);
    return std::string(util::text_util::first_chars(clean, kTitleChars));
}

// Needs both the VAT amount and the supplier's NIP, and checks them before either optional is
// read.
util::Result<std::string> encode_mpp_title(const PaymentInstruction& instruction) {
    if (!instruction.vat_grosze)
        return std::unexpected("MPP: brak kwoty VAT dla przelewu '" + instruction.title + "' — błąd wewnętrzny");
    if (!instruction.supplier_nip)
        return std::unexpected("MPP: brak NIP dostawcy dla przelewu '" + instruction.title + "' — błąd wewnętrzny");
    const std::int64_t vat = *instruction.vat_grosze;
    char amount[48];
    // The remainder is padded to two digits, so 12305 becomes "123,05" and not "123,5".
    std::snprintf(amount, sizeof amount, "%lld,%02lld", static_cast<long long>(vat / 100),
                  static_cast<long long>(vat % 100 < 0 ? -(vat % 100) : vat % 100));
    const std::string header = "/VAT/" + std::string(amount) + "/IDC/" + *instruction.supplier_nip + "/INV/";
    const std::size_t header_chars = util::text_util::char_count(header);
    // The 5 is the length of the closing "/TXT/". Shortening the invoice number in advance keeps
    // that tag inside the field: VAT of 23,00 and a ten-digit NIP make a header of 30 characters,
    // leaving 140 - 30 - 5 = 105. The comparison avoids unsigned wraparound when the header is too
    // long.
    const std::size_t room = kTitleChars > header_chars + 5 ? kTitleChars - header_chars - 5 : 0;
    const std::string text =
        header + std::string(util::text_util::first_chars(util::text_util::trim(instruction.title), room)) + "/TXT/";
    return single_title_field(text);
}

// The title field is written as given, without escaping, so callers must pass text that is already
// sanitized, such as the result of to_segments or encode_mpp_title. SEPA accounts are refused.
util::Result<std::string> build_record_with_title(const PaymentInstruction& instruction, std::string_view title_field) {
    const auto* accounts = std::get_if<NrbAccounts>(&instruction.accounts);
    if (accounts == nullptr) return std::unexpected(std::string("Elixir-0: instrukcja z kontem SEPA — błąd wewnętrzny"));
    // Removing the hyphens turns "2025-03-07" into "20250307"; the result must be exactly eight
    // digits.
    std::string date;
    for (const char c : instruction.execution_date)
        if (c != '-') date += c;
    bool date_ok = date.size() == 8;
    for (const char c : date) date_ok = date_ok && c >= '0' && c <= '9';
    if (!date_ok) return std::unexpected("Niepoprawna data dokumentu: " + instruction.execution_date);
    const auto payer_bank = routing_number(accounts->payer);
    if (!payer_bank) return std::unexpected(std::string("Niepoprawny NRB płatnika"));
    const auto recipient_bank = routing_number(accounts->recipient);
    if (!recipient_bank) return std::unexpected(std::string("Niepoprawny NRB odbiorcy"));

    // Only wraps the text in quotes and escapes nothing, which is why free text goes through
    // to_segments first.
    const auto quoted = [](std::string_view text) { return "\"" + std::string(text) + "\""; };
    std::string record = "110," + date + "," + std::to_string(instruction.amount_grosze) + "," + *payer_bank + ",";
    record += quoted("") + "," + quoted(accounts->payer) + "," + quoted(accounts->recipient) + ",";
    record += quoted(to_segments({instruction.payer_name, instruction.payer_address})) + ",";
    record += quoted(to_segments({instruction.recipient_name, instruction.recipient_address})) + ",";
    record += "0," + *recipient_bank + ",";
    record += quoted(title_field) + "," + quoted("") + "," + quoted("") + "," + quoted("51");
    return record;
}

}  // namespace elixir

util::Result<std::string> Elixir::build(const std::vector<PaymentInstruction>& instructions) const {
    return build_file(instructions, false);
}

std::string Elixir::file_name(std::string_view date) const { return "przelewy_" + std::string(date) + ".txt"; }

util::Result<std::string> ElixirMpp::build(const std::vector<PaymentInstruction>& instructions) const {
    return build_file(instructions, true);
}

std::string ElixirMpp::file_name(std::string_view date) const {
    return "przelewy_mpp_" + std::string(date) + ".txt";
}

}  // namespace fakton::payment_file
