// Every way an issued invoice is made from something already stored passes the same bounds as
// a typed one: a source whose line name is one character past what the document holds is
// refused through each door with the bound's sentence, and nothing is written, numbered or sent;
// the same source at the bound goes through and keeps the name whole.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "backup/backup.hpp"
#include "backup/restore.hpp"
#include "commands/invoices/copy.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/import_check.hpp"
#include "commands/invoices/read.hpp"
#include "commands/proformas.hpp"
#include "commands/recurring.hpp"
#include "commands/templates.hpp"
#include "db/models/company_payloads.hpp"
#include "db/models/template_line.hpp"
#include "invoice_xml/builder.hpp"
#include "ksef_send/send_core.hpp"
#include "send_fixture.hpp"

namespace fakton::send_test {
namespace {

using SqlValue = std::variant<std::int64_t, std::string>;

// Adds to the send fixture the rows and helpers the door table needs. The helpers are public
// because the table's lambdas reach them through a plain reference to the fixture, from outside
// the class.
class BoundsOnEveryDoor : public SendFixture {
public:
    void SetUp() override {
        SendFixture::SetUp();
        add_offline_certificate();
        // The buyer's id is fixed at 1 because stored_invoice, the template row and the pro-forma
        // all refer to contractor 1. The base SetUp runs before this, since the rows need the
        // database it prepares.
        run("INSERT INTO contractors (id, name, nip, tax_id_type, tax_id_value, country_code, company_id, street, "
            "building_number, postal_code, city) VALUES (1, 'Klient Sp.', '1234563218', 'NIP', '1234563218', 'PL', 1, "
            "'Prosta', '1', '00-001', 'Warszawa')");
    }

    // Kept apart from SetUp because the restore door calls it again when the restored data holds
    // no certificate.
    void add_offline_certificate() {
        run("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, "
            "valid_to) VALUES (1, 'SN-1', 'offline', 'active', '2099-01-01 00:00:00')");
    }

    // Runs one statement with its values bound in order, so a name needs no SQL escaping. A failed
    // ASSERT leaves this function alone: the caller carries on, with the failure already recorded.
    void write(const std::string& sql, const std::vector<SqlValue>& values) {
        auto conn = state_->db().acquire();
        ASSERT_TRUE(conn.has_value()) << conn.error();
        SQLite::Statement st(conn->db(), sql);
        // SQLite numbers its parameters from 1, hence the increment before each bind. For {name,
        // id} the name goes to 1 and the id to 2.
        int at = 0;
        for (const auto& value : values) std::visit([&](const auto& v) { st.bind(++at, v); }, value);
        st.exec();
    }

    db::Pool pool() const { return state_->db(); }

    // An issued invoice of the stored buyer, one line "Usługa"; a draft.
    std::int64_t stored_invoice(const std::string& number) {
        auto p = request("Klient Sp.", "2025-03-12");
        p.contractor_id = 1;
        p.invoice_number = number;
        auto made = commands::invoices::create_invoice_core(pool(), state_->nbp, company_, std::move(p));
        EXPECT_TRUE(made) << made.error();
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded with
        // EXPECT and reported as id 0, which try_door stops on.
        return made ? made->invoice.invoice.id : 0;
    }

    void name_invoice_line(std::int64_t invoice_id, const std::string& name) {
        // Written straight to the table, past the checks of the create call, which is how a name
        // beyond the bound comes to be stored at all. It renames all the invoice's lines; the
        // invoices made here have one.
        write("UPDATE invoice_line_items SET name = ? WHERE invoice_id = ?", {name, invoice_id});
    }

    // The line "Usługa" of a stored template or schedule renamed in its stored text.
    void name_stored_line(const std::string& table, std::int64_t id, const std::string& name) {
        // The search text includes the JSON quotes, so a whole string value is matched, and
        // json_quote gives the new name its own quotes and escapes. If the text is not found the
        // row stays as it was, and the door then fails the test by working on "Usługa". The table
        // name is joined in because SQL cannot bind an identifier.
        write("UPDATE " + table +
                  " SET line_items_json = replace(line_items_json, '\"Usługa\"', json_quote(?)) "
                  "WHERE id = ?",
              {name, id});
    }

