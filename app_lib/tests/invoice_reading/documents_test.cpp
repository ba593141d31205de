// Document data: what the PDF of each kind of invoice receives, the company data, the logo and
// the offline certificate.

#include "commands/invoices/documents.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <span>
#include <thread>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "crypto/token_crypto.hpp"
#include "reading_db.hpp"
#include "support/command.hpp"
#include "support/fa3_schema.hpp"
#include "support/log_capture.hpp"

namespace fakton::reading_test {
namespace {

using namespace commands::invoices;
using invoice_pdf::PdfLanguage;

constexpr const char* kDocs = "app_lib::commands::invoices::documents";

class DocumentData : public ReadingDb {
protected:
    util::Result<InvoicePdfInputs> collect(std::int64_t invoice, std::int64_t company = 0) {
        return collect_invoice_pdf_inputs(pool(), dir_.path(), company ? company : company_, invoice, PdfLanguage::en);
    }
    void add_certificate(const std::string& key, const std::string& valid_to = "2999-01-01 00:00:00",
                         const std::string& status = "active") {
        run("INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, serial_number, "
            "private_key_encrypted, valid_to) VALUES (?, 'offline', ?, 'SN-1', ?, ?)",
            {company_, status, key, valid_to});
    }
    // The text of the invoice's PDF, or the renderer's error.
    util::Result<std::string> pdf_text(std::int64_t invoice, PdfLanguage language) {
        auto pdf = generate_invoice_pdf_core(pool(), dir_.path(), company_, invoice, language);
        if (!pdf) return std::unexpected(pdf.error());
        const auto path = dir_.path() / "invoice.pdf";
        test::write_bytes(path, *pdf);
        auto text = test::run_command("pdftotext -enc UTF-8 " + path.string() + " -");
        EXPECT_EQ(text.status, 0);
        return text.out;
    }
    // A seller complete enough for the invoice's XML to be written.
    void complete_seller() {
        run("UPDATE company_config SET nip = '5260250274', street = 'Długa', building_number = '1', postal_code = "
            "'00-001', city = 'Warszawa', country_code = 'PL' WHERE id = ?",
            {company_});
    }
    // A contractor snapshot complete enough for the invoice's XML to be written.
    void complete_contractor(std::int64_t invoice) {
        run("UPDATE invoices SET contractor_tax_id_type = 'NIP', contractor_tax_id_value = '1234563218', "
            "contractor_country_code = 'PL', contractor_street = 'Polna', contractor_building_number = '2', "
            "contractor_postal_code = '00-002', contractor_city = 'Kraków' WHERE id = ?",
            {invoice});
    }
    // A queued invoice of one line that the FA(3) writer accepts.
    std::int64_t add_queued(const std::string& number) {
        const std::int64_t id =
            add_invoice({.number = number, .status = "ready_to_send", .contractor_nip = "1234563218"});
        add_line(id, 1, "Usługa");
        run("UPDATE invoice_line_items SET pkwiu = NULL, cn_code = NULL, gtu_code = NULL WHERE invoice_id = ?", {id});
        add_vat(id, "23", 100, 23, 123);
        complete_contractor(id);
        return id;
    }
    // The PDF of the invoice and what the QR codes on its first page read.
    struct Rendered {
        std::string text;
        std::string codes;
    };
    Rendered render(std::int64_t invoice) {
        auto pdf = generate_invoice_pdf_core(pool(), dir_.path(), company_, invoice, PdfLanguage::pl);
        EXPECT_TRUE(pdf) << (pdf ? "" : pdf.error());
        if (!pdf) return {};
        const auto path = dir_.path() / "invoice.pdf";
        test::write_bytes(path, *pdf);
        const auto page = dir_.path() / "page";
        EXPECT_EQ(test::run_command("pdftoppm -r 150 -png -f 1 -l 1 -singlefile " + path.string() + " " + page.string())
                      .status,
                  0);
        return {.text = test::run_command("pdftotext -enc UTF-8 " + path.string() + " -").out,
                .codes = test::run_command("zbarimg --quiet --raw " + page.string() + ".png 2>/dev/null").out};
    }
    // The last part of an offline link: the document's SHA-256, URL-safe without padding.
    static std::string link_digest(const std::string& xml) {
        return crypto::to_url_safe(
            crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size())));
    }
    void write_logo(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(dir_.path() / "logos");
        std::ofstream(dir_.path() / "logos" / name, std::ios::binary) << bytes;
        run("UPDATE company_config SET logo_filename = ? WHERE id = ?", {name, company_});
    }
};

