#pragma once

// Parameter records of the registry tools. A record declares its fields once, in a table of
// `param(...)` entries; the table yields the subcommand's arguments, the reader from the
// parsed command line, the JSON reader of an MCP call (the record layer's reader, with its
// messages) and the draft 2020-12 schema of the MCP tool.
//
//   struct GetProductParams {
//       std::int64_t id = 0;
//       static const auto& params() {
//           static const auto table = param_table<GetProductParams>("GetProductParams", "",
//               param("id", &GetProductParams::id).positional("ID").help("Product ID (ID produktu)"));
//           return table;
//       }
//       static const auto& json_spec() { return params().json(); }
//   };

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/registry/arg_checks.hpp"
#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace fakton::cli::registry {

using records::FieldLeaf;
using records::FieldRule;
using records::JsonCodec;
using records::JsonNode;
using records::JsonReadContext;
using records::RecordShape;

enum class Side : std::uint8_t { both, cli_only, mcp_only };
enum class ArgForm : std::uint8_t {
    option,          // --name VALUE
    positional,      // VALUE
    flag,            // --name (a switch: true when given)
    optional_value,  // --name [true|false]: alone means true
};

// How a command-line value is copied into a --from-json object.
enum class ValueClass : std::uint8_t { integer, boolean, text, other };

// The command-line view of one argument, for the frame's generic steps.
struct ArgInfo {
    std::string_view key;
    std::string cli_name;  // "--postal-code", or the key of a positional
    ArgForm form;
    ValueClass value_class;
    Side side;
};

// Per member type: the command-line conversion, its check and the schema.
template <class M>
struct ParamKind;

template <>
struct ParamKind<std::string> {
    static constexpr ValueClass value_class = ValueClass::text;
    static std::string check(const std::string&) { return {}; }
    static std::string from_cli(const std::vector<std::string>& v) { return v.empty() ? std::string() : v.front(); }
    static nlohmann::json schema() { return {{"type", "string"}}; }
};
template <>
struct ParamKind<std::int64_t> {
    static constexpr ValueClass value_class = ValueClass::integer;
    static std::string check(const std::string& s) { return detail::check_i64(s); }
    static std::int64_t from_cli(const std::vector<std::string>& v) { return detail::to_i64(v.front()); }
    static nlohmann::json schema() { return {{"type", "integer"}, {"format", "int64"}}; }
};
template <>
struct ParamKind<std::int32_t> {
    static constexpr ValueClass value_class = ValueClass::integer;
    static std::string check(const std::string& s) { return detail::check_i32(s); }
    static std::int32_t from_cli(const std::vector<std::string>& v) { return detail::to_i32(v.front()); }
    static nlohmann::json schema() { return {{"type", "integer"}, {"format", "int32"}}; }
};
template <>
struct ParamKind<std::uint64_t> {
    static constexpr ValueClass value_class = ValueClass::integer;
    static std::string check(const std::string& s) { return detail::check_u64(s); }
    static std::uint64_t from_cli(const std::vector<std::string>& v) { return detail::to_u64(v.front()); }
    static nlohmann::json schema() { return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}}; }
};
template <>
struct ParamKind<double> {
    static constexpr ValueClass value_class = ValueClass::other;
    static std::string check(const std::string& s) { return detail::check_f64(s); }
    static double from_cli(const std::vector<std::string>& v) { return detail::to_f64(v.front()); }
    static nlohmann::json schema() { return {{"type", "number"}, {"format", "double"}}; }
};
template <>
struct ParamKind<bool> {
    static constexpr ValueClass value_class = ValueClass::boolean;
    static std::string check(const std::string& s) { return detail::check_bool(s); }
    static bool from_cli(const std::vector<std::string>& v) { return v.empty() || v.front().empty() || v.front() == "true"; }
    static nlohmann::json schema() { return {{"type", "boolean"}}; }
};
template <>
struct ParamKind<std::vector<std::string>> {
    static constexpr ValueClass value_class = ValueClass::other;
    static std::string check(const std::string&) { return {}; }
    static std::vector<std::string> from_cli(const std::vector<std::string>& v) { return v; }
    static nlohmann::json schema() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }
};
// One or more ids: a positional that takes every value given.
template <>
struct ParamKind<std::vector<std::int64_t>> {
    static constexpr ValueClass value_class = ValueClass::other;
    static std::string check(const std::string& s) { return detail::check_i64(s); }
    static std::vector<std::int64_t> from_cli(const std::vector<std::string>& v) {
        std::vector<std::int64_t> out;
        out.reserve(v.size());
        for (const std::string& text : v) out.push_back(detail::to_i64(text));
        return out;
    }
    static nlohmann::json schema() { return {{"type", "array"}, {"items", {{"type", "integer"}, {"format", "int64"}}}}; }
};
template <class T>
struct ParamKind<std::optional<T>> {
    static constexpr ValueClass value_class = ParamKind<T>::value_class;
    static std::string check(const std::string& s) { return ParamKind<T>::check(s); }
    static std::optional<T> from_cli(const std::vector<std::string>& v) { return ParamKind<T>::from_cli(v); }
    static nlohmann::json schema() {
        nlohmann::json s = ParamKind<T>::schema();
        s["type"] = nlohmann::json::array({s["type"], "null"});
        return s;
    }
};

