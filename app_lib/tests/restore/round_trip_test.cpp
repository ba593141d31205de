// Export, then restore: a company of two (300 invoices of every kind, with everything the
// archive carries) made by our own cores goes into an empty database
// and back over itself; every restored table is compared column by column with its source.

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "backup/backup.hpp"
#include "backup/backup_archive.hpp"
#include "commands/bank_accounts.hpp"
#include "commands/files.hpp"
#include "backup/restore.hpp"
#include "backup/text_sizes.hpp"
#include "commands/invoices/create.hpp"
#include "commands/products.hpp"
#include "commands/proformas.hpp"
#include "commands/recurring.hpp"
#include "commands/templates.hpp"
#include "restore/restore_support.hpp"
#include "support/command_db.hpp"
#include "whitelist/store.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
namespace b = fakton::backup;

// The company's rows of one table; `drop` are the columns the archive does not carry (each
// with its reason below), company ids become "C".
struct TableCut {
    std::string table;
    std::string where;  // ?1 is the company id
    std::set<std::string> drop;
};

const std::vector<TableCut>& cuts() {
    static const std::string invoices = "invoice_id IN (SELECT id FROM invoices WHERE company_id = ?1)";
    static const std::vector<TableCut> list{
        // own_party_name: not in the invoice record.
        {"invoices", "company_id = ?1", {"own_party_name"}},
        {"invoice_line_items", invoices, {}},
        {"invoice_vat_summary", invoices, {}},
        // The archive keeps the accounts printed on the invoice, not their row ids or the
        // company account they were taken from.
        {"invoice_bank_accounts", invoices, {"id", "bank_account_id"}},
        // Re-numbered by the adjustments' own writer.
        {"invoice_payment_adjustments", invoices, {"id"}},
        {"invoice_attachments", invoices, {}},
        // created_at, updated_at: not in the third party's record; stamped when restored.
        {"invoice_additional_subjects", invoices, {"created_at", "updated_at"}},
        {"invoice_correction_links",
         "correction_invoice_id IN (SELECT id FROM invoices WHERE company_id = ?1)", {}},
        {"invoice_advance_links", "settlement_invoice_id IN (SELECT id FROM invoices WHERE company_id = ?1)", {}},
        {"invoice_upo", invoices, {}},
        // created_at: the receipt row's own stamp is not in the archive.
        {"invoice_upo_data", "company_id = ?1", {"created_at"}},
        {"contractors", "company_id = ?1 OR company_id IS NULL", {}},
        {"bank_accounts", "company_id = ?1", {}},
        {"products", "company_id = ?1", {}},
        {"ksef_synced_numbers", "company_id = ?1", {}},
        // oldest_synced_date: not in the synchronisation record.
        {"ksef_sync_state", "company_id = ?1", {"oldest_synced_date"}},
        {"invoice_templates", "company_id = ?1", {}},
        {"template_additional_subjects", "template_id IN (SELECT id FROM invoice_templates WHERE company_id = ?1)",
         {"created_at", "updated_at"}},
        // id: the template's accounts are carried as its list, in order, not as rows.
        {"template_bank_accounts", "template_id IN (SELECT id FROM invoice_templates WHERE company_id = ?1)", {"id"}},
        {"recurring_invoices", "company_id = ?1", {}},
        {"whitelist_subject_checks", "company_id = ?1", {}},
        {"whitelist_account_checks", "company_id = ?1", {}},
    };
    return list;
}

std::vector<std::string> rows_of(const db::Pool& pool, const TableCut& cut, std::int64_t company) {
    auto conn = pool.acquire();
    SQLite::Statement st(conn->db(), fmt::format("SELECT * FROM {} WHERE {}", cut.table, cut.where));
    st.bind(1, company);
    std::vector<std::string> out;
    while (st.executeStep()) {
        std::string line;
        for (int c = 0; c < st.getColumnCount(); ++c) {
            const std::string name = st.getColumnName(c);
            if (cut.drop.contains(name)) continue;
            const auto column = st.getColumn(c);
            std::string value = column.isNull() ? "NULL" : column.getString();
            if (name == "company_id" && !column.isNull()) value = "C";
            // The lines of templates and schedules are compared as JSON: the restore writes
            // the same object with its keys in sorted order.
            if (name.ends_with("_json") && !column.isNull()) value = nlohmann::json::parse(value).dump();
            line += name + "=" + value + "|";
        }
        out.push_back(std::move(line));
    }
    std::ranges::sort(out);
    return out;
}

