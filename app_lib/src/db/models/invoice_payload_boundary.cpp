/*
 * Turns the JSON that reaches the program from a window command or a tool into a
 * CreateInvoicePayload, or into one message saying why it could not. Window commands read a named
 * argument directly and skip the tool steps. Tools go through tool_payload, which works on its own
 * copy of the value: an agent's form is unpacked and its tax-id kind respelled, the shape is
 * checked, the lines may be completed, and only then is the record read. The first step to fail
 * ends the run, and its message is the answer.
 */
#include "db/models/invoice_payload_boundary.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "util/json_input.hpp"
#include "util/text_util.hpp"

namespace fakton::db::models {

namespace {

std::string_view tool_prefix(PayloadTool tool) {
    return tool == PayloadTool::create_invoice ? "Niepoprawne dane faktury: " : "Niepoprawne dane pro-formy: ";
}

}  // namespace

util::Result<CreateInvoicePayload> bind_payload_arg(const nlohmann::json& args, std::string_view command) {
    return records::read_ipc_arg<CreateInvoicePayload>(args, "payload", command);
}

util::Result<PayloadUpdateArgs> bind_update_payload_args(const nlohmann::json& args, std::string_view command) {
    auto id = records::read_ipc_arg<std::int64_t>(args, "id", command);
    if (!id) return std::unexpected(std::move(id.error()));
    auto payload = bind_payload_arg(args, command);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return PayloadUpdateArgs{*id, std::move(*payload)};
}

// A value that is neither text nor an object passes through here and is refused later by
// check_tool_payload_value. Text is parsed once only: if it holds nothing but another quoted JSON
// string, the result is still a string and fails that same check.
util::Result<nlohmann::json> take_agent_payload_param(PayloadTool tool, const nlohmann::json& param) {
    if (!param.is_string()) {
        // Copying recurses once per level: bound the levels first.
        if (auto depth = util::check_json_depth(param); !depth)
            return std::unexpected(std::string(tool_prefix(tool)) + depth.error());
        return param;
    }
    // Standard output carries the protocol; notes go to standard error.
    std::fputs(tool == PayloadTool::create_invoice
                   ? "MCP create_invoice: invoice param received as JSON string, re-parsing\n"
                   : "MCP create_proforma: proforma param received as JSON string, re-parsing\n",
               stderr);
    const auto& text = param.get_ref<const std::string&>();
    auto parsed = util::parse_json_input(text);
    if (!parsed)
        return std::unexpected(std::string(tool_prefix(tool)) + util::polish_json_input_error(parsed.error(), text));
    return std::move(*parsed);
}

// The payload reader evens out letter case and blanks, but "eu_vat" has its two words the other
// way round, so it must be mapped before reading. "EU_VAT" becomes "VAT_EU"; a text with blanks
// around it, a value that is not text and a missing member are left as they are.
void normalize_tax_id_type_in_invoice_value(nlohmann::json& value) {
    if (!value.is_object()) return;
    auto it = value.find("contractor_tax_id_type");
    if (it == value.end() || !it->is_string()) return;
    if (util::text_util::equals_ignore_ascii_case(it->get_ref<const std::string&>(), "eu_vat")) *it = "VAT_EU";
}

util::Result<void> check_tool_payload_value(const nlohmann::json& value) {
    const auto lines = value.is_object() ? value.find("line_items") : value.end();
    // A non-object, a missing member and null share this one message. An empty array passes, and
    // so does a value of the wrong type, which is left to the reader.
    if (!value.is_object() || lines == value.end() || lines->is_null())
        return std::unexpected("Brak pola 'line_items' w danych faktury");
    if (auto currency = value.find("currency_code");
        currency != value.end() && !currency->is_null() && !currency->is_string())
        return std::unexpected("Pole 'currency_code' musi być tekstem (np. \"PLN\", \"EUR\")");
    return {};
}

PayloadReading tool_payload_reading(PayloadTool tool, bool from_agent) {
    if (!from_agent) return {};
    return {.unknown = records::UnknownMembers::refused,
            .within = tool == PayloadTool::create_invoice ? "invoice" : "proforma"};
}

util::Result<CreateInvoicePayload> read_tool_payload(PayloadTool tool, const nlohmann::json& value,
                                                     bool allow_duplicate, const PayloadReading& reading) {
    auto payload = records::read_json_value_traced<CreateInvoicePayload>(value, reading.unknown);
    if (!payload) {
        payload.error().under(reading.within);
        return std::unexpected(std::string(tool_prefix(tool)) + records::polish_read_failure(payload.error()));
    }
    payload->allow_duplicate = allow_duplicate;
    return std::move(*payload);
}

util::Result<CreateInvoicePayload> tool_payload(const ToolPayloadInput& input, const nlohmann::json& value) {
    nlohmann::json prepared;
    if (input.from_agent) {
        auto taken = take_agent_payload_param(input.tool, value);
        if (!taken) return std::unexpected(std::move(taken.error()));
        prepared = std::move(*taken);
        normalize_tax_id_type_in_invoice_value(prepared);
    } else {
        if (auto depth = util::check_json_depth(value); !depth)
            return std::unexpected(std::string(tool_prefix(input.tool)) + depth.error());
        prepared = value;
    }
    // Passing this check also proves that `prepared` is an object. The erase by key below needs
    // that, because nlohmann::json throws when asked to erase a key from any other kind of value.
    if (auto ok = check_tool_payload_value(prepared); !ok) return std::unexpected(std::move(ok.error()));
    // The pro-forma tool sets the kind itself; its documents say a `document_kind` is ignored.
    if (input.tool == PayloadTool::create_proforma) prepared.erase("document_kind");
    // Made once, so that completing the lines and reading the payload treat unknown members alike.
    // The payload has no `document_kind` key, so an agent's reading would refuse one that was
    // still there; hence the erase comes first.
    const PayloadReading reading = tool_payload_reading(input.tool, input.from_agent);
    if (input.complete_lines) {
        if (auto ok = input.complete_lines(prepared, reading); !ok) return std::unexpected(std::move(ok.error()));
    }
    return read_tool_payload(input.tool, prepared, input.allow_duplicate, reading);
}

}  // namespace fakton::db::models
