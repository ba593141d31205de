/*
 * Checks how invoice JSON becomes a payload struct along two routes, and the exact error text for
 * each kind of refusal. Window commands go through bind_payload_arg or bind_update_payload_args,
 * which take an object or a positional array and name the argument and command in their errors.
 * Tools go through tool_payload, which re-parses an agent's text, checks a few fields, lets a
 * callback complete the lines and then reads the result. Most cases start from the valid minimal()
 * object and break one thing, so a field that becomes required must be added there first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/models/invoice_payload_boundary.hpp"

namespace fakton::db::models {
namespace {

using nlohmann::json;

// An empty line_items array is enough for the reader; the key itself has to be present.
json minimal() { return json{{"issue_date", "2025-03-01"}, {"line_items", json::array()}}; }

// A valid positional payload of 46 elements (through `line_items`).
json positional46() {
    // Round brackets give 46 null elements, indexes 0 to 45. The slots set below get a date, flags
    // or lists, and the rest stay null, which has to read the same as a key left out of minimal().
    json array(std::vector<json>(46, nullptr));
    array[3] = "2025-03-01";
    for (int i : {24, 31, 36, 37, 38}) array[i] = false;
    array[30] = json::array();
    array[45] = json::array();
    return array;
}

// Some rows break two things to pin which is reported. The id "5" comes with a payload lacking
// issue_date, and the id is named. The use_iban row lacks both required fields, and the wrong type
// is named. An absent payload and a null one give different messages, and arguments that are an
// array count as lacking the key.
TEST(WindowPayloadBinding, ErrorsNameTheArgumentAndTheCommand) {
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    json no_issue_date = minimal();
    no_issue_date.erase("issue_date");
    const std::vector<Case> cases = {
        {"update_invoice", json{{"id", 5}},
         "invalid args `payload` for command `update_invoice`: command update_invoice missing required key payload"},
        {"create_invoice", json{{"payload", nullptr}},
         "invalid args `payload` for command `create_invoice`: invalid type: null, expected struct "
         "CreateInvoicePayload"},
        {"create_proforma", json::array(),
         "invalid args `payload` for command `create_proforma`: command create_proforma missing required key "
         "payload"},
        {"create_invoice", json{{"payload", json{{"issue_date", "2025-03-01"}}}},
         "invalid args `payload` for command `create_invoice`: missing field `line_items`"},
        {"update_proforma", json{{"id", "5"}, {"payload", no_issue_date}},
         "invalid args `id` for command `update_proforma`: invalid type: string \"5\", expected i64"},
        {"update_invoice", json{{"payload", minimal()}},
         "invalid args `id` for command `update_invoice`: command update_invoice missing required key id"},
        {"update_invoice", json{{"id", 5}, {"payload", json{{"use_iban", "x"}}}},
         "invalid args `payload` for command `update_invoice`: invalid type: string \"x\", expected a boolean"},
    };
    for (const auto& c : cases) {
        const std::string_view command = c.command;
        // Update commands carry an id beside the payload and have their own binder, so the
        // command's prefix picks the function.
        const std::string error = command.starts_with("update") ? bind_update_payload_args(c.args, command).error()
                                                                : bind_payload_arg(c.args, command).error();
        EXPECT_EQ(error, c.error) << c.args.dump();
    }
}

TEST(WindowPayloadBinding, AcceptsBothFormsAndKeepsTheSentFlags) {
    auto object = bind_payload_arg(json{{"payload", minimal()}}, "create_invoice");
    ASSERT_TRUE(object) << object.error();
    auto array = bind_payload_arg(json{{"payload", positional46()}}, "create_invoice");
    ASSERT_TRUE(array) << array.error();
    // Ties the positional form to the named one: the nulls and false flags of the array must equal
    // the defaults of the object.
    EXPECT_EQ(*array, *object);

    json flagged = minimal();
    flagged["allow_duplicate"] = true;
    // Sent as null, which must stay distinct from a key that was not sent.
    flagged["original_invoice_ids"] = nullptr;
    auto update = bind_update_payload_args(json{{"id", 12}, {"payload", flagged}}, "update_invoice");
    ASSERT_TRUE(update) << update.error();
    EXPECT_EQ(update->id, 12);
    EXPECT_TRUE(update->payload.allow_duplicate);  // only the tools override it
    // The outer optional says the key was sent, the inner one that its value was null.
    EXPECT_TRUE(update->payload.original_invoice_ids && !*update->payload.original_invoice_ids);
}

// The line_items check runs first and uses the same words for both tools, while errors from the
// reader name the invoice or the pro-forma. A positional array that the window accepts is refused
// here, since it has no line_items key. Line paths count from 0, as in line_items[0].
TEST(ToolPayload, ChecksComeBeforeTheReader) {
    struct Case {
        PayloadTool tool;
        json value;
        std::string error;
    };
    json no_lines = minimal();
    no_lines.erase("line_items");
    json null_lines = minimal();
    null_lines["line_items"] = nullptr;
    json numeric_currency = minimal();
    numeric_currency["currency_code"] = 985;
    json bad_line = minimal();
    bad_line["line_items"] = json::array({json{{"name", "A"}}});
    json no_date = minimal();
    no_date.erase("issue_date");
    const std::string currency = "Pole 'currency_code' musi być tekstem (np. \"PLN\", \"EUR\")";
    const std::vector<Case> cases = {
        {PayloadTool::create_invoice, no_lines, "Brak pola 'line_items' w danych faktury"},
        {PayloadTool::create_proforma, null_lines, "Brak pola 'line_items' w danych faktury"},
        {PayloadTool::create_invoice, positional46(), "Brak pola 'line_items' w danych faktury"},
        {PayloadTool::create_invoice, "x", "Brak pola 'line_items' w danych faktury"},
        {PayloadTool::create_invoice, numeric_currency, currency},
        {PayloadTool::create_proforma, numeric_currency, currency},
        {PayloadTool::create_invoice, bad_line, "Niepoprawne dane faktury: Brak wymaganego pola „line_items[0].quantity”."},
        {PayloadTool::create_proforma, no_date, "Niepoprawne dane pro-formy: Brak wymaganego pola „issue_date”."},
    };
    for (const auto& c : cases) {
        auto p = tool_payload({.tool = c.tool}, c.value);
        ASSERT_FALSE(p) << c.value.dump();
        EXPECT_EQ(p.error(), c.error) << c.value.dump();
    }
}

// The value says true in both rounds, so the round with false proves that the tool's own flag
// replaces it. A null currency passes, although a number is refused.
TEST(ToolPayload, AllowDuplicateIsTheToolsSwitch) {
    json value = minimal();
    value["allow_duplicate"] = true;
    value["currency_code"] = nullptr;
    for (bool flag : {false, true}) {
        auto p = tool_payload({.allow_duplicate = flag}, value);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->allow_duplicate, flag);
    }
}

TEST(ToolPayload, AgentSendsTheObjectAsText) {
    json value = minimal();
    value["contractor_name"] = "ACME";
    value["contractor_tax_id_type"] = "Eu_Vat";
    value["contractor_tax_id_value"] = "DE811907980";

    auto from_object = tool_payload({.from_agent = true}, value);
    ASSERT_TRUE(from_object) << from_object.error();
    // The type was sent as "Eu_Vat", so the agent route normalises it before the payload is read.
    EXPECT_EQ(from_object->contractor_tax_id_type, "VAT_EU");

    testing::internal::CaptureStderr();
    auto from_text = tool_payload({.from_agent = true}, value.dump());
    // Taken before the assertions: a fatal one would return with the capture still running, and
    // GoogleTest allows one capture of a stream at a time.
    const std::string note = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, *from_object);
    EXPECT_EQ(note, "MCP create_invoice: invoice param received as JSON string, re-parsing\n");

    testing::internal::CaptureStderr();
    // The second line of the text is two spaces, "a" in quotes, a colon and a space, 7 characters
    // in total, hence column 7 in the error.
    auto broken = tool_payload({.tool = PayloadTool::create_proforma, .from_agent = true}, "{\n  \"a\": ");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MCP create_proforma: proforma param received as JSON string, re-parsing\n");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Niepoprawne dane pro-formy: ")) << broken.error();
    EXPECT_EQ(broken.error(), "Niepoprawne dane pro-formy: Tekst nie jest poprawnym dokumentem JSON: tekst urywa się przed "
                              "końcem wartości (wiersz 2, kolumna 7).");

    // The command line takes no text: a string there is a value without line_items.
    EXPECT_EQ(tool_payload({}, value.dump()).error(), "Brak pola 'line_items' w danych faktury");
}

TEST(ToolPayload, HugeNumbersAndDeepNestingAreRefusedAsErrors) {
    // Shared by both kinds of input. Text adds the row and column where the limit was passed,
    // while a value already built has no position to give.
    const std::string too_deep = "Zbyt głębokie zagnieżdżenie danych JSON (dopuszczalne 64 poziomy)";
    struct Case {
        ToolPayloadInput input;
        std::string text;
        std::string error;
    };
    // "1e999" is 5 characters long, and the error points at the last. In the second row the 65th
    // bracket is the first beyond 64 levels, so parsing stops at column 65 and the rest of the
    // 100,000 does not matter.
    const std::vector<Case> texts = {
        // Once an out_of_range exception through a Result, ending the process.
        {{.from_agent = true}, "1e999", "Niepoprawne dane faktury: Tekst nie jest poprawnym dokumentem JSON: liczba jest za duża (wiersz 1, "
         "kolumna 5)."},
        {{.tool = PayloadTool::create_proforma, .from_agent = true}, std::string(100'000, '[') + "]",
         "Niepoprawne dane pro-formy: " + too_deep + ", wiersz 1, kolumna 65."},
    };
    for (const auto& c : texts) {
        testing::internal::CaptureStderr();
        auto result = tool_payload(c.input, c.text);
        // Called to end the capture; the re-parsing note is not compared here.
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }

    // A caller's value 50,000 levels deep, built and handed over by moves only: copying it
    // once overflowed the stack.
    json deep = 1;
    for (int i = 0; i < 50'000; ++i) deep = json::array({std::move(deep)});
    json args = json::object();
    args["payload"] = minimal();
    args["payload"]["notes"] = std::move(deep);
    // A reference, so the deep value is not copied on its way into the calls below.
    const json& payload = args["payload"];
    for (const bool from_agent : {true, false}) {
        auto result = tool_payload({.from_agent = from_agent}, payload);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Niepoprawne dane faktury: " + too_deep);
    }
    // The window route has the same depth limit and wording, behind its own prefix.
    EXPECT_EQ(bind_payload_arg(args, "create_invoice").error(),
              "invalid args `payload` for command `create_invoice`: " + too_deep);
}

TEST(ToolPayload, LineCompletionRunsBetweenChecksAndReading) {
    json value = minimal();
    // This line has a product_id but no name, so the reader would refuse it as it stands. Success
    // below shows that the callback's version is what gets read.
    value["line_items"] = json::array({json{{"product_id", 7}, {"quantity", 2}}});
    bool called = false;
    auto complete = [&](json& v, const PayloadReading&) -> util::Result<void> {
        called = true;
        v["line_items"] =
            json::array({json{{"name", "Produkt"}, {"quantity", 2}, {"unit_net_price", 10}, {"vat_rate", "23"}}});
        return {};
    };
    auto p = tool_payload({.complete_lines = complete}, value);
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(called);
    EXPECT_EQ(p->line_items.at(0).name, "Produkt");

    // The callback's error comes back word for word, without the "Niepoprawne dane" prefix that
    // reader errors carry.
    auto refused =
        tool_payload({.complete_lines = [](json&, const PayloadReading&) -> util::Result<void> {
                          return std::unexpected("brak");
                      }},
                     value);
    EXPECT_EQ(refused.error(), "brak");
    json numeric_currency = value;
    numeric_currency["currency_code"] = 1;
    // Set back to false because the first call left it true; otherwise the last check could not
    // tell that the currency refusal came before line completion.
    called = false;
    EXPECT_FALSE(tool_payload({.complete_lines = complete}, numeric_currency));
    EXPECT_FALSE(called);
}

// The match ignores case but not spaces, so " eu_vat" stays. A number, a value that is not an
// object and the same text under another key must also pass through unchanged and without an
// exception.
TEST(ToolPayload, EuVatNormalisationTouchesNothingElse) {
    struct Case {
        json before;
        json after;
    };
    const std::vector<Case> cases = {
        {json{{"contractor_tax_id_type", "eu_vat"}}, json{{"contractor_tax_id_type", "VAT_EU"}}},
        {json{{"contractor_tax_id_type", "EU_VAT"}}, json{{"contractor_tax_id_type", "VAT_EU"}}},
        {json{{"contractor_tax_id_type", " eu_vat"}}, json{{"contractor_tax_id_type", " eu_vat"}}},
        {json{{"contractor_tax_id_type", 5}}, json{{"contractor_tax_id_type", 5}}},
        {json::array({"eu_vat"}), json::array({"eu_vat"})},
        {json{{"x", "eu_vat"}}, json{{"x", "eu_vat"}}},
    };
    for (const auto& c : cases) {
        // The function edits its argument in place, so it gets a copy and c.before remains
        // available for the failure message.
        json value = c.before;
        normalize_tax_id_type_in_invoice_value(value);
        EXPECT_EQ(value, c.after) << c.before.dump();
    }
}

}  // namespace
}  // namespace fakton::db::models
