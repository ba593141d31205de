#pragma once

// The one JSON layer of every record: a record declares its fields once, in a table, and
// gets from it the JSON text reader, the JSON value reader and the three writers (compact,
// indented, generic value), with the reader messages that every record shares.
//
//   struct Product {
//       std::int64_t id = 0;
//       std::string name;
//       std::optional<std::string> unit;
//       bool is_active = true;
//
//       static const auto& json_spec() {
//           static const auto spec = json_record<Product>("Product",
//               field("id", &Product::id),                          // required
//               field("name", &Product::name),                      // required
//               field("unit", &Product::unit),                      // optional (std::optional)
//               field("is_active", &Product::is_active).or_default(true));
//           return spec;
//       }
//   };
//
//   Result<Product> p = read_json_text<Product>(text);   // also read_json_value, read_ipc_arg
//   std::string reply = write_json_compact(*p);          // also write_json_indented, to_json_value
//
// Fields are written in declaration order; the generic value (`to_json_value`) is a
// `nlohmann::json`, whose objects sort their keys.
//
// Field kinds come from the member types: bool, integers (i64, i32, …), double,
// std::string, stored enumerations, std::optional<X>, std::optional<std::optional<X>> (keep,
// clear or set, for update requests), std::vector<X>, other records, and
// any type with a `JsonCodec` specialisation. Per field: `.or_default()` (the type's empty
// value) or `.or_default(v)`, `.alias("old_key")`, `.skip_if(pred)` (left out of the
// output when pred(value) holds). `flatten(&C::inner)` puts a record's fields into the
// enclosing object. `field_group(…)` is a run of fields that records with members of the
// same names share: a function template over the record type returns it, and each record
// lists it among its fields. A record whose fields can only be written (e.g. `Decoded<T>`) compiles
// as long as nobody reads it.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/enum_codes.hpp"
#include "records/json_node.hpp"
#include "util/error.hpp"
#include "util/json_input.hpp"