// What a parameter is apart from its record and member type: its names, form, help, rules
// and checks. The command-line half works here, once for every kind of parameter, so the
// parser's templates stay in params.cpp.
class ParamBase {
public:
    using Check = std::string (*)(const std::string&);

    [[nodiscard]] std::string_view key() const { return key_; }
    [[nodiscard]] std::string cli_name() const;
    [[nodiscard]] bool in_schema() const { return side_ != Side::cli_only; }

protected:
    // How the member type takes a command-line value.
    struct CliKind {
        ValueClass value_class;
        Check check;    // the type's own check; nullptr for text
        bool list;      // a comma-separated list of texts
        bool many_ids;  // a positional that takes every value given
    };

    explicit ParamBase(std::string_view key) : key_(key) {}

    void add_option(CLI::App& sub, const CliKind& kind) const;
    void after_add(CLI::App& sub) const;
    // The values given on the command line, by the main option or the hidden alias; nullptr
    // when neither was used.
    [[nodiscard]] const std::vector<std::string>* given_values(const CLI::App& sub) const;
    [[nodiscard]] bool given(const CLI::App& sub) const { return given_values(sub) != nullptr; }
    // Throws the parser's missing-argument error when the field is required and absent.
    void check_required(const CLI::App& sub, std::span<const ArgInfo> all, bool from_json) const;
    // The member type's schema with the default (when there is one), the help and the extras.
    [[nodiscard]] nlohmann::json schema(nlohmann::json kind_schema, bool optional_member,
                                        const nlohmann::json* default_value) const;

    std::string_view key_;
    ArgForm form_ = ArgForm::option;
    std::string_view value_name_;
    std::string_view help_;
    std::string_view schema_help_;
    bool cli_required_ = false;
    bool json_required_ = false;
    std::vector<std::string_view> unless_;
    bool unless_any_ = false;
    Side side_ = Side::both;
    std::string_view alias_;
    std::vector<std::string_view> choices_;
    Check check_ = nullptr;
    std::string_view excludes_;
    std::string_view needs_;
    nlohmann::json schema_extra_;
};

// One field of a parameter record.
template <class C, class M>
class Param : public ParamBase {
public:
    using Reader = bool (*)(M&, const JsonNode&, JsonReadContext&);

    Param(std::string_view key, M C::*member) : ParamBase(key), member_(member) {
        if constexpr (std::is_same_v<M, bool>) form_ = ArgForm::flag;
    }

