/*
 * Fills records from a parsed JSON tree and writes records as JSON text. For input, read_record
 * chooses the object or array form and walks a type-free RecordShape, calling back through
 * RecordOps to read or settle each leaf. For output, JsonTextOut appends to a string its caller
 * owns. The two table writers render a record into a private row text, note where its values
 * start, and cut it up in end_row; coded columns keep a repeated value once through ValueIndex.
 * Each record must be written to row() before end_row, and finish comes after the last one.
 */
#include "records/json_record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <unordered_map>

#include "records/digits.hpp"

namespace fakton::records {

namespace {

// Which leaves of a record have been met; records of more than 256 leaves spill to the heap.
class SeenSet {
public:
    // Up to 256 leaves fit the four inline words. A larger count takes one word per 64 leaves,
    // rounded up: 300 leaves need (300 + 63) / 64 = 5 words.
    explicit SeenSet(std::size_t count) {
        if (count > inline_.size() * 64) {
            heap_.assign((count + 63) / 64, 0);
            bits_ = heap_.data();
        } else {
            bits_ = inline_.data();
        }
    }
    // bits_ may point into this object's own inline_ array, so a copy would go on marking the
    // original's words.
    SeenSet(const SeenSet&) = delete;
    SeenSet& operator=(const SeenSet&) = delete;

