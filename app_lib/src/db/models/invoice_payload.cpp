/*
 * Checks an invoice payload by separate sets of rules and converts parts of it into a contractor
 * snapshot and a deposit charge. Reading from JSON fills the record and then brings the
 * contractor's tax id type to its listed spelling. The validators change nothing and stop at the
 * first broken rule, returning a Polish message meant for the user; they share no state beyond the
 * payload. Preparing the line deposits is different, as it can clear fields of the payload, so it
 * needs a payload the caller may modify.
 */
#include "db/models/invoice_payload.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "db/models/line_deposits.hpp"
#include "db/payment_adjustments.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"

namespace fakton::db::models {

namespace {

constexpr std::string_view kLogTarget = "app_lib::db::models";

// Compared as whole texts, with case and blanks counting: "gtu_01" or "GTU_1" is refused.
constexpr std::array<std::string_view, 13> kGtuCodes{
    "GTU_01", "GTU_02", "GTU_03", "GTU_04", "GTU_05", "GTU_06", "GTU_07",
    "GTU_08", "GTU_09", "GTU_10", "GTU_11", "GTU_12", "GTU_13",
};

constexpr std::array<std::string_view, 4> kMarginProcedures{"ART", "TRAVEL", "USED_GOODS", "COLLECTIBLES"};

// The size is deduced, so code lists of different lengths share this one search.
template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& codes) {
    return std::find(codes.begin(), codes.end(), text) != codes.end();
}

// Absent text and text of nothing but blanks are the same to the rules that use this.
bool is_blank(const std::optional<std::string>& text) { return !text || util::text_util::is_blank(*text); }

// The exact opposite of is_blank.
bool present_not_blank(const std::optional<std::string>& text) { return text && !util::text_util::is_blank(*text); }

// Trimmed, or absent when blank.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = util::text_util::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    // The view points into the caller's text, so the result is given a copy of its own.
    return std::string(trimmed);
}

// The fallback replaces blank text as well as absent text: a country of "  " becomes "PL" when
// that is the fallback.
std::string trimmed_or(const std::optional<std::string>& text, std::string_view fallback) {
    return trimmed_or_none(text).value_or(std::string(fallback));
}

// The rate messages also pass NaN and infinities through here, since those fail the same check as
// zero and negative rates.
std::string plain(double value) { return db::payment_adjustments::format_amount_plain(value); }

util::Result<void> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

// Decides two things below: which correction rules apply, and whether per-unit deposits are
// dropped.
bool is_correcting(records::InvoiceType type) {
    return type == records::InvoiceType::VAT_CORRECTING || type == records::InvoiceType::ADVANCE_CORRECTING ||
           type == records::InvoiceType::SETTLEMENT_CORRECTING;
}

// A procedure is enough by itself, whatever the type; an empty one does not count.
// validate_annotations is stricter and goes by the type alone.
bool is_margin(records::InvoiceType type, const std::optional<std::string>& procedure) {
    return type == records::InvoiceType::MARGIN || (procedure && !procedure->empty());
}
}  // namespace fakton::db::models

// ---------------------------------------------------------------- JSON

namespace fakton::records {

// Reads the record through its field table like a plain record, with one step added after a
// successful read. That step is the reason for a codec of its own.
bool JsonCodec<db::models::CreateInvoicePayload>::read(db::models::CreateInvoicePayload& out, const JsonNode& node,
                                                       JsonReadContext& ctx) {
    using Spec = std::remove_cvref_t<decltype(db::models::CreateInvoicePayload::json_spec())>;
    const Spec& spec = db::models::CreateInvoicePayload::json_spec();
    // The generic reader works on untyped pointers, so each callback casts back to the real types.
    // The casts hold only because the spec and the record passed along with these callbacks are of
    // exactly those types. The plus sign turns each captureless lambda into a plain function
    // pointer.
    const RecordOps ops{
        &spec,
        +[](const void* s, const FieldLeaf& leaf, void* record, const JsonNode& value, JsonReadContext& c) {
            return static_cast<const Spec*>(s)->read_leaf(leaf, *static_cast<db::models::CreateInvoicePayload*>(record),
                                                          value, c);
        },
        +[](const void* s, const FieldLeaf& leaf, void* record) {
            static_cast<const Spec*>(s)->settle_leaf(leaf, *static_cast<db::models::CreateInvoicePayload*>(record));
        },
    };
    // A failed read leaves before the tax id type is touched.
    if (!read_record(spec.shape(), ops, &out, node, ctx)) return false;
    db::models::canonicalize_contractor_tax_id_type(out.contractor_tax_id_type);
    return true;
}

}  // namespace fakton::records

