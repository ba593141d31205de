// The restore's memory: an archive of many records, or of very large ones, restored in a child
// process whose peak resident size is measured, and what it wrote checked in full. A program of
// its own, so the parent the child is forked from stays small.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "backup/backup_archive.hpp"
#include "backup/backup.hpp"
#include "backup/restore.hpp"
#include "backup/restore_archive.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/recurring.hpp"
#include "commands/templates.hpp"
#include "nbp/rates.hpp"
#include "util/text_util.hpp"
#include "records/json_record.hpp"
#include "db/pool.hpp"
#include "restore/restore_support.hpp"
#include "support/recording_sink.hpp"
#include "support/invoice_request.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "whitelist/store.hpp"

namespace fakton::test {
namespace {

namespace b = fakton::backup;

constexpr long kPeakLimitKib = 200L * 1024;
// How many times an archive of the largest records is restored: the peak differs between runs.
constexpr int kRestores = 10;

struct ChildRun {
    int exit_code = -1;  // -1: killed by a signal
    long peak_kib = 0;
};

// `work` in a forked child (its return value the exit code); the child's own peak resident size.
ChildRun in_child(const std::function<int()>& work) {
    (void)std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = work();
        } catch (...) {
            code = 98;
        }
        (void)std::fflush(nullptr);
        ::_exit(code);
    }
    ChildRun out;
    if (pid < 0) return out;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return out;
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    out.peak_kib = usage.ru_maxrss;
    return out;
}

// The child's peak, recorded under `key`, within the bound.
void expect_within_the_bound(const ChildRun& run, const std::string& key = "peak_kib") {
    ::testing::Test::RecordProperty(key, std::to_string(run.peak_kib));
    EXPECT_LE(run.peak_kib, kPeakLimitKib) << "peak " << run.peak_kib / 1024 << " MiB";
}

// Restores `archive` into a new database in `data_dir`, in a child of its own. Exit 0 when the
// restore ends as expected: restored, or, with `refusal` given, refused with its text written
// there; 3 when it ends the other way.
ChildRun restore_in_child(const std::filesystem::path& archive, const std::filesystem::path& data_dir,
                          const std::filesystem::path* refusal = nullptr) {
    return in_child([&] {
        std::filesystem::create_directories(data_dir);
        auto pool = db::create_pool(data_dir, records::KsefEnvironment::test);
        if (!pool) return 2;
        app_state::RwLocked<std::optional<std::int64_t>> slot;
        test_support::RecordingSink sink;
        auto report = b::import_data_core(*pool, slot, data_dir, archive.string(), records::KsefEnvironment::test, sink);
        if (refusal != nullptr) {
            if (report) return 3;
            std::ofstream(*refusal) << report.error();
            return 0;
        }
        if (!report) {
            std::fprintf(stderr, "restore failed: %s\n", report.error().c_str());
            return 3;
        }
        return 0;
    });
}

// Restores `archive` `times` times, each into a new data folder in a child of its own, and checks
// each restored database with `check`: how the reading's threads meet the members differs from
// run to run, and the bound holds for every run. The largest peak is recorded under "peak_kib",
// all of them under "peaks_kib".
void restore_repeatedly(const std::filesystem::path& archive, const std::filesystem::path& dir, int times,
                        const std::function<void(const db::Pool&)>& check) {
    long largest = 0;
    std::string peaks;
    for (int n = 0; n < times; ++n) {
        const auto data_dir = dir / fmt::format("data{}", n);
        const ChildRun restored = restore_in_child(archive, data_dir);
        ASSERT_EQ(restored.exit_code, 0) << "run " << n;
        EXPECT_LE(restored.peak_kib, kPeakLimitKib) << "run " << n << ": peak " << restored.peak_kib / 1024 << " MiB";
        largest = std::max(largest, restored.peak_kib);
        peaks += fmt::format("{}{}", n == 0 ? "" : " ", restored.peak_kib);
        {
            auto pool = db::create_pool(data_dir, records::KsefEnvironment::test);
            ASSERT_TRUE(pool) << pool.error();
            check(*pool);
        }
        std::filesystem::remove_all(data_dir);
    }
    ::testing::Test::RecordProperty("peak_kib", std::to_string(largest));
    ::testing::Test::RecordProperty("peaks_kib", peaks);
}

struct Case {
    std::string name;
    // Fills the archive.
    std::function<void(ArchiveData&)> fill;
    // The restored rows that show the archive came back whole: a query and its answer.
    std::vector<std::pair<std::string, std::string>> expected;
};

nlohmann::json product(int n) {
    return {{"id", 100000 + n},
            {"name", "Produkt numer " + std::to_string(n) + " do sprawdzenia pamięci odtwarzania kopii"},
            {"unit_net_price", 10.5},
            {"vat_rate", "23"},
            {"unit", "szt."},
            {"pkwiu", "62.01.11.0"},
            {"currency_code", "PLN"},
            {"is_active", true},
            {"created_at", "2025-03-01 10:00:00"},
            {"updated_at", "2025-03-01 10:00:00"}};
}

