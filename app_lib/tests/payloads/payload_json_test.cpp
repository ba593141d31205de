/*
 * Tests how a CreateInvoicePayload is read from JSON and written back to text. Inputs start from
 * minimal_payload or positional, pass through records::read_json_value, and are judged by the
 * exact error text or by the fields of the result. For the other direction rich builds a payload
 * in memory, write_payload_json turns it into text, and both the value reader and the text reader
 * must return an equal payload. Element positions, key counts and messages are fixed here as
 * literals, so adding or moving a payload field means updating them together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/models/invoice_payload.hpp"

namespace fakton::db::models {
namespace {

using nlohmann::json;

// The smallest complete payload: the two required keys.
json minimal_payload() { return json{{"issue_date", "2025-03-01"}, {"line_items", json::array()}}; }

// A positional payload of `n` elements: issue_date at 3 and line_items at 45 hold real
// values, every other element is null or false as its field accepts.
json positional(std::size_t n) {
    // Starts as an explicit array because a default json is null; with n == 0 the loop adds
    // nothing and the length 0 case still needs [].
    json array = json::array();
    for (std::size_t i = 0; i < n; ++i) {
        switch (i) {
            case 3:
                array.push_back("2025-03-01");
                break;
            // Plain boolean fields refuse null, as the is_paid case below shows, so their neutral
            // value is false.
            case 24:
            case 31:
            case 36:
            case 37:
            case 38:
            case 49:
                array.push_back(false);
                break;
            // Plain lists refuse null as well, so they get an empty array. Element 45 is the last
            // one a positional payload cannot leave off.
            case 30:
            case 45:
            case 50:
            case 51:
                array.push_back(json::array());
                break;
            default:
                array.push_back(nullptr);
        }
    }
    return array;
}

// Absent optional fields read as no value, absent flags as false and absent plain lists as empty,
// while an absent three-state list reads as not given.
TEST(CreateInvoicePayloadJson, MinimalObjectTakesEveryDefault) {
    auto p = records::read_json_value<CreateInvoicePayload>(minimal_payload());
    // The streamed error is evaluated only when the assertion fails, so p.error() is not called on
    // a successful read.
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->issue_date, "2025-03-01");
    EXPECT_FALSE(p->direction);
    EXPECT_FALSE(p->invoice_type);
    EXPECT_FALSE(p->invoice_number);
    EXPECT_FALSE(p->currency_code);
    EXPECT_FALSE(p->payment_method);
    EXPECT_FALSE(p->save_contractor || p->is_paid || p->is_cash_accounting || p->is_self_billing ||
                 p->is_reverse_charge || p->allow_duplicate);
    EXPECT_TRUE(p->bank_accounts.empty() && p->additional_subjects.empty() && p->payment_adjustments.empty());
    EXPECT_TRUE(is_not_given(p->advance_invoice_ids));
    EXPECT_TRUE(is_not_given(p->original_invoice_ids));
    EXPECT_TRUE(is_not_given(p->corrected_invoice_refs));
    EXPECT_FALSE(p->is_proforma);
}

TEST(CreateInvoicePayloadJson, ObjectReadingFailures) {
    struct Case {
        json input;
        std::string error;
    };
    // Each call starts from a fresh valid object and sets one key, so the expected error can come
    // from that key alone.
    auto with = [](const char* key, json value) {
        json v = minimal_payload();
        v[key] = std::move(value);
        return v;
    };
    auto without = [](const char* key) {
        json v = minimal_payload();
        v.erase(key);
        return v;
    };
    // Messages are compared whole. Key names match exactly: `Issue_Date` and `issue_date ` do not
    // count as issue_date, which is then reported missing. Numbers are not converted to i64 from
    // another kind: 7.0 is an invalid type although it is integral. 9223372036854775808 is 2^63,
    // one above the largest i64, so it is an integer with an invalid value.
    const std::vector<Case> cases = {
        {nullptr, "invalid type: null, expected struct CreateInvoicePayload"},
        {"x", "invalid type: string \"x\", expected struct CreateInvoicePayload"},
        {without("line_items"), "missing field `line_items`"},
        {json::object(), "missing field `issue_date`"},
        {json{{"Issue_Date", "2025-03-01"}, {"line_items", json::array()}}, "missing field `issue_date`"},
        {json{{"issue_date ", "2025-03-01"}, {"line_items", json::array()}}, "missing field `issue_date`"},
        {with("issue_date", nullptr), "invalid type: null, expected a string"},
        {with("is_paid", nullptr), "invalid type: null, expected a boolean"},
        {with("bank_accounts", nullptr), "invalid type: null, expected a sequence"},
        {with("invoice_type", "vat"),
         "unknown variant `vat`, expected one of `VAT`, `VAT_CORRECTING`, `ADVANCE`, `ADVANCE_CORRECTING`, "
         "`SETTLEMENT`, `SETTLEMENT_CORRECTING`, `MARGIN`, `RR`, `SIMPLIFIED`"},
        {with("direction", "sent"), "unknown variant `sent`, expected `issued` or `received`"},
        {with("contractor_id", 7.0), "invalid type: floating point `7.0`, expected i64"},
        {with("contractor_id", json::parse("9223372036854775808")),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {with("vat_exchange_rate", "4.2"), "invalid type: string \"4.2\", expected f64"},
        {with("advance_invoice_ids", 5), "invalid type: integer `5`, expected a sequence"},
        {with("corrected_invoice_refs", "FV/1"), "invalid type: string \"FV/1\", expected a sequence"},
        {with("line_items", json::array({nullptr})), "invalid type: null, expected struct CreateInvoiceLinePayload"},
        // A wrong present field is reported before a missing required one.
        {json{{"use_iban", "x"}}, "invalid type: string \"x\", expected a boolean"},
        // Keys are met in ascending byte order, wherever they stand in the text.
        {json::parse(R"({"bank_accounts": 3, "issue_date": "2025-03-01", "allow_duplicate": "yes",
                         "line_items": []})"),
         "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto p = records::read_json_value<CreateInvoicePayload>(c.input);
        ASSERT_FALSE(p) << c.input.dump();
        EXPECT_EQ(p.error(), c.error) << c.input.dump();
    }
}

// Reading checks the JSON shape and leaves meaning to the validate methods: correction_type "9" is
// accepted here, while validate_annotations wants 1, 2 or 3.
TEST(CreateInvoicePayloadJson, ObjectReadingAccepts) {
    json v = minimal_payload();
    v["is_split_payment"] = nullptr;
    v["sale_date"] = nullptr;
    v["vat_exchange_rate"] = 4;
    v["invoice_number"] = "  FV/1  ";
    // Nothing below looks at total_gross or product; the read just has to succeed with them
    // present.
    v["total_gross"] = 123.45;
    v["product"] = json{{"id", 7}, {"lines", json::array({1, 2})}};
    v["payment_method"] = "bitcoin";
    v["correction_type"] = "9";
    v["derived_from_invoice_id"] = 4;
    v["derived_from_template_id"] = 5;
    auto p = records::read_json_value<CreateInvoicePayload>(v);
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->is_split_payment);
    EXPECT_FALSE(p->sale_date);
    // The integer 4 is accepted for a floating-point field, while the string "4.2" was refused
    // above.
    EXPECT_EQ(p->vat_exchange_rate, 4.0);
    EXPECT_EQ(p->invoice_number, "  FV/1  ");
    EXPECT_EQ(p->payment_method, "bitcoin");
    EXPECT_EQ(p->correction_type, "9");
    EXPECT_EQ(p->derived_from_invoice_id, 4);
    EXPECT_EQ(p->derived_from_template_id, 5);
}

TEST(CreateInvoicePayloadJson, ThreeStateListsKeepTheirStatesApart) {
    struct Case {
        const char* text;  // value of original_invoice_ids, or nullptr for no key
        bool given;
        // True for JSON null alone. An empty array is given and carries a list, which happens to
        // have no entries.
        bool given_empty;
        std::vector<std::int64_t> ids;
    };
    const std::vector<Case> cases = {
        {nullptr, false, false, {}},
        {"null", true, true, {}},
        {"[]", true, false, {}},
        {"[3, 4]", true, false, {3, 4}},
    };
    for (const auto& c : cases) {
        json v = minimal_payload();
        // A null pointer leaves the key out, while the text "null" stores a JSON null under it.
        // These are two different states and must not be merged.
        if (c.text) v["original_invoice_ids"] = json::parse(c.text);
        auto p = records::read_json_value<CreateInvoicePayload>(v);
        ASSERT_TRUE(p) << p.error();
        const auto& list = p->original_invoice_ids;
        EXPECT_EQ(list.has_value(), c.given) << (c.text ? c.text : "absent");
        if (list) {
            // The outer level says whether the key was there, the inner one whether it held a
            // list, so each must be tested before it is dereferenced.
            EXPECT_EQ(!list->has_value(), c.given_empty) << c.text;
            if (*list) {
                EXPECT_EQ(**list, c.ids) << c.text;
            }
        }
        // Not given, given empty and [] all count as having no entries; of the four cases just [3,
        // 4] makes this true.
        EXPECT_EQ(holds_entries(list), !c.ids.empty());
        // And the written form gives the same state back.
        const json written = json::parse(write_payload_json(*p));
        EXPECT_EQ(written.contains("original_invoice_ids"), c.given) << written.dump();
        // written is const, and operator[] on a const json requires the key to exist, so the
        // lookup is made only for the given cases.
        if (c.given) {
            EXPECT_EQ(written["original_invoice_ids"], json::parse(c.text));
        }
        auto back = records::read_json_value<CreateInvoicePayload>(written);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, *p);
    }
}

TEST(CreateInvoicePayloadJson, PositionalForm) {
    // 46 elements, 0 to 45, are the shortest accepted form. The elements after line_items take the
    // same defaults as absent object keys, so the three-state lists are not given.
    auto p46 = records::read_json_value<CreateInvoicePayload>(positional(46));
    ASSERT_TRUE(p46) << p46.error();
    EXPECT_EQ(p46->issue_date, "2025-03-01");
    EXPECT_TRUE(is_not_given(p46->advance_invoice_ids));
    EXPECT_FALSE(p46->allow_duplicate);

    // At full length elements 46 and 47 exist, so a null there means given empty; in the
    // 46-element array the same lists were not given.
    json full = positional(54);
    full[46] = nullptr;  // given empty
    full[47] = json{8};  // given
    full[52] = 11;
    auto p54 = records::read_json_value<CreateInvoicePayload>(full);
    ASSERT_TRUE(p54) << p54.error();
    EXPECT_TRUE(p54->advance_invoice_ids && !*p54->advance_invoice_ids);
    EXPECT_EQ(p54->original_invoice_ids, ThreeStateList<std::int64_t>(std::vector<std::int64_t>{8}));
    EXPECT_EQ(p54->derived_from_invoice_id, 11);

    struct Case {
        std::size_t length;
        std::string error;
    };
    // The reported number is the position of the first absent element that has no default, not the
    // length of the input. With 5 elements, 5 and 6 may be absent but 7 may not, so the message
    // says 7; with 20, the first such element is 25. At 45 it is line_items itself. Above 54 the
    // length itself is reported, with a different ending.
    const std::vector<Case> cases = {
        {0, "invalid length 0, expected struct CreateInvoicePayload with 54 elements"},
        {5, "invalid length 7, expected struct CreateInvoicePayload with 54 elements"},
        {6, "invalid length 7, expected struct CreateInvoicePayload with 54 elements"},
        {20, "invalid length 25, expected struct CreateInvoicePayload with 54 elements"},
        {24, "invalid length 25, expected struct CreateInvoicePayload with 54 elements"},
        {30, "invalid length 32, expected struct CreateInvoicePayload with 54 elements"},
        {36, "invalid length 39, expected struct CreateInvoicePayload with 54 elements"},
        {45, "invalid length 45, expected struct CreateInvoicePayload with 54 elements"},
        {55, "invalid length 55, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto p = records::read_json_value<CreateInvoicePayload>(positional(c.length));
        ASSERT_FALSE(p) << c.length;
        EXPECT_EQ(p.error(), c.error) << c.length;
    }
}

// A payload with every field set, the three lists in their three states.
CreateInvoicePayload rich() {
    // corrected_invoice_refs stays untouched and so is the list that the writer leaves out.
    CreateInvoicePayload p;
    p.direction = records::Direction::received;
    p.invoice_type = records::InvoiceType::VAT_CORRECTING;
    p.invoice_number = "KOR/1/2025";
    p.issue_date = "2025-03-01";
    // The quotes, the line break and the non-ASCII letter make the writer escape what JSON
    // requires and keep UTF-8 as it is.
    p.contractor_name = "Müller \"GmbH\"\n";
    p.contractor_is_jst = true;
    p.currency_code = "EUR";
    p.exchange_rate_info = ExchangeRateInfo{.rate = 4.2719, .date = "2025-02-28", .table_no = "041/A/NBP/2025"};
    p.vat_exchange_rate = 4;
    // An empty opis_rachunku must come back as an empty string and not as null, or the equality
    // checks on this payload fail.
    p.bank_accounts = {CreateInvoiceBankAccountPayload{.bank_account_id = 5, .opis_rachunku = ""}};
    p.line_items = {CreateInvoiceLinePayload{.name = "A",
                                             .quantity = 2,
                                             .unit_net_price = 0.1,
                                             .vat_rate = "23",
                                             .deposit_per_unit = 0.5,
                                             .is_before_correction = false}};
    p.advance_invoice_ids.emplace();  // given empty
    p.original_invoice_ids.emplace(std::vector<std::int64_t>{3});
    p.additional_subjects = {AdditionalSubjectPayload{.name = "Płatnik", .rola = 6}};
    p.payment_adjustments = {
        PaymentAdjustment{.kind = records::PaymentAdjustmentKind::deduction, .amount = 10, .reason = "Rabat"}};
    p.derived_from_template_id = 9;
    return p;
}

TEST(CreateInvoicePayloadJson, WrittenForm) {
    CreateInvoicePayload p = rich();
    const std::string text = write_payload_json(p);
    // ordered_json keeps keys in the order of the text, where plain json would sort them. That
    // lets the dump be compared with the text and the first and last keys be checked.
    const nlohmann::ordered_json written = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(written.dump(), text);  // compact: no blank or line break between tokens
    // Declaration order; only the not-given list is left out.
    EXPECT_EQ(written.size(), 53u);
    EXPECT_EQ(written.begin().key(), "direction");
    EXPECT_EQ((--written.end()).key(), "derived_from_template_id");
    EXPECT_FALSE(written.contains("corrected_invoice_refs"));
    EXPECT_TRUE(written["advance_invoice_ids"].is_null());
    EXPECT_NE(text.find(R"("vat_exchange_rate":4.0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("sale_date":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("contractor_name":"Müller \"GmbH\"\n")"), std::string::npos) << text;
    // is_proforma is held in memory but has no key in the written form.
    EXPECT_EQ(written.find("is_proforma"), written.end());

    // Every reader gives the same payload back.
    auto by_value = records::read_json_value<CreateInvoicePayload>(json::parse(text));
    ASSERT_TRUE(by_value) << by_value.error();
    EXPECT_EQ(*by_value, p);
    auto by_text = records::read_json_text<CreateInvoicePayload>(text);
    ASSERT_TRUE(by_text) << by_text.error();
    EXPECT_EQ(*by_text, p);

    // Empty lists are written as [], a rate that is not a number as null.
    CreateInvoicePayload bare;
    bare.issue_date = "2025-03-01";
    bare.vat_exchange_rate = std::numeric_limits<double>::quiet_NaN();
    const json empty = json::parse(write_payload_json(bare));
    // All three three-state lists are not given here, so 54 less 3 keys remain.
    EXPECT_EQ(empty.size(), 51u);
    for (const char* key : {"bank_accounts", "line_items", "additional_subjects", "payment_adjustments"})
        EXPECT_EQ(empty[key], json::array()) << key;
    EXPECT_TRUE(empty["vat_exchange_rate"].is_null());
    // The rate comes back as absent, so this payload does not survive the round trip unchanged and
    // is not compared as a whole.
    EXPECT_FALSE(records::read_json_value<CreateInvoicePayload>(empty)->vat_exchange_rate);
}

TEST(CreateInvoicePayloadJson, ContractorTaxIdTypeInOtherCaseNamesItsKind) {
    struct Case {
        json given;
        std::optional<std::string> read;
    };
    // Blanks and letter case are ignored when looking for a known kind, but the value is replaced
    // only if its letters differ in case. So " pesel " becomes "PESEL", while " NIP " keeps its
    // blanks. Unknown texts such as "nipp" stay as sent, and null reads as absent.
    const std::vector<Case> cases = {
        {"nip", "NIP"},   {"Nip", "NIP"},          {" pesel ", "PESEL"}, {"vat_eu", "VAT_EU"}, {"other", "OTHER"},
        {"none", "NONE"}, {"NIP", "NIP"},          {" NIP ", " NIP "},   {"idwew", "idwew"},   {"nipp", "nipp"},
        {"", ""},         {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        json v = minimal_payload();
        v["contractor_tax_id_type"] = c.given;
        auto p = records::read_json_value<CreateInvoicePayload>(v);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->contractor_tax_id_type, c.read) << c.given.dump();
    }
    // So the buyer keeps its NIP on the invoice.
    json v = minimal_payload();
    v["contractor_name"] = "ACME";
    v["contractor_tax_id_type"] = "nip";
    v["contractor_nip"] = "5260250995";
    // The snapshot takes tax_id_value from contractor_nip, with the type already rewritten to
    // "NIP" by the reader.
    auto snapshot = records::read_json_value<CreateInvoicePayload>(v)->to_contractor_snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->tax_id_type, "NIP");
    EXPECT_EQ(snapshot->nip, "5260250995");
    EXPECT_EQ(snapshot->tax_id_value, "5260250995");
}

}  // namespace
}  // namespace fakton::db::models
