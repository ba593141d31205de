// Row mappers of the invoice records against rows written into a real environment database.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>

#include "commands/invoices/mappers.hpp"
#include "db/models/additional_subject.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_upo_attachment.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/snapshots.hpp"
#include "db/pool.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::db::models {
namespace {

// Target under which the shared model mappers are expected to log their fallbacks. Warnings from
// the invoice mapper itself are looked up under commands::invoices::kMappersLogTarget instead.
constexpr const char* kTarget = "app_lib::db::models";

// Gives a test its own directory, database and company, so the ids are predictable in scope and a
// bare SELECT on a child table sees just the rows that the test inserted. Tests write rows through
// exec or add_invoice, then read them back with for_rows or one, which hand the live statement to
// the mapper under test.
class InvoiceRows : public ::testing::Test {
protected:
    // The order matters: the pool must exist before a connection can be taken from it, and the
    // company row needs that connection. A failed ASSERT in SetUp makes gtest skip the test body,
    // so the bodies may use conn_ and company_ without checking them.
    void SetUp() override {
        auto pool = create_pool(dir_.path(), records::KsefEnvironment::test);
        ASSERT_TRUE(pool) << pool.error();
        pool_.emplace(std::move(*pool));
        auto conn = pool_->acquire();
        ASSERT_TRUE(conn) << conn.error();
        conn_.emplace(std::move(*conn));
        exec("INSERT INTO company_config (company_name, nip) VALUES ('Firma', '5260250274')");
        company_ = db().getLastInsertRowid();
    }

    SQLite::Database& db() { return conn_->db(); }
    void exec(const std::string& sql) { db().exec(sql); }

    // A minimal invoice of the test company; returns its id.
    std::int64_t add_invoice(const std::string& number, const std::string& extra_columns = "",
                             const std::string& extra_values = "") {
        // The arguments are pasted into the SQL as they stand. Extra columns and values must
        // therefore start with a comma, pair up in order, and quote their own literals: ",
        // upo_xml" goes with ", '<UPO/>'". An apostrophe in the number would end its literal
        // early.
        exec("INSERT INTO invoices (company_id, direction, invoice_number, issue_date" + extra_columns + ") VALUES (" +
             std::to_string(company_) + ", 'issued', '" + number + "', '2025-03-12'" + extra_values + ")");
        // Must directly follow the INSERT, since any later insert on this connection replaces the
        // value.
        return db().getLastInsertRowid();
    }

    // Runs `sql` and hands every row to `each`; fails when there is none.
    void for_rows(const std::string& sql, const std::function<void(SQLite::Statement&)>& each) {
        // The same statement object is passed for each row and moves on at the next step, so a
        // callback has to copy out what it wants to keep.
        SQLite::Statement st(db(), sql);
        int rows = 0;
        while (st.executeStep()) {
            each(st);
            ++rows;
        }
        // Without this, a query that matches nothing would pass silently, because the expectations
        // inside the callback would never run. ASSERT returns from this helper only; the calling
        // test carries on.
        ASSERT_GT(rows, 0) << sql;
    }

    // Maps the row that `sql` selects and returns it by value. T must be spelled out, as it can't
    // be deduced. If several rows match, the last one wins, so queries should select a single row.
    // Failures are thrown because ASSERT can't be used in a function that returns a value; gtest
    // reports the exception as a test failure.
    template <class T, class F>
    T one(const std::string& sql, F mapper) {
        std::optional<T> out;
        for_rows(sql, [&](SQLite::Statement& row) {
            auto r = mapper(row);
            // Tells mappers that can fail from those that return a plain value. Asking for error()
            // as well as has_value() matters: a plain std::optional has the latter but not the
            // former, and must go to the other branch, where an empty optional counts as a result
            // and not as a failure.
            if constexpr (requires { r.has_value(); r.error(); }) {
                if (!r) throw std::runtime_error(r.error());
                out = std::move(*r);
            } else {
                out = std::move(r);
            }
        });
        // Still needed after for_rows, whose ASSERT does not stop this function. For T =
        // std::optional<...> an empty inner value leaves `out` engaged, so this fires on a missing
        // row and not on an empty snapshot.
        if (!out) throw std::runtime_error("no row: " + sql);
        return *out;
    }

