#pragma once

// The closed enumerations whose codes the database stores and every JSON message carries.
// A member's code is its only external form: column value, JSON string, text in messages
// and the parser's input. Enumerators are declared in member order, so a member's index is
// its position in `EnumSpec<E>::codes`. Free of SQLite, so the programs that never open the
// database (the tray) can take the codes alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.hpp"

namespace fakton::records {

enum class KsefStatus : std::uint8_t { draft, local, ready_to_send, sending, pending, accepted, rejected, synced };
enum class InvoiceType : std::uint8_t {
    VAT,
    VAT_CORRECTING,
    ADVANCE,
    ADVANCE_CORRECTING,
    SETTLEMENT,
    SETTLEMENT_CORRECTING,
    MARGIN,
    RR,
    SIMPLIFIED
};
enum class DocumentKind : std::uint8_t { invoice, proforma };
enum class Direction : std::uint8_t { issued, received };
enum class ProformaStatus : std::uint8_t { pending, realized, cancelled };
// The three KSeF environments; each has its own database file.
enum class KsefEnvironment : std::uint8_t { test, demo, production };
enum class AccentColor : std::uint8_t { blue, green, amber, red, purple, pink, teal, indigo, orange, cyan };
enum class RecurrenceIntervalType : std::uint8_t { monthly, quarterly, yearly, weekly, custom };
enum class RecurringStatus : std::uint8_t { active, paused, completed, cancelled };
enum class RecurringMode : std::uint8_t { draft, ready_to_send };
enum class SmtpEncryption : std::uint8_t { tls, starttls, none };
enum class EmailLanguage : std::uint8_t { pl, en, de };
enum class PaymentAdjustmentKind : std::uint8_t { charge, deduction };
enum class PaymentAdjustmentOrigin : std::uint8_t { manual, line_deposits };
enum class MonthDateMode : std::uint8_t { issue, sale };

// Name and codes of a stored enumeration; `parse_subject` opens the sentence of the text
// parser, for the enumerations that have one.
template <class E>
struct EnumSpec;

template <>
struct EnumSpec<KsefStatus> {
    static constexpr std::string_view name = "KsefStatus";
    static constexpr std::array<std::string_view, 8> codes{"draft",   "local",    "ready_to_send", "sending",
                                                           "pending", "accepted", "rejected",      "synced"};
    static constexpr std::string_view parse_subject = "Nieznany status KSeF";
};
template <>
struct EnumSpec<InvoiceType> {
    static constexpr std::string_view name = "InvoiceType";
    static constexpr std::array<std::string_view, 9> codes{"VAT",        "VAT_CORRECTING",        "ADVANCE",
                                                           "ADVANCE_CORRECTING", "SETTLEMENT", "SETTLEMENT_CORRECTING",
                                                           "MARGIN",     "RR",                    "SIMPLIFIED"};
    static constexpr std::string_view parse_subject = "Nieznany typ faktury";
};
template <>
struct EnumSpec<DocumentKind> {
    static constexpr std::string_view name = "DocumentKind";
    static constexpr std::array<std::string_view, 2> codes{"invoice", "proforma"};
};
template <>
struct EnumSpec<Direction> {
    static constexpr std::string_view name = "Direction";
    static constexpr std::array<std::string_view, 2> codes{"issued", "received"};
    static constexpr std::string_view parse_subject = "Nieznany kierunek";
};
template <>
struct EnumSpec<ProformaStatus> {
    static constexpr std::string_view name = "ProformaStatus";
    static constexpr std::array<std::string_view, 3> codes{"pending", "realized", "cancelled"};
    static constexpr std::string_view parse_subject = "Nieznany status pro-formy";
};
template <>
struct EnumSpec<KsefEnvironment> {
    static constexpr std::string_view name = "KsefEnvironment";
    static constexpr std::array<std::string_view, 3> codes{"test", "demo", "production"};
    static constexpr std::string_view parse_subject = "Nieprawidłowe środowisko KSeF";
};
template <>
struct EnumSpec<AccentColor> {
    static constexpr std::string_view name = "AccentColor";
    static constexpr std::array<std::string_view, 10> codes{"blue", "green", "amber",  "red",    "purple",
                                                            "pink", "teal",  "indigo", "orange", "cyan"};
};
template <>
struct EnumSpec<RecurrenceIntervalType> {
    static constexpr std::string_view name = "RecurrenceIntervalType";
    static constexpr std::array<std::string_view, 5> codes{"monthly", "quarterly", "yearly", "weekly", "custom"};
};
template <>
struct EnumSpec<RecurringStatus> {
    static constexpr std::string_view name = "RecurringStatus";
    static constexpr std::array<std::string_view, 4> codes{"active", "paused", "completed", "cancelled"};
};
template <>
struct EnumSpec<RecurringMode> {
    static constexpr std::string_view name = "RecurringMode";
    static constexpr std::array<std::string_view, 2> codes{"draft", "ready_to_send"};
};
template <>
struct EnumSpec<SmtpEncryption> {
    static constexpr std::string_view name = "SmtpEncryption";
    static constexpr std::array<std::string_view, 3> codes{"tls", "starttls", "none"};
    static constexpr std::string_view parse_subject = "Nieznane szyfrowanie SMTP";
};
template <>
struct EnumSpec<EmailLanguage> {
    static constexpr std::string_view name = "EmailLanguage";
    static constexpr std::array<std::string_view, 3> codes{"pl", "en", "de"};
    static constexpr std::string_view parse_subject = "Nieznany język emaila";
};
template <>
struct EnumSpec<PaymentAdjustmentKind> {
    static constexpr std::string_view name = "PaymentAdjustmentKind";
    static constexpr std::array<std::string_view, 2> codes{"charge", "deduction"};
    static constexpr std::string_view parse_subject = "Nieznany rodzaj pozycji rozliczenia";
};
template <>
struct EnumSpec<PaymentAdjustmentOrigin> {
    static constexpr std::string_view name = "PaymentAdjustmentOrigin";
    static constexpr std::array<std::string_view, 2> codes{"manual", "line_deposits"};
    static constexpr std::string_view parse_subject = "Nieznane pochodzenie pozycji rozliczenia";
};
template <>
struct EnumSpec<MonthDateMode> {
    static constexpr std::string_view name = "MonthDateMode";
    static constexpr std::array<std::string_view, 2> codes{"issue", "sale"};
    static constexpr std::string_view parse_subject = "Nieprawidłowa wartość trybu daty";
};

template <class E>
concept StoredEnum = std::is_enum_v<E> && requires {
    EnumSpec<E>::name;
    EnumSpec<E>::codes;
};

template <class E>
concept ParsableEnum = StoredEnum<E> && requires { EnumSpec<E>::parse_subject; };

// The member's code (its text form).
template <StoredEnum E>
constexpr std::string_view to_code(E value) {
    auto index = static_cast<std::size_t>(value);
    return index < EnumSpec<E>::codes.size() ? EnumSpec<E>::codes[index] : std::string_view{};
}

// The member whose code equals `text` byte for byte.
template <StoredEnum E>
constexpr std::optional<E> from_code(std::string_view text) {
    for (std::size_t i = 0; i < EnumSpec<E>::codes.size(); ++i)
        if (EnumSpec<E>::codes[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Every member, in member order.
template <StoredEnum E>
constexpr auto all_members() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<E, sizeof...(I)>{static_cast<E>(I)...};
    }(std::make_index_sequence<EnumSpec<E>::codes.size()>{});
}

inline constexpr std::array<InvoiceType, 9> invoice_type_all = all_members<InvoiceType>();

constexpr std::string_view as_str(InvoiceType value) { return to_code(value); }

// "Test", "Demo", "Production": how log lines show an environment in its debug form.
std::string_view debug_name(KsefEnvironment env);

namespace detail {
// "<subject>: '<text>'. Dozwolone: <codes joined by ", ">"
std::string unknown_code_sentence(std::string_view subject, std::string_view text,
                                  std::span<const std::string_view> codes);
}  // namespace detail

// The text parser: the member of that code, or the enumeration's Polish refusal sentence.
template <ParsableEnum E>
util::Result<E> parse_enum(std::string_view text) {
    if (auto member = from_code<E>(text)) return *member;
    return std::unexpected(detail::unknown_code_sentence(EnumSpec<E>::parse_subject, text, EnumSpec<E>::codes));
}

// The text between double quotes, with quotes, backslashes and control characters escaped
// by backslashes; how messages show a refused stored or received text.
std::string quote_text(std::string_view text);

// The display text of a value that could not be decoded.
struct Unreadable {
    std::string text;
    bool operator==(const Unreadable&) const = default;
};

// The value of an enumerated column in a list row: known, or kept as its display text so
// that one bad value does not lose the row.
template <class T>
class Decoded {
public:
    Decoded(T value) : value_(std::move(value)) {}                     // NOLINT: a known value
    Decoded(Unreadable unreadable) : value_(std::move(unreadable)) {}  // NOLINT

    [[nodiscard]] bool is_known() const { return value_.index() == 0; }
    [[nodiscard]] const T& known() const { return std::get<0>(value_); }
    [[nodiscard]] const std::string& unreadable_text() const { return std::get<1>(value_).text; }
    bool operator==(const Decoded&) const = default;

private:
    std::variant<T, Unreadable> value_;
};

}  // namespace fakton::records