    // Marks `i`; true when it was marked already.
    bool test_and_set(std::size_t i) {
        // Leaf 70 is bit 6 of word 1. `i` must be below the count given to the constructor.
        std::uint64_t mask = std::uint64_t{1} << (i % 64);
        bool was = (bits_[i / 64] & mask) != 0;
        bits_[i / 64] |= mask;
        return was;
    }
    [[nodiscard]] bool test(std::size_t i) const { return (bits_[i / 64] & (std::uint64_t{1} << (i % 64))) != 0; }

private:
    std::array<std::uint64_t, 4> inline_{};
    std::vector<std::uint64_t> heap_;
    std::uint64_t* bits_;
};

// Where the array element after the one that ends at `from` begins: past white space and
// the separating comma.
std::size_t next_element_offset(std::string_view text, std::size_t from) {
    // In `[1 , 2]` with `from` at 2, the result is 5, where the 2 stands. The result can equal
    // text.size() when nothing follows.
    std::size_t i = from;
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (i < text.size() && text[i] == ',') ++i;
    while (i < text.size() && is_json_space(text[i])) ++i;
    return i;
}

bool read_object(const RecordShape& shape, const RecordOps& ops, void* record, const JsonNode& node,
                 JsonReadContext& ctx) {
    SeenSet seen(shape.leaves.size());
    for (const JsonNode& member : node.children()) {
        std::uint32_t index = shape.find(member.key());
        if (index == RecordShape::npos) {
            // The walk over the object starts again from its first member. The members before this
            // one were all known, so it stops here and builds the message for this one.
            if (ctx.refuses_unknown()) return refuse_unknown_members(shape, node, ctx);
            continue;  // not ours: skipped whatever it holds
        }
        const FieldLeaf& leaf = shape.leaves[index];
        // A key and its alias lead to the same leaf, so giving both counts as a duplicate; the
        // message names the main key.
        if (seen.test_and_set(index))
            return ctx.fail_at(member.key_end_offset(), "duplicate field `" + std::string(leaf.key) + "`");
        if (!ops.read_leaf(ops.spec, leaf, record, member, ctx)) {
            // The reader of the value has already set the message. Each enclosing level adds only
            // its own step to the path while the failure returns outwards. The record stays partly
            // filled.
            ctx.within(leaf.key);
            return false;
        }
    }
    // Runs after the last member, so a bad value or a duplicate is reported ahead of a missing
    // field, and of several missing fields the first declared is named.
    for (std::size_t i = 0; i < shape.leaves.size(); ++i) {
        if (seen.test(i)) continue;
        const FieldLeaf& leaf = shape.leaves[i];
        if (leaf.rule == FieldRule::required)
            return ctx.fail(node, "missing field `" + std::string(leaf.key) + "`");
        // Optional and defaulted leaves both come here, which overwrites whatever the record held
        // before the read.
        ops.settle_leaf(ops.spec, leaf, record);
    }
    return true;
}

// The array form is strict about length: a surplus element fails, and a short array passes only
// when each field it lacks is defaulted. Unlike in an object, an optional field cannot be left
// out.
bool read_array(const RecordShape& shape, const RecordOps& ops, void* record, const JsonNode& node,
                JsonReadContext& ctx) {
    const std::size_t fields = shape.positions.size();
    std::size_t i = 0;
    // Just past the opening bracket, so that a record without fields can still locate its first
    // surplus element.
    std::size_t previous_end = node.begin_offset() + 1;
    for (const JsonNode& element : node.children()) {
        if (i == fields) {
            // Only a document read from text has positions to point at. Otherwise the message
            // gives the array's length instead.
            if (ctx.from_text()) {
                std::size_t at = next_element_offset(ctx.text(), previous_end);
                return ctx.fail_at(at + 1, "trailing characters");
            }
            return ctx.fail(node, "invalid length " + std::to_string(node.size()) +
                                      ", expected fewer elements in array");
        }
        if (!ops.read_leaf(ops.spec, shape.positions[i], record, element, ctx)) {
            ctx.within(shape.positions[i].key);
            return false;
        }
        previous_end = element.end_offset();
        ++i;
    }
    // `i` is now the number of elements read, which is the length the message reports: two
    // elements for three required fields give "invalid length 2".
    for (; i < fields; ++i) {
        const FieldLeaf& leaf = shape.positions[i];
        if (leaf.rule != FieldRule::defaulted)
            return ctx.fail(node, "invalid length " + std::to_string(i) + ", expected struct " +
                                      std::string(shape.name) + " with " + std::to_string(fields) + " elements");
        ops.settle_leaf(ops.spec, leaf, record);
    }
    return true;
}

}  // namespace

// find does a binary search, so this must run after the last add_name and before the first lookup.
// Pairs sort by name and then by leaf, so if two leaves share a name, the lower leaf index is
// found.
void RecordShape::finish() {
    std::sort(names_.begin(), names_.end());
}

std::uint32_t RecordShape::find(std::string_view key) const {
    auto it = std::lower_bound(names_.begin(), names_.end(), key,
                               [](const auto& entry, std::string_view k) { return entry.first < k; });
    // lower_bound gives the first entry not below the key, which may be another name or the end;
    // both mean the key is unknown.
    if (it == names_.end() || it->first != key) return npos;
    return it->second;
}

// `object` must already be a JSON object, since get_ref throws for any other kind. Appending a key
// twice would leave two members of that name.
void detail::append_member(nlohmann::ordered_json& object, std::string_view key, nlohmann::ordered_json&& value) {
    object.get_ref<nlohmann::ordered_json::object_t&>().emplace_back(std::string(key), std::move(value));
}

// The map holds a key once, so a second value under the same key replaces the first, unlike in the
// ordered form above.
void detail::append_member(nlohmann::json& object, std::string_view key, nlohmann::json&& value) {
    object.get_ref<nlohmann::json::object_t&>().insert_or_assign(std::string(key), std::move(value));
}

bool read_record(const RecordShape& shape, const RecordOps& ops, void* record, const JsonNode& node,
                 JsonReadContext& ctx) {
    if (node.kind() == JsonKind::object) return read_object(shape, ops, record, node, ctx);
    // A flattened member takes one position but stands for several leaves, so a record with one is
    // read from an object only.
    if (node.kind() == JsonKind::array && !shape.has_flatten) return read_array(shape, ops, record, node, ctx);
    return ctx.invalid_type(node, "struct " + std::string(shape.name));
}

bool refuse_unknown_members(const RecordShape& shape, const JsonNode& node, JsonReadContext& ctx) {
    // The root check before a read passes anything but an object, which leaves it to the reader to
    // report the wrong kind.
    if (node.kind() != JsonKind::object) return true;
    for (const JsonNode& member : node.children()) {
        if (shape.find(member.key()) != RecordShape::npos) continue;
        std::string expected;
        // Lists main keys only, those of flattened records included; an alias is accepted by find
        // but not offered here.
        for (const FieldLeaf& leaf : shape.leaves)
            expected += (expected.empty() ? "`" : ", `") + std::string(leaf.key) + "`";
        const std::string tail = shape.leaves.empty()      ? std::string("there are no fields")
                                 : shape.leaves.size() == 1 ? "expected " + expected
                                                            : "expected one of " + expected;
        return ctx.fail_at(member.key_end_offset(), "unknown field `" + member.key() + "`, " + tail);
    }
    return true;
}

bool detail::read_enum_code(const JsonNode& node, JsonReadContext& ctx, std::span<const std::string_view> codes,
                            std::size_t& index) {
    // `index` is written on a match only. The caller casts it to the enumeration, so the codes
    // must stand in the order of the enumerators' values, starting at 0.
    auto find = [&](std::string_view text) {
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] == text) {
                index = i;
                return true;
            }
        }
        return false;
    };
    switch (node.kind()) {
        case JsonKind::string:
            if (find(node.string())) return true;
            return ctx.unknown_variant(node, node.end_offset(), node.string(), codes);
        case JsonKind::object: {
            // {"draft": null}: the member named by its code, carrying nothing.
            if (node.size() != 1) return ctx.invalid_value(node, "map", "map with a single key");
            const JsonNode& member = *node.children().begin();
            if (!find(member.key()))
                return ctx.unknown_variant(member, member.key_end_offset(), member.key(), codes);
            // The name is checked before what it carries, so an unknown code holding a number is
            // reported as an unknown variant, not as a wrong type.
            if (!member.is_null()) return ctx.invalid_type(member, "unit");
            return true;
        }
        default: return ctx.invalid_type(node, "string or map");
    }
}

