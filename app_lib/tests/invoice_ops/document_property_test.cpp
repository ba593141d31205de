// Generated requests of every kind, rate, currency, discount, subject and period: each one
// created is written as a schema-valid FA(3) document that reads back to the same substance,
// to the grosz.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "commands/invoices/read.hpp"
#include "db/models/company_payloads.hpp"
#include "invoice_xml/builder.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ops_db.hpp"
#include "support/fa3_schema.hpp"
#include "util/money.hpp"

namespace fakton::ops_test {
namespace {

using db::models::CreateInvoicePayload;
using records::InvoiceType;

// Drawing a request is not free of side effects: when generated() draws a correction, it also
// stores the invoice being corrected and links to it, so the request can be passed to create()
// straight away.
class DocumentProperty : public OpsDb {
protected:
    // All draws share this engine, so adding, removing or reordering one changes the payloads
    // generated after it, and a payload number from an earlier failure then names a different
    // request.
    std::mt19937 random_{20260218};  // NOLINT(cert-msc51-cpp): the same documents each run, so a failure repeats

    // Both ends are included, so an index into an array of four is pick(0, 3).
    int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    // A decimal with at most `digits` fraction digits, from 0 to `whole`.
    double decimal(int whole, int digits) {
        // The largest range used is decimal(5000, 4), which draws up to 50,000,000 and still fits
        // an int.
        const int scale = digits == 0 ? 1 : digits == 1 ? 10 : digits == 2 ? 100 : digits == 3 ? 1000 : 10000;
        // A whole number is drawn and then divided, so the value has few decimals: 12345 at scale
        // 1000 gives 12.345.
        return static_cast<double>(pick(0, whole * scale)) / scale;
    }

