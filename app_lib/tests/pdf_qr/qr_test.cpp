/*
 * Tests the QR codes on three levels: the bare image made from a text, the verification codes
 * chosen for an invoice, and the payment code for a bank transfer. Images are mostly judged by
 * scanning them with decode_qr and comparing the result with the expected link or payload, so the
 * generator is not checked against itself. The verification tests start from a Fixture, alter it
 * and then call its resolve. Captured logs show which problems were reported without failing the
 * call.
 */
#include "invoice_pdf/qr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice_details.hpp"
#include "fixtures.hpp"
#include "invoice_pdf/payment_qr.hpp"
#include "invoice_xml/builder.hpp"
#include "ksef/upo.hpp"
#include "support/log_capture.hpp"

namespace fakton::invoice_pdf {
namespace {

using namespace test;
using namespace test::pdf_qr;
namespace m = db::models;
using records::KsefStatus;

// These targets must stay equal to the ones the tested code logs under, since the checks that
// nothing was logged filter by them.
constexpr const char* kGenerator = "app_lib::invoice_pdf::generator";
constexpr const char* kPaymentTarget = "app_lib::invoice_pdf::payment_qr";

// ---------------------------------------------------------------- the image

TEST(QrPng, GreyImageWithEightPixelModulesAndFourModuleQuietZone) {
    auto png = generate_qr_png("HELLO", QrEcLevel::M);
    ASSERT_TRUE(png) << png.error();
    auto header = png_header(*png);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->bit_depth, 8);
    EXPECT_EQ(header->colour_type, 0);  // greyscale, no alpha
    // Version 1: 21 modules and 4 + 4 quiet modules, 8 pixels each.
    EXPECT_EQ(header->width, 232U);
    EXPECT_EQ(header->height, 232U);

