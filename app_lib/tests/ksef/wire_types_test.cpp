/*
 * Checks the JSON forms of the types exchanged with KSeF, in both directions. Reading is tested as
 * acceptance or refusal of short texts, with a separate look at how a status hands out its
 * extensions. Writing is compared with the exact expected text, so key names, member order and the
 * absence of unset members all count.
 */
#include "ksef/types.hpp"

#include <gtest/gtest.h>

namespace fakton::ksef {
namespace {

using records::read_json_text;
using records::write_json_compact;

// Reduces reading a T to yes or no. Each instantiation has the same signature whatever T is, so
// readers of different types fit in one table as plain function pointers. The reason for a refusal
// is lost here, so a case should have a single fault.
template <class T>
bool reads(std::string_view json) {
    return read_json_text<T>(json).has_value();
}

TEST(KsefWireReaders, RequiredKeysTypesAndNulls) {
    // Tolerance is decided member by member: a token may lack validUntil or have it null, but an
    // opened session may not lack it; `package` may be null or empty, but `parts` inside it may
    // not be null. Unknown keys are passed over, while a repeated key refuses the whole text.
    const struct {
        const char* name;
        bool (*reader)(std::string_view);
        const char* json;
        // Numbers are neither converted nor wrapped: 4294967296 is 2^32, one more than 32 unsigned
        // bits hold, and must be refused rather than read as 0. A number in quotes is refused too,
        // as is a negative code.
        bool ok;
    } cases[] = {
        {"token without validUntil", reads<TokenInfo>, R"({"token":"t"})", true},
        {"token with null validUntil", reads<TokenInfo>, R"({"token":"t","validUntil":null})", true},
        {"token missing", reads<TokenInfo>, R"({"validUntil":"x"})", false},
        {"timestampMs as string", reads<ChallengeResponse>, R"({"challenge":"c","timestamp":"t","timestampMs":"1"})", false},
        {"timestampMs negative", reads<ChallengeResponse>, R"({"challenge":"c","timestamp":"t","timestampMs":-1})", false},
        {"extra keys ignored", reads<TokenRefreshResponse>, R"({"accessToken":{"token":"a"},"status":{"x":1}})", true},
        {"duplicate key", reads<ExportStartResponse>, R"({"referenceNumber":"a","referenceNumber":"b"})", false},
        {"status code as string", reads<StatusInfo>, R"({"code":"200","description":"d"})", false},
        {"status code too large", reads<StatusInfo>, R"({"code":4294967296,"description":"d"})", false},
        {"status code negative", reads<StatusInfo>, R"({"code":-1,"description":"d"})", false},
        {"details null", reads<StatusInfo>, R"({"code":1,"description":"d","details":null})", true},
        {"session open without validUntil", reads<SessionOpenResponse>, R"({"referenceNumber":"r"})", false},
        {"invoice status without status", reads<InvoiceStatusResponse>, R"({"referenceNumber":"r"})", false},
        {"package null", reads<ExportStatusResponse>, R"({"status":{"code":100,"description":"d"},"package":null})", true},
        {"package empty", reads<ExportStatusResponse>, R"({"status":{"code":200,"description":"d"},"package":{}})", true},
        {"parts null", reads<ExportStatusResponse>, R"({"status":{"code":200,"description":"d"},"package":{"parts":null}})", false},
        {"ordinal negative", reads<ExportStatusResponse>,
         R"({"status":{"code":200,"description":"d"},"package":{"parts":[{"url":"u","ordinalNumber":-1}]}})", false},
        {"truncation as number", reads<ExportPackage>, R"({"isTruncated":1})", false},
        {"listing without counts", reads<SessionsQueryResponse>,
         R"({"sessions":[{"referenceNumber":"r","status":{"code":200,"description":"d"},"dateCreated":"d"}]})", false},
        {"count as 1.0", reads<SessionListItem>,
         R"({"referenceNumber":"r","status":{"code":200,"description":"d"},"dateCreated":"d","totalInvoiceCount":1.0,"successfulInvoiceCount":1})", false},
        {"empty listing", reads<SessionsQueryResponse>, R"({"sessions":[],"continuationToken":null})", true},
        {"invoices missing", reads<SessionInvoicesResponse>, R"({"continuationToken":"c"})", false},
        {"invoice without ksefNumber", reads<SessionInvoicesResponse>,
         R"({"invoices":[{"referenceNumber":"r","status":{"code":200,"description":"d"}}]})", true},
        {"certificate without usage", reads<PublicKeyCertificateItem>, R"({"certificate":"AA=="})", true},
        {"certificate missing", reads<std::vector<PublicKeyCertificateItem>>, R"([{"usage":[]}])", false},
        {"error detail code as string", reads<KsefApiErrorBody>, R"({"exception":{"exceptionDetailList":[{"exceptionCode":"1"}]}})", false},
        {"error detail list null", reads<KsefApiErrorBody>, R"({"exception":{"exceptionDetailList":null}})", true},
        {"error details null", reads<KsefApiErrorBody>,
         R"({"exception":{"exceptionDetailList":[{"exceptionCode":1,"exceptionDescription":null,"details":null}]}})", true},
    };
    // The name is printed on failure, since the line number is the same for every row.
    for (const auto& c : cases) EXPECT_EQ(c.reader(c.json), c.ok) << c.name;
}

TEST(KsefWireReaders, ExtensionsIgnoreBlankAndNullValues) {
    auto status = read_json_text<StatusInfo>(
        R"({"code":440,"description":"Duplikat","extensions":{"originalKsefNumber":" 526-1 ","originalSessionReferenceNumber":null,"blank":"  "}})");
    ASSERT_TRUE(status.has_value());
    // A value with some text comes back with its blanks, so a caller that needs the bare number
    // has to trim it. Blanks alone count as no value.
    EXPECT_EQ(status->extension("originalKsefNumber"), " 526-1 ");
    EXPECT_EQ(status->extension("originalSessionReferenceNumber"), std::nullopt);
    EXPECT_EQ(status->extension("blank"), std::nullopt);
    EXPECT_EQ(status->extension("absent"), std::nullopt);
    auto missing = read_json_text<StatusInfo>(R"({"code":200,"description":"ok"})");
    ASSERT_TRUE(missing.has_value());
    // Without any `extensions` object the answer is the same as for an absent key, so callers need
    // not check for the object first.
    EXPECT_EQ(missing->extension("originalKsefNumber"), std::nullopt);
}

TEST(KsefRequestBodies, CompactCamelCaseWithAbsentMembersLeftOut) {
    EXPECT_EQ(write_json_compact(AuthTokenRequest{.challenge = "c",
                                                  .context_identifier = {.type = "InternalId", .value = "5260250274-00001"},
                                                  .encrypted_token = "e"}),
              R"({"challenge":"c","contextIdentifier":{"type":"InternalId","value":"5260250274-00001"},"encryptedToken":"e"})");
    // An empty form_code still writes the full FA (3) form, from the type's defaults. The raw
    // string needs the X delimiter because its text contains a closing bracket followed by a
    // quote, which would end a plain R"( string early.
    EXPECT_EQ(write_json_compact(SessionOpenRequest{.form_code = {}, .encryption = {"k", "iv"}}),
              R"X({"formCode":{"systemCode":"FA (3)","schemaVersion":"1-0E","value":"FA"},"encryption":{"encryptedSymmetricKey":"k","initializationVector":"iv"}})X");
    // `to` and the restriction flag are not set, and their keys are missing from the text; they
    // are not written as null.
    EXPECT_EQ(write_json_compact(ExportDateRange{.date_type = DateType::Invoicing, .from = "2025-01-01T00:00:00Z"}),
              R"({"dateType":"Invoicing","from":"2025-01-01T00:00:00Z"})");
    // Here the flag is set to false and is written: "false" and "not set" are different requests,
    // so the writer must not drop false values.
    EXPECT_EQ(write_json_compact(ExportRequest{
                  .filters = {.subject_type = SubjectType::Subject2,
                              .date_range = {.date_type = DateType::PermanentStorage,
                                             .from = "a",
                                             .to = "b",
                                             .restrict_to_permanent_storage_hwm_date = false}},
                  .encryption = {"k", "iv"}}),
              R"({"filters":{"subjectType":"Subject2","dateRange":{"dateType":"PermanentStorage","from":"a","to":"b","restrictToPermanentStorageHwmDate":false}},"encryption":{"encryptedSymmetricKey":"k","initializationVector":"iv"}})");
    // Filled by position, so reordering the struct's members would put values under the wrong
    // keys; five different values make such a swap show.
    EXPECT_EQ(write_json_compact(InvoiceSendRequest{"h", 10, "eh", 16, "c"}),
              R"({"invoiceHash":"h","invoiceSize":10,"encryptedInvoiceHash":"eh","encryptedInvoiceSize":16,"encryptedInvoiceContent":"c"})");
    // These payloads keep snake_case keys, unlike the camelCase bodies above, and a change of
    // naming style would break this text. The case below shows that false is written here as well.
    EXPECT_EQ(write_json_compact(InvoiceReadStatusChangedPayload{7, true}), R"({"invoice_id":7,"new_is_read":true})");
    EXPECT_EQ(write_json_compact(InvoicePaidStatusChangedPayload{7, false}), R"({"invoice_id":7,"new_is_paid":false})");
}

}  // namespace
}  // namespace fakton::ksef
