#pragma once

// An invoice named by its id or, on the command line, by its id or its number. A text that
// is the id of an invoice of the company wins over an invoice carrying that text as number.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/registry/params.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::cli::registry {

struct Ctx;

class InvoiceRef {
public:
    InvoiceRef() = default;
    explicit InvoiceRef(std::int64_t id) : value_(id) {}
    // The command-line form: the text exactly as typed, whatever it holds.
    static InvoiceRef from_str(std::string text) {
        InvoiceRef ref;
        ref.value_ = std::move(text);
        return ref;
    }

    [[nodiscard]] bool is_id() const { return std::holds_alternative<std::int64_t>(value_); }
    [[nodiscard]] std::int64_t id() const { return std::get<std::int64_t>(value_); }
    // The decimal digits of an id, or the text unchanged.
    [[nodiscard]] std::string as_text() const;
    // An id as it stands (no query); a text through resolve_invoice_id.
    [[nodiscard]] util::Result<std::int64_t> resolve(const Ctx& ctx) const;

    bool operator==(const InvoiceRef&) const = default;

private:
    std::variant<std::int64_t, std::string> value_ = std::int64_t{0};
};

// The ids of the company's invoices whose number equals `number` exactly, in row order.
util::Result<std::vector<std::int64_t>> lookup_by_number(const db::Pool& pool, std::int64_t company_id,
                                                         std::string_view number);

// A text that reads as a 64-bit id of an invoice of the company, else an exact invoice number
// of the company; none or several is an error naming the text.
util::Result<std::int64_t> resolve_invoice_id(const db::Pool& pool, std::string_view text, std::int64_t company_id);

template <>
struct ParamKind<InvoiceRef> {
    static constexpr ValueClass value_class = ValueClass::text;
    static std::string check(const std::string&) { return {}; }
    static InvoiceRef from_cli(const std::vector<std::string>& v) { return InvoiceRef::from_str(v.front()); }
    static nlohmann::json schema() { return {{"type", "integer"}, {"format", "int64"}}; }
};

}  // namespace fakton::cli::registry

// JSON knows only the id form: an integer within 64 signed bits.
template <>
struct fakton::records::JsonCodec<fakton::cli::registry::InvoiceRef> {
    static bool read(fakton::cli::registry::InvoiceRef& out, const JsonNode& node, JsonReadContext& ctx) {
        std::int64_t id = 0;
        if (!JsonCodec<std::int64_t>::read(id, node, ctx)) return false;
        out = fakton::cli::registry::InvoiceRef(id);
        return true;
    }
    template <class J>
    static void write(const fakton::cli::registry::InvoiceRef& value, J& out) {
        if (value.is_id())
            out = value.id();
        else
            out = value.as_text();
    }
};
