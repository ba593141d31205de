/*
 * Tests the parts that an invoice payload is made of: lines, bank accounts, references to
 * corrected invoices and additional subjects. Tables of ReadCase go through expect_reads, which
 * runs the reader for one type and compares its message, for object and positional input alike.
 * Written forms are compared as literal text or read back and compared with the source. One
 * further test covers the accessors of CorrectedInvoiceRefPayload, which tidy the stored strings
 * on request and leave the fields as they were read.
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

// The error doubles as the switch between the two outcomes, so a read that should fail must always
// come with its message.
struct ReadCase {
    json input;
    std::string error;  // empty: the read succeeds
};

// Reads every case as an element of its list inside a whole payload, the way requests
// carry them, and checks the reader's message.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
    // Each input goes straight to the reader of T. A test that wants the surrounding payload
    // builds it itself and passes the payload type as T, as the additional subject test does.
    for (const auto& c : cases) {
        auto r = records::read_json_value<T>(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.input.dump() << ": " << (r ? "" : r.error());
        } else {
            // A fatal assertion returns from this helper, not from the calling test: later cases
            // of the table are skipped, but the checks after the call still run.
            ASSERT_FALSE(r) << c.input.dump();
            EXPECT_EQ(r.error(), c.error) << c.input.dump();
        }
    }
}

// The smallest line that reads: the first case of the table passes with these four keys and no
// others.
json line() { return json{{"name", "Usługa"}, {"quantity", 2}, {"unit_net_price", 100}, {"vat_rate", "23"}}; }

// n nulls. The parentheses convert the vector into the array itself; braces could wrap it in a
// second array.
json array_of(std::size_t n) { return json(std::vector<json>(n, nullptr)); }

TEST(LinePayloadJson, ReadingTable) {
    auto with = [](const char* key, json value) {
        json v = line();
        v[key] = std::move(value);
        return v;
    };
    // 14 of the 16 elements, with quantity at 4, unit_net_price at 5 and vat_rate at 8. The two
    // left off, deposit_per_unit and is_before_correction, may be absent at the end.
    json positional = json::array({"Usługa", nullptr, nullptr, nullptr, 2, 100, nullptr, nullptr, "23", nullptr,
                                   nullptr, nullptr, nullptr, nullptr});
    // A camel-case key is not an alias: unitNetPrice is not taken for unit_net_price, which is
    // then missing.
    json camel = line();
    camel.erase("unit_net_price");
    camel["unitNetPrice"] = 100;
    // Three more nulls make 17 elements, one above the limit. The opposite case drops element 13,
    // the last that must be present, and gets 13 in its message.
    json too_long = positional;
    for (int i = 0; i < 3; ++i) too_long.push_back(nullptr);
    json short_one = positional;
    short_one.erase(13);
    // Null is fine for an optional number such as unit_gross_price but not for quantity. Unknown
    // keys are passed over whatever they hold.
    expect_reads<CreateInvoiceLinePayload>({
        {line(), ""},
        {positional, ""},
        {with("extra", json{{"a", json::array()}}), ""},
        {with("unit_gross_price", nullptr), ""},
        {json::object(), "missing field `name`"},
        {json{{"name", "x"}}, "missing field `quantity`"},
        {camel, "missing field `unit_net_price`"},
        {with("quantity", "2"), "invalid type: string \"2\", expected f64"},
        {with("quantity", nullptr), "invalid type: null, expected f64"},
        {with("vat_rate", 23), "invalid type: integer `23`, expected a string"},
        {with("name", nullptr), "invalid type: null, expected a string"},
        {with("is_before_correction", 1), "invalid type: integer `1`, expected a boolean"},
        {short_one, "invalid length 13, expected struct CreateInvoiceLinePayload with 16 elements"},
        {too_long, "invalid length 17, expected fewer elements in array"},
        {"line", "invalid type: string \"line\", expected struct CreateInvoiceLinePayload"},
    });

    auto read = records::read_json_value<CreateInvoiceLinePayload>(positional);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->quantity, 2.0);
    EXPECT_FALSE(read->deposit_per_unit);
    EXPECT_FALSE(read->is_before_correction);
    EXPECT_FALSE(read->calc_mode);  // no default at this level
    // An empty unit and a null unit stay distinct: the first reads as an empty string, the second
    // as no value.
    EXPECT_EQ(records::read_json_value<CreateInvoiceLinePayload>(with("unit", ""))->unit, "");
    EXPECT_FALSE(records::read_json_value<CreateInvoiceLinePayload>(with("unit", nullptr))->unit);
}

TEST(LinePayloadJson, WrittenFormHasAllSixteenKeysInOrder) {
    CreateInvoiceLinePayload l{.name = "A", .quantity = 2, .unit_net_price = 10, .vat_rate = "23"};
    // Unset fields are written as null and not left out, and whole numbers in floating-point
    // fields keep a decimal part, so 2 becomes 2.0.
    EXPECT_EQ(records::write_json_compact(l),
              R"({"name":"A","pkwiu":null,"gtu_code":null,"unit":null,"quantity":2.0,"unit_net_price":10.0,)"
              R"("calc_mode":null,"unit_gross_price":null,"vat_rate":"23","discount_percent":null,"cn_code":null,)"
              R"("description":null,"vat_exemption_reason_type":null,"vat_exemption_reason":null,)"
              R"("deposit_per_unit":null,"is_before_correction":null})");
    l.deposit_per_unit = 0.5;
    l.is_before_correction = true;
    l.unit_gross_price = std::numeric_limits<double>::quiet_NaN();
    auto back = records::read_json_text<CreateInvoiceLinePayload>(records::write_json_compact(l));
    ASSERT_TRUE(back) << back.error();
    EXPECT_FALSE(back->unit_gross_price);  // not finite: written as null
    EXPECT_EQ(back->deposit_per_unit, 0.5);
    EXPECT_EQ(back->is_before_correction, true);
}

// Elements 1 and 9, kind and identifier, may be absent in the positional form. So nine nulls are
// accepted, a single null is reported as length 2, and five as length 5 because element 5 has no
// default. No key is required in the object form, and the reader does not check the sign of
// bank_account_id.
TEST(BankAccountPayloadJson, ReadingTable) {
    json too_long = array_of(11);
    expect_reads<CreateInvoiceBankAccountPayload>({
        {json::object(), ""},
        {array_of(9), ""},
        {array_of(10), ""},
        {json{{"bank_account_id", -7}}, ""},
        {json{{"bank_account_id", 5}, {"notes", json::array({1})}}, ""},
        {json{{"bank_account_id", 7.0}}, "invalid type: floating point `7.0`, expected i64"},
        {json{{"bank_account_id", "7"}}, "invalid type: string \"7\", expected i64"},
        // Both wrong: the first in key byte order is reported.
        {json{{"swift", 1}, {"iban", true}}, "invalid type: boolean `true`, expected a string"},
        {array_of(0), "invalid length 0, expected struct CreateInvoiceBankAccountPayload with 10 elements"},
        {array_of(1), "invalid length 2, expected struct CreateInvoiceBankAccountPayload with 10 elements"},
        {array_of(2), "invalid length 2, expected struct CreateInvoiceBankAccountPayload with 10 elements"},
        {array_of(5), "invalid length 5, expected struct CreateInvoiceBankAccountPayload with 10 elements"},
        {too_long, "invalid length 11, expected fewer elements in array"},
        {nullptr, "invalid type: null, expected struct CreateInvoiceBankAccountPayload"},
    });
    // A bare reference to a stored account: the id is set and the other nine keys are written as
    // null.
    CreateInvoiceBankAccountPayload ref{.bank_account_id = 5};
    EXPECT_EQ(records::write_json_compact(ref),
              R"({"bank_account_id":5,"kind":null,"account_name":null,"account_number":null,"iban":null,)"
              R"("swift":null,"bank_name":null,"opis_rachunku":null,"currency_code":null,"identifier":null})");
    EXPECT_EQ(records::read_json_text<CreateInvoiceBankAccountPayload>(records::write_json_compact(ref)).value(), ref);
}

// ksef_number may be absent, null or left off the end of the array, so two elements are enough and
// one is not. Dates must be strings, but their format is not checked while reading.
TEST(CorrectedInvoiceRefPayloadJson, ReadingTable) {
    expect_reads<CorrectedInvoiceRefPayload>({
        {json{{"invoice_number", "FV/1"}, {"issue_date", "2024-01-05"}}, ""},
        {json{{"invoice_number", "FV/1"}, {"issue_date", "2024-01-05"}, {"ksef_number", nullptr}, {"x", 1}}, ""},
        {json::array({"FV/1", "2024-01-05"}), ""},
        {json::array({"FV/1", "2024-01-05", nullptr}), ""},
        {json::object(), "missing field `invoice_number`"},
        {json{{"invoice_number", "FV/1"}}, "missing field `issue_date`"},
        {json{{"invoice_number", "FV/1"}, {"issue_date", 20240105}},
         "invalid type: integer `20240105`, expected a string"},
        {json::array({"FV/1"}), "invalid length 1, expected struct CorrectedInvoiceRefPayload with 3 elements"},
        {json::array({"FV/1", "2024-01-05", nullptr, nullptr}), "invalid length 4, expected fewer elements in array"},
        {5, "invalid type: integer `5`, expected struct CorrectedInvoiceRefPayload"},
    });
    // Read from two elements, yet the written form has all three keys, with null for the one that
    // was absent.
    auto ref = records::read_json_value<CorrectedInvoiceRefPayload>(json::array({"FV/1", "2024-01-05"}));
    EXPECT_EQ(records::write_json_compact(*ref),
              R"({"invoice_number":"FV/1","issue_date":"2024-01-05","ksef_number":null})");
}

TEST(CorrectedInvoiceRefPayload, NormalisingAccessors) {
    struct Case {
        const char* date;
        std::optional<std::string> canonical;
    };
    // Surrounding blanks are dropped and short months and days are padded, so "  2024-3-7 " gives
    // 2024-03-07. The day must exist: 29 February passes in 2024 and fails in 2023. A short year
    // is padded and not moved to this century, so 24 becomes 0024, while a five-digit year,
    // slashes or a time part give no value.
    const std::vector<Case> dates = {
        {"2024-03-07", "2024-03-07"},       {"  2024-3-7 ", "2024-03-07"}, {"2024-02-29", "2024-02-29"},
        {"2023-02-29", std::nullopt},       {"2024-02-30", std::nullopt},  {"2024/03/07", std::nullopt},
        {"2024-03-07T10:00", std::nullopt}, {"2024-13-01", std::nullopt},  {"", std::nullopt},
        {"12024-01-01", std::nullopt},      {"24-1-5", "0024-01-05"},
    };
    for (const auto& c : dates) {
        CorrectedInvoiceRefPayload ref{.invoice_number = "FV/1", .issue_date = c.date};
        EXPECT_EQ(ref.issue_date_canonical(), c.canonical) << c.date;
    }
    CorrectedInvoiceRefPayload ref{.invoice_number = "FV/1", .issue_date = "2024-01-01"};
    EXPECT_FALSE(ref.ksef_number_trimmed());
    // A number made of blanks alone counts as no number, the same as an absent one.
    ref.ksef_number = "   ";
    EXPECT_FALSE(ref.ksef_number_trimmed());
    ref.ksef_number = " 5260250995-20240101-ABCDEF-01 ";
    EXPECT_EQ(ref.ksef_number_trimmed(), "5260250995-20240101-ABCDEF-01");
}

TEST(AdditionalSubjectPayloadJson, ReadingInsideAPayload) {
    // Wraps one subject in an otherwise valid payload. The expected messages are those of the
    // subject reader itself, with no list name or index added on the way out.
    auto subject = [](json value) {
        return json{{"issue_date", "2025-03-01"},
                    {"line_items", json::array()},
                    {"additional_subjects", json::array({std::move(value)})}};
    };
    // In the positional form the name is element 1 and rola is element 14; the rest may be null.
    json nineteen = array_of(19);
    nineteen[1] = "Płatnik";
    nineteen[14] = 6;
    // Elements 12 and 13 may be absent, so arrays of 12 and of 13 both fail at element 14 and
    // report that number.
    json twelve = array_of(12);
    twelve[1] = "Płatnik";
    json thirteen = array_of(13);
    thirteen[1] = "Płatnik";
    json twenty = nineteen;
    twenty.push_back(nullptr);
    // Element 18 accepts null but cannot be left off, so 18 elements are refused.
    json eighteen = nineteen;
    eighteen.erase(18);
    expect_reads<CreateInvoicePayload>({
        {subject(json{{"name", "Płatnik"}, {"rola", 6}}), ""},
        {subject(json{{"name", "X"}, {"rola", -1}}), ""},
        {subject(nineteen), ""},
        {subject(json::object()), "missing field `name`"},
        {subject(json{{"name", "X"}}), "missing field `rola`"},
        {subject(json{{"name", "X"}, {"rola", "2"}}), "invalid type: string \"2\", expected i64"},
        {subject(json{{"name", "X"}, {"rola", 2.0}}), "invalid type: floating point `2.0`, expected i64"},
        {subject(json{{"name", "X"}, {"rola", 2}, {"nip", 5260250995}}),
         "invalid type: integer `5260250995`, expected a string"},
        {subject(eighteen), "invalid length 18, expected struct AdditionalSubjectPayload with 19 elements"},
        {subject(twelve), "invalid length 14, expected struct AdditionalSubjectPayload with 19 elements"},
        {subject(thirteen), "invalid length 14, expected struct AdditionalSubjectPayload with 19 elements"},
        {subject(twenty), "invalid length 20, expected fewer elements in array"},
    });
    auto p = records::read_json_value<CreateInvoicePayload>(subject(json{{"name", "Płatnik"}, {"rola", 6}}));
    ASSERT_TRUE(p);
    const std::string written = records::write_json_compact(p->additional_subjects.front());
    const json object = json::parse(written);
    EXPECT_EQ(object.size(), 19u);
    // 19 keys less name and rola, the two that were set.
    EXPECT_EQ(std::count_if(object.begin(), object.end(), [](const json& v) { return v.is_null(); }), 17);
    EXPECT_EQ(records::read_json_text<AdditionalSubjectPayload>(written).value(), p->additional_subjects.front());
}

}  // namespace
}  // namespace fakton::db::models
