/*
 * Builds a pain.001 message from euro transfers by streaming elements through Doc, which remembers
 * the first writing error and reports it in finish. Sepa::build first makes sure that there is at
 * least one instruction and that all of them carry IBANs; the helpers rely on this and read the
 * accounts without asking again. It then derives the date, id, count and sum that the header and
 * the single payment block share, and write_transaction adds one element per transfer. The schema
 * fixes the order of elements, so the order of the calls is part of the format. Nothing depends on
 * the clock: equal instructions in equal order give the same date and id.
 */
#include "payment_file/sepa.hpp"

#include <algorithm>
#include <cstdio>
#include <span>

#include "crypto/aes.hpp"
#include "invoice_xml/builder.hpp"
#include "libxml/libxml.hpp"
#include "util/money.hpp"
#include "util/text_util.hpp"

namespace fakton::payment_file {

namespace {

constexpr const char* kNamespace = "urn:iso:std:iso:20022:tech:xsd:pain.001.001.03";
constexpr const char* kNrbInstruction = "SEPA: instrukcja z kontem krajowym (NRB) — błąd wewnętrzny";

std::string leading_chars(std::string_view text, std::size_t n) {
    return std::string(util::text_util::first_chars(text, n));
}

std::string xml_err(const std::string& error) { return "Błąd budowy XML SEPA: " + error; }

std::string without_hyphens(std::string_view date) {
    std::string out;
    for (const char c : date)
        if (c != '-') out += c;
    return out;
}

// Writes through the streaming writer; after the first failure it writes nothing more and
// `finish` reports that failure.
class Doc {
public:
    void begin() { keep(writer_.start_document()); }
    void start(std::string_view name) {
        if (ok_) keep(writer_.start_element(name));
    }
    void end() {
        if (ok_) keep(writer_.end_element());
    }
    void attribute(std::string_view name, std::string_view value) {
        if (ok_) keep(writer_.attribute(name, value));
    }
    void text(std::string_view text) {
        // write_raw takes the text as finished markup, so it is escaped here; a plain "&" in a
        // name would otherwise make the XML malformed. Callers shorten text before this point, so
        // a cut cannot split an entity.
        if (ok_) keep(writer_.write_raw(invoice_xml::escaped_text(text)));
    }
    void text_el(std::string_view name, std::string_view content) {
        start(name);
        text(content);
        end();
    }
    // A name only when there is one: the schema wants at least one character.
    void name_el(std::string_view name) {
        if (!util::text_util::is_blank(name)) text_el("Nm", leading_chars(name, 70));
    }
    util::Result<std::string> finish() {
        // error_ already got its prefix in keep, so only a failure of the writer's own finish is
        // wrapped below.
        if (!ok_) return std::unexpected(error_);
        auto text = writer_.finish();
        if (!text) return std::unexpected(xml_err(text.error()));
        return text;
    }

private:
    void keep(const util::Result<void>& r) {
        // Later failures leave the stored one alone, so the message names the first cause.
        if (!r && ok_) {
            ok_ = false;
            error_ = xml_err(r.error());
        }
    }
    libxml::XmlWriter writer_;
    bool ok_ = true;
    std::string error_;
};

// A file of the same transfers gets the same id, and any other file another one: banks refuse
// a repeated message id, so two files of one day with equal count and sum must not share it.
std::string message_id(const std::vector<PaymentInstruction>& instructions, std::string_view date) {
    std::string content;
    for (const auto& instruction : instructions) {
        const auto& accounts = std::get<IbanAccounts>(instruction.accounts);
        // The line breaks keep neighbouring fields apart: without them an amount of 12 before the
        // title "3" would hash like 1 before "23". Changing the fields or their order changes the
        // id that given transfers receive.
        content += accounts.payer + '\n' + accounts.recipient + '\n' + std::to_string(instruction.amount_grosze) +
                   '\n' + instruction.title + '\n' + instruction.execution_date + '\n' + instruction.recipient_name +
                   '\n';
    }
    const auto digest = crypto::sha256_hash(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    std::string hex;
    // Eight bytes of the digest give 16 hex digits. With "FAKTON-" (7), the date (8) and a hyphen
    // the id has 32 characters, so it fits the limit of 35 with its hash whole.
    for (std::size_t i = 0; i < 8; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        hex += pair;
    }
    return leading_chars("FAKTON-" + without_hyphens(date) + "-" + hex, 35);
}

void write_transaction(Doc& doc, std::size_t position, const PaymentInstruction& instruction) {
    // std::get throws for domestic accounts; build has ruled them out before this is called.
    const auto& accounts = std::get<IbanAccounts>(instruction.accounts);
    const std::string title(util::text_util::trim(instruction.title));
    doc.start("CdtTrfTxInf");
    doc.start("PmtId");
    // The position comes first so that it survives the cut to 35 characters. Two transfers titled
    // "FV/1" become "1-FV/1" and "2-FV/1" and stay distinct within the file.
    doc.text_el("EndToEndId", leading_chars(std::to_string(position) + "-" + title, 35));
    doc.end();
    doc.start("Amt");
    doc.start("InstdAmt");
    doc.attribute("Ccy", "EUR");
    // The amount field counts hundredths, written here as euro cents: 250 becomes "2.50".
    doc.text(sepa::format_amount(instruction.amount_grosze));
    doc.end();
    doc.end();
    // The bank element is optional, so a BIC that is absent or does not have the right form leaves
    // it out and the transfer is still written.
    if (auto bic = accounts.recipient_bic ? sepa::normalize_bic(*accounts.recipient_bic) : std::nullopt) {
        doc.start("CdtrAgt");
        doc.start("FinInstnId");
        doc.text_el("BIC", *bic);
        doc.end();
        doc.end();
    }
    doc.start("Cdtr");
    doc.name_el(instruction.recipient_name);
    doc.end();
    doc.start("CdtrAcct");
    doc.start("Id");
    doc.text_el("IBAN", accounts.recipient);
    doc.end();
    doc.end();
    // A blank title writes no remittance element, since an empty Ustrd would break the schema's
    // minimum length.
    if (!title.empty()) {
        doc.start("RmtInf");
        doc.text_el("Ustrd", leading_chars(title, 140));
        doc.end();
    }
    doc.end();
}

}  // namespace

namespace sepa {

std::string format_amount(std::int64_t grosze) {
    char buffer[48];
    // The remainder is padded to two digits, so 1205 gives "12.05".
    std::snprintf(buffer, sizeof buffer, "%lld.%02lld", static_cast<long long>(grosze / 100),
                  static_cast<long long>(grosze % 100 < 0 ? -(grosze % 100) : grosze % 100));
    return buffer;
}

std::optional<std::string> normalize_bic(std::string_view text) {
    std::string bic;
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = util::text_util::decode_at(text, i, code);
        if (length == 0) return std::nullopt;
        if (!util::text_util::is_white_space(code)) {
            // Upper-casing covers ASCII letters only, and whatever lies above 0x7F is then
            // refused, so the cast to char below loses nothing. "abcd pl 2x" comes out as
            // "ABCDPL2X".
            if (code >= U'a' && code <= U'z') code -= 0x20;
            if (code > 0x7F) return std::nullopt;
            bic += static_cast<char>(code);
        }
        i += length;
    }
    // The length is settled before any indexing, as the checks below read positions 0 to 7
    // directly.
    if (bic.size() != 8 && bic.size() != 11) return std::nullopt;
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < 6; ++i)
        if (!upper(bic[i])) return std::nullopt;
    // The location part has narrower rules than the rest: its first character may not be 0 or 1,
    // and its second may not be the letter O. "ABCDPL1A" and "ABCDPLAO" are both refused.
    if (!upper(bic[6]) && !(bic[6] >= '2' && bic[6] <= '9')) return std::nullopt;
    if (!(upper(bic[7]) && bic[7] != 'O') && !digit(bic[7])) return std::nullopt;
    for (std::size_t i = 8; i < bic.size(); ++i)
        if (!upper(bic[i]) && !digit(bic[i])) return std::nullopt;
    return bic;
}

}  // namespace sepa