// One serializer for the whole text: it keeps its buffers between values.
struct JsonTextOut::Writer {
    // Writes straight into the caller's string, so its output falls in order with what raw, key
    // and text append there. Bytes that are not valid UTF-8 are replaced instead of throwing.
    explicit Writer(std::string& out)
        : serializer(nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::ordered_json::error_handler_t::replace) {}
    nlohmann::detail::serializer<nlohmann::ordered_json> serializer;
};

JsonTextOut::JsonTextOut(std::string& out) : out_(out), writer_(std::make_unique<Writer>(out)) {}
JsonTextOut::JsonTextOut(std::string& out, Ascii) : out_(out), writer_(std::make_unique<Writer>(out)), ascii_(true) {}
JsonTextOut::JsonTextOut(std::string& out, int level)
    : out_(out), writer_(std::make_unique<Writer>(out)), indented_(true), depth_(level) {}
// Stands in this source because unique_ptr needs the complete Writer to delete it.
JsonTextOut::~JsonTextOut() = default;

void JsonTextOut::key(std::string_view name) {
    out_.push_back('"');
    out_.append(name);
    out_.append(indented_ ? "\": " : "\":");
}

void JsonTextOut::value(const nlohmann::ordered_json& value) {
    // The serializer breaks and indents nested lines itself, so it is told the column the value
    // stands at: depth 3 passes 6 spaces. The compact form uses neither number.
    writer_->serializer.dump(value, indented_, ascii_, 2, static_cast<unsigned>(2 * depth_));
}

void JsonTextOut::text(std::string_view text) {
    // Printable ASCII without a quote or backslash goes out as it is; anything else (escapes,
    // UTF-8, bytes to replace) through the serializer.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        // Works for signed and unsigned char alike: a byte from 0x80 up is either negative and
        // fails the first test, or too large and fails the second.
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        value(nlohmann::ordered_json(std::string(text)));
        return;
    }
    out_.push_back('"');
    out_.append(text);
    out_.push_back('"');
}

void JsonTextOut::integer(std::int64_t value) {
    // The longest 64-bit value takes 20 characters, as -9223372036854775808 does, so to_chars
    // always has room.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out_.append(digits.data(), end);
}

void JsonTextOut::integer(std::uint64_t value) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out_.append(digits.data(), end);
}