std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out[fs::relative(entry.path(), dir).string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return out;
}

// A database of its own, with no company, to restore into.
struct EmptyDatabase {
    static db::Pool made(const fs::path& data) {
        fs::create_directories(data);
        auto pool = db::create_pool(data, records::KsefEnvironment::test);
        if (!pool) throw std::runtime_error(pool.error());
        return std::move(*pool);
    }
    [[nodiscard]] fs::path data() const { return dir / "data"; }
    util::Result<commands::ImportDataReport> restore(const fs::path& archive, const b::ArchiveLimits& limits = {}) {
        return b::import_data_core(pool, slot, data(), archive.string(), records::KsefEnvironment::test, sink, limits);
    }
    TempDir dir;
    db::Pool pool = made(dir / "data");
    app_state::RwLocked<std::optional<std::int64_t>> slot;
    test_support::RecordingSink sink;
};

// An archive of one attachment of zeros packs to a thousandth of it, or less.
constexpr std::uintmax_t kMaxFileForTheTest = std::uintmax_t{4} << 20;

class RoundTrip : public CommandDb {
protected:
    // Company A grows to 300 invoices and every kind of row the archive carries, each made by
    // its own core where one exists.
    void grow_company_a() {
        namespace inv = commands::invoices;
        auto account = commands::create_bank_account(
            pool(), a_.id, {.account_name = "Główne", .account_number = "61109010140000071219812874"});
        ASSERT_TRUE(account) << account.error();
        const auto create = [&](const db::models::CreateInvoicePayload& p) {
            auto made = inv::create_invoice_core(pool(), state().nbp, a_.id, p);
            EXPECT_TRUE(made) << made.error();
            return made ? made->invoice.invoice.id : 0;
        };
        const std::int64_t accepted = a_.issued.at("accepted");
        // A correction of the accepted invoice, an advance and its settlement.
        auto correction = request();
        correction.invoice_type = records::InvoiceType::VAT_CORRECTING;
        correction.correction_reason = "Zmiana ceny";
        correction.correction_type = "1";
        correction.original_invoice_ids.emplace(std::vector<std::int64_t>{accepted});
        // The line as the accepted invoice holds it, then at its new price.
        correction.line_items.insert(correction.line_items.begin(), correction.line_items.front());
        correction.line_items.front().is_before_correction = true;
        correction.line_items.back().unit_net_price += 10;
        create(correction);
        auto advance = request();
        advance.invoice_type = records::InvoiceType::ADVANCE;
        const auto advance_id = create(advance);
        run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = 'K-ZAL' WHERE id = ?", {advance_id});
        auto settlement = request();
        settlement.invoice_type = records::InvoiceType::SETTLEMENT;
        settlement.line_items[0].unit_net_price = 1000;
        settlement.advance_invoice_ids.emplace(std::vector<std::int64_t>{advance_id});
        create(settlement);
        // Payment adjustments (a line deposit and a manual deduction) and a third party.
        auto adjusted = request();
        adjusted.line_items[0].deposit_per_unit = 0.5;
        adjusted.bank_accounts = {{.bank_account_id = account->id}};
        adjusted.payment_adjustments.push_back({records::PaymentAdjustmentKind::deduction, 20.0, "Rabat"});
        adjusted.additional_subjects.push_back({.name = "Płatnik Trzeci sp. z o.o.", .nip = "7740001454",
                                                .country_code = "PL", .city = "Łódź", .rola = 2,
                                                .udzial = "50"});
        create(adjusted);
        // The pro-forma realised as an invoice.
        auto realised = commands::proformas::convert_proforma_to_invoice_core(pool(), state().nbp, a_.id, a_.proforma,
                                                                              {});
        ASSERT_TRUE(realised) << realised.error();
        // The received invoice with its document and receipt.
        run("UPDATE invoices SET xml_content = '<Faktura>otrzymana</Faktura>', upo_xml = '<UPO>z</UPO>', "
            "ksef_number = 'K-ZAK' WHERE id = ?",
            {a_.received});
        const int have = std::stoi(scalar("SELECT count(*) FROM invoices WHERE company_id = ?", {a_.id}));
        for (int n = have; n < 300; ++n) create(request());

        // A template over the shared contractor, a schedule, a product, sync state, the journal.
        db::models::CreateInvoiceTemplatePayload t;
        t.name = "Abonament";
        t.contractor_id = 9001;
        t.bank_accounts = {{.bank_account_id = account->id, .opis_rachunku = "Rachunek główny"}};
        t.line_items = {{.name = "Abonament", .unit = "szt.", .quantity = 1, .unit_net_price = 50, .vat_rate = "23"}};
        t.additional_subjects.push_back({.name = "Odbiorca", .country_code = "PL", .rola = 2});
        auto made_template = commands::create_invoice_template_core(pool(), a_.id, t);
        ASSERT_TRUE(made_template) << made_template.error();
        auto schedule = commands::recurring::create_recurring_from_invoice_core(
            pool(), a_.id, a_.issued.at("local"),
            {.name = "Co miesiąc", .interval_type = records::RecurrenceIntervalType::monthly, .day_of_month = 10},
            std::chrono::year_month_day{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{1}});
        ASSERT_TRUE(schedule) << schedule.error();
        auto product = commands::create_product_core(
            pool(), a_.id, {.name = "Konsultacja", .unit = "h", .unit_net_price = 200, .vat_rate = "23"});
        ASSERT_TRUE(product) << product.error();
        run("INSERT INTO ksef_sync_state (company_id, subject_type, last_sync_at, total_synced_count) VALUES (?, "
            "'Subject2', '2025-03-01T00:00:00', 1)", {a_.id});
        run("INSERT INTO ksef_synced_numbers (company_id, ksef_number) VALUES (?, 'K-ZAK')", {a_.id});
        namespace wl = whitelist::store;
        ASSERT_TRUE(wl::insert_subject_check(pool(), a_.id,
                                             {.nip = "1234563218", .check_date = "2025-03-01",
                                              .checked_at = "2025-03-01T09:00:00.000Z", .source = "auto",
                                              .found = true, .status_vat = "Czynny",
                                              .account_numbers = {"61109010140000071219812874"},
                                              .request_id = "MF-1", .request_date_time = "2025-03-01 10:00:00"}));
        ASSERT_TRUE(wl::insert_account_check(pool(), a_.id,
                                             {.nip = "1234563218", .nrb = "61109010140000071219812874",
                                              .check_date = "2025-03-01", .checked_at = "2025-03-01T09:00:01.000Z",
                                              .source = "manual", .account_assigned = true, .request_id = "MF-2",
                                              .request_date_time = "2025-03-01 10:00:01"}));
    }

