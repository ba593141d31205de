// What an invoice may hold holds on every way in: a creation, an edit, the finalisation of a
// stored draft, a copy, a recurring run, a pro-forma conversion and a saved FA(3) import — the
// NIPs with their check digits, a correction's before-state against the corrected invoice, the
// rate date against the issue date, and "pln" as the home currency.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "commands/invoices/copy.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/import_check.hpp"
#include "commands/invoices/invoice_rules.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/update.hpp"
#include "commands/proformas.hpp"
#include "commands/recurring.hpp"
#include "db/models/company_payloads.hpp"
#include "invoice_xml/builder.hpp"
#include "ops_db.hpp"
#include "support/fa3_schema.hpp"
#include "util/money.hpp"

namespace fakton::ops_test {
namespace {

using db::models::CreateInvoicePayload;
using records::InvoiceType;

// Builds the exact refusal the NIP tests compare with. The number is quoted as it was typed,
// dashes, spaces and prefix included, and `whose` stands in the genitive: the buyer by default, or
// "podmiotu trzeciego „Odbiorca”" for a Podmiot3. A change of wording in the rules has to be
// repeated here.
std::string wrong_nip(std::string_view typed, std::string_view whose = "kontrahenta") {
    return "Niepoprawny NIP " + std::string(whose) + " \"" + std::string(typed) +
           "\": oczekiwano 10 cyfr (myślniki i spacje są dozwolone) z poprawną cyfrą kontrolną — sprawdź, czy nie ma "
           "pomyłki";
}

// Fixture shared by the rule tests. Its try_ helpers run the real commands against the test
// database and hand a refusal back as a value, so a test can compare its text; create(), by
// contrast, serves for set-up steps that must succeed.
class InvoiceRules : public OpsDb {
protected:
    void SetUp() override {
        // The base set-up comes first, since the certificate is added to the company_ of a
        // database that must already stand.
        OpsDb::SetUp();
        add_offline_certificate(company_);
    }

    // Saves a new invoice and reduces the command's result to the invoice alone, so that a
    // creation, an edit and a finalisation share one result type and can fill the same variable in
    // the table-driven tests.
    util::Result<db::models::InvoiceWithDetails> try_create(CreateInvoicePayload p) {
        auto created = commands::invoices::create_invoice_core(pool(), rates(), company_, std::move(p));
        if (!created) return std::unexpected(std::move(created.error()));
        return std::move(created->invoice);
    }

    // Same reduction for an edit: `p` is the whole new request, not a list of changes, which is
    // why the tests build a full payload even when one field differs.
    util::Result<db::models::InvoiceWithDetails> try_update(std::int64_t id, CreateInvoicePayload p) {
        auto updated = commands::invoices::update_invoice_core(pool(), rates(), company_, id, std::move(p));
        if (!updated) return std::unexpected(std::move(updated.error()));
        return std::move(updated->invoice);
    }

    // Finalises a stored draft. The command's own result carries nothing the tests use, so on
    // success the invoice is read back from the database and the caller sees what was really
    // stored.
    util::Result<db::models::InvoiceWithDetails> try_finalize(std::int64_t id) {
        if (auto done = commands::invoices::finalize_invoice_core(pool(), rates(), company_, id); !done)
            return std::unexpected(std::move(done.error()));
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so
        // compile only in functions returning void. A wrong status is therefore reported and the
        // helper still returns the invoice.
        EXPECT_EQ(status_of(id), "ready_to_send");
        return commands::invoices::fetch_invoice_details(pool(), id, company_);
    }

    util::Result<db::models::InvoiceWithDetails> reread(std::int64_t id) {
        return commands::invoices::fetch_invoice_details(pool(), id, company_);
    }