    Param option(std::string_view value_name) && {
        form_ = ArgForm::option;
        value_name_ = value_name;
        return std::move(*this);
    }
    Param positional(std::string_view value_name) && {
        form_ = ArgForm::positional;
        value_name_ = value_name;
        return std::move(*this);
    }
    Param flag() && {
        form_ = ArgForm::flag;
        return std::move(*this);
    }
    Param optional_value(std::string_view value_name) && {
        form_ = ArgForm::optional_value;
        value_name_ = value_name;
        return std::move(*this);
    }
    Param help(std::string_view text) && {
        help_ = text;
        return std::move(*this);
    }
    // The property description of the MCP schema, where it differs from the help.
    Param schema_help(std::string_view text) && {
        schema_help_ = text;
        return std::move(*this);
    }
    // Required on both sides (the command line: unless --from-json, or what `required_unless`
    // names, is given).
    Param required() && {
        cli_required_ = true;
        json_required_ = true;
        return std::move(*this);
    }
    // Required only in JSON, where null is refused too (an optional member stays optional on
    // the command line).
    Param json_required() && {
        json_required_ = true;
        return std::move(*this);
    }
    // Required on the command line unless one of these keys is given (or, with `any`, any
    // other field of the record).
    Param required_unless(std::vector<std::string_view> keys, bool any = false) && {
        cli_required_ = true;
        unless_ = std::move(keys);
        unless_any_ = any;
        return std::move(*this);
    }
    Param or_default(M value) && {
        default_ = std::move(value);
        return std::move(*this);
    }
    Param cli_only() && {
        side_ = Side::cli_only;
        return std::move(*this);
    }
    // Offered to MCP clients only: no command-line argument.
    Param mcp_only() && {
        side_ = Side::mcp_only;
        return std::move(*this);
    }
    // Refused on the command line unless the option of `key` is given too.
    Param needs(std::string_view key) && {
        needs_ = key;
        return std::move(*this);
    }
    // A further long option name, accepted and not shown in help.
    Param hidden_alias(std::string_view long_name) && {
        alias_ = long_name;
        return std::move(*this);
    }
    Param choices(std::vector<std::string_view> values) && {
        choices_ = std::move(values);
        return std::move(*this);
    }
    Param check(Check check) && {
        check_ = check;
        return std::move(*this);
    }
    // A JSON reader in place of the member type's own (for messages of another type name).
    Param reader(Reader reader) && {
        reader_ = reader;
        return std::move(*this);
    }
    Param excludes(std::string_view key) && {
        excludes_ = key;
        return std::move(*this);
    }
    // Extra schema keywords.
    Param schema_extra(nlohmann::json extra) && {
        schema_extra_ = std::move(extra);
        return std::move(*this);
    }

    // ------------------------------------------------ the record layer's field protocol

    void describe(RecordShape& shape, std::uint32_t index) const {
        if (side_ == Side::cli_only) return;
        FieldLeaf leaf{key_, rule(), index, 0};
        auto leaf_index = static_cast<std::uint32_t>(shape.leaves.size());
        shape.leaves.push_back(leaf);
        shape.positions.push_back(leaf);
        shape.add_name(key_, leaf_index);
    }
    bool read(const FieldLeaf&, C& record, const JsonNode& node, JsonReadContext& ctx) const {
        if (reader_ != nullptr) return reader_(record.*member_, node, ctx);
        if constexpr (records::is_std_optional<M>) {
            if (json_required_) {
                typename M::value_type value{};
                if (!JsonCodec<typename M::value_type>::read(value, node, ctx)) return false;
                record.*member_ = std::move(value);
                return true;
            }
        }
        return JsonCodec<M>::read(record.*member_, node, ctx);
    }
    void settle(const FieldLeaf&, C& record) const { record.*member_ = default_ ? *default_ : M{}; }
    template <class J>
    void write(const C& record, J& object) const {
        J element;
        JsonCodec<M>::write(record.*member_, element);
        object[std::string(key_)] = std::move(element);
    }

    // ------------------------------------------------ command line

    [[nodiscard]] ArgInfo info() const { return {key_, cli_name(), form_, ParamKind<M>::value_class, side_}; }

    void add_to(CLI::App& sub) const {
        if (side_ == Side::mcp_only) return;
        static constexpr bool text = std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>;
        static constexpr CliKind kind{
            .value_class = ParamKind<M>::value_class,
            .check = text ? nullptr : &ParamKind<M>::check,
            .list = std::is_same_v<M, std::vector<std::string>>,
            .many_ids = std::is_same_v<M, std::vector<std::int64_t>>,
        };
        add_option(sub, kind);
    }
    using ParamBase::after_add;
    using ParamBase::check_required;

    void read_cli(const CLI::App& sub, C& record) const {
        if (side_ == Side::mcp_only) return;
        const std::vector<std::string>* values = given_values(sub);
        if (values == nullptr) {
            record.*member_ = default_ ? *default_ : M{};
            return;
        }
        if constexpr (std::is_same_v<M, bool>) {
            record.*member_ = true;
        } else {
            record.*member_ = ParamKind<M>::from_cli(*values);
        }
    }