namespace fakton::records {

// How one C++ type is read and written:
//   static bool read(T& out, const JsonNode& node, JsonReadContext& ctx);  // false after ctx.fail…
//   template <class J> static void write(const T& value, J& out);         // J: json or ordered_json
// Specialise it for a type of your own; records get theirs from `json_spec()`.
template <class T>
struct JsonCodec;

template <class T>
concept JsonRecordType = requires { T::json_spec(); };

template <class T>
inline constexpr bool is_std_optional = false;
template <class T>
inline constexpr bool is_std_optional<std::optional<T>> = true;

// ---------------------------------------------------------------- scalars

template <>
struct JsonCodec<bool> {
    static bool read(bool& out, const JsonNode& node, JsonReadContext& ctx) {
        if (node.kind() != JsonKind::boolean) return ctx.invalid_type(node, "a boolean");
        out = node.boolean();
        return true;
    }
    template <class J>
    static void write(bool value, J& out) {
        out = value;
    }
};

template <>
struct JsonCodec<std::string> {
    static bool read(std::string& out, const JsonNode& node, JsonReadContext& ctx) {
        if (node.kind() != JsonKind::string) return ctx.invalid_type(node, "a string");
        out = node.string();
        return true;
    }
    template <class J>
    static void write(const std::string& value, J& out) {
        out = value;
    }
};

// Any number; an integer becomes the nearest double.
template <>
struct JsonCodec<double> {
    static bool read(double& out, const JsonNode& node, JsonReadContext& ctx) {
        switch (node.kind()) {
            case JsonKind::integer: out = static_cast<double>(node.integer()); return true;
            case JsonKind::unsigned_integer: out = static_cast<double>(node.unsigned_integer()); return true;
            case JsonKind::floating: out = node.floating(); return true;
            default: return ctx.invalid_type(node, "f64");
        }
    }
    template <class J>
    static void write(double value, J& out) {
        out = value;
    }
};

template <std::integral T>
constexpr std::string_view integer_type_name() {
    constexpr std::size_t bits = sizeof(T) * 8;
    if constexpr (std::is_signed_v<T>)
        return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
    else
        return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
}

// An integer number within the type's range; a number with a fraction or an exponent is
// refused even when its value is whole.
template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct JsonCodec<T> {
    static constexpr std::string_view name = integer_type_name<T>();
    static bool read(T& out, const JsonNode& node, JsonReadContext& ctx) {
        switch (node.kind()) {
            case JsonKind::integer:
                if (!std::in_range<T>(node.integer()))
                    return ctx.invalid_value(node, "integer `" + std::to_string(node.integer()) + "`", name);
                out = static_cast<T>(node.integer());
                return true;
            case JsonKind::unsigned_integer:
                if (!std::in_range<T>(node.unsigned_integer()))
                    return ctx.invalid_value(node, "integer `" + std::to_string(node.unsigned_integer()) + "`",
                                             name);
                out = static_cast<T>(node.unsigned_integer());
                return true;
            default: return ctx.invalid_type(node, name);
        }
    }
    template <class J>
    static void write(T value, J& out) {
        out = value;
    }
};

// null means absent.
template <class T>
struct JsonCodec<std::optional<T>> {
    static bool read(std::optional<T>& out, const JsonNode& node, JsonReadContext& ctx) {
        if (node.is_null()) {
            out.reset();
            return true;
        }
        T value{};
        if (!JsonCodec<T>::read(value, node, ctx)) return false;
        out = std::move(value);
        return true;
    }
    template <class J>
    static void write(const std::optional<T>& value, J& out) {
        if (value)
            JsonCodec<T>::write(*value, out);
        else
            out = nullptr;
    }
};

// The three states of a field in an update request: a missing key leaves the outer value
// empty (keep the stored value), null gives an empty inner value (clear it), a value sets it.
template <class T>
struct JsonCodec<std::optional<std::optional<T>>> {
    static bool read(std::optional<std::optional<T>>& out, const JsonNode& node, JsonReadContext& ctx) {
        if (node.is_null()) {
            out.emplace();
            return true;
        }
        T value{};
        if (!JsonCodec<T>::read(value, node, ctx)) return false;
        out.emplace(std::move(value));
        return true;
    }
    template <class J>
    static void write(const std::optional<std::optional<T>>& value, J& out) {
        if (value && *value)
            JsonCodec<T>::write(**value, out);
        else
            out = nullptr;
    }
};

template <class T>
struct JsonCodec<std::vector<T>> {
    static bool read(std::vector<T>& out, const JsonNode& node, JsonReadContext& ctx) {
        if (node.kind() != JsonKind::array) return ctx.invalid_type(node, "a sequence");
        out.clear();
        out.reserve(node.size());
        for (const JsonNode& element : node.children()) {
            T value{};
            if (!JsonCodec<T>::read(value, element, ctx)) {
                ctx.within(out.size());
                return false;
            }
            out.push_back(std::move(value));
        }
        return true;
    }
    template <class J>
    static void write(const std::vector<T>& values, J& out) {
        out = J::array();
        auto& array = out.template get_ref<typename J::array_t&>();
        array.reserve(values.size());
        for (const auto& value : values) {
            J element;
            JsonCodec<T>::write(value, element);
            array.push_back(std::move(element));
        }
    }
};

// ---------------------------------------------------------------- enumerations

namespace detail {
// A code string, or an object whose single key is a code and whose value is null.
bool read_enum_code(const JsonNode& node, JsonReadContext& ctx, std::span<const std::string_view> codes,
                    std::size_t& index);
}  // namespace detail

template <StoredEnum E>
struct JsonCodec<E> {
    static bool read(E& out, const JsonNode& node, JsonReadContext& ctx) {
        std::size_t index = 0;
        if (!detail::read_enum_code(node, ctx, EnumSpec<E>::codes, index)) return false;
        out = static_cast<E>(index);
        return true;
    }
    template <class J>
    static void write(E value, J& out) {
        out = std::string(to_code(value));
    }
};

// Known: what the value writes (its code, or null for a nullable column without one);
// unreadable: {"unreadable": <display text>}. Only ever written.
template <class T>
struct JsonCodec<Decoded<T>> {
    template <class J>
    static void write(const Decoded<T>& value, J& out) {
        if (value.is_known()) {
            JsonCodec<T>::write(value.known(), out);
        } else {
            out = J::object();
            out["unreadable"] = value.unreadable_text();
        }
    }
};

// ---------------------------------------------------------------- records

enum class FieldRule : std::uint8_t {
    required,   // a missing key fails the read
    optional,   // a missing key reads as absent (fields of optional type)
    defaulted,  // a missing key, or the end of a short array, gives the default
};

// One readable key of a record; a flattened record contributes its own leaves.
struct FieldLeaf {
    std::string_view key;
    FieldRule rule;
    std::uint32_t field;  // position among the record's own fields
    std::uint32_t sub;    // leaf of the flattened record at that position
};

// The part of a record's spec that the reading algorithm needs, without the types.
class RecordShape {
public:
    static constexpr std::uint32_t npos = UINT32_MAX;

    std::string_view name;
    std::vector<FieldLeaf> leaves;     // declaration order, flattened records expanded in place
    std::vector<FieldLeaf> positions;  // the record's own fields: the array form
    bool has_flatten = false;

    // Keys and aliases, each naming one leaf.
    void add_name(std::string_view name, std::uint32_t leaf) { names_.emplace_back(name, leaf); }
    void finish();
    [[nodiscard]] std::uint32_t find(std::string_view key) const;
    [[nodiscard]] const std::vector<std::pair<std::string_view, std::uint32_t>>& names() const { return names_; }

private:
    std::vector<std::pair<std::string_view, std::uint32_t>> names_;
};

// The typed half that the algorithm calls back into.
struct RecordOps {
    const void* spec;
    bool (*read_leaf)(const void* spec, const FieldLeaf& leaf, void* record, const JsonNode& node,
                      JsonReadContext& ctx);
    void (*settle_leaf)(const void* spec, const FieldLeaf& leaf, void* record);
};

// Reads an object (any member order, unknown keys skipped, a key twice refused, missing
// keys settled in declaration order) or an array (the fields by position).
bool read_record(const RecordShape& shape, const RecordOps& ops, void* record, const JsonNode& node,
                 JsonReadContext& ctx);

// Refuses the first member of the object `node` whose key is none of the record's:
// "unknown field `<key>`, expected one of `a`, `b`" ("…, there are no fields" for a record
// without any). True when every member is the record's, and for anything but an object.
bool refuse_unknown_members(const RecordShape& shape, const JsonNode& node, JsonReadContext& ctx);

namespace detail {
// Straight onto the ordered member list: declaration order, no search for an equal key.
void append_member(nlohmann::ordered_json& object, std::string_view key, nlohmann::ordered_json&& value);
void append_member(nlohmann::json& object, std::string_view key, nlohmann::json&& value);
}  // namespace detail

// JSON text appended to a string, byte for byte what `dump_compact` (or, indented,
// `dump_indented`) gives of the same value's tree, written without building the tree: a list
// of many records goes out record by record into one text.
class JsonTextOut {
public:
    // Tag of the compact text in ASCII: every letter beyond it written as its \uXXXX escape
    // (a pair of them beyond U+FFFF), the same values once parsed.
    struct Ascii {};