    std::uint32_t width = 0, height = 0;
    auto pixels = png_grey_pixels(*png, width, height);
    ASSERT_TRUE(pixels);
    auto at = [&](std::uint32_t x, std::uint32_t y) { return (*pixels)[y * width + x]; };
    // Pure black and white: no smoothed edges between modules.
    for (std::uint8_t value : *pixels) ASSERT_TRUE(value == 0 || value == 255);
    for (std::uint32_t i = 0; i < width; ++i) {
        // The quiet zone is 4 modules of 8 pixels, 32 in all, and is checked on the four sides.
        // One index can serve for both rows and columns because the image is square.
        for (std::uint32_t band = 0; band < 32; ++band) {
            ASSERT_EQ(at(i, band), 255);
            ASSERT_EQ(at(band, i), 255);
            ASSERT_EQ(at(i, height - 1 - band), 255);
            ASSERT_EQ(at(width - 1 - band, i), 255);
        }
    }
    // The top-left finder: a dark 7-module run along its top edge, then the light separator.
    EXPECT_EQ(at(32, 32), 0);
    // Seven modules are 56 pixels, so the dark run covers 32 to 87 and pixel 88 is the first light
    // one.
    EXPECT_EQ(at(32 + 7 * 8 - 1, 32), 0);
    EXPECT_EQ(at(32 + 7 * 8, 32), 255);
    // Its second ring is light, one module in.
    EXPECT_EQ(at(32 + 8, 32 + 8), 255);
    EXPECT_EQ(at(32 + 15, 32 + 15), 255);
    // The light ring covers pixels 40 to 47; 48 is where the dark core of the finder begins.
    EXPECT_EQ(at(32 + 16, 32 + 16), 0);
}

// The version must be the lowest that holds the text, which depends on both the encoding mode and
// the error correction level.
TEST(QrPng, SmallestVersionForTheTextAndLevel) {
    struct Case {
        std::string text;
        QrEcLevel level;
        std::uint32_t modules;
    };
    // Version 1 has 21 modules a side and version 2 has 25. The same 19 characters fit version 1
    // at levels L and M but need version 2 at H, and lower-case letters force byte mode, where
    // version 1-M holds only 14 bytes.
    const Case cases[] = {
        {std::string(34, '7'), QrEcLevel::M, 21},  // numeric mode fills version 1-M exactly
        {std::string(35, '7'), QrEcLevel::M, 25},  {"HTTPS://QR.KSEF.MF/", QrEcLevel::M, 21},  // alphanumeric, 19 of 20
        {"https://qr.ksef", QrEcLevel::M, 25},  // 15 bytes: one over version 1-M
        {"HTTPS://QR.KSEF.MF/", QrEcLevel::L, 21}, {"HTTPS://QR.KSEF.MF/", QrEcLevel::H, 25},
        {"", QrEcLevel::M, 21},  // nothing to hold still fits version 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto png = generate_qr_png(c.text, c.level);
        ASSERT_TRUE(png) << png.error();
        // The quiet zone adds 4 modules on each side: 25 modules give (25 + 8) * 8 = 264 pixels.
        EXPECT_EQ(png_header(*png)->width, (c.modules + 8) * 8);
    }
}

TEST(QrPng, ScannersReadBackTheExactBytes) {
    // The third text carries a zero byte, hence the explicit length 12 (6 + 1 + 5); built from the
    // literal alone, the string would end at "before".
    const std::string cases[] = {
        "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/10-02-2026/KjH0TaS9fey70939GjeuBNAuxmXiwmiIFszGVjFYbtE",
        "5260250274|PL|61109010140000071219812874|012345|Firma|Faktura FV/1/2026|||",
        std::string("before\0after", 12),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        auto png = generate_qr_png(text, QrEcLevel::M);
        ASSERT_TRUE(png) << png.error();
        EXPECT_EQ(decode_qr(*png), text);
    }
}

TEST(QrPng, TextTooLongForAnyVersionIsAnEncodingError) {
    const std::string text(2400, 'x');  // byte capacity of version 40-M is 2331
    auto png = generate_qr_png(text, QrEcLevel::M);
    ASSERT_FALSE(png);
    // The message quotes the whole text, so the failure output skips the first 2400 bytes to reach
    // the cause.
    EXPECT_TRUE(png.error().starts_with("Błąd generowania kodu QR dla '" + text + "': ")) << png.error().substr(2400);
    // The 3 stands for the closing quote, colon and blank; a longer message proves that a cause
    // follows them.
    EXPECT_GT(png.error().size(), std::string("Błąd generowania kodu QR dla '").size() + text.size() + 3);
}

// ---------------------------------------------------------------- verification codes

const Bytes kRfcKey = p256_pkcs8(from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"));
// SHA-256 of "<x/>" in standard and in URL-safe Base64.
constexpr const char* kStoredXml = "<x/>";
// A digest of 32 bytes takes 44 Base64 characters with padding; the link form drops the final "="
// and has 43.
constexpr const char* kStoredDigest = "KjH0TaS9fey70939GjeuBNAuxmXiwmiIFszGVjFYbtE";

// An invoice the FA(3) builder accepts, and its seller.
struct Fixture {
    m::InvoiceWithDetails details;
    m::CompanyConfig company;
    // The expected links name fixed hosts, so an override from the surrounding environment must
    // not reach the code while a Fixture lives.
    test::pdf_qr::ScopedEnv test_host{ksef::qr_host_test_env, nullptr};
    test::pdf_qr::ScopedEnv production_host{ksef::qr_host_production_env, nullptr};

    Fixture() {
        auto& inv = details.invoice;
        inv.id = 41;
        inv.invoice_number = "FV/1/2026";
        inv.issue_date = "2026-02-10";
        inv.sale_date = "2026-02-10";
        inv.payment_method = "transfer";
        // Without a stored link this is the one status that yields codes, so tests of the offline
        // link need not set it.
        inv.ksef_status = KsefStatus::ready_to_send;
        company.company_name = "Firma Sp. z o.o.";
        company.nip = "5260250274";
        company.street = "Długa";
        company.building_number = "5";
        company.postal_code = "00-001";
        company.city = "Warszawa";
        // The environment handed in decides, not the one the profile names.
        company.ksef_environment = records::KsefEnvironment::production;
        m::ContractorSnapshot buyer;
        buyer.name = "Beta S.A.";
        buyer.tax_id_type = "NIP";
        buyer.nip = "1234563218";
        buyer.tax_id_value = "1234563218";
        buyer.country_code = "PL";
        buyer.street = "Krótka";
        buyer.building_number = "1";
        buyer.postal_code = "30-001";
        buyer.city = "Kraków";
        details.contractor_snapshot = buyer;
        m::InvoiceLineItem line;
        line.line_number = 1;
        line.name = "Usługa";
        line.unit = "szt.";
        line.quantity = 2;
        line.unit_net_price = 50;
        line.net_amount = 100;
        line.vat_rate = "23";
        details.line_items.push_back(line);
        // Sums up the single line above: 2 * 50 = 100 net, 23 % VAT makes 23, gross 123. The
        // invoice totals below repeat these figures, so change them together.
        details.vat_summary.push_back({0, 0, "23", 100, 23, 123});
        inv.net_total = 100;
        inv.vat_total = 23;
        inv.gross_total = 123;
    }

    util::Result<VerificationCodes> resolve(
        const std::optional<OfflineCertificateData>& certificate = std::nullopt) const {
        return resolve_verification_codes(details, company, records::KsefEnvironment::test, certificate);
    }

    // Computes the digest part of an offline link independently of the tested code, from a fresh
    // build of the document. If the build fails, the returned message cannot equal a digest and
    // appears in the output of the failed comparison.
    [[nodiscard]] std::string built_digest() const {
        // The snapshot is dereferenced without a check; the constructor fills it, and a test that
        // clears it must not call this.
        auto xml = invoice_xml::build_invoice_xml(details.invoice, details.line_items, details.vat_summary, company,
                                                  &*details.contractor_snapshot, details.bank_accounts,
                                                  details.advance_links, details.correction_links,
                                                  details.additional_subjects, details.payment_adjustments);
        if (!xml) return "build failed: " + xml.error();
        std::string digest =
            crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size()));
        while (digest.ends_with('=')) digest.pop_back();
        // Swaps the two characters in which URL-safe Base64 differs from the standard alphabet;
        // the padding is already gone.
        for (char& c : digest) c = c == '+' ? '-' : c == '/' ? '_' : c;
        return digest;
    }
};

