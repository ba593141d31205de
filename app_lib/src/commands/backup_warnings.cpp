/*
 * Reads the fields of records restored from a backup and collects Polish warnings about values
 * that were missing, empty or unfit. The RestoreRecord readers look up a key, return the value or
 * a substitute, and report a problem to RestoreWarnings. There it is logged at once and merged
 * with earlier problems of the same kind into a Group, so many records share one sentence. The
 * field table and the section names supply the wording. Collectors can be joined with add_from,
 * and into_messages finally turns the entries into text, in the order in which they were first
 * added.
 */
#include "commands/backup_warnings.hpp"

#include <spdlog/fmt/fmt.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::commands {

namespace {

constexpr const char* kLogTarget = "app_lib::commands::backup_warnings";

// Looked up once: a restore of many defective records notes a warning for each.
const std::shared_ptr<util::log::Logger>& warnings_log() {
    static const auto instance = util::log::get(kLogTarget);
    return instance;
}

// These code lists stay at namespace scope because choice_field receives only a span over them,
// which does not own its elements. Each pair holds the code stored in the backup and the label
// shown to the user.
constexpr std::array<ChoiceCode, 2> kCalcModes{{{"od_stu", "od stu"}, {"w_stu", "w stu"}}};
constexpr std::array<ChoiceCode, 3> kLanguages{{{"pl", "polski"}, {"en", "angielski"}, {"de", "niemiecki"}}};
constexpr std::array<ChoiceCode, 2> kModes{{{"draft", "Szkic"}, {"ready_to_send", "Gotowa do wysyłki"}}};
constexpr std::array<ChoiceCode, 4> kIntervals{
    {{"weekly", "Tygodniowy"}, {"monthly", "Miesięczny"}, {"quarterly", "Kwartalny"}, {"yearly", "Roczny"}}};
constexpr std::array<ChoiceCode, 4> kStatuses{
    {{"active", "Aktywna"}, {"paused", "Wstrzymana"}, {"completed", "Zakończona"}, {"cancelled", "Anulowana"}}};

constexpr RestoreField text_field(std::string_view key, std::string_view label) {
    return {key, label, FieldKind::Text, {}, {}};
}
constexpr RestoreField kind_field(std::string_view key, std::string_view label, FieldKind kind) {
    return {key, label, kind, {}, {}};
}
constexpr RestoreField choice_field(std::string_view key, std::string_view label, std::span<const ChoiceCode> codes) {
    return {key, label, FieldKind::Choice, codes, {}};
}
// `without_any` completes the sentence used when the list is replaced by an empty one. For
// line_items in a template, accepted() yields "aplikacja przywróciła szablon bez pozycji".
constexpr RestoreField list_field(std::string_view key, std::string_view label, std::string_view without_any) {
    return {key, label, FieldKind::List, {}, without_any};
}

// The name used in log lines; the user's sentence comes from problem_sentence. The return after
// the switch covers a value outside the enumerators.
std::string_view problem_name(Problem problem) {
    switch (problem) {
        case Problem::Missing:
            return "Missing";
        case Problem::Empty:
            return "Empty";
        case Problem::Invalid:
            return "Invalid";
    }
    return "Invalid";
}

// Gives the middle part of a group's message. `name` is expected to be already formatted by
// field_name, with its label and key.
std::string problem_sentence(Problem problem, const std::string& name) {
    switch (problem) {
        case Problem::Missing:
            return "w kopii brakuje pola " + name;
        case Problem::Empty:
            return "pole " + name + " w kopii jest puste";
        case Problem::Invalid:
            return "pole " + name + " w kopii ma nieprawidłową wartość";
    }
    return {};
}

// The type test must come first, because get_ref throws when the value is not a string.
// Non-strings are never blank here, so a number or an empty array goes on to the type check of its
// reader.
bool is_blank_text(const nlohmann::json& value) {
    return value.is_string() && util::text_util::is_blank(value.get_ref<const std::string&>());
}

// A JSON integer that a signed 64-bit integer holds.
std::optional<std::int64_t> as_int64(const nlohmann::json& value) {
    // is_number_integer is also true for unsigned values, so those are excluded here and
    // range-checked below. Without that, 9223372036854775808 would be converted to a signed number
    // that cannot hold it.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (std::in_range<std::int64_t>(u)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

// Both bounds are inclusive: with a range of 1 to 31, 31 is taken and 32 is refused. A number
// parsed as floating point, such as 15.0, is refused too, even though its value is whole.
std::optional<std::int64_t> in_range(const nlohmann::json& value, IntRange range) {
    auto v = as_int64(value);
    if (v && *v >= range.min && *v <= range.max) return v;
    return std::nullopt;
}

// Gives RestoreRecord::list a lasting object to point to when there is no usable array, so the
// empty span it returns does not refer to a local.
const std::vector<nlohmann::json> kNoElements;

}  // namespace

// Maps a record key to its label and to the way its value is worded. In this code only Money,
// Choice and List change the wording in accepted(); the other kinds follow the JSON type of the
// value. The size is part of the type, so it has to grow with a new entry, and too small a number
// does not compile. A key shared by several sections, such as "name", has a single entry.
const std::array<RestoreField, 72> RESTORE_FIELDS{{
    kind_field("id", "identyfikator", FieldKind::Number),
    text_field("name", "nazwa"),
    text_field("notes", "uwagi"),
    text_field("description", "opis"),
    kind_field("is_active", "aktywny", FieldKind::YesNo),
    text_field("created_at", "data utworzenia"),
    text_field("updated_at", "data ostatniej zmiany"),
    text_field("currency_code", "waluta"),
    kind_field("contractor_id", "kontrahent", FieldKind::Number),
    text_field("unit", "jednostka"),
    kind_field("unit_net_price", "cena netto", FieldKind::Money),
    kind_field("quantity", "ilość", FieldKind::Number),
    text_field("pkwiu", "PKWiU"),
    text_field("gtu_code", "kod GTU"),
    text_field("cn_code", "kod CN"),
    kind_field("discount_percent", "rabat w procentach", FieldKind::Number),
    kind_field("deposit_per_unit", "kaucja za sztukę", FieldKind::Number),
    text_field("vat_rate", "stawka VAT"),
    text_field("vat_exemption_reason_type", "typ podstawy zwolnienia z VAT"),
    text_field("vat_exemption_reason", "podstawa zwolnienia z VAT"),
    choice_field("calc_mode", "sposób liczenia ceny", kCalcModes),
    text_field("payment_method", "forma płatności"),
    text_field("payment_description", "opis płatności"),
    kind_field("payment_days", "termin płatności (dni)", FieldKind::Number),
    kind_field("is_split_payment", "podzielona płatność (MPP)", FieldKind::YesNo),
    kind_field("is_paid", "zapłacono", FieldKind::YesNo),
    kind_field("use_iban", "użyj IBAN", FieldKind::YesNo),
    kind_field("is_cash_accounting", "metoda kasowa", FieldKind::YesNo),
    kind_field("is_self_billing", "samofakturowanie", FieldKind::YesNo),
    kind_field("is_reverse_charge", "odwrotne obciążenie", FieldKind::YesNo),
    text_field("invoice_type", "typ faktury"),
    text_field("margin_procedure_type", "procedura marży"),
    text_field("issue_place", "miejsce wystawienia"),
    list_field("line_items", "pozycje faktury", "bez pozycji"),
    list_field("additional_subjects", "podmioty dodatkowe", "bez podmiotów dodatkowych"),
    list_field("bank_accounts", "konta bankowe", "bez kont bankowych"),
    kind_field("bank_account_id", "konto bankowe", FieldKind::Number),
    text_field("opis_rachunku", "opis rachunku"),
    text_field("short_name", "nazwa skrócona"),
    text_field("nip", "NIP"),
    text_field("tax_id_type", "rodzaj identyfikatora podatkowego"),
    text_field("tax_id_value", "identyfikator podatkowy"),
    text_field("country_code", "kraj"),
    text_field("street", "ulica"),
    text_field("building_number", "numer budynku"),
    text_field("apartment_number", "numer lokalu"),
    text_field("postal_code", "kod pocztowy"),
    text_field("city", "miejscowość"),
    text_field("address_line1", "linia adresu 1"),
    text_field("address_line2", "linia adresu 2"),
    kind_field("rola", "rola", FieldKind::Number),
    text_field("rola_inna", "inna rola"),
    text_field("opis_roli", "opis roli"),
    text_field("udzial", "udział"),
    text_field("nr_klienta", "numer klienta"),
    kind_field("sort_order", "kolejność", FieldKind::Number),
    kind_field("is_jst", "jednostka samorządu terytorialnego (JST)", FieldKind::YesNo),
    kind_field("is_gv", "członek grupy VAT (GV)", FieldKind::YesNo),
    choice_field("email_language", "język wiadomości e-mail", kLanguages),
    choice_field("mode", "tryb generowania", kModes),
    choice_field("interval_type", "interwał", kIntervals),
    kind_field("interval_value", "co ile okresów", FieldKind::Number),
    kind_field("day_of_month", "dzień miesiąca", FieldKind::Number),
    kind_field("day_of_week", "dzień tygodnia", FieldKind::Number),
    kind_field("prefer_business_day", "preferuj dzień roboczy", FieldKind::YesNo),
    text_field("end_date", "data zakończenia"),
    kind_field("max_occurrences", "maksymalna liczba faktur", FieldKind::Number),
    kind_field("occurrences_generated", "liczba wygenerowanych faktur", FieldKind::Number),
    text_field("next_occurrence_date", "data następnej faktury"),
    text_field("last_generated_at", "data ostatniego generowania"),
    kind_field("last_generated_invoice_id", "ostatnia wygenerowana faktura", FieldKind::Number),
    choice_field("status", "status", kStatuses),
}};

std::string_view section_label(RestoreSection section) {
    switch (section) {
        case RestoreSection::Products:
            return "Produkty";
        case RestoreSection::Templates:
            return "Szablony faktur";
        case RestoreSection::TemplateSubjects:
            return "Podmioty dodatkowe w szablonach";
        case RestoreSection::Recurring:
            return "Faktury cykliczne";
        case RestoreSection::Contractors:
            return "Kontrahenci";
    }
    return "";
}

// Nouns are in the accusative, since accepted() puts them straight after the verb "przywróciła".
// The headings from section_label would not fit in that sentence.
std::string_view section_noun(RestoreSection section) {
    switch (section) {
        case RestoreSection::Products:
            return "produkt";
        case RestoreSection::Templates:
            return "szablon";
        case RestoreSection::TemplateSubjects:
            return "podmiot";
        case RestoreSection::Recurring:
            return "fakturę cykliczną";
        case RestoreSection::Contractors:
            return "kontrahenta";
    }
    return "";
}

// A linear search that returns the first match. The pointer refers to the static table, so it
// stays valid and the caller does not own it.
const RestoreField* find_restore_field(std::string_view key) {
    for (const auto& field : RESTORE_FIELDS)
        if (field.key == key) return &field;
    return nullptr;
}

// For "quantity" this gives "ilość" in quotes followed by (quantity). A key without an entry is
// still usable in a message: it is shown alone in quotes.
std::string field_name(std::string_view key) {
    if (const auto* field = find_restore_field(key))
        return "\"" + std::string(field->label) + "\" (" + std::string(key) + ")";
    return "\"" + std::string(key) + "\"";
}

// The limit is in UTF-8 characters, not bytes, so a two-byte letter such as "ł" counts once and is
// never cut in half. With a limit of 40, a text of 40 characters comes back whole, while one of 41
// keeps its first 40 and gains an ellipsis, which is not counted in the limit.
std::string shorten(std::string_view text, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counts the bytes that begin a character; the cut falls before the (max+1)-th one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) continue;
        if (chars == max) return std::string(text.substr(0, i)) + "…";
        ++chars;
    }
    return std::string(text);
}