namespace fakton::db::models {

// Rewrites the text only when it matches a listed code in all but case. If "NIP" is listed, " nip
// " becomes "NIP", while " NIP " stays as typed. Text that matches no code is kept and is not
// reported as an error.
void canonicalize_contractor_tax_id_type(std::optional<std::string>& tax_id_type) {
    if (!tax_id_type) return;
    const std::string_view trimmed = util::text_util::trim(*tax_id_type);
    for (std::string_view code : kContractorTaxIdTypes) {
        // The exact code, blanks and all, is left to the snapshot's own trimming.
        if (trimmed == code) return;
        if (util::text_util::equals_ignore_ascii_case(trimmed, code)) {
            *tax_id_type = std::string(code);
            // The assignment has replaced the text that trimmed looks into, so the loop must not
            // go on to compare it again.
            return;
        }
    }
}

std::string write_payload_json(const CreateInvoicePayload& payload) { return records::write_json_compact(payload); }

const records::RecordShape& create_invoice_payload_shape() { return CreateInvoicePayload::json_spec().shape(); }

const records::RecordShape& create_invoice_line_payload_shape() {
    return CreateInvoiceLinePayload::json_spec().shape();
}

// Only checks: the canonical form is dropped and the caller keeps its text as typed. The field
// name follows the word "format" in the message, so it must be a Polish phrase in the genitive,
// such as "daty zapłaty".
util::Result<void> validate_date(std::string_view text, std::string_view field) {
    if (canonical_date(text)) return {};
    return fail("Nieprawidłowy format " + std::string(field) + ": oczekiwano RRRR-MM-DD, otrzymano '" +
                std::string(text) + "'");
}

// ---------------------------------------------------------------- rule sets

constexpr std::size_t kExemptionBasisLimit = 256;
constexpr std::array<std::string_view, 3> kExemptionBasisTypes = {"statute", "directive", "other"};

// Lines are counted from 1 in the messages, to match what the user sees. Each optional value is
// checked only when present, so a line without deposit, code or exemption passes.
util::Result<void> CreateInvoicePayload::validate_line_items() const {
    for (std::size_t i = 0; i < line_items.size(); ++i) {
        const CreateInvoiceLinePayload& line = line_items[i];
        const std::string position = std::to_string(i + 1);
        if (line.deposit_per_unit) {
            if (auto ok =
                    db::payment_adjustments::validate_deposit_per_unit("Pozycja " + position, line.deposit_per_unit);
                !ok)
                return ok;
        }
        if (line.gtu_code && !is_one_of(*line.gtu_code, kGtuCodes))
            return fail("Nieprawidłowy kod GTU w pozycji " + position + ": " + *line.gtu_code);
        // The basis type names the provision the exemption rests on (P_19A, P_19B or P_19C).
        if (line.vat_exemption_reason_type && !is_one_of(*line.vat_exemption_reason_type, kExemptionBasisTypes))
            return fail("Nieprawidłowy typ podstawy zwolnienia z VAT w pozycji " + position + ": \"" +
                        *line.vat_exemption_reason_type +
                        "\". Dozwolone: statute (przepis ustawy), directive (przepis dyrektywy), other (inna "
                        "podstawa).");
        // The basis goes into one FA(3) field of at most 256 characters; it cannot be split.
        if (line.vat_exemption_reason) {
            // Characters are counted and not bytes, because a Polish letter takes two bytes in
            // UTF-8: 200 such letters are 400 bytes and still fit. Blanks at the ends do not
            // count. Exactly 256 characters pass and 257 fail.
            const std::size_t chars = util::text_util::char_count(util::text_util::trim(*line.vat_exemption_reason));
            if (chars > kExemptionBasisLimit)
                return fail("Podstawa zwolnienia z VAT w pozycji " + position + " ma " + std::to_string(chars) +
                            " znaków, a FA(3) przyjmuje najwyżej 256. Skróć ją i spróbuj ponownie.");
        }
    }
    return {};
}

// Runs from rules that hold for every type to those of one type: excluded flags first, then
// margin, then corrections. A correcting type returns from inside its own branch, so the checks
// after it see only other types.
util::Result<void> CreateInvoicePayload::validate_annotations() const {
    if (is_self_billing && is_reverse_charge)
        return fail("Samofakturowanie i odwrotne obciążenie nie mogą być zaznaczone jednocześnie");

    // An absent type compares unequal, so a payload without a type is held to the rules for
    // non-margin invoices.
    const bool margin = invoice_type == records::InvoiceType::MARGIN;
    if (margin && !margin_procedure_type) return fail("Faktura marżowa wymaga wskazania procedury marży");
    if (!margin && margin_procedure_type) return fail("Procedura marży może być ustawiona tylko dla faktur marżowych");
    // The procedure can be dereferenced here because a margin invoice without one has already been
    // refused.
    if (margin && !is_one_of(*margin_procedure_type, kMarginProcedures))
        return fail("Nieprawidłowy typ procedury marży: " + *margin_procedure_type);

    if (invoice_type && is_correcting(*invoice_type)) {
        if (is_blank(correction_reason)) return fail("Faktura korygująca wymaga podania przyczyny korekty");
        if (!correction_type || (*correction_type != "1" && *correction_type != "2" && *correction_type != "3"))
            return fail("Faktura korygująca wymaga wskazania typu korekty (1, 2 lub 3)");
        // A received correction may name what it corrects either way, or not at all.
        if (direction == records::Direction::received) return validate_corrected_invoice_refs();
        // From here on the correction is not a received one. It must point at stored invoices,
        // while free-text references are kept for received corrections.
        if (!holds_entries(original_invoice_ids))
            return fail("Faktura korygująca wymaga wskazania przynajmniej jednej faktury korygowanej");
        if (holds_entries(corrected_invoice_refs))
            return fail("Wystawiana korekta wskazuje fakturę korygowaną z listy, nie wpisem spoza aplikacji");
        return validate_corrected_invoice_refs();
    }

    // Presence alone counts here, so even an empty reason is refused on an ordinary invoice. In
    // the correcting branch a blank reason is treated as missing instead.
    if (correction_reason || correction_type || correction_period || holds_entries(corrected_invoice_refs) ||
        holds_entries(original_invoice_ids))
        return fail("Pola korekty mogą być ustawione tylko dla faktur korygujących");
    for (const CreateInvoiceLinePayload& line : line_items) {
        // An unset mark means the line is not a before-correction line.
        if (line.is_before_correction.value_or(false))
            return fail("Pozycje „przed korektą\" (StanPrzed) są dozwolone tylko na fakturach korygujących");
    }
    return {};
}

// An absent or empty list passes. Otherwise each entry needs a number and a valid date, and no two
// may share both. "FV/1" and " FV/1 " of the same day clash, because numbers are compared trimmed;
// the same number on another day is accepted.
util::Result<void> CreateInvoicePayload::validate_corrected_invoice_refs() const {
    if (!holds_entries(corrected_invoice_refs)) return {};
    // Numbers are kept as views into the payload, which does not change during the loop. Dates are
    // owned, since the canonical form is made anew for each entry.
    std::vector<std::pair<std::string_view, std::string>> seen;
    std::size_t position = 0;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): holds_entries checked both levels
    for (const CorrectedInvoiceRefPayload& ref : **corrected_invoice_refs) {
        // Raised before any check, so the first entry is reported as 1. The position serves the
        // message for a missing number, where there is no number to name the entry by.
        ++position;
        const std::string_view number = util::text_util::trim(ref.invoice_number);
        if (number.empty())
            return fail("Faktura korygowana spoza aplikacji (wpis " + std::to_string(position) + ") wymaga numeru");
        std::optional<std::string> date = ref.issue_date_canonical();
        if (!date)
            return fail("Faktura korygowana spoza aplikacji " + std::string(number) +
                        " wymaga daty wystawienia w formacie RRRR-MM-DD");
        for (const auto& [seen_number, seen_date] : seen) {
            if (seen_number == number && seen_date == *date)
                return fail("Faktura korygowana " + std::string(number) + " z " + *date + " jest wpisana dwa razy");
        }
        // The date is moved away only after the duplicate search has finished with it.
        seen.emplace_back(number, std::move(*date));
    }
    return {};
}