namespace {
// is_transparent, with equal_to<>, lets the map be searched by string_view, so a std::string is
// built only when a new value is stored.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
}  // namespace

namespace {
// The values of one column, each given an index the first time it is met.
struct ValueIndex {
    static constexpr std::size_t kFew = 8;
    // The value texts met so far and their indexes; `values` in the order of the indexes.
    std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> indexes;
    // Points at the map's keys, which stay in place when the map rehashes. A copy of this struct
    // would still point into the original's map.
    std::vector<const std::string*> values;
    // The sorted list gives runs of one value (dates, one contractor's invoices): the one before
    // is compared first.
    const std::string* last = nullptr;
    std::uint64_t last_index = 0;

    std::uint64_t index_of(std::string_view text) {
        if (last != nullptr && *last == text) return last_index;
        // A column of a few values (codes, flags) is searched faster than hashed.
        if (values.size() <= kFew) {
            for (std::size_t i = 0; i < values.size(); ++i)
                if (*values[i] == text) {
                    last = values[i];
                    last_index = i;
                    return i;
                }
        }
        auto found = indexes.find(text);
        if (found == indexes.end()) {
            // The size before the push is the next free index, so indexes run 0, 1, 2 without gaps
            // and values[n] is the text of index n.
            found = indexes.emplace(std::string(text), values.size()).first;
            values.push_back(&found->first);
        }
        last = &found->first;
        last_index = found->second;
        return last_index;
    }
};
}  // namespace

struct detail::CodedTableOut::Column : ValueIndex {
    bool coded = false;
};

void detail::write_table_head(const RecordShape& shape, JsonTextOut& out) {
    out.raw(R"({"fields":[)");
    // Flattened leaves are listed under their own keys, in the order in which write_values_text
    // gives the values.
    for (std::size_t i = 0; i < shape.leaves.size(); ++i) {
        out.next(i == 0);
        out.text(shape.leaves[i].key);
    }
    out.raw(R"(],"rows":[)");
}

detail::CodedTableOut::CodedTableOut(const RecordShape& shape, std::span<const std::string_view> coded,
                                     JsonTextOut& out)
    : out_(out), columns_(shape.leaves.size()) {
    for (const std::string_view key : coded) {
        const auto leaf = std::ranges::find(shape.leaves, key, &FieldLeaf::key);
        if (leaf == shape.leaves.end())
            throw std::logic_error("a coded column that is not a field of " + std::string(shape.name) + ": " +
                                   std::string(key));
        columns_[static_cast<std::size_t>(leaf - shape.leaves.begin())].coded = true;
    }
    // Comes after the check of the coded names, so a wrong name throws before anything reaches the
    // output.
    write_table_head(shape, out_);
    // The row's text is copied to the output as it is, so it needs the same escaping. It is always
    // compact, because end_row counts on a single comma between values.
    row_out_ = out.ascii() ? std::make_unique<JsonTextOut>(row_, JsonTextOut::Ascii{})
                           : std::make_unique<JsonTextOut>(row_);
    // Only values at depth 0 are noted, so commas inside a nested list or object do not split a
    // value.
    row_out_->note_value_starts(&starts_);
}

detail::CodedTableOut::~CodedTableOut() = default;

void detail::CodedTableOut::end_row() {
    // A start stands for a column by its position alone, so there must be exactly one for each
    // leaf.
    if (starts_.size() != columns_.size())
        throw std::logic_error("a row of " + std::to_string(starts_.size()) + " values in a table of " +
                               std::to_string(columns_.size()) + " fields");
    out_.raw(first_row_ ? "[" : ",[");
    first_row_ = false;
    // The row's text as written, each coded value replaced by its index: what lies between two
    // coded values (the commas, the values written as they are) goes over in one piece.
    const std::string_view row = row_;
    std::size_t copied = 0;
    // For the row `5,"paid",12` with the middle column coded, the starts are 0, 2 and 9. The value
    // ends at 9 - 1 = 8, so `5,` is copied, then the index, and `,12` follows after the loop:
    // `[5,0,12]` for a first value.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (!columns_[i].coded) continue;
        // A value ends at the comma before the next one's start.
        const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : row.size();
        out_.raw(row.substr(copied, starts_[i] - copied));
        out_.integer(columns_[i].index_of(row.substr(starts_[i], end - starts_[i])));
        copied = end;
    }
    out_.raw(row.substr(copied));
    out_.raw("]");
    // The starts are offsets into row_, so both are emptied together before the next record.
    row_.clear();
    starts_.clear();
}

