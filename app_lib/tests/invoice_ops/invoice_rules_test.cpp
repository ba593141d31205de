// What an invoice may hold holds on every way in: a creation, an edit, the finalisation of a
// stored draft, a copy, a recurring run, a pro-forma conversion and a saved FA(3) import — the
// NIPs with their check digits, a correction's before-state against the corrected invoice, the
// rate date against the issue date, and "pln" as the home currency.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "commands/invoices/copy.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/import_check.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/update.hpp"
#include "commands/proformas.hpp"
#include "commands/recurring.hpp"
#include "db/models/company_payloads.hpp"
#include "invoice_xml/builder.hpp"
#include "ops_db.hpp"

namespace fakton::ops_test {
namespace {

using db::models::CreateInvoicePayload;
using records::InvoiceType;

std::string wrong_nip(std::string_view typed, std::string_view whose = "kontrahenta") {
    return "Niepoprawny NIP " + std::string(whose) + " \"" + std::string(typed) +
           "\": oczekiwano 10 cyfr (myślniki i spacje są dozwolone) z poprawną cyfrą kontrolną — sprawdź, czy nie ma "
           "pomyłki";
}

class InvoiceRules : public OpsDb {
protected:
    void SetUp() override {
        OpsDb::SetUp();
        add_offline_certificate(company_);
    }

    util::Result<db::models::InvoiceWithDetails> try_create(CreateInvoicePayload p) {
        auto created = commands::invoices::create_invoice_core(pool(), rates(), company_, std::move(p));
        if (!created) return std::unexpected(std::move(created.error()));
        return std::move(created->invoice);
    }

    util::Result<db::models::InvoiceWithDetails> try_update(std::int64_t id, CreateInvoicePayload p) {
        auto updated = commands::invoices::update_invoice_core(pool(), rates(), company_, id, std::move(p));
        if (!updated) return std::unexpected(std::move(updated.error()));
        return std::move(updated->invoice);
    }

    util::Result<db::models::InvoiceWithDetails> try_finalize(std::int64_t id) {
        if (auto done = commands::invoices::finalize_invoice_core(pool(), rates(), company_, id); !done)
            return std::unexpected(std::move(done.error()));
        EXPECT_EQ(status_of(id), "ready_to_send");
        return commands::invoices::fetch_invoice_details(pool(), id, company_);
    }

    util::Result<db::models::InvoiceWithDetails> reread(std::int64_t id) {
        return commands::invoices::fetch_invoice_details(pool(), id, company_);
    }