TEST_F(DocumentData, EachKindOfInvoiceCarriesItsParts) {
    const std::int64_t advance = add_invoice({.number = "ZAL/1", .type = "ADVANCE"});
    const std::int64_t settlement = add_invoice({.number = "ROZ/1", .type = "SETTLEMENT"});
    run("INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary, "
        "advance_invoice_number, advance_net_total, advance_vat_total, advance_gross_total) VALUES (?, ?, '[]', "
        "'ZAL/1', 1, 0, 1)",
        {settlement, advance});
    const std::int64_t original = add_invoice({.number = "FV/1"});
    const std::int64_t correction = add_invoice({.number = "KOR/1", .type = "VAT_CORRECTING"});
    run("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, original_invoice_number, "
        "original_issue_date) VALUES (?, ?, 'FV/1', '2025-03-12')",
        {correction, original});
    add_line(correction, 1, "przed", std::nullopt, true);
    add_line(correction, 1, "po");
    const std::int64_t proforma = add_invoice({.number = "PF/1", .status = "draft", .kind = "proforma"});
    add_subject(proforma, "NIP", "1234567890", 4);
    const std::int64_t account =
        run("INSERT INTO bank_accounts (company_id, account_name, iban) VALUES (?, 'Firmowe', "
            "'PL1')",
            {company_});
    run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, account_name, iban) VALUES "
        "(?, 0, ?, 'Firmowe', 'PL1')",
        {original, account});
    run("UPDATE bank_accounts SET account_name = 'Zmienione', iban = 'PL2' WHERE id = ?", {account});

    struct Case {
        const char* name;
        std::int64_t invoice;
        std::function<void(const InvoicePdfInputs&)> check;
    };
    const std::vector<Case> cases = {
        {"settlement: its advances", settlement,
         [&](const auto& in) {
             ASSERT_EQ(in.details.advance_links.size(), 1u);
             EXPECT_EQ(in.details.advance_links[0].advance_invoice_id, advance);
         }},
        {"advance: no links of its own", advance,
         [&](const auto& in) {
             EXPECT_TRUE(in.details.advance_links.empty());
             EXPECT_EQ(in.details.invoice.invoice_type, records::InvoiceType::ADVANCE);
         }},
        {"correction: originals and lines before and after", correction,
         [&](const auto& in) {
             ASSERT_EQ(in.details.correction_links.size(), 1u);
             EXPECT_EQ(in.details.correction_links[0].original_invoice_id, original);
             ASSERT_EQ(in.details.line_items.size(), 2u);
             EXPECT_TRUE(in.details.line_items[0].is_before_correction);
         }},
        {"pro-forma: its subjects", proforma,
         [&](const auto& in) {
             EXPECT_EQ(in.details.invoice.document_kind, records::DocumentKind::proforma);
             EXPECT_EQ(in.details.additional_subjects.size(), 1u);
         }},
        {"invoice: the accounts as frozen, not as now", original,
         [&](const auto& in) {
             ASSERT_EQ(in.details.bank_accounts.size(), 1u);
             EXPECT_EQ(in.details.bank_accounts[0].account_name, "Firmowe");
             EXPECT_EQ(in.details.bank_accounts[0].iban, "PL1");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inputs = collect(c.invoice);
        ASSERT_TRUE(inputs) << inputs.error();
        EXPECT_EQ(inputs->language, PdfLanguage::en);
        EXPECT_EQ(inputs->company.id, company_);
        EXPECT_FALSE(inputs->offline_certificate);
        EXPECT_FALSE(inputs->payment_qr);
        c.check(*inputs);
    }
}

TEST_F(DocumentData, ContractorWithoutSnapshotIsRefused) {
    const std::int64_t contractor = run("INSERT INTO contractors (name) VALUES ('K')");
    const std::int64_t id = add_invoice({.contractor_id = contractor, .contractor_name = std::nullopt});
    auto inputs = collect(id);
    ASSERT_FALSE(inputs);
    EXPECT_EQ(inputs.error(), "Faktura " + std::to_string(id) +
                                  " ma kontrahenta, ale brakuje danych migawki — nie można wygenerować PDF");
    const std::int64_t without = add_invoice({.contractor_name = std::nullopt});
    EXPECT_TRUE(collect(without));
}

TEST_F(DocumentData, OfflineCertificateOnlyForAQueuedInvoice) {
    const std::int64_t queued = add_invoice({.status = "ready_to_send"});
    const std::int64_t draft = add_invoice({.status = "draft"});

    const std::string key = crypto::encrypt_token("AQID");  // DER bytes 1, 2, 3 in Base64
    EXPECT_FALSE(collect(queued)->offline_certificate);     // none stored
    add_certificate(key, "2000-01-01 00:00:00");
    EXPECT_FALSE(collect(queued)->offline_certificate);  // expired
    run("UPDATE ksef_certificates SET valid_to = '2999-01-01 00:00:00', enrollment_status = 'revoked'");
    EXPECT_FALSE(collect(queued)->offline_certificate);  // not active

    run("DELETE FROM ksef_certificates");
    add_certificate(key);
    auto inputs = collect(queued);
    ASSERT_TRUE(inputs);
    ASSERT_TRUE(inputs->offline_certificate);
    EXPECT_EQ(inputs->offline_certificate->serial_number, "SN-1");
    EXPECT_EQ(inputs->offline_certificate->private_key_der, (std::vector<std::uint8_t>{1, 2, 3}));

    // A draft never looks at certificates: with the table gone there is no query to fail.
    db().exec("ALTER TABLE ksef_certificates RENAME TO ksef_certificates_away");
    test::LogCapture logs;
    EXPECT_TRUE(collect(draft));
    EXPECT_TRUE(logs.lines(kDocs).empty());
    EXPECT_TRUE(collect(queued));  // the queued one logs the failed query and renders without it
    EXPECT_TRUE(logs.contains(kDocs, "failed to query offline certificate"));
}

TEST_F(DocumentData, UnusableCertificateKeysAreLoggedWithoutTheirBytes) {
    const std::int64_t queued = add_invoice({.status = "ready_to_send"});
    struct Case {
        std::string key;
        const char* log_line;
    };
    for (const Case& c :
         {Case{"enc1:S3k:x", "failed to decrypt offline certificate private key"},
          Case{crypto::encrypt_token("S3k=r3t!"), "offline certificate private key is not valid Base64"},
          Case{"S3k=r3t!", "offline certificate private key is not valid Base64"},
          Case{crypto::encrypt_token("QUJD"), nullptr}}) {
        SCOPED_TRACE(c.key);
        run("DELETE FROM ksef_certificates");
        add_certificate(c.key);
        test::LogCapture logs;
        auto inputs = collect(queued);
        ASSERT_TRUE(inputs);
        EXPECT_EQ(inputs->offline_certificate.has_value(), c.log_line == nullptr);
        if (c.log_line) {
            EXPECT_TRUE(logs.contains(kDocs, c.log_line));
        }
        for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("S3k"), std::string::npos) << line.message;
    }
}