    // The FA(3) document of a stored invoice, as its export writes it.
    std::string document_of(std::int64_t id) {
        // The document is built from the rows as stored, not from the payload the test sent, so
        // values changed by a direct UPDATE show up in it too.
        auto saved = reread(id);
        EXPECT_TRUE(saved) << saved.error();
        auto config = db::models::read_company_row(pool(), company_);
        EXPECT_TRUE(config) << config.error();
        // The two EXPECT lines above only record a failure. Without this return the code below
        // would dereference an empty result; the caller gets an empty string instead.
        if (!saved || !config) return {};
        // The builder takes the contractor snapshot as a pointer, null when the invoice has none.
        // It points into `saved`, which has to outlive the call.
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
    // Quoted unchanged in the expected refusal, so it must stay exactly as a user would enter it.
    const char* typed;
    std::string kept;  // the NIP the invoice keeps; empty: refused
};

// The last digit must equal the weighted sum of the first nine (weights 6 5 7 2 3 4 5 6 7) modulo
// 11. For 123456321 the sum is 118 and 118 mod 11 = 8, so 1234563218 holds and 1234563219 does
// not. For 779243352 the sum is 227, which gives 7, so 7792433528 is refused. The other rows are
// the valid number with dashes, spaces or a PL prefix, and are kept as ten plain digits.
const std::vector<NipCase> kNips{
    {"1234563218", "1234563218"},
    {"1234563219", ""},
    {"7792433528", ""},
    {"123-456-32-18", "1234563218"},
    {" 123 456 32 18 ", "1234563218"},
    {"PL1234563218", "1234563218"},
    {"pl 123-456-32-18", "1234563218"},
};

// One way for a NIP to reach a stored invoice. Each `run` prepares its own rows, brings `typed` in
// by that way and returns the NIP as kept, or the refusal unchanged, so one loop can judge all the
// ways by the same table.
struct NipWay {
    const char* name;
    // The NIP the resulting invoice keeps for `typed`, or the refusal.
    std::function<util::Result<std::string>(const std::string& typed)> run;
    bool plain_digits_only = false;  // the way cannot carry other forms (an FA(3) file)
    // Selects the wording of the expected refusal: true where the typed NIP belongs to the
    // Podmiot3 "Odbiorca", false where it is the buyer's.
    bool whose_subject = false;
};

// Adds what the NIP tests share: reading the buyer's NIP out of a result, a request with a
// Podmiot3, and a draft whose stored NIP was changed behind the rules' back.
class NipRules : public InvoiceRules {
protected:
    // Passes a refusal through untouched and otherwise returns the NIP held in the contractor
    // snapshot.
    util::Result<std::string> buyer_nip(util::Result<db::models::InvoiceWithDetails> made) {
        if (!made) return std::unexpected(std::move(made.error()));
        if (!made->contractor_snapshot || !made->contractor_snapshot->nip) return std::string("<none>");
        return *made->contractor_snapshot->nip;
    }
    // Copying and converting a pro-forma return the creation result with the invoice inside; this
    // unwraps it and leaves the rest to buyer_nip.
    util::Result<std::string> buyer_nip_of(util::Result<commands::invoices::CreateInvoiceResult> made) {
        if (!made) return std::unexpected(std::move(made.error()));
        return buyer_nip(std::move(made->invoice));
    }
    // A request naming one Podmiot3, "Odbiorca", of NIP `nip`.
    CreateInvoicePayload with_subject(const std::string& nip) const {
        auto p = request("FV/1/2025");
        db::models::AdditionalSubjectPayload s;
        // The name is quoted in the expected refusals, so it has to match the „Odbiorca” written
        // in them.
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
        // The request is left with its own valid NIP. A wrong one would be refused by the
        // creation, and there would be no draft to finalise, copy or convert.
        auto p = request(std::move(number));
        p.is_proforma = proforma;
        const auto id = create(p).invoice.id;
        // The number sits in two columns, and both are set so that the row does not hold two
        // different NIPs. Direct SQL passes by the checks of the creation, which is how an invalid
        // number can be in a stored draft at all.
        run("UPDATE invoices SET contractor_nip = ?, contractor_tax_id_value = ? WHERE id = ?", {typed, typed, id});
        return id;
    }
};

TEST_F(NipRules, TheBuyersAndEveryPodmiot3sNipHasItsCheckDigitOnEveryWayIn) {
    // The table covers saving, editing and finalising for the buyer and for a Podmiot3, then the
    // ways that make a new invoice out of stored data or a file. The lambdas capture the fixture,
    // so they are valid only while this test runs.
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
             // at(0) throws if the subject was not stored, which fails the test; an index on an
             // empty vector would be undefined behaviour.
             return made->additional_subjects.at(0).nip.value_or("<none>");
         },
         false, true},
        {"edit with a Podmiot3",
         [this](const std::string& typed) -> util::Result<std::string> {
             // The draft starts with a valid subject, so a refusal can come only from the edit
             // that follows.
             const auto id = create(with_subject("1234563218")).invoice.id;
             auto made = try_update(id, with_subject(typed));
             if (!made) return std::unexpected(std::move(made.error()));
             return made->additional_subjects.at(0).nip.value_or("<none>");
         },
         false, true},
        {"finalise with a Podmiot3",
         [this](const std::string& typed) -> util::Result<std::string> {
             const auto id = create(with_subject("1234563218")).invoice.id;
             // The subject has its own table with the NIP in two columns, as the buyer has on the
             // invoice; both take the typed number.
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
                          // Finalisation takes only an id, so the typed NIP has to be in the row
                          // beforehand.
                          return buyer_nip(try_finalize(draft_holding(typed)));
         }},
        {"copy",
         [this](const std::string& typed) {
                          // The source draft holds the typed number, and the copy is a new invoice
                          // that the rules must judge afresh: a wrong NIP may not spread from an
                          // old row to a new one.
                          const auto id = draft_holding(typed);
             return buyer_nip_of(commands::invoices::copy_invoice_core_inner(
                 pool(), rates(), company_, id, {.issue_date = "2025-03-20", .sale_date = "2025-03-20"}, false));
         }},
        {"pro-forma conversion",
         [this](const std::string& typed) {
                          // Stored as a pro-forma under a number of its own, then given the typed
                          // NIP; the conversion has to refuse it as a creation would.
                          const auto id = draft_holding(typed, "PF/1/2025", /*proforma=*/true);
             return buyer_nip_of(
                 commands::proformas::convert_proforma_to_invoice_core(pool(), rates(), company_, id, {}));
         }},
        {"recurring run",
         [this](const std::string& typed) -> util::Result<std::string> {
             // The invoice is tied to a contractor record, because this way tests a NIP that
             // changes in that record after the schedule was made.
             const auto buyer = add_contractor();
             auto p = request("FV/1/2025");
             p.contractor_id = buyer;
             const auto source = create(p).invoice.id;
             // The schedule is made while the NIPs are still valid, so the typed number meets the
             // rules only when an occurrence is generated.
             auto schedule = commands::recurring::create_recurring_from_invoice_core(
                 pool(), company_, source, {.name = "Abonament"},
                 *commands::recurring::parse_schedule_date("2025-04-01"));
             // The prefix keeps a failed set-up apart from the refusal under test: "schedule: ..."
             // can never equal the expected NIP message. The import way below marks its own
             // failures alike.
             if (!schedule) return std::unexpected("schedule: " + schedule.error());
             // Only the contractor's row changes; the source invoice keeps its valid NIP. The
             // refusal expected here therefore shows that a run judges the contractor's current
             // number.
             run("UPDATE contractors SET nip = ?, tax_id_value = ? WHERE id = ?", {typed, typed, buyer});
             const auto outcome =
                 commands::recurring::generate_occurrence(pool(), rates(), schedule->id, company_, std::nullopt);
             // A run reports failure as one alternative of a variant, not as an error result, so
             // it is turned into the refusal the loop compares.
             if (const auto* failed = std::get_if<commands::recurring::OccurrenceFailed>(&outcome))
                 return std::unexpected(failed->error);
             const auto* generated = std::get_if<commands::recurring::RecurringGenerationResult>(&outcome);
             // A run that ended neither in a failure nor in an invoice must not pass for success;
             // without this check the id below would be read from an empty optional.
             if (!generated || !generated->invoice_id) return std::unexpected(std::string("nothing generated"));
             return buyer_nip(reread(*generated->invoice_id));
         }},
        {"saved FA(3) import",
         [this](const std::string& typed) -> util::Result<std::string> {
                          // A valid invoice is stored only to obtain a real FA(3) file; its row is
                          // deleted once the document is built, so the import and the creation
                          // after it do not meet it again.
                          const auto id = create(request("FV/9/2025")).invoice.id;
             std::string xml = document_of(id);
             run("DELETE FROM invoices");
             const std::string stated = "<NIP>1234563218</NIP>";
             // The tag is searched together with the valid buyer NIP, so the seller's NIP element,
             // which holds another number, is left alone.
             const auto at = xml.find(stated);
             if (at == std::string::npos) return std::unexpected("no buyer NIP in\n" + xml);
             xml.replace(at, stated.size(), "<NIP>" + typed + "</NIP>");
             auto imported = commands::invoices::import_invoice_xml(pool(), company_, xml);
             if (!imported) return std::unexpected("import: " + imported.error());
             // The import yields a payload, and the check digit is judged when that payload is
             // saved. A refusal given by the import itself would carry the "import: " prefix and
             // fail the comparison.
             return buyer_nip(try_create(imported->payload));
         },
         true},
    };
    for (const auto& way : ways) {
        for (const auto& c : kNips) {
            const std::string typed = c.typed;
            // For the file way only forms made of digits alone remain: 1234563218, 1234563219 and
            // 7792433528. The four with dashes, spaces or a prefix are skipped.
            if (way.plain_digits_only && typed.find_first_not_of("0123456789") != std::string::npos) continue;
            SCOPED_TRACE(std::string(way.name) + " with \"" + typed + "\"");
            // The ways reuse the same invoice numbers, such as FV/1/2025, so the rows of the
            // previous case are cleared before each run.
            run("DELETE FROM recurring_invoices");
            run("DELETE FROM invoices");
            auto kept = way.run(typed);
            // An empty `kept` means refusal, and the whole text is compared, so a refusal for some
            // other reason does not count. In the other branch the NIP must come back as ten
            // digits, whatever form was typed.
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

// An identifier of another kind that carries a Polish NIP — a unit identifier (the NIP and five
// digits) and a Polish VAT-EU number — holds the NIP's check digit, on creation and at
// finalisation alike (the one rule); a foreign VAT-EU number has no such digit here.
TEST_F(NipRules, IdentifiersCarryingANipHoldItsCheckDigit) {
    // One identifier with the verdict expected twice: when it is typed into a new invoice, and
    // when it is found in a stored draft at finalisation.
    struct Case {
        const char* name;
        bool subject;  // a Podmiot3's identifier; else the buyer's
        const char* type;
        const char* value;
        std::string refusal;  // empty: accepted
    };
    // The same ten digits run through the table: 7792433528 is refused inside a unit identifier
    // and after PL, but accepted after DE. "pl 7792433528" shows that lower case and a space do
    // not hide the Polish prefix, while the message still quotes it as typed. The slash case is
    // refused for its form, before its valid NIP matters.
    const std::vector<Case> cases{
        {"a unit identifier", true, "IDWEW", "1234563218-00001", ""},
        {"a unit identifier of a wrong NIP", true, "IDWEW", "7792433528-00001",
         "Identyfikator wewnętrzny podmiotu trzeciego „Odbiorca” \"7792433528-00001\" zaczyna się od NIP 7792433528 "
         "z błędną cyfrą kontrolną — sprawdź, czy nie ma pomyłki"},
        {"a unit identifier of another form", true, "IDWEW", "1234563218/00001",
         "Identyfikator wewnętrzny podmiotu trzeciego „Odbiorca” \"1234563218/00001\" nie ma postaci NIP-XXXXX: 10 "
         "cyfr NIP jednostki, myślnik i 5 cyfr (np. 1234563218-00001)"},
        {"a Polish VAT-EU number", false, "VAT_EU", "PL1234563218", ""},
        {"a Polish VAT-EU number of a wrong NIP", false, "VAT_EU", "PL7792433528",
         "Numer VAT UE kontrahenta \"PL7792433528\" to polski NIP 7792433528 z błędną cyfrą kontrolną — sprawdź, czy "
         "nie ma pomyłki"},
        {"a subject's Polish VAT-EU number of a wrong NIP", true, "VAT_EU", "pl 7792433528",
         "Numer VAT UE podmiotu trzeciego „Odbiorca” \"pl 7792433528\" to polski NIP 7792433528 z błędną cyfrą "
         "kontrolną — sprawdź, czy nie ma pomyłki"},
        {"a German VAT-EU number", false, "VAT_EU", "DE7792433528", ""},
    };
    // Builds the request for one case, with the identifier on the Podmiot3 or on the buyer and
    // everything else valid, so that only this identifier can be refused.
    const auto with = [this](const Case& c) {
        auto p = with_subject("1234563218");
        if (c.subject) {
            // The plain NIP is removed so that the subject is identified by the typed kind and
            // value alone.
            p.additional_subjects.at(0).nip.reset();
            p.additional_subjects.at(0).tax_id_type = c.type;
            p.additional_subjects.at(0).tax_id_value = c.value;
        } else {
            p.contractor_nip.reset();
            // The country is DE for all the buyer cases, the Polish numbers included, so the
            // expected refusal of PL7792433528 rests on the prefix of the number and not on the
            // buyer's country.
            p.contractor_country_code = "DE";
            p.contractor_tax_id_type = c.type;
            p.contractor_tax_id_value = c.value;
        }
        return p;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM invoices");
        auto created = try_create(with(c));
        if (c.refusal.empty()) {
            ASSERT_TRUE(created) << created.error();
        } else {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error(), c.refusal);
        }
        // Stored before the rule (an older program, a restored copy): finalisation judges it.
        auto p = with(c);
        // The identifier is swapped for one known to be accepted, of the kind in question or close
        // to it, because the draft must pass the creation before the case's own value is written
        // over it by SQL.
        if (c.subject) {
            p.additional_subjects.at(0).tax_id_type = "IDWEW";
            p.additional_subjects.at(0).tax_id_value = "1234563218-00001";
        } else {
            p.contractor_tax_id_value = "DE7792433528";
        }
        // The invoice saved in the first half of the case is removed; the draft below bears the
        // same number.
        run("DELETE FROM invoices");
        const auto id = create(p).invoice.id;
        if (c.subject)
            run("UPDATE invoice_additional_subjects SET tax_id_type = ?, tax_id_value = ? WHERE invoice_id = ?",
                {std::string(c.type), std::string(c.value), id});
        else
            run("UPDATE invoices SET contractor_tax_id_type = ?, contractor_tax_id_value = ? WHERE id = ?",
                {std::string(c.type), std::string(c.value), id});
        auto finalised = try_finalize(id);
        if (c.refusal.empty()) {
            EXPECT_TRUE(finalised) << finalised.error();
        } else {
            ASSERT_FALSE(finalised);
            // The same string as at creation is expected, so the two points of judgement cannot
            // drift apart in wording.
            EXPECT_EQ(finalised.error(), c.refusal);
        }
    }
}

// A received invoice is the supplier's document: its NIPs with a wrong check digit are recorded
// as printed, with a warning in the reply of every channel, typed or imported from the
// supplier's FA(3) file; an issued one with the same NIPs is refused.
TEST_F(NipRules, AReceivedInvoiceKeepsItsNipsAsPrintedWithAWarning) {
    // Each warning is the text of the refusal followed by a sentence saying that the number is
    // kept as printed. The vectors are compared whole, so the order counts as well: the supplier
    // first, then the Podmiot3.
    const std::vector<std::string> warned{
        "Niepoprawny NIP dostawcy „Kontrahent sp. z o.o.” \"7792433528\": oczekiwano 10 cyfr (myślniki i spacje są "
        "dozwolone) z poprawną cyfrą kontrolną — sprawdź, czy nie ma pomyłki. Faktura otrzymana zachowuje go tak, "
        "jak jest na dokumencie dostawcy.",
        "Identyfikator wewnętrzny podmiotu trzeciego „Odbiorca” \"7792433528-00001\" zaczyna się od NIP 7792433528 z "
        "błędną cyfrą kontrolną — sprawdź, czy nie ma pomyłki. Faktura otrzymana zachowuje go tak, jak jest na "
        "dokumencie dostawcy."};
    auto p = with_subject("1234563218");
    p.direction = records::Direction::received;
    // On a received invoice the contractor fields hold the supplier, hence "dostawcy" in the
    // expected warning where an issued invoice would say "kontrahenta".
    p.contractor_nip = "7792433528";
    p.additional_subjects.at(0).nip.reset();
    p.additional_subjects.at(0).tax_id_type = "IDWEW";
    p.additional_subjects.at(0).tax_id_value = "7792433528-00001";
    auto typed = try_create(p);
    ASSERT_TRUE(typed) << typed.error();
    ASSERT_TRUE(typed->contractor_snapshot);
    EXPECT_EQ(typed->contractor_snapshot->nip, "7792433528");
    // The warnings are worked out from the saved invoice, and the reply must carry the same list
    // under "warnings"; comparing both keeps the reply from losing or rewording one.
    EXPECT_EQ(commands::invoices::saved_document_warnings(pool(), *typed), warned);
    EXPECT_EQ(commands::invoices::saved_document_reply(pool(), *typed)["warnings"], nlohmann::ordered_json(warned));
    // Edited, it stays as printed.
    auto edited = try_update(typed->invoice.id, p);
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(commands::invoices::saved_document_warnings(pool(), *edited), warned);

    // The payload is now turned into an issued invoice with its NIPs untouched, under a number of
    // its own so as not to share that of the invoice stored above.
    p.direction = records::Direction::issued;
    p.invoice_number = "FV/2/2025";
    ASSERT_FALSE(try_create(p));

    // The supplier's FA(3) file: our own document with the seller's NIP mistyped reads as received.
    run("DELETE FROM invoices");
    const auto id = create(request("FV/9/2025")).invoice.id;
    std::string xml = document_of(id);
    run("DELETE FROM invoices");
    // The company's own NIP as seller. Once it is replaced in the file, the seller is no longer
    // this company, and the import must set the direction to received.
    const std::string seller = "<NIP>5260250274</NIP>";
    const auto at = xml.find(seller);
    ASSERT_NE(at, std::string::npos) << xml;
    xml.replace(at, seller.size(), "<NIP>7792433528</NIP>");
    auto imported = commands::invoices::import_invoice_xml(pool(), company_, xml);
    ASSERT_TRUE(imported) << imported.error();
    ASSERT_EQ(imported->payload.direction, records::Direction::received);
    auto saved = try_create(imported->payload);
    ASSERT_TRUE(saved) << saved.error();
    const auto warnings = commands::invoices::saved_document_warnings(pool(), *saved);
    // The buyer's NIP in the file is still valid and there is no Podmiot3, so the supplier's
    // number is the single cause for a warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Niepoprawny NIP dostawcy")) << warnings[0];
    EXPECT_NE(warnings[0].find("7792433528"), std::string::npos) << warnings[0];
}

// ------------------------------------------------------------ corrections

class CorrectionRules : public InvoiceRules {
public:
    // Stores the invoice that the corrections in these tests refer to. The members are public
    // because the case tables call them through a const CorrectionRules&, which protected access
    // would not allow even from a test class derived from it.
    void SetUp() override {
        InvoiceRules::SetUp();
        // The refusals quote its lines by position: 1 Towar A 10 × 100.00, 2 Towar B 3 × 50.00 at
        // 8 %, 3 Towar A 4 × 80.00, 4 Towar E less 10 %, 5 Towar E, 6 Towar G less 5 %, 7 Kawa.
        // The net total is 1000 + 150 + 320 + 180 + 200 + 190 + 81.29 = 2121.29. Moving or
        // changing a line shifts positions and sums in many cases below.
        auto corrected = request("FV/001/03/2026");
        corrected.issue_date = "2026-03-02";
        corrected.sale_date = "2026-03-02";
        // Two lines of one name: a before-line is held to the one it repeats. Two more of one
        // name that differ only in the discount, one with a discount of its own, and one priced
        // from gross whose net is what remains of 3 × 33.33 after its VAT.
        corrected.line_items = {line("Towar A", 10, 100.0), line("Towar B", 3, 50.0, "8"), line("Towar A", 4, 80.0),
                                discounted(line("Towar E", 4, 50.0), 10), line("Towar E", 4, 50.0),
                                discounted(line("Towar G", 2, 100.0), 5), from_gross("Kawa", 3, 33.33)};
        original_ = create(corrected).invoice.id;
        // The accepted state and the KSeF number are written straight into the row, with nothing
        // sent. through_import relies on this number when it turns references to another invoice
        // into references to this one.
        run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20260302-ABCDEF012345-AB' WHERE "
            "id = ?",
            {original_});
    }

    // Marks a line as the state before the correction; such a line is subtracted from the
    // correction's totals, an unmarked one is added.
    static db::models::CreateInvoiceLinePayload before(db::models::CreateInvoiceLinePayload l) {
        l.is_before_correction = true;
        return l;
    }

    static db::models::CreateInvoiceLinePayload discounted(db::models::CreateInvoiceLinePayload l, double percent) {
        l.discount_percent = percent;
        return l;
    }

    // A line priced from gross, with the net price left at 0 for the program to work out. 3 ×
    // 33.33 gives 99.99 gross, 18.70 VAT and 81.29 net, which no net unit price in whole grosze
    // gives back: 3 × 27.10 is 81.30.
    static db::models::CreateInvoiceLinePayload from_gross(std::string name, double quantity, double unit_gross) {
        auto l = line(std::move(name), quantity, 0.0);
        l.unit_gross_price = unit_gross;
        return l;
    }

    enum class Of : std::uint8_t {
        stored,    // the invoice in the database
        received,  // a received correction of an invoice this database does not hold
        outside,   // an issued correction naming, by its references only, an invoice not in the database
    };

    // Builds a correction dated after the corrected invoice, and names that invoice either by its
    // id in the database or by a typed reference, depending on `of`.
    CreateInvoicePayload correction(std::vector<db::models::CreateInvoiceLinePayload> lines, Of of = Of::stored,
                                    std::string number = "KOR/1/2026") const {
        auto p = request(std::move(number));
        p.issue_date = "2026-03-20";
        p.sale_date = "2026-03-20";
        p.invoice_type = InvoiceType::VAT_CORRECTING;
        p.correction_reason = "Zmiana ilości i ceny";
        p.correction_type = "1";
        if (of == Of::stored) {
            // The link by id is what lets the rules find the stored lines and compare the
            // before-state with them.
            p.original_invoice_ids.emplace(std::vector<std::int64_t>{original_});
        } else {
            // Without an id there is a reference only. The received correction bears the number of
            // the stored invoice, yet its before-line of 12 × 100.00 is expected to pass, so a
            // reference on a received document does not bind it to the stored lines.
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
        // Changes the net total by 2 × 100.00 for Towar A and 3 × 5.00 for Towar B, 215.00
        // together. The edit cases also use it as the valid correction that is saved first.
        return correction({before(line("Towar A", 10, 100.0)), line("Towar A", 12, 100.0),
                           before(line("Towar B", 3, 50.0, "8")), line("Towar B", 3, 55.0, "8")});
    }

    // The correction as its FA(3) document brings it: written for an invoice holding the
    // correction's before-lines (FV/002/03/2026), then imported as a correction of the stored
    // invoice. The import carries what the document states, so the rules judge it as they
    // judge a typed one.
    util::Result<CreateInvoicePayload> through_import(CreateInvoicePayload correction) {
        // A correction whose before-state is wrong for the stored invoice would be refused before
        // any document of it existed. A second invoice is therefore made that agrees with that
        // before-state, the document is written for it, and then its references are renamed.
        auto other = request("FV/002/03/2026");
        other.issue_date = "2026-03-02";
        other.sale_date = "2026-03-02";
        // The default lines go, and the correction's before-lines take their place as ordinary
        // lines, which makes the before-state true for this invoice by construction.
        other.line_items.clear();
        for (auto l : correction.line_items)
            if (l.is_before_correction.value_or(false)) {
                l.is_before_correction.reset();
                other.line_items.push_back(l);
            }
        // Corrections that only add lines have no before-line, and the invoice would be left
        // without lines; one line is put in so that there is something to correct.
        if (other.line_items.empty()) other.line_items.push_back(line("Towar A", 1, 1.0));
        const auto other_id = create(other).invoice.id;
        run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20260302-ABCDEF012346-AB' WHERE "
            "id = ?",
            {other_id});
        correction.original_invoice_ids.emplace(std::vector<std::int64_t>{other_id});
        const auto written = try_create(correction);
        if (!written) return std::unexpected("not written for FV/002/03/2026: " + written.error());
        std::string xml = document_of(written->invoice.id);
        EXPECT_EQ(test::fa3_schema_errors(xml), "");
        // The correction goes before the invoice it refers to. Both must be gone by the time of
        // the import, leaving the stored invoice as the only one to be corrected.
        run("DELETE FROM invoices WHERE id = ?", {written->invoice.id});
        run("DELETE FROM invoices WHERE id = ?", {other_id});
        // The invoice number and the part of the KSeF number that differs are exchanged. Each pair
        // has equal length, and the two KSeF numbers differ only in ABCDEF012346 against
        // ABCDEF012345.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"FV/002/03/2026", "FV/001/03/2026"},
                                       {"ABCDEF012346", "ABCDEF012345"}}) {
            // The search resumes behind the text just put in, so the loop ends even if a
            // replacement contained the text it looks for.
            for (auto at = xml.find(from); at != std::string::npos; at = xml.find(from, at + to.size()))
                xml.replace(at, from.size(), to);
        }
        auto imported = commands::invoices::import_invoice_xml(pool(), company_, xml);
        if (!imported) return std::unexpected("import: " + imported.error());
        // Confirms that the import linked the file to the stored invoice. Otherwise the
        // before-state would be judged against another invoice or none, and the case would prove
        // nothing.
        if (imported->payload.original_invoice_ids != std::optional(std::vector<std::int64_t>{original_}))
            return std::unexpected(std::string("the import did not find FV/001/03/2026"));
        return std::move(imported->payload);
    }

    std::int64_t original_ = 0;
};