    // The FA(3) document of a stored invoice, as its export writes it.
    std::string document_of(std::int64_t id) {
        auto saved = reread(id);
        EXPECT_TRUE(saved) << saved.error();
        auto config = db::models::read_company_row(pool(), company_);
        EXPECT_TRUE(config) << config.error();
        if (!saved || !config) return {};
        auto xml = invoice_xml::build_invoice_xml(
            saved->invoice, saved->line_items, saved->vat_summary, *config,
            saved->contractor_snapshot ? &*saved->contractor_snapshot : nullptr, saved->bank_accounts,
            saved->advance_links, saved->correction_links, saved->additional_subjects, saved->payment_adjustments);
        EXPECT_TRUE(xml) << xml.error();
        return xml ? *xml : std::string();
    }
};

// ------------------------------------------------------------ NIPs

struct NipCase {
    const char* typed;
    std::string kept;  // the NIP the invoice keeps; empty: refused
};

const std::vector<NipCase> kNips{
    {"1234563218", "1234563218"},
    {"1234563219", ""},
    {"7792433528", ""},
    {"123-456-32-18", "1234563218"},
    {" 123 456 32 18 ", "1234563218"},
    {"PL1234563218", "1234563218"},
    {"pl 123-456-32-18", "1234563218"},
};

struct NipWay {
    const char* name;
    // The NIP the resulting invoice keeps for `typed`, or the refusal.
    std::function<util::Result<std::string>(const std::string& typed)> run;
    bool plain_digits_only = false;  // the way cannot carry other forms (an FA(3) file)
    bool whose_subject = false;
};

class NipRules : public InvoiceRules {
protected:
    util::Result<std::string> buyer_nip(util::Result<db::models::InvoiceWithDetails> made) {
        if (!made) return std::unexpected(std::move(made.error()));
        if (!made->contractor_snapshot || !made->contractor_snapshot->nip) return std::string("<none>");
        return *made->contractor_snapshot->nip;
    }
    util::Result<std::string> buyer_nip_of(util::Result<commands::invoices::CreateInvoiceResult> made) {
        if (!made) return std::unexpected(std::move(made.error()));
        return buyer_nip(std::move(made->invoice));
    }
    // A request naming one Podmiot3, "Odbiorca", of NIP `nip`.
    CreateInvoicePayload with_subject(const std::string& nip) const {
        auto p = request("FV/1/2025");
        db::models::AdditionalSubjectPayload s;
        s.name = "Odbiorca";
        s.nip = nip;
        s.street = "Polna";
        s.building_number = "3";
        s.city = "Gdańsk";
        s.postal_code = "80-001";
        s.rola = 2;
        p.additional_subjects.push_back(s);
        return p;
    }
    // A draft stored with a valid NIP that a later write turned into `typed`.
    std::int64_t draft_holding(const std::string& typed, std::optional<std::string> number = "FV/1/2025",
                               bool proforma = false) {
        auto p = request(std::move(number));
        p.is_proforma = proforma;
        const auto id = create(p).invoice.id;
        run("UPDATE invoices SET contractor_nip = ?, contractor_tax_id_value = ? WHERE id = ?", {typed, typed, id});
        return id;
    }
};

TEST_F(NipRules, TheBuyersAndEveryPodmiot3sNipHasItsCheckDigitOnEveryWayIn) {
    const std::vector<NipWay> ways{
        {"create",
         [this](const std::string& typed) {
             auto p = request("FV/1/2025");
             p.contractor_nip = typed;
             return buyer_nip(try_create(p));
         }},
        {"create with a Podmiot3",
         [this](const std::string& typed) -> util::Result<std::string> {
             auto made = try_create(with_subject(typed));
             if (!made) return std::unexpected(std::move(made.error()));
             return made->additional_subjects.at(0).nip.value_or("<none>");
         },
         false, true},
        {"edit with a Podmiot3",
         [this](const std::string& typed) -> util::Result<std::string> {
             const auto id = create(with_subject("1234563218")).invoice.id;
             auto made = try_update(id, with_subject(typed));
             if (!made) return std::unexpected(std::move(made.error()));
             return made->additional_subjects.at(0).nip.value_or("<none>");
         },
         false, true},
        {"finalise with a Podmiot3",
         [this](const std::string& typed) -> util::Result<std::string> {
             const auto id = create(with_subject("1234563218")).invoice.id;
             run("UPDATE invoice_additional_subjects SET nip = ?, tax_id_value = ? WHERE invoice_id = ?",
                 {typed, typed, id});
             auto made = try_finalize(id);
             if (!made) return std::unexpected(std::move(made.error()));
             return made->additional_subjects.at(0).nip.value_or("<none>");
         },
         false, true},
        {"edit",
         [this](const std::string& typed) {
             const auto id = create(request("FV/1/2025")).invoice.id;
             auto p = request("FV/1/2025");
             p.contractor_nip = typed;
             return buyer_nip(try_update(id, p));
         }},
        {"finalise",
         [this](const std::string& typed) {
                          return buyer_nip(try_finalize(draft_holding(typed)));
         }},
        {"copy",
         [this](const std::string& typed) {
                          const auto id = draft_holding(typed);
             return buyer_nip_of(commands::invoices::copy_invoice_core_inner(
                 pool(), rates(), company_, id, {.issue_date = "2025-03-20", .sale_date = "2025-03-20"}, false));
         }},
        {"pro-forma conversion",
         [this](const std::string& typed) {
                          const auto id = draft_holding(typed, "PF/1/2025", /*proforma=*/true);
             return buyer_nip_of(
                 commands::proformas::convert_proforma_to_invoice_core(pool(), rates(), company_, id, {}));
         }},
        {"recurring run",
         [this](const std::string& typed) -> util::Result<std::string> {
             const auto buyer = add_contractor();
             auto p = request("FV/1/2025");
             p.contractor_id = buyer;
             const auto source = create(p).invoice.id;
             auto schedule = commands::recurring::create_recurring_from_invoice_core(
                 pool(), company_, source, {.name = "Abonament"},
                 *commands::recurring::parse_schedule_date("2025-04-01"));
             if (!schedule) return std::unexpected("schedule: " + schedule.error());
             run("UPDATE contractors SET nip = ?, tax_id_value = ? WHERE id = ?", {typed, typed, buyer});
             const auto outcome =
                 commands::recurring::generate_occurrence(pool(), rates(), schedule->id, company_, std::nullopt);
             if (const auto* failed = std::get_if<commands::recurring::OccurrenceFailed>(&outcome))
                 return std::unexpected(failed->error);
             const auto* generated = std::get_if<commands::recurring::RecurringGenerationResult>(&outcome);
             if (!generated || !generated->invoice_id) return std::unexpected(std::string("nothing generated"));
             return buyer_nip(reread(*generated->invoice_id));
         }},
        {"saved FA(3) import",
         [this](const std::string& typed) -> util::Result<std::string> {
                          const auto id = create(request("FV/9/2025")).invoice.id;
             std::string xml = document_of(id);
             run("DELETE FROM invoices");
             const std::string stated = "<NIP>1234563218</NIP>";
             const auto at = xml.find(stated);
             if (at == std::string::npos) return std::unexpected("no buyer NIP in\n" + xml);
             xml.replace(at, stated.size(), "<NIP>" + typed + "</NIP>");
             auto imported = commands::invoices::import_invoice_xml(pool(), company_, xml);
             if (!imported) return std::unexpected("import: " + imported.error());
             return buyer_nip(try_create(imported->payload));
         },
         true},
    };
    for (const auto& way : ways) {
        for (const auto& c : kNips) {
            const std::string typed = c.typed;
            if (way.plain_digits_only && typed.find_first_not_of("0123456789") != std::string::npos) continue;
            SCOPED_TRACE(std::string(way.name) + " with \"" + typed + "\"");
            run("DELETE FROM recurring_invoices");
            run("DELETE FROM invoices");
            auto kept = way.run(typed);
            if (c.kept.empty()) {
                ASSERT_FALSE(kept) << *kept;
                EXPECT_EQ(kept.error(),
                          wrong_nip(typed, way.whose_subject ? "podmiotu trzeciego „Odbiorca”" : "kontrahenta"));
            } else {
                ASSERT_TRUE(kept) << kept.error();
                // A finalised draft keeps what it stored: its document writes the canonical form.
                if (!std::string(way.name).starts_with("finalise")) {
                    EXPECT_EQ(*kept, c.kept);
                }
            }
        }
    }
}

// ------------------------------------------------------------ corrections

class CorrectionRules : public InvoiceRules {
public:
    void SetUp() override {
        InvoiceRules::SetUp();
        auto corrected = request("FV/001/03/2026");
        corrected.issue_date = "2026-03-02";
        corrected.sale_date = "2026-03-02";
        // Two lines of one name: a before-line is held to the one it repeats.
        corrected.line_items = {line("Towar A", 10, 100.0), line("Towar B", 3, 50.0, "8"), line("Towar A", 4, 80.0)};
        original_ = create(corrected).invoice.id;
        run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20260302-ABCDEF012345-AB' WHERE "
            "id = ?",
            {original_});
    }

