/*
 * Runs invoice exports end to end against a fake KSeF server. An order carries a fresh AES key,
 * encrypted with the server's key, and its IV; the status reply then lists the parts, which are
 * downloaded, sorted by ordinal number, decrypted with that same key and IV, and joined into one
 * ZIP archive. Most tests leave these steps to export_since and vary what the server holds: too
 * many invoices, one too large for a single part, or one still in processing. One test spells the
 * steps out to examine each reply.
 */
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <span>

#include <gtest/gtest.h>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "crypto/rsa.hpp"
#include "ksef/auth.hpp"
#include "ksef/client.hpp"
#include "ksef/types.hpp"
#include "support/fa3_document.hpp"
#include "support/fake_ksef.hpp"

namespace fakton::ksef {
namespace {

// An export of everything stored since `from`, ordered and read once ready, its parts
// downloaded, decrypted and joined.
struct Exported {
    ExportPackage package;
    // Left empty or partial when a step fails, because export_since returns early with what it
    // has; the failure itself is recorded by the EXPECT at that step.
    std::string zip;
};
Exported export_since(KsefClient& client, const std::string& token, const std::string& from = "2025-06-01T00:00:00Z") {
    Exported out;
    auto mf_key = client.fetch_mf_session_key();
    // EXPECT followed by a return, because the ASSERT macros return nothing and do not compile in
    // a function with a result.
    EXPECT_TRUE(mf_key.has_value());
    if (!mf_key) return out;
    const crypto::AesKey key = crypto::generate_aes_key();
    const crypto::AesIv iv = crypto::generate_iv();
    // The range has a start and no end, so everything stored from that moment on is asked for.
    ExportRequest request{.filters = {.subject_type = SubjectType::Subject1,
                                      .date_range = {.date_type = DateType::PermanentStorage,
                                                     .from = from,
                                                     .to = std::nullopt,
                                                     .restrict_to_permanent_storage_hwm_date = true}},
                          .encryption = {.encrypted_symmetric_key = *crypto::encrypt_aes_key(*mf_key, key),
                                         .initialization_vector = crypto::base64_encode(iv)}};
    auto started = client.post<ExportStartResponse>("/invoices/exports", request, token);
    EXPECT_TRUE(started.has_value()) << started.error().to_string();
    if (!started) return out;
    // Asks once and does not retry, so it suits a fake that has the package ready at the first
    // question. Under set_export_shape(100, 1), used below, the first reply is still pending and
    // this check would fail.
    auto ready = client.get_page<ExportStatusResponse>("/invoices/exports/" + started->reference_number, token);
    EXPECT_TRUE(ready.has_value() && ready->package.has_value());
    if (!ready || !ready->package) return out;
    out.package = *ready->package;
    // Sorts a copy: out.package keeps the parts in the order the server listed them, while the
    // archive must be joined by ordinal number.
    auto parts = out.package.parts;
    std::sort(parts.begin(), parts.end(), [](const ExportPart& a, const ExportPart& b) {
        return a.ordinal_number < b.ordinal_number;
    });
    for (const auto& part : parts) {
        auto bytes = client.download_bytes(part.url, token);
        EXPECT_TRUE(bytes.has_value());
        if (!bytes) return out;
        // Decrypt first, join afterwards: each part was encrypted separately from the same IV, so
        // the parts are not slices of one long ciphertext.
        auto piece = crypto::aes_decrypt(key, iv, *bytes);
        EXPECT_TRUE(piece.has_value());
        if (!piece) return out;
        out.zip.append(piece->begin(), piece->end());
    }
    return out;
}

// A client with the reply bounds of the program itself (the tests' default is small).
std::shared_ptr<KsefClient> client_with_real_bounds(const test::FakeKsef& fake) {
    auto options = fake.client_options(std::chrono::seconds(60));
    // Needed where replies grow large, as with ten thousand invoices in one package or a part
    // close to 50 MB.
    options.max_reply_bytes = KsefClient::default_options().max_reply_bytes;
    return *KsefClient::build(fake.base_url(), records::KsefEnvironment::test, options);
}

// Pads n to twelve digits, so 10001 gives 5260250274-20250626-000000010001-AB. The fixed width
// keeps one seeded number from being found inside another when a test searches the archive. The
// buffer has room for the twelve digits and the terminator.
std::string seeded_number(int n) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%012d", n);
    return std::string("5260250274-20250626-") + tail + "-AB";
}

// "2025-06-26T10:00:00Z" plus n seconds: storage times in the order of n.
std::string stored_at(int n) {
    // For n = 10000 this is 2 h 46 min 40 s later, 2025-06-26T12:46:40Z. gmtime_r keeps the text
    // in UTC whatever the time zone of the machine, and the fixed-width format makes text order
    // equal time order.
    const std::time_t at = 1750932000 + n;
    std::tm tm{};
    gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

TEST(KsefExport, AnOrderedExportIsDownloadedInPartsAndDecrypts) {
    test::FakeKsef fake;
    // With this shape the test meets one status reply without a package, then one with it, and an
    // archive cut into more than one part even though the three invoices are small.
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
        // The encrypted size and hash describe the bytes as downloaded; part_size and part_hash
        // describe what decryption yields. Hence one pair is checked before aes_decrypt and the
        // other after it.
        EXPECT_EQ(part.encrypted_part_size, bytes->size());
        EXPECT_EQ(part.encrypted_part_hash, crypto::sha256_base64(*bytes));
        auto piece = crypto::aes_decrypt(key, iv, *bytes);
        ASSERT_TRUE(piece.has_value()) << piece.error();
        EXPECT_EQ(part.part_size, piece->size());
        EXPECT_EQ(part.part_hash, crypto::sha256_base64(*piece));
        plain.insert(plain.end(), piece->begin(), piece->end());
    }
    // The move takes the contents of plain, so only zip may be read from here on.
    const std::optional<std::vector<std::uint8_t>> zip = std::move(plain);
    ASSERT_GT(zip->size(), 4u);
    // ZIP archives that hold entries begin with the letters PK, so this shows that the parts were
    // joined in the right order and properly decrypted.
    EXPECT_EQ(std::string(zip->begin(), zip->begin() + 2), "PK");
    const std::string text(zip->begin(), zip->end());
    // A ZIP archive keeps entry names uncompressed, so a name can be found in the raw bytes
    // without unpacking.
    EXPECT_NE(text.find("5260250274-20250626-000000000002-AB.xml"), std::string::npos);
    // Only the order counts as an export request; the two status questions do not add to the list.
    ASSERT_EQ(fake.export_requests().size(), 1u);
    EXPECT_NE(fake.export_requests()[0].find(R"("restrictToPermanentStorageHwmDate":true)"), std::string::npos);
    // The message is evaluated only when the check fails, that is when the list has an entry for
    // front() to return.
    EXPECT_TRUE(fake.violations().empty()) << fake.violations().front();
}

// KSeF's package holds at most 10,000 invoices, the earliest stored first: beyond them it is
// cut, and says the storage time of its last invoice, from which the next export goes on.
TEST(KsefExport, APackageHoldsAtMostTenThousandInvoicesAndSaysWhereItWasCut) {
    test::FakeKsef fake;
    for (int n = 10001; n >= 1; --n)  // seeded out of order: the package sorts by storage time
        fake.add_invoice({.session_reference = "20250626-SO-0000000001-0000000001-01",
                          .invoice_reference = "20250626-EE-0000000001-0000000001-01",
                          .ksef_number = seeded_number(n),
                          .xml = "<Faktura>" + std::to_string(n) + "</Faktura>",
                          .stored_at = stored_at(n)});
    auto client = client_with_real_bounds(fake);
    const std::string token = fake.issue_access_token();
    // The default start, 2025-06-01, lies before every seeded storage time, so the limit alone
    // decides what is left out.
    const Exported first = export_since(*client, token);
    EXPECT_EQ(first.package.invoice_count, std::optional<std::uint32_t>(10000));
    EXPECT_EQ(first.package.is_truncated, true);
    EXPECT_EQ(first.package.last_permanent_storage_date, stored_at(10000));
    EXPECT_NE(first.zip.find(seeded_number(10000) + ".xml"), std::string::npos);
    // Number 10001 was seeded first but stored last. Its absence shows that the cut follows
    // storage time, not the order of insertion.
    EXPECT_EQ(first.zip.find(seeded_number(10001) + ".xml"), std::string::npos);
    // The next export starts where the cut package stopped, that invoice included.
    const Exported rest = export_since(*client, token, stored_at(10000));
    // Invoices 10000 and 10001. The start is inclusive, so invoice 10000 is in both packages, and
    // whoever reads them one after the other must expect that duplicate.
    EXPECT_EQ(rest.package.invoice_count, std::optional<std::uint32_t>(2));
    EXPECT_EQ(rest.package.is_truncated, false);
    EXPECT_NE(rest.zip.find(seeded_number(10001) + ".xml"), std::string::npos);
}

// A part is at most 50 MB: a package beyond comes in several, which join to the archive.
TEST(KsefExport, APackageIsCutIntoPartsOfAtMostFiftyMegabytes) {
    test::FakeKsef fake;
    // Random bytes, which the archive cannot compress below their size.
    std::string noise;
    // Just over one part of 50,000,000 bytes and well below two, which is why exactly two parts
    // are expected.
    noise.resize(52'000'000);
    // A xorshift generator with a fixed start, so each run makes the same bytes. The start must
    // not be zero: zero shifted and XORed stays zero, and the noise would become a run of equal
    // bytes that compresses to almost nothing.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (char& c : noise) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Takes the top eight of the 64 bits as the next byte.
        c = static_cast<char>(state >> 56);
    }
    fake.add_invoice({.session_reference = "20250626-SO-0000000001-0000000001-01",
                      .invoice_reference = "20250626-EE-0000000001-0000000001-01",
                      .ksef_number = seeded_number(1),
                      .xml = "<Faktura>" + noise + "</Faktura>"});
    auto client = client_with_real_bounds(fake);
    const std::string token = fake.issue_access_token();
    const Exported exported = export_since(*client, token);
    ASSERT_EQ(exported.package.parts.size(), 2u);
    std::uint64_t joined = 0;
    for (const auto& part : exported.package.parts) {
        ASSERT_TRUE(part.part_size.has_value());
        EXPECT_LE(*part.part_size, 50'000'000u);
        joined += *part.part_size;
    }
    // Nothing is lost or added in joining: the archive is exactly as long as the listed part sizes
    // together.
    EXPECT_EQ(exported.zip.size(), joined);
    // Searches for the noise as it stands, so it relies on the archive carrying these
    // incompressible bytes unchanged.
    EXPECT_NE(exported.zip.find(noise.substr(0, 1000)), std::string::npos);
}

