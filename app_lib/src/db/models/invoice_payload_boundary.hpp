#pragma once

// Where an invoice create payload enters: the window commands create_invoice,
// update_invoice, create_proforma and update_proforma (argument "payload", and "id" for the
// updates), and the command-line and agent tools create_invoice and create_proforma. Every
// boundary hands one parsed JSON value to the payload reader; the tools prepare the value
// first and, after reading, impose their own allow-duplicate switch.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "db/models/invoice_payload.hpp"
#include "util/error.hpp"

namespace fakton::db::models {

// ------------------------------------------------------------ window commands

// The argument "payload" of `command`, in object or positional form; failures read
// "invalid args `payload` for command `<command>`: <reason>".
util::Result<CreateInvoicePayload> bind_payload_arg(const nlohmann::json& args, std::string_view command);

struct PayloadUpdateArgs {
    std::int64_t id = 0;
    CreateInvoicePayload payload;
};

// "id" first, then "payload": a bad id is reported even when the payload is bad too.
util::Result<PayloadUpdateArgs> bind_update_payload_args(const nlohmann::json& args, std::string_view command);

// ------------------------------------------------------------ command-line and agent tools

enum class PayloadTool : std::uint8_t { create_invoice, create_proforma };

// The agent's tool parameter (`invoice` or `proforma`): an object as it is, or a JSON string
// holding the object's text, parsed after a note on standard error. A text that is not JSON
// fails with "Niepoprawne dane faktury: " (or "… pro-formy: ") and the parser's message,
// which ends with its line and column.
util::Result<nlohmann::json> take_agent_payload_param(PayloadTool tool, const nlohmann::json& param);

// Agents write the EU VAT kind as "eu_vat" in any case; the payload knows it as "VAT_EU".
void normalize_tax_id_type_in_invoice_value(nlohmann::json& value);

// What the tools require before they touch the lines: a `line_items` member that is not
// null (so only the object form passes) and a `currency_code` that is absent, null or text.
util::Result<void> check_tool_payload_value(const nlohmann::json& value);

// How the document is read: an agent's argument (`within` its name, "invoice" or "proforma")
// refuses a member no record of it has and names each fault from the argument; a --from-json
// file is read as it is, unknown members skipped.
struct PayloadReading {
    records::UnknownMembers unknown = records::UnknownMembers::skipped;
    std::string_view within;
};

// The reading of the tool's document: the agent's when `from_agent`.
PayloadReading tool_payload_reading(PayloadTool tool, bool from_agent);

// Reads the prepared value; the reader's failure gets the tool's prefix. `allow_duplicate`
// replaces whatever the value said.
util::Result<CreateInvoicePayload> read_tool_payload(PayloadTool tool, const nlohmann::json& value,
                                                     bool allow_duplicate, const PayloadReading& reading = {});

struct ToolPayloadInput {
    PayloadTool tool = PayloadTool::create_invoice;
    bool from_agent = false;  // the MCP tools; the command line reads --from-json
    bool allow_duplicate = false;
    // Completes the lines from the product catalogue between the checks and the reading, read
    // as the document is; its failure is answered unchanged.
    std::function<util::Result<void>(nlohmann::json& value, const PayloadReading& reading)> complete_lines;
};

// All tool steps in their order: take the value, normalise the agent's tax-id kind, check
// the value, complete the lines, read, impose the allow-duplicate switch.
util::Result<CreateInvoicePayload> tool_payload(const ToolPayloadInput& input, const nlohmann::json& value);

}  // namespace fakton::db::models