    // Members are destroyed in reverse order: the connection goes first, then the pool it came
    // from, then the directory object. Keep this order when adding members.
    test::TempDir dir_;
    std::optional<Pool> pool_;
    std::optional<PooledConnection> conn_;
    std::int64_t company_ = 0;
};

// ---------------------------------------------------------------- invoices

TEST_F(InvoiceRows, InvoiceRowFillsEveryFieldAndDerivesTheRest) {
    // notes is set to NULL explicitly because the column default is an empty string, which would
    // read back as a present but empty note. The spaces around <UPO/> show that surrounding
    // whitespace does not make the document count as absent.
    const std::int64_t id = add_invoice(
        "FV/1/2025",
        ", ksef_number, currency_code, exchange_rate, exchange_rate_date, exchange_rate_table_no, net_total, "
        "vat_total, gross_total, amount_due, payment_method, is_paid, internal_is_paid, ksef_status, xml_content, "
        "upo_xml, notes, correction_type, contractor_is_gv, document_kind, proforma_status, vat_exchange_rate, "
        "nbp_rate, period_end, own_party_name",
        ", 'K-1', 'EUR', 4.25, '2025-03-10', '048/A/NBP/2025', 100, 23, 123, 120.5, 'card', 1, 1, 'accepted', "
        "'<Faktura/>', ' <UPO/> ', NULL, '2', 1, 'proforma', 'pending', 4.3, 4.2612, '2025-03-31', 'Ja'");
    const Invoice inv = one<Invoice>("SELECT * FROM invoices WHERE id = " + std::to_string(id), commands::invoices::row_to_invoice);

    // The whole record is compared, so a field not assigned below must equal the default of
    // Invoice. A new field on the record is thus covered here once its operator== includes it.
    Invoice want;
    want.id = id;
    want.ksef_number = "K-1";
    want.direction = records::Direction::issued;
    // The insert names no invoice type, so this value comes from a default.
    want.invoice_type = records::InvoiceType::VAT;
    want.invoice_number = "FV/1/2025";
    want.issue_date = "2025-03-12";
    want.period_end = "2025-03-31";
    want.currency_code = "EUR";
    // Three columns fold into one optional group: the rate, its date and the table number.
    want.exchange_rate_info = ExchangeRateInfo{4.25, "2025-03-10", "048/A/NBP/2025"};
    want.vat_exchange_rate = 4.3;
    want.net_total = 100;
    want.vat_total = 23;
    want.gross_total = 123;
    want.amount_due = 120.5;
    want.payment_method = "card";
    want.is_paid = true;
    want.internal_is_paid = true;
    want.ksef_status = records::KsefStatus::accepted;
    // Derived: the record holds a flag saying that upo_xml has content, while xml_content further
    // down is carried as text.
    want.has_upo_xml = true;
    want.nbp_rate = 4.2612;
    want.correction_type = "2";
    want.contractor_is_gv = true;
    want.document_kind = records::DocumentKind::proforma;
    want.proforma_status = records::ProformaStatus::pending;
    want.company_id = company_;
    // The timestamps are generated on insert and can't be predicted, so they are copied from the
    // result. The length check after the comparison is what tests created_at.
    want.created_at = inv.created_at;
    want.updated_at = inv.updated_at;
    want.xml_content = "<Faktura/>";
    EXPECT_EQ(inv, want);
    // 19 characters is a date and time to the second: 10 for the date, 1 separator, 8 for the
    // time.
    EXPECT_EQ(inv.created_at.size(), 19u) << inv.created_at;
}

TEST_F(InvoiceRows, InvoiceRowEdgeCases) {
    // Column defaults: an empty note, the transfer method, PLN, draft.
    const std::int64_t plain = add_invoice("A", ", upo_xml", ", ' \t\n'");
    const Invoice a = one<Invoice>("SELECT * FROM invoices WHERE id = " + std::to_string(plain), commands::invoices::row_to_invoice);
    // The stored upo_xml is a space, a tab and a newline. Text made only of whitespace counts as
    // no document.
    EXPECT_FALSE(a.has_upo_xml);
    EXPECT_EQ(a.notes, "");
    EXPECT_EQ(a.payment_method, "transfer");
    EXPECT_EQ(a.currency_code, "PLN");
    EXPECT_EQ(a.ksef_status, records::KsefStatus::draft);
    EXPECT_FALSE(a.exchange_rate_info);
    EXPECT_FALSE(a.xml_content);

    // Has to be in place before the read below, since the warning is logged while the row is
    // mapped.
    test::LogCapture log;
    const std::int64_t no_date = add_invoice("B", ", exchange_rate", ", 4.5");
    const Invoice b = one<Invoice>("SELECT * FROM invoices WHERE id = " + std::to_string(no_date), commands::invoices::row_to_invoice);
    // A rate without its date is unusable, so the whole group is dropped, with a warning, and the
    // read itself still succeeds.
    EXPECT_FALSE(b.exchange_rate_info);
    EXPECT_TRUE(log.contains(commands::invoices::kMappersLogTarget,
                             "Invoice has exchange_rate=4.5 but exchange_rate_date is NULL"));

    // A stored code this version does not know fails the single-record read, naming the column.
    exec("PRAGMA ignore_check_constraints = ON");
    const std::int64_t bad = add_invoice("C", ", ksef_status", ", 'queued'");
    const std::int64_t blob = add_invoice("D", ", upo_xml", ", x'00ff'");
    const std::int64_t bad_direction = add_invoice("E");
    // add_invoice always writes 'issued', so the direction can be spoiled only by an update.
    exec("UPDATE invoices SET direction = x'01' WHERE id = " + std::to_string(bad_direction));
    exec("PRAGMA ignore_check_constraints = OFF");

    // Goes through for_rows because one() would throw on the error that is wanted here. A row that
    // unexpectedly maps yields "read", which matches none of the messages.
    const auto error_of = [&](std::int64_t id) {
        std::string error;
        for_rows("SELECT * FROM invoices WHERE id = " + std::to_string(id), [&](SQLite::Statement& row) {
            auto r = commands::invoices::row_to_invoice(row);
            error = r ? "read" : r.error();
        });
        return error;
    };
    // Three message shapes: an unknown code is quoted with the enum it failed to match, a plain
    // text column reports the type mismatch alone, and a code column whose value is not text shows
    // '<nieczytelna>' in place of the value.
    EXPECT_EQ(error_of(bad), "Nieprawidłowa wartość ksef_status: 'queued' (invalid value \"queued\" for enum KsefStatus)");
    EXPECT_EQ(error_of(blob), "Nie udało się odczytać upo_xml z wiersza faktury: mismatched types: expected TEXT, found BLOB");
    EXPECT_EQ(error_of(bad_direction),
              "Nieprawidłowa wartość direction: '<nieczytelna>' (mismatched types: expected TEXT, found BLOB)");
}

// Lists follow another rule than single reads: a bad code is reported inside its own item, so one
// damaged invoice does not hide the rest.
TEST_F(InvoiceRows, ListRowKeepsUnreadableCodesAndTheOtherRows) {
    add_invoice("L/1", ", ksef_status, document_kind, proforma_status", ", 'pending', 'proforma', NULL");
    exec("PRAGMA ignore_check_constraints = ON");
    const std::int64_t bad = add_invoice("L/2", ", ksef_status, proforma_status", ", 'queued', ''");
    exec("PRAGMA ignore_check_constraints = OFF");
    // Only the second invoice gets an attachment, so the two items must differ in has_attachment.
    exec("INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) VALUES (" +
         std::to_string(bad) + ", " + std::to_string(company_) + ", 'f', 'f.pdf')");

    test::LogCapture log;
    std::vector<std::string> written;
    // has_attachment is computed by the query and month_assignment_date is an alias of the issue
    // date. Ordering by id puts L/1 at written[0] and L/2 at written[1].
    for_rows("SELECT i.id, i.direction, i.invoice_type, i.invoice_number, i.issue_date, "
             "i.issue_date AS month_assignment_date, i.due_date, i.contractor_name, i.currency_code, i.net_total, "
             "i.gross_total, i.ksef_status, i.ksef_number, i.ksef_send_error, i.is_paid, i.internal_is_paid, "
             "i.is_read, i.nbp_rate, i.nbp_rate_date, "
             "EXISTS (SELECT 1 FROM invoice_attachments a WHERE a.invoice_id = i.id) AS has_attachment, "
             "i.qr_code_url, i.document_kind, i.proforma_status, i.realized_as_invoice_id, i.company_id "
             "FROM invoices i ORDER BY i.id",
             [&](SQLite::Statement& row) {
                 auto item = row_to_list_item(row);
                 // Leaves the callback only, not the test. An item that fails here is not added,
                 // which the size check after the loop then catches.
                 ASSERT_TRUE(item) << item.error();
                 written.push_back(records::write_json_compact(*item));
             });
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].find(R"("ksef_status":"pending")"), std::string::npos) << written[0];
    // The fragment spans several neighbouring keys, so it pins their order as well as their
    // values, and shows that absent values are written as null and not left out.
    EXPECT_NE(written[0].find(R"("has_attachment":false,"qr_code_url":null,"document_kind":"proforma","proforma_status":null,)"),
              std::string::npos)
        << written[0];
    EXPECT_NE(written[1].find(R"("ksef_status":{"unreadable":"queued"})"), std::string::npos) << written[1];
    EXPECT_NE(written[1].find(R"("has_attachment":true,)"), std::string::npos) << written[1];
    EXPECT_NE(written[1].find(R"("proforma_status":{"unreadable":"<nieczytelna>"})"), std::string::npos);
    // Two unreadable codes in L/2 give two lines; L/1 adds none.
    EXPECT_EQ(log.lines("app_lib::db").size(), 2u);
}

