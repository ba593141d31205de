/*
 * Maps the three payment formats to and from their texts and creates the object that builds each
 * one. One table serves both directions, so a new format needs an entry there as well as a case in
 * `format`.
 */
#include "payment_file/format.hpp"

#include <nlohmann/json.hpp>

#include "payment_file/elixir.hpp"
#include "payment_file/sepa.hpp"

namespace fakton::payment_file {

namespace {

constexpr std::pair<PaymentFormat, std::string_view> kTexts[] = {
    {PaymentFormat::Elixir, "elixir"},
    {PaymentFormat::ElixirMpp, "elixir-mpp"},
    {PaymentFormat::Sepa, "sepa"},
};

util::Result<PaymentFormat> from_text(std::string_view text) {
    // The match is exact, so "Elixir" with a capital letter is refused.
    for (const auto& [value, name] : kTexts)
        if (name == text) return value;
    return std::unexpected("unknown variant `" + std::string(text) +
                           "`, expected one of `elixir`, `elixir-mpp`, `sepa`");
}

}  // namespace

std::string_view to_text(PaymentFormat format) {
    for (const auto& [value, name] : kTexts)
        if (value == format) return name;
    return "elixir";
}

util::Result<PaymentFormat> payment_format_from_json(const nlohmann::json& value) {
    if (value.is_string()) return from_text(value.get_ref<const std::string&>());
    // Only the key counts and its value is ignored, so {"sepa": null} reads as Sepa. The size
    // check ensures that begin() has an entry.
    if (value.is_object() && value.size() == 1) return from_text(value.begin().key());
    return std::unexpected(std::string("invalid type: expected a payment format (elixir, elixir-mpp, sepa)"));
}

// nlohmann::json finds this function by its name and the enum's namespace, so both must stay.
void to_json(nlohmann::json& out, PaymentFormat format) { out = std::string(to_text(format)); }

std::unique_ptr<PaymentFileFormat> format(PaymentFormat value) {
    switch (value) {
        case PaymentFormat::ElixirMpp: return std::make_unique<ElixirMpp>();
        case PaymentFormat::Sepa: return std::make_unique<Sepa>();
        case PaymentFormat::Elixir: break;
    }
    // Reached for Elixir and for a value outside the enumerators, so the result is never null.
    return std::make_unique<Elixir>();
}

}  // namespace fakton::payment_file