// The summary amounts of an FA(3) document in document order ("P_13_1 -40.00 P_14_1 -9.20
// P_15 -49.20"), for the rates it has.
std::string sums_of(const std::string& xml) {
    static const std::regex amount(R"(<(P_13_\d+|P_14_\d+|P_15)>([^<]*)</)");
    std::string out;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), amount); it != std::sregex_iterator(); ++it)
        out += (out.empty() ? "" : " ") + (*it)[1].str() + " " + (*it)[2].str();
    return out;
}

struct CorrectionCase {
    const char* name;
    // A function rather than a finished payload: it needs the fixture for the id of the corrected
    // invoice, and each way in gets a fresh copy of its own.
    std::function<CreateInvoicePayload(const CorrectionRules&)> correction;
    std::string refusal;  // empty: accepted
    // The change the correction makes, after-lines less before-lines, and not the new value of the
    // invoice.
    double net_total = 0;
    std::string edit_refusal = {};  // an edit's, where it differs from the creation's
    std::string sums = {};          // the document's summary of an accepted issued correction: the change
};

TEST_F(CorrectionRules, TheBeforeStateIsTheCorrectedInvoicesStoredLines) {
    const std::string differs_tail =
        ". Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż właściwą fakturę.";
    // Each row states a correction and either the whole refusal or the change in the totals.
    // "Pozycja n korekty" counts the correction's own lines, before and after alike, while
    // "pozycji n faktury" counts those of the corrected invoice.
    const std::vector<CorrectionCase> cases{
        {"before-state equal", [](const CorrectionRules& t) { return t.exact_correction(); }, "", 215.0, "",
         "P_13_1 200.00 P_14_1 46.00 P_13_2 15.00 P_14_2 1.20 P_15 262.20"},
        {"one line by its name",
         [](const CorrectionRules& t) {
             // A correction need not repeat the lines it leaves alone. The single before-line
             // finds position 2 by its name, and the change is 165.00 − 150.00 = 15.00 net with
             // 1.20 VAT.
             return t.correction({before(line("Towar B", 3, 50.0, "8")), line("Towar B", 3, 55.0, "8")});
         },
         "", 15.0, "", "P_13_2 15.00 P_14_2 1.20 P_15 16.20"},
        {"quantity differs (the invoice has 10 × 100.00)",
         [](const CorrectionRules& t) {
             // Both before-lines are wrong here, the second with 55.00 instead of 50.00, yet only
             // the first difference is reported.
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
             // No line of the invoice is called Towar C. The quantity and price agree with
             // position 1, so the before-line is held to that one and the name is what differs.
             return t.correction({before(line("Towar C", 10, 100.0)), line("Towar C", 12, 100.0)});
         },
         "Pozycja 1 korekty (stan przed korektą): nazwa „Towar C” różni się od pozycji 1 faktury FV/001/03/2026, "
         "gdzie wynosi „Towar A”" +
             differs_tail},
        {"a discount the line lacks (3 × 50.00 less 10 % stated for 3 × 50.00)",
         [](const CorrectionRules& t) {
             // 3 × 50.00 less 10 % is 135.00, and so is the after-line of 3 × 45.00; the totals
             // alone would show no change, so the discount has to be compared by itself.
             return t.correction({before(discounted(line("Towar B", 3, 50.0, "8"), 10)), line("Towar B", 3, 45.0, "8")});
         },
         "Pozycja 1 korekty (stan przed korektą): rabat 10% różni się od pozycji 2 faktury FV/001/03/2026, gdzie "
         "wynosi 0%" +
             differs_tail},
        {"without the discount the line has",
         [](const CorrectionRules& t) {
             // The reverse: position 6 is worth 190.00 after its 5 %, and the before-line would
             // take off 200.00.
             return t.correction({before(line("Towar G", 2, 100.0)), line("Towar G", 2, 90.0)});
         },
         "Pozycja 1 korekty (stan przed korektą): rabat 0% różni się od pozycji 6 faktury FV/001/03/2026, gdzie "
         "wynosi 5%" +
             differs_tail},
        {"the discount the line has",
         [](const CorrectionRules& t) {
             // The discount of 10 % picks position 4 out of the two Towar E lines. 180.00 becomes
             // 190.00 at 5 %, a change of 10.00 net and 2.30 VAT.
             return t.correction({before(discounted(line("Towar E", 4, 50.0), 10)), discounted(line("Towar E", 4, 50.0), 5)});
         },
         "", 10.0, "", "P_13_1 10.00 P_14_1 2.30 P_15 12.30"},
        {"a line priced from gross, stated from its net price",
         [](const CorrectionRules& t) {
             // 3 × 27.10 = 81.30 is one grosz more than the stored 81.29. The refusal names the
             // net value, since the stored line was not priced from a net unit price.
             return t.correction({before(line("Kawa", 3, 27.10)), line("Kawa", 3, 25.0)});
         },
         "Pozycja 1 korekty (stan przed korektą): wartość netto 81,30 różni się od pozycji 7 faktury FV/001/03/2026, "
         "gdzie wynosi 81,29" +
             differs_tail},
        {"a line priced from gross, stated from its gross price",
         [](const CorrectionRules& t) {
             // Stated from its gross price the line comes out at 81.29 again. 3 × 30.00 is 90.00
             // gross, 16.83 VAT and 73.17 net, so the change is −8.12 net, −1.87 VAT and −9.99
             // gross.
             return t.correction({before(from_gross("Kawa", 3, 33.33)), from_gross("Kawa", 3, 30.0)});
         },
         "", -8.12, "", "P_13_1 -8.12 P_14_1 -1.87 P_15 -9.99"},
        {"after-lines alone add to the invoice",
         [](const CorrectionRules& t) {
             // Nothing is subtracted without a before-line, so the two lines count in full:
             // 1200.00 + 165.00 = 1365.00, although the invoice has lines of the same names.
             return t.correction({line("Towar A", 12, 100.0), line("Towar B", 3, 55.0, "8")});
         },
         "", 1365.0, "", "P_13_1 1200.00 P_14_1 276.00 P_13_2 165.00 P_14_2 13.20 P_15 1654.20"},
        {"an added line alone",
         [](const CorrectionRules& t) { return t.correction({line("Towar F", 2, 25.0)}); }, "", 50.0, "",
         "P_13_1 50.00 P_14_1 11.50 P_15 61.50"},
        {"a difference (rebate) line alone",
         [](const CorrectionRules& t) { return t.correction({line("Rabat", 1, -100.0)}); }, "", -100.0, "",
         "P_13_1 -100.00 P_14_1 -23.00 P_15 -123.00"},
        {"a removal alone",
         [](const CorrectionRules& t) { return t.correction({before(line("Towar B", 3, 50.0, "8"))}); }, "", -150.0,
         "", "P_13_2 -150.00 P_14_2 -12.00 P_15 -162.00"},
        {"a removal, a change and an added line",
         [](const CorrectionRules& t) {
             // An added line may stand in front of the pairs. At 23 % the change is 50.00 +
             // (400.00 − 320.00) = 130.00 and at 8 % it is −150.00, so −20.00 net; with VAT of
             // 29.90 and −12.00 the gross is −2.10.
             return t.correction({line("Towar F", 2, 25.0), before(line("Towar B", 3, 50.0, "8")),
                                  before(line("Towar A", 4, 80.0)), line("Towar A", 5, 80.0)});
         },
         "", -20.0, "", "P_13_1 130.00 P_14_1 29.90 P_13_2 -150.00 P_14_2 -12.00 P_15 -2.10"},
        {"one line stated before twice",
         [](const CorrectionRules& t) {
             // A line of the invoice can be matched by one before-line only. The first takes
             // position 2, and the second finds nothing left of that name, which would otherwise
             // take the 150.00 off twice.
             return t.correction({before(line("Towar B", 3, 50.0, "8")), before(line("Towar B", 3, 50.0, "8"))});
         },
         "Pozycja 2 korekty (stan przed korektą, „Towar B”) nie odpowiada żadnej pozycji faktury FV/001/03/2026. "
         "Stan przed korektą musi powtarzać pozycję faktury korygowanej; pozycję, którą korekta dodaje, podaj bez "
         "oznaczenia „stan przed korektą”."},
        {"received correction of an invoice not in the database",
         [](const CorrectionRules& t) {
             // The before-state of 12 × 100.00 is not compared with anything, and the change is 2
             // × 100.00. No summary is given, because documents are checked for issued corrections
             // only.
             return t.correction({before(line("Towar A", 12, 100.0)), line("Towar A", 14, 100.0)}, Of::received);
         },
         "", 200.0},
        {"issued correction of an invoice not in the database",
         [](const CorrectionRules& t) {
             // At creation there is no link by id, and the refusal asks for one. An edit starts
             // from a correction that has its link, so there the typed reference itself is
             // refused, with another text.
             return t.correction({before(line("Towar A", 12, 100.0)), line("Towar A", 14, 100.0)}, Of::outside);
         },
         "Faktura korygująca wymaga wskazania przynajmniej jednej faktury korygowanej", 0,
         // The edited correction keeps its stored link beside the reference.
         "Wystawiana korekta wskazuje fakturę korygowaną z listy, nie wpisem spoza aplikacji"},
        {"the second of two lines of one name",
         [](const CorrectionRules& t) {
             // The name fits positions 1 and 3, while quantity and price fit position 3 alone. The
             // change is 280.00 − 320.00 = −40.00.
             return t.correction({before(line("Towar A", 4, 80.0)), line("Towar A", 4, 70.0)});
         },
         "", -40.0, "", "P_13_1 -40.00 P_14_1 -9.20 P_15 -49.20"},
        {"of two lines of one name, the one agreeing in more",
         [](const CorrectionRules& t) {
             // 90.00 fits neither Towar A line, but the quantity of 4 agrees with position 3, so
             // the refusal names that line and its 80.00 rather than position 1.
             return t.correction({before(line("Towar A", 4, 90.0)), line("Towar A", 4, 70.0)});
         },
         "Pozycja 1 korekty (stan przed korektą): cena jednostkowa netto 90,00 różni się od pozycji 3 faktury "
         "FV/001/03/2026, gdzie wynosi 80,00" +
             differs_tail},
        {"of two lines of one name differing in the discount, the second one",
         [](const CorrectionRules& t) {
             // Having no discount, the before-line belongs to position 5 and not to position 4,
             // the first of that name. 200.00 becomes 180.00, hence −20.00 net and −4.60 VAT.
             return t.correction({before(line("Towar E", 4, 50.0)), discounted(line("Towar E", 4, 50.0), 10)});
         },
         "", -20.0, "", "P_13_1 -20.00 P_14_1 -4.60 P_15 -24.60"},
        {"of two lines of one name differing in the discount, the second one named",
         [](const CorrectionRules& t) {
             // The price fits neither Towar E line. Position 5 agrees in quantity and in having no
             // discount, position 4 in quantity alone, so position 5 is the one named.
             return t.correction({before(line("Towar E", 4, 55.0)), line("Towar E", 4, 50.0)});
         },
         "Pozycja 1 korekty (stan przed korektą): cena jednostkowa netto 55,00 różni się od pozycji 5 faktury "
         "FV/001/03/2026, gdzie wynosi 50,00" +
             differs_tail},
    };
    for (const char* way : {"create", "edit", "FA(3) import"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way) + ": " + c.name);
            // The corrected invoice stays; all that the previous case stored goes, including its
            // finalised corrections, which would otherwise change the state the next before-lines
            // are held to.
            run("DELETE FROM invoices WHERE id <> ?", {original_});
            // Starts as an error with empty text, so a way that set nothing would fail both kinds
            // of case.
            util::Result<db::models::InvoiceWithDetails> made = std::unexpected(std::string());
            const std::string way_name = way;
            if (way_name == "create") {
                made = try_create(c.correction(*this));
            } else if (way_name == "edit") {
                // An edit of a correction saved valid; the links it leaves out stay as stored.
                auto edited = c.correction(*this);
                const bool received = edited.direction == records::Direction::received;
                // An issued case starts from the exact correction, and the edit under test
                // replaces its lines. A received case is saved first as it is, since the exact
                // correction is an issued document.
                const auto id = create(received ? edited : exact_correction()).invoice.id;
                made = try_update(id, edited);
            } else {
                // Only an issued correction of the stored invoice has a document to import.
                auto corrected = c.correction(*this);
                if (corrected.original_invoice_ids != std::optional(std::vector<std::int64_t>{original_})) continue;
                auto imported = through_import(std::move(corrected));
                // Even the cases that end in a refusal must get through the import: the
                // before-state is judged when the imported payload is saved, one step later.
                ASSERT_TRUE(imported) << imported.error();
                made = try_create(std::move(*imported));
            }
            if (c.refusal.empty()) {
                ASSERT_TRUE(made) << made.error();
                EXPECT_DOUBLE_EQ(made->invoice.net_total, c.net_total);
                // An issued correction is followed to its document: it must also pass
                // finalisation, the document must fit the FA(3) schema, and its summary must show
                // the change rather than the new totals.
                if (made->invoice.direction == records::Direction::issued) {
                    EXPECT_TRUE(try_finalize(made->invoice.id)) << "the accepted correction finalises";
                    const std::string xml = document_of(made->invoice.id);
                    EXPECT_EQ(test::fa3_schema_errors(xml), "");
                    EXPECT_EQ(sums_of(xml), c.sums);
                }
            } else {
                ASSERT_FALSE(made);
                EXPECT_EQ(made.error(), way_name == "edit" && !c.edit_refusal.empty() ? c.edit_refusal : c.refusal);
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
    // Later corrections bear a number of their own, since the first one is stored beside them.
    const auto second = [&](std::vector<db::models::CreateInvoiceLinePayload> lines) {
        return correction(std::move(lines), Of::stored, "KOR/2/2026");
    };
    // Continues from the first correction: Towar A 12 → 13 is +100.00, Towar B 55.00 → 60.00 is
    // +15.00 and Towar D 1 → 2 is +10.00, so 125.00 in all.
    const auto as_left =
        second({before(line("Towar A", 12, 100.0)), line("Towar A", 13, 100.0), before(line("Towar B", 3, 55.0, "8")),
                line("Towar B", 3, 60.0, "8"), before(line("Towar D", 1, 10.0)), line("Towar D", 2, 10.0)});
    // Goes by the invoice as issued, 10 → 13, which is +300.00. It holds only while the first
    // correction is a draft.
    const auto as_issued = second({before(line("Towar A", 10, 100.0)), line("Towar A", 13, 100.0)});
    // Names the second Towar A, which the first correction removes. Once that one is finalised,
    // the only Towar A left is position 1 with 12 pieces, and so the refusal compares 4 with 12.
    const auto taken_off = second({before(line("Towar A", 4, 80.0)), line("Towar A", 4, 70.0)});
    const std::string tail =
        ". Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż właściwą fakturę.";
    const struct {
        const char* name;
        // The switch of the table: the same payload is accepted or refused according to whether
        // the first correction has been finalised.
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
                // The correction to be edited has to be valid in the state at hand, so it is saved
                // from the lines as left or as issued, depending on whether the first one counts.
                const auto id = create(c.first_finalised ? as_left : as_issued).invoice.id;
                made = try_update(id, c.correction);
            }
            if (c.refusal.empty()) {
                ASSERT_TRUE(made) << made.error();
                EXPECT_DOUBLE_EQ(made->invoice.net_total, c.net_total);
                // Finalisation must reach the same verdict as saving; in the draft cases this
                // means the first correction still does not count.
                EXPECT_TRUE(try_finalize(made->invoice.id)) << "the accepted correction finalises";
            } else {
                ASSERT_FALSE(made);
                EXPECT_EQ(made.error(), c.refusal);
            }
        }
    }
}