// ---------------------------------------------------------------- contractor snapshot columns

TEST_F(InvoiceRows, BindAllWritesTheFifteenColumnsThatTheRowMapperReads) {
    // The column list comes from the model, and bind_all must bind in that same order. The
    // invoice's own values take parameters 1 and 2, so the snapshot starts at 3.
    const std::string insert = "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, " +
                               contractor_snapshot_column_list() +
                               ") VALUES (?, 'received', ?, '2025-01-01', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const auto store = [&](const std::string& number, const std::optional<ContractorSnapshot>& snapshot) {
        SQLite::Statement st(db(), insert);
        st.bind(1, company_);
        st.bind(2, number);
        // bind_all returns the next free index: 3 + 15 columns = 18. The same result is required
        // for an absent snapshot, so the position of anything bound after it does not depend on
        // the data.
        EXPECT_EQ(ContractorSnapshot::bind_all(st, 3, snapshot), 18);
        st.exec();
        return db().getLastInsertRowid();
    };
    // The third field stays empty so that a NULL inside an otherwise full snapshot is also carried
    // there and back.
    const ContractorSnapshot full{"Müller GmbH", "Müller", std::nullopt, "VAT_EU", "DE123456789", "Hauptstr.", "1",
                                  "2", "10115", "Berlin", "DE", true, true, "Room 5", "Hof 2"};
    const std::int64_t a = store("S/1", full);
    const std::int64_t none = store("S/2", std::nullopt);

    const auto read = [&](std::int64_t id) {
        return one<std::optional<ContractorSnapshot>>("SELECT * FROM invoices WHERE id = " + std::to_string(id),
                                                      row_to_contractor_snapshot);
    };
    EXPECT_EQ(read(a), full);
    EXPECT_EQ(read(none), std::nullopt);
    // The two flags are exposed on the invoice record too, read from the same row.
    const Invoice inv = one<Invoice>("SELECT * FROM invoices WHERE id = " + std::to_string(a), commands::invoices::row_to_invoice);
    EXPECT_TRUE(inv.contractor_is_jst);
    EXPECT_TRUE(inv.contractor_is_gv);

    // An empty result from the mapper doesn't show what was stored, so the raw columns are read.
    // The country stays NULL for an absent snapshot; no default is written.
    SQLite::Statement flags(db(), "SELECT contractor_is_jst, contractor_is_gv, contractor_name IS NULL, "
                                  "contractor_country_code IS NULL FROM invoices WHERE id = ?");
    flags.bind(1, none);
    ASSERT_TRUE(flags.executeStep());
    EXPECT_EQ(flags.getColumn(0).getInt(), 0);
    EXPECT_EQ(flags.getColumn(1).getInt(), 0);
    EXPECT_EQ(flags.getColumn(2).getInt(), 1);
    EXPECT_EQ(flags.getColumn(3).getInt(), 1);
}

