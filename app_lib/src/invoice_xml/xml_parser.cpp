/*
 * Streams a document from the libxml reader into a ParsedInvoice in a single pass, without
 * building a tree. Start and end events keep a stack of open names and a set of section flags in
 * Parser; each text event is routed by those flags and the innermost name to a field of the
 * invoice or of a part still being built. End events move finished parts into the invoice. The end
 * of the document leads to finish, which checks the form type and the required fields, then
 * derives the totals, payment method and amount due that depend on several elements. An error at
 * any step ends the parse, so no partial invoice is returned.
 */
#include "invoice_xml/xml_parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "db/payment_methods.hpp"
#include "db/vat_rates.hpp"
#include "invoice_xml/derived.hpp"
#include "libxml/xml_text.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/money.hpp"

namespace fakton::invoice_xml {

// The switch has no default, so a compiler with switch warnings can report an enumerator that is
// missing here.
std::string_view tax_id_type_code(TaxIdType type) {
    switch (type) {
        case TaxIdType::NIP: return "NIP";
        case TaxIdType::PESEL: return "PESEL";
        case TaxIdType::VAT_EU: return "VAT_EU";
        case TaxIdType::OTHER: return "OTHER";
        case TaxIdType::NONE: return "NONE";
        case TaxIdType::IDWEW: return "IDWEW";
    }
    // Reached only by a value that matches no enumerator, for example one cast from an integer.
    return "NONE";
}

// The own company is the buyer on a received invoice and the seller on an issued one. A name of
// nothing but whitespace counts as missing, so a caller gets either nullopt or a non-empty trimmed
// name.
std::optional<std::string> ParsedInvoice::own_party_name(bool is_received) const {
    const std::string* name = nullptr;
    if (is_received) {
        if (!buyer) return std::nullopt;
        name = &buyer->name;
    } else {
        name = &seller.name;
    }
    const auto trimmed = util::text_util::trim(*name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The mirror of own_party_name, but without trimming: an empty or padded name comes back as it
// stands. Only an issued invoice without a buyer gives nullopt.
std::optional<std::string> ParsedInvoice::counterparty_name(bool is_received) const {
    if (is_received) return seller.name;
    if (!buyer) return std::nullopt;
    return buyer->name;
}

namespace {

// The logger is fetched on the first call and kept in a function-local static, whose
// initialisation C++ makes thread-safe.
const std::shared_ptr<fakton::util::log::Logger>& xml_parser_logger() {
    static const auto instance = util::log::get("app_lib::invoice_xml::parser");
    return instance;
}

// A text rendered with quotes and escapes, as the settlement warning shows a reason.
std::string in_quotes(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Just the quote and the backslash are escaped: a"b comes out as "a\"b". Line breaks and
        // other control characters pass through unchanged.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Used for log text. The value is quoted but not escaped, so the result is for reading and not for
// parsing back.
std::string some_or_none(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : std::string("None");
}

// Takes plain digits with at most one leading plus, up to 4294967295. "+7" gives 7, while "", "7
// ", "-1" and "1.0" fail. The failure travels up through line_text and ends the whole parse.
util::Result<std::uint32_t> parse_line_number(std::string_view text) {
    std::string_view digits = text;
    // std::from_chars does not accept a leading plus, so it is taken off first. The error message
    // still quotes the untouched text.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops quietly at the first character it cannot use. Comparing ptr with the end is
    // what rejects "12a", which would otherwise be read as 12.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        const char* reason = ec == std::errc::result_out_of_range ? "liczba poza zakresem" : "nieprawidłowa liczba";
        return std::unexpected(fmt::format("Nie udało się sparsować NrWierszaFa '{}': {}", text, reason));
    }
    return value;
}

// Reads the sign apart from the digits and the digits as an unsigned magnitude, so both ends of
// the int64 range can be checked before any conversion. Its error is a bare reason, which text()
// puts into a warning; the parse goes on.
util::Result<std::int64_t> parse_rola(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::unexpected(std::string("pusty tekst zamiast liczby"));
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("liczba poza zakresem"));
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        return std::unexpected(std::string("nieprawidłowa liczba całkowita"));
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::unexpected(std::string("liczba poza zakresem"));
        // The lowest int64 has a magnitude one above the highest, so it cannot be made by negating
        // a positive int64. "-9223372036854775808" therefore returns the minimum directly; a
        // magnitude one larger has already been refused.
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::unexpected(std::string("liczba poza zakresem"));
    return static_cast<std::int64_t>(magnitude);
}

// An exact comparison against the known rates. The caller trims the text beforehand, since " 23"
// would not match "23".
bool is_valid_p12(std::string_view code) {
    for (const auto valid : db::vat_rates::VALID_VAT_RATES) {
        if (valid == code) return true;
    }
    return false;
}

// The elements that open or close a section, or that the system does not carry over; every
// other element is Tag::other. Looked up once per element instead of comparing its name with
// each of them in turn.
enum class Tag : std::uint8_t {
    // The order of the enumerators matters: is_uncarried takes everything from Stopka on as not
    // carried over. A tag for a new section belongs above Stopka, and one that should merely be
    // noted belongs below it.
    other,
    Naglowek,
    Podmiot1,
    Podmiot2,
    Podmiot3,
    Fa,
    FaWiersz,
    Adnotacje,
    Rozliczenie,
    Obciazenia,
    Odliczenia,
    DodatkowyOpis,
    DaneFaKorygowanej,
    WarunkiTransakcji,
    Zamowienia,
    KursUmowny,
    Waluta,
    Platnosc,
    TerminPlatnosci,
    RachunekBankowy,
    AdresKoresp,
    // not carried over
    Stopka,
    Zalacznik,
    WZ,
    RachunekBankowyFaktora,
    Zamowienie,
    Umowy,
    P_6A,
    UU_ID,
    DaneKontaktowe,
    WarunkiDostawy,
    Transport,
    NrPartiiTowaru,
};

// The map is built once, and its keys view string literals, so they stay valid for the life of the
// program. Matching is case-sensitive. A new enumerator also needs an entry here, or its element
// is reported as Tag::other.
Tag tag_of(std::string_view name) {
    static const std::unordered_map<std::string_view, Tag> tags{
        {"Naglowek", Tag::Naglowek},
        {"Podmiot1", Tag::Podmiot1},
        {"Podmiot2", Tag::Podmiot2},
        {"Podmiot3", Tag::Podmiot3},
        {"Fa", Tag::Fa},
        {"FaWiersz", Tag::FaWiersz},
        {"Adnotacje", Tag::Adnotacje},
        {"Rozliczenie", Tag::Rozliczenie},
        {"Obciazenia", Tag::Obciazenia},
        {"Odliczenia", Tag::Odliczenia},
        {"DodatkowyOpis", Tag::DodatkowyOpis},
        {"DaneFaKorygowanej", Tag::DaneFaKorygowanej},
        {"WarunkiTransakcji", Tag::WarunkiTransakcji},
        {"Zamowienia", Tag::Zamowienia},
        {"KursUmowny", Tag::KursUmowny},
        {"Waluta", Tag::Waluta},
        {"Platnosc", Tag::Platnosc},
        {"TerminPlatnosci", Tag::TerminPlatnosci},
        {"RachunekBankowy", Tag::RachunekBankowy},
        {"AdresKoresp", Tag::AdresKoresp},
        {"Stopka", Tag::Stopka},
        {"Zalacznik", Tag::Zalacznik},
        {"WZ", Tag::WZ},
        {"RachunekBankowyFaktora", Tag::RachunekBankowyFaktora},
        {"Zamowienie", Tag::Zamowienie},
        {"Umowy", Tag::Umowy},
        {"P_6A", Tag::P_6A},
        {"UU_ID", Tag::UU_ID},
        {"DaneKontaktowe", Tag::DaneKontaktowe},
        {"WarunkiDostawy", Tag::WarunkiDostawy},
        {"Transport", Tag::Transport},
        {"NrPartiiTowaru", Tag::NrPartiiTowaru},
    };
    const auto found = tags.find(name);
    return found == tags.end() ? Tag::other : found->second;
}

// Zamowienia is both a section and an element the system does not carry over.
bool is_uncarried(Tag tag) { return tag == Tag::Zamowienia || tag >= Tag::Stopka; }

// Tells rate() which element it is reading, which settles the name in its errors and the wording
// of its zero-rate warnings. The field that receives the rate is passed separately.
enum class RateKind { kurs_umowny, kurs_waluty, line_kurs_waluty };

// Holds the state of one document. The caller feeds start, text and end in document order and
// calls finish last; finish moves the invoice out, so a Parser serves for a single document.
struct Parser {
    ParsedInvoice inv;

    // Open elements by local name; `depth` of them are in use (the strings keep their memory).
    std::vector<std::string> stack;
    // Marks the top of the stack: stack[depth - 1] is the innermost open element. Names above it
    // are leftovers from closed elements, so stack.size() must not be taken for the nesting level.
    std::size_t depth = 0;

    // The flags are not exclusive. Inside a FaWiersz both in_fa and in_line are set, so code that
    // wants the invoice body has to test in_line as well.
    bool in_header = false, in_seller = false, in_buyer = false, in_subject = false, in_fa = false,
         in_line = false, in_adnotacje = false, in_rozliczenie = false, in_dodatkowy_opis = false,
         in_dane_kor = false, in_warunki = false, in_zamowienia = false, in_kurs_umowny = false, in_waluta = false,
         in_platnosc = false, in_termin = false, in_rachunek = false;
    // A counter, so nested occurrences stay balanced. While it is above zero, text() ignores
    // everything.
    int adres_koresp = 0;

    // Raw header and type texts. They are judged in finish, because an element that is absent
    // altogether must be told apart from one with a wrong value.
    std::optional<std::string> kod_formularza, wariant_formularza, rodzaj;
    // These parts are scratch objects: reset when their element opens, filled by text(), and moved
    // into inv when it closes.
    ParsedContractor buyer;
    ParsedAdditionalSubject subject;
    ParsedLineItem line;
    // Record that P_9A or P_11 appeared in the current line, since a stored 0 cannot tell an
    // absent element from one that says 0. complete_line receives both.
    bool had_p9a = false, had_p11 = false;
    ParsedCorrectedInvoice correction;
    ParsedBankAccount account;
    // Guards close_account, which can be reached from the end of RachunekBankowy and from the end
    // of Platnosc, so that one block is not closed twice.
    bool account_open = false;
    // Set while an Obciazenia or Odliczenia inside Rozliczenie is open. Kwota and Powod are
    // ignored when it is empty.
    std::optional<records::PaymentAdjustmentKind> adjustment_kind;
    std::optional<double> adjustment_amount;
    std::optional<std::string> adjustment_reason;
    // Separate flags, because a declared amount of 0 differs from no declaration at all.
    // parsed_amount_due is given both the flag and the value.
    bool has_do_zaplaty = false, has_do_rozliczenia = false;
    double do_zaplaty = 0, do_rozliczenia = 0;
    // A Klucz waiting for its Wartosc; emptied as soon as the pair is stored.
    std::optional<std::string> pending_key;
    // Only remembered here. The method is settled in finish, once the description has been read,
    // whichever of the two came first.
    bool platnosc_inna = false;
    // Amounts by element name, gathered from the P_13_ and P_14_ fields until finish builds the
    // VAT summary from them.
    VatFieldTable vat_fields;

    // For messages logged during the pass: P_2 may not have been reached yet, so the number can
    // still be empty.
    [[nodiscard]] std::string number_so_far() const {
        return inv.invoice_number.empty() ? std::string("<unknown>") : inv.invoice_number;
    }

    void start(std::string_view name) {
        // A new string is added only when the nesting goes deeper than before; otherwise assign
        // reuses a string left by an earlier element at that level.
        if (depth == stack.size()) stack.emplace_back();
        stack[depth++].assign(name);
        const Tag tag = tag_of(name);
        // Noted whatever section is open, so a listed element is recorded even where the switch
        // below ignores it.
        if (is_uncarried(tag)) note_uncarried(name);
        switch (tag) {
            case Tag::Naglowek: in_header = true; break;
            case Tag::Podmiot1: in_seller = true; break;
            case Tag::Podmiot2:
                // A repeated Podmiot2 starts from scratch, so nothing of the former buyer mixes
                // into the new one. The type stays NONE unless an identifier element follows.
                buyer = ParsedContractor{};
                buyer.tax_id_type = TaxIdType::NONE;
                in_buyer = true;
                break;
            case Tag::Podmiot3:
                subject = ParsedAdditionalSubject{};
                in_subject = true;
                break;
            case Tag::Fa:
                // A Fa inside a line does not count as the invoice body. end() applies the same
                // test, so such an element cannot close the real one.
                if (!in_line) in_fa = true;
                break;
            case Tag::FaWiersz:
                line = ParsedLineItem{};
                had_p9a = had_p11 = false;
                in_line = true;
                break;
            case Tag::Adnotacje:
                // This and the similar sections open only in the invoice body. An element of the
                // same name inside a FaWiersz leaves the flag down, and its text goes to
                // line_text.
                if (in_fa && !in_line) in_adnotacje = true;
                break;
            case Tag::Rozliczenie:
                if (in_fa && !in_line) in_rozliczenie = true;
                break;
            case Tag::Obciazenia:
            case Tag::Odliczenia:
                if (in_rozliczenie) {
                    adjustment_kind = tag == Tag::Obciazenia ? records::PaymentAdjustmentKind::charge
                                                             : records::PaymentAdjustmentKind::deduction;
                    // Clears the amount and reason, so an entry without a Kwota is not given the
                    // amount of the one before it.
                    adjustment_amount.reset();
                    adjustment_reason.reset();
                }
                break;
            case Tag::DodatkowyOpis:
                if (in_fa && !in_line) {
                    in_dodatkowy_opis = true;
                    // A key left without a value in the previous entry must not be paired with the
                    // first value of this one.
                    pending_key.reset();
                }
                break;
            case Tag::DaneFaKorygowanej:
                if (in_fa && !in_line) {
                    correction = ParsedCorrectedInvoice{};
                    in_dane_kor = true;
                }
                break;
            case Tag::WarunkiTransakcji:
                // Zamowienia, KursUmowny and Waluta are recognised only after this flag is up;
                // elsewhere the same names open no section.
                if (in_fa) in_warunki = true;
                break;
            case Tag::Zamowienia:
                if (in_warunki) in_zamowienia = true;
                break;
            case Tag::KursUmowny:
                if (in_warunki) in_kurs_umowny = true;
                break;
            case Tag::Waluta:
                if (in_warunki) in_waluta = true;
                break;
            case Tag::Platnosc: in_platnosc = true; break;
            case Tag::TerminPlatnosci: in_termin = true; break;
            case Tag::RachunekBankowy:
                // An account outside Platnosc opens nothing, and its end is skipped too because
                // account_open stays false.
                if (in_platnosc) {
                    account = ParsedBankAccount{};
                    account_open = true;
                    in_rachunek = true;
                }
                break;
            case Tag::AdresKoresp: ++adres_koresp; break;
            default: break;
        }
    }

    // Keeps each name once, in the order of first appearance. The linear search is cheap because
    // only tags accepted by is_uncarried get here, and they are few.
    void note_uncarried(std::string_view name) {
        auto& seen = inv.uncarried_elements;
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.emplace_back(name);
    }

    // Only an account with a number is kept. A block that has other details but no number is
    // dropped with a warning, and a block with nothing in it is dropped silently.
    void close_account() {
        if (!account.account_number.empty()) {
            inv.bank_accounts.push_back(std::move(account));
        } else if (account.swift || account.bank_name || account.opis_rachunku) {
            xml_parser_logger()->warn(
                "Faktura {}: pominięto blok RachunekBankowy bez NrRB (SWIFT={}, NazwaBanku={}, OpisRachunku={})",
                number_so_far(), some_or_none(account.swift), some_or_none(account.bank_name),
                some_or_none(account.opis_rachunku));
        }
        // The account may have been moved from, so it is replaced before anything can read it
        // again.
        account = ParsedBankAccount{};
        account_open = false;
        in_rachunek = false;
    }

    // Lowers the depth and finishes what start() opened. The name is not compared with the top of
    // the stack; just the depth is kept from going below zero.
    void end(std::string_view name) {
        if (depth > 0) --depth;
        switch (tag_of(name)) {
            case Tag::Naglowek: in_header = false; break;
            case Tag::Podmiot1: in_seller = false; break;
            case Tag::Podmiot2:
                // The address lines are split while the buyer is still the scratch object, so inv
                // receives the finished form.
                parse_address_lines(buyer);
                inv.buyer = std::move(buyer);
                buyer = ParsedContractor{};
                in_buyer = false;
                break;
            case Tag::Podmiot3:
                parse_address_lines(subject);
                inv.additional_subjects.push_back(std::move(subject));
                subject = ParsedAdditionalSubject{};
                in_subject = false;
                break;
            case Tag::Fa:
                // Leaving the body lowers the flags of sections nested in it as well, so none of
                // them carries over to elements after Fa.
                if (!in_line) {
                    in_waluta = in_kurs_umowny = in_warunki = in_rachunek = in_termin = in_platnosc = in_adnotacje =
                        in_line = in_fa = false;
                }
                break;
            case Tag::FaWiersz:
                // Needs the whole line, as elements may come in any order, and must run before the
                // line is moved away.
                complete_line(line, had_p9a, had_p11);
                inv.line_items.push_back(std::move(line));
                line = ParsedLineItem{};
                in_line = false;
                break;
            case Tag::Adnotacje: in_adnotacje = false; break;
            case Tag::Rozliczenie:
                in_rozliczenie = false;
                adjustment_kind.reset();
                break;
            case Tag::Obciazenia:
            case Tag::Odliczenia:
                // The kind is empty if the element was opened outside Rozliczenie, in which case
                // there is no entry to finish.
                if (in_rozliczenie && adjustment_kind) finish_adjustment(*adjustment_kind);
                break;
            case Tag::DodatkowyOpis: in_dodatkowy_opis = false; break;
            case Tag::DaneFaKorygowanej:
                // A DaneFaKorygowanej that start() passed over leaves the flag down, and no empty
                // correction is added for it.
                if (in_dane_kor) inv.corrected_invoices.push_back(std::move(correction));
                correction = ParsedCorrectedInvoice{};
                in_dane_kor = false;
                break;
            case Tag::WarunkiTransakcji: in_warunki = in_zamowienia = in_kurs_umowny = in_waluta = false; break;
            case Tag::Zamowienia: in_zamowienia = false; break;
            case Tag::KursUmowny: in_kurs_umowny = false; break;
            case Tag::Waluta: in_waluta = false; break;
            case Tag::Platnosc:
                // Catches an account still open when the payment section ends; normally the end of
                // RachunekBankowy has closed it.
                if (account_open) close_account();
                in_platnosc = in_rachunek = false;
                break;
            case Tag::TerminPlatnosci: in_termin = false; break;
            case Tag::RachunekBankowy:
                if (account_open) close_account();
                break;
            case Tag::AdresKoresp:
                if (adres_koresp > 0) --adres_koresp;
                break;
            default: break;
        }
    }

    // Turns the collected Kwota and Powod into one adjustment. A missing, zero or non-finite
    // amount is not stored; its reason goes to skipped_adjustment_reasons instead. A blank reason
    // is replaced by a placeholder in both cases.
    void finish_adjustment(records::PaymentAdjustmentKind kind) {
        const std::string reason(util::text_util::trim(adjustment_reason.value_or("")));
        if (!adjustment_amount || *adjustment_amount == 0 || !std::isfinite(*adjustment_amount)) {
            xml_parser_logger()->warn("Faktura {}: pominięto pozycję Rozliczenia bez kwoty lub z kwotą 0 (powód: {})",
                                      number_so_far(), in_quotes(reason));
            inv.skipped_adjustment_reasons.push_back(reason.empty() ? std::string("(brak powodu)") : reason);
        } else {
            // Stored amounts are positive and the kind carries the sign, so a negative amount
            // flips the kind: a charge of -50 becomes a deduction of 50.
            if (*adjustment_amount < 0) {
                kind = kind == records::PaymentAdjustmentKind::charge ? records::PaymentAdjustmentKind::deduction
                                                                      : records::PaymentAdjustmentKind::charge;
            }
            inv.payment_adjustments.push_back(ParsedPaymentAdjustment{
                kind, std::abs(*adjustment_amount), reason.empty() ? std::string("(brak powodu)") : reason,
                records::PaymentAdjustmentOrigin::manual});
        }
        adjustment_amount.reset();
        adjustment_reason.reset();
        // With the kind cleared, a Kwota placed later in Rozliczenie, outside an entry, is
        // ignored.
        adjustment_kind.reset();
    }

    // Three outcomes: "4.25" is written to target, a negative value fails the parse, and zero is
    // logged and leaves target as it was, including a rate stored earlier.
    util::Result<void> rate(std::string_view text, RateKind kind, std::optional<double>& target) {
        const char* element = kind == RateKind::kurs_umowny   ? "KursUmowny"
                              : kind == RateKind::kurs_waluty ? "KursWaluty"
                                                              : "FaWiersz/KursWaluty";
        auto value = parse_field(text, element);
        if (!value) {
            // The reason is what follows the last "': " in the message of parse_field; adding 3
            // steps over those three characters. A change to the format of that message has to be
            // matched here.
            const std::string reason = value.error().substr(value.error().rfind("': ") + 3);
            return std::unexpected(
                fmt::format("Faktura {}: nieprawidłowa wartość {} '{}': {}", number_so_far(), element, text, reason));
        }
        const double v = *value;
        if (v < 0) {
            return std::unexpected(fmt::format("Faktura {}: {} ma wartość ujemną ({}), co jest nieprawidłowe",
                                               number_so_far(), element, v));
        }
        if (v > 0) {
            target = v;
            return {};
        }
        // Affects just the wording of the warning. It compares with the currency read so far, so a
        // KodWaluty that comes after the rate is not yet seen.
        const bool pln = inv.currency_code == "PLN";
        switch (kind) {
            case RateKind::kurs_umowny:
                if (pln) {
                    xml_parser_logger()->warn(
                        "Faktura {}: KursUmowny = {} — pomijam jako brak kursu umownego (placeholder dla PLN)",
                        number_so_far(), v);
                } else {
                    xml_parser_logger()->warn(
                        "Faktura {}: KursUmowny = {} dla faktury w walucie {} — kurs umowny pominięty, kwoty PLN mogą "
                        "wymagać kursu NBP",
                        number_so_far(), v, inv.currency_code);
                }
                break;
            case RateKind::kurs_waluty:
                if (pln) {
                    xml_parser_logger()->warn(
                        "Faktura {}: KursWaluty = {} — pomijam jako brak kursu (placeholder dla PLN)", number_so_far(),
                        v);
                } else {
                    xml_parser_logger()->warn(
                        "Faktura {}: KursWaluty = {} dla faktury w walucie {} — kurs pominięty, kwoty PLN mogą wymagać "
                        "kursu NBP",
                        number_so_far(), v, inv.currency_code);
                }
                break;
            case RateKind::line_kurs_waluty:
                if (pln) {
                    xml_parser_logger()->warn(
                        "Faktura {}: FaWiersz/KursWaluty = {} — pomijam jako brak kursu VAT (placeholder dla PLN)",
                        number_so_far(), v);
                } else {
                    xml_parser_logger()->warn(
                        "Faktura {}: FaWiersz/KursWaluty = {} dla faktury w walucie {} — kurs VAT pominięty, kwoty PLN "
                        "(P_14_xW) mogą być niekompletne",
                        number_so_far(), v, inv.currency_code);
                }
                break;
        }
        return {};
    }

    // Puts the code in front of whatever is stored, so a number that came first is completed:
    // "123" followed by the code "DE" gives "DE123".
    static void set_vat_eu_code(std::optional<std::string>& value, TaxIdType& type, std::string_view text) {
        type = TaxIdType::VAT_EU;
        value = std::string(text) + value.value_or("");
    }
    // A stored value of at most two characters is taken as the bare code and kept as a prefix:
    // "DE" followed by "123" gives "DE123". Anything longer is replaced by the new text.
    static void set_vat_eu_number(std::optional<std::string>& value, TaxIdType& type, std::string_view text) {
        type = TaxIdType::VAT_EU;
        if (value && value->size() > 2) {
            value = std::string(text);
        } else {
            value = value.value_or("") + std::string(text);
        }
    }

    // Picks the destination by open section and innermost element name. The sections are tested
    // one after another, not as alternatives, and an error from a nested call is handed up
    // unchanged.
    util::Result<void> text(std::string_view value) {
        // Skipping the text in AdresKoresp keeps its AdresL1, AdresL2 and KodKraju from
        // overwriting the main address of the same party.
        if (depth == 0 || adres_koresp > 0) return {};
        // A view into the stack. It stays valid for this call because nothing below adds or
        // changes a stack entry.
        const std::string_view el = stack[depth - 1];

        if (in_header) {
            if (el == "SystemInfo") inv.system_info = std::string(value);
            else if (el == "KodFormularza") kod_formularza = std::string(value);
            else if (el == "WariantFormularza") wariant_formularza = std::string(value);
            else if (el == "DataWytworzeniaFa") inv.xml_creation_timestamp = std::string(value);
        }
        if (in_seller && !in_buyer) {
            auto& s = inv.seller;
            if (el == "NIP") {
                s.tax_id_value = std::string(value);
                s.tax_id_type = TaxIdType::NIP;
            } else if (el == "Nazwa") s.name = value;
            else if (el == "AdresL1") s.street = std::string(value);
            else if (el == "AdresL2") s.postal_code = std::string(value);
            else if (el == "KodKraju") s.country_code = value;
        }
        if (in_buyer) {
            auto& b = buyer;
            if (el == "NIP") {
                b.tax_id_value = std::string(value);
                b.tax_id_type = TaxIdType::NIP;
            } else if (el == "KodUE") set_vat_eu_code(b.tax_id_value, b.tax_id_type, value);
            else if (el == "NrVatUE") set_vat_eu_number(b.tax_id_value, b.tax_id_type, value);
            else if (el == "NrID") {
                b.tax_id_value = std::string(value);
                b.tax_id_type = TaxIdType::OTHER;
            } else if (el == "BrakID") {
                // An explicit statement that there is no identifier also removes one read earlier,
                // keeping type and value consistent.
                b.tax_id_type = TaxIdType::NONE;
                b.tax_id_value.reset();
            } else if (el == "Nazwa") b.name = value;
            else if (el == "AdresL1") b.street = std::string(value);
            else if (el == "AdresL2") b.postal_code = std::string(value);
            else if (el == "KodKraju") b.country_code = value;
            else if (el == "GV")
                b.is_gv = libxml::trim_xml_space(value) == "1";
            else if (el == "JST")
                b.is_jst = libxml::trim_xml_space(value) == "1";
            else if (el == "NrKlienta") inv.client_number = std::string(value);
        }
        // Matches the buyer's identifier handling, with IDWew in addition. NrKlienta is kept on
        // the subject here, whereas the buyer's is stored on the invoice itself.
        if (in_subject) {
            auto& p = subject;
            if (el == "NIP") {
                p.tax_id_value = std::string(value);
                p.tax_id_type = TaxIdType::NIP;
            } else if (el == "IDWew") {
                p.tax_id_value = std::string(value);
                p.tax_id_type = TaxIdType::IDWEW;
            } else if (el == "KodUE") set_vat_eu_code(p.tax_id_value, p.tax_id_type, value);
            else if (el == "NrVatUE") set_vat_eu_number(p.tax_id_value, p.tax_id_type, value);
            else if (el == "NrID") {
                p.tax_id_value = std::string(value);
                p.tax_id_type = TaxIdType::OTHER;
            } else if (el == "BrakID") {
                p.tax_id_type = TaxIdType::NONE;
                p.tax_id_value.reset();
            } else if (el == "Nazwa") p.name = value;
            else if (el == "AdresL1") p.street = std::string(value);
            else if (el == "AdresL2") p.postal_code = std::string(value);
            else if (el == "KodKraju") p.country_code = value;
            else if (el == "RolaInna") p.rola_inna = std::string(value);
            else if (el == "OpisRoli") p.opis_roli = std::string(value);
            else if (el == "Udzial") p.udzial = std::string(value);
            else if (el == "NrKlienta") p.nr_klienta = std::string(value);
            else if (el == "Rola") {
                if (auto rola = parse_rola(value)) {
                    p.rola = *rola;
                } else {
                    // An unreadable role costs a warning and not the import. Any role read earlier
                    // for this subject is cleared, so the bad value does not leave an old one
                    // behind.
                    xml_parser_logger()->warn("Podmiot3: nie udało się sparsować Rola '{}': {}", value, rola.error());
                    p.rola.reset();
                }
            }
        }
        // The body receives text only when no party or line is open, since names such as
        // KursWaluty occur in a line as well and mean a different field there.
        if (in_fa && !in_seller && !in_buyer && !in_subject && !in_line) {
            if (auto body = body_text(el, value); !body) return body;
        }
        if (in_line) return line_text(el, value);
        return {};
    }

    // Tests the open section first, and each section returns on its own, so an element it does not
    // know cannot fall through to the invoice fields below. DaneFaKorygowanej is the exception: it
    // has no branch of its own, and its fields are told apart by in_dane_kor further down.
    util::Result<void> body_text(std::string_view el, std::string_view value) {
        if (in_rozliczenie) {
            if (adjustment_kind && el == "Kwota") {
                auto amount = parse_field(value, "Rozliczenie/Kwota");
                if (!amount) return std::unexpected(amount.error());
                adjustment_amount = *amount;
            } else if (adjustment_kind && el == "Powod") {
                adjustment_reason = std::string(value);
            } else if (el == "DoZaplaty") {
                // An unreadable amount ends the parse, unlike an adjustment of zero, which
                // finish_adjustment merely skips.
                auto amount = parse_field(value, "Rozliczenie/DoZaplaty");
                if (!amount) return std::unexpected(amount.error());
                do_zaplaty = *amount;
                has_do_zaplaty = true;
            } else if (el == "DoRozliczenia") {
                auto amount = parse_field(value, "Rozliczenie/DoRozliczenia");
                if (!amount) return std::unexpected(amount.error());
                do_rozliczenia = *amount;
                has_do_rozliczenia = true;
            }
            return {};
        }
        if (in_adnotacje) {
            // These elements count as set for "1" alone, so "2" or any other text gives false.
            const bool one = libxml::trim_xml_space(value) == "1";
            if (el == "P_16") inv.is_cash_accounting = one;
            else if (el == "P_17") inv.is_self_billing = one;
            else if (el == "P_18") inv.is_reverse_charge = one;
            else if (el == "P_18A") inv.is_split_payment = one;
            else if (el == "P_19A" || el == "P_19B" || el == "P_19C") {
                inv.vat_exemption_reason_type = el == "P_19A" ? "statute" : el == "P_19B" ? "directive" : "other";
                inv.vat_exemption_reason = std::string(libxml::trim_xml_space(value));
            } else {
                // Stays null for elements that are no margin marker; they are then ignored without
                // a message. A known marker with a value other than "1" is logged and changes
                // nothing.
                const char* margin = el == "P_PMarzy_2"     ? "TRAVEL"
                                     : el == "P_PMarzy_3_1" ? "USED_GOODS"
                                     : el == "P_PMarzy_3_2" ? "ART"
                                     : el == "P_PMarzy_3_3" ? "COLLECTIBLES"
                                                            : nullptr;
                if (margin != nullptr) {
                    if (one) {
                        inv.margin_procedure_type = margin;
                    } else {
                        xml_parser_logger()->warn("Unexpected value for {}: '{}' (expected '1')", el,
                                                  libxml::trim_xml_space(value));
                    }
                }
            }
            return {};
        }
        if (in_platnosc) {
            const auto trimmed = libxml::trim_xml_space(value);
            if (el == "Termin") {
                // A Termin counts inside TerminPlatnosci only. When there are several, the last
                // one read stays.
                if (in_termin) inv.due_date = std::string(value);
            } else if (el == "Zaplacono") {
                // "2" is accepted silently and leaves is_paid as it is; other values do the same
                // but are logged.
                if (trimmed == "1") {
                    inv.is_paid = true;
                } else if (trimmed != "2") {
                    xml_parser_logger()->warn("Faktura {}: unexpected value for Zaplacono: '{}' (expected '1' or '2')",
                                              number_so_far(), trimmed);
                }
            } else if (el == "DataZaplaty") {
                inv.payment_date = std::string(value);
            } else if (el == "PlatnoscInna") {
                if (trimmed == "1") {
                    platnosc_inna = true;
                } else {
                    xml_parser_logger()->warn("Faktura {}: unexpected value for PlatnoscInna: '{}' (expected '1')",
                                              number_so_far(), trimmed);
                }
            } else if (el == "OpisPlatnosci") {
                inv.payment_description = std::string(value);
            } else if (el == "FormaPlatnosci") {
                // An unknown code still sets a method, "other", so finish does not go on to treat
                // the invoice as having none.
                if (auto method = db::payment_methods::method_from_fa3_code(value)) {
                    inv.payment_method = std::string(*method);
                } else {
                    inv.payment_method = "other";
                    xml_parser_logger()->warn("Nieznany kod FormaPlatnosci '{}', mapowanie na 'other'", trimmed);
                }
            } else if (in_rachunek) {
                if (el == "NrRB") {
                    if (trimmed.empty()) {
                        xml_parser_logger()->warn("Faktura {}: NrRB jest pusty, pomijam", number_so_far());
                    } else if (trimmed.size() >= 35) {
                        // An IBAN has at most 34 characters, and inner spaces count here: 28
                        // characters in groups of four take 34 and pass. A refused number leaves
                        // account_number empty, so close_account later drops the block unless
                        // another NrRB supplied one.
                        xml_parser_logger()->warn(
                            "Faktura {}: NrRB przekracza maksymalną długość IBAN ({} znaków), pomijam", number_so_far(),
                            trimmed.size());
                    } else {
                        account.account_number = trimmed;
                    }
                } else if (el == "SWIFT") {
                    if (!trimmed.empty()) account.swift = std::string(trimmed);
                } else if (el == "NazwaBanku") {
                    if (!trimmed.empty()) account.bank_name = std::string(trimmed);
                } else if (el == "OpisRachunku") {
                    if (!trimmed.empty()) account.opis_rachunku = std::string(trimmed);
                } else if (el == "RachunekWlasnyBanku") {
                    xml_parser_logger()->info(
                        "Faktura {}: RachunekWlasnyBanku obecny ({}); pomijam (banki/SKOK poza zakresem)",
                        number_so_far(), trimmed);
                }
            }
            return {};
        }
        if (in_zamowienia) {
            if (el == "NrZamowienia") inv.order_number = std::string(value);
            else if (el == "DataZamowienia") inv.order_date = std::string(value);
            return {};
        }
        if (in_dodatkowy_opis) {
            if (el == "Klucz") {
                pending_key = std::string(value);
            } else if (el == "Wartosc") {
                // Klucz has to come before its Wartosc. A value without a key is dropped, and
                // after one pair is stored a second value needs a new key.
                if (pending_key) inv.additional_descriptions.emplace_back(std::move(*pending_key), std::string(value));
                pending_key.reset();
            }
            return {};
        }
        // Both KursUmowny and Waluta/KursWaluty write exchange_rate, so if both hold a positive
        // rate the one read later stays.
        if (in_kurs_umowny) return rate(value, RateKind::kurs_umowny, inv.exchange_rate);
        if (in_waluta) {
            if (el == "KursWaluty") return rate(value, RateKind::kurs_waluty, inv.exchange_rate);
            return {};
        }
        // The invoice fields.
        if (el == "P_1") inv.issue_date = value;
        else if (el == "P_2") inv.invoice_number = value;
        else if (el == "P_6") inv.sale_date = std::string(value);
        else if (el == "P_1M") inv.issue_place = std::string(value);
        else if (el == "P_6_Od") inv.period_start = std::string(value);
        else if (el == "P_6_Do") inv.period_end = std::string(value);
        else if (el == "KodWaluty") inv.currency_code = value;
        else if (el == "RodzajFaktury") rodzaj = std::string(value);
        else if (el == "P_15") {
            // A total that cannot be read fails the import instead of leaving 0 in its place.
            auto total = parse_field(value, "P_15 (brutto)");
            if (!total) return std::unexpected(total.error());
            inv.gross_total = *total;
        } else if (el == "TypKorekty" || el == "PrzyczynaKorekty" || el == "OkresFaKorygowanej") {
            // The three fields describe the correction as a whole, so the same names inside
            // DaneFaKorygowanej are ignored.
            if (!in_dane_kor) {
                auto& field = el == "TypKorekty"         ? inv.correction_type
                              : el == "PrzyczynaKorekty" ? inv.correction_reason
                                                         : inv.correction_period;
                field = std::string(value);
            }
        } else if (el == "NrFaKorygowanej" || el == "NrKSeFFaKorygowanej" || el == "DataWystFaKorygowanej") {
            // The reverse of the test above: these name one corrected invoice and are meaningless
            // without an open DaneFaKorygowanej.
            if (in_dane_kor) {
                auto& field = el == "NrFaKorygowanej"       ? correction.invoice_number
                              : el == "NrKSeFFaKorygowanej" ? correction.ksef_number
                                                            : correction.issue_date;
                field = std::string(value);
            }
        } else if (el.size() >= 5 && (el.starts_with("P_13_") || el.starts_with("P_14_"))) {
            auto amount = parse_field(value, el);
            if (!amount) return std::unexpected(amount.error());
            // A repeated field overwrites the earlier amount and is not added to it. Looking it up
            // first means a key string is built just for a new name.
            if (auto it = vat_fields.find(el); it != vat_fields.end()) {
                it->second = *amount;
            } else {
                vat_fields.emplace(std::string(el), *amount);
            }
        }
        return {};
    }

    // Fills the current line, which end() completes and stores. Unknown elements are ignored,
    // while an unreadable number or VAT rate fails the whole document.
    util::Result<void> line_text(std::string_view el, std::string_view value) {
        // Writes the target only after a successful read; the label is what the user sees in the
        // error.
        auto number = [&](std::string_view label, double& target) -> util::Result<void> {
            auto parsed = parse_field(value, label);
            if (!parsed) return std::unexpected(parsed.error());
            target = *parsed;
            return {};
        };
        if (el == "NrWierszaFa") {
            auto parsed = parse_line_number(value);
            if (!parsed) return std::unexpected(parsed.error());
            line.line_number = *parsed;
        } else if (el == "P_7") {
            line.name = value;
        } else if (el == "P_8A") {
            line.unit = std::string(value);
        } else if (el == "P_8B") {
            // Raised before the value is read. That is harmless on failure, because the error
            // abandons the line along with the document.
            line.has_quantity = true;
            return number("P_8B (ilość)", line.quantity);
        } else if (el == "P_9A") {
            had_p9a = true;
            line.has_unit_net_price = true;
            return number("P_9A (cena netto)", line.unit_net_price);
        } else if (el == "P_9B") {
            return number("P_9B (cena brutto)", line.unit_gross_price);
        } else if (el == "P_10") {
            // Read through a local first, so discount_amount stays unset unless a valid P_10 was
            // present.
            double amount = 0;
            if (auto ok = number("P_10 (rabat)", amount); !ok) return ok;
            line.discount_amount = amount;
        } else if (el == "P_11") {
            had_p11 = true;
            line.has_net_amount = true;
            return number("P_11 (netto)", line.net_amount);
        } else if (el == "P_11A") {
            return number("P_11A (brutto)", line.declared_gross_amount);
        } else if (el == "P_12") {
            const auto code = libxml::trim_xml_space(value);
            if (!is_valid_p12(code)) return std::unexpected(fmt::format("Nieznana stawka VAT P_12 '{}'", code));
            line.vat_rate = code;
        } else if (el == "PKWiU") {
            line.pkwiu = std::string(value);
        } else if (el == "GTU") {
            line.gtu_code = std::string(value);
        } else if (el == "CN") {
            line.cn_code = std::string(value);
        } else if (el == "StanPrzed") {
            // A wrong value is merely logged. The line number in the message is the one read so
            // far, so it depends on NrWierszaFa coming first.
            const auto trimmed = libxml::trim_xml_space(value);
            if (trimmed == "1") {
                line.is_before_correction = true;
            } else {
                xml_parser_logger()->warn(
                    "Unexpected StanPrzed value '{}' in line {} — treating as not-before-correction", trimmed,
                    line.line_number);
            }
        } else if (el == "KursWaluty") {
            // The first positive rate among the lines serves for the whole invoice. With 0, 4.30
            // and 4.50 on three lines, the zero is logged, 4.30 is stored, and 4.50 is not even
            // parsed.
            if (!inv.vat_exchange_rate) return rate(value, RateKind::line_kurs_waluty, inv.vat_exchange_rate);
        }
        return {};
    }

    // Runs once, after the last element. The form type and variant are checked before the content,
    // so a document of another kind is reported as such and not as an invoice with a missing
    // number.
    util::Result<ParsedInvoice> finish(std::string_view xml) {
        if (!kod_formularza) {
            return std::unexpected(
                std::string("Brak elementu KodFormularza w nagłówku XML — nie można potwierdzić typu dokumentu."));
        }
        if (*kod_formularza != "FA") {
            return std::unexpected(fmt::format(
                "Nieobsługiwany KodFormularza: '{}' (obsługiwany: 'FA'). Dokument nie jest fakturą FA(3).",
                *kod_formularza));
        }
        if (!wariant_formularza) {
            return std::unexpected(std::string(
                "Brak elementu WariantFormularza w nagłówku XML — nie można potwierdzić wersji schematu."));
        }
        if (*wariant_formularza != "3") {
            return std::unexpected(fmt::format(
                "Nieobsługiwana wersja schematu FA: WariantFormularza='{}' (obsługiwana: '3'). Faktura wymaga "
                "aktualizacji parsera.",
                *wariant_formularza));
        }
        if (inv.invoice_number.empty()) return std::unexpected(std::string("XML nie zawiera numeru faktury (P_2)"));
        if (inv.issue_date.empty()) return std::unexpected(std::string("XML nie zawiera daty wystawienia (P_1)"));
        if (inv.seller.name.empty()) {
            return std::unexpected(std::string("XML nie zawiera nazwy sprzedawcy (Podmiot1/Nazwa)"));
        }
        // The other parties have their address lines split when their elements close; the seller,
        // written straight into inv, gets it here.
        parse_address_lines(inv.seller);

        inv.vat_summary = build_vat_summary(vat_fields);
        // Rebuilds the summary from the lines if no VAT rows resulted and the total is positive. A
        // zero or negative total leaves the summary empty without a warning.
        if (inv.vat_summary.empty() && inv.gross_total > 0) {
            inv.vat_summary = build_vat_summary_from_line_items(inv.line_items);
            if (!inv.vat_summary.empty()) {
                xml_parser_logger()->warn(
                    "Faktura {}: brak podsumowania VAT (P_13_X) — zrekonstruowano podsumowanie z pozycji FaWiersz ({} "
                    "{})",
                    inv.invoice_number, inv.vat_summary.size(),
                    inv.vat_summary.size() == 1 ? "stawka" : "stawki/stawek");
            } else {
                xml_parser_logger()->warn(
                    "Faktura {}: brak podsumowania VAT (P_13_X) i brak pozycji do rekonstrukcji — zapisuję z zerowym "
                    "netto/VAT (P_15 = {})",
                    inv.invoice_number, inv.gross_total);
            }
        }
        double net = 0;
        double vat = 0;
        for (const auto& row : inv.vat_summary) {
            net += row.net_amount;
            vat += row.vat_amount;
        }
        // Rows are summed first and rounded once. A gap above 0.02 is logged and nothing is
        // corrected: 123.00 against 122.99 passes, against 122.97 it is reported. gross_total
        // stays as declared, while net_total and vat_total come from the rows.
        const double computed = util::round_money(net + vat);
        if (std::abs(inv.gross_total - computed) > 0.02) {
            xml_parser_logger()->warn("P_15 gross_total ({}) differs from computed net+vat ({}) by {:.2f}",
                                      inv.gross_total, computed, std::abs(inv.gross_total - computed));
        }
        inv.net_total = util::round_money(net);
        inv.vat_total = util::round_money(vat);

        // PlatnoscInna is a fallback: a method from FormaPlatnosci wins, even if that was "other".
        // Without a description the result is "other".
        if (platnosc_inna && !inv.payment_method) {
            inv.payment_method = inv.payment_description &&
                                         db::payment_methods::is_compensation_description(*inv.payment_description)
                                     ? "compensation"
                                     : "other";
        }
        // Has to follow the whole pass, as the adjustments, both declared amounts and the gross
        // total may appear in any order.
        inv.amount_due = parsed_amount_due(inv.payment_adjustments, has_do_zaplaty, do_zaplaty, has_do_rozliczenia,
                                           do_rozliczenia, inv.invoice_number, inv.gross_total);
        // Placed after the totals and the amount due are set, so that the derived values are in
        // the invoice when it is checked.
        if (auto in_range = check_parsed_amounts(inv); !in_range) return std::unexpected(in_range.error());
        // An absent RodzajFaktury is treated as "VAT"; one that is present but not recognised
        // fails the parse.
        auto type = rodzaj_to_internal_type(rodzaj.value_or("VAT"));
        if (!type) return std::unexpected(type.error());
        inv.invoice_type = *type;
        // Copies the source text, so the invoice does not depend on the caller's buffer.
        inv.xml_content = std::string(xml);
        // inv is a member and not a local, so without std::move it would be copied, including the
        // XML text.
        return std::move(inv);
    }
};

}  // namespace

// Drives the Parser until the end of the document or the first error, whether from the reader or
// from a field. Elements are matched by local name, so a namespace prefix makes no difference.
util::Result<ParsedInvoice> parse_fa3_xml(std::string_view xml) {
    auto reader = libxml::TextReader::open(xml);
    if (!reader) return std::unexpected(reader.error());
    Parser parser;
    // A starting capacity, not a limit: deeper nesting makes the vector grow.
    parser.stack.reserve(16);
    while (true) {
        auto event = reader->read_event();
        if (!event) return std::unexpected(event.error());
        switch (event->kind) {
            case libxml::EventKind::start_element:
                parser.start(libxml::local_name_view(event->value));
                break;
            case libxml::EventKind::end_element:
                parser.end(libxml::local_name_view(event->value));
                break;
            case libxml::EventKind::text:
                if (auto done = parser.text(event->value); !done) return std::unexpected(done.error());
                break;
            case libxml::EventKind::end_of_document:
                // The only successful way out of the loop.
                return parser.finish(xml);
            default: break;
        }
    }
}

}  // namespace fakton::invoice_xml