// Produces a single line and leaves non-ASCII letters readable. The replace handler matters
// because dump throws on invalid UTF-8 by default, and a damaged string in a backup would then
// stop the restore while a warning was being written.
std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Formats a number the Polish way: 100 and 100.0 give "100", while 12.5 gives "12,50". Fractions
// are rounded to two places, so this is text for messages and not for calculation. A value that is
// not a number is shown as "0".
std::string decimal(const nlohmann::json& number) {
    if (auto whole = as_int64(number)) return std::to_string(*whole);
    const double value = number.is_number() ? number.get<double>() : 0.0;
    // The largest finite double has 309 digits before the decimal point, so with a sign and two
    // decimals it still fits.
    char buffer[512];
    if (std::isfinite(value) && value == std::trunc(value)) {
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
        return buffer;
    }
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    std::string text = buffer;
    for (char& c : text)
        if (c == '.') c = ',';
    return text;
}

// Words the value the application used in place of the one in the backup. `value` is that
// substitute, while `record` is the original record and is consulted only for its currency. The
// result becomes part of the key by which warnings are grouped, so the same substitute has to give
// the same text.
std::string accepted(RestoreSection section, const nlohmann::json& record, std::string_view key,
                     const nlohmann::json& value) {
    const RestoreField* field = find_restore_field(key);
    // This has to precede the general cases, or an empty list of a known List field would be
    // described merely as "pusta lista".
    if (field != nullptr && field->kind == FieldKind::List && value.is_array() && value.empty())
        return "aplikacja przywróciła " + std::string(section_noun(section)) + " " + std::string(field->without_any);
    std::string description;
    if (value.is_null()) {
        description = "brak";
    } else if (value.is_boolean()) {
        description = value.get<bool>() ? "\"tak\"" : "\"nie\"";
    } else if (value.is_number()) {
        description = decimal(value);
        if (field != nullptr && field->kind == FieldKind::Money) {
            // The currency is taken from the same record, with spaces trimmed. A substitute price
            // of 12.5 reads "12,50 EUR" when currency_code is "EUR", and "12,50 zł" when the code
            // is PLN, blank, absent or not a string.
            std::string currency = "zł";
            if (record.is_object()) {
                const auto it = record.find("currency_code");
                if (it != record.end() && it->is_string()) {
                    const auto code = util::text_util::trim(it->get_ref<const std::string&>());
                    if (!code.empty() && code != "PLN") currency = std::string(code);
                }
            }
            description += " " + currency;
        }
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        description = text;
        // A known code is replaced by its quoted label, so calc_mode "od_stu" is shown as "od
        // stu". A code that is not on the list stays as it is, without quotes.
        if (field != nullptr && field->kind == FieldKind::Choice)
            for (const auto& code : field->choices)
                if (code.code == text) description = "\"" + std::string(code.label) + "\"";
    } else if (value.is_array() && value.empty()) {
        description = "pusta lista";
    } else {
        description = shorten(compact_json(value), 40);
    }
    return "aplikacja przyjęła " + description;
}