TEST_F(DocumentData, LogoAndPaymentQr) {
    const std::int64_t id = add_invoice({});
    struct Case {
        const char* file;         // written into logos/ unless null
        const char* stored_name;  // logo_filename
        bool logo;
        const char* log_line;
    };
    const std::vector<Case> cases = {
        {"logo.PNG", "logo.PNG", true, nullptr},
        {"logo.svg", "logo.svg", true, nullptr},
        {"logo.gif", "logo.gif", false, "has unrecognized extension"},
        {nullptr, "gone.png", false, "not found on disk"},
        {nullptr, "../secret.png", false, "is not a plain file name"},
    };
    std::ofstream(dir_.path() / "secret.png") << "outside";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored_name);
        if (c.file)
            write_logo(c.file, "bytes");
        else
            run("UPDATE company_config SET logo_filename = ? WHERE id = ?", {std::string(c.stored_name), company_});
        test::LogCapture logs;
        auto inputs = collect(id);
        ASSERT_TRUE(inputs) << inputs.error();
        EXPECT_EQ(inputs->logo.has_value(), c.logo);
        if (c.logo) {
            EXPECT_EQ(inputs->logo->bytes.size(), 5u);
        }
        if (c.log_line) {
            EXPECT_TRUE(logs.contains(kDocs, c.log_line));
        }
    }
    run("UPDATE company_config SET payment_qr_on_pdf = 1 WHERE id = ?", {company_});
    EXPECT_TRUE(collect(id)->payment_qr);
}