    static db::models::CreateInvoiceLinePayload before(db::models::CreateInvoiceLinePayload l) {
        l.is_before_correction = true;
        return l;
    }

    enum class Of : std::uint8_t {
        stored,    // the invoice in the database
        received,  // a received correction of an invoice this database does not hold
        outside,   // an issued correction naming, by its references only, an invoice not in the database
    };

    CreateInvoicePayload correction(std::vector<db::models::CreateInvoiceLinePayload> lines, Of of = Of::stored,
                                    std::string number = "KOR/1/2026") const {
        auto p = request(std::move(number));
        p.issue_date = "2026-03-20";
        p.sale_date = "2026-03-20";
        p.invoice_type = InvoiceType::VAT_CORRECTING;
        p.correction_reason = "Zmiana ilości i ceny";
        p.correction_type = "1";
        if (of == Of::stored) {
            p.original_invoice_ids.emplace(std::vector<std::int64_t>{original_});
        } else {
            const bool received = of == Of::received;
            if (received) p.direction = records::Direction::received;
            p.corrected_invoice_refs.emplace(std::vector<db::models::CorrectedInvoiceRefPayload>{
                {.invoice_number = received ? "FV/001/03/2026" : "FV/002/03/2026",
                 .issue_date = "2026-03-02",
                 .ksef_number =
                     received ? "5260250274-20260302-ABCDEF012345-AB" : "5260250274-20260302-ABCDEF012346-AB"}});
        }
        p.line_items = std::move(lines);
        return p;
    }