// Recognises one form of error text and translates it: "missing field `unit`" becomes "brak pola"
// with the label and key of that field. Other texts, and one without the closing backtick, are
// quoted inside a general sentence, cut to 120 characters.
std::string describe_item_error(std::string_view error) {
    constexpr std::string_view prefix = "missing field `";
    if (error.starts_with(prefix)) {
        const auto rest = error.substr(prefix.size());
        if (const auto end = rest.find('`'); end != std::string_view::npos)
            return "brak pola " + field_name(rest.substr(0, end));
    }
    return "nieprawidłowa wartość (" + shorten(error, 120) + ")";
}

std::string Group::message(const Group& group) {
    const std::string name = field_name(group.field);
    const std::size_t n = group.count;
    const std::string joined = util::text_util::join(group.items, ", ");
    // Up to kShown records the labels stand alone. Above that the total and the remainder are
    // added: if five labels were kept out of eight, the text says "Dotyczy (8)", lists the five
    // and ends with "i jeszcze 3". The subtraction cannot wrap, because `count` grows by at least
    // one for each label kept.
    const std::string concerned = n <= kShown ? "Dotyczy: " + joined
                                              : "Dotyczy (" + std::to_string(n) + "): " + joined + " i jeszcze " +
                                                    std::to_string(n - group.items.size());
    return std::string(section_label(group.section)) + ": " + problem_sentence(group.problem, name) + ", " +
           group.detail + ". " + concerned + ".";
}