    // A PDF attached to company A's accepted invoice as `original`, its file begun with the
    // PDF signature; the file's path.
    fs::path attach_pdf(std::string_view original) {
        const std::int64_t invoice = a_.issued.at("accepted");
        const std::string name = fmt::format("2025/03/{}_invoice_1_{}", invoice, original);
        run("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name) "
            "VALUES (?, ?, 'supporting', ?, ?)",
            {invoice, a_.id, name, std::string(original)});
        const fs::path file = data_dir() / "attachments" / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "%PDF-1.4\n";
        return file;
    }
};

TEST_F(RoundTrip, ExportThenRestoreGivesTheSameRowsAndFiles) {
    // Shared contractor, a correction link, a receipt, an attachment with a long Polish name.
    run("INSERT INTO contractors (id, name, company_id) VALUES (9001, 'Wspólny', NULL)");
    const std::int64_t accepted = a_.issued.at("accepted");
    run("UPDATE invoices SET xml_content = '<Faktura>zażółć</Faktura>', upo_xml = '<UPO/>', ksef_number = 'K-1', "
        "period_start = '2025-02-01', period_end = '2025-02-28' WHERE id = ?",
        {accepted});
    run("INSERT INTO invoice_upo (invoice_id, ksef_reference_number, upo_xml, downloaded_at) VALUES (?, 'R-1', "
        "'<UPO/>', 'd')",
        {accepted});
    run("INSERT INTO invoice_upo_data (ksef_number, company_id, verification_code, upo_timestamp, upo_xml) VALUES "
        "('K-1', ?, 'kod', '2025-03-01T10:00:00', '<UPO/>')",
        {a_.id});
    run("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, original_invoice_number, "
        "original_issue_date, created_at) VALUES (?, ?, 'FV/1', '2025-03-01', 'c')",
        {a_.issued.at("draft"), accepted});
    const std::string name = "2025/03/" + std::to_string(accepted) + "_zażółć_gęślą_jaźń_" + std::string(110, 'p') +
                             ".pdf";
    run("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name) VALUES "
        "(?, ?, 'supporting', ?, 'zażółć.pdf')",
        {accepted, a_.id, name});
    const fs::path source_files = data_dir() / "attachments";
    fs::create_directories((source_files / name).parent_path());
    std::ofstream(source_files / name, std::ios::binary) << "%PDF zażółć";

    // What the sends of the unsettled invoices wrote down before their documents left: the
    // session asked about their outcome, the document's hash and the list of sent documents.
    const std::string first_hash = std::string(43, 'A') + "=";
    const std::string second_hash = "Zm9v" + std::string(39, 'b') + "=";
    for (const char* status : {"sending", "pending"})
        run("UPDATE invoices SET ksef_session_reference_number = ?, ksef_document_hash = ?, "
            "ksef_sent_document_hashes = ? WHERE id = ?",
            {"20250312-SO-" + std::string(status), second_hash, first_hash + "\n" + second_hash + "\n",
             a_.issued.at(status)});

    grow_company_a();
    if (HasFatalFailure()) return;
    const fs::path archive = dir_.path() / "kopia.tar.gz";
    ASSERT_TRUE(b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string()));

    // Into an empty database. No allowance: the whole archive as the export wrote it keeps the
    // bytes-per-byte limit.
    EmptyDatabase other;
    auto& empty = other.pool;
    auto& slot = other.slot;
    test_support::RecordingSink sink;
    auto report = other.restore(archive, {.allowance = 0});
    ASSERT_TRUE(report) << report.error();
    ASSERT_TRUE(slot.get());
    ASSERT_EQ(rows_of(pool(), cuts()[0], a_.id).size(), 300u);
    // Every table of the company has rows to compare.
    for (const auto& cut : cuts()) EXPECT_FALSE(rows_of(pool(), cut, a_.id).empty()) << cut.table;
    ASSERT_EQ(files_under(source_files).size(), 1u);
    for (const auto& cut : cuts())
        EXPECT_EQ(rows_of(empty, cut, *slot.get()), rows_of(pool(), cut, a_.id)) << cut.table;
    EXPECT_EQ(files_under(other.data() / "attachments"), files_under(source_files));

    // Over itself in the source database: B's rows, files and the shared contractors stay.
    std::map<std::string, std::vector<std::string>> before_a;
    std::map<std::string, std::vector<std::string>> before_b;
    for (const auto& cut : cuts()) {
        before_a[cut.table] = rows_of(pool(), cut, a_.id);
        before_b[cut.table] = rows_of(pool(), cut, b_.id);
    }
    const auto files_before = files_under(source_files);
    report = b::import_data_core(pool(), state().active_company_id, data_dir(), archive.string(),
                                 records::KsefEnvironment::test, sink);
    ASSERT_TRUE(report) << report.error();
    for (const auto& cut : cuts()) {
        EXPECT_EQ(rows_of(pool(), cut, b_.id), before_b[cut.table]) << cut.table;
        EXPECT_EQ(rows_of(pool(), cut, a_.id), before_a[cut.table]) << cut.table;
    }
    EXPECT_EQ(files_under(source_files), files_before);
}

