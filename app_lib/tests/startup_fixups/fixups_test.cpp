/*
 * Runs the start-up repairs of old databases against real SQLite files and compares the rows
 * before and after. LegacyFile supplies a migrated file with no repair done yet; a test seeds
 * damaged rows, sets every flag except the one under test, runs the fix-ups and reads the tables
 * back as text. Later tests go through open_environment_pool instead, which migrates and repairs
 * in one call, and cover repeated openings, parse failures per program version, write errors, two
 * processes at once, leftover partial copies and a read-only file. Row ids are written out in the
 * checks, so the order of the seeding inserts matters.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "startup_fixups/fixups.hpp"
#include "startup_fixups/xml_backfill.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/child_process.hpp"

namespace fakton::startup_fixups {
namespace {

using records::KsefEnvironment;
namespace chr = std::chrono;

// The log targets of the two repair stages. Tests filter captured lines by them, so that an empty
// list for one target shows that this stage had nothing to report.
constexpr const char* kBackfillTarget = "app_lib::db::xml_backfill";
constexpr const char* kMaintenanceTarget = "app_lib::db::maintenance";
// A fixed day, so that the counts per month and per year do not depend on when the tests run.
// LegacyFile::run passes it on; open_environment_pool takes no day.
constexpr chr::year_month_day kToday{chr::year{2026}, chr::month{3}, chr::day{18}};

// A small FA(3) document: two lines (the second legitimately zero), payment data, an
// additional description, an order, and optionally a settlement section.
std::string fa3(bool settlement, const std::string& first_line_name = "Usługa") {
    // The raw string is cut in two so that the name of the first line can be put between the
    // pieces. It goes in unescaped and must therefore be valid as XML text.
    std::string doc = R"DOC(<?xml version="1.0" encoding="UTF-8"?>
<Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/">
  <Naglowek>
    <KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza>
    <WariantFormularza>3</WariantFormularza>
    <DataWytworzeniaFa>2026-02-01T10:00:00Z</DataWytworzeniaFa>
    <SystemInfo>Inny</SystemInfo>
  </Naglowek>
  <Podmiot1>
    <DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>Sprzedawca</Nazwa></DaneIdentyfikacyjne>
    <Adres><KodKraju>PL</KodKraju><AdresL1>ul. Długa 5</AdresL1><AdresL2>00-001 Warszawa</AdresL2></Adres>
  </Podmiot1>
  <Podmiot2>
    <DaneIdentyfikacyjne><NIP>1234563218</NIP><Nazwa>Nabywca</Nazwa></DaneIdentyfikacyjne>
    <NrKlienta>K-7</NrKlienta>
  </Podmiot2>
  <Fa>
    <KodWaluty>PLN</KodWaluty>
    <P_1>2026-02-01</P_1><P_2>FV/1/2026</P_2>
    <P_13_1>100.00</P_13_1><P_14_1>23.00</P_14_1><P_15>123.00</P_15>
    <RodzajFaktury>VAT</RodzajFaktury>
    <DodatkowyOpis><Klucz>Uwagi</Klucz><Wartosc>Pilne</Wartosc></DodatkowyOpis>
    <FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>)DOC" +
                      first_line_name + R"DOC(</P_7><P_8A>szt.</P_8A><P_8B>2</P_8B><P_9A>50</P_9A>
      <P_11>100</P_11><P_12>23</P_12></FaWiersz>
    <FaWiersz><NrWierszaFa>2</NrWierszaFa><P_7>Gratis</P_7><P_8B>1</P_8B><P_9A>0</P_9A><P_11>0</P_11><P_12>23</P_12></FaWiersz>
)DOC";
    // The amount due agrees with the rest of the document: 123 gross plus the charge of 5 gives
    // 128. The spaces around the reason are deliberate, as the stored reason is expected without
    // them.
    if (settlement)
        doc += "    <Rozliczenie><Obciazenia><Kwota>5</Kwota><Powod> Transport </Powod></Obciazenia>"
               "<DoZaplaty>128.00</DoZaplaty></Rozliczenie>\n";
    // Holds a payment date and a form but no description, which is why payment_description is
    // still expected to be NULL after a repair. The form 6 is expected to be stored as 'transfer'.
    doc += R"DOC(    <Platnosc><DataZaplaty>2026-02-03</DataZaplaty><FormaPlatnosci>6</FormaPlatnosci></Platnosc>
    <WarunkiTransakcji><Zamowienia><DataZamowienia>2026-01-02</DataZamowienia><NrZamowienia>Z/1</NrZamowienia></Zamowienia></WarunkiTransakcji>
  </Fa>
</Faktura>)DOC";
    return doc;
}

// Its elements are never closed, so no XML parser can accept it as a document.
const std::string kBroken = "<Faktura><Fa>nie jest dokumentem";

// The flags kept as rows of _migrations. The numbering fix-up is absent because its flag is stored
// in app_preferences, which is why mark_done handles it separately.
constexpr const char* kAllGuards[] = {"026_backfill_xml_fields", "backfill_gross_line_items",
                                      "064_backfill_payment_method", "082_backfill_payment_adjustments",
                                      "068_normalize_recurring_other"};

// Throws instead of using a gtest assertion, because a pool must be returned and LegacyFile calls
// this while its members are being initialised. The company gets id 1, which the inserted invoices
// refer to.
db::Pool migrated_with_company(const std::filesystem::path& dir) {
    auto pool = db::create_pool(dir, KsefEnvironment::test);
    if (!pool) throw std::runtime_error(pool.error());
    (*pool->acquire())->db().exec(
        "INSERT INTO company_config (id, company_name, nip, last_sequence_period) VALUES (1, 'Firma', '5260250274', '')");
    return *pool;
}

// A file migrated to today's schema, before any fix-up ran on it.
struct LegacyFile {
    test::TempDir dir;
    // Initialised from dir, which must therefore stay declared before it.
    db::Pool pool = migrated_with_company(dir.path());

    // Takes a connection on first use and keeps it until release(), so that statements in a row
    // share one connection.
    SQLite::Database& db() {
        if (!conn) conn.emplace(*pool.acquire());
        return conn->db();
    }
    void release() { conn.reset(); }
    void exec(const std::string& sql) { db().exec(sql); }
    // Both extra strings must be empty or begin with a comma and name equally many columns and
    // values. The number comes from the count of rows, so it differs for each insert as long as
    // none is deleted. Without a document NULL is bound, not an empty text. Returns the id of the
    // new row.
    std::int64_t insert_invoice(const std::string& extra_columns, const std::string& extra_values,
                                const std::optional<std::string>& xml) {
        SQLite::Statement st(db(), "INSERT INTO invoices (direction, invoice_number, issue_date, company_id, "
                                   "net_total, vat_total, gross_total" +
                                       extra_columns + ", xml_content) VALUES ('issued', 'FV/x-' || (SELECT count(*) FROM invoices), '2026-02-01', 1, "
                                                       "100, 23, 123" +
                                       extra_values + ", ?)");
        if (xml)
            st.bind(1, *xml);
        else
            st.bind(1);
        st.exec();
        return db().getLastInsertRowid();
    }
    // Sets every flag except the named one, so that a run has a single fix-up left to do. An empty
    // string matches no flag and thus sets them all. Existing rows are ignored, so repeated calls
    // are allowed.
    void mark_done(std::string_view except) {
        for (const char* guard : kAllGuards)
            if (except != guard) exec(std::string("INSERT OR IGNORE INTO _migrations (name) VALUES ('") + guard + "')");
        if (except != "init_sequence_periods_done")
            exec("INSERT OR IGNORE INTO app_preferences (key, value) VALUES ('init_sequence_periods_done', '1')");
    }
    // Joins columns with "|" and ends each row with a newline. NULL is written out, so it can be
    // told from an empty text: "4|17|" ends in an empty column. A query without rows gives an
    // empty string.
    std::string text(const std::string& sql) {
        SQLite::Statement st(db(), sql);
        std::string out;
        while (st.executeStep()) {
            for (int i = 0; i < st.getColumnCount(); ++i) {
                out += st.getColumn(i).isNull() ? "NULL" : st.getColumn(i).getString();
                out += i + 1 < st.getColumnCount() ? "|" : "";
            }
            out += "\n";
        }
        return out;
    }
    // Every table a fix-up writes, except the bookkeeping ones.
    std::string data() {
        // Ordered by id, so that two dumps are equal exactly when the rows read the same. Flags
        // and recorded parse failures are left out, because a run may change those without
        // touching any user data.
        std::string out;
        for (const char* table : {"invoices", "invoice_line_items", "invoice_payment_adjustments", "company_config",
                                  "recurring_invoices"})
            out += std::string(table) + ":\n" + text(std::string("SELECT * FROM ") + table + " ORDER BY id");
        return out;
    }
    // Gives up the test's own connection first, so that none is held while the fix-ups work. The
    // default version is the code of 0.19.1; nullopt stands for a run without a known version.
    void run(std::optional<std::int64_t> version = 19001) {
        release();
        run_startup_fixups(pool, KsefEnvironment::test, version, kToday);
    }

    // Declared last and so destroyed first: the connection goes before the pool, and the pool
    // before the folder that holds its file.
    std::optional<db::PooledConnection> conn;
};

// ------------------------------------------------------------------ one table row per fix-up

struct FixupCase {
    const char* name;
    // The flag of this fix-up. The test passes it to mark_done as the exception, so a wrong name
    // here would leave no fix-up to run.
    const char* guard;
    std::function<void(LegacyFile&)> seed;
    // The rows the fix-up must repair and may change; every other row stays as it was.
    const char* untouched_sql;
    std::function<void(LegacyFile&)> check_repaired;
};

// The seeds and checks use literal ids, which hold because each case starts on a new file holding
// only company 1. Adding an insert in the middle of a seed shifts the ids its check looks for.
const std::vector<FixupCase>& fixup_cases() {
    static const std::vector<FixupCase> cases = {
        {"numbering periods", "init_sequence_periods_done",
         [](LegacyFile& f) {
             f.exec("UPDATE company_config SET is_active = 0 WHERE id = 1");
             // The stored 40 is wrong on purpose for companies 2 and 3. Company 4 has neither
             // month nor year in its pattern, so its 17 must survive.
             f.exec("INSERT INTO company_config (id, company_name, nip, invoice_number_pattern, next_invoice_sequence) "
                    "VALUES (2, 'Miesiąc', '5260250274', 'FV/{NNN}/{MM}/{YYYY}', 40), "
                    "(3, 'Rok', '1234563218', 'FV/{NNN}/{YY}', 40), (4, 'Bez okresu', '7792433421', 'FV/{NNN}', 17), "
                    "(5, 'Nieaktywna', '5252248481', 'FV/{MM}/{NNN}', 9)");
             // Company 5 has a monthly pattern and an invoice in March, so being inactive is what
             // must keep its 9 from being recounted.
             f.exec("UPDATE company_config SET is_active = 0 WHERE id = 5");
             // Its period is already filled in, so it must keep both 11 and 2026-01 although March
             // has begun.
             f.exec("INSERT INTO company_config (id, company_name, nip, invoice_number_pattern, "
                    "next_invoice_sequence, last_sequence_period) VALUES (6, 'Już ustawiona', '9512345678', "
                    "'FV/{MM}/{NNN}', 11, '2026-01')");
             // Company 2 numbers by month and has three invoices in March 2026; the two proformas
             // and the February invoice must not count. Company 3 numbers by year and has two in
             // 2026; the one from 31 December 2025 falls outside.
             for (auto [company, date, kind] :
                  {std::tuple{2, "2026-03-01", "invoice"}, {2, "2026-03-10", "invoice"}, {2, "2026-03-17", "invoice"},
                   {2, "2026-03-02", "proforma"}, {2, "2026-03-03", "proforma"}, {2, "2026-02-27", "invoice"},
                   {3, "2026-01-05", "invoice"}, {3, "2026-03-05", "invoice"}, {3, "2025-12-31", "invoice"},
                   {5, "2026-03-05", "invoice"}})
                 f.exec(fmt::format("INSERT INTO invoices (direction, invoice_number, issue_date, company_id, "
                                    "document_kind) VALUES ('issued', 'FV-' || (SELECT count(*) FROM invoices), '{}', {}, '{}')",
                                    date, company, kind));
             // A received invoice dated in March. Were it counted among the issued ones, company 2
             // would get 5 instead of 4.
             f.exec("INSERT INTO invoices (direction, invoice_number, issue_date, company_id) "
                    "VALUES ('received', 'OBCA', '2026-03-04', 2)");
         },
         "SELECT * FROM company_config WHERE id IN (1, 5, 6)",
         [](LegacyFile& f) {
             // Next number is the count plus one: 3 + 1 = 4 for March and 2 + 1 = 3 for the year.
             // The period is stored with a four-digit year even where the pattern says {YY}.
             // Company 4 keeps an empty period.
             EXPECT_EQ(f.text("SELECT id, next_invoice_sequence, last_sequence_period FROM company_config "
                              "WHERE id IN (2, 3, 4) ORDER BY id"),
                       "2|4|2026-03\n3|3|2026\n4|17|\n");
         }},
        {"missing document fields", "026_backfill_xml_fields",
         [](LegacyFile& f) {
             // Invoice 1 has none of the document fields filled and is the one to be repaired. The
             // third has no document to read them from.
             f.insert_invoice("", "", fa3(false));
             f.insert_invoice(", order_number", ", 'WŁASNY'", fa3(false));  // one column filled: not selected
             f.insert_invoice("", "", std::nullopt);
         },
         "SELECT * FROM invoices WHERE id <> 1",
         [](LegacyFile& f) {
             // Covers each column the repair fills, with the additional description turned into a
             // JSON list. The NULL shows that a field the document lacks is left empty rather than
             // set to some default.
             EXPECT_EQ(f.text("SELECT payment_date, payment_description, payment_method, system_info, "
                              "client_number, additional_descriptions, order_number, order_date FROM invoices "
                              "WHERE id = 1"),
                       "2026-02-03|NULL|transfer|Inny|K-7|[{\"key\":\"Uwagi\",\"value\":\"Pilne\"}]|Z/1|2026-01-02\n");
         }},
        {"lines stored without amounts", "backfill_gross_line_items",
         [](LegacyFile& f) {
             // Invoice 1: line 1 lost its amounts; what the document does not hold must survive.
             f.insert_invoice("", "", fa3(false));
             f.exec("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, "
                    "net_amount, vat_amount, gross_amount, discount_percent, description, "
                    "vat_exemption_reason_type, vat_exemption_reason, deposit_per_unit, calc_mode) VALUES "
                    "(1, 1, 'Usługa', 2, 0, 0, 0, 0, 10, 'opis', 'statute', 'art. 43', 0.5, 'w_stu'), "
                    "(1, 2, 'Gratis', 1, 0, 0, 0, 0, NULL, 'gratis', NULL, NULL, NULL, 'w_stu')");
             // Invoice 2: only the document's own zero line is zero: nothing to mend.
             f.insert_invoice("", "", fa3(false));
             f.exec("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, "
                    "net_amount, vat_amount, gross_amount, description) VALUES "
                    "(2, 1, 'Usługa ręcznie', 2, 50, 100, 23, 123, 'ręczny opis'), "
                    "(2, 2, 'Gratis', 1, 0, 0, 0, 0, 'zero')");
         },
         "SELECT * FROM invoice_line_items WHERE invoice_id <> 1",
         [](LegacyFile& f) {
             EXPECT_EQ(f.text("SELECT line_number, name, net_amount, vat_amount, gross_amount, discount_percent, "
                              "description, vat_exemption_reason_type, vat_exemption_reason, deposit_per_unit, "
                              "calc_mode FROM invoice_line_items WHERE invoice_id = 1 ORDER BY line_number"),
                       "1|Usługa|100.0|23.0|123.0|10.0|opis|statute|art. 43|0.5|w_stu\n"
                       "2|Gratis|0.0|0.0|0.0|NULL|gratis|NULL|NULL|NULL|w_stu\n");
         }},
        {"payment method other", "064_backfill_payment_method",
         [](LegacyFile& f) {
             // Both documents would yield 'transfer'; the description decides. 'Kompensata ' is
             // replaced despite its trailing space, while 'barter' keeps the method 'other'.
             f.insert_invoice(", payment_method, payment_description", ", 'other', 'Kompensata '", fa3(false));
             f.insert_invoice(", payment_method, payment_description", ", 'other', 'barter'", fa3(false));
         },
         "SELECT * FROM invoices WHERE id <> 1",
         [](LegacyFile& f) { EXPECT_EQ(f.text("SELECT payment_method FROM invoices WHERE id = 1"), "transfer\n"); }},
        {"settlement section", "082_backfill_payment_adjustments",
         [](LegacyFile& f) {
             // Invoice 1 has a section to read, invoice 2 has none, and invoice 3 has one but must
             // not get a second set beside its manual row.
             f.insert_invoice("", "", fa3(true));
             f.insert_invoice("", "", fa3(false));
             f.insert_invoice("", "", fa3(true));  // already has its adjustments
             f.exec("INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order) "
                    "VALUES (3, 'deduction', 1, 'ręcznie', 'manual', 0)");
         },
         "SELECT * FROM invoices WHERE id <> 1",
         [](LegacyFile& f) {
             // The reason arrives trimmed. The row has origin 'manual', like the one seeded by
             // hand.
             EXPECT_EQ(f.text("SELECT kind, amount, reason, origin, display_order FROM invoice_payment_adjustments "
                              "WHERE invoice_id = 1"),
                       "charge|5.0|Transport|manual|0\n");
             EXPECT_EQ(f.text("SELECT amount_due FROM invoices WHERE id = 1"), "128.0\n");
             // One new row for invoice 1 plus the seeded one of invoice 3; a third would mean that
             // invoice 3 had been filled again.
             EXPECT_EQ(f.text("SELECT COUNT(*) FROM invoice_payment_adjustments"), "2\n");
         }},
        {"recurring schedules with other", "068_normalize_recurring_other",
         [](LegacyFile& f) {
             // Needed so that account 3 can be of kind 'other' and still belong to a different
             // company than the schedules.
             f.exec("INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Druga', '1234563218')");
             f.exec("INSERT INTO bank_accounts (id, company_id, account_name, iban, kind) VALUES "
                    "(1, 1, 'Inna', 'X', 'other'), (2, 1, 'Bank', 'PL61109010140000071219812874', 'bank'), "
                    "(3, 2, 'Inna obcej firmy', 'Y', 'other')");
             // Schedules 1 to 3 have nothing that backs 'other': no account, an account of kind
             // 'bank', and another company's account. A blank description counts as none. Schedule
             // 4 has its own company's 'other' account and schedule 5 a real description, so both
             // keep the method.
             f.exec("INSERT INTO recurring_invoices (id, company_id, name, payment_method, payment_description, "
                    "bank_account_id) VALUES (1, 1, 'bez konta', 'other', NULL, NULL), "
                    "(2, 1, 'konto bankowe', 'other', ' ', 2), (3, 1, 'konto obcej firmy', 'other', '', 3), "
                    "(4, 1, 'pozycja other', 'other', '', 1), (5, 1, 'z opisem', 'other', 'barter', NULL)");
         },
         "SELECT * FROM recurring_invoices WHERE id > 3",
         [](LegacyFile& f) {
             EXPECT_EQ(f.text("SELECT id, payment_method FROM recurring_invoices ORDER BY id"),
                       "1|NULL\n2|NULL\n3|NULL\n4|other\n5|other\n");
         }},
    };
    return cases;
}

TEST(StartupFixups, EachFixupRepairsItsRowsOnlyAndOnlyWithoutItsFlag) {
    for (const auto& c : fixup_cases()) {
        SCOPED_TRACE(c.name);
        // The same damaged rows are tried twice: without the flag they must be repaired, and with
        // it left alone, damage included.
        for (bool flagged : {false, true}) {
            SCOPED_TRACE(flagged ? "with its flag" : "without its flag");
            LegacyFile f;
            c.seed(f);
            f.mark_done(c.guard);
            if (flagged) f.mark_done("");  // the other flags are there already
            if (flagged && std::string_view(c.guard) != "init_sequence_periods_done")
                f.exec(std::string("INSERT OR IGNORE INTO _migrations (name) VALUES ('") + c.guard + "')");
            // Taken after seeding and before the run, so that both the unchanged file and the
            // unchanged neighbours are measured against the seeded state.
            const std::string before = f.data();
            const std::string untouched = f.text(c.untouched_sql);
            f.run();
            if (flagged) {
                EXPECT_EQ(f.data(), before);
                continue;
            }
            c.check_repaired(f);
            EXPECT_EQ(f.text(c.untouched_sql), untouched);
            // Done once: a second run changes nothing.
            const std::string after = f.data();
            // The first run has set the flag by now. The comparison covers all data tables, so
            // adjustments added twice or a sequence counted again would be seen.
            f.run();
            EXPECT_EQ(f.data(), after);
        }
    }
}

// One statement tells whether any fix-up has work, so that an up-to-date file skips them all.
TEST(StartupFixups, PendingWhileAnyFixupHasWorkAndNoLongerOnceAllAreDone) {
    struct Case {
        const char* name;
        std::function<void(LegacyFile&)> state;
        bool pending;
    };
    std::vector<Case> cases = {{"every mark there", [](LegacyFile& f) { f.mark_done(""); }, false}};
    // One flag is missing in each case and no row needs repair, so the missing flag alone must
    // make the file pending.
    for (const char* guard : {"init_sequence_periods_done", "026_backfill_xml_fields", "backfill_gross_line_items",
                              "064_backfill_payment_method", "082_backfill_payment_adjustments",
                              "068_normalize_recurring_other"})
        cases.push_back({guard, [guard](LegacyFile& f) { f.mark_done(guard); }, true});
    // Builds a state where every flag is set but one document is on the list of parse failures,
    // recorded under the given version. Only that version then decides whether there is work:
    // 19000 is older than the asked 19001 and gives true, 19001 itself gives false.
    auto failure_of = [](int version) {
        return [version](LegacyFile& f) {
            f.mark_done("");
            const auto id = f.insert_invoice("", "", kBroken);
            f.exec(fmt::format("INSERT INTO xml_backfill_parse_failures (backfill, invoice_id, app_version) VALUES "
                               "('backfill_gross_line_items', {}, {})",
                               id, version));
        };
    };
    cases.push_back({"a parse failure of an older version", failure_of(19000), true});
    cases.push_back({"a parse failure of this version", failure_of(19001), false});
    // All flags are set here too; the work comes from the row itself, which has a KSeF number but
    // no verification data.
    cases.push_back({"an invoice in KSeF without verification data",
                     [](LegacyFile& f) {
                         f.mark_done("");
                         f.insert_invoice(", ksef_number", ", '5260250274-20260201-0123456789AB-CD'", fa3(false));
                     },
                     true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyFile f;
        c.state(f);
        // The state is written through the test's own connection, which is given up before the
        // question is put to the pool.
        f.release();
        EXPECT_EQ(startup_fixups_pending(f.pool, 19001), c.pending);
    }
}

// ------------------------------------------------------------------ the whole opener

// A legacy file holding a row of every shape, opened twice through the one opener.
TEST(StartupFixups, OpenerRepairsOnceAndASecondOpeningReadsNoDocument) {
    test::TempDir dir;
    {
        // The inner block ends the statement, the connection and the pool before the opener works
        // on the same file.
        auto pool = migrated_with_company(dir.path());
        auto c = *pool.acquire();
        auto& db = c.db();
        SQLite::Statement ins(db, "INSERT INTO invoices (direction, invoice_number, issue_date, company_id, net_total, "
                                  "ksef_number, xml_content) VALUES ('issued', 'FV-' || (SELECT count(*) FROM invoices), ?, 1, 100, ?, ?)");
        // One prepared statement serves all rows. Resetting it allows new values to be bound but
        // keeps the old ones, so a missing KSeF number has to be bound as NULL; otherwise the
        // third invoice would inherit that of the second.
        auto add = [&](const char* date, std::optional<std::string> ksef, const std::string& xml) {
            ins.bind(1, date);
            if (ksef)
                ins.bind(2, *ksef);
            else
                ins.bind(2);
            ins.bind(3, xml);
            ins.exec();
            ins.reset();
        };
        add("2026-02-01", "5260250274-20260201-0123456789AB-CD", fa3(true));
        add("2026-02-01", "BEZNIPU-20260201", fa3(false));  // can never be completed
        add("2026-02-01", std::nullopt, kBroken);
    }
    auto first = open_environment_pool(dir.path(), KsefEnvironment::test);
    ASSERT_TRUE(first) << first.error();
    auto c = *first->acquire();
    SQLite::Database& db = c.db();
    auto text = [&](const char* sql) { return db.execAndGet(sql).getString(); };
    EXPECT_EQ(text("SELECT client_number FROM invoices WHERE id = 1"), "K-7");
    EXPECT_EQ(text("SELECT COUNT(*) FROM invoice_payment_adjustments WHERE invoice_id = 1"), "1");
    EXPECT_TRUE(text("SELECT qr_code_url FROM invoices WHERE id = 1").starts_with("https://"));
    EXPECT_EQ(db.execAndGet("SELECT verification_code IS NULL FROM invoices WHERE id = 2").getInt(), 1);
    // Only the third invoice is broken, and only the field backfill has recorded it. The opener is
    // given no version, so the recorded one is that of the build.
    EXPECT_EQ(text("SELECT group_concat(backfill || ':' || invoice_id || ':' || app_version, ',') FROM "
                   "(SELECT * FROM xml_backfill_parse_failures ORDER BY backfill)"),
              fmt::format("026_backfill_xml_fields:3:{}", APP_VERSION_CODE));
    // Reads every column of every invoice through the connection that is still held from the first
    // opening, and adds the number of adjustments, so that doubled rows would show as well.
    auto dump = [&] {
        std::string out;
        SQLite::Statement st(db, "SELECT * FROM invoices ORDER BY id");
        while (st.executeStep())
            for (int i = 0; i < st.getColumnCount(); ++i) out += st.getColumn(i).getString() + "|";
        return out + db.execAndGet("SELECT COUNT(*) FROM invoice_payment_adjustments").getString();
    };
    const std::string after_first = dump();

    // Created after the first opening, so that the line checks below see the second one alone.
    test::LogCapture logs;
    auto second = open_environment_pool(dir.path(), KsefEnvironment::test);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(dump(), after_first);
    // The broken invoice was recorded under this same version, so it is not retried and the
    // backfills have nothing to log.
    EXPECT_TRUE(logs.lines(kBackfillTarget).empty());
    // The invoice that cannot be completed is reported again, and nothing more is done.
    ASSERT_EQ(logs.lines(kMaintenanceTarget).size(), 2u);
    EXPECT_TRUE(logs.contains(kMaintenanceTarget, "faktura id=2 pominięta, numer KSeF 'BEZNIPU-20260201'"));
    EXPECT_TRUE(logs.contains(kMaintenanceTarget, "uzupełniono 0 z 1 faktur"));

    // The start-up selection of invoices missing verification data walks the index of those
    // invoices only: complete rows and their documents are never visited.
    SQLite::Statement plan(db, std::string("EXPLAIN QUERY PLAN ") + kVerificationPendingQuery);
    ASSERT_TRUE(plan.executeStep());
    // Column 3 of EXPLAIN QUERY PLAN holds the description of the step. The text is compared
    // whole, so a plan that walks the table itself fails the test.
    EXPECT_EQ(plan.getColumn(3).getString(), "SCAN invoices USING INDEX idx_invoices_verification_pending");
}

// ------------------------------------------------------------------ parse failures and versions

TEST(XmlBackfill, UnparsableDocumentIsRetriedOnlyByANewerVersion) {
    LegacyFile f;
    f.insert_invoice(", payment_method", ", 'other'", kBroken);
    f.insert_invoice(", payment_method", ", 'other'", fa3(false));
    // Every other fix-up is marked as done, so the failures and log lines below can come from this
    // backfill only.
    f.mark_done("064_backfill_payment_method");
    auto failures = [&] { return f.text("SELECT backfill, invoice_id, app_version FROM xml_backfill_parse_failures"); };
    auto done = [&] { return f.text("SELECT COUNT(*) FROM _migrations WHERE name = '064_backfill_payment_method'"); };

    f.run(19001);
    EXPECT_EQ(failures(), "064_backfill_payment_method|1|19001\n");
    // The flag is set although invoice 1 failed. Later retries therefore start from the list of
    // failures and not from a missing flag.
    EXPECT_EQ(done(), "1\n");  // a parse failure is no write error
    EXPECT_EQ(f.text("SELECT payment_method FROM invoices ORDER BY id"), "other\ntransfer\n");

    {
        test::LogCapture logs;
        f.run(19001);  // same version: nothing to retry
        EXPECT_TRUE(logs.lines(kBackfillTarget).empty());
    }
    {
        test::LogCapture logs;
        f.run(19002);  // fails again: its row takes the new version
        EXPECT_EQ(failures(), "064_backfill_payment_method|1|19002\n");
        EXPECT_TRUE(logs.contains(kBackfillTarget, "Backfill payment_method: ponowienie: 1 z 1 faktur nadal nie daje "
                                                   "się sparsować (id: 1)"));
    }
    // A later version that reads the document repairs it and clears the list.
    f.exec("UPDATE invoices SET xml_content = '" + fa3(false) + "' WHERE id = 1");
    {
        test::LogCapture logs;
        // Invoice 1 was last recorded under 19002, so 19003 is new enough to read its document
        // again.
        f.run(19003);
        EXPECT_EQ(failures(), "");
        EXPECT_EQ(f.text("SELECT payment_method FROM invoices WHERE id = 1"), "transfer\n");
        EXPECT_TRUE(logs.contains(kBackfillTarget, "wszystkie ponowione faktury sparsowane (1)"));
    }
    // A recorded invoice that no longer matches the selection is dropped from the list.
    f.exec("INSERT INTO xml_backfill_parse_failures (backfill, invoice_id, app_version) "
           "VALUES ('064_backfill_payment_method', 2, 19003)");
    {
        test::LogCapture logs;
        // Invoice 2 has been 'transfer' since the first run and no longer meets the condition
        // 'other'. Its entry goes without a retry; otherwise it would stay on the list for good.
        f.run(19004);
        EXPECT_EQ(failures(), "");
        EXPECT_TRUE(logs.contains(kBackfillTarget, "żadna faktura z listy nie pasuje już do warunku"));
    }
}

TEST(XmlBackfill, WithoutAVersionFailuresAreKeptByIdAndRetriedEveryRun) {
    LegacyFile f;
    // Three failures, so that the later repair of the middle one shows that entries are dropped
    // one by one.
    for (int i = 0; i < 3; ++i) f.insert_invoice(", payment_method", ", 'other'", kBroken);
    f.mark_done("064_backfill_payment_method");
    f.run(std::nullopt);
    EXPECT_EQ(f.text("SELECT group_concat(invoice_id || ':' || app_version) FROM xml_backfill_parse_failures"),
              "1:19001,2:19001,3:19001\n");
    f.exec("UPDATE invoices SET xml_content = '" + fa3(false) + "' WHERE id = 2");
    // No version is given this time either, yet invoice 2 is read again and repaired. The other
    // two fail once more and stay on the list.
    f.run(std::nullopt);
    EXPECT_EQ(f.text("SELECT group_concat(invoice_id) FROM xml_backfill_parse_failures"), "1,3\n");
    EXPECT_EQ(f.text("SELECT payment_method FROM invoices WHERE id = 2"), "transfer\n");
}

// ------------------------------------------------------------------ write errors

TEST(XmlBackfill, AWriteErrorKeepsOldLinesAndTheFlagUnwrittenUntilAStartWithout) {
    LegacyFile f;
    // The name of this document's first line is the one the trigger refuses, so writing the lines
    // of invoice 1 fails while those of invoice 2 go through.
    f.insert_invoice("", "", fa3(false, "Wybuch"));
    f.insert_invoice("", "", fa3(false));
    // Both invoices start with one old line at zero, whose description is not in the document and
    // must not be lost.
    for (int id : {1, 2})
        f.exec(fmt::format("INSERT INTO invoice_line_items (invoice_id, line_number, name, net_amount, gross_amount, "
                           "description) VALUES ({}, 1, 'stara', 0, 0, 'zachowaj')",
                           id));
    // RAISE(ABORT) undoes the insert and reports 'odmowa' as the SQLite error. That makes it a
    // write error and not a parse failure, since the document itself is readable.
    f.exec("CREATE TRIGGER refuse AFTER INSERT ON invoice_line_items WHEN NEW.name = 'Wybuch' "
           "BEGIN SELECT RAISE(ABORT, 'odmowa'); END");
    f.mark_done("backfill_gross_line_items");
    const std::string lines_of_1 = f.text("SELECT * FROM invoice_line_items WHERE invoice_id = 1");

    test::LogCapture logs;
    f.run();
    EXPECT_TRUE(logs.contains(kBackfillTarget, "Backfill gross line items: błąd zapisu pozycji id=1: odmowa"));
    EXPECT_TRUE(logs.contains(kBackfillTarget, "1 błędów zapisu — przebieg powtórzy się przy następnym starcie"));
    // The old line must still be there, complete: a repair that removes the old lines and then
    // fails to write the new ones has to be rolled back.
    EXPECT_EQ(f.text("SELECT * FROM invoice_line_items WHERE invoice_id = 1"), lines_of_1);
    // The failure of invoice 1 does not hold back invoice 2, whose two lines from the document are
    // already stored.
    EXPECT_EQ(f.text("SELECT net_amount FROM invoice_line_items WHERE invoice_id = 2 ORDER BY line_number"),
              "100.0\n0.0\n");
    // With the flag missing, the next run goes through the selection again; this is how a write
    // error gets its second chance.
    EXPECT_EQ(f.text("SELECT COUNT(*) FROM _migrations WHERE name = 'backfill_gross_line_items'"), "0\n");

    f.exec("DROP TRIGGER refuse");
    f.run();
    EXPECT_EQ(f.text("SELECT net_amount, description FROM invoice_line_items WHERE invoice_id = 1 "
                     "ORDER BY line_number"),
              "100.0|zachowaj\n0.0|NULL\n");
    EXPECT_EQ(f.text("SELECT COUNT(*) FROM _migrations WHERE name = 'backfill_gross_line_items'"), "1\n");
}

// ------------------------------------------------------------------ processes and file modes

void seed_every_shape(const std::filesystem::path& dir) {
    // Fills the file with twenty invoices that several fix-ups must all touch: empty document
    // fields, the method 'other', a settlement section, and a single line at zero where the
    // document has two.
    auto pool = migrated_with_company(dir);
    auto c = *pool.acquire();
    SQLite::Statement ins(c.db(), "INSERT INTO invoices (direction, invoice_number, issue_date, company_id, net_total, "
                                  "payment_method, xml_content) VALUES ('issued', 'FV-' || (SELECT count(*) FROM invoices), '2026-02-01', 1, 100, "
                                  "'other', ?)");
    for (int i = 0; i < 20; ++i) {
        ins.bind(1, fa3(true));
        ins.exec();
        ins.reset();
        // The row id is read before this insert runs, while it still belongs to the invoice;
        // afterwards it would be that of the line.
        c.db().exec(fmt::format("INSERT INTO invoice_line_items (invoice_id, line_number, name, net_amount, "
                                "gross_amount) VALUES ({}, 1, 'x', 0, 0)",
                                c.db().getLastInsertRowid()));
    }
}

TEST(StartupFixups, TwoProcessesOpeningOneLegacyFileBothSucceedWithOneSetOfRepairs) {
    test::TempDir dir;
    seed_every_shape(dir.path());
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        pid_t pid = ::fork();
        // The child leaves through _exit, so it runs neither the remaining tests nor the parent's
        // exit handlers. Its only report is the exit code, 0 when the opener returned a pool.
        if (pid == 0) ::_exit(open_environment_pool(dir.path(), KsefEnvironment::test) ? 0 : 1);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Opened with create_pool, which runs no fix-ups, so the counts show what the two processes
    // left behind.
    auto pool = db::create_pool(dir.path(), KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    auto c = *pool->acquire();
    auto count = [&](const char* sql) { return c.db().execAndGet(sql).getInt(); };
    // One adjustment for each of the twenty invoices; 40 would mean that both processes had added
    // theirs.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_payment_adjustments"), 20);
    // Two lines per document make 40. The old line must have been replaced and not kept beside the
    // new ones.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_line_items"), 40);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_line_items WHERE line_number = 1 AND net_amount = 100"), 20);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE payment_method = 'transfer' AND client_number = 'K-7'"), 20);
    // The five flags are each there once, whichever of the processes wrote them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM _migrations WHERE name IN ('026_backfill_xml_fields', "
                    "'backfill_gross_line_items', '064_backfill_payment_method', "
                    "'082_backfill_payment_adjustments', '068_normalize_recurring_other')"),
              5);
}

// An attaching copies into a name of its process and renames the copy once whole; a start
// removes the copies of processes that are gone, or whose id a later process now has, and
// leaves those of processes still copying (its own among them) and every other file.
TEST(StartupFixups, PartialCopiesOfAttachingsThatDidNotFinishAreRemoved) {
    test::TempDir dir;
    { auto pool = migrated_with_company(dir.path()); }
    const std::filesystem::path folder = dir.path() / "attachments";
    std::filesystem::create_directories(folder / "2025" / "03");
    // A copying process, blocked until the test lets it end.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t copier = ::fork();
    if (copier == 0) {
        ::close(hold[1]);
        char byte = 0;
        // Repeats only when read fails, for instance when a signal interrupts it. A byte or the
        // end of the pipe lets the child finish.
        while (::read(hold[0], &byte, 1) < 0) {
        }
        ::_exit(0);
    }
    ::close(hold[0]);
    // A process id can be given out again, so the start time is kept with it; the pair tells one
    // process from a later one with the same id. Read while the copier is alive.
    const auto copier_start = util::process_start_ticks(static_cast<std::uint32_t>(copier));
    const auto own_start = util::process_start_ticks(static_cast<std::uint32_t>(::getpid()));
    const auto parent_start = util::process_start_ticks(static_cast<std::uint32_t>(::getppid()));
    ASSERT_TRUE(copier_start && own_start && parent_start);
    const auto partial = [&](pid_t pid, std::uint64_t start) {
        return fmt::format(".attach-{}-{}-0.partial", pid, start);
    };
    const std::string copying = partial(copier, *copier_start);
    const std::string own = partial(::getpid(), *own_start);
    // The parent is running, but the start time in the name is off by one tick. The copy must be
    // treated as left over although its process id is in use.
    const std::string reused = partial(::getppid(), *parent_start + 1);  // the id of a process that started later
    // A stored attachment in a subfolder, a name with the right beginning and ending but no
    // process in it, and an ordinary file with the same ending. None of them names a process, so
    // none may be removed.
    const std::vector<std::string> others{"2025/03/7_invoice_1_skan.pdf", ".attach-x.partial", "notatka.partial"};
    for (const auto& name : std::vector<std::string>{copying, own, reused})
        std::ofstream(folder / name) << std::string(4096, 'x');
    for (const auto& name : others) std::ofstream(folder / name) << "x";
    const auto present = [&](const std::string& name) { return std::filesystem::exists(folder / name); };

    ASSERT_TRUE(open_environment_pool(dir.path(), KsefEnvironment::test));
    EXPECT_TRUE(present(copying));
    EXPECT_TRUE(present(own));
    EXPECT_FALSE(present(reused));
    for (const auto& name : others) EXPECT_TRUE(present(name)) << name;

    // Killed half-way: the next start removes its copy.
    ::kill(copier, SIGKILL);
    ::waitpid(copier, nullptr, 0);
    ::close(hold[1]);
    // The copier has been killed and also waited for, so its id no longer belongs to any process,
    // not even a zombie. The copy spared by the first opening must now go.
    ASSERT_TRUE(open_environment_pool(dir.path(), KsefEnvironment::test));
    EXPECT_FALSE(present(copying));
    EXPECT_TRUE(present(own));
    for (const auto& name : others) EXPECT_TRUE(present(name)) << name;
}

// The user's own file, made read-only (mode 0444), with every fix-up still pending.
TEST(StartupFixups, ReadOnlyFileOpensAndTheFailedRepairsAreOnlyLogged) {
    // Root may write to a file whatever its mode, so the test has to run the opener as another
    // user, and only root can switch to one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    passwd entry{};
    passwd* nobody = nullptr;
    std::array<char, 4096> buffer{};
    // The strings of the entry point into the buffer, so both must outlive their use. An unknown
    // user also returns 0 and leaves the pointer null, hence the second assertion.
    ASSERT_EQ(::getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &nobody), 0);
    ASSERT_NE(nobody, nullptr);
    test::TempDir dir;
    seed_every_shape(dir.path());
    // The files and then the folder are handed to the unprivileged user, so that ownership is no
    // obstacle and the mode set below on the database file is the one thing that refuses writing.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(db::db_path_for_env(dir.path(), KsefEnvironment::test).c_str(), 0444), 0);

    // Changing the user cannot be undone, so it happens in a child; the parent stays root and can
    // still clear away the folder.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group comes first, because after setuid the process no longer has the right to
        // change it.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(90);
        // Captured inside the child, because log lines written there stay in its own memory and
        // never reach the parent.
        test::LogCapture logs;
        auto pool = open_environment_pool(dir.path(), KsefEnvironment::test);
        if (!pool) {
            // A gtest failure in the child would not count in the parent, so the reason goes to
            // stderr and the outcome into the exit code: 1 for no pool, 2 for a missing log line,
            // 90 for a failed change of user.
            std::fprintf(stderr, "%s\n", pool.error().c_str());
            ::_exit(1);
        }
        // The repairs were tried and their failures logged.
        ::_exit(logs.contains(kBackfillTarget, "błędów zapisu") ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code, so this is settled before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each part takes three decimal digits: 0.19.1 gives 0 + 19 * 1000 + 1 = 19001. Codes therefore
// compare in the same order as versions, which the retry of parse failures depends on.
TEST(XmlBackfill, VersionCodeFromTheProjectVersion) {
    EXPECT_EQ(version_code("0.19.1"), 19001);
    EXPECT_EQ(version_code("1.2.3"), 1'002'003);
    // Anything but three numeric parts gives 0.
    EXPECT_EQ(version_code("1.2"), 0);
    EXPECT_EQ(version_code("1.2.x"), 0);
    // A part above 999 is refused, since it would spill into the next one: 1.1000.0 would come out
    // as 2000000, the same as 2.0.0.
    EXPECT_EQ(version_code("1.1000.0"), 0);
}

}  // namespace
}  // namespace fakton::startup_fixups