// Naming no contractor at all is accepted. What is refused is a mixture: saving one already picked
// from the list, saving without a name, or typing details without a name.
util::Result<void> CreateInvoicePayload::validate_contractor_fields() const {
    // The same test on the name decides whether to_contractor_snapshot returns a snapshot.
    const bool has_snapshot = present_not_blank(contractor_name);
    if (save_contractor && contractor_id) return fail("Nie można zapisać kontrahenta gdy jest wybrany z listy");
    if (save_contractor && !has_snapshot) return fail("Zaznaczono zapis kontrahenta, ale brak danych (wymagana nazwa)");
    // A picked contractor or a name ends the checks, so the other typed fields are looked at only
    // when both are missing.
    if (contractor_id || has_snapshot) return {};
    // Kind, country and the two flags carry defaults of their own and do not count as data.
    for (const auto* typed : {&contractor_nip, &contractor_tax_id_value, &contractor_short_name, &contractor_street,
                              &contractor_building_number, &contractor_apartment_number, &contractor_postal_code,
                              &contractor_city, &contractor_address_line1, &contractor_address_line2}) {
        if (present_not_blank(*typed))
            return fail("Podano dane kontrahenta bez nazwy. Uzupełnij nazwę albo wyczyść pozostałe pola kontrahenta.");
    }
    return {};
}