util::Result<std::string> Sepa::build(const std::vector<PaymentInstruction>& instructions) const {
    // front() and the dereferenced min_element below both need at least one instruction.
    if (instructions.empty()) return std::unexpected(std::string("SEPA: brak instrukcji do zbudowania pliku"));
    for (const auto& instruction : instructions)
        if (!std::holds_alternative<IbanAccounts>(instruction.accounts))
            return std::unexpected(std::string(kNrbInstruction));
    // The payer's name and IBAN are taken from the first instruction for the whole file, so all
    // instructions must share one payer.
    const auto& first = instructions.front();
    std::int64_t total = 0;
    for (const auto& instruction : instructions) total = util::add_saturating(total, instruction.amount_grosze);
    // One block for the file: the earliest date of its transfers, so none goes out after its
    // own date.
    const std::string date = std::ranges::min_element(instructions, {}, &PaymentInstruction::execution_date)
                                 ->execution_date;
    const std::string id = message_id(instructions, date);
    const std::string count = std::to_string(instructions.size());
    const std::string sum = sepa::format_amount(total);
    const std::string& payer_iban = std::get<IbanAccounts>(first.accounts).payer;

    Doc doc;
    doc.begin();
    doc.start("Document");
    doc.attribute("xmlns", kNamespace);
    doc.start("CstmrCdtTrfInitn");
    doc.start("GrpHdr");
    doc.text_el("MsgId", id);
    // The creation time is midnight of the execution date, which keeps the clock out of the file.
    doc.text_el("CreDtTm", date + "T00:00:00");
    doc.text_el("NbOfTxs", count);
    // Count and sum appear here and again in PmtInf. They are equal because the message has a
    // single payment block.
    doc.text_el("CtrlSum", sum);
    doc.start("InitgPty");
    doc.name_el(first.payer_name);
    doc.end();
    doc.end();
    doc.start("PmtInf");
    doc.text_el("PmtInfId", id);
    doc.text_el("PmtMtd", "TRF");
    doc.text_el("NbOfTxs", count);
    doc.text_el("CtrlSum", sum);
    doc.text_el("ReqdExctnDt", date);
    doc.start("Dbtr");
    doc.name_el(first.payer_name);
    doc.end();
    doc.start("DbtrAcct");
    doc.start("Id");
    doc.text_el("IBAN", payer_iban);
    doc.end();
    doc.end();
    // The schema requires the payer's bank, but IbanAccounts holds a BIC for the recipient only,
    // so the bank is identified as NOTPROVIDED.
    doc.start("DbtrAgt");
    doc.start("FinInstnId");
    doc.start("Othr");
    doc.text_el("Id", "NOTPROVIDED");
    doc.end();
    doc.end();
    doc.end();
    for (std::size_t i = 0; i < instructions.size(); ++i) write_transaction(doc, i + 1, instructions[i]);
    // Closes PmtInf, CstmrCdtTrfInitn and Document, in that order.
    doc.end();
    doc.end();
    doc.end();
    return doc.finish();
}

std::string Sepa::file_name(std::string_view date) const { return "przelewy_sepa_" + std::string(date) + ".xml"; }

}  // namespace fakton::payment_file