// The date in the link is written day first: the issue date 2026-02-10 becomes 10-02-2026.
const std::string kOfflineBase = "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/10-02-2026/";

TEST(VerificationCodes, StoredLinkWinsWhateverTheStatusAndIsKeptAsStored) {
    for (KsefStatus status : {KsefStatus::draft, KsefStatus::ready_to_send, KsefStatus::accepted}) {
        Fixture f;
        f.details.invoice.ksef_status = status;
        // The leading blank must come back from the scanner too: a stored link is not trimmed
        // before it is drawn.
        f.details.invoice.qr_code_url = " https://qr.ksef.mf.gov.pl/invoice/5260250274/10-02-2026/abc";
        f.details.invoice.ksef_number = "5260250274-20260210-0100A0000000-5F";
        f.details.invoice.verification_code = "abc=";
        test::LogCapture logs;
        // A usable certificate is handed in to show that it has no effect once a link is stored.
        auto codes = f.resolve(OfflineCertificateData{"01F2", kRfcKey});
        ASSERT_TRUE(codes) << codes.error();
        EXPECT_EQ(codes->mode.kind, QrMode::Kind::Online);
        EXPECT_EQ(codes->mode.link, *f.details.invoice.qr_code_url);
        EXPECT_FALSE(codes->mode.certificate_link);
        ASSERT_TRUE(codes->verification_png);
        EXPECT_EQ(decode_qr(*codes->verification_png), *f.details.invoice.qr_code_url);
        EXPECT_FALSE(codes->certificate_png);
        // KSeF number and verification code are both set, so there is nothing to complain about.
        EXPECT_TRUE(logs.lines(kGenerator).empty());
    }
}

