/*
 * Turns declared parameters into CLI11 options, checks and converts their text, and builds the
 * JSON schema of each one. Options are registered first and linked to each other in a second pass,
 * since a link looks its partner up by name. During parsing the check functions judge the raw
 * text; afterwards the given values are fetched from the parsed command and converted by functions
 * that report no error of their own. Both halves share the same number readers, so text that
 * passes a type's check converts in full.
 */
#include "cli/registry/params.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <CLI/CLI.hpp>

namespace fakton::cli::registry {

namespace detail {

// A key such as "due_date" becomes "due-date", the spelling used after "--" on the command line.
std::string dashed(std::string_view key) {
    std::string out(key);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

// Changes ASCII letters only, whatever the locale, so the bytes of a Polish letter in UTF-8 pass
// through intact.
std::string upper(std::string_view key) {
    std::string out(key);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {
// Succeeds only if the number uses up the whole text: "12abc" stops at "a" and is refused, as are
// empty text and a value outside the range of T. On failure `out` keeps what the caller put there.
template <class T>
bool whole(const std::string& text, T& out) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars takes no leading plus, so "+5" is read from the "5".
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && end == last && first != last;
}
// An amount as a Polish user types it: "12,50" is "12.50". Only a text with one comma and no
// point is read so; "1,234.5" stays refused rather than guessed.
bool amount(const std::string& text, double& out) {
    // A lone comma is always the decimal mark, so "1,234" is 1.234. With two commas the text goes
    // on unchanged and is refused at the first one.
    if (std::count(text.begin(), text.end(), ',') == 1 && text.find('.') == std::string::npos) {
        std::string dotted = text;
        dotted[dotted.find(',')] = '.';
        return whole(dotted, out);
    }
    return whole(text, out);
}

}  // namespace

// An empty result means accepted, as CLI11 expects of a validator; other text is the error shown
// to the user. The other checks below follow the same rule.
std::string check_i64(const std::string& text) {
    std::int64_t value = 0;
    return whole(text, value) ? std::string() : "niepoprawna liczba całkowita: '" + text + "'";
}

// For an unsigned type std::from_chars knows no minus sign, so "-1" is refused, not wrapped to a
// huge number.
std::string check_u64(const std::string& text) {
    std::uint64_t value = 0;
    return whole(text, value) ? std::string() : "niepoprawna liczba całkowita nieujemna: '" + text + "'";
}

std::string check_u32(const std::string& text) {
    std::uint32_t value = 0;
    return whole(text, value) ? std::string() : "niepoprawna liczba całkowita z zakresu 0-4294967295: '" + text + "'";
}

std::string check_i32(const std::string& text) {
    std::int32_t value = 0;
    return whole(text, value) ? std::string() : "niepoprawna liczba całkowita z zakresu -2147483648-2147483647: '" + text + "'";
}

std::string check_f64(const std::string& text) {
    double value = 0.0;
    return amount(text, value) ? std::string() : "niepoprawna liczba: '" + text + "' (np. 12.50 albo 12,50)";
}

std::string check_bool(const std::string& text) {
    return text == "true" || text == "false" ? std::string()
                                             : "niedozwolona wartość '" + text + "'; dozwolone: true, false";
}

std::string check_choice(const std::string& text, std::span<const std::string_view> choices) {
    if (std::find(choices.begin(), choices.end(), text) != choices.end()) return {};
    std::string allowed;
    for (std::string_view choice : choices) allowed += (allowed.empty() ? "" : ", ") + std::string(choice);
    return "niedozwolona wartość '" + text + "'; dozwolone: " + allowed;
}

// The outcome of the read is ignored: text that was not checked first and cannot be read gives 0.
// The same holds for the other conversions below.
std::int64_t to_i64(const std::string& text) {
    std::int64_t value = 0;
    whole(text, value);
    return value;
}

std::uint64_t to_u64(const std::string& text) {
    std::uint64_t value = 0;
    whole(text, value);
    return value;
}

std::uint32_t to_u32(const std::string& text) {
    std::uint32_t value = 0;
    whole(text, value);
    return value;
}

std::int32_t to_i32(const std::string& text) {
    std::int32_t value = 0;
    whole(text, value);
    return value;
}

double to_f64(const std::string& text) {
    double value = 0.0;
    amount(text, value);
    return value;
}

}  // namespace detail

// Registration and every later lookup use this spelling, so the two must not diverge.
std::string ParamBase::cli_name() const {
    return form_ == ArgForm::positional ? std::string(key_) : "--" + detail::dashed(key_);
}

void ParamBase::add_option(CLI::App& sub, const CliKind& kind) const {
    const std::string help(help_);
    const auto add_checks = [&](CLI::Option* opt) {
        // Only one check is installed: choices win over a custom check, which wins over the type's
        // own. A custom check on a number must therefore refuse non-numeric text itself, or the
        // conversion yields 0.
        if (!choices_.empty()) {
            // The list is copied into the validator, but its entries are still views, so the
            // choice texts must outlive the parser.
            opt->check([choices = choices_](const std::string& text) { return detail::check_choice(text, choices); },
                       "", "");
        } else if (check_ != nullptr) {
            opt->check(check_, "", "");
        } else if (kind.check != nullptr) {
            opt->check(kind.check, "", "");
        }
    };
    CLI::Option* opt = nullptr;
    if (form_ == ArgForm::flag) {
        opt = sub.add_flag(cli_name(), help);
    } else {
        opt = sub.add_option(cli_name(), help);
        opt->type_name(std::string(value_name_));
        if (form_ == ArgForm::optional_value) opt->expected(0, 1);
        // "a,b" splits into two values, and repeating the option adds to the list.
        if (kind.list) opt->delimiter(',')->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        if (kind.many_ids) opt->expected(-1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        add_checks(opt);
    }
    if (!alias_.empty()) {
        // The alias is registered as written, without dashing, so it must carry its own leading
        // dashes.
        CLI::Option* hidden = sub.add_option(std::string(alias_), help);
        hidden->group("");
        add_checks(hidden);
        // Main name and alias cannot be given together, so at most one of them holds values when
        // they are read back.
        opt->excludes(hidden);
    }
}

// Must run once all options of the record are added, because get_option throws for an unknown
// name. Partners are looked up with "--", so they cannot be positionals.
void ParamBase::after_add(CLI::App& sub) const {
    if (side_ == Side::mcp_only) return;
    if (!excludes_.empty()) sub.get_option(cli_name())->excludes(sub.get_option("--" + detail::dashed(excludes_)));
    if (!needs_.empty()) sub.get_option(cli_name())->needs(sub.get_option("--" + detail::dashed(needs_)));
}

// The pointer refers to results held by the option itself, so it is good only while the parsed
// command lives unchanged.
const std::vector<std::string>* ParamBase::given_values(const CLI::App& sub) const {
    const CLI::Option* opt = sub.get_option_no_throw(cli_name());
    if (opt != nullptr && opt->count() > 0) return &opt->results();
    if (!alias_.empty()) {
        const CLI::Option* hidden = sub.get_option_no_throw(std::string(alias_));
        if (hidden != nullptr && hidden->count() > 0) return &hidden->results();
    }
    return nullptr;
}

void ParamBase::check_required(const CLI::App& sub, std::span<const ArgInfo> all, bool from_json) const {
    if (!cli_required_ || side_ == Side::mcp_only || from_json || given(sub)) return;
    for (const ArgInfo& other : all) {
        if (other.key == key_ || other.side == Side::mcp_only) continue;
        const bool named = std::find(unless_.begin(), unless_.end(), other.key) != unless_.end();
        // With `unless_any_`, another option or flag lifts the requirement, but a positional does
        // so only if `unless_` names it.
        if (!named && (!unless_any_ || other.form == ArgForm::positional)) continue;
        const CLI::Option* opt = sub.get_option_no_throw(other.cli_name);
        if (opt != nullptr && opt->count() > 0) return;
    }
    throw CLI::RequiredError(cli_name());
}

nlohmann::json ParamBase::schema(nlohmann::json kind_schema, bool optional_member,
                                 const nlohmann::json* default_value) const {
    nlohmann::json s = std::move(kind_schema);
    // An optional member has a type pair such as ["integer", "null"]. When JSON requires the
    // field, null is refused on reading, so only "integer" is kept.
    if (optional_member && json_required_) s["type"] = s["type"][0];
    if (default_value != nullptr) s["default"] = *default_value;
    const std::string_view text = schema_help_.empty() ? help_ : schema_help_;
    if (!text.empty()) s["description"] = std::string(text);
    // Merged last, so an extra keyword replaces one of the same name set above, description and
    // default included.
    if (!schema_extra_.is_null()) s.update(schema_extra_);
    return s;
}

bool read_usize(std::optional<std::uint64_t>& out, const JsonNode& node, JsonReadContext& ctx) {
    switch (node.kind()) {
        case records::JsonKind::null:
            out.reset();
            return true;
        case records::JsonKind::unsigned_integer:
            out = node.unsigned_integer();
            return true;
        case records::JsonKind::integer:
            // Negative values must be stopped before the cast, which would turn -1 into
            // 18446744073709551615.
            if (node.integer() < 0)
                return ctx.invalid_value(node, "integer `" + std::to_string(node.integer()) + "`", "usize");
            out = static_cast<std::uint64_t>(node.integer());
            return true;
        default: return ctx.invalid_type(node, "usize");
    }
}

}  // namespace fakton::cli::registry