    // The order matters: the kind comes first because currency, line limits and before-lines
    // depend on it, and the corrected invoice comes last because it is built from the finished
    // lines.
    CreateInvoicePayload generated(int n) {
        static constexpr std::array<const char*, 11> kRates{"23", "8", "5", "22", "7", "zw", "0 KR",
                                                            "0 WDT", "np I", "np II", "oo"};
        static constexpr std::array<const char*, 4> kCurrencies{"PLN", "EUR", "USD", "CHF"};
        static constexpr std::array<const char*, 4> kMargins{"ART", "TRAVEL", "USED_GOODS", "COLLECTIBLES"};
        auto p = request("GEN/" + std::to_string(n));
        // Kind 0 keeps the type request() gave, 1 to 3 are margin, advance and simplified, and 4
        // and 5 are corrections of a VAT and of an advance invoice.
        const int kind = pick(0, 5);
        if (kind == 1) {
            p.invoice_type = InvoiceType::MARGIN;
            p.margin_procedure_type = kMargins[static_cast<std::size_t>(pick(0, 3))];
        } else if (kind == 2) {
            p.invoice_type = InvoiceType::ADVANCE;
        } else if (kind == 3) {
            p.invoice_type = InvoiceType::SIMPLIFIED;
        } else if (kind >= 4) {
            correct(p, kind == 4 ? InvoiceType::VAT : InvoiceType::ADVANCE);
        }
        // Simplified invoices stay in PLN because the limit their lines are kept under is in
        // złoty.
        p.currency_code = kind == 3 ? "PLN" : kCurrencies[static_cast<std::size_t>(pick(0, 3))];
        if (*p.currency_code != "PLN") {
            // Gives 3.0000 to 5.0000 with four decimals. The same figure serves as the agreed rate
            // and as the VAT rate.
            const double rate = 3 + decimal(2, 4);
            p.exchange_rate_info = db::models::ExchangeRateInfo{rate, "2025-03-11", "049/A/NBP/2025"};
            p.vat_exchange_rate = rate;
        }
        // A period replaces the sale date rather than joining it, which is why the test compares
        // the period only when the saved invoice has no sale date.
        if (chance(30)) {
            p.sale_date.reset();
            p.period_start = "2025-02-01";
            p.period_end = "2025-02-28";
        }
        p.line_items.clear();
        for (int i = pick(1, 4); i > 0; --i) {
            auto l = line("Pozycja", chance(50) ? pick(1, 20) : decimal(50, 3), decimal(5000, pick(0, 4)),
                          kRates[static_cast<std::size_t>(pick(0, 10))]);
            if (chance(30)) l.discount_percent = decimal(99, 2);
            if (chance(20)) {
                // A gross-priced line carries its price in unit_gross_price alone, so the net
                // price drawn above is zeroed and calc_mode is set to match.
                l.unit_gross_price = decimal(3000, 2);
                l.unit_net_price = 0;
                l.calc_mode = "w_stu";
            }
            if (p.invoice_type == InvoiceType::SIMPLIFIED) {
                // A simplified invoice stays within its 450 zł limit.
                l.quantity = 1;
                // With at most four lines of one unit, the net is at most 4 × 80.00 = 320.00,
                // which at 23 %, the highest rate drawn, is 393.60 gross. A discount only lowers
                // it.
                l.unit_net_price = decimal(80, 2);
                // The gross price drawn above can reach 3000.00, far over the limit, so the line
                // goes back to net pricing.
                l.unit_gross_price.reset();
                l.calc_mode.reset();
            }
            if (std::string(l.vat_rate) == "zw") {
                l.vat_exemption_reason_type = "statute";
                l.vat_exemption_reason = "art. 43 ust. 1 pkt 37 ustawy o VAT";
            }
            p.line_items.push_back(l);
            if (db::models::is_correcting(p.invoice_type.value_or(InvoiceType::VAT)) && chance(70)) {
                // The line as it stood on the original, then as it stands now (quantity and price
                // changed, sometimes to nothing: a line withdrawn).
                auto before = l;
                // The copy keeps the price, rate and discount of the line; only its quantity is
                // drawn again.
                before.is_before_correction = true;
                before.quantity = chance(50) ? pick(1, 20) : decimal(50, 3);
                // Inserting ahead of the last element puts the before-line directly in front of
                // its current line. The insert may reallocate, so the reference to the withdrawn
                // line is taken only afterwards.
                p.line_items.insert(p.line_items.end() - 1, before);
                if (chance(20)) {
                    auto& withdrawn = p.line_items.back();
                    withdrawn.quantity = 0;
                    if (withdrawn.unit_gross_price) {  // creation prices a gross line from a quantity above 0
                        // The figure moves over as a net price, and clearing calc_mode along with
                        // the gross price leaves an ordinary net-priced line of quantity 0.
                        withdrawn.unit_net_price = *withdrawn.unit_gross_price;
                        withdrawn.unit_gross_price.reset();
                        withdrawn.calc_mode.reset();
                    }
                }
            }
        }
        for (int i = pick(0, 2); i > 0; --i) {
            db::models::AdditionalSubjectPayload s;
            s.name = "Podmiot";
            // The same NIP with and without hyphens, so both spellings have to end in a valid
            // document.
            s.nip = chance(50) ? "123-456-32-18" : "1234563218";
            s.street = "Polna";
            s.building_number = "3";
            s.city = "Gdańsk";
            s.postal_code = "80-001";
            s.rola = pick(1, 11);
            if (chance(40)) s.udzial = chance(50) ? "12,5" : "50";
            p.additional_subjects.push_back(s);
        }
        if (chance(20)) p.notes = std::string(static_cast<std::size_t>(pick(10, 600)), 'u');
        // Runs after all lines are final, since it may add before-lines to them and copies those
        // into the original.
        if (db::models::is_correcting(p.invoice_type.value_or(InvoiceType::VAT))) corrected_invoice_of(p, n);
        return p;
    }