// Missing texts make the section incomplete but do not withhold the code; one error line names
// what is absent, joined by a comma if both are.
TEST(VerificationCodes, StoredLinkWithMissingTextsIsLoggedButKept) {
    struct Case {
        bool number;
        bool code;
        const char* missing;
    };
    for (const Case& c : {Case{false, true, "missing ksef_number;"}, Case{true, false, "missing verification_code;"},
                          Case{false, false, "missing ksef_number, verification_code;"}}) {
        Fixture f;
        f.details.invoice.qr_code_url = "https://qr.ksef.mf.gov.pl/invoice/x";
        if (c.number) f.details.invoice.ksef_number = "K";
        if (c.code) f.details.invoice.verification_code = "V";
        test::LogCapture logs;
        auto codes = f.resolve();
        ASSERT_TRUE(codes);
        EXPECT_EQ(codes->mode.kind, QrMode::Kind::Online);
        auto lines = logs.lines(kGenerator);
        ASSERT_EQ(lines.size(), 1U) << c.missing;
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        EXPECT_EQ(lines[0].message,
                  "Invoice 41 has qr_code_url but " + std::string(c.missing) + " QR section will be incomplete");
    }
}

// A stored link that cannot be drawn is returned as an error, whereas failures on the offline path
// are logged and cost only the codes.
TEST(VerificationCodes, StoredLinkThatCannotBeRenderedFailsTheDocument) {
    Fixture f;
    // With 3010 bytes the link exceeds even version 40-L, which holds 2953, so the outcome does
    // not depend on the error correction level in use.
    f.details.invoice.qr_code_url = "https://x/" + std::string(3000, 'a');
    auto codes = f.resolve();
    ASSERT_FALSE(codes);
    EXPECT_TRUE(codes.error().starts_with("Błąd generowania kodu QR dla 'https://x/aaa"))
        << codes.error().substr(0, 60);
}

TEST(VerificationCodes, WithoutStoredLinkOnlyReadyToSendGetsCodes) {
    // Lists statuses other than ready_to_send. A certificate is supplied in each round, so the
    // absence of codes is due to the status alone.
    for (KsefStatus status : {KsefStatus::draft, KsefStatus::local, KsefStatus::sending, KsefStatus::pending,
                              KsefStatus::accepted, KsefStatus::rejected, KsefStatus::synced}) {
        Fixture f;
        f.details.invoice.ksef_status = status;
        f.details.invoice.qr_code_url = " \t ";  // blank counts as none
        test::LogCapture logs;
        auto codes = f.resolve(OfflineCertificateData{"01F2", kRfcKey});
        ASSERT_TRUE(codes);
        // Equality with a default QrMode also rules out a leftover link.
        EXPECT_EQ(codes->mode, QrMode{});
        EXPECT_FALSE(codes->verification_png);
        EXPECT_FALSE(codes->certificate_png);
        EXPECT_TRUE(logs.lines(kGenerator).empty());
    }
}

TEST(VerificationCodes, OfflineLinkHashesTheStoredDocument) {
    Fixture f;
    f.details.invoice.qr_code_url = "   ";
    // The stored text is hashed as it stands; "<x/>" is no valid invoice, so a match proves that
    // nothing was rebuilt from the fields.
    f.details.xml_content = kStoredXml;
    auto codes = f.resolve();
    ASSERT_TRUE(codes) << codes.error();
    EXPECT_EQ(codes->mode.kind, QrMode::Kind::Offline);
    EXPECT_EQ(codes->mode.link, kOfflineBase + kStoredDigest);
    EXPECT_FALSE(codes->mode.certificate_link);
    ASSERT_TRUE(codes->verification_png);
    EXPECT_EQ(decode_qr(*codes->verification_png), codes->mode.link);
    EXPECT_FALSE(codes->certificate_png);
}