// Limits free-form sentences to kMaxSentences and counts the rest in dropped_. Groups do not pass
// through here and do not use up this limit. It writes no log line, so callers must have logged
// the message already.
void RestoreWarnings::keep(std::string message) {
    if (sentences_ == kMaxSentences) {
        ++dropped_;
        return;
    }
    ++sentences_;
    entries_.emplace_back(std::move(message));
}

// All four parts must match, including `detail`. The same missing price therefore forms two groups
// when one record uses PLN and another EUR, as the substitutes are worded differently. Plain
// sentences are passed over. The pointer leads into entries_, so it should be used before another
// entry is added.
Group* RestoreWarnings::group_of(RestoreSection section, std::string_view field, Problem problem,
                                 std::string_view detail) {
    for (auto& entry : entries_) {
        auto* group = std::get_if<Group>(&entry);
        if (group != nullptr && group->section == section && group->field == field && group->problem == problem &&
            group->detail == detail)
            return group;
    }
    return nullptr;
}

void RestoreWarnings::push(std::string message) {
    // Logged before keep(), which takes the message over and may drop it. The closing sentence of
    // into_messages refers users to the log for dropped warnings, so this line has to be written
    // in either case.
    warnings_log()->warn("Import kopii: {}", util::excerpt_for_log(message, 600));
    keep(std::move(message));
}