db::models::Contractor contractor(int n) {
    db::models::Contractor c;
    c.id = 100000 + n;
    c.name = "Kontrahent numer " + std::to_string(n) + " do sprawdzenia pamięci odtwarzania kopii";
    c.nip = "1234563218";
    c.tax_id_type = "NIP";
    c.street = "Ulica Długa";
    c.building_number = std::to_string(n % 200 + 1);
    c.postal_code = "00-001";
    c.city = "Warszawa";
    c.email = "kontrahent" + std::to_string(n) + "@example.com";
    // Every other one shared, so both the matching and the insert see many.
    if (n % 2 == 0) c.company_id = 1;
    c.created_at = c.updated_at = "2025-03-01 10:00:00";
    return c;
}

db::models::BankAccount bank_account(int n) {
    db::models::BankAccount a;
    a.id = 200'000 + n;
    a.account_name = "Rachunek numer " + std::to_string(n) + " do sprawdzenia pamięci odtwarzania kopii";
    a.account_number = "61109010140000071219812874";
    a.iban = "PL61109010140000071219812874";
    a.swift = "WBKPPLPP";
    a.bank_name = "Bank Przykładowy S.A.";
    a.currency_code = "PLN";
    a.company_id = 1;
    a.created_at = a.updated_at = "2025-01-01 00:00:00";
    return a;
}

// A KSeF number of the company, distinct for each `n`.
std::string ksef_number(int n) {
    return fmt::format("5260250274-20250301-{:06X}-{:06X}-{:02X}", n, n * 7 % 0xFFFFFF, n % 251);
}