TEST_F(InvoiceRows, PreSnapshotRowsDefaultKindAndCountryAndNormalize) {
    test::LogCapture log;
    // Has a name and the older contractor_nip column, but no tax id type, value or country, so
    // those three must be filled in by the mapper.
    const std::int64_t old = add_invoice("O/1", ", contractor_name, contractor_nip", ", 'Stary', '1234567890'");
    const auto s = one<std::optional<ContractorSnapshot>>("SELECT * FROM invoices WHERE id = " + std::to_string(old),
                                                          row_to_contractor_snapshot);
    // Must be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tax_id_type, "NIP");
    EXPECT_EQ(s->country_code, "PL");
    EXPECT_EQ(s->tax_id_value, "1234567890");  // normalised from the NIP
    EXPECT_FALSE(s->is_jst);
    EXPECT_TRUE(log.contains(kTarget, "contractor_tax_id_type is NULL for 'Stary' (pre-snapshot invoice), defaulting to NIP"));
    EXPECT_TRUE(log.contains(kTarget, "contractor_country_code is NULL for 'Stary' (pre-snapshot invoice), defaulting to PL"));

    // A name that can't be read as text gives no snapshot plus a warning. The read does not fail,
    // unlike a BLOB in upo_xml with row_to_invoice.
    const std::int64_t blob = add_invoice("O/2", ", contractor_name", ", x'00'");
    EXPECT_EQ(one<std::optional<ContractorSnapshot>>("SELECT * FROM invoices WHERE id = " + std::to_string(blob),
                                                     row_to_contractor_snapshot),
              std::nullopt);
    EXPECT_TRUE(log.contains(kTarget, "Failed to read contractor_name from invoice row: mismatched types"));
}