// What the export writes, the restore takes: an attachment of zeros at the largest size
// attaching allows (deflate packs it over a thousand bytes to one) comes back whole; one byte
// more and the export refuses, naming the file, and writes no archive.
TEST_F(RoundTrip, AnAttachmentAtTheLargestSizeComesBackAndALargerOneIsRefusedByTheExport) {
    const fs::path file = attach_pdf("zera.pdf");
    const std::string name = fs::relative(file, data_dir() / "attachments").string();
    fs::resize_file(file, commands::files::kMaxAttachmentBytes);  // sparse: no room taken
    const fs::path archive = dir_.path() / "kopia.tar.gz";
    ASSERT_TRUE(b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string()));
    EXPECT_LT(fs::file_size(archive), kMaxFileForTheTest);

    EmptyDatabase other;
    auto report = other.restore(archive);
    ASSERT_TRUE(report) << report.error();
    const fs::path restored = other.data() / "attachments" / name;
    ASSERT_TRUE(fs::exists(restored));
    EXPECT_EQ(fs::file_size(restored), commands::files::kMaxAttachmentBytes);
    std::ifstream in(restored, std::ios::binary);
    std::string head(9, '\0');
    in.read(head.data(), 9);
    EXPECT_EQ(head, "%PDF-1.4\n");
    fs::remove_all(other.data() / "attachments");

    fs::resize_file(file, commands::files::kMaxAttachmentBytes + 1);
    fs::remove(archive);
    auto refused = b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Załącznik " + name + " ma 1073741825 bajtów, a kopia może zawierać załączniki do "
                                                     "1073741824 bajtów (1 GiB) — większego przywracanie kopii nie "
                                                     "przyjmie. Usuń go z faktury albo zastąp mniejszym plikiem i "
                                                     "utwórz kopię ponownie.");
    EXPECT_FALSE(fs::exists(archive));
}