// The whitelist journal of `rows` subject searches and as many account checks, ten of each to
// a NIP.
whitelist::store::JournalExport journal(int rows) {
    whitelist::store::JournalExport j;
    for (int n = 0; n < rows; ++n) {
        const std::string nip = fmt::format("{:010}", 1'000'000'000 + n / 10);
        const std::string at = fmt::format("2025-03-01T10:{:02}:{:02}.000Z", n % 10, n % 60);
        j.subjects.push_back({.nip = nip, .check_date = "2025-03-01", .checked_at = at, .source = "auto",
                              .found = true, .status_vat = "Czynny", .account_numbers = {"61109010140000071219812874"},
                              .request_id = "R-" + std::to_string(n), .request_date_time = "2025-03-01 10:00:00"});
        j.accounts.push_back({.nip = nip, .nrb = "61109010140000071219812874", .check_date = "2025-03-01",
                              .checked_at = at, .source = "manual", .account_assigned = true,
                              .request_id = "R-" + std::to_string(n)});
    }
    return j;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The first `count` characters of a UTF-8 text.
std::string first_characters(std::string text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        char32_t c = 0;
        end += util::text_util::decode_at(text, end, c);
    }
    text.resize(end);
    return text;
}


class RestoreMemory : public ::testing::TestWithParam<Case> {};

TEST_P(RestoreMemory, StaysWithinItsBoundAndRestoresEveryRow) {
    const Case& c = GetParam();
    TempDir dir;
    const auto archive = dir.path() / "in.tar.gz";
    // Built in a child of its own, so the restoring child starts from a small process.
    const ChildRun built = in_child([&] {
        ArchiveData data = ArchiveData::sample();
        c.fill(data);
        data.write(archive);
        return 0;
    });
    ASSERT_EQ(built.exit_code, 0);

    const auto data_dir = dir.path() / "data";
    const ChildRun restored = restore_in_child(archive, data_dir);
    ASSERT_EQ(restored.exit_code, 0);
    expect_within_the_bound(restored);

    auto pool = db::create_pool(data_dir, records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    for (const auto& [query, answer] : c.expected) EXPECT_EQ(sql_scalar(*pool, query), answer) << query;
}

// Each member large alone, as a case of its own; the invoices of the links and the legacy
// receipts are the first of those the archive already has.
void many_products(ArchiveData& d) {
    for (int n = 0; n < 150'000; ++n) d.products.push_back(product(n));
}

void many_contractors(ArchiveData& d) {
    for (int n = 0; n < 150'000; ++n) d.contractors.push_back(contractor(n));
}

void many_invoices(ArchiveData& d) {
    for (int n = 0; n < 30'000; ++n) {
        b::InvoiceExport e = ArchiveData::invoice(100'000 + n, "FV/" + std::to_string(n) + "/2025");
        const auto line = e.line_items.front();
        e.line_items.clear();
        for (int k = 0; k < 5; ++k) {
            auto l = line;
            l.id = (100'000 + n) * 10 + k;
            l.line_number = k + 1;
            e.line_items.push_back(std::move(l));
        }
        e.vat_summary.front().id = 100'000 + n;
        d.invoices.push_back(std::move(e));
    }
}

// Invoices just within what one record may take, the most the reading holds at once.
void invoices_of_many_lines(ArchiveData& d) {
    for (int n = 0; n < 4; ++n) d.invoices.push_back(invoice_of_lines(8001 + n, lines_at_the_limit()));
}

void many_bank_accounts(ArchiveData& d) {
    for (int n = 0; n < 120'000; ++n) d.bank_accounts.push_back(bank_account(n));
}

void many_legacy_receipts(ArchiveData& d) {
    for (int n = 0; n < 300'000; ++n)
        d.upo.push_back({.id = 100'000 + n, .invoice_id = 8001,
                         .ksef_reference_number = "20250301-SE-" + std::to_string(n),
                         .upo_xml = "<UPO>" + std::to_string(n) + "</UPO>", .downloaded_at = "2025-03-01 10:00:00"});
}

void many_invoice_links(ArchiveData& d) {
    d.links.advance_links = {{.id = 9001, .settlement_invoice_id = 8002, .advance_invoice_id = 8001,
                              .advance_vat_summary = "[]", .advance_invoice_number = "FV/1/2025",
                              .created_at = "2025-03-01 10:00:00"}};
    for (int n = 0; n < 250'000; ++n)
        d.links.correction_links.push_back({.id = 100'000 + n, .correction_invoice_id = 8002,
                                            .original_invoice_id = 8001,
                                            .original_invoice_number = "FV/" + std::to_string(n) + "/2024",
                                            .original_issue_date = "2024-12-31", .created_at = "2025-03-01 10:00:00"});
}

void many_synced_numbers(ArchiveData& d) {
    d.sync_state.sync_state = {{.id = 9001, .company_id = 1, .subject_type = "Subject2",
                                .total_synced_count = 400'000, .created_at = "2025-03-01 10:00:00",
                                .updated_at = "2025-03-01 10:00:00"}};
    for (int n = 0; n < 400'000; ++n)
        d.sync_state.synced_numbers.push_back(
            {.company_id = 1, .ksef_number = ksef_number(n), .synced_at = "2025-03-01 10:00:00"});
}

void long_whitelist_journal(ArchiveData& d) { d.journal = journal(150'000); }

// Receipts of the company's KSeF numbers, each with its document.
void many_receipt_documents(ArchiveData& d) {
    std::string document = "<UPO>";
    while (document.size() < 2'000) document += "<Potwierdzenie>Dokument przyjęty</Potwierdzenie>";
    document += "</UPO>";
    for (int n = 0; n < 40'000; ++n)
        d.upo_data.push_back({.upo = {.ksef_number = ksef_number(n), .verification_code = "KOD-" + std::to_string(n),
                                      .upo_timestamp = "2025-03-01T10:00:00Z"},
                              .upo_xml = document});
}

nlohmann::json invoice_settings(int n, std::string_view kind) {
    return {{"id", 100'000 + n},
            {"name", fmt::format("{} numer {} do sprawdzenia pamięci odtwarzania kopii", kind, n)},
            {"currency_code", "PLN"},
            {"payment_method", "przelew"},
            {"payment_days", 14},
            {"is_split_payment", false},
            {"is_paid", false},
            {"is_cash_accounting", false},
            {"is_self_billing", false},
            {"is_reverse_charge", false},
            {"invoice_type", "VAT"},
            {"notes", "Uwagi do dokumentu, które kopia przenosi bez zmian"},
            {"line_items", nlohmann::json::array({{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 100.0},
                                                   {"vat_rate", "23"}, {"unit", "szt."}}})},
            {"is_active", true},
            {"created_at", "2025-03-01 10:00:00"},
            {"updated_at", "2025-03-01 10:00:00"}};
}

void many_templates(ArchiveData& d) {
    for (int n = 0; n < 60'000; ++n) d.templates.push_back(invoice_settings(n, "Szablon"));
}

void many_recurring(ArchiveData& d) {
    for (int n = 0; n < 60'000; ++n) {
        auto r = invoice_settings(n, "Faktura cykliczna");
        r["interval_type"] = "monthly";
        r["interval_value"] = 1;
        r["mode"] = "draft";
        r["status"] = "active";
        r["prefer_business_day"] = true;
        r["occurrences_generated"] = 0;
        r["day_of_month"] = 10;
        r["next_occurrence_date"] = "2025-04-10";
        d.recurring.push_back(std::move(r));
    }
}

// The lines of a template or schedule as the export writes them, each with a description of
// `description` bytes.
nlohmann::json settings_lines(int lines, std::size_t description) {
    nlohmann::json out = nlohmann::json::array();
    const std::string text(description, 'o');
    for (int k = 0; k < lines; ++k)
        out.push_back({{"name", "Pozycja " + std::to_string(k)}, {"quantity", 1}, {"unit_net_price", 100.0},
                       {"vat_rate", "23"}, {"unit", "szt."}, {"pkwiu", "62.01.11.0"}, {"cn_code", "8471"},
                       {"gtu_code", "GTU_06"}, {"discount_percent", 1.5}, {"calc_mode", "od_stu"},
                       {"description", text}});
    return out;
}

// An invoice, a template and a schedule, each just within the bytes one record may have, their
// text mostly long descriptions: the reading of each takes several times its text.
void largest_invoice_template_and_schedule(ArchiveData& d) {
    b::InvoiceExport e = invoice_of_lines(8001, 18'000);
    for (auto& l : e.line_items) l.description = std::string(2'100, 'd');
    d.invoices = {std::move(e)};
    auto t = invoice_settings(1, "Szablon");
    t["line_items"] = settings_lines(24'000, 1'700);
    d.templates.push_back(std::move(t));
    auto r = invoice_settings(2, "Faktura cykliczna");
    r["interval_type"] = "monthly";
    r["interval_value"] = 1;
    r["mode"] = "draft";
    r["status"] = "active";
    r["prefer_business_day"] = true;
    r["occurrences_generated"] = 0;
    r["day_of_month"] = 10;
    r["next_occurrence_date"] = "2025-04-10";
    r["line_items"] = settings_lines(24'000, 1'700);
    d.recurring.push_back(std::move(r));
}

using Fill = void (*)(ArchiveData&);

// The invoices that the links and the legacy receipts name.
void two_invoices(ArchiveData& d) {
    d.invoices = {ArchiveData::invoice(8001, "FV/1/2025"), ArchiveData::invoice(8002, "FV/2/2025")};
}

std::function<void(ArchiveData&)> all_of(std::vector<Fill> fills) {
    return [fills = std::move(fills)](ArchiveData& d) {
        for (Fill fill : fills) fill(d);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Archives, RestoreMemory,
    ::testing::Values(
        Case{"ManyProducts",
             many_products,
             {{"SELECT count(*) FROM products", "150000"},
              {"SELECT name FROM products WHERE id = 249999",
               "Produkt numer 149999 do sprawdzenia pamięci odtwarzania kopii"}}},
        Case{"ManyContractors",
             many_contractors,
             {{"SELECT count(*) FROM contractors", "150002"},
              {"SELECT name FROM contractors WHERE id = 249999",
               "Kontrahent numer 149999 do sprawdzenia pamięci odtwarzania kopii"},
              {"SELECT email FROM contractors WHERE id = 100000", "kontrahent0@example.com"}}},
        Case{"ManyInvoices",
             many_invoices,
             {{"SELECT count(*) FROM invoices", "30000"},
              {"SELECT count(*) FROM invoice_line_items", "150000"},
              {"SELECT invoice_number FROM invoices WHERE id = 129999", "FV/29999/2025"}}},
        Case{"InvoicesOfManyLines",
             [](ArchiveData& d) {
                 d.invoices.clear();
                 invoices_of_many_lines(d);
             },
             {{"SELECT count(*) FROM invoice_line_items", std::to_string(4 * lines_at_the_limit())},
              {"SELECT name FROM invoice_line_items WHERE invoice_id = 8004 AND line_number = " +
                   std::to_string(lines_at_the_limit()),
               "Pozycja " + std::to_string(lines_at_the_limit() - 1)}}},
        // The members of records that are not invoices: each large enough that its text and
        // its records held whole would take more than the bound.
        Case{"ManyBankAccounts",
             many_bank_accounts,
             {{"SELECT count(*) FROM bank_accounts", "120001"},
              {"SELECT account_name FROM bank_accounts WHERE id = 319999",
               "Rachunek numer 119999 do sprawdzenia pamięci odtwarzania kopii"}}},
        Case{"ManyLegacyReceipts",
             all_of({two_invoices, many_legacy_receipts}),
             {{"SELECT count(*) FROM invoice_upo", "300000"},
              {"SELECT upo_xml FROM invoice_upo WHERE id = 399999", "<UPO>299999</UPO>"}}},
        Case{"ManyInvoiceLinks",
             all_of({two_invoices, many_invoice_links}),
             {{"SELECT count(*) FROM invoice_correction_links", "250000"},
              {"SELECT original_invoice_number FROM invoice_correction_links WHERE id = 349999", "FV/249999/2024"},
              {"SELECT advance_invoice_id FROM invoice_advance_links WHERE id = 9001", "8001"}}},
        Case{"ManySyncedNumbers",
             many_synced_numbers,
             {{"SELECT count(*) FROM ksef_synced_numbers", "400000"},
              {"SELECT count(*) FROM ksef_synced_numbers WHERE ksef_number = '" + ksef_number(399'999) + "'", "1"},
              {"SELECT total_synced_count FROM ksef_sync_state WHERE id = 9001", "400000"}}},
        Case{"LongWhitelistJournal",
             long_whitelist_journal,
             {{"SELECT count(*) FROM whitelist_subject_checks", "150000"},
              {"SELECT count(*) FROM whitelist_account_checks", "150000"},
              {"SELECT request_id FROM whitelist_account_checks WHERE nip = '1000014999' ORDER BY request_id DESC "
               "LIMIT 1",
               "R-149999"}}},
        // The largest records the export writes, together: each is read alone and let go of
        // before the next, its text not held beside what is read from it.
        Case{"LargestInvoiceTemplateAndScheduleTogether",
             largest_invoice_template_and_schedule,
             {{"SELECT count(*) FROM invoice_line_items WHERE length(description) = 2100", "18000"},
              {"SELECT json_array_length(line_items_json) FROM invoice_templates WHERE id = 100001", "24000"},
              {"SELECT json_array_length(line_items_json) FROM recurring_invoices WHERE id = 100002", "24000"}}},
        // Every member large at once (the invoices many, each small): what the members hold
        // in memory adds up across them.
        Case{"EveryMemberLargeAtOnce",
             all_of({many_products, many_contractors, two_invoices, many_invoices, many_bank_accounts,
                     many_legacy_receipts, many_invoice_links, many_synced_numbers, long_whitelist_journal,
                     many_receipt_documents, many_templates, many_recurring}),
             {{"SELECT count(*) FROM products", "150000"},
              {"SELECT count(*) FROM contractors", "150002"},
              {"SELECT count(*) FROM invoices", "30002"},
              {"SELECT count(*) FROM invoice_line_items", "150002"},
              {"SELECT invoice_number FROM invoices WHERE id = 129999", "FV/29999/2025"},
              {"SELECT count(*) FROM bank_accounts", "120001"},
              {"SELECT count(*) FROM invoice_upo", "300000"},
              {"SELECT count(*) FROM invoice_correction_links", "250000"},
              {"SELECT count(*) FROM ksef_synced_numbers", "400000"},
              {"SELECT count(*) FROM whitelist_subject_checks", "150000"},
              {"SELECT count(*) FROM whitelist_account_checks", "150000"},
              {"SELECT count(*) FROM invoice_upo_data", "40000"},
              {"SELECT verification_code FROM invoice_upo_data WHERE ksef_number = '" + ksef_number(39'999) + "'",
               "KOD-39999"},
              {"SELECT count(*) FROM invoice_templates", "60000"},
              {"SELECT name FROM invoice_templates WHERE id = 159999",
               "Szablon numer 59999 do sprawdzenia pamięci odtwarzania kopii"},
              {"SELECT count(*) FROM recurring_invoices", "60000"},
              {"SELECT name FROM recurring_invoices WHERE id = 159999",
               "Faktura cykliczna numer 59999 do sprawdzenia pamięci odtwarzania kopii"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A member read whole (the company) of the bytes one record may have, all of them tiny values:
// some 24 million in an archive of about 50 KB, well within what the archive may unpack to. It
// is refused for its values before they are read, within the bound.
TEST(RestoreMemory, ACompanyOfTinyValuesIsRefusedWithinTheBound) {
    TempDir dir;
    const auto archive = dir.path() / "in.tar.gz";
    const ChildRun built = in_child([&] {
        std::string company = "{\"x\": [0";
        while (company.size() + 4 <= b::kMaxRecordBytes) company += ",0";
        company += "]}";
        auto members = ArchiveData::sample().members();
        const auto member = std::ranges::find(members, b::kCompanyMember, &Member::name);
        if (member == members.end()) return 1;
        member->data = std::move(company);
        write_archive(archive, members);
        return 0;
    });
    ASSERT_EQ(built.exit_code, 0);
    EXPECT_LT(std::filesystem::file_size(archive), std::uintmax_t{1} << 20);

    const auto data_dir = dir.path() / "data";
    const auto error_file = dir.path() / "error.txt";
    const ChildRun restored = restore_in_child(archive, data_dir, &error_file);
    ASSERT_EQ(restored.exit_code, 0);
    std::ifstream in(error_file);
    const std::string error{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(error, fmt::format("Nieprawidłowe dane firmy: zapis od wiersza 1, kolumny 1 ma ponad {} bajtów albo {} "
                                 "wartości, a kopia zapisana przez aplikację nie ma większych",
                                 b::kMaxRecordBytes, b::kMaxRecordValues));
    expect_within_the_bound(restored);
}

// The records the members hold, as the restore counts them.
std::uint64_t records_of(const std::vector<Member>& members) {
    std::uint64_t records = 0;
    for (const Member& m : members) records += member_records(m.name, m.data);
    return records;
}

// An array member of `count` records, each `element` with its "{n}" the record's number.
std::string many_of(std::string_view element, std::uint64_t count) {
    std::string text = "[";
    text.reserve(count * (element.size() + 8));
    for (std::uint64_t n = 0; n < count; ++n) {
        if (n > 0) text += ',';
        text += fmt::format(fmt::runtime(element), fmt::arg("n", 100'000 + n));
    }
    text += ']';
    return text;
}

struct TinyRecords {
    std::string name;
    std::string_view member;
    std::string_view element;  // as `many_of` takes it
    std::string table;         // where the records land
};

// The sample with `member` holding `over` records more than an archive may, each `element`;
// how many it holds.
std::uint64_t write_tiny_records(const std::filesystem::path& archive, const TinyRecords& c, std::uint64_t over) {
    auto members = ArchiveData::sample().members();
    const auto member = std::ranges::find(members, c.member, &Member::name);
    if (member == members.end()) return 0;
    member->data = "[]";
    const std::uint64_t count = b::kMaxArchiveRecords - records_of(members) + over;
    member->data = many_of(c.element, count);
    write_archive(archive, members);
    return count;
}

// Each kind of record as small as it can be, so that what the restore keeps of every record
// until it writes them (its id, its place in the spool and what the writing must know of it
// beforehand) is most of what it holds.
const std::vector<TinyRecords> kTinyRecords{
    // Shared contractors: each keeps its id and its place among the shared ones too.
    {"SharedContractors", b::kContractorsMember,
     R"({{"id":{n},"name":"K","tax_id_type":"NIP","country_code":"PL","is_active":true,"is_jst":false,)"
     R"("is_gv":false,"email_language":"pl","created_at":"","updated_at":""}})",
     "contractors"},
    {"Products", b::kProductsMember, R"({{"id":{n},"name":"P","created_at":"","updated_at":""}})", "products"},
};

// One record more than an archive may hold: refused at the last, when all the others are held,
// within the bound.
TEST(RestoreMemory, OneRecordMoreThanAnArchiveMayHoldIsRefusedWithinTheBound) {
    for (const TinyRecords& c : kTinyRecords) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto archive = dir.path() / "in.tar.gz";
        const ChildRun built = in_child([&] { return write_tiny_records(archive, c, 1) > 0 ? 0 : 1; });
        ASSERT_EQ(built.exit_code, 0);
        const auto error_file = dir.path() / "error.txt";
        const ChildRun restored = restore_in_child(archive, dir.path() / "data", &error_file);
        ASSERT_EQ(restored.exit_code, 0);
        expect_within_the_bound(restored, c.name + "_peak_kib");
        std::ifstream in(error_file);
        const std::string error{std::istreambuf_iterator<char>(in), {}};
        EXPECT_THAT(error, ::testing::EndsWith(fmt::format(
                               "kopia ma ponad {} zapisów, a kopia zapisana przez aplikację nie ma ich więcej",
                               b::kMaxArchiveRecords)));
    }
}

// As many as an archive may hold come back whole within the bound: the ids held until the
// writing, the writing itself. Products are written fastest of the records an id makes unique.
TEST(RestoreMemory, AsManyRecordsAsAnArchiveMayHoldComeBackWithinTheBound) {
    const TinyRecords& c = kTinyRecords.at(1);
    TempDir dir;
    const auto archive = dir.path() / "in.tar.gz";
    const auto filled = dir.path() / "filled.txt";
    const ChildRun built = in_child([&] {
        const std::uint64_t count = write_tiny_records(archive, c, 0);
        std::ofstream(filled) << count;
        return count > 0 ? 0 : 1;
    });
    ASSERT_EQ(built.exit_code, 0);
    std::uint64_t count = 0;
    std::ifstream(filled) >> count;
    const auto data_dir = dir.path() / "data";
    const ChildRun restored = restore_in_child(archive, data_dir);
    ASSERT_EQ(restored.exit_code, 0);
    expect_within_the_bound(restored);
    auto pool = db::create_pool(data_dir, records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_EQ(sql_scalar(*pool, fmt::format("SELECT count(*) FROM {} WHERE id >= 100000", c.table)),
              std::to_string(count));
}

// Products of as many values as one record may hold, written compact as an archive of a few KB
// may have them: each takes far more to read than its text. Arriving together, more of them
// than the reading has workers, they are never read several at once, and each is read with
// room made for its values once.
TEST(RestoreMemory, ElementsOfManySmallValuesAreReadWithinTheBound) {
    const struct {
        std::string name;
        std::string_view value;
        int count;
    } shapes[] = {{"TinyValues", "0", 8}, {"ShortTexts", "\"abcdefghijklmnopqrstu\"", 2}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const auto archive = dir.path() / "in.tar.gz";
        const ChildRun built = in_child([&] {
            std::string values(shape.value);
            for (std::size_t n = 1; n < b::kMaxRecordValues - 16; ++n) values.append(",").append(shape.value);
            std::string text = "[";
            for (int n = 0; n < shape.count; ++n)
                text += fmt::format("{}{{\"id\":{},\"name\":\"P\",\"created_at\":\"\",\"updated_at\":\"\",\"x\":[{}]}}",
                                    n > 0 ? "," : "", 100'000 + n, values);
            text += "]";
            auto members = ArchiveData::sample().members();
            const auto member = std::ranges::find(members, b::kProductsMember, &Member::name);
            if (member == members.end()) return 1;
            member->data = std::move(text);
            write_archive(archive, members);
            return 0;
        });
        ASSERT_EQ(built.exit_code, 0);
        const auto data_dir = dir.path() / "data";
        const ChildRun restored = restore_in_child(archive, data_dir);
        ASSERT_EQ(restored.exit_code, 0);
        expect_within_the_bound(restored, shape.name + "_peak_kib");
        auto pool = db::create_pool(data_dir, records::KsefEnvironment::test);
        ASSERT_TRUE(pool) << pool.error();
        EXPECT_EQ(sql_scalar(*pool, "SELECT count(*) FROM products WHERE id >= 100000"), std::to_string(shape.count));
    }
}

// Link entries of names as long as a GNU long name may be, in an archive of a few hundred KB:
// each is skipped keeping a few hundred bytes of its name, so the restore stays within the bound
// and its warning counts them all.
TEST(RestoreMemory, LinkEntriesOfLongNamesAreSkippedWithinTheBound) {
    constexpr int kLinks = 200;
    TempDir dir;
    const auto archive = dir.path() / "in.tar.gz";
    const ChildRun built = in_child([&] {
        auto members = ArchiveData::sample().members();
        for (int n = 0; n < kLinks; ++n)
            members.push_back({.name = std::to_string(n) + std::string(1'000'000, 'l'), .kind = "symlink", .target = "x"});
        write_archive(archive, members);
        return 0;
    });
    ASSERT_EQ(built.exit_code, 0);
    EXPECT_LT(std::filesystem::file_size(archive), std::uintmax_t{1} << 20);
    const auto data_dir = dir.path() / "data";
    const auto warnings = dir.path() / "warnings.txt";
    const ChildRun restored = in_child([&] {
        std::filesystem::create_directories(data_dir);
        auto pool = db::create_pool(data_dir, records::KsefEnvironment::test);
        if (!pool) return 2;
        app_state::RwLocked<std::optional<std::int64_t>> slot;
        test_support::RecordingSink sink;
        auto report = b::import_data_core(*pool, slot, data_dir, archive.string(), records::KsefEnvironment::test, sink);
        if (!report) return 3;
        std::ofstream out(warnings);
        for (const auto& w : report->warnings) out << w << '\n';
        return 0;
    });
    ASSERT_EQ(restored.exit_code, 0);
    expect_within_the_bound(restored);
    std::ifstream in(warnings);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_LT(text.size(), std::size_t{4096});
    EXPECT_NE(text.find(fmt::format("nie są zwykłymi plikami ({}): ", kLinks)), std::string::npos) << text.substr(0, 300);
    EXPECT_NE(text.find(fmt::format(" i jeszcze {}.", kLinks - 5)), std::string::npos);
}

// As many entries as an archive may hold, each a file that no record names: every one is
// staged and then removed, within the bound; one entry more is refused within it too.
TEST(RestoreMemory, AsManyEntriesAsAnArchiveMayHoldAreReadWithinTheBoundAndOneMoreIsRefused) {
    for (const std::uint64_t over : {0, 1}) {
        SCOPED_TRACE(over == 0 ? "at the limit" : "one entry more");
        TempDir dir;
        const auto archive = dir.path() / "in.tar.gz";
        const ChildRun built = in_child([&] {
            auto members = ArchiveData::sample().members();
            const std::uint64_t files = b::kMaxArchiveEntries - members.size() + over;
            for (std::uint64_t n = 0; n < files; ++n)
                members.push_back({.name = fmt::format("attachments/2025/03/{}_niczyj_zalacznik.pdf", n), .data = "%"});
            write_archive(archive, members);
            return 0;
        });
        ASSERT_EQ(built.exit_code, 0);
        const auto data_dir = dir.path() / "data";
        const auto error_file = dir.path() / "error.txt";
        const ChildRun restored = restore_in_child(archive, data_dir, over == 0 ? nullptr : &error_file);
        ASSERT_EQ(restored.exit_code, 0);
        expect_within_the_bound(restored, over == 0 ? "peak_kib" : "refused_peak_kib");
        if (over == 1) {
            std::ifstream in(error_file);
            const std::string error{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(error, fmt::format("Błąd odczytu archiwum: kopia ma ponad {} wpisów, a kopia zapisana przez "
                                         "aplikację nie ma ich więcej",
                                         b::kMaxArchiveEntries));
        }
    }
}

// The largest invoice the program writes: as many lines as a KSeF document holds, each with
// every field filled to the length FA(3) allows and a long description, made by the program's
// own cores with its FA(3) document stored, and a template and a schedule of the same lines,
// exported by the export. Its one record stays within what the restore reads of one record,
// near the bytes it may have, and the restore of all three within the memory bound.
TEST(RestoreMemory, TheLargestInvoiceExportedComesBackWithinTheBoundEveryTime) {
    constexpr int kLines = 10'000;  // the most FaWiersz elements of an FA(3) document
    TempDir dir;
    const auto source = dir.path() / "source";
    const auto archive = dir.path() / "kopia.tar.gz";
    const auto measured = dir.path() / "measured.txt";
    const ChildRun exported = in_child([&] {
        std::filesystem::create_directories(source);
        auto pool = db::create_pool(source, records::KsefEnvironment::test);
        if (!pool) return 2;
        const auto company = sql_run(
            *pool,
            "INSERT INTO company_config (company_name, nip, invoice_number_pattern, next_invoice_sequence, "
            "last_sequence_period, street, building_number, postal_code, city, ksef_environment) VALUES "
            "('Archiwum Sp. z o.o.', '5260250274', 'FV/{NNN}/{YYYY}', 1, '', 'Długa', '5', '00-950', 'Warszawa', "
            "'test')");
        auto request = issued_invoice_request("Kontrahent sp. z o.o.", "2025-03-12");
        request.line_items.clear();
        std::string name;
        while (name.size() < std::size_t{2} * 512) name += "Zażółć gęślą jaźń ";
        for (int n = 0; n < kLines; ++n) {
            db::models::CreateInvoiceLinePayload line;
            // 512 characters, most of them two bytes long.
            line.name = first_characters(std::to_string(n) + " " + name, 512);
            line.pkwiu = "62.01.11.0";
            line.cn_code = "8471 30 00";
            line.gtu_code = "GTU_06";
            line.unit = "opakowanie zbiorcze";
            line.quantity = 1234.567 + n;
            line.unit_net_price = 98765.43;
            line.vat_rate = n % 3 == 0 ? "23" : n % 3 == 1 ? "8" : "5";
            line.discount_percent = 12.5;
            line.description = first_characters("Opis pozycji " + std::to_string(n) + " " + name + name, 1'200);
            request.line_items.push_back(std::move(line));
        }
        nbp::NbpRates rates;
        auto made = commands::invoices::create_invoice_core(*pool, rates, company, request);
        if (!made) {
            std::fprintf(stderr, "create failed: %s\n", made.error().c_str());
            return 3;
        }
        const std::int64_t id = made->invoice.invoice.id;
        if (auto done = commands::invoices::generate_invoice_xml_core(*pool, company, id); !done) {
            std::fprintf(stderr, "document failed: %s\n", done.error().c_str());
            return 4;
        }
        // A template and a schedule of the same lines, as large in the archive.
        db::models::CreateInvoiceTemplatePayload t;
        t.name = "Wszystkie pozycje";
        for (const auto& l : request.line_items) {
            db::models::TemplateLineItem line;
            db::models::assign_common_line_fields(line, l);
            line.quantity = l.quantity;
            line.unit_net_price = l.unit_net_price;
            t.line_items.push_back(std::move(line));
        }
        if (auto made_template = commands::create_invoice_template_core(*pool, company, t); !made_template) {
            std::fprintf(stderr, "template failed: %s\n", made_template.error().c_str());
            return 7;
        }
        if (auto schedule = commands::recurring::create_recurring_from_invoice_core(
                *pool, company, id,
                {.name = "Co miesiąc", .interval_type = records::RecurrenceIntervalType::monthly, .day_of_month = 10},
                std::chrono::year_month_day{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{1}});
            !schedule) {
            std::fprintf(stderr, "schedule failed: %s\n", schedule.error().c_str());
            return 8;
        }
        test_support::RecordingSink sink;
        if (auto done = b::export_data_core(sink, *pool, company, "test", source, archive.string()); !done) {
            std::fprintf(stderr, "export failed: %s\n", done.error().c_str());
            return 5;
        }
        // The invoice's record as the archive carries it.
        NoAttachments stage;
        auto members = b::read_archive(archive, stage);
        if (!members || !members->member(b::kInvoicesMember)) return 6;
        const std::string& text = *members->member(b::kInvoicesMember);
        std::ofstream(measured) << text.size() << ' ' << b::count_json_values(text) << ' '
                                << sql_scalar(*pool, "SELECT length(xml_content) FROM invoices");
        return 0;
    });
    ASSERT_EQ(exported.exit_code, 0);
    std::size_t bytes = 0;
    std::size_t values = 0;
    std::size_t xml = 0;
    std::ifstream(measured) >> bytes >> values >> xml;
    RecordProperty("record_bytes", std::to_string(bytes));
    RecordProperty("record_values", std::to_string(values));
    RecordProperty("document_bytes", std::to_string(xml));
    EXPECT_GT(xml, 0U);
    EXPECT_LE(bytes, b::kMaxRecordBytes);
    EXPECT_LE(values, b::kMaxRecordValues);

    restore_repeatedly(archive, dir.path(), kRestores, [&](const db::Pool& pool) {
        EXPECT_EQ(sql_scalar(pool, "SELECT count(*) FROM invoice_line_items"), std::to_string(kLines));
        EXPECT_EQ(sql_scalar(pool, "SELECT json_array_length(line_items_json) FROM invoice_templates"),
                  std::to_string(kLines));
        EXPECT_EQ(sql_scalar(pool, "SELECT json_array_length(line_items_json) FROM recurring_invoices"),
                  std::to_string(kLines));
        EXPECT_EQ(sql_scalar(pool, "SELECT length(xml_content) FROM invoices"), std::to_string(xml));
    });
}

// Three invoices, each just within the bytes one record may have, their text mostly long
// descriptions: restored again and again, each peak within the bound.
TEST(RestoreMemory, ThreeInvoicesAtTheRecordBoundComeBackWithinTheBoundEveryTime) {
    constexpr int kInvoices = 3;
    constexpr int kLines = 18'000;
    TempDir dir;
    const auto archive = dir.path() / "in.tar.gz";
    const auto measured = dir.path() / "measured.txt";
    const ChildRun built = in_child([&] {
        ArchiveData data = ArchiveData::sample();
        data.invoices.clear();
        for (int n = 0; n < kInvoices; ++n) {
            b::InvoiceExport e = invoice_of_lines(8001 + n, kLines);
            for (auto& l : e.line_items) l.description = std::string(2'100, 'd');
            data.invoices.push_back(std::move(e));
        }
        for (const auto& m : data.members())
            if (m.name == b::kInvoicesMember) std::ofstream(measured) << m.data.size();
        data.write(archive);
        return 0;
    });
    ASSERT_EQ(built.exit_code, 0);
    std::size_t bytes = 0;
    std::ifstream(measured) >> bytes;
    // Each record near the bound: the member is the three of them.
    EXPECT_GT(bytes, kInvoices * (b::kMaxRecordBytes - (std::size_t{8} << 20)));
    EXPECT_LE(bytes, kInvoices * b::kMaxRecordBytes);

    restore_repeatedly(archive, dir.path(), kRestores, [&](const db::Pool& pool) {
        EXPECT_EQ(sql_scalar(pool, "SELECT count(*) FROM invoice_line_items WHERE length(description) = 2100"),
                  std::to_string(kInvoices * kLines));
        EXPECT_EQ(sql_scalar(pool, "SELECT count(*) FROM invoices"), std::to_string(kInvoices));
    });
}

}  // namespace
}  // namespace fakton::test