    // Both lines as the corrected invoice holds them, then as they are now.
    CreateInvoicePayload exact_correction() const {
        return correction({before(line("Towar A", 10, 100.0)), line("Towar A", 12, 100.0),
                           before(line("Towar B", 3, 50.0, "8")), line("Towar B", 3, 55.0, "8")});
    }

    std::int64_t original_ = 0;
};

struct CorrectionCase {
    const char* name;
    std::function<CreateInvoicePayload(const CorrectionRules&)> correction;
    std::string refusal;  // empty: accepted
    double net_total = 0;
    std::string edit_refusal = {};  // an edit's, where it differs from the creation's
};

TEST_F(CorrectionRules, TheBeforeStateIsTheCorrectedInvoicesStoredLines) {
    const std::string differs_tail =
        ". Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż właściwą fakturę.";
    const std::vector<CorrectionCase> cases{
        {"before-state equal", [](const CorrectionRules& t) { return t.exact_correction(); }, "", 215.0},
        {"one line by its name",
         [](const CorrectionRules& t) {
             return t.correction({before(line("Towar B", 3, 50.0, "8")), line("Towar B", 3, 55.0, "8")});
         },
         "", 15.0},
        {"quantity differs (the invoice has 10 × 100.00)",
         [](const CorrectionRules& t) {
             return t.correction({before(line("Towar A", 12, 100.0)), line("Towar A", 14, 100.0),
                                  before(line("Towar B", 3, 55.0, "8")), line("Towar B", 3, 60.0, "8")});
         },
         "Pozycja 1 korekty (stan przed korektą): ilość 12 różni się od pozycji 1 faktury FV/001/03/2026, gdzie "
         "wynosi 10" +
             differs_tail},
        {"unit price differs",
         [](const CorrectionRules& t) {
             return t.correction({before(line("Towar A", 10, 100.0)), line("Towar A", 12, 100.0),
                                  before(line("Towar B", 3, 55.0, "8")), line("Towar B", 3, 60.0, "8")});
         },
         "Pozycja 3 korekty (stan przed korektą): cena jednostkowa netto 55,00 różni się od pozycji 2 faktury "
         "FV/001/03/2026, gdzie wynosi 50,00" +
             differs_tail},
        {"rate differs",
         [](const CorrectionRules& t) {
             return t.correction({before(line("Towar B", 3, 50.0, "5")), line("Towar B", 3, 55.0, "8")});
         },
         "Pozycja 1 korekty (stan przed korektą): stawka VAT „5” różni się od pozycji 2 faktury FV/001/03/2026, "
         "gdzie wynosi „8”" +
             differs_tail},
        {"name differs",
         [](const CorrectionRules& t) {
             return t.correction({before(line("Towar C", 10, 100.0)), line("Towar C", 12, 100.0)});
         },
         "Pozycja 1 korekty (stan przed korektą): nazwa „Towar C” różni się od pozycji 1 faktury FV/001/03/2026, "
         "gdzie wynosi „Towar A”" +
             differs_tail},
        {"after-lines only",
         [](const CorrectionRules& t) {
             return t.correction({line("Towar A", 12, 100.0), line("Towar B", 3, 55.0, "8")});
         },
         "Korekta faktury FV/001/03/2026 podaje tylko stan po korekcie. Podaj obie wersje każdej zmienianej pozycji: "
         "wiersz „stan przed korektą” z danymi z faktury FV/001/03/2026, a po nim wiersz ze stanem po korekcie."},
        {"received correction of an invoice not in the database",
         [](const CorrectionRules& t) {
             return t.correction({before(line("Towar A", 12, 100.0)), line("Towar A", 14, 100.0)}, Of::received);
         },
         "", 200.0},
        {"issued correction of an invoice not in the database",
         [](const CorrectionRules& t) {
             return t.correction({before(line("Towar A", 12, 100.0)), line("Towar A", 14, 100.0)}, Of::outside);
         },
         "Faktura korygująca wymaga wskazania przynajmniej jednej faktury korygowanej", 0,
         // The edited correction keeps its stored link beside the reference.
         "Wystawiana korekta wskazuje fakturę korygowaną z listy, nie wpisem spoza aplikacji"},
        {"the second of two lines of one name",
         [](const CorrectionRules& t) {
             return t.correction({before(line("Towar A", 4, 80.0)), line("Towar A", 4, 70.0)});
         },
         "", -40.0},
        {"of two lines of one name, the one agreeing in more",
         [](const CorrectionRules& t) {
             return t.correction({before(line("Towar A", 4, 90.0)), line("Towar A", 4, 70.0)});
         },
         "Pozycja 1 korekty (stan przed korektą): cena jednostkowa netto 90,00 różni się od pozycji 3 faktury "
         "FV/001/03/2026, gdzie wynosi 80,00" +
             differs_tail},
    };
    for (const char* way : {"create", "edit"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way) + ": " + c.name);
            run("DELETE FROM invoices WHERE id <> ?", {original_});
            util::Result<db::models::InvoiceWithDetails> made = std::unexpected(std::string());
            if (std::string(way) == "create") {
                made = try_create(c.correction(*this));
            } else {
                // An edit of a correction saved valid; the links it leaves out stay as stored.
                auto edited = c.correction(*this);
                const bool received = edited.direction == records::Direction::received;
                const auto id = create(received ? edited : exact_correction()).invoice.id;
                made = try_update(id, edited);
            }
            if (c.refusal.empty()) {
                ASSERT_TRUE(made) << made.error();
                EXPECT_DOUBLE_EQ(made->invoice.net_total, c.net_total);
                if (made->invoice.direction == records::Direction::issued) {
                    EXPECT_TRUE(try_finalize(made->invoice.id)) << "the accepted correction finalises";
                }
            } else {
                ASSERT_FALSE(made);
                EXPECT_EQ(made.error(),
                          std::string(way) == "edit" && !c.edit_refusal.empty() ? c.edit_refusal : c.refusal);
            }
        }
    }
}