// ---------------------------------------------------------------- child rows

TEST_F(InvoiceRows, LinesSummariesAccountsSubjectsAdjustmentsAttachmentsAndUpo) {
    const std::int64_t inv = add_invoice("C/1");
    const std::string id = std::to_string(inv);
    exec("INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, quantity, "
         "unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, deposit_per_unit, "
         "vat_exemption_reason_type, vat_exemption_reason) VALUES (" + id +
         ", 1, 1, 'Towar', 2, 10, 20, 'zw', 0, 20, 5, 0.5, 'statute', 'art. 43')");
    // calc_mode is not in the insert either, so "od_stu" is its default. Generated ids are taken
    // from the result here and below, as they are not under test.
    const auto line = one<InvoiceLineItem>("SELECT * FROM invoice_line_items", row_to_line_item);
    // Column defaults of the optional texts: '' for PKWiU, GTU, CN and description, "szt." for the unit.
    EXPECT_EQ(line, (InvoiceLineItem{line.id, inv, 1, true, "Towar", "", "", "szt.", 2, 10, 20, "zw", 0, 20, 5.0,
                                     "", "", "statute", "art. 43", 0.5, "od_stu"}));

    exec("INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) VALUES (" +
         id + ", '23', 100, 23, 123)");
    const auto vat = one<InvoiceVatSummary>("SELECT * FROM invoice_vat_summary", row_to_vat_summary);
    EXPECT_EQ(vat, (InvoiceVatSummary{vat.id, inv, "23", 100, 23, 123}));

    exec("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_name, iban, kind, identifier) "
         "VALUES (" + id + ", 0, NULL, 'PL61109010140000071219812874', 'bank', NULL), (" + id +
         ", 1, 'PayPal', NULL, 'other', 'pay@example.com')");
    std::vector<BankAccountSnapshot> accounts;
    // The order of the expected vector depends on this ORDER BY. A NULL account name reads as an
    // empty string, while the other missing values stay nullopt.
    for_rows("SELECT * FROM invoice_bank_accounts ORDER BY display_order",
             [&](SQLite::Statement& row) { accounts.push_back(row_to_invoice_bank_account_snapshot(row)); });
    EXPECT_EQ(accounts, (std::vector<BankAccountSnapshot>{
                            {"bank", "", std::nullopt, "PL61109010140000071219812874", std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt},
                            {"other", "PayPal", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, "pay@example.com"}}));

    exec("INSERT INTO invoice_additional_subjects (invoice_id, name, tax_id_type, tax_id_value, country_code, "
         "address_line1, rola, opis_roli, sort_order) VALUES (" + id +
         ", 'Oddział', 'IDWEW', '5260250274-00001', 'DE', ' Room 5 ', 2, 'odbiorca', 1)");
    const auto subject =
        one<AdditionalSubject>("SELECT * FROM invoice_additional_subjects", row_to_additional_subject);
    // Fields left unassigned must keep the defaults of AdditionalSubject, since the whole record
    // is compared.
    AdditionalSubject want_subject;
    want_subject.id = subject.id;
    want_subject.invoice_id = inv;
    want_subject.name = "Oddział";
    want_subject.tax_id_type = "IDWEW";
    want_subject.tax_id_value = "5260250274-00001";
    want_subject.country_code = "DE";
    want_subject.address_line1 = " Room 5 ";
    want_subject.rola = 2;
    want_subject.opis_roli = "odbiorca";
    want_subject.sort_order = 1;
    EXPECT_EQ(subject, want_subject);
    // The stored line keeps its spaces in the record (" Room 5 "); only the view made by
    // free_address_lines() is trimmed, to "Room 5".
    ASSERT_TRUE(subject.free_address_lines());
    EXPECT_EQ(subject.free_address_lines()->line1, "Room 5");

    exec("INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order) VALUES (" +
         id + ", 'deduction', 12.5, 'Zaliczka', 'manual', 0)");
    // The expected value has neither an id nor an invoice id, and the texts for kind and origin
    // become enums.
    EXPECT_EQ(one<PaymentAdjustment>("SELECT * FROM invoice_payment_adjustments", row_to_payment_adjustment),
              (PaymentAdjustment{records::PaymentAdjustmentKind::deduction, 12.5, "Zaliczka",
                                 records::PaymentAdjustmentOrigin::manual}));

    exec("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name) VALUES (" +
         id + ", " + std::to_string(company_) + ", 'supporting', 'x/umowa.bin', 'umowa.bin')");
    const auto att = one<InvoiceAttachment>("SELECT * FROM invoice_attachments", row_to_attachment);
    EXPECT_EQ(att, (InvoiceAttachment{att.id, inv, "supporting", "x/umowa.bin", "umowa.bin", std::nullopt,
                                      att.created_at}));

    // No invoice here carries K-9: the row is tied to a number and a company, so the mapper must
    // not need an invoice. The stored XML is not part of the expected export.
    exec("INSERT INTO invoice_upo_data (ksef_number, company_id, verification_code, upo_timestamp, upo_xml) VALUES "
         "('K-9', " + std::to_string(company_) + ", 'V', '2025-03-12T10:00:00', '<UPO/>')");
    EXPECT_EQ(one<InvoiceUpoExport>("SELECT * FROM invoice_upo_data", row_to_upo_export),
              (InvoiceUpoExport{"K-9", std::nullopt, "V", "2025-03-12T10:00:00", std::nullopt}));
}