void detail::CodedTableOut::finish() {
    out_.raw(R"(],"values":[)");
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) out_.raw(",");
        if (!columns_[i].coded) {
            out_.raw("null");
            continue;
        }
        out_.raw("[");
        for (std::size_t v = 0; v < columns_[i].values.size(); ++v) {
            if (v > 0) out_.raw(",");
            // The stored text is already JSON, with its quotes and escapes, so it must not go
            // through text().
            out_.raw(*columns_[i].values[v]);
        }
        out_.raw("]");
    }
    out_.raw("]}");
}

struct detail::ColumnsOut::Column : ValueIndex {
    std::size_t leaf = 0;
    bool coded = false;
    // The values written as they are, comma-separated; or a coded column's indexes.
    std::string text;
    // Hides the map of the same name in ValueIndex: column.indexes is this list, one entry a
    // record, while index_of goes on using the map.
    std::vector<std::uint64_t> indexes;
};

namespace {

// A coded column's indexes as one text of base-64 digits (A-Z a-z 0-9 - _, the highest first),
// as many a record as the column's count of values needs: one for up to 64 values. A list of
// 100,000 records then carries a few bytes a record for its codes and the page reads each
// column as one string, not as 100,000 numbers.
constexpr std::string_view kCodeDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes a count, not a highest index: 64 values have indexes 0 to 63 and fit one digit, 65 need
// two, 4,097 need three.
std::size_t code_width(std::size_t values) {
    std::size_t width = 1;
    for (std::uint64_t reach = 64; reach < values; reach *= 64) ++width;
    return width;
}

void write_codes(const std::vector<std::uint64_t>& indexes, std::size_t width, std::string& text) {
    text.reserve(text.size() + indexes.size() * width);
    for (std::uint64_t index : indexes) {
        std::array<char, 11> digits{};
        // Fills from the last digit backwards. Index 70 at width 2 gives 70 % 64 = 6, a G, then 1,
        // a B: "BG". Small indexes are padded with A in front. `width` must not exceed 11, the
        // size of `digits`.
        for (std::size_t d = width; d-- > 0; index /= 64) digits[d] = kCodeDigits[index % 64];
        text.append(digits.data(), width);
    }
}

}  // namespace

// Takes the highest number itself, where code_width takes a count: 63 gives 1 and 64 gives 2.
std::size_t digit_width(std::uint64_t highest) {
    std::size_t width = 1;
    // Eleven digits of 6 bits cover 64 bits. The limit also ends the loop for numbers from 2^60
    // up, where `reach` overflows to 0 and would never exceed `highest`.
    for (std::uint64_t reach = 64; reach <= highest && width < 11; reach *= 64) ++width;
    return width;
}

// The numbers stand side by side without a separator: 1 and 64 at width 2 give "ABBA". `width` has
// to suit the largest number, since one that needs more digits keeps only its lowest.
std::string fixed_width_digits(std::span<const std::int64_t> numbers, std::size_t width) {
    std::vector<std::uint64_t> indexes(numbers.begin(), numbers.end());
    std::string text;
    write_codes(indexes, width, text);
    return text;
}

