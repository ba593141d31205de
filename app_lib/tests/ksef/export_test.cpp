#include <algorithm>

#include <gtest/gtest.h>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "crypto/rsa.hpp"
#include "ksef/client.hpp"
#include "ksef/types.hpp"
#include "support/fake_ksef.hpp"

namespace fakton::ksef {
namespace {

TEST(KsefExport, AnOrderedExportIsDownloadedInPartsAndDecrypts) {
    test::FakeKsef fake;
    fake.set_export_shape(100, 1);
    for (int i = 0; i < 3; ++i) {
        fake.add_invoice({.session_reference = "20250626-SO-0000000001-0000000001-01",
                          .invoice_reference = "20250626-EE-000000000" + std::to_string(i) + "-0000000001-01",
                          .ksef_number = "5260250274-20250626-00000000000" + std::to_string(i) + "-AB",
                          .xml = "<Faktura>" + std::string(200, 'x') + "</Faktura>"});
    }
    auto client = *KsefClient::build(fake.base_url(), records::KsefEnvironment::test, fake.client_options());
    const std::string token = fake.issue_access_token();

    auto mf_key = client->fetch_mf_session_key();
    ASSERT_TRUE(mf_key.has_value());
    const crypto::AesKey key = crypto::generate_aes_key();
    const crypto::AesIv iv = crypto::generate_iv();
    ExportRequest request{.filters = {.subject_type = SubjectType::Subject1,
                                      .date_range = {.date_type = DateType::PermanentStorage,
                                                     .from = "2025-06-01T00:00:00Z",
                                                     .to = std::nullopt,
                                                     .restrict_to_permanent_storage_hwm_date = true}},
                          .encryption = {.encrypted_symmetric_key = *crypto::encrypt_aes_key(*mf_key, key),
                                         .initialization_vector = crypto::base64_encode(iv)}};
    auto started = client->post<ExportStartResponse>("/invoices/exports", request, token);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();

    auto pending = client->get_page<ExportStatusResponse>("/invoices/exports/" + started->reference_number, token);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->status.code, 100u);
    EXPECT_FALSE(pending->package.has_value());
    auto ready = client->get_page<ExportStatusResponse>("/invoices/exports/" + started->reference_number, token);
    ASSERT_TRUE(ready.has_value());
    ASSERT_TRUE(ready->package.has_value());
    EXPECT_EQ(ready->package->invoice_count, 3u);
    auto parts = ready->package->parts;
    ASSERT_GT(parts.size(), 1u);
    std::sort(parts.begin(), parts.end(), [](const ExportPart& a, const ExportPart& b) {
        return a.ordinal_number < b.ordinal_number;
    });
    // Each part is encrypted on its own, with the sizes and hashes listed beside it.
    std::vector<std::uint8_t> plain;
    for (const auto& part : parts) {
        auto bytes = client->download_bytes(part.url, token);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
        EXPECT_EQ(part.encrypted_part_size, bytes->size());
        EXPECT_EQ(part.encrypted_part_hash, crypto::sha256_base64(*bytes));
        auto piece = crypto::aes_decrypt(key, iv, *bytes);
        ASSERT_TRUE(piece.has_value()) << piece.error();
        EXPECT_EQ(part.part_size, piece->size());
        EXPECT_EQ(part.part_hash, crypto::sha256_base64(*piece));
        plain.insert(plain.end(), piece->begin(), piece->end());
    }
    const std::optional<std::vector<std::uint8_t>> zip = std::move(plain);
    ASSERT_GT(zip->size(), 4u);
    EXPECT_EQ(std::string(zip->begin(), zip->begin() + 2), "PK");
    const std::string text(zip->begin(), zip->end());
    EXPECT_NE(text.find("5260250274-20250626-000000000002-AB.xml"), std::string::npos);
    ASSERT_EQ(fake.export_requests().size(), 1u);
    EXPECT_NE(fake.export_requests()[0].find(R"("restrictToPermanentStorageHwmDate":true)"), std::string::npos);
    EXPECT_TRUE(fake.violations().empty()) << fake.violations().front();
}

}  // namespace
}  // namespace fakton::ksef