TEST_F(InvoiceRows, UnreadableLineColumnsFallBackWithWarnings) {
    const std::int64_t inv = add_invoice("W/1");
    exec("PRAGMA ignore_check_constraints = ON");
    // SQLite keeps 'tak' as TEXT even in an integer column, because it doesn't look like a number,
    // and never converts a BLOB. The mapper therefore meets the wrong storage class in both
    // columns.
    exec("INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, calc_mode) VALUES (" +
         std::to_string(inv) + ", 1, 'tak', 'X', x'00')");
    exec("PRAGMA ignore_check_constraints = OFF");
    test::LogCapture log;
    const auto line = one<InvoiceLineItem>("SELECT * FROM invoice_line_items", row_to_line_item);
    // Falls back to false, and calc_mode to "od_stu", so the line stays readable; each fallback
    // leaves a warning naming the column and both types.
    EXPECT_FALSE(line.is_before_correction);
    EXPECT_EQ(line.calc_mode, "od_stu");
    EXPECT_TRUE(log.contains(kTarget, "Failed to read is_before_correction from line_item row: mismatched types: "
                                      "expected INTEGER, found TEXT"));
    EXPECT_TRUE(log.contains(kTarget, "Failed to read calc_mode from line_item row: mismatched types: expected TEXT, "
                                      "found BLOB"));

    exec("PRAGMA ignore_check_constraints = ON");
    // Adjustments are stricter than lines: an unknown origin is an error that lists the allowed
    // codes, not a fallback.
    exec("INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order) VALUES (" +
         std::to_string(inv) + ", 'charge', 1, 'r', 'auto', 0)");
    exec("PRAGMA ignore_check_constraints = OFF");
    std::string error;
    for_rows("SELECT * FROM invoice_payment_adjustments", [&](SQLite::Statement& row) {
        error = row_to_payment_adjustment(row).error();
    });
    EXPECT_EQ(error, "Nieznane pochodzenie pozycji rozliczenia: 'auto'. Dozwolone: manual, line_deposits");
}