// A later correction of the invoice states it as the corrections before it left it: each
// changed line at its new state, a line one added, none it took off. A draft correction does
// not count yet.
TEST_F(CorrectionRules, ALaterCorrectionStartsFromTheStateTheEarlierOnesLeft) {
    // Towar A 10 → 12, Towar B 50.00 → 55.00, Towar D added, the second Towar A taken off.
    const auto first = correction({before(line("Towar A", 10, 100.0)), line("Towar A", 12, 100.0),
                                   before(line("Towar B", 3, 50.0, "8")), line("Towar B", 3, 55.0, "8"),
                                   line("Towar D", 1, 10.0), before(line("Towar A", 4, 80.0))});
    const auto second = [&](std::vector<db::models::CreateInvoiceLinePayload> lines) {
        return correction(std::move(lines), Of::stored, "KOR/2/2026");
    };
    const auto as_left =
        second({before(line("Towar A", 12, 100.0)), line("Towar A", 13, 100.0), before(line("Towar B", 3, 55.0, "8")),
                line("Towar B", 3, 60.0, "8"), before(line("Towar D", 1, 10.0)), line("Towar D", 2, 10.0)});
    const auto as_issued = second({before(line("Towar A", 10, 100.0)), line("Towar A", 13, 100.0)});
    const auto taken_off = second({before(line("Towar A", 4, 80.0)), line("Towar A", 4, 70.0)});
    const std::string tail =
        ". Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż właściwą fakturę.";
    const struct {
        const char* name;
        bool first_finalised;
        CreateInvoicePayload correction;
        std::string refusal;  // empty: accepted
        double net_total = 0;
    } cases[] = {
        {"the state the first left", true, as_left, "", 125.0},
        {"the state as issued, before the first", true, as_issued,
         "Pozycja 1 korekty (stan przed korektą): ilość 10 różni się od pozycji 1 faktury FV/001/03/2026 (po korekcie "
         "KOR/1/2026), gdzie wynosi 12" +
             tail},
        {"a line the first took off", true, taken_off,
         "Pozycja 1 korekty (stan przed korektą): ilość 4 różni się od pozycji 1 faktury FV/001/03/2026 (po korekcie "
         "KOR/1/2026), gdzie wynosi 12" +
             tail},
        {"the first a draft: the state it would leave", false, as_left,
         "Pozycja 1 korekty (stan przed korektą): ilość 12 różni się od pozycji 1 faktury FV/001/03/2026, gdzie "
         "wynosi 10" +
             tail},
        {"the first a draft: the state as issued", false, as_issued, "", 300.0},
        {"the first a draft: its line taken off", false, taken_off, "", -40.0},
    };
    for (const char* way : {"create", "edit"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way) + ": " + c.name);
            run("DELETE FROM invoices WHERE id <> ?", {original_});
            const auto first_id = create(first).invoice.id;
            if (c.first_finalised) {
                ASSERT_TRUE(try_finalize(first_id));
            }
            util::Result<db::models::InvoiceWithDetails> made = std::unexpected(std::string());
            if (std::string(way) == "create") {
                made = try_create(c.correction);
            } else {
                const auto id = create(c.first_finalised ? as_left : as_issued).invoice.id;
                made = try_update(id, c.correction);
            }
            if (c.refusal.empty()) {
                ASSERT_TRUE(made) << made.error();
                EXPECT_DOUBLE_EQ(made->invoice.net_total, c.net_total);
                EXPECT_TRUE(try_finalize(made->invoice.id)) << "the accepted correction finalises";
            } else {
                ASSERT_FALSE(made);
                EXPECT_EQ(made.error(), c.refusal);
            }
        }
    }
}