util::Result<void> CreateInvoicePayload::validate_exchange_rate_fields() const {
    // A missing currency means PLN. The comparison is exact, so "pln" is treated as a foreign
    // currency and requires a rate.
    const bool pln = !currency_code || *currency_code == "PLN";
    if (!exchange_rate_info) {
        if (!pln) return fail("Faktura walutowa wymaga podania kursu wymiany i daty kursu");
    } else if (pln) {
        return fail("Faktura w PLN nie powinna zawierać kursu wymiany");
    } else {
        const double rate = exchange_rate_info->rate;
        // NaN is not less than or equal to zero, so without the finiteness test it would pass as a
        // rate.
        if (!std::isfinite(rate) || rate <= 0.0) return fail("Nieprawidłowa wartość kursu wymiany: " + plain(rate));
        if (exchange_rate_info->date.empty()) return fail("Data kursu wymiany jest wymagana");
        // Stored and written to the document as it is: only the canonical form of a real day.
        if (canonical_date(exchange_rate_info->date) != exchange_rate_info->date)
            return fail("Nieprawidłowa data kursu wymiany: oczekiwano RRRR-MM-DD (istniejący dzień), otrzymano '" +
                        exchange_rate_info->date + "'");
    }
    // Stands outside the branches above because this rate is optional in a foreign currency too.
    // The value is tested before the currency, so a rate of -1 on a PLN invoice is reported as a
    // bad value.
    if (vat_exchange_rate) {
        const double rate = *vat_exchange_rate;
        if (!std::isfinite(rate) || rate <= 0.0) return fail("Nieprawidłowa wartość kursu VAT: " + plain(rate));
        if (pln) return fail("Faktura w PLN nie powinna zawierać kursu VAT");
    }
    return {};
}