TEST_F(DocumentData, CompanyAndAccount) {
    const std::int64_t other = add_company("Inna");
    const std::int64_t foreign =
        run("INSERT INTO bank_accounts (company_id, account_name, iban) VALUES (?, 'X', 'PL')", {other});
    const std::int64_t own =
        run("INSERT INTO bank_accounts (company_id, account_name, iban) VALUES (?, 'Y', 'PL')", {company_});
    auto both = fetch_company_and_bank_core(pool(), company_, own);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->first.company_name, "Firma");
    ASSERT_TRUE(both->second);
    EXPECT_EQ(both->second->account_name, "Y");
    auto refused = fetch_company_and_bank_core(pool(), company_, foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Konto bankowe o ID " + std::to_string(foreign) + " nie zostało znalezione");
    auto missing = fetch_company_and_bank_core(pool(), 9999, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Nie udało się załadować konfiguracji firmy: ")) << missing.error();
}

// A fresh P-256 key as the at-rest form of its PKCS#8 DER in Base64, as certificates are stored.
std::string stored_p256_key() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                            EVP_PKEY_free);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key.get()),
                                                                                   PKCS8_PRIV_KEY_INFO_free);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return crypto::encrypt_token(crypto::base64_encode(bytes));
}

TEST_F(DocumentData, PdfOfAnInvoiceInEachLanguage) {
    complete_seller();
    const std::int64_t id = add_invoice({.number = "FV/7/2025", .contractor_nip = "1234563218"});
    add_line(id, 1, "Usługa księgowa");
    add_vat(id, "23", 100, 23, 123);
    struct Case {
        PdfLanguage language;
        std::vector<std::string> texts;
    };
    for (const auto& c :
         {Case{PdfLanguage::pl,
               {"FAKTURA VAT", "Faktura nr: FV/7/2025", "Sprzedawca", "Nabywca", "Usługa księgowa",
                "Do zapłaty: 123,00 PLN", "Stworzona w"}},
          Case{PdfLanguage::en, {"INVOICE", "Invoice No: FV/7/2025", "Seller", "Buyer", "Amount due: 123.00 PLN"}},
          Case{PdfLanguage::de,
               {"RECHNUNG", "Rechnung Nr.: FV/7/2025", "Verkäufer", "Käufer", "Zahlbetrag: 123,00 PLN"}}}) {
        SCOPED_TRACE(std::string(invoice_pdf::to_code(c.language)));
        auto text = pdf_text(id, c.language);
        ASSERT_TRUE(text) << text.error();
        for (const auto& expected : c.texts) EXPECT_NE(text->find(expected), std::string::npos) << expected;
    }

    auto missing = generate_invoice_pdf_core(pool(), dir_.path(), company_, 99999, PdfLanguage::pl);
    EXPECT_FALSE(missing);
    // The page refuses a received invoice without its seller; the text reaches the caller unchanged.
    const std::int64_t received =
        add_invoice({.direction = "received", .number = "OBCA/1", .contractor_name = std::nullopt});
    auto refused = generate_invoice_pdf_core(pool(), dir_.path(), company_, received, PdfLanguage::pl);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Faktura otrzymana 'OBCA/1' nie ma kontrahenta (sprzedawcy) — nie można wygenerować PDF");
}

