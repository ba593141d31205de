/*
 * Checks the charges and deductions entered for an invoice and works out the amount due from them.
 * prepare_input first drops entries that are not manual, then runs validate, and finally reserves
 * one charge place when an automatic charge is announced. validate applies check_entry to each
 * entry before it counts the kinds, so a bad entry is reported ahead of an exceeded limit. Nothing
 * here keeps state, and refusals come back as Polish sentences in the Result.
 */
#include "payment_file/adjustments.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "payment_adjustments.hpp"
#include "text_util.hpp"
#include "util/log.hpp"
#include "util/money.hpp"

namespace fakton::payment_file {

namespace {

using db::PaymentAdjustmentKind;
using db::PaymentAdjustmentOrigin;
using db::models::PaymentAdjustment;

constexpr std::string_view kLogTarget = "app_lib::payment_adjustments";

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the limit is in
// characters: "żó" has four bytes but counts as 2.
std::size_t utf8_chars(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

std::string limit_sentence(std::string_view kinds) {
    return "Faktura może mieć najwyżej " + std::to_string(kMaxAdjustmentsPerKind) + " " + std::string(kinds) +
           " (limit FA(3)).";
}

Result<void> check_entry(const PaymentAdjustment& adjustment, std::size_t position) {
    const std::string prefix = "Pozycja rozliczenia " + std::to_string(position) + ": ";
    const double amount = adjustment.amount;
    const std::string shown = payment_adjustments::format_amount_plain(amount);
    // NaN compares false with everything, so `amount <= 0.0` alone would let it through; isfinite
    // stops it along with the infinities.
    if (!std::isfinite(amount) || amount <= 0.0)
        return std::unexpected(prefix + "kwota musi być większa od zera (jest " + shown + ").");
    // The tolerance absorbs binary rounding: 0.29 * 100 is slightly below 29 and passes, while
    // 0.295 gives about 29.5, half a unit from a whole number, and is refused.
    const double hundredfold = amount * 100.0;
    if (std::fabs(hundredfold - std::round(hundredfold)) > 0.000001)
        return std::unexpected(prefix + "kwota może mieć najwyżej dwa miejsca po przecinku (jest " + shown + ").");
    // The trimmed view serves the checks only. The entry is const here, so its reason keeps any
    // outer blanks.
    const std::string_view reason = text_util::trim(adjustment.reason);
    if (reason.empty()) return std::unexpected(prefix + "podaj powód.");
    if (utf8_chars(reason) > kMaxReasonChars)
        return std::unexpected(prefix + "powód może mieć najwyżej " + std::to_string(kMaxReasonChars) + " znaków.");
    if (reason.find_first_of("\r\n") != std::string_view::npos)
        return std::unexpected(prefix + "powód musi mieścić się w jednej linii.");
    return {};
}

std::size_t count_kind(std::span<const PaymentAdjustment> adjustments, PaymentAdjustmentKind kind) {
    std::size_t count = 0;
    for (const auto& adjustment : adjustments)
        if (adjustment.kind == kind) ++count;
    return count;
}

}  // namespace

// Positions in messages start at 1. Each kind has its own limit, so 100 charges together with 100
// deductions pass, while 101 charges fail whatever the deductions are.
Result<void> validate(std::span<const PaymentAdjustment> adjustments) {
    for (std::size_t i = 0; i < adjustments.size(); ++i) {
        if (auto ok = check_entry(adjustments[i], i + 1); !ok) return ok;
    }
    if (count_kind(adjustments, PaymentAdjustmentKind::charge) > kMaxAdjustmentsPerKind)
        return std::unexpected(limit_sentence("obciążeń"));
    if (count_kind(adjustments, PaymentAdjustmentKind::deduction) > kMaxAdjustmentsPerKind)
        return std::unexpected(limit_sentence("odliczeń"));
    return {};
}

Result<std::vector<PaymentAdjustment>> prepare_input(std::vector<PaymentAdjustment> adjustments,
                                                     std::optional<std::string_view> automatic_charge_reason) {
    const auto before = adjustments.size();
    // Dropping comes before validation, so a faulty non-manual entry cannot refuse the request,
    // and the positions in messages count the remaining entries only.
    std::erase_if(adjustments, [](const PaymentAdjustment& a) { return a.origin != PaymentAdjustmentOrigin::manual; });
    if (const auto dropped = before - adjustments.size(); dropped > 0)
        log::get(kLogTarget)->warn("Pominięto {} pozycji rozliczenia spoza `manual` z payloadu", dropped);
    if (auto ok = validate(adjustments); !ok) return std::unexpected(std::move(ok.error()));
    // validate has already accepted up to 100 charges; with an automatic one to come, 99 is the
    // most that fits, hence `>=` here against `>` there.
    if (automatic_charge_reason && count_kind(adjustments, PaymentAdjustmentKind::charge) >= kMaxAdjustmentsPerKind)
        return std::unexpected("Faktura może mieć najwyżej " + std::to_string(kMaxAdjustmentsPerKind) +
                               " obciążeń (limit FA(3)), łącznie z automatyczną pozycją \"" +
                               std::string(*automatic_charge_reason) + "\".");
    return adjustments;
}

std::optional<PaymentAdjustment> line_deposits_charge(std::span<const db::models::LineDeposit> lines) {
    return db::models::line_deposits_charge_of(lines);
}

std::optional<double> amount_due(std::span<const PaymentAdjustment> adjustments, double gross_total) {
    // An empty result tells the caller that there are no adjustments, which differs from an amount
    // due that happens to equal the gross total.
    if (adjustments.empty()) return std::nullopt;
    std::int64_t total = util::to_grosze(gross_total);
    for (const auto& adjustment : adjustments) {
        const std::int64_t amount = util::to_grosze(adjustment.amount);
        // Negating the smallest value would overflow; saturate it to the largest instead.
        const std::int64_t signed_amount = adjustment.kind == PaymentAdjustmentKind::charge ? amount
                                           : amount == std::numeric_limits<std::int64_t>::min()
                                               ? std::numeric_limits<std::int64_t>::max()
                                               : -amount;
        // Whole grosze keep the sum exact: 123.00 with a charge of 10.50 and a deduction of 3.50
        // is 12300 + 1050 - 350 = 13000, returned as 130.0. Saturating addition holds the total at
        // the end of its range instead of overflowing.
        total = util::add_saturating(total, signed_amount);
    }
    return static_cast<double>(total) / 100.0;
}

}  // namespace fakton::payment_file