// The issue date is required. The others may be absent, but one that is present must be valid, so
// an empty string is checked like any other text.
util::Result<void> CreateInvoicePayload::validate_dates() const {
    if (auto ok = validate_date(issue_date, kIssueDateField); !ok) return ok;
    // Pointers avoid copying the optionals. That gives the loop two levels: one dereference
    // reaches the optional, the second its text.
    const std::pair<const std::optional<std::string>*, std::string_view> optional_dates[] = {
        {&sale_date, kSaleDateField},   {&period_start, "początku okresu"}, {&period_end, "końca okresu"},
        {&due_date, kDueDateField},     {&payment_date, "daty zapłaty"},
    };
    for (const auto& [date, field] : optional_dates) {
        if (*date) {
            if (auto ok = validate_date(**date, field); !ok) return ok;
        }
    }
    return {};
}

// ---------------------------------------------------------------- conversions

std::optional<ContractorSnapshot> CreateInvoicePayload::to_contractor_snapshot() const {
    // Without a name there is no snapshot, whatever else was typed.
    std::optional<std::string> name = trimmed_or_none(contractor_name);
    if (!name) return std::nullopt;
    // Blank fields become absent, so "" and "  " are stored alike. The kind and the country are
    // never absent: they fall back to "NIP" and "PL".
    ContractorSnapshot snapshot{
        .name = std::move(*name),
        .short_name = trimmed_or_none(contractor_short_name),
        .nip = trimmed_or_none(contractor_nip),
        .tax_id_type = trimmed_or(contractor_tax_id_type, "NIP"),
        .tax_id_value = trimmed_or_none(contractor_tax_id_value),
        .street = trimmed_or_none(contractor_street),
        .building_number = trimmed_or_none(contractor_building_number),
        .apartment_number = trimmed_or_none(contractor_apartment_number),
        .postal_code = trimmed_or_none(contractor_postal_code),
        .city = trimmed_or_none(contractor_city),
        .country_code = trimmed_or(contractor_country_code, "PL"),
        .is_jst = contractor_is_jst.value_or(false),
        .is_gv = contractor_is_gv.value_or(false),
        .address_line1 = trimmed_or_none(contractor_address_line1),
        .address_line2 = trimmed_or_none(contractor_address_line2),
    };
    // Runs last, on the filled and trimmed record.
    snapshot.normalize();
    return snapshot;
}

// Gives the charge for the deposits of all counted lines, or nothing. On a correction it removes
// the per-unit deposits from the payload itself, so later steps that read these lines find none.
std::optional<PaymentAdjustment> CreateInvoicePayload::prepare_line_deposits() {
    if (invoice_type && is_correcting(*invoice_type)) {
        std::size_t cleared = 0;
        for (CreateInvoiceLinePayload& line : line_items) {
            if (line.deposit_per_unit) ++cleared;
            line.deposit_per_unit.reset();
        }
        // Logged only when a deposit was really dropped, so ordinary corrections leave no entry.
        if (cleared > 0)
            util::log::get(kLogTarget)
                ->info(
                    "Korekta: pominięto kaucję za sztukę w {} pozycjach (design D9, zwrot opakowań to ręczne "
                    "odliczenie)",
                    cleared);
        return std::nullopt;
    }
    std::vector<LineDeposit> deposits;
    for (const CreateInvoiceLinePayload& line : line_items) {
        // A before-correction line repeats an earlier state, and its deposit must not be charged.
        if (line.is_before_correction.value_or(false)) continue;
        // Presence decides and not the amount, so a deposit of 0 is collected as well. Ten units
        // at 0.50 are passed on as the pair 0.50 and 10; the sum is left to the call below.
        if (const auto& deposit = line.deposit_per_unit) deposits.push_back({*deposit, line.quantity});
    }
    // Also called with an empty list, so that function alone decides what an invoice without
    // deposits yields.
    return line_deposits_charge_of(deposits);
}

}  // namespace fakton::db::models