void RestoreWarnings::record(RestoreSection section, std::string_view field, Problem problem, std::string_view detail,
                             std::string item) {
    // Each call leaves its own log line, including for records whose labels the group no longer
    // keeps. It comes before `item` is moved from below.
    warnings_log()
        ->warn("Import kopii: {} — {}: pole \"{}\" ({}), {}", section_label(section), util::excerpt_for_log(item, 300),
               util::excerpt_for_log(field, 80), problem_name(problem), detail);
    if (Group* group = group_of(section, field, problem, detail)) {
        // A hostile archive may make every record defective: only those shown are kept.
        if (group->items.size() < Group::kShown) group->items.push_back(std::move(item));
        // Counted even when the label was not stored, because the message reports how many records
        // were concerned and not how many are listed.
        ++group->count;
        return;
    }
    entries_.emplace_back(Group{.detail = std::string(detail),
                                .items = {std::move(item)},
                                .count = 1,
                                .field = std::string(field),
                                .problem = problem,
                                .section = section});
}

// Moves the warnings of another collector to the end of this one and leaves that one empty with
// its counters at zero. Nothing is logged here, since push and record logged each warning when it
// arose.
void RestoreWarnings::add_from(RestoreWarnings&& other) {
    for (auto& entry : other.entries_) {
        if (auto* text = std::get_if<std::string>(&entry)) {
            // Sentences pass through keep() again, so this collector's limit covers both sources
            // together. Those that no longer fit are added to dropped_.
            keep(std::move(*text));
            continue;
        }
        auto& added = std::get<Group>(entry);
        Group* group = group_of(added.section, added.field, added.problem, added.detail);
        if (group == nullptr) {
            entries_.emplace_back(std::move(added));
            continue;
        }
        for (auto& item : added.items)
            if (group->items.size() < Group::kShown) group->items.push_back(std::move(item));
        // Adds the full count rather than the number of labels moved, as the other group may have
        // met more records than it kept labels for.
        group->count += added.count;
    }
    dropped_ += other.dropped_;
    other.entries_.clear();
    other.sentences_ = 0;
    other.dropped_ = 0;
}

// Callable only on an rvalue, because the stored texts are moved out. Groups are turned into
// sentences only now, when their counts are final.
std::vector<std::string> RestoreWarnings::into_messages() && {
    std::vector<std::string> messages;
    messages.reserve(entries_.size());
    for (auto& entry : entries_) {
        if (auto* text = std::get_if<std::string>(&entry))
            messages.push_back(std::move(*text));
        else
            messages.push_back(Group::message(std::get<Group>(entry)));
    }
    // The summary comes last and counts only sentences over the limit. Labels left out of a group
    // are already covered by that group's own count.
    if (dropped_ > 0)
        messages.push_back(
            fmt::format("Aplikacja zapisała w dzienniku programu jeszcze {} ostrzeżeń o przywróconych "
                        "danych.",
                        dropped_));
    entries_.clear();
    return messages;
}