// Of two lines of one name, a before-state typed from the invoice as issued after a
// correction changed the second names the second as it now stands, not the first at its place.
TEST_F(CorrectionRules, AStaleBeforeStateNamesTheLineItRepeatsAsIssued) {
    // K1: the second Towar A 4 × 80.00 → 10 × 90.00.
    const auto k1 = create(correction({before(line("Towar A", 4, 80.0)), line("Towar A", 10, 90.0)})).invoice.id;
    ASSERT_TRUE(try_finalize(k1));
    // 4 × 80.00 is what position 3 held when the invoice was issued, and this identifies the line;
    // the refusal then gives its present quantity of 10.
    auto made = try_create(
        correction({before(line("Towar A", 4, 80.0)), line("Towar A", 3, 80.0)}, Of::stored, "KOR/2/2026"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(),
              "Pozycja 1 korekty (stan przed korektą): ilość 4 różni się od pozycji 3 faktury FV/001/03/2026 (po "
              "korekcie KOR/1/2026), gdzie wynosi 10. Stan przed korektą musi powtarzać dane faktury korygowanej — "
              "popraw go albo wskaż właściwą fakturę.");
    // As it stands, the same line is taken.
    made = try_create(
        correction({before(line("Towar A", 10, 90.0)), line("Towar A", 3, 90.0)}, Of::stored, "KOR/2/2026"));
    ASSERT_TRUE(made) << made.error();
    // 3 × 90.00 − 10 × 90.00 = 270.00 − 900.00 = −630.00.
    EXPECT_DOUBLE_EQ(made->invoice.net_total, -630.0);
}

TEST_F(CorrectionRules, FinalisationHoldsTheStoredBeforeStateToTheCorrectedInvoice) {
    // Saved in a valid state first; the wrong before-state can then only come from the UPDATE, and
    // only finalisation is left to notice it.
    const auto id = create(exact_correction()).invoice.id;
    // The before-state changed after saving (an older version, a direct write).
    run("UPDATE invoice_line_items SET quantity = 12 WHERE invoice_id = ? AND line_number = 1", {id});
    auto refused = try_finalize(id);
    ASSERT_FALSE(refused);
    // rfind with position 0 tests whether the text begins with this; the ending is compared in
    // full by other cases.
    EXPECT_EQ(refused.error().rfind("Pozycja 1 korekty (stan przed korektą): ilość 12 różni się od pozycji 1 faktury "
                                    "FV/001/03/2026, gdzie wynosi 10",
                                    0),
              0u)
        << refused.error();
    // A refused finalisation must leave the status alone, so that the draft can be put right and
    // tried again.
    EXPECT_EQ(status_of(id), "draft");

    // Or it gained a discount the corrected invoice's line lacks.
    run("UPDATE invoice_line_items SET quantity = 10, discount_percent = 10 WHERE invoice_id = ? AND line_number = 1 "
        "AND is_before_correction = 1",
        {id});
    refused = try_finalize(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Pozycja 1 korekty (stan przed korektą): rabat 10% różni się od pozycji 1 faktury FV/001/03/2026, gdzie "
              "wynosi 0%. Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż właściwą "
              "fakturę.");
    EXPECT_EQ(status_of(id), "draft");

    run("UPDATE invoice_line_items SET discount_percent = NULL WHERE invoice_id = ? AND line_number = 1", {id});
    // With quantity and discount restored, the same draft finalises, which shows that the two
    // refusals left nothing behind.
    EXPECT_TRUE(try_finalize(id));
}

// A correction stands after every correction of its invoice issued before it, whatever date it
// bears: one dated before an issued correction of the same invoice, or before the invoice
// itself, is refused at saving, at an edit and at the finalisation of a draft; the chain that
// is taken keeps the lines as corrected equal to the sum of the documents.
TEST_F(CorrectionRules, ACorrectionDatedBeforeItsChainIsRefusedAndTheChainSumsUp) {
    // The sale date stays at that of the invoice while the issue date moves, so the issue date
    // alone decides these cases.
    const auto dated = [&](const std::string& date, std::vector<db::models::CreateInvoiceLinePayload> lines,
                           std::string number) {
        auto p = correction(std::move(lines), Of::stored, std::move(number));
        p.issue_date = date;
        p.sale_date = "2026-03-02";
        return p;
    };
    // K1 of 2026-03-20: Towar A 10 → 9, −100.00.
    const auto k1 = create(dated("2026-03-20", {before(line("Towar A", 10, 100.0)), line("Towar A", 9, 100.0)},
                                 "KOR/1/2026"))
                        .invoice.id;
    ASSERT_TRUE(try_finalize(k1));

    // The wording for a correction dated between the invoice and K1. It gives K1's date as the
    // earliest allowed, and that day itself is permitted.
    const std::string before_k1 =
        "Data wystawienia korekty (2026-03-15) jest wcześniejsza niż data wystawionej już korekty KOR/1/2026 "
        "(2026-03-20) faktury FV/001/03/2026. Korekta koryguje fakturę w stanie, w jakim zostawiły ją korekty "
        "wystawione przed nią — ustaw datę wystawienia nie wcześniejszą niż 2026-03-20.";
    const std::string before_invoice =
        "Data wystawienia korekty (2026-02-10) jest wcześniejsza niż data wystawienia faktury korygowanej "
        "FV/001/03/2026 (2026-03-02). Korekta nie może poprzedzać faktury, którą koryguje — ustaw datę wystawienia "
        "nie wcześniejszą niż 2026-03-02.";
    // In the first row the lines are stale as well, 10 where K1 left 9, and still the date is what
    // the refusal names. The difference line has no before-state to compare and is refused for its
    // date all the same. 2026-02-10 precedes both K1 and the invoice, and the invoice is the one
    // named.
    const struct {
        const char* name;
        std::string date;
        std::vector<db::models::CreateInvoiceLinePayload> lines;
        std::string refusal;
    } cases[] = {
        // The issue's Kb: the line as issued, dated before K1, as if K1 had not been.
        {"before an issued correction, the invoice as issued", "2026-03-15",
         {before(line("Towar A", 10, 100.0)), line("Towar A", 8, 100.0)}, before_k1},
        {"before an issued correction, the invoice as it left it", "2026-03-15",
         {before(line("Towar A", 9, 100.0)), line("Towar A", 8, 100.0)}, before_k1},
        {"before an issued correction, a difference alone", "2026-03-15", {line("Rabat", 1, -50.0)}, before_k1},
        {"before the invoice it corrects", "2026-02-10",
         {before(line("Towar A", 9, 100.0)), line("Towar A", 8, 100.0)}, before_invoice},
    };
    // Continues from K1 with 9 → 8 on a later day. It is the starting point for the edit and the
    // draft, and later becomes K2 of the chain.
    const auto valid = dated("2026-03-25", {before(line("Towar A", 9, 100.0)), line("Towar A", 8, 100.0)},
                             "KOR/2/2026");
    for (const char* way : {"create", "edit", "finalisation of a draft"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way) + ": " + c.name);
            run("DELETE FROM invoices WHERE id NOT IN (?, ?)", {original_, k1});
            const std::string w = way;
            util::Result<db::models::InvoiceWithDetails> made = std::unexpected(std::string());
            if (w == "create") {
                made = try_create(dated(c.date, c.lines, "KOR/2/2026"));
            } else if (w == "edit") {
                made = try_update(create(valid).invoice.id, dated(c.date, c.lines, "KOR/2/2026"));
            } else {
                // A draft saved valid whose date a later write moved.
                const auto id = create(valid).invoice.id;
                // Only the date is moved; the lines still state the invoice as K1 left it.
                run("UPDATE invoices SET issue_date = ? WHERE id = ?", {c.date, id});
                made = try_finalize(id);
                EXPECT_EQ(status_of(id), "draft");
            }
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), c.refusal);
        }
    }

    // The chain taken: K1, then K2 on a later day and K3 on K2's day, each from the state the
    // ones before left; an issued correction judged again keeps its place.
    run("DELETE FROM invoices WHERE id NOT IN (?, ?)", {original_, k1});
    const auto k2 = create(valid).invoice.id;
    ASSERT_TRUE(try_finalize(k2));
    // Bears the same day as K2, so an equal date is allowed. It takes off the last 8 × 100.00 and
    // adds a line of −1 × 80.00, −880.00 together.
    const auto k3 = try_create(dated("2026-03-25", {before(line("Towar A", 8, 100.0)), line("Towar A", 0, 100.0),
                                                    line("Towar A (zwrot)", -1, 80.0)},
                                     "KOR/3/2026"));
    ASSERT_TRUE(k3) << k3.error();
    ASSERT_TRUE(try_finalize(k3->invoice.id));
    for (const auto id : {k1, k2, k3->invoice.id}) {
        // K1 states 10 pieces, which was right in its own place, though the chain now stands at 0.
        // Judging it again must leave out the corrections issued after it, or an issued document
        // would turn invalid.
        auto judged = commands::invoices::check_stored_invoice_rules(pool(), nullptr, company_, id);
        EXPECT_TRUE(judged) << id << ": " << judged.error();
    }
    // With no limit given, the state after the whole chain comes back, together with the numbers
    // of the corrections applied, in their order.
    auto state = commands::invoices::lines_as_corrected(pool(), company_, original_, std::nullopt, std::nullopt);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->corrections, (std::vector<std::string>{"KOR/1/2026", "KOR/2/2026", "KOR/3/2026"}));
    std::int64_t standing = 0;
    // The sums are kept in whole grosze, so adding many amounts brings in no floating-point error
    // and the two totals can be compared for equality.
    for (const auto& l : state->line_items) standing += util::to_grosze(l.net_amount);
    std::int64_t documents = 0;
    for (const auto id : {original_, k1, k2, k3->invoice.id}) documents += util::to_grosze(reread(id)->invoice.net_total);
    // The rule the chain must keep: the lines as they stand are worth exactly what the invoice and
    // its corrections add up to.
    EXPECT_EQ(standing, documents);
    // 2121.29 issued, then −100.00, −100.00 and −880.00 (8 → 0 and one unit taken back at 80.00).
    EXPECT_EQ(documents, util::to_grosze(1041.29));
}