TEST(VerificationCodes, OfflineLinkWithoutStoredDocumentHashesTheBuiltOne) {
    Fixture f;
    // The document carries the time of writing, so the link matches a build of the same second.
    const std::string before = f.built_digest();
    auto codes = f.resolve();
    const std::string after = f.built_digest();
    ASSERT_TRUE(codes) << codes.error();
    ASSERT_EQ(codes->mode.kind, QrMode::Kind::Offline);
    EXPECT_TRUE(codes->mode.link == kOfflineBase + before || codes->mode.link == kOfflineBase + after)
        << codes->mode.link << " vs " << before;
}

TEST(VerificationCodes, OfflineWithCertificateGivesBothSignedLinkAndImage) {
    Fixture f;
    f.details.xml_content = kStoredXml;
    auto codes = f.resolve(OfflineCertificateData{"01F2", kRfcKey});
    ASSERT_TRUE(codes) << codes.error();
    ASSERT_EQ(codes->mode.kind, QrMode::Kind::Offline);
    ASSERT_TRUE(codes->mode.certificate_link);
    // The signature covers the link without its scheme, from the host to the digest. The NIP
    // occurs twice in the path.
    const std::string signed_text =
        std::string("qr-test.ksef.mf.gov.pl/certificate/Nip/5260250274/5260250274/01F2/") + kStoredDigest;
    const std::string& link = *codes->mode.certificate_link;
    ASSERT_TRUE(link.starts_with("https://" + signed_text + "/")) << link;
    std::string signature = link.substr(signed_text.size() + 9);
    for (char& c : signature) c = c == '-' ? '+' : c == '_' ? '/' : c;
    // The link carries no padding, but the decoder is given some: 64 bytes leave a remainder of 1
    // when divided by 3, so 86 characters need two "=".
    auto raw = crypto::base64_decode(signature + "==");
    ASSERT_TRUE(raw) << raw.error();
    // Verifying instead of comparing with a fixed string keeps the test valid whether or not
    // signing uses random values.
    EXPECT_TRUE(p256_verifies(kRfcKey, bytes_of(signed_text), *raw));
    ASSERT_TRUE(codes->verification_png && codes->certificate_png);
    EXPECT_EQ(decode_qr(*codes->verification_png), codes->mode.link);
    EXPECT_EQ(decode_qr(*codes->certificate_png), link);
}

