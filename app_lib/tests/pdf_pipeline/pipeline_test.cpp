// The invoice PDF pipeline: which files the engine receives, how the language is read, and
// that a broken logo only leaves the logo out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/models/company.hpp"
#include "db/models/invoice_details.hpp"
#include "records/json_record.hpp"
#include "invoice_pdf/generator.hpp"
#include "support/log_capture.hpp"

namespace fakton::invoice_pdf {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the order of the set, so the comparison in the next test fixes the sequence of the files
// as well as their presence.
std::vector<std::string> names(const FileSet& files) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : files) out.push_back(name);
    return out;
}

// A lone verification image goes out as qr.png. Once a certificate image comes with it, the
// verification image is named qr_offline.png and stands beside qr_certificate.png.
TEST(PdfPipeline, FileSetNamesFollowTheCodesThatExist) {
    const Bytes image{1, 2, 3};
    // The single byte 9 is an image in neither format, so the extension .png or .svg can only
    // follow from the format field.
    const Personalisation png_logo{.logo = Logo{.bytes = {9}, .format = invoice_pdf::logo::LogoFormat::Png}};
    const Personalisation svg_logo{.logo = Logo{.bytes = {9}, .format = invoice_pdf::logo::LogoFormat::Svg}};
    struct Case {
        const char* name;
        std::optional<Bytes> verification;
        std::optional<Bytes> certificate;
        std::optional<PaymentQr> payment;
        std::optional<Personalisation> personalisation;
        std::vector<std::string> expected;
    };
    // Empty braces leave an optional unset, while Personalisation{} in the last case is a present
    // value that carries no logo; both must give just data.json.
    const std::vector<Case> cases{
        {"nothing but the data", {}, {}, {}, {}, {"data.json"}},
        {"one verification code", image, {}, {}, {}, {"data.json", "qr.png"}},
        {"offline and certificate codes", image, image, {}, {}, {"data.json", "qr_offline.png", "qr_certificate.png"}},
        {"payment code and a PNG logo",
         {},
         {},
         PaymentQr{.png = image},
         png_logo,
         {"data.json", "qr_payment.png", "logo.png"}},
        {"SVG logo", {}, {}, {}, svg_logo, {"data.json", "logo.svg"}},
        {"personalisation without a logo", {}, {}, {}, Personalisation{}, {"data.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileSet files = build_file_set({'{', '}'}, c.verification, c.certificate, c.payment, c.personalisation);
        EXPECT_EQ(names(files), c.expected);
        // The JSON has to come first and reach the set byte for byte.
        EXPECT_EQ(files.front().second, (Bytes{'{', '}'}));
    }
}

TEST(PdfPipeline, LanguageFromJsonAndWindowArguments) {
    using records::read_ipc_arg;
    using records::read_json_value;
    EXPECT_EQ(read_json_value<PdfLanguage>(nlohmann::json("en")), PdfLanguage::en);
    // A variant may also arrive as an object with the variant name as its one key and null as its
    // value; this must read the same as the plain string.
    EXPECT_EQ(read_json_value<PdfLanguage>(nlohmann::json::parse(R"({"de": null})")), PdfLanguage::de);
    auto unknown = read_json_value<PdfLanguage>(nlohmann::json("fr"));
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("unknown variant `fr`, expected one of `pl`, `en`, `de`"), std::string::npos)
        << unknown.error();
    // An absent argument is an error that names the key, not a silent default language.
    auto missing = read_ipc_arg<PdfLanguage>(nlohmann::json::object(), "language", "generate_invoice_pdf");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("language"), std::string::npos);
    EXPECT_EQ(to_code(PdfLanguage::de), "de");
}

// The logo is optional decoration: if it cannot be read, the document is still produced and the
// problem shows up only in the log.
TEST(PdfPipeline, UnreadableLogoIsLeftOutWithAWarning) {
    db::models::InvoiceWithDetails details;
    details.invoice.id = 42;
    details.invoice.invoice_number = "FV/1";
    details.invoice.issue_date = "2026-01-02";
    details.invoice.currency_code = "PLN";
    db::models::CompanyConfig company;
    company.company_name = "Firma";
    company.nip = "5260250274";
    // The bytes spell "not" while the format claims PNG, so the fault can only be noticed when the
    // content is looked at.
    const Personalisation broken{.logo = Logo{.bytes = {'n', 'o', 't'}, .format = invoice_pdf::logo::LogoFormat::Png}};

    // Has to exist before the call below, as the warning is logged while the document is being
    // generated.
    test::LogCapture logs;
    auto pdf = generate_invoice_pdf(details, company, std::nullopt, PdfLanguage::pl, std::nullopt, broken, false);
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_TRUE(std::string(pdf->begin(), pdf->begin() + 5) == "%PDF-");
    // Just the prefix with the invoice id is compared, which leaves the wording of the cause free
    // to change.
    EXPECT_TRUE(logs.contains("app_lib::invoice_pdf::generator", "Invoice 42: ")) << "no warning logged";
}

}  // namespace
}  // namespace fakton::invoice_pdf