// A correction that changes the buyer's name or address states the buyer as on the corrected
// invoice (Podmiot2K), on its creation, its edit and a draft changed before finalisation; one
// that changes the buyer's NIP is refused, naming the correction to zero. A correction leaving
// the buyer as it was states no Podmiot2K.
TEST_F(CorrectionRules, ACorrectionOfTheBuyersDataStatesTheBuyerAsOnTheCorrectedInvoice) {
    // The pair unchanged: only the buyer's data is corrected.
    const auto unchanged_pair = [&] {
        // The same line before and after makes a change of 0.00, so the buyer's data is the only
        // thing this correction alters.
        auto p = correction({before(line("Towar B", 3, 50.0, "8")), line("Towar B", 3, 50.0, "8")});
        p.correction_reason = "Zmiana danych nabywcy";
        return p;
    };
    // 7792433527 has a valid check digit, so this refusal comes from the rule about changing the
    // buyer and not from the check of the NIP.
    const std::string nip_refusal =
        "Korekta zmienia NIP nabywcy faktury FV/001/03/2026 (z 1234563218 na 7792433527). NIP nabywcy nie podlega "
        "korekcie danych: wystaw korektę faktury FV/001/03/2026 do zera (każda pozycja w stanie przed korektą, bez "
        "stanu po korekcie), a potem nową fakturę dla właściwego nabywcy.";
    // The former buyer in full, name and address, whichever of the two was changed. It is written
    // without white space between the tags, as the document is compared after that space is
    // removed.
    const std::string as_corrected =
        "<Podmiot2K><DaneIdentyfikacyjne><NIP>1234563218</NIP><Nazwa>Kontrahent sp. z o.o.</Nazwa>"
        "</DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju><AdresL1>Prosta 1</AdresL1><AdresL2>00-001 "
        "Warszawa</AdresL2></Adres></Podmiot2K>";
    const struct {
        const char* name;
        // Applied to the request for a creation or an edit; `sql` does the same to a stored draft,
        // and the two have to stay in step.
        std::function<void(CreateInvoicePayload&)> change;
        const char* sql;  // the same change written into a stored draft
        // The parameters of `sql` without the draft's id, which is appended last once it is known.
        // The NIP statement uses ?1 twice, so one value fills both columns.
        std::vector<Value> values;
        std::string refusal;  // empty: taken, with Podmiot2K
        std::string buyer;    // Podmiot2's name and first address line, when taken
    } cases[] = {
        {"name", [](CreateInvoicePayload& p) { p.contractor_name = "Kontrahent Nowy sp. z o.o."; },
         "UPDATE invoices SET contractor_name = ? WHERE id = ?", {std::string("Kontrahent Nowy sp. z o.o.")}, "",
         "<Nazwa>Kontrahent Nowy sp. z o.o.</Nazwa></DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju><AdresL1>Prosta "
         "1</AdresL1>"},
        {"address",
         [](CreateInvoicePayload& p) {
             p.contractor_street = "Nowa";
             p.contractor_building_number = "5";
         },
         "UPDATE invoices SET contractor_street = ?, contractor_building_number = '5' WHERE id = ?",
         {std::string("Nowa")}, "",
         "<Nazwa>Kontrahent sp. z o.o.</Nazwa></DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju><AdresL1>Nowa "
         "5</AdresL1>"},
        {"NIP", [](CreateInvoicePayload& p) { p.contractor_nip = "7792433527"; },
         "UPDATE invoices SET contractor_nip = ?1, contractor_tax_id_value = ?1 WHERE id = ?2",
         {std::string("7792433527")}, nip_refusal, ""},
    };
    for (const char* way : {"create", "edit", "finalisation of a draft"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way) + ": " + c.name);
            run("DELETE FROM invoices WHERE id <> ?", {original_});
            auto changed = unchanged_pair();
            c.change(changed);
            const std::string w = way;
            util::Result<db::models::InvoiceWithDetails> made = std::unexpected(std::string());
            if (w == "create") {
                made = try_create(changed);
            } else if (w == "edit") {
                made = try_update(create(unchanged_pair()).invoice.id, changed);
            } else {
                const auto id = create(unchanged_pair()).invoice.id;
                auto values = c.values;
                values.emplace_back(id);
                run(c.sql, values);
                // Nothing has judged the changed row yet, so the draft is only read back here; the
                // verdict comes from the finalisation below.
                made = reread(id);
            }
            // A creation and an edit refuse a changed NIP at once. For a draft changed by SQL the
            // refusal is awaited at finalisation instead.
            if (!c.refusal.empty() && w != "finalisation of a draft") {
                ASSERT_FALSE(made);
                EXPECT_EQ(made.error(), c.refusal);
                continue;
            }
            ASSERT_TRUE(made) << made.error();
            auto finalised = try_finalize(made->invoice.id);
            if (!c.refusal.empty()) {
                ASSERT_FALSE(finalised);
                EXPECT_EQ(finalised.error(), c.refusal);
                EXPECT_EQ(status_of(made->invoice.id), "draft");
                continue;
            }
            ASSERT_TRUE(finalised) << finalised.error();
            const std::string document = document_of(made->invoice.id);
            EXPECT_EQ(test::fa3_schema_errors(document), "");
            // Removes the indentation between elements so that a run of several tags can be
            // searched for as one string. The schema check above uses the document as written.
            const std::string xml = std::regex_replace(document, std::regex(R"(>\s+<)"), "><");
            EXPECT_NE(xml.find(as_corrected), std::string::npos) << xml;
            // The closing bracket matters: "<Podmiot2>" does not match Podmiot2K, which holds the
            // former buyer.
            const auto buyer = xml.find("<Podmiot2>");
            ASSERT_NE(buyer, std::string::npos) << xml;
            // Equal positions mean that the expected text starts at the first name after Podmiot2,
            // so it is the buyer's own. Merely finding it somewhere would not tell it from another
            // party's data; if it is absent, npos differs from the position of the name.
            EXPECT_EQ(xml.find(c.buyer, buyer), xml.find("<Nazwa>", buyer)) << xml;
        }
    }
    run("DELETE FROM invoices WHERE id <> ?", {original_});
    const auto same = try_create(unchanged_pair());
    ASSERT_TRUE(same) << same.error();
    // With the same buyer on both documents there is no former state to give, and the element must
    // be left out.
    EXPECT_EQ(document_of(same->invoice.id).find("Podmiot2K"), std::string::npos);
}