    // Compact.
    explicit JsonTextOut(std::string& out);
    JsonTextOut(std::string& out, Ascii);
    // Two spaces a level, the value written standing `level` levels deep (an element of a
    // top-level array stands at level 1).
    JsonTextOut(std::string& out, int level);
    ~JsonTextOut();
    JsonTextOut(const JsonTextOut&) = delete;
    JsonTextOut& operator=(const JsonTextOut&) = delete;

    void raw(std::string_view text) { out_.append(text); }
    // `bracket` opens an object or array; its members or elements follow, each after `next`.
    void open(char bracket) {
        out_.push_back(bracket);
        ++depth_;
    }
    // Before a member or element: the comma after the one before, and in the indented form
    // its own line.
    void next(bool first) {
        if (!first) out_.push_back(',');
        if (starts_ != nullptr && depth_ == 0) starts_->push_back(out_.size());
        if (indented_) line();
    }
    // From now on, where each value written at the top level (after its `next`) starts in the
    // text: what splits a record's row into its values.
    void note_value_starts(std::vector<std::size_t>* starts) { starts_ = starts; }
    [[nodiscard]] bool ascii() const { return ascii_; }
    void close(char bracket, bool empty) {
        --depth_;
        if (indented_ && !empty) line();
        out_.push_back(bracket);
    }
    // A member name from a record's field table (plain identifiers, nothing to escape).
    void key(std::string_view name);
    void value(const nlohmann::ordered_json& value);
    // Text and integers written as the tree's dump writes them, without a tree node.
    void text(std::string_view text);
    void integer(std::int64_t value);
    void integer(std::uint64_t value);

private:
    void line() {
        out_.push_back('\n');
        out_.append(2 * static_cast<std::size_t>(depth_), ' ');
    }
    struct Writer;
    std::string& out_;
    std::unique_ptr<Writer> writer_;
    bool indented_ = false;
    bool ascii_ = false;
    int depth_ = 0;
    std::vector<std::size_t>* starts_ = nullptr;
};

template <class T>
void write_json_text(const T& value, JsonTextOut& out);

// One field of a record: JSON key, member and input rule. A field of `std::optional` type is
// optional, any other required, until `or_default` makes it defaulted.
template <class C, class M>
class Field {
public:
    Field(std::string_view key, M C::*member)
        : key_(key), member_(member), rule_(is_std_optional<M> ? FieldRule::optional : FieldRule::required) {}

    // A missing key gives the empty value of the type (absent, false, 0, "", []).
    Field or_default() && {
        rule_ = FieldRule::defaulted;
        default_.reset();
        return std::move(*this);
    }
    // A missing key gives `value`.
    Field or_default(M value) && {
        rule_ = FieldRule::defaulted;
        default_ = std::move(value);
        return std::move(*this);
    }
    // Another name under which the key is read (never written).
    Field alias(std::string_view name) && {
        aliases_.push_back(name);
        return std::move(*this);
    }
    // Leaves the field out of every written form when `predicate` holds for its value.
    Field skip_if(bool (*predicate)(const M&)) && {
        skip_ = predicate;
        return std::move(*this);
    }

    void describe(RecordShape& shape, std::uint32_t index) const {
        FieldLeaf leaf{key_, rule_, index, 0};
        auto leaf_index = static_cast<std::uint32_t>(shape.leaves.size());
        shape.leaves.push_back(leaf);
        shape.positions.push_back(leaf);
        shape.add_name(key_, leaf_index);
        for (auto name : aliases_) shape.add_name(name, leaf_index);
    }
    bool read(const FieldLeaf& /*leaf*/, C& record, const JsonNode& node, JsonReadContext& ctx) const {
        return JsonCodec<M>::read(record.*member_, node, ctx);
    }
    void settle(const FieldLeaf& /*leaf*/, C& record) const {
        if (default_)
            record.*member_ = *default_;
        else
            record.*member_ = M{};
    }
    template <class J>
    void write(const C& record, J& object) const {
        const M& value = record.*member_;
        if (skip_ != nullptr && skip_(value)) return;
        J element;
        JsonCodec<M>::write(value, element);
        detail::append_member(object, key_, std::move(element));
    }
    void write_text(const C& record, JsonTextOut& out, bool& first) const {
        const M& value = record.*member_;
        if (skip_ != nullptr && skip_(value)) return;
        out.next(first);
        first = false;
        out.key(key_);
        write_json_text(value, out);
    }
    // The value alone, as an element of the record's row. A field that may be left out has
    // no place of its own in a row.
    void write_value_text(const C& record, JsonTextOut& out, bool& first) const {
        if (skip_ != nullptr) throw std::logic_error("a field left out of some records has no row form: " + std::string(key_));
        out.next(first);
        first = false;
        write_json_text(record.*member_, out);
    }

private:
    std::string_view key_;
    M C::*member_;
    FieldRule rule_;
    std::optional<M> default_;
    std::vector<std::string_view> aliases_;
    bool (*skip_)(const M&) = nullptr;
};

// A member record whose fields stand in the enclosing object as if they were its own.
// A record with such a field has no array form.
template <class C, JsonRecordType Inner>
class Flattened {
public:
    explicit Flattened(Inner C::*member) : member_(member) {}