    // What a refused door must leave as it was: the invoices, their lines, the company's
    // numbering and what KSeF received.
    std::string stored_state() {
        // One string, so a mismatch prints both states in full. It holds counts and the numbering,
        // not the content of rows: a changed status or date in the source is caught by the door's
        // source_state instead.
        return scalar("SELECT COUNT(*) FROM invoices") + " invoices, " +
               scalar("SELECT COUNT(*) FROM invoice_line_items") + " lines, sequence " +
               scalar("SELECT next_invoice_sequence || ' ' || last_sequence_period FROM company_config WHERE id = 1") +
               ", " + scalar("SELECT COUNT(*) FROM invoice_number_marks") + " marks, " +
               scalar("SELECT COUNT(*) FROM invoice_number_clashes") + " clashes, " +
               std::to_string(fake_.invoices().size()) + " sent";
    }

    std::string invoice_status(std::int64_t id) {
        return scalar("SELECT ksef_status || ' ' || invoice_number FROM invoices WHERE id = " + std::to_string(id));
    }

    // The two steps of a door share nothing but an id, so the XML made by the import's source
    // waits here until its through step reads it.
    std::map<std::int64_t, std::string> files_;  // the FA(3) files to import, by their invoice
};

// The letter takes two bytes in UTF-8, so 512 characters are 1024 bytes. A check that counted
// bytes would refuse the name at the bound, and one that cut by bytes would shorten it.
std::string chars(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "ó";
    return out;
}

// The invoice a door made, or the one it finalised or sent.
using Through = util::Result<std::int64_t>;

// Brings the differing results of the create, copy and convert calls down to the new invoice's id.
// It fits any result type whose value has invoice.invoice.id; the error sentence passes unchanged,
// since the test compares it word for word.
template <class T>
Through made(util::Result<T> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return result->invoice.invoice.id;
}

// One row of the table. try_door calls source first, then source_state, through and source_state
// again for a refusal; for a name at the bound it calls just source and through.
struct Door {
    const char* name;
    // The door's source, stored with its line named `line_name`: the id the door is given.
    std::function<std::int64_t(BoundsOnEveryDoor&, const std::string& line_name)> source;
    std::function<Through(BoundsOnEveryDoor&, std::int64_t source)> through;
    // What of the source a refusal leaves as it was.
    std::function<std::string(BoundsOnEveryDoor&, std::int64_t source)> source_state;
};

// Runs each door twice against the same database, first with 513 characters and then with 512 on a
// fresh source. Rows left by earlier doors stay, so the checks compare before and after rather
// than with fixed totals.
TEST_F(BoundsOnEveryDoor, ASourcePastABoundIsRefusedByEveryDoorAndOneAtItPasses) {
    int numbered = 0;
    // The doors share one counter, so no two invoices numbered here collide. The lambdas hold it
    // by reference, which is sound because the table is used and dropped within this test.
    const auto next_number = [&numbered] { return "FV/Z/" + std::to_string(++numbered); };
    const std::vector<Door> doors{
        {"the copy of an invoice",
         [&](BoundsOnEveryDoor& t, const std::string& line_name) {
             const auto id = t.stored_invoice(next_number());
             t.name_invoice_line(id, line_name);
             return id;
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) {
             return made(commands::invoices::copy_invoice_core(*t.state_, id, {}));
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) { return t.invoice_status(id); }},
        {"an invoice from a template",
         [&](BoundsOnEveryDoor& t, const std::string& line_name) -> std::int64_t {
             const auto invoice = t.stored_invoice(next_number());
             // The template line is derived from a real invoice line, so its JSON has the shape
             // the program writes. It still reads "Usługa" here, the text that name_stored_line
             // looks for once the row is stored.
             auto lines = commands::invoices::fetch_invoice_details(t.pool(), invoice, company_);
             EXPECT_TRUE(lines) << lines.error();
             if (!lines) return 0;
             t.write(
                 "INSERT INTO invoice_templates (company_id, name, contractor_id, line_items_json) "
                 "VALUES (1, ?, 1, ?)",
                 {"Szablon " + std::to_string(numbered),
                  db::models::line_items_to_json({db::models::template_line_from(lines->line_items.at(0))})});
             // The row just inserted has the highest id, as nothing else writes templates in
             // between.
             const auto id = std::stoll(t.scalar("SELECT MAX(id) FROM invoice_templates"));
             t.name_stored_line("invoice_templates", id, line_name);
             return id;
         },
         [&](BoundsOnEveryDoor& t, std::int64_t id) -> Through {
             // What the invoice form sends once it has read the template.
             auto stored = commands::get_invoice_template_core(t.pool(), id, company_);
             if (!stored) return std::unexpected(std::move(stored.error()));
             db::models::CreateInvoicePayload p;
             p.direction = records::Direction::issued;
             p.invoice_type = stored->invoice_type;
             p.issue_date = "2025-03-12";
             p.sale_date = "2025-03-12";
             p.contractor_id = stored->contractor_id;
             // The long name enters the new invoice here, through the template's lines; the rest
             // of the payload is within bounds, so the refusal can come from nothing but the name.
             p.line_items = db::models::invoice_line_requests(stored->line_items);
             p.derived_from_template_id = id;
             p.invoice_number = next_number();
             return made(commands::invoices::create_invoice_core(t.pool(), t.state_->nbp, company_, std::move(p)));
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) {
             return t.scalar("SELECT updated_at FROM invoice_templates WHERE id = " + std::to_string(id));
         }},
        {"the run of a recurring schedule",
         [&](BoundsOnEveryDoor& t, const std::string& line_name) -> std::int64_t {
             const auto invoice = t.stored_invoice(next_number());
             // The schedule is made while the line has its short name and is renamed afterwards in
             // its stored JSON, so the bound is met when the schedule runs and not when it is set
             // up.
             auto schedule = commands::recurring::create_recurring_from_invoice_core(
                 t.pool(), company_, invoice, {.name = "Abonament"},
                 *commands::recurring::parse_schedule_date("2025-04-01"));
             EXPECT_TRUE(schedule) << schedule.error();
             if (!schedule) return 0;
             t.name_stored_line("recurring_invoices", schedule->id, line_name);
             return schedule->id;
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) -> Through {
             const auto outcome =
                 commands::recurring::generate_occurrence(t.pool(), t.state_->nbp, id, company_, std::nullopt);
             // The outcome is a variant, and a failed run is one of its alternatives rather than
             // an error result, so it is turned into one here.
             if (const auto* failed = std::get_if<commands::recurring::OccurrenceFailed>(&outcome))
                 return std::unexpected(failed->error);
             const auto* generated = std::get_if<commands::recurring::RecurringGenerationResult>(&outcome);
             // Any other outcome, or a result with no invoice, gets a sentence of its own. It
             // differs from the bound's sentence, so a run that did nothing cannot pass for a
             // refusal.
             if (!generated || !generated->invoice_id) return std::unexpected(std::string("nothing generated"));
             return *generated->invoice_id;
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) {
             // In SQL, joining NULL to text gives NULL, so without ifnull a schedule that has made
             // no invoice yet would lose its count, date and status from the comparison.
             return t.scalar(
                 "SELECT occurrences_generated || ' ' || next_occurrence_date || ' ' || status || ' ' || "
                 "ifnull(last_generated_invoice_id, '-') FROM recurring_invoices WHERE id = " +
                 std::to_string(id));
         }},
        {"the conversion of a pro-forma",
         [](BoundsOnEveryDoor& t, const std::string& line_name) -> std::int64_t {
             auto p = t.request("Klient Sp.", "2025-03-12");
             p.contractor_id = 1;
             auto proforma = commands::proformas::create_proforma_core(t.pool(), t.state_->nbp, company_, std::move(p));
             EXPECT_TRUE(proforma) << proforma.error();
             if (!proforma) return 0;
             // A pro-forma keeps its lines in the same table as an invoice, so the same rename
             // serves.
             t.name_invoice_line(proforma->invoice.invoice.id, line_name);
             return proforma->invoice.invoice.id;
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) {
             return made(
                 commands::proformas::convert_proforma_to_invoice_core(t.pool(), t.state_->nbp, company_, id, {}));
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) {
             return t.scalar(
                 "SELECT proforma_status || ' ' || ifnull(realized_as_invoice_id, '-') FROM invoices "
                 "WHERE id = " +
                 std::to_string(id));
         }},
        {"the FA(3) import of an issued invoice",
         // The file is the document of a stored invoice of the company, under a number of its own
         // and with its line renamed (the program writes no such document itself).
         [&](BoundsOnEveryDoor& t, const std::string& line_name) -> std::int64_t {
             const auto id = t.stored_invoice(next_number());
             auto stored = commands::invoices::fetch_invoice_details(t.pool(), id, company_);
             auto config = db::models::read_company_row(t.pool(), company_);
             EXPECT_TRUE(stored && config);
             if (!stored || !config) return 0;
             auto xml = invoice_xml::build_invoice_xml(stored->invoice, stored->line_items, stored->vat_summary,
                                                       *config, &*stored->contractor_snapshot, stored->bank_accounts,
                                                       stored->advance_links, stored->correction_links,
                                                       stored->additional_subjects, stored->payment_adjustments);
             EXPECT_TRUE(xml) << xml.error();
             if (!xml) return 0;
             // Replaces the first match and fails the test when there is none; otherwise a change
             // in how the XML is written would leave the file unaltered without notice.
             const auto replace = [&](const std::string& from, const std::string& to) {
                 const auto at = xml->find(from);
                 EXPECT_NE(at, std::string::npos) << from;
                 if (at != std::string::npos) xml->replace(at, from.size(), to);
             };
             // The stored invoice keeps its number, so the file needs a free one: if the source is
             // FV/Z/9, the file says FV/Z/10. The database row is not touched, only the text of
             // the file.
             replace("<P_2>" + stored->invoice.invoice_number + "</P_2>", "<P_2>" + next_number() + "</P_2>");
             replace("<P_7>Usługa</P_7>", "<P_7>" + line_name + "</P_7>");
             t.files_[id] = std::move(*xml);
             return id;
         },
         [&](BoundsOnEveryDoor& t, std::int64_t id) -> Through {
             auto imported = commands::invoices::import_invoice_xml(t.pool(), company_, t.files_.at(id));
             if (!imported) return std::unexpected(std::move(imported.error()));
             // Shows that the import took the file for a sale of the company; read as a purchase,
             // it would not exercise the door of issued invoices.
             EXPECT_EQ(imported->payload.direction, records::Direction::issued);
             // What the invoice form saves once the file is read into it.
             return made(commands::invoices::create_invoice_core(t.pool(), t.state_->nbp, company_, imported->payload));
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) { return t.invoice_status(id); }},
        {"the send of a draft",
         [&](BoundsOnEveryDoor& t, const std::string& line_name) {
             const auto id = t.stored_invoice(next_number());
             t.name_invoice_line(id, line_name);
             return id;
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) -> Through {
             auto sent = ksef_send::send_invoice_core(*t.state_, t.sink_, t.state_->environment_generation.load(),
                                                      company_, id, false);
             if (!sent) return std::unexpected(std::move(sent.error()));
             // The call can succeed while the invoice is not accepted. That counts as a failure
             // too, with the recorded error as its sentence or, lacking one, the status, so the
             // name at the bound passes only if the fake KSeF accepts the document.
             if (sent->ksef_status != "accepted") return std::unexpected(sent->error.value_or(sent->ksef_status));
             return id;
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) { return t.invoice_status(id); }},
        {"the FA(3) file of a draft",
         [&](BoundsOnEveryDoor& t, const std::string& line_name) {
             const auto id = t.stored_invoice(next_number());
             t.name_invoice_line(id, line_name);
             return id;
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) -> Through {
             auto xml = commands::invoices::generate_invoice_xml_core(t.pool(), company_, id);
             if (!xml) return std::unexpected(std::move(xml.error()));
             // The XML itself is dropped and the draft's id returned, so the final name check
             // reads the draft's own line.
             return id;
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) {
             // The 0 or 1 at the end tells whether the draft has a stored document, so a refusal
             // that still saved one would show.
             return t.invoice_status(id) + " " +
                    t.scalar("SELECT COUNT(*) FROM invoices WHERE xml_content IS NOT NULL AND id = " +
                             std::to_string(id));
         }},
        {"the finalisation of a restored draft",
         [&](BoundsOnEveryDoor& t, const std::string& line_name) -> std::int64_t {
             // Held in a variable because the restored invoice is looked up by its number; its id
             // need not survive the export and import.
             const std::string number = next_number();
             const auto id = t.stored_invoice(number);
             t.name_invoice_line(id, line_name);
             const auto archive = t.dir_.path() / "kopia.tar.gz";
             auto exported =
                 backup::export_data_core(t.sink_, t.pool(), company_, "test", t.dir_.path(), archive.string());
             EXPECT_TRUE(exported) << exported.error();
             auto restored = backup::import_data_core(t.pool(), t.state_->active_company_id, t.dir_.path(),
                                                      archive.string(), records::KsefEnvironment::test, t.sink_);
             EXPECT_TRUE(restored) << restored.error();
             // Added when the restored data has none, so the certificate is not entered twice.
             if (t.scalar("SELECT COUNT(*) FROM ksef_certificates") == "0") t.add_offline_certificate();
             return std::stoll(t.scalar("SELECT id FROM invoices WHERE invoice_number = '" + number + "'"));
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) -> Through {
             auto finalised = commands::invoices::finalize_invoice_core(t.pool(), t.state_->nbp, company_, id);
             if (!finalised) return std::unexpected(std::move(finalised.error()));
             return id;
         },
         [](BoundsOnEveryDoor& t, std::int64_t id) { return t.invoice_status(id); }},
    };

    // A door that fails leaves the others to be tried.
    const auto try_door = [this](const Door& door) {
        SCOPED_TRACE(door.name);
        {
            SCOPED_TRACE("past the bound");
            const auto source = door.source(*this, chars(513));
            ASSERT_NE(source, 0);
            // Taken after the source is made, because making it writes invoices, uses numbers and,
            // for the last door, replaces data by a restore. What differs later is the door's own
            // doing.
            const std::string before = stored_state();
            const std::string source_before = door.source_state(*this, source);
            auto result = door.through(*this, source);
            ASSERT_FALSE(result) << "went through as invoice " << *result;
            // The sentence gives the line's position, the limit and the length found, so an equal
            // text also proves that characters were counted: 513, not the 1026 bytes.
            EXPECT_EQ(result.error(), "Nazwa pozycji 1 może mieć najwyżej 512 znaków (ma 513).");
            EXPECT_EQ(stored_state(), before);
            EXPECT_EQ(door.source_state(*this, source), source_before);
        }
        {
            SCOPED_TRACE("at the bound");
            // A new source, since the refused one still has its name of 513 characters.
            const auto source = door.source(*this, chars(512));
            ASSERT_NE(source, 0);
            auto result = door.through(*this, source);
            ASSERT_TRUE(result) << result.error();
            // Read from the invoice the door returned, which for the send, the file and the
            // finalisation is the source itself. A name cut short on the way would fail here.
            EXPECT_EQ(scalar("SELECT name FROM invoice_line_items WHERE invoice_id = " + std::to_string(*result)),
                      chars(512));
        }
    };
    for (const Door& door : doors) try_door(door);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

// A bound the document's writer does not check itself is the rules' to hold when a draft's file
// is written: no file KSeF must refuse is made.
TEST_F(BoundsOnEveryDoor, TheFileOfADraftPastABoundTheWriterLeavesIsRefusedByTheRules) {
    const auto id = stored_invoice("FV/P3/1");
    // One past the limit of 100: i runs from 0 to 100. The rows go straight into the table, past
    // the checks made when an invoice is saved.
    for (int i = 0; i < 101; ++i)
        write("INSERT INTO invoice_additional_subjects (invoice_id, name, nip, tax_id_type, tax_id_value, rola, "
              "sort_order) VALUES (?, ?, '1234563218', 'NIP', '1234563218', 2, ?)",
              {id, "Odbiorca " + std::to_string(i), std::int64_t{i}});
    auto xml = commands::invoices::generate_invoice_xml_core(pool(), company_, id);
    ASSERT_FALSE(xml) << "a file of " << xml->size() << " bytes was written";
    EXPECT_EQ(xml.error(), "Faktura może wskazywać najwyżej 100 podmiotów trzecich (wskazuje 101).");
    // The refusal must also leave no document behind in the draft's row; SQLite gives 1 for a true
    // IS NULL.
    EXPECT_EQ(scalar("SELECT xml_content IS NULL FROM invoices WHERE id = " + std::to_string(id)), "1");
}

}  // namespace
}  // namespace fakton::send_test