// KSeF exports what it has stored: a document it still processes is not in a package until
// its processing ends in acceptance.
TEST(KsefExport, ADocumentStillInProcessingIsExportedOnlyOnceStored) {
    test::FakeKsef fake;
    fake.set_invoice_status_codes({100, 150, 200});
    auto client = *KsefClient::build(fake.base_url(), records::KsefEnvironment::test, fake.client_options());
    const std::string token = fake.issue_access_token();
    auto mf_key = client->fetch_mf_session_key();
    ASSERT_TRUE(mf_key.has_value());
    const crypto::AesKey aes = crypto::generate_aes_key();
    const crypto::AesIv iv = crypto::generate_iv();
    // The session is opened with the key and IV that encrypt the document further down; another
    // pair there would leave the server unable to read it. Its reference number is also needed in
    // the paths for sending and for status.
    auto opened = client->post<SessionOpenResponse>(
        "/sessions/online",
        SessionOpenRequest{.form_code = {}, .encryption = {.encrypted_symmetric_key = *crypto::encrypt_aes_key(*mf_key, aes),
                                                           .initialization_vector = crypto::base64_encode(iv)}},
        token);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const std::string xml = test::small_fa3_document("5260250274", "FV/1/2025");
    // A view of the characters of xml, not a copy, so xml must stay alive and unchanged while
    // plain is in use.
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
    const std::vector<std::uint8_t> cipher = crypto::aes_encrypt(aes, iv, plain);
    auto sent = client->post<InvoiceSendResponse>(
        "/sessions/online/" + opened->reference_number + "/invoices",
        InvoiceSendRequest{.invoice_hash = crypto::sha256_base64(plain),
                           .invoice_size = xml.size(),
                           .encrypted_invoice_hash = crypto::sha256_base64(cipher),
                           .encrypted_invoice_size = cipher.size(),
                           .encrypted_invoice_content = crypto::base64_encode(cipher)},
        token);
    ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
    ASSERT_TRUE(close_session(*client, opened->reference_number, token).has_value());
    const std::string number = fake.invoices().at(0).ksef_number;
    const std::string status_path = "/sessions/" + opened->reference_number + "/invoices/" + sent->reference_number;
    // Rounds expect 0 invoices with code 100, 0 with code 150, then 1 with code 200. The export is
    // ordered before the status is asked, so it is held against the step which that round's status
    // request then reports.
    for (const std::uint32_t code : {100u, 150u, 200u}) {
        // Adds the code to any failure message in this round, including those raised inside
        // export_since.
        SCOPED_TRACE(code);
        const Exported exported = export_since(*client, token);
        const bool stored = code == 200;
        // An export that finds nothing still gives a package, with a count of 0, so the checks in
        // export_since hold in the first two rounds too.
        EXPECT_EQ(exported.package.invoice_count, std::optional<std::uint32_t>(stored ? 1 : 0));
        EXPECT_EQ(exported.zip.find(number + ".xml") != std::string::npos, stored);
        auto status = client->get_page<InvoiceStatusResponse>(status_path, token);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->status.code, code);
    }
}

}  // namespace
}  // namespace fakton::ksef