// Chooses how a record is named in warnings: the trimmed name in quotes, otherwise its id,
// otherwise "id null". For a blank name and id 7 the result is "bez nazwy (id 7)". The id is
// printed as JSON, so one of any type can be shown.
std::string RestoreRecord::label_of(const nlohmann::json& record) {
    if (record.is_object()) {
        const auto name = record.find("name");
        if (name != record.end() && name->is_string()) {
            const auto trimmed = util::text_util::trim(name->get_ref<const std::string&>());
            if (!trimmed.empty()) return "\"" + std::string(trimmed) + "\"";
        }
        const auto id = record.find("id");
        if (id != record.end()) return "bez nazwy (id " + compact_json(*id) + ")";
    }
    return "bez nazwy (id null)";
}

// Returns a pointer into the record, or null when the key is absent. A record that is not an
// object behaves like one without fields. A key holding JSON null does return a pointer, which
// lets the readers tell Missing from Empty.
const nlohmann::json* RestoreRecord::find(std::string_view key) const {
    if (!record_->is_object()) return nullptr;
    const auto it = record_->find(key);
    return it == record_->end() ? nullptr : &*it;
}

// Appends the rejected value, cut to 40 characters, to the record's label. It goes into the item
// and not into `detail`, so records with different bad values still share one group.
void RestoreRecord::warn(std::string_view field, Problem problem, std::string_view detail,
                         const nlohmann::json* value) {
    std::string item = label_;
    if (value != nullptr) item += " (w kopii: " + shorten(compact_json(*value), 40) + ")";
    warnings_->record(section_, field, problem, detail, std::move(item));
}

// Reports a faulty element inside a list field. The record's label is followed by the caller's
// description of the element, so several bad elements of one record count separately in the group.
void RestoreRecord::invalid_entry(std::string_view field, std::string_view entry, std::string_view detail) {
    warnings_->record(section_, field, Problem::Invalid, detail, label_ + " (" + std::string(entry) + ")");
}

// The common path of the readers that must return a value. `optional` silences only the warning
// for an absent key; a null is still reported as Empty. `check` returns the converted value, or
// nothing when it does not fit. `fallback_json` serves only the wording of the warning and must
// describe the same substitute as `fallback`.
template <class T, class Check>
T RestoreRecord::read_with_default(std::string_view key, bool optional, T fallback, const nlohmann::json& fallback_json,
                                   bool blank_is_empty, Check&& check) {
    const nlohmann::json* value = find(key);
    if (value == nullptr) {
        if (!optional)
            warnings_->record(section_, key, Problem::Missing, accepted(section_, *record_, key, fallback_json),
                              label_);
        return fallback;
    }
    // Blank strings count as empty only where the reader asks for it, which text() does. Elsewhere
    // a blank string reaches `check` and is judged there.
    if (value->is_null() || (blank_is_empty && is_blank_text(*value))) {
        warnings_->record(section_, key, Problem::Empty, accepted(section_, *record_, key, fallback_json), label_);
        return fallback;
    }
    if (std::optional<T> fitting = check(*value)) return std::move(*fitting);
    warn(key, Problem::Invalid, accepted(section_, *record_, key, fallback_json), value);
    return fallback;
}

std::int64_t RestoreRecord::integer(std::string_view key, bool optional, std::int64_t fallback, IntRange range) {
    return read_with_default<std::int64_t>(key, optional, fallback, nlohmann::json(fallback), false,
                                           [&](const nlohmann::json& v) { return in_range(v, range); });
}

bool RestoreRecord::flag(std::string_view key, bool optional, bool fallback) {
    return read_with_default<bool>(key, optional, fallback, nlohmann::json(fallback), false,
                                   [](const nlohmann::json& v) -> std::optional<bool> {
                                       if (v.is_boolean()) return v.get<bool>();
                                       return std::nullopt;
                                   });
}