// What packs far better than invoices do is real data too: a company of many products sharing
// one description at the longest a text may be comes back from an archive that unpacks to
// several hundred bytes per byte (no allowance: the whole archive as the export wrote it keeps
// the bytes-per-byte bound); a description one byte longer and the export refuses, naming the
// product and the field, and writes no archive.
TEST_F(RoundTrip, CompressibleDataAtTheBoundsComesBackAndALongerTextIsRefusedByTheExport) {
    const std::size_t longest = b::ValueLimits{}.text;
    std::string description;
    while (description.size() < longest) description += "ą";
    ASSERT_EQ(description.size(), longest);
    run("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 400) INSERT INTO products "
        "(company_id, name, unit_net_price, vat_rate, description) SELECT ?, 'Produkt ' || k, 10, '23', ? FROM n",
        {a_.id, description});
    const fs::path archive = dir_.path() / "kopia.tar.gz";
    ASSERT_TRUE(b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string()));
    NoAttachments stage;
    auto members = b::read_archive(archive, stage);
    ASSERT_TRUE(members) << members.error();
    const std::uint64_t products = members->member(b::kProductsMember)->size();
    EXPECT_GT(products, 150 * fs::file_size(archive)) << fs::file_size(archive);

    EmptyDatabase other;
    auto report = other.restore(archive, {.allowance = 0});
    ASSERT_TRUE(report) << report.error();
    const std::string names = "SELECT group_concat(name) FROM (SELECT name FROM products WHERE description = ? ORDER BY id)";
    EXPECT_EQ(sql_scalar(other.pool, names, {description}), scalar(names, {description}));
    EXPECT_EQ(sql_scalar(other.pool, "SELECT count(*) FROM products WHERE description = ?", {description}), "400");

    run("UPDATE products SET description = description || 'a' WHERE name = 'Produkt 7'");
    fs::remove(archive);
    auto refused = b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Produkt \"Produkt 7\" ma w polu \"opis\" (description) tekst dłuższy, niż "
                                           "aplikacja potrafi przywrócić z kopii ({} bajtów, a najwyżej {}), więc kopia "
                                           "nie powstała. Skróć ten tekst i wykonaj kopię jeszcze raz.",
                                           longest + 1, longest));
    EXPECT_FALSE(fs::exists(archive));
}