    // Makes `p` a correction (the invoice it corrects comes once its lines are known).
    void correct(CreateInvoicePayload& p, InvoiceType original_type) {
        p.invoice_type = original_type == InvoiceType::ADVANCE ? InvoiceType::ADVANCE_CORRECTING
                                                               : InvoiceType::VAT_CORRECTING;
        p.correction_reason = "Zmiana ceny i ilości";
        p.correction_type = std::to_string(pick(1, 3));
        // Only type "3" carries a correction period; types "1" and "2" leave it as it was.
        if (*p.correction_type == "3") p.correction_period = "2025-02";
    }

    // The invoice the correction `p` corrects: a fresh accepted one holding the lines the
    // correction states as before.
    void corrected_invoice_of(CreateInvoicePayload& p, int n) {
        // Adding n gives each original its own number: payload 7 corrects the one containing
        // 100007ABCDEF.
        const std::string ksef_number = "5260250274-20250301-" + std::to_string(100000 + n) + "ABCDEF-AB";
        auto original = request("ORG/" + std::to_string(n));
        original.invoice_type = p.invoice_type == InvoiceType::ADVANCE_CORRECTING ? InvoiceType::ADVANCE
                                                                                  : InvoiceType::VAT;
        // A correction generated with its lines alone states each line as it was, too.
        const bool states_before = std::any_of(p.line_items.begin(), p.line_items.end(), [](const auto& line) {
            return line.is_before_correction.value_or(false);
        });
        // If even one line has a before-state, this is skipped, and lines without one count as
        // added by the correction: they are missing from the original.
        if (!states_before) {
            std::vector<db::models::CreateInvoiceLinePayload> lines;
            for (const auto& line : p.line_items) {
                auto before = line;
                before.is_before_correction = true;
                // A quantity drawn as 0 becomes 1 on the original, because creation prices a gross
                // line only from a quantity above 0.
                if (before.quantity == 0) before.quantity = 1;
                lines.push_back(std::move(before));
                lines.push_back(line);
            }
            p.line_items = std::move(lines);
        }
        original.line_items.clear();
        for (auto line : p.line_items) {
            // The loop works on copies, so clearing the flag makes ordinary lines for the original
            // while the correction keeps its own marked.
            if (!line.is_before_correction.value_or(false)) continue;
            line.is_before_correction.reset();
            original.line_items.push_back(std::move(line));
        }
        const auto id = create(original).invoice.id;
        // Acceptance is written straight to the row, as nothing is sent here. The test later
        // expects this KSeF number in the parsed document.
        run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = ? WHERE id = ?", {ksef_number, id});
        p.original_invoice_ids.emplace(std::vector<std::int64_t>{id});
    }
};

// The parsed document is compared with the saved invoice, not with the request, so amounts
// computed at creation are what must survive the round trip.
TEST_F(DocumentProperty, CreatedInvoicesWriteValidDocumentsOfTheSameSubstance) {
    auto config = db::models::read_company_row(pool(), company_);
    ASSERT_TRUE(config) << config.error();
    for (int n = 1; n <= 60; ++n) {
        const auto request = generated(n);
        // The whole request goes into the trace, so a failure can be reproduced without replaying
        // the draws before it.
        SCOPED_TRACE("payload " + std::to_string(n) + ": " + records::to_ordered_json(request).dump());
        const auto saved = create(request);
        ASSERT_NE(saved.invoice.id, 0);
        auto xml = invoice_xml::build_invoice_xml(
            saved.invoice, saved.line_items, saved.vat_summary, *config,
            saved.contractor_snapshot ? &*saved.contractor_snapshot : nullptr, saved.bank_accounts,
            saved.advance_links, saved.correction_links, saved.additional_subjects, saved.payment_adjustments);
        ASSERT_TRUE(xml) << xml.error();
        ASSERT_EQ(test::fa3_schema_errors(*xml), "") << *xml;
        auto back = invoice_xml::parse_fa3_xml(*xml);
        ASSERT_TRUE(back) << back.error();

        const auto& inv = saved.invoice;
        EXPECT_EQ(back->invoice_number, inv.invoice_number);
        EXPECT_EQ(back->currency_code, inv.currency_code);
        EXPECT_EQ(back->sale_date, inv.sale_date);
        if (!inv.sale_date) {
            EXPECT_EQ(back->period_start, inv.period_start);
            EXPECT_EQ(back->period_end, inv.period_end);
        }
        // Totals are compared as whole grosze, so tiny differences between doubles do not count.
        EXPECT_EQ(util::to_grosze(back->gross_total), util::to_grosze(inv.gross_total));
        EXPECT_EQ(util::to_grosze(back->net_total), util::to_grosze(inv.net_total));
        EXPECT_EQ(util::to_grosze(back->vat_total), util::to_grosze(inv.vat_total));
        if (inv.invoice_type == InvoiceType::MARGIN) {
            // The margin sale shows its value alone: no rate, no VAT.
            EXPECT_EQ(util::to_grosze(inv.vat_total), 0);
            EXPECT_EQ(util::to_grosze(inv.net_total), util::to_grosze(inv.gross_total));
            EXPECT_NE(xml->find("<P_13_11>"), std::string::npos);
            EXPECT_EQ(xml->find("<P_12>"), std::string::npos);
            EXPECT_EQ(xml->find("<P_19>"), std::string::npos);
        }
        EXPECT_EQ(back->additional_subjects.size(), saved.additional_subjects.size());
        if (db::models::is_correcting(inv.invoice_type)) {
            EXPECT_EQ(back->invoice_type, inv.invoice_type);
            EXPECT_EQ(back->correction_reason, inv.correction_reason);
            EXPECT_EQ(back->correction_type, inv.correction_type);
            ASSERT_EQ(back->corrected_invoices.size(), 1u);
            EXPECT_EQ(back->corrected_invoices[0].ksef_number, saved.correction_links[0].original_ksef_number);
        }
        // A fatal check, because the loop below indexes both lists with the same i.
        ASSERT_EQ(back->line_items.size(), saved.line_items.size());
        for (std::size_t i = 0; i < saved.line_items.size(); ++i) {
            const auto& a = saved.line_items[i];
            const auto& b = back->line_items[i];
            EXPECT_EQ(util::to_grosze(b.net_amount), util::to_grosze(a.net_amount)) << "line " << i + 1;
            EXPECT_EQ(b.is_before_correction, a.is_before_correction) << "line " << i + 1;
            EXPECT_DOUBLE_EQ(b.quantity, a.quantity) << "line " << i + 1;
            // A gross-priced line states its unit gross price and gross value instead of the net ones.
            if (a.unit_gross_price) {
                EXPECT_DOUBLE_EQ(b.unit_gross_price, *a.unit_gross_price) << "line " << i + 1;
                EXPECT_EQ(util::to_grosze(b.gross_amount), util::to_grosze(a.gross_amount)) << "line " << i + 1;
                EXPECT_EQ(b.discount_amount, std::nullopt) << "line " << i + 1;
                // Skips the unit net price and the discount sum, which the document does not state
                // for a gross-priced line. Net amount, before-flag and quantity have been compared
                // by now.
                continue;
            }
            EXPECT_DOUBLE_EQ(b.unit_net_price, a.unit_net_price) << "line " << i + 1;
            // The discount amount and the net add up to quantity × price.
            if (b.discount_amount) {
                // For example, 2 × 100.00 less 10 % is a discount of 20.00 and a net of 180.00,
                // which must make 200.00 exactly. Rounding the two separately could miss by a
                // grosz.
                EXPECT_EQ(util::to_grosze(*b.discount_amount) + util::to_grosze(b.net_amount),
                          util::product_grosze(a.quantity, a.unit_net_price))
                    << "line " << i + 1;
            }
        }
    }
}

}  // namespace
}  // namespace fakton::ops_test