// A line typed as the new state of a stored line without its before-line is an added line: it
// is taken and charged in full, and the save says so in Polish with how to state a change. A
// changed pair, or an added line of another name or price, bears no note.
TEST_F(CorrectionRules, AnUnflaggedLineRepeatingAStoredLineIsTakenWithANote) {
    // The amounts show how each is charged: 2 × 50.00 alone is 100.00 in full, the same line after
    // its before-line is 100.00 − 150.00 = −50.00, and 2 × 45.00 is 90.00 without a note because
    // its price is not that of the stored line.
    const struct {
        const char* name;
        std::vector<db::models::CreateInvoiceLinePayload> lines;
        double net_total;
        std::vector<std::string> notes;
    } cases[] = {
        {"Towar B 2 × 50.00 alone (meant: 2 instead of 3)", {line("Towar B", 2, 50.0, "8")}, 100.0,
         {"Pozycja 1 korekty („Towar B”) powtarza pozycję 2 faktury FV/001/03/2026 bez stanu przed korektą, więc jest "
          "pozycją dodaną i zwiększa korektę o całą swoją kwotę (100,00 netto). Jeśli miała zmienić tę pozycję, podaj "
          "przed nią pozycję faktury w stanie przed korektą (oznaczoną „stan przed korektą”), a po niej stan po "
          "korekcie."}},
        {"the same as a changed pair", {before(line("Towar B", 3, 50.0, "8")), line("Towar B", 2, 50.0, "8")}, -50.0,
         {}},
        {"another name", {line("Towar F", 2, 50.0, "8")}, 100.0, {}},
        {"another price", {line("Towar B", 2, 45.0, "8")}, 90.0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM invoices WHERE id <> ?", {original_});
        const auto made = try_create(correction(c.lines));
        ASSERT_TRUE(made) << made.error();
        EXPECT_DOUBLE_EQ(made->invoice.net_total, c.net_total);
        EXPECT_EQ(commands::invoices::saved_document_warnings(pool(), *made), c.notes);
        const auto reply = commands::invoices::saved_document_reply(pool(), *made);
        // Without notes the reply has no "warnings" key at all, rather than an empty list.
        EXPECT_EQ(reply.contains("warnings"), !c.notes.empty());
        // Saving the same lines again through an edit must give the same note; it may not vanish
        // after the first save.
        const auto edited = try_update(made->invoice.id, correction(c.lines));
        ASSERT_TRUE(edited) << edited.error();
        EXPECT_EQ(commands::invoices::saved_document_warnings(pool(), *edited), c.notes);
    }
}

// ------------------------------------------------------------ rate date and currency

struct RateDateCase {
    const char* rate_date;
    bool accepted;
};

TEST_F(InvoiceRules, ARateDateAfterTheIssueDateIsRefusedAtSavingAndAtFinalisation) {
    // An otherwise complete invoice in euro with the rate typed in, so that the date of the rate
    // is the only thing that varies.
    auto euro = [&](const std::string& rate_date) {
        auto p = request("FV/EUR/1");
        p.currency_code = "EUR";
        p.exchange_rate_info = db::models::ExchangeRateInfo{4.18, rate_date, "049/A/NBP/2025"};
        p.vat_exchange_rate = 4.18;
        return p;
    };
    const std::string issue_date = request().issue_date;
    // The limit lies at the issue date of the default request: the day before and the day itself
    // are accepted, the day after is refused, and so is a date in the next year.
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
                // The draft was saved with an accepted date; moving it by SQL leaves finalisation
                // as the only step that can object.
                run("UPDATE invoices SET exchange_rate_date = ? WHERE id = ?", {std::string(c.rate_date), id});
                made = try_finalize(id);
            }
            if (c.accepted) {
                ASSERT_TRUE(made) << made.error();
                ASSERT_TRUE(made->invoice.exchange_rate_info);
                // An accepted date must be stored as given, not replaced by the issue date or by
                // another day.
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
    // Each function brings the typed currency in by its own way and returns the saved invoice; all
    // three must store the same code.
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
             // The odd spelling is put into the stored row, as a copy takes its currency from
             // there and not from a request.
             run("UPDATE invoices SET currency_code = ? WHERE id = ?", {typed, id});
             auto copied = commands::invoices::copy_invoice_core_inner(
                 pool(), rates(), company_, id, {.issue_date = "2025-03-20", .sale_date = "2025-03-20"}, false);
             if (!copied) return std::unexpected(std::move(copied.error()));
             return std::move(copied->invoice);
         }},
    };
    for (const auto& [way, make] : ways) {
        // Lower case, mixed case and surrounding spaces: each must be stored as "PLN", or it would
        // be treated as a foreign currency in need of a rate.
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
    // Checked once for all the cases above: no rate was ever asked of the NBP, so none of the
    // spellings was taken for a foreign currency even for a moment.
    EXPECT_EQ(nbp_.request_count(), 0u);
}

}  // namespace
}  // namespace fakton::ops_test