// The records of an archive as the restore counts them.
std::uint64_t records_in(const fs::path& archive) {
    NoAttachments stage;
    auto members = b::read_archive(archive, stage);
    if (!members) throw std::runtime_error(members.error());
    std::uint64_t records = 0;
    for (const std::string_view name : b::kJsonMembers)
        if (const auto& text = members->member(name)) records += member_records(name, *text);
    return records;
}

// What the export writes, the restore takes, in the number of records and of the archive's
// entries alike: a company at both limits comes back; one record or one attachment file more
// and the export refuses, writing no archive, as the restore refuses the archive it wrote.
TEST_F(RoundTrip, ACompanyAtTheLimitsComesBackAndOneRecordOrFileMoreIsRefusedByTheExport) {
    attach_pdf("skan.pdf");
    const fs::path archive = dir_.path() / "kopia.tar.gz";
    ASSERT_TRUE(b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string()));
    const std::uint64_t records = records_in(archive);
    ASSERT_GT(records, 20U);
    const std::uint64_t entries = b::kJsonMembers.size() + 1;
    const b::ArchiveLimits at{.records = records, .entries = entries};
    fs::remove(archive);
    ASSERT_TRUE(b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string(), b::write_all, at));
    {
        EmptyDatabase other;
        auto report = other.restore(archive, at);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(files_under(other.data() / "attachments").size(), 1U);
    }
    const struct {
        b::ArchiveLimits limits;
        std::string exported;  // the export's refusal
        std::string restored;  // how the restore's refusal ends
    } over[] = {
        {{.records = records - 1, .entries = entries},
         fmt::format("Kopia danych firmy miałaby ponad {} zapisów (faktur z ich pozycjami, kontrahentów, produktów i "
                     "innych), a aplikacja przywraca kopie najwyżej tej wielkości, więc kopia nie powstała.",
                     records - 1),
         fmt::format("kopia ma ponad {} zapisów, a kopia zapisana przez aplikację nie ma ich więcej", records - 1)},
        {{.records = records, .entries = entries - 1},
         "Firma ma za dużo załączników, by zmieścić je w kopii: 1, a aplikacja przywraca kopie najwyżej z 0, więc "
         "kopia nie powstała.",
         fmt::format("Błąd odczytu archiwum: kopia ma ponad {} wpisów, a kopia zapisana przez aplikację nie ma ich "
                     "więcej",
                     entries - 1)},
    };
    for (const auto& o : over) {
        SCOPED_TRACE(o.exported);
        EmptyDatabase other;
        auto restored = other.restore(archive, o.limits);
        ASSERT_FALSE(restored);
        EXPECT_TRUE(restored.error().ends_with(o.restored)) << restored.error();
        const fs::path refused_archive = dir_.path() / "odmowa.tar.gz";
        auto refused = b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), refused_archive.string(),
                                           b::write_all, o.limits);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), o.exported);
        EXPECT_FALSE(fs::exists(refused_archive));
    }
}

TEST_F(RoundTrip, AnInvoiceLargerThanTheRestoreReadsIsRefusedByTheExport) {
    const std::int64_t invoice = a_.issued.at("local");
    // 20,000 copies of its line: more values than one record of a backup may hold.
    const std::string columns = scalar(
        "SELECT group_concat(name, ', ') FROM pragma_table_info('invoice_line_items') WHERE name NOT IN ('id', "
        "'line_number')");
    run("WITH RECURSIVE n(k) AS (SELECT 2 UNION ALL SELECT k + 1 FROM n WHERE k < 20001) INSERT INTO "
        "invoice_line_items (line_number, " + columns + ") SELECT k, " + columns +
            " FROM n, (SELECT * FROM invoice_line_items WHERE invoice_id = ? ORDER BY id LIMIT 1)",
        {invoice});
    const std::string number = scalar("SELECT invoice_number FROM invoices WHERE id = ?", {invoice});
    const std::string lines = scalar("SELECT count(*) FROM invoice_line_items WHERE invoice_id = ?", {invoice});
    const fs::path archive = dir_.path() / "kopia.tar.gz";
    auto refused = b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Faktura \"" + number + "\" ma za dużo danych (" + lines +
                                   " pozycji), by zmieścić się w kopii, którą aplikacja potrafi przywrócić, więc kopia "
                                   "nie powstała. Podziel ją na mniejsze faktury i wykonaj kopię jeszcze raz.");
    EXPECT_FALSE(fs::exists(archive));
}

