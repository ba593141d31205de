/*
 * Pins the JSON contract of the records that surround an invoice: which inputs are accepted, the
 * exact error text, the defaults filled in, and the member order when written. Rows pair an input
 * with a reader, either straight from text or through a parsed generic value, and the record is
 * written back so that defaults show up in the comparison. Round-trip checks then write full
 * records and read them again by both routes. A few helpers that work on these records, such as
 * the role labels and the frozen VAT summary, are tested beside them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/models/additional_subject.hpp"
#include "db/models/invoice_upo_attachment.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/proforma.hpp"

namespace fakton::db::models {
namespace {

// "ok <compact output>" or "error <message>", so one table holds both outcomes.
template <class T>
std::string outcome(const util::Result<T>& result) {
    // Success is shown by writing the record again, so a row also proves which defaults were
    // filled in and which unknown members were dropped.
    return result ? "ok " + records::write_json_compact(*result) : "error " + result.error();
}
template <class T>
std::string via_text(std::string_view input) {
    // Errors from this route end with a line and column. The column counts bytes, and it points at
    // the last byte of the token where reading stopped.
    return outcome(records::read_json_text<T>(input));
}
template <class T>
std::string via_value(std::string_view input) {
    // Parsing first loses the positions, so errors from this route have no line and column. It
    // also merges repeated keys, the last one winning, so a duplicate can only be detected by
    // `via_text`.
    return outcome(records::read_json_value<T>(nlohmann::json::parse(input)));
}

struct Case {
    // A plain function pointer lets one table mix record types and both routes, because the
    // template argument is fixed where the row is written.
    std::string (*read)(std::string_view);
    std::string input;
    std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
    // EXPECT_EQ does not stop the loop, so one run reports every failing row, with its input to
    // tell them apart.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

// Every record written and read back through text and through the generic value.
template <class T>
void expect_round_trip(const T& record) {
    // The three lines cover both text layouts and the generic value. `T` needs an operator== that
    // compares all its fields, or a lost member would go unnoticed.
    EXPECT_EQ(records::read_json_text<T>(records::write_json_compact(record)), record);
    EXPECT_EQ(records::read_json_text<T>(records::write_json_indented(record)), record);
    EXPECT_EQ(records::read_json_value<T>(records::to_json_value(record)), record);
}

// ---------------------------------------------------------------- lines and VAT summaries

const std::string kLineHead =
    R"("id":1,"invoice_id":2,"line_number":3,"is_before_correction":false,"name":"Usługa",)"
    R"("quantity":2,"unit_net_price":10,"net_amount":20,"vat_rate":"23","vat_amount":4.6,"gross_amount":24.6)";

// This is what `kLineHead` becomes once read and written: whole numbers in floating fields gain
// `.0`, absent optionals are written as null, and the missing `calc_mode` appears as "od_stu".
constexpr const char* kLineOut =
    R"({"id":1,"invoice_id":2,"line_number":3,"is_before_correction":false,"name":"Usługa","pkwiu":null,)"
    R"("gtu_code":null,"unit":null,"quantity":2.0,"unit_net_price":10.0,"net_amount":20.0,"vat_rate":"23",)"
    R"("vat_amount":4.6,"gross_amount":24.6,"discount_percent":null,"cn_code":null,"description":null,)"
    R"("vat_exemption_reason_type":null,"vat_exemption_reason":null,"deposit_per_unit":null,"calc_mode":"od_stu",)"
    R"("unit_gross_price":null})";

std::string line_without(const std::string& key) {
    // The ordered variant keeps the members in their written order, and dump() adds no spaces. The
    // byte columns expected in the errors can therefore still be counted from `kLineHead`.
    auto object = nlohmann::ordered_json::parse("{" + kLineHead + "}");
    object.erase(key);
    return object.dump();
}

TEST(LineItemJson, ReaderTable) {
    // Holds 19 elements, up to `vat_exemption_reason`. The last three fields have a default and
    // may be left off the end of an array, but an optional before them must be present, as null if
    // need be. Cutting the final 6 bytes, `,null]`, and closing again gives 18 elements, which is
    // refused.
    const std::string array19 = R"([1,2,3,false,"Usługa",null,null,null,2,10,20,"23",4.6,24.6,null,null,null,null,null])";
    // `kLineHead` is 185 bytes, with `ł` counted as two. A missing member is reported at the
    // closing brace: 187 - 29 = 158. A repeated one is reported at the end of its second key: 186
    // + 7 = 193. The 49 bytes replaced in the second row are the 25 of `null,"calc_mode":"od_stu"`
    // plus the 24 of `,"unit_gross_price":null`. The repeated `line_number` goes through the
    // generic value, so its last value, 2.0, causes a type error and not a duplicate error.
    run_cases({
        {via_text<InvoiceLineItem>, "{" + kLineHead + "}", std::string("ok ") + kLineOut},
        {via_text<InvoiceLineItem>, "{" + kLineHead + R"(,"unit_gross_price":30,"deposit_per_unit":0.5,"calc_mode":"w_stu"})",
         std::string("ok ") + std::string(kLineOut).replace(std::string(kLineOut).find(R"(null,"calc_mode":"od_stu")"),
                                                             49, R"(0.5,"calc_mode":"w_stu","unit_gross_price":30.0)")},
        {via_text<InvoiceLineItem>, line_without("is_before_correction"),
         "error missing field `is_before_correction` at line 1 column 158"},
        {via_text<InvoiceLineItem>, "{" + kLineHead + R"(,"calc_mode":null})",
         "error invalid type: null, expected a string at line 1 column 203"},
        {via_value<InvoiceLineItem>, "{" + kLineHead + R"(,"line_number":2.0})",
         "error invalid type: floating point `2.0`, expected i64"},
        {via_text<InvoiceLineItem>, "{" + kLineHead + R"(,"name":"x"})", "error duplicate field `name` at line 1 column 193"},
        {via_value<InvoiceLineItem>, R"({"Name":"x",)" + kLineHead.substr(kLineHead.find("\"quantity")) + "}",
         "error missing field `id`"},
        {via_value<InvoiceLineItem>, array19, std::string("ok ") + kLineOut},
        {via_value<InvoiceLineItem>, array19.substr(0, array19.size() - 6) + "]",
         "error invalid length 18, expected struct InvoiceLineItem with 22 elements"},
        {via_value<InvoiceLineItem>, array19.substr(0, array19.size() - 1) + ",null,\"od_stu\",1,2]",
         "error invalid length 23, expected fewer elements in array"},
        {via_value<InvoiceVatSummary>, R"({"id":1,"invoice_id":2,"vat_rate":"zw","net_amount":5,"vat_amount":0,"x":[]})",
         "error missing field `gross_amount`"},
        {via_value<InvoiceVatSummary>,
         R"({"id":1,"invoice_id":2,"vat_rate":"zw","net_amount":5,"vat_amount":0,"gross_amount":5,"x":[]})",
         R"(ok {"id":1,"invoice_id":2,"vat_rate":"zw","net_amount":5.0,"vat_amount":0.0,"gross_amount":5.0})"},
        {via_value<InvoiceVatSummary>, R"([1,2,"8",1,0.08])",
         "error invalid length 5, expected struct InvoiceVatSummary with 6 elements"},
    });
}

TEST(LineItemJson, RoundTripWithEveryFieldSet) {
    // The values are positional, so they must follow the order in which the struct declares its
    // fields. Adding a field in the middle shifts all that come after it.
    expect_round_trip(InvoiceLineItem{7, 8, 1, true, "Towar", "10.11.12.0", "GTU_06", "kg", 1.5, 3.25, 4.88,
                                      "zw", 0, 4.88, 12.5, "0402", "opis", "statute", "art. 43", 0.5, "w_stu", 6.0});
    // A default record must survive too: its empty strings and absent optionals have to come back
    // as they were, not turn into each other.
    expect_round_trip(InvoiceLineItem{});
    expect_round_trip(InvoiceVatSummary{1, 2, "np I", 10, 0, 10});
}

// ---------------------------------------------------------------- adjustments and rates

TEST(PaymentAndRateJson, ReaderTable) {
    // A missing `origin` becomes "manual", but an explicit null is refused: a default stands in
    // for absence only. Unknown members such as `display_order` are skipped. The reader checks
    // types, not meaning, so a zero amount, a negative rate and an empty date all pass. `table_no`
    // may be missing from an object, yet the array form must still hold its place, hence the error
    // for two elements.
    run_cases({
        {via_text<PaymentAdjustment>, R"({"kind":"charge","amount":12.5,"reason":"Kaucja"})",
         R"(ok {"kind":"charge","amount":12.5,"reason":"Kaucja","origin":"manual"})"},
        {via_text<PaymentAdjustment>, R"({"kind":"Charge","amount":1,"reason":"r"})",
         "error unknown variant `Charge`, expected `charge` or `deduction` at line 1 column 16"},
        {via_text<PaymentAdjustment>, R"({"kind":"deduction","amount":1,"display_order":3})",
         "error missing field `reason` at line 1 column 49"},
        {via_text<PaymentAdjustment>, R"({"kind":"deduction","amount":0,"reason":"r","display_order":3})",
         R"(ok {"kind":"deduction","amount":0.0,"reason":"r","origin":"manual"})"},
        {via_value<PaymentAdjustment>, R"({"kind":"charge","amount":1,"reason":"r","origin":null})",
         "error invalid type: null, expected string or map"},
        {via_value<PaymentAdjustment>, R"({"kind":"charge","amount":1,"reason":"r","origin":"auto"})",
         "error unknown variant `auto`, expected `manual` or `line_deposits`"},
        {via_value<PaymentAdjustment>, R"({"kind":"charge","amount":"1","reason":"r"})",
         "error invalid type: string \"1\", expected f64"},
        {via_text<PaymentAdjustment>, R"({"kind":"charge","amount":1,"reason":"r","amount":2})",
         "error duplicate field `amount` at line 1 column 49"},
        {via_value<PaymentAdjustment>, R"(["charge",3,"r"])",
         R"(ok {"kind":"charge","amount":3.0,"reason":"r","origin":"manual"})"},
        {via_value<PaymentAdjustment>, R"(["charge",3,"r","line_deposits"])",
         R"(ok {"kind":"charge","amount":3.0,"reason":"r","origin":"line_deposits"})"},
        {via_value<PaymentAdjustment>, R"(["charge",3])",
         "error invalid length 2, expected struct PaymentAdjustment with 4 elements"},
        {via_text<ExchangeRateInfo>, R"({"rate":4,"date":"2025-03-10"})",
         R"(ok {"rate":4.0,"date":"2025-03-10","table_no":null})"},
        {via_text<ExchangeRateInfo>, R"({"rate":-4.5,"date":"","table_no":"029/A/NBP/2026"})",
         R"(ok {"rate":-4.5,"date":"","table_no":"029/A/NBP/2026"})"},
        {via_value<ExchangeRateInfo>, R"({"rate":4})", "error missing field `date`"},
        {via_value<ExchangeRateInfo>, R"([4,"d"])", "error invalid length 2, expected struct ExchangeRateInfo with 3 elements"},
        {via_value<ExchangeRateInfo>, R"([4,"d",null])", R"(ok {"rate":4.0,"date":"d","table_no":null})"},
    });
    EXPECT_EQ(records::write_json_compact(NbpExchangeRate{4.0918, "2024-12-24", "248/A/NBP/2024"}),
              R"({"rate":4.0918,"date":"2024-12-24","table_no":"248/A/NBP/2024"})");
    // 0.01 and 4.2730 come back equal only if the writer emits enough digits to restore the same
    // double.
    expect_round_trip(PaymentAdjustment{records::PaymentAdjustmentKind::deduction, 0.01, "Rabat",
                                        records::PaymentAdjustmentOrigin::manual});
    expect_round_trip(ExchangeRateInfo{4.2730, "2024-12-31", "251/A/NBP/2024"});
}

// ---------------------------------------------------------------- pro-forma conversion request

TEST(ConvertProformaJson, ArgumentAndTextForms) {
    // Wraps the request in an argument object the way a command call carries it, then reads just
    // the `request` member. Both return paths must produce std::string, since the lambda's return
    // type is deduced from them.
    const auto arg = [](const char* request) {
        auto args = nlohmann::json::parse(std::string(R"({"id":5,"request":)") + request + "}");
        auto r = records::read_ipc_arg<ConvertProformaRequest>(args, "request", "convert_proforma_to_invoice");
        if (!r) return "error " + r.error();
        return std::string(records::to_code(r->target_type)) + " " + r->payment_date.value_or("-");
    };
    // The argument reader puts the argument and command names in front of the record's own error,
    // so the rest of each message below is the same text the plain readers give.
    const std::string prefix = "error invalid args `request` for command `convert_proforma_to_invoice`: ";
    EXPECT_EQ(arg(R"({"target_type":"vat"})"), "vat -");
    EXPECT_EQ(arg(R"({"target_type":"advance","payment_date":"2025-04-01","extra":1})"), "advance 2025-04-01");
    // A variant may also be written as an object with one key and a null value. This reads the
    // same as the bare string "advance".
    EXPECT_EQ(arg(R"({"target_type":{"advance":null},"payment_date":null})"), "advance -");
    EXPECT_EQ(arg(R"(["vat",null])"), "vat -");
    EXPECT_EQ(arg(R"({"target_type":"VAT"})"), prefix + "unknown variant `VAT`, expected `vat` or `advance`");
    EXPECT_EQ(arg(R"({"payment_date":"2025-04-01"})"), prefix + "missing field `target_type`");
    EXPECT_EQ(arg(R"({"target_type":"vat","payment_date":20250401})"),
              prefix + "invalid type: integer `20250401`, expected a string");
    EXPECT_EQ(arg(R"("vat")"), prefix + "invalid type: string \"vat\", expected struct ConvertProformaRequest");
    // The array form needs both elements even though `payment_date` may be left out of an object.
    // One element is too few, and three is reported with a different message.
    EXPECT_EQ(arg(R"(["vat"])"), prefix + "invalid length 1, expected struct ConvertProformaRequest with 2 elements");
    EXPECT_EQ(arg(R"(["vat",null,null])"), prefix + "invalid length 3, expected fewer elements in array");

    // The plain text form matches exactly, without trimming or ignoring case, so "VAT" and " vat"
    // both fail. The rejected text is quoted unchanged in the message, which keeps the stray space
    // visible.
    EXPECT_EQ(parse_proforma_convert_target("advance"), ProformaConvertTarget::advance);
    EXPECT_EQ(parse_proforma_convert_target("VAT").error(), "Nieznany typ docelowy: 'VAT'. Dozwolone: vat, advance");
    EXPECT_EQ(parse_proforma_convert_target(" vat").error(), "Nieznany typ docelowy: ' vat'. Dozwolone: vat, advance");
}

// ---------------------------------------------------------------- UPO data and attachments

TEST(UpoAndAttachmentJson, ReaderTableAndWriters) {
    // This text is 111 bytes long, which gives the column in the list test below: 1 for the
    // bracket, 111 for this object, 1 for the comma and 20 for the short second object make 133.
    const std::string full = R"({"ksef_number":"K","ksef_reference_number":null,"verification_code":"V",)"
                             R"("upo_timestamp":"T","qr_code_url":null})";
    // `upo_xml` is not a member of this record, so it is skipped and does not come back in the
    // output. The four-element array fails at its closing bracket, byte 18, because the trailing
    // optional still needs a null there.
    run_cases({
        {via_text<InvoiceUpoExport>, R"({"ksef_number":"K","verification_code":"V","upo_timestamp":"T","upo_xml":"<u/>"})",
         "ok " + full},
        {via_text<InvoiceUpoExport>, R"(["K",null,"V","T",null])", "ok " + full},
        {via_text<InvoiceUpoExport>, R"(["K",null,"V","T"])",
         "error invalid length 4, expected struct InvoiceUpoExport with 5 elements at line 1 column 18"},
        {via_text<InvoiceUpoExport>, R"({"ksef_number":"K","verification_code":"V"})",
         "error missing field `upo_timestamp` at line 1 column 43"},
        {via_text<InvoiceUpoExport>, R"({"ksef_number":"K","ksef_number":"K"})",
         "error duplicate field `ksef_number` at line 1 column 32"},
        {via_value<InvoiceUpoExport>, R"({"ksef_number":"K","verification_code":1,"upo_timestamp":"T"})",
         "error invalid type: integer `1`, expected a string"},
    });
    // A backup member is a list; one bad receipt fails the whole list.
    EXPECT_EQ(
        outcome(records::read_json_text<std::vector<InvoiceUpoExport>>(R"([)" + full + R"(,{"ksef_number":"K2"}])")),
        "error missing field `verification_code` at line 1 column 133");
    // The indented layout uses two spaces per level, starts the list's objects on their own lines
    // and ends without a newline. The comparison is byte for byte, so a change in spacing fails
    // here.
    EXPECT_EQ(records::write_json_indented(std::vector<InvoiceUpoExport>{{"K", "R", "V", "T", "Q"}}),
              "[\n  {\n    \"ksef_number\": \"K\",\n    \"ksef_reference_number\": \"R\",\n"
              "    \"verification_code\": \"V\",\n    \"upo_timestamp\": \"T\",\n    \"qr_code_url\": \"Q\"\n  }\n]");
    expect_round_trip(InvoiceUpoExport{"K", std::nullopt, "V", "T", std::nullopt});

    const InvoiceAttachment a{3, 42, "supporting", "42/umowa.xyz", "umowa.xyz", std::nullopt, "2025-03-12 10:00:00"};
    EXPECT_EQ(records::write_json_compact(a),
              R"({"id":3,"invoice_id":42,"attachment_type":"supporting","filename":"42/umowa.xyz",)"
              R"("original_name":"umowa.xyz","mime_type":null,"created_at":"2025-03-12 10:00:00"})");
    // The generic value keeps its keys sorted, so the same record prints `attachment_type` first
    // here but `id` first in the direct form above. Text written by the two routes cannot be
    // compared as strings.
    EXPECT_EQ(records::to_json_value(a).dump(),
              R"({"attachment_type":"supporting","created_at":"2025-03-12 10:00:00","filename":"42/umowa.xyz",)"
              R"("id":3,"invoice_id":42,"mime_type":null,"original_name":"umowa.xyz"})");
}

// ---------------------------------------------------------------- additional subjects

TEST(AdditionalSubjectRecord, ReaderTableLabelsAndFreeLines) {
    // With several members absent, the error names the first one in field order: `{"id":1}`
    // complains about `invoice_id`, not about `name`. `rola` must be a JSON number, and the string
    // "2" is not converted.
    run_cases({
        {via_value<AdditionalSubject>,
         R"({"id":1,"invoice_id":2,"name":"Oddział","tax_id_type":"IDWEW","country_code":"PL","rola":2})",
         "error missing field `sort_order`"},
        {via_value<AdditionalSubject>,
         R"({"id":1,"invoice_id":2,"name":"Oddział","tax_id_type":"IDWEW","country_code":"PL","rola":2,"sort_order":0,"created_at":"x"})",
         R"(ok {"id":1,"invoice_id":2,"contractor_id":null,"name":"Oddział","short_name":null,"nip":null,)"
         R"("tax_id_type":"IDWEW","tax_id_value":null,"country_code":"PL","street":null,"building_number":null,)"
         R"("apartment_number":null,"postal_code":null,"city":null,"address_line1":null,"address_line2":null,)"
         R"("rola":2,"rola_inna":null,"opis_roli":null,"udzial":null,"nr_klienta":null,"sort_order":0})"},
        {via_value<AdditionalSubject>, R"({"id":1})", "error missing field `invoice_id`"},
        {via_value<AdditionalSubject>, R"({"id":1,"invoice_id":2,"name":"N","tax_id_type":"NIP","country_code":"PL","rola":"2","sort_order":0})",
         "error invalid type: string \"2\", expected i64"},
        {via_value<AdditionalSubject>, R"(true)", "error invalid type: boolean `true`, expected struct AdditionalSubject"},
    });
    AdditionalSubject s;
    s.name = "Faktor";
    s.tax_id_type = "NIP";
    s.country_code = "DE";
    // The blanks are kept in the record and must survive the round trip. Only the view from
    // `free_address_lines` trims them.
    s.address_line1 = " Room 5 ";
    s.rola = 1;
    s.sort_order = 3;
    expect_round_trip(s);

    ASSERT_TRUE(s.free_address_lines());
    EXPECT_EQ(s.free_address_lines()->line1, "Room 5");
    EXPECT_FALSE(s.free_address_lines()->line2);
    // Lower-case "pl" already counts as Poland, so nothing is returned although both lines now
    // hold text. An empty country below gives the same answer.
    s.country_code = "pl";
    s.address_line2 = "Flat 2";
    EXPECT_FALSE(s.free_address_lines());
    s.country_code = "";
    EXPECT_FALSE(s.free_address_lines());

    EXPECT_EQ(role_label(1), "Faktor");
    EXPECT_EQ(role_label(8), "JST — odbiorca");
    EXPECT_EQ(role_label(11), "Pracownik");
    // Codes just past the last label, zero and negative numbers all fall back to one label, so a
    // caller gets some text for a code it does not know.
    for (std::int64_t other : {12, 0, -3}) EXPECT_EQ(role_label(other), "Inny podmiot") << other;
}

// ---------------------------------------------------------------- links

TEST(LinkJson, ReaderTableWritersAndFrozenSummary) {
    // `advance_vat_summary` is a string that contains JSON, not a nested list, and is carried
    // through unparsed. The two absent optional members and the unknown `x` show up in the
    // expected output as nulls and as nothing.
    const std::string advance = R"({"id":1,"settlement_invoice_id":9,"advance_invoice_id":4,"advance_vat_summary":"[]",)"
                                R"("advance_invoice_number":"FZ/1","advance_net_total":100,"advance_vat_total":23,)"
                                R"("advance_gross_total":123,"created_at":"2025-01-01 00:00:00","x":1})";
    // The ten-element array lacks only `created_at`, which is required in both forms. A correction
    // link reads the same from an object that omits its optional members as from an array that
    // holds null in their places.
    run_cases({
        {via_text<InvoiceAdvanceLink>, advance,
         R"(ok {"id":1,"settlement_invoice_id":9,"advance_invoice_id":4,"advance_vat_summary":"[]",)"
         R"("advance_invoice_number":"FZ/1","advance_ksef_number":null,"settlement_invoice_number":null,)"
         R"("advance_net_total":100.0,"advance_vat_total":23.0,"advance_gross_total":123.0,)"
         R"("created_at":"2025-01-01 00:00:00"})"},
        {via_value<InvoiceAdvanceLink>, R"({"id":1,"settlement_invoice_id":9,"advance_invoice_id":4,"advance_vat_summary":"[]",)"
                                        R"("advance_invoice_number":"FZ/1","advance_net_total":100,"advance_vat_total":23,)"
                                        R"("advance_gross_total":123})",
         "error missing field `created_at`"},
        {via_value<InvoiceAdvanceLink>, R"([1,9,4,"[]","FZ/1",null,null,100,23,123])",
         "error invalid length 10, expected struct InvoiceAdvanceLink with 11 elements"},
        {via_value<InvoiceAdvanceLink>, R"("link")", "error invalid type: string \"link\", expected struct InvoiceAdvanceLink"},
        {via_value<InvoiceCorrectionLink>,
         R"({"id":2,"correction_invoice_id":8,"original_invoice_number":"FV/7","original_issue_date":"2024-12-01","created_at":"c"})",
         R"(ok {"id":2,"correction_invoice_id":8,"original_invoice_id":null,"original_invoice_number":"FV/7",)"
         R"("original_issue_date":"2024-12-01","original_ksef_number":null,"created_at":"c"})"},
        {via_value<InvoiceCorrectionLink>, R"([2,8,null,"FV/7","2024-12-01",null,"c"])",
         R"(ok {"id":2,"correction_invoice_id":8,"original_invoice_id":null,"original_invoice_number":"FV/7",)"
         R"("original_issue_date":"2024-12-01","original_ksef_number":null,"created_at":"c"})"},
        {via_value<InvoiceCorrectionLink>, R"({"id":2,"correction_invoice_id":8,"original_invoice_number":"FV/7"})",
         "error missing field `original_issue_date`"},
        {via_value<InvoiceCorrectionLink>, R"(null)", "error invalid type: null, expected struct InvoiceCorrectionLink"},
    });

    // The rows are given as 8 then 23, and the text below lists 23 before 8. That fits comparing
    // the rates as strings, since "2" sorts before "8", and not as numbers. The row's `id` and
    // `invoice_id` are left out of that text.
    const std::vector<InvoiceVatSummary> summary = {{1, 4, "8", 50, 4, 54}, {2, 4, "23", 100, 23, 123}};
    EXPECT_EQ(advance_vat_summary_text(summary),
              R"([{"gross_amount":123.0,"net_amount":100.0,"vat_amount":23.0,"vat_rate":"23"},)"
              R"({"gross_amount":54.0,"net_amount":50.0,"vat_amount":4.0,"vat_rate":"8"}])");
    // No rows give an empty JSON list, not an empty string, so the text can still be parsed.
    EXPECT_EQ(advance_vat_summary_text({}), "[]");

    // Here the summary is a real nested list whose rows keep `id` and `invoice_id` in field order,
    // unlike the frozen text above.
    const AdvanceInvoiceForSettlement candidate{4, "FZ/1", "2025-01-01", "PLN", 100, 23, 123, {summary[1]}};
    EXPECT_EQ(records::write_json_compact(candidate),
              R"({"id":4,"invoice_number":"FZ/1","issue_date":"2025-01-01","currency_code":"PLN","net_total":100.0,)"
              R"("vat_total":23.0,"gross_total":123.0,"vat_summary":[{"id":2,"invoice_id":4,"vat_rate":"23",)"
              R"("net_amount":100.0,"vat_amount":23.0,"gross_amount":123.0}]})");
    EXPECT_EQ(
        records::write_json_compact(
            CorrectableInvoice{5, "FV/7", "2024-12-01", std::nullopt, "accepted", "VAT", 10, 12.3, "PLN"}),
        R"({"id":5,"invoice_number":"FV/7","issue_date":"2024-12-01","ksef_number":null,)"
        R"("ksef_status":"accepted","invoice_type":"VAT","net_total":10.0,"gross_total":12.3,"currency_code":"PLN"})");
    expect_round_trip(InvoiceAdvanceLink{1, 9, 4, "[]", "FZ/1", "K", "FV/9", 100, 23, 123, "c"});
    expect_round_trip(InvoiceCorrectionLink{2, 8, 7, "FV/7", "2024-12-01", "K7", "c"});
}

}  // namespace
}  // namespace fakton::db::models