detail::ColumnsOut::ColumnsOut(const RecordShape& shape, std::span<const std::string_view> fields,
                               std::span<const std::string_view> coded, JsonTextOut& out)
    : out_(out), leaves_(shape.leaves.size()) {
    const auto leaf_of = [&](std::string_view key) {
        const auto leaf = std::ranges::find(shape.leaves, key, &FieldLeaf::key);
        if (leaf == shape.leaves.end())
            throw std::logic_error("a column that is not a field of " + std::string(shape.name) + ": " +
                                   std::string(key));
        return static_cast<std::size_t>(leaf - shape.leaves.begin());
    };
    columns_.resize(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // keys_ holds views, so the text behind `fields` has to live until finish has written it.
        keys_.push_back(fields[i]);
        columns_[i].leaf = leaf_of(fields[i]);
    }
    for (const std::string_view key : coded) {
        // Looks among the kept columns, not the shape. If a field is listed twice, only its first
        // column becomes coded.
        const auto column = std::ranges::find(keys_, key);
        if (column == keys_.end())
            throw std::logic_error("a coded column that is not among the columns: " + std::string(key));
        columns_[static_cast<std::size_t>(column - keys_.begin())].coded = true;
    }
    row_out_ = out.ascii() ? std::make_unique<JsonTextOut>(row_, JsonTextOut::Ascii{})
                           : std::make_unique<JsonTextOut>(row_);
    row_out_->note_value_starts(&starts_);
}

detail::ColumnsOut::~ColumnsOut() = default;

void detail::ColumnsOut::end_row() {
    // The row holds every leaf of the record, kept or not, so the count is compared with leaves_
    // and not with the number of columns.
    if (starts_.size() != leaves_)
        throw std::logic_error("a row of " + std::to_string(starts_.size()) + " values in a table of " +
                               std::to_string(leaves_) + " fields");
    const std::string_view row = row_;
    for (Column& column : columns_) {
        const std::size_t i = column.leaf;
        // A value ends at the comma before the next one's start.
        const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : row.size();
        const std::string_view value = row.substr(starts_[i], end - starts_[i]);
        if (!column.coded) {
            // count_ is still the number of earlier records here, so the first value gets no
            // comma; it must grow only after the loop.
            if (count_ > 0) column.text.push_back(',');
            column.text.append(value);
            continue;
        }
        column.indexes.push_back(column.index_of(value));
    }
    ++count_;
    row_.clear();
    starts_.clear();
}

// Nothing reaches out_ before this call: each column stands whole in the text, so none can be
// written until the last record is in.
void detail::ColumnsOut::finish() {
    out_.raw(R"({"count":)");
    out_.integer(static_cast<std::uint64_t>(count_));
    out_.raw(R"(,"fields":[)");
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        out_.next(i == 0);
        out_.text(keys_[i]);
    }
    out_.raw(R"(],"columns":[)");
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) out_.raw(",");
        const Column& column = columns_[i];
        if (!column.coded) {
            out_.raw("[");
            out_.raw(column.text);
            out_.raw("]");
            continue;
        }
        out_.raw(R"({"values":[)");
        for (std::size_t v = 0; v < column.values.size(); ++v) {
            if (v > 0) out_.raw(",");
            out_.raw(*column.values[v]);
        }
        out_.raw("]");
        // One value for every record needs no index a record.
        if (column.values.size() != 1) {
            std::string codes;
            // The width depends on the final count of values, so the indexes stay numbers until
            // now. Without records there are no values, and the codes text is empty.
            write_codes(column.indexes, code_width(column.values.size()), codes);
            out_.raw(R"(,"codes":")");
            out_.raw(codes);
            out_.raw("\"");
        }
        out_.raw("}");
    }
    out_.raw("]}");
}

std::string dump_compact(const nlohmann::ordered_json& value) {
    // Text from the database may hold bytes that are not UTF-8; they must not abort a reply.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_indented(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The result points into `args` and lives no longer than it. A null pointer means the key is
// missing or `args` is no object; a key holding JSON null gives a pointer to that null, so callers
// can tell the two apart.
const nlohmann::json* detail::find_arg(const nlohmann::json& args, std::string_view arg) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(arg));
    return it == args.end() ? nullptr : &*it;
}

std::string detail::invalid_args(std::string_view arg, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// For `id` and `open` this gives: invalid args `id` for command `open`: command open missing
// required key id.
std::string detail::missing_arg(std::string_view arg, std::string_view command) {
    return invalid_args(arg, command, "command " + std::string(command) + " missing required key " + std::string(arg));
}

}  // namespace fakton::records