TEST_F(CorrectionRules, FinalisationHoldsTheStoredBeforeStateToTheCorrectedInvoice) {
    const auto id = create(exact_correction()).invoice.id;
    // The before-state changed after saving (an older version, a direct write).
    run("UPDATE invoice_line_items SET quantity = 12 WHERE invoice_id = ? AND line_number = 1", {id});
    auto refused = try_finalize(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Pozycja 1 korekty (stan przed korektą): ilość 12 różni się od pozycji 1 faktury "
                                    "FV/001/03/2026, gdzie wynosi 10",
                                    0),
              0u)
        << refused.error();
    EXPECT_EQ(status_of(id), "draft");

    run("UPDATE invoice_line_items SET quantity = 10 WHERE invoice_id = ? AND line_number = 1", {id});
    EXPECT_TRUE(try_finalize(id));
}

// ------------------------------------------------------------ rate date and currency

struct RateDateCase {
    const char* rate_date;
    bool accepted;
};

TEST_F(InvoiceRules, ARateDateAfterTheIssueDateIsRefusedAtSavingAndAtFinalisation) {
    auto euro = [&](const std::string& rate_date) {
        auto p = request("FV/EUR/1");
        p.currency_code = "EUR";
        p.exchange_rate_info = db::models::ExchangeRateInfo{4.18, rate_date, "049/A/NBP/2025"};
        p.vat_exchange_rate = 4.18;
        return p;
    };
    const std::string issue_date = request().issue_date;
    const RateDateCase cases[] = {{"2025-03-11", true}, {"2025-03-12", true}, {"2025-03-13", false},
                                  {"2026-01-02", false}};
    for (const char* way : {"create", "edit", "finalise"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way) + " with the rate of " + c.rate_date);
            run("DELETE FROM invoices");
            util::Result<db::models::InvoiceWithDetails> made = std::unexpected(std::string());
            const std::string way_name = way;
            if (way_name == "create") {
                made = try_create(euro(c.rate_date));
            } else if (way_name == "edit") {
                made = try_update(create(euro("2025-03-11")).invoice.id, euro(c.rate_date));
            } else {
                const auto id = create(euro("2025-03-11")).invoice.id;
                run("UPDATE invoices SET exchange_rate_date = ? WHERE id = ?", {std::string(c.rate_date), id});
                made = try_finalize(id);
            }
            if (c.accepted) {
                ASSERT_TRUE(made) << made.error();
                ASSERT_TRUE(made->invoice.exchange_rate_info);
                EXPECT_EQ(made->invoice.exchange_rate_info->date, c.rate_date);
            } else {
                ASSERT_FALSE(made);
                EXPECT_EQ(made.error(), "Data kursu waluty (" + std::string(c.rate_date) +
                                            ") jest późniejsza niż data wystawienia faktury (" + issue_date +
                                            "). Kurs przelicza się według dnia wystawienia lub wcześniejszego — "
                                            "popraw datę kursu albo datę wystawienia.");
            }
        }
    }
}