TEST_F(DocumentData, QueuedInvoiceCarriesTheOfflineCodes) {
    complete_seller();
    const std::int64_t queued = add_queued("FV/1");

    auto without = pdf_text(queued, PdfLanguage::pl);
    ASSERT_TRUE(without) << without.error();
    EXPECT_NE(without->find("OFFLINE"), std::string::npos);
    EXPECT_EQ(without->find("CERTYFIKAT"), std::string::npos);

    add_certificate(stored_p256_key());
    auto with = pdf_text(queued, PdfLanguage::pl);
    ASSERT_TRUE(with) << with.error();
    EXPECT_NE(with->find("OFFLINE"), std::string::npos);
    EXPECT_NE(with->find("CERTYFIKAT"), std::string::npos);

    // A sent invoice shows its stored link with the KSeF number instead.
    const std::int64_t sent = add_invoice({.number = "FV/2", .ksef_number = "5260250274-20250312-ABCDEF-01"});
    run("UPDATE invoices SET qr_code_url = 'https://qr.example/invoice/x' WHERE id = ?", {sent});
    auto online = pdf_text(sent, PdfLanguage::pl);
    ASSERT_TRUE(online) << online.error();
    EXPECT_NE(online->find("Numer KSeF: 5260250274-20250312-ABCDEF-01"), std::string::npos);
    EXPECT_EQ(online->find("OFFLINE"), std::string::npos);
}

TEST_F(DocumentData, OfflineCodeCoversTheDocumentStoredForTheSend) {
    complete_seller();
    const std::int64_t queued = add_queued("FV/1");
    run("UPDATE invoice_line_items SET quantity = 0.125, unit_net_price = 12.34567891 WHERE invoice_id = ?", {queued});
    ASSERT_EQ(scalar("SELECT xml_content FROM invoices WHERE id = ?", {queued}), "NULL");

    const Rendered first = render(queued);
    const std::string xml = scalar("SELECT xml_content FROM invoices WHERE id = ?", {queued});
    ASSERT_NE(xml, "NULL");
    EXPECT_EQ(test::fa3_schema_errors(xml), "");
    EXPECT_TRUE(first.codes.ends_with("/" + link_digest(xml) + "\n")) << first.codes;

    // The line shows the digits its FA(3) fields carry.
    EXPECT_NE(xml.find("<P_8B>0.125</P_8B>"), std::string::npos);
    EXPECT_NE(xml.find("<P_9A>12.34567891</P_9A>"), std::string::npos);
    EXPECT_NE(first.text.find("0,125"), std::string::npos) << first.text;
    EXPECT_NE(first.text.find("12,34567891"), std::string::npos) << first.text;

    // The document carries its creation time to the second: a later PDF still shows the same link.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const Rendered second = render(queued);
    EXPECT_EQ(second.codes, first.codes);
    EXPECT_EQ(scalar("SELECT xml_content FROM invoices WHERE id = ?", {queued}), xml);

    // A document stored before is hashed as it is and never replaced.
    const std::int64_t stored = add_queued("FV/2");
    const std::string kept = "<Faktura>zapisana wcześniej</Faktura>";
    run("UPDATE invoices SET xml_content = ? WHERE id = ?", {kept, stored});
    EXPECT_TRUE(render(stored).codes.ends_with("/" + link_digest(kept) + "\n"));
    EXPECT_EQ(scalar("SELECT xml_content FROM invoices WHERE id = ?", {stored}), kept);
}

TEST_F(DocumentData, RefusedDocumentLeavesTheOfflineCodeOut) {
    complete_seller();
    const std::int64_t queued = add_queued("FV/1");
    run("UPDATE invoice_line_items SET name = ? WHERE invoice_id = ?", {std::string(513, 'x'), queued});

    test::LogCapture logs;
    const Rendered pdf = render(queued);
    EXPECT_NE(pdf.text.find("FV/1"), std::string::npos);
    EXPECT_EQ(pdf.text.find("OFFLINE"), std::string::npos);
    EXPECT_EQ(pdf.codes, "");
    EXPECT_TRUE(logs.contains("app_lib::invoice_pdf::generator", "failed to generate XML for OFFLINE QR"));
    EXPECT_EQ(scalar("SELECT xml_content FROM invoices WHERE id = ?", {queued}), "NULL");
}

}  // namespace
}  // namespace fakton::reading_test
