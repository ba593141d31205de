#pragma once

// The two create-invoice entries: the agent's tool (the invoice as JSON, always saved) and
// the subcommand (a JSON file or a stored template; saved, saved and finalised, or handed
// to the desktop program as a draft form).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/registry/registry.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/invoice_payload_boundary.hpp"
#include "db/models/invoice_template.hpp"

namespace fakton::cli::registry {

// Any JSON value, taken as it stands (an MCP-only argument).
template <>
struct ParamKind<nlohmann::json> {
    static constexpr ValueClass value_class = ValueClass::other;
    static std::string check(const std::string&) { return {}; }
    static nlohmann::json from_cli(const std::vector<std::string>&) { return nullptr; }
    static nlohmann::json schema() { return nlohmann::json::object(); }
};

}  // namespace fakton::cli::registry

template <>
struct fakton::records::JsonCodec<nlohmann::json> {
    static bool read(nlohmann::json& out, const JsonNode& node, JsonReadContext& ctx);
    template <class J>
    static void write(const nlohmann::json& value, J& out) {
        out = J::parse(value.dump());
    }
};

namespace fakton::cli::registry::invoice_create {

// The invoice text of the agent's tool schema.
std::string_view invoice_schema_text();

struct CreateInvoiceParams {
    nlohmann::json invoice;
    bool allow_duplicate = false;
    static const auto& params();
    static const auto& json_spec();
};

struct CreateInvoiceCliParams {
    std::optional<std::string> from_json;
    std::optional<std::int64_t> from_template;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::string> issue_date;
    bool draft = false;
    bool finalize = false;
    bool allow_duplicate = false;
    static const auto& params();
    static const auto& json_spec();
};

// Whether the payload is an invoice the company issues (not received, not a pro-forma): two of
// those never share a number.
bool is_issued_invoice(const db::models::CreateInvoicePayload& payload);

// The command line's entry, made in invoice_create_cli.cpp.
const Entry& cli_entry();

// The payload of a template; `issue_date` is the checked --issue-date text, else today.
db::models::CreateInvoicePayload template_to_payload(const db::models::InvoiceTemplate& tpl,
                                                     const std::optional<std::string>& issue_date,
                                                     std::optional<std::int64_t> contractor_id, bool allow_duplicate);

// The create payload of a document the tool was given (the agent's parameter, or a --from-json
// file's value on the command line): the agent's text form and tax-id kind taken as agents
// write them, the line items completed from the catalogue, `allow_duplicate` the tool's own.
util::Result<db::models::CreateInvoicePayload> document_payload(Ctx& ctx, const nlohmann::json& value,
                                                                db::models::PayloadTool tool, bool allow_duplicate);

// A refusal of a number already held ("Faktura o numerze …") with the way on from the caller's
// side: for an issued invoice, leaving the number to be given; otherwise the agent's parameter
// or the command line's flag that allows the repeat. Any other error as it is.
std::string with_duplicate_hint(std::string error, bool via_mcp, bool issued_invoice);

util::Result<nlohmann::json> create_invoice_mcp(Ctx& ctx, const CreateInvoiceParams& params);
util::Result<nlohmann::json> create_invoice_cli(Ctx& ctx, const CreateInvoiceCliParams& params);

std::array<const Entry*, 2> entries();

}  // namespace fakton::cli::registry::invoice_create
