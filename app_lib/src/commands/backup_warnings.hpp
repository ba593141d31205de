#pragma once

// Tolerant reading of the loose records of a backup (products, templates, their subjects,
// recurring schedules, contractors): a defective field gets a fixed value or none, and each
// correction is noted in a `RestoreWarnings` collector that ends as Polish sentences, one per
// group of like corrections. The configuration import uses the same collector for its
// contractors.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json_record.hpp"

namespace fakton::commands {

enum class Problem : std::uint8_t {
    Missing = 0,  // the key is absent
    Empty = 1,    // null, or a text that is blank after trimming
    Invalid = 2,  // wrong JSON type, out of range or not an allowed value
};

enum class RestoreSection : std::uint8_t {
    Products = 0,
    Templates = 1,
    TemplateSubjects = 2,
    Recurring = 3,
    Contractors = 4,
};

// "Produkty", "Szablony faktur", … — opens a grouped sentence.
std::string_view section_label(RestoreSection section);
// "produkt", "szablon", … — as in "aplikacja przywróciła {noun} …".
std::string_view section_noun(RestoreSection section);

// One grouped warning: like corrections of one field in many records.
struct Group {
    std::string detail;              // what the application did instead
    std::vector<std::string> items;  // the first records concerned (`kShown`), in the order met
    std::size_t count = 0;           // all the records concerned
    std::string field;               // the archive key
    Problem problem = Problem::Missing;
    RestoreSection section = RestoreSection::Products;

    // How many records the sentence names; the rest it counts.
    static constexpr std::size_t kShown = 5;

    // "{section label}: {problem sentence}, {detail}. Dotyczy…"
    static std::string message(const Group& group);
};

// A finished sentence, or a group.
using Entry = std::variant<std::string, Group>;

class RestoreWarnings {
public:
    // The most sentences kept; those past it are only logged and counted, as a hostile archive
    // may give one for every record.
    static constexpr std::size_t kMaxSentences = 100;

    void push(std::string message);
    // Adds `item` to the group of equal section, field, problem and detail, or opens one.
    void record(RestoreSection section, std::string_view field, Problem problem, std::string_view detail,
                std::string item);
    // The warnings `other` noted, after these and as if noted here in their order (they were
    // logged as they were noted): one thread notes a record's warnings while another keeps the
    // records' order.
    void add_from(RestoreWarnings&& other);
    [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
    // One text per entry, in the order the entries were opened.
    std::vector<std::string> into_messages() &&;

private:
    // Keeps a sentence, or counts it once `kMaxSentences` are kept.
    void keep(std::string message);
    // The group of equal section, field, problem and detail; none yet.
    Group* group_of(RestoreSection section, std::string_view field, Problem problem, std::string_view detail);

    std::vector<Entry> entries_;
    std::size_t sentences_ = 0;
    std::size_t dropped_ = 0;
};

// How a substituted value of a field is described.
enum class FieldKind : std::uint8_t { Text, Money, Number, YesNo, Choice, List };

struct ChoiceCode {
    std::string_view code;
    std::string_view label;
};

struct RestoreField {
    std::string_view key;
    std::string_view label;
    FieldKind kind = FieldKind::Text;
    std::span<const ChoiceCode> choices{};  // Choice: the allowed codes
    std::string_view without_any{};         // List: "bez pozycji", …
};

// Every field a warning can name, with its Polish label; lookups take the first equal key.
extern const std::array<RestoreField, 72> RESTORE_FIELDS;

const RestoreField* find_restore_field(std::string_view key);

// "\"{label}\" ({key})" for a field of the table, "\"{key}\"" otherwise.
std::string field_name(std::string_view key);
// "aplikacja przyjęła …" or, for an empty list, "aplikacja przywróciła {noun} {phrase}".
std::string accepted(RestoreSection section, const nlohmann::json& record, std::string_view key,
                     const nlohmann::json& value);
// 5 → "5", 12.5 → "12,50", 0.333 → "0,33".
std::string decimal(const nlohmann::json& number);
// The first `max` characters and "…" when the text is longer.
std::string shorten(std::string_view text, std::size_t max);
// Why a template or schedule line does not read: "brak pola …" or "nieprawidłowa wartość (…)".
std::string describe_item_error(std::string_view error);
// The compact JSON text of a copy's value, as warnings quote it.
std::string compact_json(const nlohmann::json& value);

struct IntRange {
    std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t max = std::numeric_limits<std::int64_t>::max();
};
inline constexpr IntRange kAnyInt{};
inline constexpr IntRange kInt32{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};

// Reads one archive record field by field; no reader fails. The readers with a default note
// a Missing (unless `optional`), Empty or Invalid field and give the default; the `opt_`
// readers give none for an absent or null key and note only a value of the wrong kind.
class RestoreRecord {
public:
    RestoreRecord(std::string label, const nlohmann::json& record, RestoreWarnings& warnings, RestoreSection section)
        : label_(std::move(label)), record_(&record), warnings_(&warnings), section_(section) {}

    // The trimmed "name" in double quotes, else "bez nazwy (id {})" with the id's JSON text.
    static std::string label_of(const nlohmann::json& record);

    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] const nlohmann::json& record() const { return *record_; }

    std::int64_t integer(std::string_view key, bool optional, std::int64_t fallback, IntRange range);
    bool flag(std::string_view key, bool optional, bool fallback);
    double number(std::string_view key, bool optional, double fallback);
    std::string text(std::string_view key, bool optional, std::string_view fallback);
    std::span<const nlohmann::json> list(std::string_view key, bool optional);
    std::string choice(std::string_view key, bool optional, std::string_view fallback,
                       const std::function<bool(std::string_view)>& allowed);

    std::optional<std::int64_t> opt_int(std::string_view key, IntRange range);
    std::optional<bool> opt_flag(std::string_view key);
    std::optional<double> opt_number(std::string_view key);
    std::optional<std::string> opt_text(std::string_view key);

    // The item is the label, followed by " (w kopii: {json})" when a value is given.
    void warn(std::string_view field, Problem problem, std::string_view detail, const nlohmann::json* value);
    // An Invalid entry about one element of the record: "{label} ({entry})".
    void invalid_entry(std::string_view field, std::string_view entry, std::string_view detail);

private:
    // The member, or null when absent (also when the record is no object).
    [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
    // The readers with a default: `check` gives the value when it is of the expected kind;
    // `blank_is_empty` makes a blank text count as null (text fields).
    template <class T, class Check>
    T read_with_default(std::string_view key, bool optional, T fallback, const nlohmann::json& fallback_json,
                        bool blank_is_empty, Check&& check);

    std::string label_;
    const nlohmann::json* record_;
    RestoreWarnings* warnings_;
    RestoreSection section_;
};

// The reply of the restore: {"warnings": […]}.
struct ImportDataReport {
    std::vector<std::string> warnings;
    bool operator==(const ImportDataReport&) const = default;

    static const records::RecordSpec<ImportDataReport>& json_spec();
};

}  // namespace fakton::commands
