// Finalising drafts into the send queue and taking them back: the checks in their order, the
// status changes with the number claim and the event, and two finalisations at once.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <vector>

#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/read.hpp"
#include "app_state/app_state.hpp"
#include "db/models/company_payloads.hpp"
#include "invoice_xml/builder.hpp"
#include "ops_db.hpp"
#include "commands/invoices/create.hpp"
#include "support/fa3_schema.hpp"
#include "support/forked.hpp"

namespace fakton::ops_test {
namespace {

using commands::invoices::finalize_invoice_core;
using commands::invoices::unfinalize_invoice_core;

// The refusal when the status is no longer the expected one by the time of the update.
// TwoFinalisationsAtOnceChangeTheStatusOnce accepts it as one of the two ways to lose the race.
constexpr const char* kStatusChanged = "Status faktury zmienił się w trakcie operacji — odśwież i spróbuj ponownie";

// Adds a usable offline certificate to the base fixture, so that a refusal in these tests comes
// from the invoice unless the test changes the certificates itself.
class FinalizeTest : public OpsDb {
protected:
    void SetUp() override {
        // The base set-up has to run first, because the certificate is written for company_ in the
        // database it prepares.
        OpsDb::SetUp();
        add_offline_certificate(company_);
    }
};

// One way to break a created draft. Several cases break two rules at once: the sentence that comes
// back then tells which check runs first, so expected is compared in full.
struct Precondition {
    const char* name;
    // Edits the stored rows with plain SQL after creation, so the broken state does not have to
    // pass the checks of creation.
    std::function<void(OpsDb&, std::int64_t id)> arrange;
    std::string expected;
};

TEST_F(FinalizeTest, PreconditionsInTheirOrder) {
    const std::vector<Precondition> cases{
        {"pro-forma before its status",
         [](OpsDb& t, std::int64_t id) {
             // The status is wrong too and would be refused on its own, so the pro-forma sentence
             // proves that the document kind is looked at first.
             t.run("UPDATE invoices SET document_kind = 'proforma', ksef_status = 'accepted' WHERE id = ?", {id});
         },
         "Pro-forma nie jest dokumentem księgowym i nie może zostać wysłana do KSeF. Użyj akcji \"Otrzymano wpłatę\", "
         "aby przekształcić ją w fakturę VAT lub zaliczkową."},
        {"status before direction",
         [](OpsDb& t, std::int64_t id) {
             // Both the direction and the status are wrong here. The next case changes the
             // direction alone and gets the other sentence.
             t.run("UPDATE invoices SET direction = 'received', ksef_status = 'local' WHERE id = ?", {id});
         },
         "Tylko faktury w statusie szkic mogą być zatwierdzone do wysyłki"},
        {"received draft",
         [](OpsDb& t, std::int64_t id) { t.run("UPDATE invoices SET direction = 'received' WHERE id = ?", {id}); },
         "Tylko faktury wystawione mogą być zatwierdzone do wysyłki"},
        {"correction without its original",
         [](OpsDb& t, std::int64_t id) {
             // No correction link is stored, and the contractor is missing as well. The link is
             // reported, so it is checked before the contractor.
             t.run("UPDATE invoices SET invoice_type = 'VAT_CORRECTING', contractor_name = NULL WHERE id = ?", {id});
         },
         "Korekta FV/1/2025 nie wskazuje faktury korygowanej. Otwórz ją do edycji i wybierz fakturę w polu "
         "\"Korygowane faktury\", bo bez niej KSeF nie przyjmie korekty"},
        {"unreadable issue date before the contractor",
         [](OpsDb& t, std::int64_t id) {
             // The year has two digits, and the contractor is a single blank that would be refused
             // by itself if the date passed.
             t.run("UPDATE invoices SET issue_date = '24-05-01', contractor_name = ' ' WHERE id = ?", {id});
         },
         "Faktura FV/1/2025 ma nieprawidłową datę wystawienia \"24-05-01\" — popraw ją w edycji przed wysyłką"},
        {"blank contractor before the lines",
         [](OpsDb& t, std::int64_t id) {
             // A name made of blanks counts as no name. The lines are deleted too, to show that
             // the contractor is checked before them.
             t.run("UPDATE invoices SET contractor_name = '  ' WHERE id = ?", {id});
             t.run("DELETE FROM invoice_line_items WHERE invoice_id = ?", {id});
         },
         "Faktura musi mieć dane kontrahenta: wskaż nabywcę w edycji faktury (w poleceniu: contractor_id albo contractor_name z adresem) i zatwierdź ją ponownie."},
        {"no lines before the certificate",
         [](OpsDb& t, std::int64_t id) {
             t.run("DELETE FROM invoice_line_items WHERE invoice_id = ?", {id});
             // The certificates are not put back afterwards, so a case added below this one would
             // run without any. The lookup of the unknown id after the loop also runs in this
             // state, and still reports the missing invoice.
             t.run("DELETE FROM ksef_certificates");
         },
         "Faktura musi mieć co najmniej jedną pozycję"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the number FV/1/2025, so the previous holder has to go before the next
        // draft is created.
        run("DELETE FROM invoices");
        const auto id = create(request("FV/1/2025")).invoice.id;
        c.arrange(*this, id);
        auto result = finalize_invoice_core(pool(), company_, id);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
    // An id that no invoice has. The sentence covers a missing invoice and one of another company
    // alike, so the caller is not told which it was.
    EXPECT_EQ(finalize_invoice_core(pool(), company_, 987654).error(),
              "Faktura nie istnieje lub nie należy do aktywnej firmy");
}

// Typing slips that creation keeps as typed: each is either normalised into a valid document
// or refused at finalisation with a sentence naming it; no invalid document is ever queued.
TEST_F(FinalizeTest, SlipsGiveAValidDocumentOrARefusal) {
    using P = db::models::CreateInvoicePayload;
    // Fills in a complete third party, so the role and the share are the only values a slip can be
    // refused for.
    auto with_subject = [](P& p, std::int64_t rola, std::optional<std::string> udzial) {
        db::models::AdditionalSubjectPayload s;
        s.name = "Odbiorca";
        s.nip = "1234563218";
        s.street = "Polna";
        s.building_number = "3";
        s.city = "Gdańsk";
        s.postal_code = "80-001";
        s.rola = rola;
        s.udzial = std::move(udzial);
        p.additional_subjects.push_back(s);
    };
    // Leaves the IBAN unset: the number goes into account_number, and only it and the SWIFT differ
    // between cases.
    auto with_account = [](P& p, std::string number, std::optional<std::string> swift) {
        db::models::CreateInvoiceBankAccountPayload a;
        a.account_name = "Główny";
        a.account_number = std::move(number);
        a.swift = std::move(swift);
        p.bank_accounts.push_back(a);
    };
    // One typing slip applied to an otherwise good payload. Either in_document is a fragment that
    // the built XML must contain, or it is empty and refusal says how the error must begin.
    struct Slip {
        const char* name;
        std::function<void(P&)> change;
        std::string in_document;  // empty: refused
        // Compared as a prefix, so the role cases give just the field's label and not the whole
        // sentence.
        std::string refusal = {};
    };
    const std::vector<Slip> slips{
        {"NIP with hyphens", [](P& p) { p.contractor_nip = "123-456-32-18"; }, "<NIP>1234563218</NIP>"},
        {"NIP with PL and a blank", [](P& p) { p.contractor_nip = "PL 1234563218"; }, "<NIP>1234563218</NIP>"},
        {"lower-case currency",
         [](P& p) {
             p.currency_code = "eur";
             // The currency is foreign, so the payload brings its VAT rate along; the lower-case
             // code stays the only slip.
             p.vat_exchange_rate = 4.3;
         },
         "<KodWaluty>EUR</KodWaluty>"},
        {"role 0", [&](P& p) { with_subject(p, 0, std::nullopt); }, "", "Pole Rola podmiotu trzeciego"},
        {"role 12", [&](P& p) { with_subject(p, 12, std::nullopt); }, "", "Pole Rola podmiotu trzeciego"},
        {"share with a decimal comma", [&](P& p) { with_subject(p, 2, "12,5"); }, "<Udzial>12.5</Udzial>"},
        {"lower-case SWIFT", [&](P& p) { with_account(p, "61109010140000071219812874", "abcdplpw"); },
         "<SWIFT>ABCDPLPW</SWIFT>"},
        {"300-character notes", [](P& p) { p.notes = std::string(300, 'n'); }, "<Wartosc>nnnn"},
        // A simplified invoice may leave its buyer unnamed; any other invoice names one.
        {"simplified invoice without a buyer",
         [](P& p) {
             // The buyer is cleared exactly as in the VAT case below. The invoice type alone
             // decides between a document with BrakID and a refusal.
             p.invoice_type = records::InvoiceType::SIMPLIFIED;
             p.contractor_name.reset();
             p.contractor_nip.reset();
             p.contractor_street.reset();
             p.contractor_building_number.reset();
             p.contractor_postal_code.reset();
             p.contractor_city.reset();
         },
         "<BrakID>1</BrakID>"},
        {"VAT invoice without a buyer",
         [](P& p) {
             p.contractor_name.reset();
             p.contractor_nip.reset();
             p.contractor_street.reset();
             p.contractor_building_number.reset();
             p.contractor_postal_code.reset();
             p.contractor_city.reset();
         },
         "", "Faktura musi mieć dane kontrahenta: wskaż nabywcę w edycji faktury (w poleceniu: contractor_id albo contractor_name z adresem) i zatwierdź ją ponownie."},
    };
    for (const auto& slip : slips) {
        SCOPED_TRACE(slip.name);
        // No number is passed and nothing is deleted between slips: creation gives each invoice
        // the next free number, so the earlier ones can stay.
        auto p = request();
        slip.change(p);
        const auto id = create(p).invoice.id;
        ASSERT_NE(id, 0);
        auto finalised = finalize_invoice_core(pool(), company_, id);
        // An empty fragment marks a slip that must be refused. The invoice then has to remain a
        // draft that can still be edited, and there is no document to build.
        if (slip.in_document.empty()) {
            ASSERT_FALSE(finalised);
            EXPECT_TRUE(finalised.error().starts_with(slip.refusal)) << finalised.error();
            EXPECT_EQ(status_of(id), "draft");
            continue;
        }
        ASSERT_TRUE(finalised) << finalised.error();
        EXPECT_EQ(status_of(id), "ready_to_send");
        // Reads the invoice back from the database, so the document checked below is made from
        // what was saved and not from the payload.
        auto details = commands::invoices::fetch_invoice_details(pool(), id, company_);
        auto config = db::models::read_company_row(pool(), company_);
        ASSERT_TRUE(details && config);
        // The snapshot is passed as a pointer because an invoice without a buyer, such as the
        // simplified one, may have none; nullptr then stands for the unnamed buyer.
        auto xml = invoice_xml::build_invoice_xml(
            details->invoice, details->line_items, details->vat_summary, *config,
            details->contractor_snapshot ? &*details->contractor_snapshot : nullptr,
            details->bank_accounts, details->advance_links, details->correction_links, details->additional_subjects,
            details->payment_adjustments);
        ASSERT_TRUE(xml) << xml.error();
        // The schema check returns its errors as text, so an empty string means a valid document.
        // The fragment search after it shows that the slip was normalised and not just dropped.
        EXPECT_EQ(test::fa3_schema_errors(*xml), "");
        EXPECT_NE(xml->find(slip.in_document), std::string::npos) << *xml;
    }
}

// The accounts an invoice names, by direction. An issued invoice's own account must be one a
// transfer reaches: an NRB or an IBAN of any country with its check digits, or on a
// foreign-currency invoice another form beside a SWIFT; refused at creation, and at
// finalisation when stored before numbers were checked. A received invoice keeps its
// supplier's account as printed and warns when it is no valid NRB or IBAN.
TEST_F(FinalizeTest, AccountNumbersByDirection) {
    // An account as typed, tried on a received and on an issued invoice. The two outcomes are
    // independent: a US account with a SWIFT is accepted on an issued USD invoice, yet draws a
    // warning on a received one.
    struct Case {
        const char* name;
        std::optional<std::string> number;
        std::optional<std::string> iban;
        std::optional<std::string> swift;
        std::string currency;
        // A fragment looked for inside the message, which itself begins with the account's name.
        std::string issued_refusal;  // empty: accepted
        bool received_warns;
    };
    // These are the distinctive parts of three refusals: a Polish number with wrong check digits,
    // an IBAN with wrong digits or form, and a number that is neither. Telling them apart shows
    // which rule refused the account.
    const std::string nrb_digits = "ma błędne cyfry kontrolne — sprawdź, czy nie ma pomyłki w cyfrach";
    const std::string iban_digits = "ma błędne cyfry kontrolne albo niepoprawną postać";
    const std::string no_form = "nie jest poprawnym numerem NRB ani IBAN. Rachunek w innej postaci";
    // Neighbouring cases differ in one point. The last digit 4 changed to 5 breaks the NRB check;
    // 25 digits are one short; blanks between groups pass but dashes do not. The US number needs
    // both a SWIFT and a foreign currency: without the SWIFT, or in PLN, it is refused. A SWIFT
    // does not help a number that reads as an IBAN but fails its check digits.
    const std::vector<Case> cases{
        {"NRB", "61109010140000071219812874", std::nullopt, std::nullopt, "PLN", "", false},
        {"NRB with PL", "PL61109010140000071219812874", std::nullopt, std::nullopt, "PLN", "", false},
        {"NRB in groups", "61 1090 1014 0000 0712 1981 2874", std::nullopt, std::nullopt, "PLN", "", false},
        {"NRB wrong digit", "61109010140000071219812875", std::nullopt, std::nullopt, "PLN", nrb_digits, true},
        {"DE IBAN in the account number", "DE89370400440532013000", std::nullopt, std::nullopt, "EUR", "", false},
        {"FR IBAN with a letter", "FR14 2004 1010 0505 0001 3M02 606", std::nullopt, std::nullopt, "EUR", "", false},
        {"foreign IBAN only", std::nullopt, "DE89370400440532013000", std::nullopt, "EUR", "", false},
        {"US account with SWIFT", "000123456789", std::nullopt, "CHASUS33", "USD", "", true},
        {"US account without SWIFT", "000123456789", std::nullopt, std::nullopt, "USD", no_form, true},
        {"US account with SWIFT on a PLN invoice", "000123456789", std::nullopt, "CHASUS33", "PLN", no_form, true},
        {"25 digits", "6110901014000007121981287", std::nullopt, std::nullopt, "PLN", no_form, true},
        {"dashes", "61-1090-1014-0000-0712-1981-2874", std::nullopt, std::nullopt, "PLN", no_form, true},
        {"IBAN with a wrong check digit", std::nullopt, "DE89370400440532013001", std::nullopt, "EUR", iban_digits,
         true},
        {"a SWIFT does not excuse a slip", "DE89370400440532013001", std::nullopt, "COBADEFF", "EUR", iban_digits,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the invoices of the previous case, since the numbers FV/1/2025 and FZ/1/2025 are
        // used again in each.
        run("DELETE FROM invoices");
        auto p = request("FV/1/2025");
        p.currency_code = c.currency;
        // A foreign-currency invoice brings its rates in the payload, so the account is the only
        // thing left that can be refused.
        if (c.currency != "PLN") {
            p.exchange_rate_info = db::models::ExchangeRateInfo{4.0, "2025-03-11", std::nullopt};
            p.vat_exchange_rate = 4.0;
        }
        db::models::CreateInvoiceBankAccountPayload account;
        account.account_name = "Główny";
        account.account_number = c.number;
        account.iban = c.iban;
        account.swift = c.swift;
        p.bank_accounts.push_back(account);

        // A copy of the same payload, so both directions are judged on the same account. It gets a
        // number of its own to stay apart from the issued invoice.
        auto received = p;
        received.direction = records::Direction::received;
        received.invoice_number = "FZ/1/2025";
        auto kept = commands::invoices::create_invoice_core(pool(), rates(), company_, received);
        EXPECT_TRUE(kept) << kept.error();
        // The checks above and below do not stop the test, so the result and the account count are
        // tested before the first account is read.
        if (kept && kept->invoice.bank_accounts.size() == 1) {
            // Compared with the text as typed: "61 1090 1014 0000 0712 1981 2874" must keep its
            // blanks on a received invoice.
            EXPECT_EQ(kept->invoice.bank_accounts[0].account_number, c.number);
            EXPECT_EQ(kept->invoice.bank_accounts[0].iban, c.iban);
            const auto warnings = commands::invoices::received_account_warnings(kept->invoice.bank_accounts,
                                                                                records::Direction::received);
            // The invoice has one account, so it gives one warning or none.
            EXPECT_EQ(warnings.size(), c.received_warns ? 1u : 0u);
            if (!warnings.empty()) {
                // rfind with position 0 matches only at the start, so this tests that the warning
                // begins with the account's name.
                EXPECT_EQ(warnings[0].rfind("Rachunek dostawcy \"Główny\": ", 0), 0u) << warnings[0];
            }
        } else if (kept) {
            // Without this branch a lost or doubled account would skip the checks above unnoticed.
            ADD_FAILURE() << "the received invoice kept " << kept->invoice.bank_accounts.size() << " accounts";
        }

        auto created = commands::invoices::create_invoice_core(pool(), rates(), company_, p);
        if (c.issued_refusal.empty()) {
            EXPECT_TRUE(created) << created.error();
            if (created) {
                // Passing creation is not enough: the accepted account must get through the check
                // at finalisation as well.
                EXPECT_TRUE(finalize_invoice_core(pool(), company_, created->invoice.invoice.id));
            }
            // The rest concerns refused accounts only.
            continue;
        }
        EXPECT_FALSE(created);
        // An unexpected success has been reported by now and holds no error to read, so the case
        // ends here.
        if (created) continue;
        EXPECT_EQ(created.error().rfind("Rachunek \"Główny\": ", 0), 0u) << created.error();
        EXPECT_NE(created.error().find(c.issued_refusal), std::string::npos) << created.error();

        // Stored before numbers were checked: finalisation refuses it with the same sentence.
        auto plain = p;
        // The refused creation left no invoice behind, so the same number can be used for one
        // without accounts, which creation accepts.
        plain.bank_accounts.clear();
        const auto id = create(plain).invoice.id;
        // Written straight into the table to get round the check at creation. A value the case
        // does not give is stored as NULL and not as an empty text.
        run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_name, account_number, iban, "
            "swift) VALUES (?, 0, 'bank', 'Główny', ?, ?, ?)",
            {id, c.number ? Value(*c.number) : Value(nullptr), c.iban ? Value(*c.iban) : Value(nullptr),
             c.swift ? Value(*c.swift) : Value(nullptr)});
        auto finalised = finalize_invoice_core(pool(), company_, id);
        ASSERT_FALSE(finalised);
        // The whole sentence must match, the account's name included, so the user reads the same
        // reason in both places.
        EXPECT_EQ(finalised.error(), created.error());
        EXPECT_EQ(status_of(id), "draft");
    }
}

// Each certificate fails one condition and meets the other two: the status, the expiry date, then
// the type. One invoice serves for all three, because a refusal leaves it a draft.
TEST_F(FinalizeTest, OnlyAnActiveUnexpiredOfflineCertificateCounts) {
    const auto id = create(request("FV/1/2025")).invoice.id;
    for (const auto& [status, valid_to, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"ready", "2099-01-01 00:00:00", "offline"},
             {"active", "2020-01-01 00:00:00", "offline"},
             {"active", "2099-01-01 00:00:00", "authentication"}}) {
        SCOPED_TRACE(status + " " + valid_to + " " + type);
        // Removes the good certificate from SetUp and then the one of the previous round; if
        // either stayed, it could decide the result.
        run("DELETE FROM ksef_certificates");
        add_offline_certificate(company_, status, valid_to, type);
        auto refused = finalize_invoice_core(pool(), company_, id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "Finalizacja faktury wymaga aktywnego certyfikatu offline (typ 2). Wgraj certyfikat w Ustawieniach.");
    }
    EXPECT_EQ(status_of(id), "draft");
}

// Only a file from before numbers were unique can still hold such a pair.
TEST_F(FinalizeTest, NumberHeldByACommittedInvoiceOfTheYear) {
    // The two drafts are created under different numbers, and the clash is made afterwards by SQL.
    const auto other = create(request("FV/1/2025")).invoice.id;
    const auto id = create(request("FV/2/2025")).invoice.id;
    // As such a file holds it: the second holder set apart from the first (the reset trigger
    // would refuse the change, rightly, for anything else).
    run("DROP TRIGGER invoices_number_clash_ordinal_reset");
    // Both invoices now read FV/1/2025, and the ordinal 1 keeps the second apart from the first.
    run("UPDATE invoices SET invoice_number = 'FV/1/2025', number_clash_ordinal = 1 WHERE id = ?", {id});
    // A draft holding it does not block; a committed one does.
    ASSERT_TRUE(finalize_invoice_core(pool(), company_, id));
    // The other invoice is now committed under the same number, so this draft is blocked although
    // nothing in it has changed.
    auto refused = finalize_invoice_core(pool(), company_, other);
    ASSERT_FALSE(refused);
    // The message has to name the invoice that holds the number, so the expected beginning runs up
    // to its id.
    EXPECT_EQ(refused.error().rfind("Numer FV/1/2025 ma już inna faktura (id: " + std::to_string(id), 0), 0u)
        << refused.error();
}

TEST_F(FinalizeTest, FinaliseClaimsTheNumberAndUnfinaliseGoesBack) {
    const auto id = create(request()).invoice.id;  // FV/001/2025
    // An error left from an earlier sending attempt; finalisation has to clear it, or the queued
    // invoice would still show it.
    run("UPDATE invoices SET ksef_send_error = 'stary błąd' WHERE id = ?", {id});
    ASSERT_TRUE(finalize_invoice_core(pool(), company_, id));
    EXPECT_EQ(status_of(id), "ready_to_send");
    // scalar gives back SQL NULL as the text "NULL".
    EXPECT_EQ(scalar("SELECT ksef_send_error FROM invoices WHERE id = ?", {id}), "NULL");
    // FV/001/2025 takes sequence 1, so the next one to give is 2.
    EXPECT_EQ(scalar("SELECT next_invoice_sequence FROM company_config WHERE id = ?", {company_}), "2");

    // The invoice is no longer a draft, so a repeated finalisation is refused and not treated as
    // done.
    auto again = finalize_invoice_core(pool(), company_, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Tylko faktury w statusie szkic mogą być zatwierdzone do wysyłki");

    ASSERT_TRUE(unfinalize_invoice_core(pool(), company_, id));
    EXPECT_EQ(status_of(id), "draft");
    // Going back to a draft does not turn the counter back: it stays at 2, and sequence 1 is not
    // offered to another invoice.
    EXPECT_EQ(scalar("SELECT next_invoice_sequence FROM company_config WHERE id = ?", {company_}), "2");
    // The way back is open only from the send queue; the invoice is already a draft here.
    auto draft = unfinalize_invoice_core(pool(), company_, id);
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error(), "Cofnięcie do szkicu możliwe tylko dla faktur zatwierdzonych do wysyłki");

    // A number outside the pattern is finalised all the same; the counter stays.
    const auto typed = create(request("RĘCZNY-7")).invoice.id;
    ASSERT_TRUE(finalize_invoice_core(pool(), company_, typed));
    EXPECT_EQ(scalar("SELECT next_invoice_sequence FROM company_config WHERE id = ?", {company_}), "2");
}

TEST_F(FinalizeTest, CorrectionWithALinkPassesEvenToAnOutsideInvoice) {
    const auto id = create(request("KOR/1/2025")).invoice.id;
    // The invoice is created as an ordinary one and turned into a correction by SQL, with a reason
    // and a type but as yet no link.
    run("UPDATE invoices SET invoice_type = 'VAT_CORRECTING', correction_reason = 'Błąd ceny', correction_type = '2' "
        "WHERE id = ?",
        {id});
    // The refusal comes first to show that the link added next is what makes the difference. It
    // leaves the draft as it was, so the same invoice can be tried again.
    ASSERT_FALSE(finalize_invoice_core(pool(), company_, id));
    // The link carries only a number and a date, with no id of a stored invoice: a correction may
    // concern an invoice issued outside this database.
    run("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_number, original_issue_date) "
        "VALUES (?, 'OBCA/1', '2025-01-01')",
        {id});
    EXPECT_TRUE(finalize_invoice_core(pool(), company_, id));
}

TEST_F(FinalizeTest, TwoFinalisationsAtOnceChangeTheStatusOnce) {
    const auto id = create(request()).invoice.id;
    // launch::async forces a thread for each call. With the default policy the calls could be
    // deferred to get() and run one after the other, without any race.
    auto first = std::async(std::launch::async, [&] { return finalize_invoice_core(pool(), company_, id); });
    auto second = std::async(std::launch::async, [&] { return finalize_invoice_core(pool(), company_, id); });
    auto a = first.get();
    auto b = second.get();
    // Exactly one of the two may succeed.
    EXPECT_NE(a.has_value(), b.has_value());
    const auto& refusal = a ? b.error() : a.error();
    // The loser saw the change either at its load or at its update.
    EXPECT_TRUE(refusal == kStatusChanged || refusal == "Tylko faktury w statusie szkic mogą być zatwierdzone do wysyłki")
        << refusal;
    EXPECT_EQ(status_of(id), "ready_to_send");
}

// Two programs on one file, each creating and finalising invoices as fast as it can: every
// number is given once and none is skipped, and the counter ends past the last one.
TEST_F(FinalizeTest, TwoProcessesCreatingAndFinalisingAtOnceGiveUniqueGaplessNumbers) {
    // Together the two processes make 500 invoices. The total has to stay below 1000, because the
    // query for gaps below reads three digits of the number.
    constexpr int kPerProcess = 250;
    const auto path = dir_.path();
    const auto company = company_;
    const auto base = request();
    // Runs in the child process. The exit code tells the step that failed: 2 opening the database,
    // 3 no start signal, 4 creating, 5 finalising.
    auto writer = [&](test::ChildLink& link) -> int {
        // Each child opens its own pool on the file: a SQLite connection must not be carried
        // across a fork.
        auto pool = db::create_pool(path, records::KsefEnvironment::test);
        if (!pool) return 2;
        nbp::NbpRates rates(nbp::NbpSettings{.base_address = std::nullopt});  // PLN: no rate is asked for
        // The child reports once its pool is open and then waits, so opening the file does not eat
        // into the time the two loops overlap.
        link.send("ready");
        if (!link.receive()) return 3;
        for (int i = 0; i < kPerProcess; ++i) {
            // The same payload is used in each round; the number comes from creation, which is
            // where the processes compete for it.
            auto created = commands::invoices::create_invoice_core(*pool, rates, company, base);
            if (!created) {
                // The text goes to the parent before the exit code, so a failure shows its reason
                // and not just a number.
                link.send("create: " + created.error());
                return 4;
            }
            if (auto done = finalize_invoice_core(*pool, company, created->invoice.invoice.id); !done) {
                link.send("finalize: " + done.error());
                return 5;
            }
        }
        return 0;
    };
    {
        test::ForkedChild a(writer);
        test::ForkedChild b(writer);
        ASSERT_EQ(a.receive(), "ready");
        ASSERT_EQ(b.receive(), "ready");
        // Both children are ready by now, so the two signals start them nearly together.
        a.send("go");
        b.send("go");
        const int status_a = a.wait();
        const int status_b = b.wait();
        // The message is read only if the check fails. The short timeout and the empty default
        // cover a child that ended without sending one.
        EXPECT_EQ(status_a, 0) << a.receive(std::chrono::milliseconds(10)).value_or("");
        EXPECT_EQ(status_b, 0) << b.receive(std::chrono::milliseconds(10)).value_or("");
    }
    EXPECT_EQ(count("SELECT count(*) FROM invoices WHERE ksef_status = 'ready_to_send'"), 2 * kPerProcess);
    // 500 distinct numbers among the invoices rule out a number given twice.
    EXPECT_EQ(count("SELECT count(DISTINCT invoice_number) FROM invoices"), 2 * kPerProcess);
    // Gapless: exactly FV/001/2025 … FV/500/2025.
    EXPECT_EQ(count("SELECT count(*) FROM invoices WHERE CAST(substr(invoice_number, 4, 3) AS INTEGER) BETWEEN 1 "
                    "AND ? AND invoice_number = printf('FV/%03d/2025', CAST(substr(invoice_number, 4, 3) AS "
                    "INTEGER))",
                    {std::int64_t{2} * kPerProcess}),
              2 * kPerProcess);
    // The last number given is 500, so the counter must stand at 501.
    EXPECT_EQ(scalar("SELECT next_invoice_sequence FROM company_config WHERE id = ?", {company_}),
              std::to_string(2 * kPerProcess + 1));
}

TEST_F(FinalizeTest, WindowCommandsEmitTheStatusChange) {
    auto state = app_state::AppState::create(pool(), records::KsefEnvironment::test, dir_.path(), company_);
    const auto id = create(request()).invoice.id;
    RecordingSink events;
    // The id is text instead of a number. The command has to refuse it before anything changes, so
    // no event may go out.
    auto bad = commands::invoices::finalize_invoice(*state, events, nlohmann::json{{"invoiceId", "x"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(events.events().empty());

    auto done = commands::invoices::finalize_invoice(*state, events, nlohmann::json{{"invoiceId", id}});
    ASSERT_TRUE(done) << done.error();
    // The command has nothing to return: success is a JSON null, and the news travels in the
    // event.
    EXPECT_EQ(*done, nlohmann::json(nullptr));
    ASSERT_TRUE(commands::invoices::unfinalize_invoice(*state, events, nlohmann::json{{"invoiceId", id}}));
    // One event for each successful command; the refused call added none.
    ASSERT_EQ(events.events().size(), 2u);
    EXPECT_EQ(events.events()[0].name, "invoice:status-changed");
    // The whole payload is compared, so a missing or additional key fails as well. The three KSeF
    // fields are present as null and not left out.
    EXPECT_EQ(events.events()[0].payload,
              nlohmann::json({{"invoice_id", id},
                              {"old_status", "draft"},
                              {"new_status", "ready_to_send"},
                              {"ksef_number", nullptr},
                              {"ksef_reference_number", nullptr},
                              {"ksef_send_error", nullptr}}));
    EXPECT_EQ(events.events()[1].payload["new_status"], "draft");
}

}  // namespace
}  // namespace fakton::ops_test