    void describe(RecordShape& shape, std::uint32_t index) const {
        const RecordShape& inner = Inner::json_spec().shape();
        auto base = static_cast<std::uint32_t>(shape.leaves.size());
        for (std::uint32_t j = 0; j < inner.leaves.size(); ++j)
            shape.leaves.push_back({inner.leaves[j].key, inner.leaves[j].rule, index, j});
        for (const auto& [name, leaf] : inner.names()) shape.add_name(name, base + leaf);
        shape.positions.push_back({{}, FieldRule::required, index, 0});
        shape.has_flatten = true;
    }
    bool read(const FieldLeaf& leaf, C& record, const JsonNode& node, JsonReadContext& ctx) const {
        const auto& spec = Inner::json_spec();
        return spec.read_leaf(spec.shape().leaves[leaf.sub], record.*member_, node, ctx);
    }
    void settle(const FieldLeaf& leaf, C& record) const {
        const auto& spec = Inner::json_spec();
        spec.settle_leaf(spec.shape().leaves[leaf.sub], record.*member_);
    }
    template <class J>
    void write(const C& record, J& object) const {
        Inner::json_spec().write_members(record.*member_, object);
    }
    void write_text(const C& record, JsonTextOut& out, bool& first) const {
        Inner::json_spec().write_members_text(record.*member_, out, first);
    }
    void write_value_text(const C& record, JsonTextOut& out, bool& first) const {
        Inner::json_spec().write_values_text(record.*member_, out, first);
    }

private:
    Inner C::*member_;
};

template <class C, class M>
Field<C, M> field(std::string_view key, M C::*member) {
    return Field<C, M>(key, member);
}

template <class C, JsonRecordType Inner>
Flattened<C, Inner> flatten(Inner C::*member) {
    return Flattened<C, Inner>(member);
}

// The field table of record type C under its type name (which the messages show as
// "struct <Name>").
template <class C, class... F>
class JsonRecord {
public:
    explicit JsonRecord(std::string_view name, F... fields) : fields_(std::move(fields)...) {
        shape_.name = name;
        describe(std::index_sequence_for<F...>{});
        shape_.finish();
    }

    [[nodiscard]] const RecordShape& shape() const { return shape_; }
    [[nodiscard]] std::string_view name() const { return shape_.name; }
    [[nodiscard]] static constexpr std::size_t field_count() { return sizeof...(F); }

    bool read_leaf(const FieldLeaf& leaf, C& record, const JsonNode& node, JsonReadContext& ctx) const {
        return dispatch_read(std::index_sequence_for<F...>{}, leaf, record, node, ctx);
    }
    void settle_leaf(const FieldLeaf& leaf, C& record) const {
        dispatch_settle(std::index_sequence_for<F...>{}, leaf, record);
    }
    template <class J>
    void write_members(const C& record, J& object) const {
        std::apply([&](const auto&... each) { (each.write(record, object), ...); }, fields_);
    }
    void write_members_text(const C& record, JsonTextOut& out, bool& first) const {
        std::apply([&](const auto&... each) { (each.write_text(record, out, first), ...); }, fields_);
    }
    // The values of `write_members_text` without their keys, in the order of `shape().leaves`.
    void write_values_text(const C& record, JsonTextOut& out, bool& first) const {
        std::apply([&](const auto&... each) { (each.write_value_text(record, out, first), ...); }, fields_);
    }

private:
    template <std::size_t... I>
    void describe(std::index_sequence<I...>) {
        (std::get<I>(fields_).describe(shape_, static_cast<std::uint32_t>(I)), ...);
    }

    template <std::size_t I>
    static bool read_at(const JsonRecord& self, const FieldLeaf& leaf, C& record, const JsonNode& node,
                        JsonReadContext& ctx) {
        return std::get<I>(self.fields_).read(leaf, record, node, ctx);
    }
    template <std::size_t I>
    static void settle_at(const JsonRecord& self, const FieldLeaf& leaf, C& record) {
        std::get<I>(self.fields_).settle(leaf, record);
    }