    // ------------------------------------------------ schema

    [[nodiscard]] bool schema_required() const { return rule() == FieldRule::required; }
    [[nodiscard]] nlohmann::json schema() const {
        if (!default_) return ParamBase::schema(ParamKind<M>::schema(), records::is_std_optional<M>, nullptr);
        nlohmann::json value;
        JsonCodec<M>::write(*default_, value);
        return ParamBase::schema(ParamKind<M>::schema(), records::is_std_optional<M>, &value);
    }

private:
    [[nodiscard]] FieldRule rule() const {
        if (json_required_) return FieldRule::required;
        if (default_) return FieldRule::defaulted;
        if constexpr (records::is_std_optional<M>) return FieldRule::optional;
        if constexpr (std::is_same_v<M, bool>) return FieldRule::defaulted;
        return FieldRule::required;
    }

    M C::*member_;
    std::optional<M> default_;
    Reader reader_ = nullptr;
};

template <class C, class M>
Param<C, M> param(std::string_view key, M C::*member) {
    return Param<C, M>(key, member);
}

// The field table of one parameter record.
template <class C, class... P>
class ParamTable {
public:
    ParamTable(std::string_view name, std::string_view description, P... params)
        : name_(name), description_(description), params_(params...), json_(name, std::move(params)...) {
        std::apply([&](const auto&... each) { (args_.push_back(each.info()), ...); }, params_);
    }

    [[nodiscard]] const records::JsonRecord<C, P...>& json() const { return json_; }
    [[nodiscard]] std::span<const ArgInfo> args() const { return args_; }

    void add_to(CLI::App& sub) const {
        std::apply([&](const auto&... each) { (each.add_to(sub), ...); }, params_);
        std::apply([&](const auto&... each) { (each.after_add(sub), ...); }, params_);
    }
    void check_required(const CLI::App& sub, bool from_json) const {
        std::apply([&](const auto&... each) { (each.check_required(sub, args_, from_json), ...); }, params_);
    }
    [[nodiscard]] C from_cli(const CLI::App& sub) const {
        C record{};
        std::apply([&](const auto&... each) { (each.read_cli(sub, record), ...); }, params_);
        return record;
    }
    [[nodiscard]] nlohmann::json schema() const {
        nlohmann::json properties = nlohmann::json::object();
        nlohmann::json required = nlohmann::json::array();
        auto one = [&](const auto& p) {
            if (!p.in_schema()) return;
            properties[std::string(p.key())] = p.schema();
            if (p.schema_required()) required.push_back(std::string(p.key()));
        };
        std::apply([&](const auto&... each) { (one(each), ...); }, params_);
        // The record without parameters is the bare empty object schema; either way no other
        // member is taken (the readers refuse it by name).
        if (std::tuple_size_v<std::tuple<P...>> == 0)
            return {{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
        nlohmann::json s = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                            {"title", std::string(name_)},
                            {"type", "object"},
                            {"properties", properties},
                            {"additionalProperties", false}};
        if (!required.empty()) s["required"] = required;
        if (!description_.empty()) s["description"] = std::string(description_);
        return s;
    }

private:
    std::string_view name_;
    std::string_view description_;
    std::tuple<P...> params_;
    records::JsonRecord<C, P...> json_;
    std::vector<ArgInfo> args_;
};

// A run of parameters that tables share goes in as a `records::field_group`, in its place.
template <class C, class... P>
auto param_table(std::string_view name, std::string_view description, P... params) {
    if constexpr ((records::is_field_group<P> || ...)) {
        return std::apply(
            [name, description](auto&&... each) {
                return ParamTable<C, std::remove_cvref_t<decltype(each)>...>(name, description, std::move(each)...);
            },
            records::field_group(std::move(params)...));
    } else {
        return ParamTable<C, P...>(name, description, std::move(params)...);
    }
}

// The record of the tools without parameters: an empty object (an array of no values).
struct NoParams {
    static const auto& params() {
        static const auto table = param_table<NoParams>("NoParams", "");
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

// The JSON reader of a count (`limit`): a non-negative integer, named "usize" in messages.
bool read_usize(std::optional<std::uint64_t>& out, const JsonNode& node, JsonReadContext& ctx);

}  // namespace fakton::cli::registry