// The codes depend on each other one way: a failed certificate code leaves the offline code in
// place, but a failed offline code takes the certificate code with it.
TEST(VerificationCodes, FailuresLeaveOutOnlyTheCodeConcerned) {
    struct Case {
        const char* name;
        // Applied to the Fixture before the call; null leaves it unchanged.
        std::function<void(Fixture&)> change;
        std::optional<OfflineCertificateData> certificate;
        QrMode::Kind kind;
        bool certificate_left;
        std::string log;
    };
    const Case cases[] = {
        {"unsupported key", nullptr, OfflineCertificateData{"01F2", ed25519_pkcs8()}, QrMode::Kind::Offline, false,
         "Invoice 41: failed to build CERTYFIKAT QR URL: Nieobsługiwany typ klucza prywatnego"},
        {"certificate link too long to draw", nullptr, OfflineCertificateData{std::string(2400, 'z'), kRfcKey},
         QrMode::Kind::Offline, false, "Invoice 41: failed to generate CERTYFIKAT QR PNG: Błąd generowania kodu QR"},
        {"offline link too long to draw", [](Fixture& f) { f.company.nip = std::string(2400, 'n'); },
         OfflineCertificateData{"01F2", kRfcKey}, QrMode::Kind::None, false,
         "Invoice 41: failed to generate OFFLINE QR PNG: Błąd generowania kodu QR"},
        {"bad issue date", [](Fixture& f) { f.details.invoice.issue_date = "2026-2-10"; }, std::nullopt,
         QrMode::Kind::None, false,
         "Invoice 41: failed to build OFFLINE QR URL: Invalid issue_date format '2026-2-10', expected YYYY-MM-DD "
         "with zero-padded values; PDF will have no QR"},
        {"document cannot be written",
         [](Fixture& f) {
             // The stored document has to go first, otherwise it would be hashed and the empty
             // city would never matter to a build.
             f.details.xml_content.reset();
             f.company.city.clear();
         },
         OfflineCertificateData{"01F2", kRfcKey}, QrMode::Kind::None, false,
         "Invoice 41: failed to generate XML for OFFLINE QR: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Set before the change is applied, so a case may remove it again.
        f.details.xml_content = kStoredXml;
        // Calling an empty std::function throws, so the cases without a change have to be skipped
        // here.
        if (c.change) c.change(f);
        test::LogCapture logs;
        auto codes = f.resolve(c.certificate);
        ASSERT_TRUE(codes) << codes.error();
        EXPECT_EQ(codes->mode.kind, c.kind);
        EXPECT_EQ(codes->mode.certificate_link.has_value(), c.certificate_left);
        EXPECT_EQ(codes->certificate_png.has_value(), c.certificate_left);
        // The mode names exactly the images that exist.
        EXPECT_EQ(codes->verification_png.has_value(), c.kind != QrMode::Kind::None);
        if (c.kind == QrMode::Kind::None) {
            // After a failed offline code no link may remain that names an image which was not
            // made.
            EXPECT_EQ(codes->mode, QrMode{});
        }
        auto lines = logs.lines(kGenerator);
        // Exactly one line: when the offline code fails, the certificate code adds no message of
        // its own.
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        // A search, not equality, because some messages continue with a cause that the case does
        // not spell out.
        EXPECT_NE(lines[0].message.find(c.log), std::string::npos) << lines[0].message.substr(0, 300);
    }
}

// ---------------------------------------------------------------- payment code

struct PaymentCase {
    const char* name;
    // Turns an invoice that would get a code into the situation under test, so each case shows the
    // effect of its own change.
    std::function<void(m::Invoice&, m::CompanyConfig&, std::vector<m::BankAccountSnapshot>&)> change;
    // None: no code at all.
    std::optional<std::string> payload;
    // True when the amount does not fit its field: the code then carries 000000 and the payer has
    // to enter the sum.
    bool manual = false;
};

// The number and the IBAN are separate optionals so that a case can offer either, both or an
// invalid one.
m::BankAccountSnapshot account(std::optional<std::string> number, std::optional<std::string> iban,
                               std::optional<std::string> currency) {
    m::BankAccountSnapshot a;
    a.account_name = "Konto";
    a.account_number = std::move(number);
    a.iban = std::move(iban);
    a.currency_code = std::move(currency);
    return a;
}

TEST(PaymentQr, OnlyUnpaidIssuedPlnTransfersWithAPlnAccountGetACode) {
    // Between these two parts stands the amount in grosze, padded to six digits: 123.45 is written
    // as 012345.
    const std::string base = "5260250274|PL|61109010140000071219812874|";
    const std::string tail = "|Firma Sp. z o.o.|Faktura FV/1/2026|||";
    using I = m::Invoice;
    using C = m::CompanyConfig;
    using A = std::vector<m::BankAccountSnapshot>;
    // Six digits reach 9999.99, so 10000 needs the manual amount. 1.005 is held in binary as
    // slightly less, and multiplying by 100 and rounding would give 100 instead of the expected
    // 101. A refused case expects no payload at all, not an empty one.
    const PaymentCase cases[] = {
        {"plain", [](I&, C&, A&) {}, base + "012345" + tail},
        {"amount due wins", [](I& i, C&, A&) { i.amount_due = 50; }, base + "005000" + tail},
        {"amount due not positive", [](I& i, C&, A&) { i.amount_due = -10; }, std::nullopt},
        {"0.004 rounds to nothing", [](I& i, C&, A&) { i.gross_total = 0.004; }, std::nullopt},
        {"0.005 is one grosz", [](I& i, C&, A&) { i.gross_total = 0.005; }, base + "000001" + tail},
        {"1.005 is rounded as the decimal it shows: 101 grosze", [](I& i, C&, A&) { i.gross_total = 1.005; },
         base + "000101" + tail},
        {"not a number", [](I& i, C&, A&) { i.gross_total = std::nan(""); }, std::nullopt},
        {"too large for the field", [](I& i, C&, A&) { i.gross_total = 10000; }, base + "000000" + tail, true},
        {"received", [](I& i, C&, A&) { i.direction = records::Direction::received; }, std::nullopt},
        {"paid", [](I& i, C&, A&) { i.is_paid = true; }, std::nullopt},
        {"internally paid", [](I& i, C&, A&) { i.internal_is_paid = true; }, std::nullopt},
        {"EUR", [](I& i, C&, A&) { i.currency_code = "EUR"; }, std::nullopt},
        {"lower-case pln", [](I& i, C&, A&) { i.currency_code = "pln"; }, std::nullopt},
        {"cash", [](I& i, C&, A&) { i.payment_method = "cash"; }, std::nullopt},
        {"transfer with blanks", [](I& i, C&, A&) { i.payment_method = " transfer "; }, base + "012345" + tail},
        {"blank method", [](I& i, C&, A&) { i.payment_method = "  "; }, base + "012345" + tail},
        {"no method", [](I& i, C&, A&) { i.payment_method.reset(); }, base + "012345" + tail},
        {"invalid NIP is left out", [](I&, C& c, A&) { c.nip = "1234567890"; },
         "|PL|61109010140000071219812874|012345" + tail},
        {"NIP normalised", [](I&, C& c, A&) { c.nip = "PL 526-025-02-74"; }, base + "012345" + tail},
        {"no accounts", [](I&, C&, A& a) { a.clear(); }, std::nullopt},
        {"EUR account skipped, later PLN used",
         [](I&, C&, A& a) {
             // The first account is valid but in EUR, so the search must go on. The second has
             // just an IBAN, whose PL prefix is left out of the payload, and a currency that
             // counts once its blanks are trimmed.
             a = {account("61109010140000071219812874", std::nullopt, "EUR"),
                  account(std::nullopt, "PL60102010260000042270201111", " PLN ")};
         },
         "5260250274|PL|60102010260000042270201111|012345" + tail},
        {"invalid number falls back to the IBAN",
         [](I&, C&, A& a) { a = {account("12345", "PL 6010 2010 2600 0004 2270 2011 11", std::nullopt)}; },
         "5260250274|PL|60102010260000042270201111|012345" + tail},
        {"no valid PLN account",
         [](I&, C&, A& a) {
             // The first number differs from the valid one in its last digit, which breaks the
             // checksum. The second is valid, but its currency is lower case, which does not count
             // as PLN.
             a = {account("61109010140000071219812875", std::nullopt, "PLN"),
                  account("61109010140000071219812874", std::nullopt, "pln")};
         },
         std::nullopt},
    };
    for (const PaymentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Currency and direction are left at their defaults, and the plain case relies on these
        // describing an issued PLN invoice. New objects in each round keep one case from affecting
        // the next.
        m::Invoice invoice;
        invoice.id = 9;
        invoice.invoice_number = "FV/1/2026";
        invoice.gross_total = 123.45;
        invoice.payment_method = "transfer";
        m::CompanyConfig company;
        company.nip = "5260250274";
        company.company_name = "Firma Sp. z o.o.";
        // An empty currency counts as PLN, as the plain case shows; the IBAN case does the same
        // with no currency at all.
        std::vector<m::BankAccountSnapshot> accounts{account("61109010140000071219812874", std::nullopt, "")};
        c.change(invoice, company, accounts);

        test::LogCapture logs;
        auto qr = resolve_payment_qr(invoice, company, accounts);
        // Holds for the refused cases too: an invoice that gets no payment code is an ordinary
        // outcome and must not be logged.
        EXPECT_TRUE(logs.lines(kPaymentTarget).empty());
        ASSERT_EQ(qr.has_value(), c.payload.has_value());
        // A case that rightly has no code ends here, before the image is dereferenced.
        if (!qr) continue;
        EXPECT_EQ(qr->manual_amount, c.manual);
        EXPECT_EQ(decode_qr(qr->png), *c.payload);
    }
}

}  // namespace
}  // namespace fakton::invoice_pdf