    // A table of one function per field, so a member is dispatched in one step.
    template <std::size_t... I>
    bool dispatch_read(std::index_sequence<I...>, const FieldLeaf& leaf, C& record, const JsonNode& node,
                       JsonReadContext& ctx) const {
        if constexpr (sizeof...(I) == 0) {
            return true;
        } else {
            using Fn = bool (*)(const JsonRecord&, const FieldLeaf&, C&, const JsonNode&, JsonReadContext&);
            static constexpr Fn table[] = {&JsonRecord::read_at<I>...};
            return table[leaf.field](*this, leaf, record, node, ctx);
        }
    }
    template <std::size_t... I>
    void dispatch_settle(std::index_sequence<I...>, const FieldLeaf& leaf, C& record) const {
        if constexpr (sizeof...(I) > 0) {
            using Fn = void (*)(const JsonRecord&, const FieldLeaf&, C&);
            static constexpr Fn table[] = {&JsonRecord::settle_at<I>...};
            table[leaf.field](*this, leaf, record);
        }
    }

    std::tuple<F...> fields_;
    RecordShape shape_;
};

// A record's field table seen through its record type only, so that a header can declare
// `json_spec()` and leave the table, and every reader and writer of its fields, to one source:
//
//   struct Product { …; static const records::RecordSpec<Product>& json_spec(); };
//   // product.cpp
//   const records::RecordSpec<Product>& Product::json_spec() {
//       static const auto spec = records::record_spec<Product>("Product", field(…), …);
//       return spec;
//   }
//
// `WrittenRecordSpec` is the half of a record that is only ever written (fields such as
// `Decoded<T>`); reading such a record does not compile, as with an inline table.
template <class C>
class WrittenRecordSpec {
public:
    WrittenRecordSpec(const WrittenRecordSpec&) = delete;
    WrittenRecordSpec& operator=(const WrittenRecordSpec&) = delete;

    [[nodiscard]] virtual const RecordShape& shape() const = 0;
    [[nodiscard]] std::string_view name() const { return shape().name; }
    virtual void write_members(const C& record, nlohmann::ordered_json& object) const = 0;
    virtual void write_members(const C& record, nlohmann::json& object) const = 0;
    virtual void write_members_text(const C& record, JsonTextOut& out, bool& first) const = 0;
    virtual void write_values_text(const C& record, JsonTextOut& out, bool& first) const = 0;

protected:
    WrittenRecordSpec() = default;
    ~WrittenRecordSpec() = default;
};

template <class C>
class RecordSpec : public WrittenRecordSpec<C> {
public:
    virtual bool read_leaf(const FieldLeaf& leaf, C& record, const JsonNode& node, JsonReadContext& ctx) const = 0;
    virtual void settle_leaf(const FieldLeaf& leaf, C& record) const = 0;

protected:
    RecordSpec() = default;
    ~RecordSpec() = default;
};

namespace detail {
// The table behind one of the two interfaces: its writers, and for `RecordSpec` its readers.
template <class Spec, class C, class Interface>
class SpecWriters : public Interface {
public:
    explicit SpecWriters(Spec spec) : spec_(std::move(spec)) {}
    [[nodiscard]] const RecordShape& shape() const final { return spec_.shape(); }
    void write_members(const C& record, nlohmann::ordered_json& object) const final {
        spec_.write_members(record, object);
    }
    void write_members(const C& record, nlohmann::json& object) const final { spec_.write_members(record, object); }
    void write_members_text(const C& record, JsonTextOut& out, bool& first) const final {
        spec_.write_members_text(record, out, first);
    }
    void write_values_text(const C& record, JsonTextOut& out, bool& first) const final {
        spec_.write_values_text(record, out, first);
    }

protected:
    Spec spec_;
};

template <class Spec, class C>
class RecordSpecOf final : public SpecWriters<Spec, C, RecordSpec<C>> {
public:
    using SpecWriters<Spec, C, RecordSpec<C>>::SpecWriters;
    bool read_leaf(const FieldLeaf& leaf, C& record, const JsonNode& node, JsonReadContext& ctx) const final {
        return this->spec_.read_leaf(leaf, record, node, ctx);
    }
    void settle_leaf(const FieldLeaf& leaf, C& record) const final { this->spec_.settle_leaf(leaf, record); }
};
}  // namespace detail

template <class T>
inline constexpr bool is_field_group = false;
template <class... F>
inline constexpr bool is_field_group<std::tuple<F...>> = true;

namespace detail {
template <class F>
auto as_field_group(F&& item) {
    if constexpr (is_field_group<std::remove_cvref_t<F>>)
        return std::forward<F>(item);
    else
        return std::tuple<std::remove_cvref_t<F>>(std::forward<F>(item));
}
}  // namespace detail

// A run of fields that several records declare alike: `json_record` takes it in place of
// the fields themselves, in the same position. A group may hold groups; the result is one
// flat tuple of fields.
template <class... F>
auto field_group(F... fields) {
    return std::tuple_cat(detail::as_field_group(std::move(fields))...);
}

template <class C, class... F>
auto json_record(std::string_view name, F... fields) {
    if constexpr ((is_field_group<F> || ...)) {
        return std::apply(
            [name](auto&&... each) {
                return JsonRecord<C, std::remove_cvref_t<decltype(each)>...>(name, std::move(each)...);
            },
            field_group(std::move(fields)...));
    } else {
        return JsonRecord<C, F...>(name, std::move(fields)...);
    }
}

// The table of `json_record`, behind `RecordSpec` (or, for a record only ever written,
// `WrittenRecordSpec`): what a source defining an out-of-line `json_spec()` builds.
template <class C, class... F>
auto record_spec(std::string_view name, F... fields) {
    using Spec = decltype(json_record<C>(name, std::move(fields)...));
    return detail::RecordSpecOf<Spec, C>(json_record<C>(name, std::move(fields)...));
}
template <class C, class... F>
auto written_record_spec(std::string_view name, F... fields) {
    using Spec = decltype(json_record<C>(name, std::move(fields)...));
    return detail::SpecWriters<Spec, C, WrittenRecordSpec<C>>(json_record<C>(name, std::move(fields)...));
}

template <JsonRecordType T>
struct JsonCodec<T> {
    using Spec = std::remove_cvref_t<decltype(T::json_spec())>;