// ---------------------------------------------------------------- links

TEST_F(InvoiceRows, LinksFromBothSides) {
    const std::int64_t advance = add_invoice("FZ/1", ", invoice_type, ksef_number", ", 'ADVANCE', 'K-A'");
    const std::int64_t settlement = add_invoice("FR/1", ", invoice_type", ", 'SETTLEMENT'");
    // Built from the advance's VAT rows and stored as text on the link. The text leaves out the
    // row and invoice ids (1 and the advance), sorts the keys, and writes 123 as 123.0.
    const std::string summary = advance_vat_summary_text(std::vector<InvoiceVatSummary>{{1, advance, "23", 100, 23, 123}});
    SQLite::Statement insert(db(), "INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, "
                                   "advance_vat_summary, advance_invoice_number, advance_net_total, advance_vat_total, "
                                   "advance_gross_total, advance_ksef_number) VALUES (?, ?, ?, 'FZ/1', 100, 23, 123, 'K-A')");
    insert.bind(1, settlement);
    insert.bind(2, advance);
    insert.bind(3, summary);
    insert.exec();

    const auto from_settlement = one<InvoiceAdvanceLink>(
        "SELECT * FROM invoice_advance_links WHERE settlement_invoice_id = " + std::to_string(settlement),
        row_to_advance_link);
    // The table has no such column and this query adds none; the mapper must take a missing column
    // as nullopt and not fail.
    EXPECT_EQ(from_settlement.settlement_invoice_number, std::nullopt);
    EXPECT_EQ(from_settlement.advance_vat_summary,
              R"([{"gross_amount":123.0,"net_amount":100.0,"vat_amount":23.0,"vat_rate":"23"}])");
    EXPECT_EQ(from_settlement.advance_ksef_number, "K-A");
    EXPECT_EQ(from_settlement.advance_gross_total, 123.0);

    // Read from the advance's side, the join supplies the settlement's number. The alias has to
    // match the name that the mapper looks for.
    const auto from_advance = one<InvoiceAdvanceLink>(
        "SELECT l.*, s.invoice_number AS settlement_invoice_number FROM invoice_advance_links l "
        "JOIN invoices s ON s.id = l.settlement_invoice_id WHERE l.advance_invoice_id = " + std::to_string(advance),
        row_to_advance_link);
    EXPECT_EQ(from_advance.settlement_invoice_number, "FR/1");
    // With the joined number cleared, both reads must agree, so the query's direction changes
    // nothing else in the link.
    InvoiceAdvanceLink same = from_advance;
    same.settlement_invoice_number.reset();
    EXPECT_EQ(same, from_settlement);

    // The original invoice has no row in this database, so its id is NULL and the stored number
    // and date alone identify it. The settlement is reused merely as an existing invoice to hang
    // the link on.
    exec("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, original_invoice_number, "
         "original_issue_date) VALUES (" + std::to_string(settlement) + ", NULL, 'FV/OBCA/1', '2024-11-30')");
    const auto correction = one<InvoiceCorrectionLink>("SELECT * FROM invoice_correction_links", row_to_correction_link);
    EXPECT_EQ(correction, (InvoiceCorrectionLink{correction.id, settlement, std::nullopt, "FV/OBCA/1", "2024-11-30",
                                                 std::nullopt, correction.created_at}));
    EXPECT_EQ(correction.created_at.size(), 19u);
}

}  // namespace
}  // namespace fakton::db::models