// Integers are accepted as well, so 5 in the backup becomes 5.0. A number written as a string,
// such as "5", is reported as invalid.
double RestoreRecord::number(std::string_view key, bool optional, double fallback) {
    return read_with_default<double>(key, optional, fallback, nlohmann::json(fallback), false,
                                     [](const nlohmann::json& v) -> std::optional<double> {
                                         if (v.is_number()) return v.get<double>();
                                         return std::nullopt;
                                     });
}

// A string of blanks is replaced by the fallback and reported as Empty. A string with other
// content is returned unchanged, including any spaces around it.
std::string RestoreRecord::text(std::string_view key, bool optional, std::string_view fallback) {
    return read_with_default<std::string>(key, optional, std::string(fallback), nlohmann::json(fallback), true,
                                          [](const nlohmann::json& v) -> std::optional<std::string> {
                                              if (v.is_string()) return v.get<std::string>();
                                              return std::nullopt;
                                          });
}

// Returns a view into the record without copying, so the record must outlive the span and stay
// unmodified while it is in use. The elements themselves are not checked. An empty array in the
// backup is a valid value and causes no warning.
std::span<const nlohmann::json> RestoreRecord::list(std::string_view key, bool optional) {
    const nlohmann::json empty = nlohmann::json::array();
    // The null pointer marks the substitute, and it cannot describe itself in a warning. That is
    // why an empty JSON array is passed alongside for the wording.
    auto elements = read_with_default<const nlohmann::json*>(
        key, optional, nullptr, empty, false, [](const nlohmann::json& v) -> std::optional<const nlohmann::json*> {
            if (v.is_array()) return &v;
            return std::nullopt;
        });
    if (elements == nullptr) return kNoElements;
    const auto& array = elements->get_ref<const nlohmann::json::array_t&>();
    return {array.data(), array.size()};
}

// The caller decides which codes are valid; the labels in RESTORE_FIELDS take no part in that
// decision. `allowed` is called only for strings, and a blank one it refuses is reported as
// Invalid rather than Empty.
std::string RestoreRecord::choice(std::string_view key, bool optional, std::string_view fallback,
                                  const std::function<bool(std::string_view)>& allowed) {
    return read_with_default<std::string>(key, optional, std::string(fallback), nlohmann::json(fallback), false,
                                          [&](const nlohmann::json& v) -> std::optional<std::string> {
                                              if (v.is_string() && allowed(v.get_ref<const std::string&>()))
                                                  return v.get<std::string>();
                                              return std::nullopt;
                                          });
}

namespace {
constexpr std::string_view kLeftEmpty = "aplikacja zostawiła pole puste";
}  // namespace

// In the opt_ readers an absent key and a null both mean "no value" and pass without a warning.
// Only a value that is present but unfit is reported, and the field is then left empty. Here that
// includes an integer outside the range.
std::optional<std::int64_t> RestoreRecord::opt_int(std::string_view key, IntRange range) {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (auto fitting = in_range(*value, range)) return fitting;
    warn(key, Problem::Invalid, kLeftEmpty, value);
    return std::nullopt;
}

std::optional<bool> RestoreRecord::opt_flag(std::string_view key) {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    warn(key, Problem::Invalid, kLeftEmpty, value);
    return std::nullopt;
}

std::optional<double> RestoreRecord::opt_number(std::string_view key) {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    warn(key, Problem::Invalid, kLeftEmpty, value);
    return std::nullopt;
}

// Unlike text(), this keeps a blank string as a present value, so a caller that treats blank as
// empty has to test for it.
std::optional<std::string> RestoreRecord::opt_text(std::string_view key) {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    warn(key, Problem::Invalid, kLeftEmpty, value);
    return std::nullopt;
}

const records::RecordSpec<ImportDataReport>& ImportDataReport::json_spec() {
    using records::field;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const auto spec =
        records::record_spec<ImportDataReport>("ImportDataReport", field("warnings", &ImportDataReport::warnings));
    return spec;
}

}  // namespace fakton::commands