// Not only invoices: a template of as many lines as one record of a backup may hold comes back
// whole; with one line more the export refuses, naming it, and writes no archive.
TEST_F(RoundTrip, ATemplateAtTheLargestComesBackAndALargerOneIsRefusedByTheExport) {
    const db::models::TemplateLineItem line{.name = "Abonament miesięczny", .unit = "szt.", .quantity = 1,
                                            .unit_net_price = 50, .vat_rate = "23"};
    const auto make = [&](int lines) {
        return commands::create_invoice_template_core(
            pool(), a_.id, {.name = "Duży", .line_items = std::vector<db::models::TemplateLineItem>(lines, line)});
    };
    auto small = make(1);
    ASSERT_TRUE(small) << small.error();
    // Counted on the template's own record: its values do not depend on how the text is laid out.
    const auto values = [&](int lines) {
        auto t = *small;
        t.line_items.assign(lines, line);
        return b::count_json_values(records::write_json_compact(t));
    };
    const std::size_t one = values(1);
    const std::size_t each = values(2) - one;
    const int most = 1 + static_cast<int>((b::kMaxRecordValues - one) / each);
    run("DELETE FROM invoice_templates WHERE id = ?", {small->id});

    const fs::path archive = dir_.path() / "kopia.tar.gz";
    auto large = make(most + 1);
    ASSERT_TRUE(large) << large.error();
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) out.insert(entry.path().string());
        return out;
    };
    const auto before = names();
    auto refused = b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Szablon faktury \"Duży\" ma za dużo danych (" + std::to_string(most + 1) +
                                   " pozycji), by zmieścić się w kopii, którą aplikacja potrafi przywrócić, więc kopia "
                                   "nie powstała. Usuń z niego część pozycji i wykonaj kopię jeszcze raz.");
    EXPECT_EQ(names(), before);
    run("DELETE FROM invoice_templates WHERE id = ?", {large->id});

    auto largest = make(most);
    ASSERT_TRUE(largest) << largest.error();
    ASSERT_TRUE(b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string()));
    EmptyDatabase other;
    auto report = other.restore(archive);
    ASSERT_TRUE(report) << report.error();
    auto restored = commands::list_invoice_templates_core(other.pool, *other.slot.get());
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_EQ(restored->size(), 1u);
    EXPECT_EQ(restored->front().line_items, largest->line_items);
}

// The arrays inside an object member are held to the same bound, element by element: a
// whitelist check that lists more accounts than one record may hold.
TEST_F(RoundTrip, AJournalRowLargerThanTheRestoreReadsIsRefusedByTheExport) {
    ASSERT_TRUE(whitelist::store::insert_subject_check(
        pool(), a_.id,
        {.nip = "1234563218", .check_date = "2025-03-01", .checked_at = "2025-03-01T09:00:00.000Z", .source = "auto",
         .found = true, .account_numbers = std::vector<std::string>(b::kMaxRecordValues, "61109010140000071219812874")}));
    const fs::path archive = dir_.path() / "kopia.tar.gz";
    auto refused = b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Sprawdzenie NIP 1234563218 na białej liście VAT z 2025-03-01T09:00:00.000Z "
                                           "ma za dużo danych ({} rachunków), by zmieścić się w kopii, którą "
                                           "aplikacja potrafi przywrócić, więc kopia nie powstała. Zmniejsz ten zapis "
                                           "i wykonaj kopię jeszcze raz.",
                                           b::kMaxRecordValues));
    EXPECT_FALSE(fs::exists(archive));
}

}  // namespace
}  // namespace fakton::test
