#pragma once

// The closed enumerations whose codes the database stores and every JSON message carries.
// A member's code is its only external form: column value, JSON string, text in messages
// and the parser's input. Enumerators are declared in member order, so a member's index is
// its position in `EnumSpec<E>::codes`.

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

namespace SQLite {
class Column;
class Statement;
}  // namespace SQLite

namespace fakton::db {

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
Result<E> parse_enum(std::string_view text) {
    if (auto member = from_code<E>(text)) return *member;
    return std::unexpected(detail::unknown_code_sentence(EnumSpec<E>::parse_subject, text, EnumSpec<E>::codes));
}

// The text between double quotes, with quotes, backslashes and control characters escaped
// by backslashes; how messages show a refused stored or received text.
std::string quote_text(std::string_view text);

// SQL expression of the date that places an invoice in a month; `prefix` is a table alias
// with its dot, or empty. Only ever called with prefixes written in our own SQL.
std::string date_expr(MonthDateMode mode, std::string_view prefix);

// ---------------------------------------------------------------- database

namespace detail {
Result<std::size_t> read_code_column(const SQLite::Column& column, std::string_view enum_name,
                                     std::span<const std::string_view> codes);
bool column_is_null(const SQLite::Column& column);
void bind_code(SQLite::Statement& statement, int index, std::optional<std::string_view> code);
}  // namespace detail

// The strict column reader: the value must be TEXT holding one of the codes; any other text
// fails with "invalid value \"<text>\" for enum <Name>".
template <StoredEnum E>
Result<E> read_enum_column(const SQLite::Column& column) {
    auto index = detail::read_code_column(column, EnumSpec<E>::name, EnumSpec<E>::codes);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
}

// The same for a nullable column: NULL reads as no value.
template <StoredEnum E>
Result<std::optional<E>> read_optional_enum_column(const SQLite::Column& column) {
    if (detail::column_is_null(column)) return std::optional<E>{};
    auto member = read_enum_column<E>(column);
    if (!member) return std::unexpected(std::move(member.error()));
    return std::optional<E>(*member);
}

// Binds the member's code as a TEXT parameter (no value binds NULL). Throws like
// `SQLite::Statement::bind`.
template <StoredEnum E>
void bind_enum(SQLite::Statement& statement, int index, E value) {
    detail::bind_code(statement, index, to_code(value));
}
template <StoredEnum E>
void bind_enum(SQLite::Statement& statement, int index, std::optional<E> value) {
    detail::bind_code(statement, index, value ? std::optional(to_code(*value)) : std::nullopt);
}

// ---------------------------------------------------------------- tolerant reading

// The raw content of a column, read as optional text.
struct RawColumn {
    enum class Kind : std::uint8_t { null, empty, not_text, text };
    Kind kind = Kind::null;
    std::string text;  // for `Kind::text`

    [[nodiscard]] std::string for_log() const;
    [[nodiscard]] std::string for_display() const;
    bool operator==(const RawColumn&) const = default;
};

// Never fails: a column that cannot be read as text (BLOB, a number, bad UTF-8, an unknown
// column name) is `not_text`.
RawColumn read_raw_column(SQLite::Statement& row, std::string_view column);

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

// What the tolerant readers need of a column type: an enumeration, or an optional one for
// a nullable column.
template <class T>
struct EnumColumn;
template <StoredEnum E>
struct EnumColumn<E> {
    using Enum = E;
    static constexpr bool nullable = false;
    static E from_index(std::optional<std::size_t> index) { return static_cast<E>(index.value_or(0)); }
};
template <StoredEnum E>
struct EnumColumn<std::optional<E>> {
    using Enum = E;
    static constexpr bool nullable = true;
    static std::optional<E> from_index(std::optional<std::size_t> index) {
        return index ? std::optional<E>(static_cast<E>(*index)) : std::nullopt;
    }
};

namespace detail {
struct EnumColumnInfo {
    std::string_view name;
    std::span<const std::string_view> codes;
    bool nullable;
};
template <class T>
constexpr EnumColumnInfo enum_column_info() {
    using Enum = typename EnumColumn<T>::Enum;
    return {EnumSpec<Enum>::name, EnumSpec<Enum>::codes, EnumColumn<T>::nullable};
}
// The code's index, or no value for NULL in a nullable column.
Result<std::optional<std::size_t>> try_get_code(SQLite::Statement& row, std::string_view column,
                                                const EnumColumnInfo& info);
std::variant<std::optional<std::size_t>, Unreadable> decode_code_column(SQLite::Statement& row,
                                                                        std::string_view column, std::int64_t row_id,
                                                                        const EnumColumnInfo& info);
}  // namespace detail

// A single-record read: the decoded value, or (after an error log line naming the column
// and its raw content) "Nieprawidłowa wartość <column>: '<text>' (<decoding error>)".
template <class T>
Result<T> try_get_enum(SQLite::Statement& row, std::string_view column) {
    auto index = detail::try_get_code(row, column, detail::enum_column_info<T>());
    if (!index) return std::unexpected(std::move(index.error()));
    return EnumColumn<T>::from_index(*index);
}

// A list-row read: never fails; an undecodable value is logged with the row id and kept as
// its display text.
template <class T>
Decoded<T> decode_enum_column(SQLite::Statement& row, std::string_view column, std::int64_t row_id) {
    auto decoded = detail::decode_code_column(row, column, row_id, detail::enum_column_info<T>());
    if (auto* unreadable = std::get_if<Unreadable>(&decoded)) return Decoded<T>(std::move(*unreadable));
    return Decoded<T>(EnumColumn<T>::from_index(std::get<0>(decoded)));
}

}  // namespace fakton::db