TEST_F(InvoiceRules, PlnInAnyCaseIsTheHomeCurrencyOnEveryWayIn) {
    using Made = util::Result<db::models::InvoiceWithDetails>;
    const std::vector<std::pair<const char*, std::function<Made(const std::string&)>>> ways{
        {"create",
         [&](const std::string& typed) {
             auto p = request("FV/1/2025");
             p.currency_code = typed;
             return try_create(p);
         }},
        {"edit",
         [&](const std::string& typed) {
             const auto id = create(request("FV/1/2025")).invoice.id;
             auto p = request("FV/1/2025");
             p.currency_code = typed;
             return try_update(id, p);
         }},
        {"copy of a stored invoice",
         [&](const std::string& typed) -> Made {
             const auto id = create(request("FV/1/2025")).invoice.id;
             run("UPDATE invoices SET currency_code = ? WHERE id = ?", {typed, id});
             auto copied = commands::invoices::copy_invoice_core_inner(
                 pool(), rates(), company_, id, {.issue_date = "2025-03-20", .sale_date = "2025-03-20"}, false);
             if (!copied) return std::unexpected(std::move(copied.error()));
             return std::move(copied->invoice);
         }},
    };
    for (const auto& [way, make] : ways) {
        for (const char* typed : {"pln", "Pln", " PLN "}) {
            SCOPED_TRACE(std::string(way) + " with \"" + typed + "\"");
            run("DELETE FROM invoices");
            auto made = make(typed);
            ASSERT_TRUE(made) << made.error();
            EXPECT_EQ(made->invoice.currency_code, "PLN");
            EXPECT_FALSE(made->invoice.exchange_rate_info);
            EXPECT_TRUE(try_finalize(made->invoice.id));
            EXPECT_NE(document_of(made->invoice.id).find("<KodWaluty>PLN</KodWaluty>"), std::string::npos);
        }
    }
    EXPECT_EQ(nbp_.request_count(), 0u);
}

}  // namespace
}  // namespace fakton::ops_test