    static bool read(T& out, const JsonNode& node, JsonReadContext& ctx) {
        const Spec& spec = T::json_spec();
        const RecordOps ops{&spec, &read_leaf, &settle_leaf};
        return read_record(spec.shape(), ops, &out, node, ctx);
    }
    template <class J>
    static void write(const T& value, J& out) {
        out = J::object();
        T::json_spec().write_members(value, out);
    }

private:
    static bool read_leaf(const void* spec, const FieldLeaf& leaf, void* record, const JsonNode& node,
                          JsonReadContext& ctx) {
        return static_cast<const Spec*>(spec)->read_leaf(leaf, *static_cast<T*>(record), node, ctx);
    }
    static void settle_leaf(const void* spec, const FieldLeaf& leaf, void* record) {
        static_cast<const Spec*>(spec)->settle_leaf(leaf, *static_cast<T*>(record));
    }
};

template <class T>
inline constexpr bool is_std_vector = false;
template <class T>
inline constexpr bool is_std_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_decoded = false;
template <class T>
inline constexpr bool is_decoded<Decoded<T>> = true;

// Records through their field tables (a record with a codec of its own goes through that
// codec), optionals and lists by their members; any other value as its codec writes it.
template <class T>
void write_json_text(const T& value, JsonTextOut& out) {
    if constexpr (JsonRecordType<T> && requires { typename JsonCodec<T>::Spec; }) {
        out.open('{');
        bool first = true;
        T::json_spec().write_members_text(value, out, first);
        out.close('}', first);
    } else if constexpr (is_std_optional<T>) {
        if (value)
            write_json_text(*value, out);
        else
            out.raw("null");
    } else if constexpr (is_std_vector<T>) {
        out.open('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            out.next(i == 0);
            write_json_text(value[i], out);
        }
        out.close(']', value.empty());
    } else if constexpr (std::is_same_v<T, std::string>) {
        out.text(value);
    } else if constexpr (StoredEnum<T>) {
        out.text(to_code(value));
    } else if constexpr (is_decoded<T>) {
        if (value.is_known()) {
            write_json_text(value.known(), out);
        } else {
            nlohmann::ordered_json element;
            JsonCodec<T>::write(value, element);
            out.value(element);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        out.raw(value ? "true" : "false");
    } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
        out.integer(static_cast<std::int64_t>(value));
    } else if constexpr (std::integral<T>) {
        out.integer(static_cast<std::uint64_t>(value));
    } else {
        nlohmann::ordered_json element;
        JsonCodec<T>::write(value, element);
        out.value(element);
    }
}

// Records of one type as a table, compact: {"fields":[<key>,…],"rows":[[<value>,…],…]}, each
// row the values `write_json_text` gives the record's keys, in the order of the field list.
// A long list is a third of its text as objects, where the keys repeated in every record are
// most of it; each row read back under the field list is that record's object again.
namespace detail {
// A table's start up to its first row: `{"fields":[<key>,…],"rows":[`.
void write_table_head(const RecordShape& shape, JsonTextOut& out);
}  // namespace detail

template <JsonRecordType T>
void write_json_table_text(std::span<const T> records, JsonTextOut& out) {
    const auto& spec = T::json_spec();
    detail::write_table_head(spec.shape(), out);
    for (std::size_t i = 0; i < records.size(); ++i) {
        out.raw(i == 0 ? "[" : ",[");
        bool first_value = true;
        spec.write_values_text(records[i], out, first_value);
        out.raw("]");
    }
    out.raw("]}");
}

namespace detail {
// The text of a coded table (`write_json_coded_table_text`): each record's values are written
// into `row()`, then `end_row` moves them into the table, a coded column's value as its index.
class CodedTableOut {
public:
    // Writes the field list. A name of `coded` that is not a field of `shape` is a programming
    // error (std::logic_error).
    CodedTableOut(const RecordShape& shape, std::span<const std::string_view> coded, JsonTextOut& out);
    ~CodedTableOut();
    CodedTableOut(const CodedTableOut&) = delete;
    CodedTableOut& operator=(const CodedTableOut&) = delete;

    JsonTextOut& row() { return *row_out_; }
    void end_row();
    // The value lists after the rows, and the end of the table.
    void finish();

private:
    struct Column;
    JsonTextOut& out_;
    std::vector<Column> columns_;
    std::string row_;
    std::vector<std::size_t> starts_;
    std::unique_ptr<JsonTextOut> row_out_;
    bool first_row_ = true;
};
}  // namespace detail

// The table of `write_json_table_text` where the columns named in `coded` (the keys of fields
// whose values repeat from record to record: codes, dates, names) hold in each row the index of
// the record's value in that column's list of values, each value listed once, in the order the
// rows first give it: {"fields":[…],"rows":[[…],…],"values":[null|[<value>,…],…]}, "values"
// one element a field, null for a column written as it is. A list of 100,000 invoices is then
// half the text, and the page parses each repeated value once.
template <JsonRecordType T>
void write_json_coded_table_text(std::span<const T> records, std::span<const std::string_view> coded,
                                 JsonTextOut& out) {
    const auto& spec = T::json_spec();
    detail::CodedTableOut table(spec.shape(), coded, out);
    for (const T& record : records) {
        bool first = true;
        spec.write_values_text(record, table.row(), first);
        table.end_row();
    }
    table.finish();
}

namespace detail {
// The text of a column table (`write_json_columns_text`): each record's values are written
// into `row()`, then `end_row` adds the kept ones to their columns.
class ColumnsOut {
public:
    // A name of `fields` or `coded` that is not a field of `shape`, or of `coded` not in
    // `fields`, is a programming error (std::logic_error).
    ColumnsOut(const RecordShape& shape, std::span<const std::string_view> fields,
               std::span<const std::string_view> coded, JsonTextOut& out);
    ~ColumnsOut();
    ColumnsOut(const ColumnsOut&) = delete;
    ColumnsOut& operator=(const ColumnsOut&) = delete;

    JsonTextOut& row() { return *row_out_; }
    void end_row();
    // The whole table.
    void finish();

private:
    struct Column;
    JsonTextOut& out_;
    std::vector<std::string_view> keys_;
    std::vector<Column> columns_;
    std::size_t leaves_ = 0;
    std::size_t count_ = 0;
    std::string row_;
    std::vector<std::size_t> starts_;
    std::unique_ptr<JsonTextOut> row_out_;
};
}  // namespace detail

// Records of one type column by column, the fields of `fields` only and in its order:
// {"count":<records>,"fields":[<key>,…],"columns":[<column>,…]}. A column is the records' values
// in their order, [<value>,…], each written as `write_json_text` writes it; a column named in
// `coded` (codes, dates, names, flags: values that repeat) is {"values":[<value>,…],"codes":"<digits>"},
// each value listed once in the order the records first give it and an index a record, and
// where every record has the same value {"values":[<value>]} alone. The indexes are one text
// of base-64 digits (A-Z a-z 0-9 - _, the highest first), the same count of digits a record:
// one for up to 64 values, two for up to 4,096 and so on. The page keeps a long list
// as these columns: no object, key or repeated value a record, and no row bracket to carry.
template <JsonRecordType T>
void write_json_columns_text(std::span<const T> records, std::span<const std::string_view> fields,
                             std::span<const std::string_view> coded, JsonTextOut& out) {
    const auto& spec = T::json_spec();
    detail::ColumnsOut table(spec.shape(), fields, coded, out);
    for (const T& record : records) {
        bool first = true;
        spec.write_values_text(record, table.row(), first);
        table.end_row();
    }
    table.finish();
}

// ---------------------------------------------------------------- reading and writing

// A reading that failed: the reader's message and where it failed ("line_items[0].quantity";
// empty at the top).
struct JsonReadFailure {
    std::string message;
    std::string field;

    // The failure of a value that stands at `place` in a larger one ("invoice"): the field
    // named from there.
    void under(std::string_view place) {
        if (place.empty()) return;
        field = std::string(place) + (field.empty() || field.front() == '[' ? "" : ".") + field;
    }
};

// What a reading does with a member its record does not have: skipped (files a user picks,
// archives, replies of outside services, the window's commands) or refused by name at any
// depth (an agent's tool arguments, where a misspelt field would otherwise be dropped).
enum class UnknownMembers : std::uint8_t { skipped, refused };

// The failure in a Polish sentence for people and agents (the command line, MCP): the field
// named, the kinds of value in words, and a number typed as text with a comma told how JSON
// writes it. A message that is a Polish sentence already is kept, with its field.
std::string polish_read_failure(const JsonReadFailure& failure);

namespace detail {

// The root of `document` read as T. With `unknown` refused, a member no record has is refused
// at any depth; with `root_first` too, every member of the root is checked before any value is
// read, so that a misspelt key is named before a fault of the values around it.
template <class T>
std::expected<T, JsonReadFailure> read_root_traced(const JsonDocument& document, UnknownMembers unknown,
                                                   bool root_first) {
    JsonReadContext ctx(document);
    if (unknown == UnknownMembers::refused) ctx.refuse_unknown();
    T value{};
    bool read = true;
    if constexpr (JsonRecordType<T>)
        if (root_first) read = refuse_unknown_members(T::json_spec().shape(), document.root(), ctx);
    if (!read || !JsonCodec<T>::read(value, document.root(), ctx)) {
        std::string field = ctx.field();
        return std::unexpected(JsonReadFailure{ctx.take_error(), std::move(field)});
    }
    return value;
}

template <class T>
std::expected<T, JsonReadFailure> read_text_traced(std::string_view text, std::size_t max_values,
                                                   std::size_t expected_values, UnknownMembers unknown,
                                                   bool root_first) {
    auto document = JsonDocument::parse(text, max_values, expected_values);
    if (!document) return std::unexpected(JsonReadFailure{std::move(document.error()), {}});
    auto value = read_root_traced<T>(*document, unknown, root_first);
    if (!value) return value;
    if (auto trailing = document->check_trailing(); !trailing)
        return std::unexpected(JsonReadFailure{std::move(trailing.error()), {}});
    return value;
}

template <class T>
std::expected<T, JsonReadFailure> read_value_traced(const nlohmann::json& value, UnknownMembers unknown,
                                                    bool root_first) {
    if (auto depth = util::check_json_depth(value); !depth)
        return std::unexpected(JsonReadFailure{std::move(depth.error()), {}});
    const JsonDocument document = JsonDocument::from_value(value);
    return read_root_traced<T>(document, unknown, root_first);
}

}  // namespace detail

// JSON text (backup members, JSON columns, replies of outside services): members in text
// order, a key given twice refused, errors ending " at line <l> column <c>"; at most
// `max_values` values.
// `expected_values`: as `JsonDocument::parse` takes it.
template <class T>
std::expected<T, JsonReadFailure> read_json_text_traced(std::string_view text,
                                                        std::size_t max_values = util::max_json_values,
                                                        std::size_t expected_values = 0) {
    return detail::read_text_traced<T>(text, max_values, expected_values, UnknownMembers::skipped, false);
}

template <class T>
util::Result<T> read_json_text(std::string_view text, std::size_t max_values = util::max_json_values,
                               std::size_t expected_values = 0) {
    auto read = read_json_text_traced<T>(text, max_values, expected_values);
    if (!read) return std::unexpected(std::move(read.error().message));
    return std::move(*read);
}

// An already parsed value (IPC arguments, command-line and MCP JSON): its objects hold each
// key once and in ascending order; errors carry no position.
template <class T>
std::expected<T, JsonReadFailure> read_json_value_traced(const nlohmann::json& value,
                                                         UnknownMembers unknown = UnknownMembers::skipped) {
    return detail::read_value_traced<T>(value, unknown, false);
}

// The arguments of a tool call (MCP, the daemon's bodies): read as `read_json_text_traced` and
// `read_json_value_traced` read, and a member the record does not know refused at any depth, so
// that a misspelt filter or field is named instead of being dropped without a word.
template <JsonRecordType T>
std::expected<T, JsonReadFailure> read_json_arguments_traced(std::string_view text) {
    return detail::read_text_traced<T>(text, util::max_json_values, 0, UnknownMembers::refused, true);
}

template <JsonRecordType T>
std::expected<T, JsonReadFailure> read_json_arguments_traced(const nlohmann::json& value) {
    return detail::read_value_traced<T>(value, UnknownMembers::refused, true);
}

template <class T>
util::Result<T> read_json_value(const nlohmann::json& value) {
    auto read = read_json_value_traced<T>(value);
    if (!read) return std::unexpected(std::move(read.error().message));
    return std::move(*read);
}

// Declaration order; the base of the compact and indented writers, and of values that embed
// a record in an object of their own.
template <class T>
nlohmann::ordered_json to_ordered_json(const T& value) {
    nlohmann::ordered_json out;
    JsonCodec<T>::write(value, out);
    return out;
}

// The generic value of the command line and MCP: keys in ascending order.
template <class T>
nlohmann::json to_json_value(const T& value) {
    nlohmann::json out;
    JsonCodec<T>::write(value, out);
    return out;
}

// No white space; IPC replies and event payloads.
std::string dump_compact(const nlohmann::ordered_json& value);
// Two spaces a level, ": " after keys, no final line break; backups and exports.
std::string dump_indented(const nlohmann::ordered_json& value);

template <class T>
std::string write_json_compact(const T& value) {
    return dump_compact(to_ordered_json(value));
}

template <class T>
std::string write_json_indented(const T& value) {
    return dump_indented(to_ordered_json(value));
}

// ---------------------------------------------------------------- IPC arguments

namespace detail {
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view arg);
// "invalid args `<arg>` for command `<command>`: <reason>"
std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason);
// the same, with "command <command> missing required key <arg>" as the reason
std::string missing_arg(std::string_view arg, std::string_view command);
}  // namespace detail

// The argument `arg` of the window command `command`, read with the JSON value reader.
template <class T>
util::Result<T> read_ipc_arg(const nlohmann::json& args, std::string_view arg, std::string_view command) {
    const nlohmann::json* value = detail::find_arg(args, arg);
    if (value == nullptr) return std::unexpected(detail::missing_arg(arg, command));
    auto result = read_json_value<T>(*value);
    if (!result) return std::unexpected(detail::invalid_args(arg, command, result.error()));
    return result;
}

// An argument that may be left out: a missing key or null gives no value.
template <class T>
util::Result<std::optional<T>> read_optional_ipc_arg(const nlohmann::json& args, std::string_view arg,
                                                     std::string_view command) {
    const nlohmann::json* value = detail::find_arg(args, arg);
    if (value == nullptr) return std::optional<T>{};
    auto result = read_json_value<std::optional<T>>(*value);
    if (!result) return std::unexpected(detail::invalid_args(arg, command, result.error()));
    return result;
}

}  // namespace fakton::records
