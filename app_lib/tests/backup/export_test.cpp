// The backup export: the container read back by independent readers (Python's tarfile and
// zlib, bsdtar), the members against their texts, the progress events, the failures that leave
// an earlier archive in place, the one snapshot every member comes from, the row readers, and
// the window's row.

#include <SQLiteCpp/Statement.h>
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup/backup.hpp"
#include "backup/parallel_deflate.hpp"
#include "backup/backup_rows.hpp"
#include "db/pool.hpp"
#include "support/command_db.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The members of a .tar.gz in archive order, read with the archive library.
std::vector<std::pair<std::string, std::string>> read_members(const fs::path& path) {
    std::vector<std::pair<std::string, std::string>> out;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    // A plain EXPECT, because the ASSERT macros return without a value and cannot be used in a
    // function that returns one. After a failed open the loop below finds no header and the list
    // stays empty.
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
    archive_entry* entry = nullptr;
    // Any status other than ARCHIVE_OK ends the loop, be it the end of the archive or a header
    // that cannot be read. A damaged archive therefore shows as missing members, which the
    // callers' counts and lookups reveal.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string bytes;
        char buffer[8192];
        // A member's bytes come in pieces of up to 8192. Zero marks its end, and a negative
        // result, an error, ends it as well.
        for (la_ssize_t n; (n = archive_read_data(a, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
        out.emplace_back(archive_entry_pathname(entry), std::move(bytes));
    }
    archive_read_free(a);
    return out;
}

// Loses the archive order, and a name that occurs twice keeps its last bytes. Tests that care
// about order or repeats use read_members() instead.
std::map<std::string, std::string> member_map(const fs::path& path) {
    std::map<std::string, std::string> out;
    for (auto& [name, bytes] : read_members(path)) out[name] = bytes;
    return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with the earlier
// archive's text also fails when that archive is gone.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces a file that already exists and creates the folders on the way to it.
void put_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The UTF-8 locale lets the tools print Polish member names as they stand, which the comparisons
// of their output rely on.
ProcessResult run_tool(const std::string& program, const std::vector<std::string>& args) {
    return run_process({.program = program, .args = args, .env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}}});
}

// Reads the archive with the standard library of another language, block by block, and
// prints the gzip header and what follows the trailer, then one line per header block (type,
// mode, owner and group, time, checksum, magic, size, length of the name field), the end
// blocks, and the members as tarfile reads them.
constexpr const char* kPythonReader = R"PY(
import sys, tarfile, zlib
raw = open(sys.argv[1], 'rb').read()
print('gzip', raw[:10].hex())
d = zlib.decompressobj(16 + zlib.MAX_WBITS)
tar = d.decompress(raw) + d.flush()
print('unused', len(d.unused_data), d.eof)
pos = 0
while pos + 512 <= len(tar):
    block = tar[pos:pos + 512]
    if block == bytes(512):
        break
    size = int(block[124:135].decode(), 8)
    print('header', block[156:157].hex(), block[100:108].hex(), block[108:124].hex(), block[136:148].hex(),
          block[148:156].hex(), block[257:265].hex(), size, len(block[:100].rstrip(b'\0')))
    pos += 512 + (size + 511) // 512 * 512
print('end', tar[pos:] == bytes(len(tar) - pos), (len(tar) - pos) // 512)
with tarfile.open(sys.argv[1], 'r:gz') as t:
    for m in t.getmembers():
        print('member', oct(m.mode), m.uid, m.gid, m.mtime, m.isreg(), m.size, m.name)
)PY";

// Each test exports into a folder that holds nothing but the archive, so whatever else turns up
// there was left by an export. The helpers share dest_ and the recording sink, and a test that
// runs several exports clears the sink between them when it looks at the progress.
class BackupExportTest : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        out_ = dir_.path() / "out";
        fs::create_directories(out_);
        dest_ = out_ / "kopia.tar.gz";
    }

    std::int64_t add_company(const std::string& name, const std::string& nip) {
        return run(
            "INSERT INTO company_config (company_name, nip, invoice_number_pattern, street, building_number, "
            "postal_code, city, created_at, updated_at) VALUES (?, ?, 'FV/{NNN}/{YYYY}', 'Długa', '5', '00-950', "
            "'Warszawa', '2025-01-02 03:04:05', '2025-01-02 03:04:05')",
            {name, nip});
    }

    // `count` copies of an invoice of A, numbered K/1… for `company`.
    void clone_invoices(std::int64_t company, int count) {
        // The column list is read from the schema, so the copies keep up with added columns. The
        // company and the number are set anew, and the two KSeF identifiers are left out, so a
        // copy does not repeat those of its source.
        const std::string columns = scalar(
            "SELECT group_concat(name, ', ') FROM pragma_table_info('invoices') WHERE name NOT IN ('id', "
            "'company_id', 'invoice_number', 'ksef_number', 'ksef_reference_number')");
        // The recursive part counts from 1 to count and is paired with the single source row, so a
        // count of 3 gives K/1, K/2 and K/3. The same column list names the targets and the
        // values. The count must be at least 1, as the first row is produced whatever the limit.
        run(fmt::format("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < {}) "
                        "INSERT INTO invoices (company_id, invoice_number, {}) SELECT ?, 'K/' || k, {} FROM n, "
                        "invoices t WHERE t.id = ?",
                        count, columns, columns),
            {company, a_.issued.at("draft")});
    }

    // The write function can be replaced, which lets a test make the disk fail at a chosen byte
    // while the rest of the export stays real.
    util::Result<std::string> export_company(std::int64_t company, core_events::EventSink& sink,
                                             const backup::WriteBytes& write = backup::write_all) {
        return backup::export_data_core(sink, pool(), company, "test", data_dir(), dest_.string(), write);
    }
    util::Result<std::string> export_company(std::int64_t company) { return export_company(company, *sink_); }

    // Turns each progress event into a short text such as "invoices 100/250", in the order sent,
    // so that a whole run can be compared with one list.
    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        for (const auto& p : sink_->payloads("backup:export-progress"))
            out.push_back(fmt::format("{} {}/{}", p["step"].get<std::string>(), p["current"].get<std::uint64_t>(),
                                      p["total"].get<std::uint64_t>()));
        return out;
    }

    // Names everything beside the archive, such as a temporary file an export failed to remove.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(out_))
            if (item.path() != dest_) out.push_back(item.path().filename().string());
        return out;
    }

    fs::path out_;
    // Read anew by each export, so a test may point it elsewhere between two runs.
    fs::path dest_;
};

TEST_F(BackupExportTest, IndependentReadersSeeTheGnuTarInAGzipStreamWithNothingAfterIt) {
    // A name of exactly 100 bytes and one whose 100th byte falls inside "ż".
    const std::string hundred = "2025/03/" + std::string(100 - 12 - 8, 'a');
    const std::string polish = "2025/03/" + std::string(100 - 12 - 8 - 1, 'b') + "żółć-skan.pdf";
    // The prefix takes 12 bytes, the date folders 8 and the rest of the name 80: exactly the size
    // of the name field in a tar header.
    ASSERT_EQ(("attachments/" + hundred).size(), 100u);
    const std::int64_t invoice = a_.received;
    // The first file spans several of the deflater's blocks.
    std::string big;
    // A generator with a fixed seed gives the same varied text on each run. Its unsigned
    // arithmetic wraps by definition, and the shift keeps the top 12 bits, so the numbers lie
    // between 0 and 4095. The loop goes on until more than three blocks are filled.
    for (std::uint32_t x = 7; big.size() < 3 * backup::ParallelDeflate::kDefaultBlock + 1234;)
        big += fmt::format("wiersz {} ", (x = x * 1103515245 + 12345) >> 20);
    // An invoice holds one file of each kind.
    for (const auto& [name, kind] : {std::pair{hundred, "invoice"}, std::pair{polish, "supporting"}}) {
        // The first file is the large one. The second holds its own name, so swapped contents
        // would show.
        put_file(data_dir() / "attachments" / name, name == hundred ? big : "plik " + name);
        run("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name) "
            "VALUES (?, ?, ?, ?, ?)",
            {invoice, a_.id, std::string(kind), name, std::string("skan.pdf")});
    }
    ASSERT_TRUE(export_company(a_.id)) << "export";

    struct stat info {};
    ASSERT_EQ(::stat(dest_.c_str(), &info), 0);
    // Only the owner may read or write the archive, since it holds a company's invoices. The mask
    // drops the file type bits that stat() also returns.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto py = run_tool("/usr/bin/python3", {"-c", kPythonReader, dest_.string()});
    ASSERT_EQ(py.status, 0) << py.err;
    std::vector<std::string> lines;
    // Cuts the output at its newlines. The loop relies on print ending each line with one: without
    // it find() would give npos, and next + 1 would wrap round to 0 and start over.
    for (std::size_t at = 0, next; at < py.out.size(); at = next + 1) {
        next = py.out.find('\n', at);
        lines.push_back(py.out.substr(at, next - at));
    }
    // The time in the gzip header is zero, so the header does not depend on when the export ran.
    EXPECT_EQ(lines.at(0), "gzip 1f8b08000000000000ff");
    // Nothing follows the gzip trailer, and the decompressor reached the end of the stream.
    EXPECT_EQ(lines.at(1), "unused 0 True");
    std::vector<std::string> headers, members;
    for (const auto& line : lines) {
        if (line.starts_with("header ")) headers.push_back(line);
        if (line.starts_with("member ")) members.push_back(line);
    }
    // Thirteen JSON members, two attachments, one long-name entry before the second.
    ASSERT_EQ(headers.size(), 16u) << py.out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // The JSON members take indexes 0 to 12 and the 100-byte name takes 13. The long-name
        // entry is therefore 14, and the member it belongs to is 15.
        const bool long_link = i == 14;
        // type NUL (or L), mode "0000644\0", zero uid and gid, mtime "00000000000\0",
        // checksum as seven octal digits and a NUL, magic "ustar  \0".
        const auto fields = headers[i].substr(7);
        // Offsets count hex digits, two per byte, and one space between fields. The type starts at
        // 0, the mode at 3, the owner and group at 20, the time at 53, the checksum at 78 and the
        // magic at 95.
        EXPECT_EQ(fields.substr(0, 2), long_link ? "4c" : "00") << headers[i];
        EXPECT_EQ(fields.substr(3, 16), "3030303036343400") << headers[i];
        EXPECT_EQ(fields.substr(20, 32), std::string(32, '0')) << headers[i];
        EXPECT_EQ(fields.substr(53, 24), "303030303030303030303000") << headers[i];
        const std::string checksum = fields.substr(78, 16);
        EXPECT_EQ(checksum.substr(14), "00") << headers[i];
        // An octal digit is the ASCII byte 30 to 37 in hex, so the first character of each pair is
        // 3 and the second at most 7. The seven digits take 14 characters.
        for (std::size_t d = 0; d < 14; d += 2) EXPECT_TRUE(checksum[d] == '3' && checksum[d + 1] <= '7') << checksum;
        EXPECT_EQ(fields.substr(95, 16), "7573746172202000") << headers[i];
    }
    // The archive ends with exactly two zero blocks and is not padded further to a full tar
    // record.
    EXPECT_NE(std::ranges::find(lines, "end True 2"), lines.end()) << py.out;
    // The whole 100 bytes in the name field; the long name cut before the "ż" that spans
    // bytes 100 and 101.
    EXPECT_TRUE(headers[13].ends_with(" 100")) << headers[13];
    EXPECT_TRUE(headers[15].ends_with(" 99")) << headers[15];

    // One fewer than the headers: tarfile joins the long-name entry to the member it names.
    ASSERT_EQ(members.size(), 15u) << py.out;
    const std::vector<std::string> json_names{
        "manifest.json",      "company.json",    "contractors.json",     "bank_accounts.json", "invoices.json",
        "invoice_links.json", "products.json",   "templates.json",       "recurring.json",     "upo_data.json",
        "upo.json",           "sync_state.json", "whitelist_checks.json"};
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_TRUE(members[i].starts_with("member 0o644 0 0 0 True ")) << members[i];
        // The fixed start of the line, up to and including the space after True, is 24 characters
        // long. The next space follows the size, and the name begins right after it. Cutting there
        // keeps a name whole whatever its size field's width.
        const std::string name = members[i].substr(members[i].find(' ', 24) + 1);
        const std::string expected = i < 13 ? json_names[i] : "attachments/" + (i == 13 ? hundred : polish);
        EXPECT_EQ(name, expected);
    }

    // bsdtar lists the same names, the long one whole.
    const auto bsd = run_tool("/usr/bin/bsdtar", {"-tvzf", dest_.string()});
    ASSERT_EQ(bsd.status, 0) << bsd.err;
    EXPECT_NE(bsd.out.find("-rw-r--r--  0 0      0"), std::string::npos) << bsd.out;
    // The newline in the searched text makes sure that the name is listed to its very end and not
    // cut at 99 bytes.
    EXPECT_NE(bsd.out.find("attachments/" + polish + "\n"), std::string::npos) << bsd.out;
    EXPECT_NE(bsd.out.find("attachments/" + hundred + "\n"), std::string::npos) << bsd.out;
    // The archive library gives the bytes back, which the listings above do not check. The large
    // file proves that the blocks were joined in their order.
    EXPECT_EQ(member_map(dest_)["attachments/" + polish], "plik " + polish);
    EXPECT_EQ(member_map(dest_)["attachments/" + hundred], big);

    // gzip itself finds the stream whole, its CRC and length right.
    const auto gzip = run_tool("/usr/bin/gzip", {"-t", dest_.string()});
    EXPECT_EQ(gzip.status, 0) << gzip.err;
}

TEST_F(BackupExportTest, AnEmptyCompanyGivesThirteenMembersInTheirTexts) {
    const std::int64_t c = add_company("Żółta \"Firma\"", "1234563218");
    ASSERT_TRUE(export_company(c));
    const auto members = read_members(dest_);
    // Counted on the list and not on the map, where a member written twice would pass as one.
    ASSERT_EQ(members.size(), 13u);
    std::map<std::string, std::string> m(members.begin(), members.end());
    for (const auto* empty : {"bank_accounts.json", "invoices.json", "products.json", "templates.json",
                              "recurring.json", "upo_data.json", "upo.json"})
        EXPECT_EQ(m[empty], "[]") << empty;
    // A member with two lists keeps both keys when there is nothing to put in them, while a plain
    // list becomes an empty array.
    EXPECT_EQ(m["invoice_links.json"], "{\n  \"advance_links\": [],\n  \"correction_links\": []\n}");
    EXPECT_EQ(m["sync_state.json"], "{\n  \"sync_state\": [],\n  \"synced_numbers\": []\n}");
    EXPECT_EQ(m["whitelist_checks.json"], "{\n  \"subjects\": [],\n  \"accounts\": []\n}");
    // The beginning is compared as text, since parsing would hide the order of the keys, the
    // indentation and the escapes. Quotes are escaped and Polish letters are not. The regon, which
    // add_company() does not set, comes out as an empty string.
    EXPECT_TRUE(m["company.json"].starts_with(
        fmt::format("{{\n  \"id\": {},\n  \"company_name\": \"Żółta \\\"Firma\\\"\",\n  \"nip\": \"1234563218\",\n  "
                    "\"regon\": \"\",",
                    c)))
        << m["company.json"];
    // The member ends at the closing brace, without a newline.
    EXPECT_TRUE(m["company.json"].ends_with("\"updated_at\": \"2025-01-02 03:04:05\"\n}"));

    const json manifest = json::parse(m["manifest.json"]);
    EXPECT_TRUE(m["manifest.json"].starts_with("{\n  \"format_version\": \"1.0\",\n  \"app_version\": "));
    EXPECT_EQ(manifest["app_version"], FAKTON_VERSION);
    EXPECT_EQ(manifest["company_name"], "Żółta \"Firma\"");
    EXPECT_EQ(manifest["environment"], "test");
    EXPECT_EQ(manifest["invoice_count"], 0);
    EXPECT_EQ(manifest["attachment_count"], 0);
    const std::string at = manifest["exported_at"];
    // A time in whole seconds with its offset takes 25 characters. A point and 3, 6 or 9 digits of
    // fraction add 4, 7 or 10, which gives the other three lengths.
    EXPECT_TRUE(at.ends_with("+00:00") && at[10] == 'T' &&
                (at.size() == 25 || at.size() == 29 || at.size() == 32 || at.size() == 35))
        << at;
    // With no invoices and no attachments, the events that count them are not sent. Each remaining
    // step is told once as 0/1, and the last event is the only one that reaches its total.
    EXPECT_EQ(progress(),
              (std::vector<std::string>{"company 0/1", "contractors 0/1", "bank_accounts 0/1", "invoices 0/1",
                                        "invoice_links 0/1", "products 0/1", "templates 0/1", "recurring 0/1",
                                        "upo_data 0/1", "sync_state 0/1", "archive 0/1", "done 1/1"}));
}

TEST_F(BackupExportTest, LooseAndCompanyRowsAgainstTheirTexts) {
    const std::int64_t c = add_company("Firma C", "1234563218");
    // The price and the active flag are stored as the integers 100 and 1, yet the archive must
    // show 100.0 and true. The columns not named here test what an unset value turns into.
    const std::int64_t product =
        run("INSERT INTO products (company_id, name, unit, unit_net_price, vat_rate, gtu_code, currency_code, "
            "description, deposit_per_unit, is_active, created_at, updated_at, notes, pkwiu) VALUES (?, 'Usługa "
            "\"złota\"', 'szt.', 100, '23', 'GTU_01', 'PLN', 'Opis ąę', 0.5, 1, '2025-01-02 03:04:05', "
            "'2025-01-02 03:04:06', NULL, NULL)",
            {c});
    run("INSERT INTO ksef_sync_state (company_id, subject_type, last_sync_at, is_truncated, total_synced_count, "
        "created_at, updated_at) VALUES (?, 'Subject2', '2025-03-01T10:00:00Z', 1, 7, 'c', 'u')",
        {c});
    run("INSERT INTO ksef_synced_numbers (company_id, ksef_number, synced_at) VALUES (?, 'KSEF-9', 's')", {c});
    run("INSERT INTO invoice_upo_data (ksef_number, company_id, verification_code, upo_timestamp, upo_xml, "
        "created_at) VALUES ('KSEF-9', ?, 'V', 'T', '<UPO/>', 'x')",
        {c});
    // These lines are not JSON at all. The schedule must still be exported, only without them.
    const std::int64_t broken =
        run("INSERT INTO recurring_invoices (company_id, name, interval_type, interval_value, day_of_month, "
            "status, mode, line_items_json) VALUES (?, 'Abonament', 'monthly', 1, 5, 'active', 'draft', 'nie json')",
            {c});
    // These lines are valid JSON but an object instead of a list, the case that is passed on as it
    // is.
    run("INSERT INTO recurring_invoices (company_id, name, interval_type, interval_value, day_of_month, status, "
        "mode, line_items_json) VALUES (?, 'Obiekt', 'monthly', 1, 5, 'active', 'draft', '{\"a\": 1}')",
        {c});
    // Set up before the export so that the warning about the unreadable schedule is caught.
    LogCapture log;
    ASSERT_TRUE(export_company(c));
    auto m = member_map(dest_);

    // Product keys come in alphabetical order, unlike those of the synchronization state below,
    // which start with the id. Unset columns differ too: cn_code becomes an empty string, while
    // discount_percent becomes null.
    EXPECT_EQ(m["products.json"], fmt::format(R"([
  {{
    "cn_code": "",
    "company_id": {},
    "created_at": "2025-01-02 03:04:05",
    "currency_code": "PLN",
    "deposit_per_unit": 0.5,
    "description": "Opis ąę",
    "discount_percent": null,
    "gtu_code": "GTU_01",
    "id": {},
    "is_active": true,
    "name": "Usługa \"złota\"",
    "notes": null,
    "pkwiu": null,
    "quantity": null,
    "unit": "szt.",
    "unit_net_price": 100.0,
    "updated_at": "2025-01-02 03:04:06",
    "vat_exemption_reason": "",
    "vat_exemption_reason_type": "",
    "vat_rate": "23"
  }}
])",
                                              c, product));
    EXPECT_EQ(m["sync_state.json"],
              fmt::format(R"({{
  "sync_state": [
    {{
      "id": {},
      "company_id": {},
      "subject_type": "Subject2",
      "permanent_storage_hwm_date": null,
      "last_permanent_storage_date": null,
      "last_sync_at": "2025-03-01T10:00:00Z",
      "last_export_reference": null,
      "is_truncated": true,
      "total_synced_count": 7,
      "created_at": "c",
      "updated_at": "u"
    }}
  ],
  "synced_numbers": [
    {{
      "company_id": {},
      "ksef_number": "KSEF-9",
      "synced_at": "s"
    }}
  ]
}})",
                          scalar("SELECT id FROM ksef_sync_state WHERE company_id = ?", {c}), c, c));
    // Six keys only: the row's company and its creation time are stored but not exported.
    EXPECT_EQ(m["upo_data.json"], R"([
  {
    "ksef_number": "KSEF-9",
    "ksef_reference_number": null,
    "verification_code": "V",
    "upo_timestamp": "T",
    "qr_code_url": null,
    "upo_xml": "<UPO/>"
  }
])");

    const json recurring = json::parse(m["recurring.json"]);
    ASSERT_EQ(recurring.size(), 2u);
    EXPECT_EQ(recurring[0].size(), 35u);
    // The stored text gives way to a parsed line_items key. For the first schedule that is an
    // empty list, and the log names the schedule by its id, so the loss can be traced.
    EXPECT_FALSE(recurring[0].contains("line_items_json"));
    EXPECT_EQ(recurring[0]["line_items"], json::array());
    // The object is kept as it was read, not replaced by an empty list like the unreadable text.
    EXPECT_EQ(recurring[1]["line_items"], (json{{"a", 1}}));
    EXPECT_EQ(recurring[0]["use_iban"], nullptr);
    EXPECT_TRUE(m["recurring.json"].starts_with("[\n  {\n    \"bank_account_id\": null,\n    \"company_id\": "));
    EXPECT_TRUE(log.contains("app_lib::commands::backup",
                             fmt::format("Recurring schedule id={} exported without its lines", broken)));
}

TEST_F(BackupExportTest, InvoicesCarryTheirPartsInKeyOrderAndTheLinksAndReceiptsAgree) {
    const std::int64_t accepted = a_.issued.at("accepted");
    run("UPDATE invoices SET xml_content = '<Faktura>zażółć</Faktura>', upo_xml = '<UPO/>', ksef_number = 'K-1' "
        "WHERE id = ?",
        {accepted});
    run("INSERT INTO invoice_upo (invoice_id, ksef_reference_number, upo_xml, downloaded_at) VALUES (?, 'R-1', "
        "'<UPO/>', 'd')",
        {accepted});
    run("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, original_invoice_number, "
        "original_issue_date) VALUES (?, ?, 'FV/1', '2025-03-01')",
        {a_.issued.at("draft"), accepted});
    // Another company's links and receipts stay out.
    run("INSERT INTO invoice_upo (invoice_id, ksef_reference_number, downloaded_at) VALUES (?, 'R-B', 'd')",
        {b_.issued.at("accepted")});
    ASSERT_TRUE(export_company(a_.id));
    auto m = member_map(dest_);
    const json invoices = json::parse(m["invoices.json"]);
    // The expected count comes from the database, so the test does not depend on how many invoices
    // the fixture creates for the company.
    const std::int64_t rows = std::stoll(scalar("SELECT COUNT(*) FROM invoices WHERE company_id = ?", {a_.id}));
    ASSERT_EQ(static_cast<std::int64_t>(invoices.size()), rows);
    EXPECT_EQ(json::parse(m["manifest.json"])["invoice_count"], rows);

    // Keys of the flattened invoice first, then the invoice's own parts.
    const std::string& text = m["invoices.json"];
    const std::vector<std::string> order{"\"id\"",
                                         "\"ksef_number\"",
                                         "\"updated_at\"",
                                         "\"contractor_snapshot\"",
                                         "\"bank_account_snapshot\"",
                                         "\"bank_accounts\"",
                                         "\"payment_adjustments\"",
                                         "\"line_items\"",
                                         "\"vat_summary\"",
                                         "\"attachments\"",
                                         "\"additional_subjects\"",
                                         "\"xml_content\"",
                                         "\"upo_xml\"",
                                         "\"ksef_session_reference_number\"",
                                         "\"ksef_document_hash\"",
                                         "\"ksef_sent_document_hashes\""};
    std::size_t at = 0;
    for (const auto& key : order) {
        // The newline and four spaces match only keys at the depth of an invoice's own fields. An
        // id inside a line item is indented further and is passed over. Each search starts at the
        // previous hit, so a key that comes too early is not found and the order is proved.
        const std::size_t found = text.find("\n    " + key + ": ", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    // Gathers the exported ids to check afterwards that the link points to an invoice that is in
    // the same archive.
    std::set<std::int64_t> ids;
    for (const auto& invoice : invoices) {
        ids.insert(invoice["id"].get<std::int64_t>());
        EXPECT_EQ(invoice["bank_account_snapshot"], nullptr);
        EXPECT_FALSE(invoice["line_items"].empty());
        if (invoice["id"] == accepted) {
            EXPECT_EQ(invoice["xml_content"], "<Faktura>zażółć</Faktura>");
            EXPECT_EQ(invoice["upo_xml"], "<UPO/>");
        }
    }
    EXPECT_NE(text.find("zażółć"), std::string::npos) << "Polish letters unescaped";
    EXPECT_FALSE(text.ends_with("\n"));

    const json upo = json::parse(m["upo.json"]);
    // Company B's receipt R-B is in the same table, so a query without the company condition would
    // give two.
    ASSERT_EQ(upo.size(), 1u);
    EXPECT_EQ(upo[0]["ksef_reference_number"], "R-1");
    const json links = json::parse(m["invoice_links.json"]);
    ASSERT_EQ(links["correction_links"].size(), 1u);
    EXPECT_TRUE(ids.contains(links["correction_links"][0]["correction_invoice_id"].get<std::int64_t>()));
}

// The parts are read in one pass per table beside the invoices: rows written in another order
// than their invoices', and invoices without parts between others, still go each to its own.
TEST_F(BackupExportTest, EveryInvoiceCarriesExactlyItsOwnPartsInTheirOrder) {
    const std::vector<std::int64_t> own{a_.issued.at("accepted"), a_.issued.at("draft"), a_.issued.at("rejected")};
    const auto copy = [&](std::string_view table, std::int64_t from, std::int64_t to, std::string_view changed) {
        const std::string columns = scalar(fmt::format(
            "SELECT group_concat(name, ', ') FROM pragma_table_info('{}') WHERE name NOT IN ('id', 'invoice_id')",
            table));
        std::string values = columns;
        // Builds the list of values from the same columns in the same order, replacing one name by
        // a sum: "line_number, name" becomes "line_number + 10, name". With nothing to change, the
        // values are simply the columns.
        if (!changed.empty()) values = scalar(fmt::format(
            "SELECT group_concat(CASE name WHEN '{0}' THEN '{0} + 10' ELSE name END, ', ') FROM "
            "pragma_table_info('{1}') WHERE name NOT IN ('id', 'invoice_id')", changed, table));
        run(fmt::format("INSERT INTO {0} (invoice_id, {1}) SELECT ?, {2} FROM {0} WHERE invoice_id = ?", table, columns,
                        values),
            {to, from});
    };
    // Rows of the last invoice first, then of the first; the middle one loses its VAT rows.
    copy("invoice_line_items", own[0], own[2], "line_number");
    copy("invoice_line_items", own[2], own[0], "line_number");
    // Lines before and after a correction under one number, in either order of writing: the
    // one before goes first.
    const std::string rest = scalar(
        "SELECT group_concat(name, ', ') FROM pragma_table_info('invoice_line_items') WHERE name NOT IN ('id', "
        "'line_number', 'is_before_correction')");
    for (const auto& [shift, before] : std::vector<std::pair<int, std::vector<int>>>{{20, {0, 1}}, {30, {1, 0}}})
        for (const int flag : before)
            run(fmt::format("INSERT INTO invoice_line_items ({0}, line_number, is_before_correction) SELECT {0}, "
                            "line_number + {1}, {2} FROM invoice_line_items WHERE invoice_id = ? AND line_number < 10",
                            rest, shift, flag),
                {own[1]});
    copy("invoice_vat_summary", own[0], own[2], "vat_rate");
    // An invoice without VAT rows must get an empty list, and it must not make the rows of the
    // invoices around it slip to a neighbour.
    run("DELETE FROM invoice_vat_summary WHERE invoice_id = ?", {own[1]});
    // B is written before A but has the higher sort_order, so the export must list A first,
    // against the order of the ids. The row for the first invoice is written last.
    run("INSERT INTO invoice_additional_subjects (invoice_id, rola, name, sort_order) VALUES (?, 2, 'B', 2), "
        "(?, 2, 'A', 1), (?, 2, 'C', 1)",
        {own[2], own[2], own[0]});
    // An attachment row of A's company that names B's invoice belongs to no invoice of A.
    run("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name, "
        "created_at) VALUES (?, ?, 'supporting', 'x/obcy.pdf', 'obcy.pdf', 'd')",
        {b_.issued.at("accepted"), a_.id});
    ASSERT_TRUE(export_company(a_.id));
    const json invoices = json::parse(member_map(dest_)["invoices.json"]);
    const auto ids_of = [&](const char* sql, std::int64_t invoice) {
        return scalar(sql, {invoice});
    };
    std::size_t checked = 0;
    for (const auto& invoice : invoices) {
        const auto id = invoice["id"].get<std::int64_t>();
        SCOPED_TRACE(id);
        // Joins the exported ids with commas, the form group_concat gives. No rows make an empty
        // string here, and ifnull makes the same of the query's NULL.
        const auto listed = [&](const char* key) {
            std::string out;
            for (const auto& row : invoice[key]) out += (out.empty() ? "" : ",") + std::to_string(row["id"].get<std::int64_t>());
            return out;
        };
        // The database itself says what is expected. The descending flag puts the line before a
        // correction (1) ahead of the one after it (0) under the same number, and the id settles
        // the remaining ties.
        EXPECT_EQ(listed("line_items"),
                  ids_of("SELECT ifnull(group_concat(id), '') FROM (SELECT id FROM invoice_line_items WHERE "
                         "invoice_id = ? ORDER BY line_number, is_before_correction DESC, id)",
                         id));
        EXPECT_EQ(listed("vat_summary"),
                  ids_of("SELECT ifnull(group_concat(id), '') FROM (SELECT id FROM invoice_vat_summary WHERE "
                         "invoice_id = ? ORDER BY vat_rate, id)",
                         id));
        EXPECT_EQ(listed("additional_subjects"),
                  ids_of("SELECT ifnull(group_concat(id), '') FROM (SELECT id FROM invoice_additional_subjects "
                         "WHERE invoice_id = ? ORDER BY sort_order, id)",
                         id));
        EXPECT_EQ(listed("attachments"),
                  ids_of("SELECT ifnull(group_concat(id), '') FROM (SELECT id FROM invoice_attachments WHERE "
                         "invoice_id = ? ORDER BY id)",
                         id));
        // Counts the three prepared invoices, since the loop would also pass if the export had
        // left them out.
        if (std::ranges::find(own, id) != own.end()) ++checked;
    }
    EXPECT_EQ(checked, own.size());
    EXPECT_EQ(member_map(dest_)["invoices.json"].find("obcy.pdf"), std::string::npos);
}

TEST_F(BackupExportTest, ProgressCountsInvoicesAndAttachmentsAndAMissingFileStillCounts) {
    const std::int64_t c = add_company("Firma C", "1234563218");
    clone_invoices(c, 250);
    // The copies are made in one statement, and the test uses consecutive ids from the smallest:
    // index i stands for invoice first + i.
    const std::int64_t first = std::stoll(scalar("SELECT MIN(id) FROM invoices WHERE company_id = ?", {c}));
    const auto name_of = [&](int i) { return fmt::format("2025/03/{}_invoice_{}.pdf", first + i, i); };
    for (int i = 0; i < 25; ++i) {
        // Index 7 gets its row but no file, the case of an attachment deleted from the disk.
        if (i != 7) put_file(data_dir() / "attachments" / name_of(i), "PDF " + std::to_string(i));
        run("INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) VALUES (?, ?, ?, ?)",
            {first + i, c, name_of(i), std::string("skan.pdf")});
    }
    LogCapture log;
    auto path = export_company(c);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dest_.string());
    // Invoices are told at every hundredth and attachments at every tenth, starting from 0. The
    // totals 250 and 25 are no such multiples and get no event of their own. The missing file
    // keeps its place in the count, so the ticks at 10 and 20 do not move.
    EXPECT_EQ(progress(), (std::vector<std::string>{
                              "company 0/1", "contractors 0/1", "bank_accounts 0/1", "invoices 0/1", "invoices 0/250",
                              "invoices 100/250", "invoices 200/250", "invoice_links 0/1", "products 0/1",
                              "templates 0/1", "recurring 0/1", "upo_data 0/1", "sync_state 0/1", "archive 0/1",
                              "attachments 0/25", "attachments 10/25", "attachments 20/25", "done 1/1"}));
    auto m = member_map(dest_);
    // Thirteen JSON members and the 24 files that exist.
    EXPECT_EQ(m.size(), 13u + 24u);
    EXPECT_FALSE(m.contains("attachments/" + name_of(7)));
    EXPECT_EQ(m["attachments/" + name_of(8)], "PDF 8");
    const json manifest = json::parse(m["manifest.json"]);
    EXPECT_EQ(manifest["invoice_count"], 250);
    // The manifest counts attachment records, not the files that made it into the archive, hence
    // 25 and not 24. The sum over the invoices below agrees with it.
    EXPECT_EQ(manifest["attachment_count"], 25);
    std::size_t records = 0;
    for (const auto& invoice : json::parse(m["invoices.json"])) records += invoice["attachments"].size();
    EXPECT_EQ(records, 25u);
    EXPECT_TRUE(log.contains("app_lib::commands::backup", "Attachment file not found during export: " +
                                                              (data_dir() / "attachments" / name_of(7)).string()));
}

// Attachment files are taken while the rows are still read, yet a file that cannot be opened
// ends the export with its own text only where the attachments come: a row that fails later
// is told first, as are the events up to that file.
TEST_F(BackupExportTest, AnAttachmentThatCannotBeOpenedIsToldAfterTheRowsWithItsText) {
    put_file(dest_, "poprzednia kopia");
    const std::int64_t c = add_company("Firma C", "1234563218");
    clone_invoices(c, 300);
    const std::int64_t first = std::stoll(scalar("SELECT MIN(id) FROM invoices WHERE company_id = ?", {c}));
    const auto name_of = [&](int i) { return fmt::format("2025/03/{}_z_{}.pdf", first + i, i); };
    for (int i = 0; i < 25; ++i) {
        // A folder in the file's place exists, so it does not count as missing, but it cannot be
        // read as a file. It has to end the export instead of being skipped with a warning.
        if (i == 13)
            fs::create_directories(data_dir() / "attachments" / name_of(i));
        else
            put_file(data_dir() / "attachments" / name_of(i), "PDF " + std::to_string(i));
        run("INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) VALUES (?, ?, ?, ?)",
            {first + i, c, name_of(i), std::string("skan.pdf")});
    }
    // SQLite keeps a BLOB as a BLOB even in a text column, so reading this row's text fails. The
    // row lies well past the invoices that have attachments.
    run("UPDATE invoices SET upo_xml = x'00ff' WHERE company_id = ? AND invoice_number = 'K/250'", {c});
    auto refused = export_company(c);
    ASSERT_FALSE(refused);
    // Both faults are present, and the attachment belongs to an earlier invoice, yet the row's
    // text is the one returned: the rows end before the attachments' turn comes.
    EXPECT_EQ(refused.error(),
              "Nie udało się odczytać upo_xml z wiersza faktury: mismatched types: expected TEXT, found BLOB");
    run("UPDATE invoices SET upo_xml = NULL WHERE company_id = ?", {c});
    sink_->clear();
    refused = export_company(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Nie udało się otworzyć załącznika '{}': Is a directory", name_of(13)));
    // Index 13 fails after the tick at 10 and before the one at 20.
    EXPECT_EQ(progress().back(), "attachments 10/25");
    EXPECT_EQ(file_bytes(dest_), "poprzednia kopia");
    EXPECT_TRUE(leftovers().empty());
}

// The text of invoices is written while later ones are read: an unreadable row far into the
// list still ends the export with its own text, and nothing is left behind.
TEST_F(BackupExportTest, AnUnreadableInvoiceFarIntoTheListEndsTheExportWithItsText) {
    put_file(dest_, "poprzednia kopia");
    const std::int64_t c = add_company("Firma C", "1234563218");
    clone_invoices(c, 300);
    run("UPDATE invoices SET upo_xml = x'00ff' WHERE company_id = ? AND invoice_number = 'K/250'", {c});
    auto refused = export_company(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Nie udało się odczytać upo_xml z wiersza faktury: mismatched types: expected TEXT, found BLOB");
    // The row K/250 stops the run between the tick at 200 and the end of the 300 invoices.
    // Progress up to that point has already been sent.
    EXPECT_EQ(progress().back(), "invoices 200/300");
    EXPECT_EQ(file_bytes(dest_), "poprzednia kopia");
    EXPECT_TRUE(leftovers().empty());
    // Mended, the same company exports every invoice once, in order.
    run("UPDATE invoices SET upo_xml = NULL WHERE company_id = ?", {c});
    ASSERT_TRUE(export_company(c));
    const json invoices = json::parse(member_map(dest_)["invoices.json"]);
    ASSERT_EQ(invoices.size(), 300U);
    // Index 0 must be K/1 and index 299 K/300, so an invoice lost, repeated or moved between the
    // pieces written apart would show at its place.
    for (std::size_t i = 0; i < invoices.size(); ++i)
        EXPECT_EQ(invoices[i]["invoice_number"], fmt::format("K/{}", i + 1));
}

TEST_F(BackupExportTest, FailuresLeaveTheEarlierArchiveInPlace) {
    put_file(dest_, "poprzednia kopia");
    const std::int64_t c = add_company("Firma C", "1234563218");
    run("UPDATE company_config SET is_active = 0 WHERE id = ?", {c});
    // An inactive company and an id that does not exist get the same answer, right after the first
    // progress event.
    for (const std::int64_t id : {c, std::int64_t{9999}}) {
        sink_->clear();
        auto refused = export_company(id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), fmt::format("Firma o ID {} nie istnieje lub jest nieaktywna", id));
        EXPECT_EQ(progress(), std::vector<std::string>{"company 0/1"});
    }
    EXPECT_EQ(file_bytes(dest_), "poprzednia kopia");

    // A write that fails once the archive is under way, inside an attachment of noise.
    std::string noise(300'000, '\0');
    // Noise from a fixed seed hardly shrinks when compressed, so 300,000 bytes of it are sure to
    // push the output past the limit of 100,000 below. Plain text might fit under the limit, and
    // the fault would never come.
    std::uint32_t x = 12345;
    for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    put_file(data_dir() / "attachments" / "2025/03/szum.bin", noise);
    run("INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) VALUES (?, ?, ?, ?)",
        {a_.received, a_.id, std::string("2025/03/szum.bin"), std::string("szum.bin")});
    // A short file after it: the noise's block fails while this one is written, or later, and
    // the failure still names the noise.
    put_file(data_dir() / "attachments" / "2025/03/po.txt", "po szumie");
    run("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name) VALUES "
        "(?, ?, 'supporting', ?, ?)",
        {a_.received, a_.id, std::string("2025/03/po.txt"), std::string("po.txt")});
    std::size_t written = 0;
    // Refuses a write that would take the total over 100,000 bytes and passes smaller progress on
    // to the real function. The archive is thus partly written when the fault comes, which the
    // check that written is above zero confirms.
    const auto failing = [&](int fd, std::string_view bytes) -> util::Result<void> {
        if (written + bytes.size() > 100'000) return std::unexpected(std::string("brak miejsca na dysku"));
        written += bytes.size();
        return backup::write_all(fd, bytes);
    };
    sink_->clear();
    auto failed = export_company(a_.id, *sink_, failing);
    ASSERT_FALSE(failed);
    // The message must name the file whose bytes could not be written, even if the export has
    // already moved on to the next one when the fault is noticed.
    EXPECT_EQ(failed.error(), "Nie udało się dodać załącznika '2025/03/szum.bin' do archiwum: brak miejsca na dysku");
    EXPECT_GT(written, 0u);
    EXPECT_EQ(file_bytes(dest_), "poprzednia kopia");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(progress().back(), "attachments 0/2");

    // The same export without the fault replaces the earlier file.
    ASSERT_TRUE(export_company(a_.id));
    // The noise is compared byte for byte, as it contains zero bytes and others that a text
    // conversion would change.
    EXPECT_EQ(member_map(dest_)["attachments/2025/03/szum.bin"], noise);
    EXPECT_TRUE(leftovers().empty());

    // A destination in a missing folder fails after every read, with nothing written.
    sink_->clear();
    dest_ = out_ / "brak" / "kopia.tar.gz";
    auto nowhere = export_company(a_.id);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(),
              "Nie udało się utworzyć pliku archiwum " + dest_.string() + ": plik lub folder nie istnieje.");
    // The destination is first needed at the archive step, so a bad path is told only after the
    // rows have been read.
    EXPECT_EQ(progress().back(), "archive 0/1");
}

// Every path under `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
    // A set makes two listings comparable whatever order the folder is walked in. Folders are
    // listed too, so an empty one left behind also counts as a difference.
    std::set<std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root)) out.insert(fs::relative(item.path(), root).string());
    return out;
}

// An export that fails after the rows named an attachment (whose folder does not exist yet)
// leaves the data folder as it found it: no attachments folder, no spool, no note.
TEST_F(BackupExportTest, AFailedExportLeavesNothingInTheDataFolder) {
    // Without the folder, an export that created it just to look for the file would be caught.
    fs::remove_all(data_dir() / "attachments");
    run("INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) VALUES (?, ?, ?, ?)",
        {a_.received, a_.id, std::string("2025/03/brak.pdf"), std::string("brak.pdf")});
    // Fails from the very first write, so the error speaks of creating the archive and not of
    // adding an attachment to it.
    const auto no_write = [](int, std::string_view) -> util::Result<void> {
        return std::unexpected(std::string("brak miejsca na dysku"));
    };
    struct Case {
        const char* what;
        std::function<util::Result<std::string>()> run;
        std::string error;  // empty: the export succeeds
    };
    // The order matters: the third case adds an invoice that cannot be read, and the fourth mends
    // that same invoice and exports again.
    const std::vector<Case> cases = {
        {"a write that fails", [&] { return export_company(a_.id, *sink_, no_write); },
         "Nie udało się utworzyć pliku archiwum " + dest_.string() + ": brak miejsca na dysku."},
        {"a destination in a missing folder",
         [&] {
             // Goes past the fixture's helper so that dest_ stays as it is, and the checks on the
             // earlier archive still look at the right file.
             return backup::export_data_core(*sink_, pool(), a_.id, "test", data_dir(),
                                             (out_ / "brak" / "kopia.tar.gz").string());
         },
         "Nie udało się utworzyć pliku archiwum " + (out_ / "brak" / "kopia.tar.gz").string() +
             ": plik lub folder nie istnieje."},
        {"an unreadable invoice after the attachment's",
         [&] {
             clone_invoices(a_.id, 1);
             // The newest invoice has the highest id, so it is read after the one whose attachment
             // is missing.
             run("UPDATE invoices SET upo_xml = x'00ff' WHERE id = (SELECT MAX(id) FROM invoices)");
             return export_company(a_.id);
         },
         "Nie udało się odczytać upo_xml z wiersza faktury: mismatched types: expected TEXT, found BLOB"},
        {"the same invoice mended", [&] {
             run("UPDATE invoices SET upo_xml = NULL WHERE id = (SELECT MAX(id) FROM invoices)");
             return export_company(a_.id);
         },
         ""},
    };
    for (const Case& c : cases) {
        // Put back before each case, because an export that succeeds replaces it.
        put_file(dest_, "poprzednia kopia");
        const std::set<std::string> before = tree(data_dir());
        auto done = c.run();
        if (c.error.empty()) {
            ASSERT_TRUE(done) << c.what << ": " << done.error();
            // The missing file does not fail the export; its member is simply left out.
            EXPECT_EQ(member_map(dest_).count("attachments/2025/03/brak.pdf"), 0U) << c.what;
        } else {
            ASSERT_FALSE(done) << c.what;
            EXPECT_EQ(done.error(), c.error) << c.what;
            EXPECT_EQ(file_bytes(dest_), "poprzednia kopia") << c.what;
        }
        // Holds for the successful case as well: an export only reads the data folder and leaves
        // nothing new in it.
        EXPECT_EQ(tree(data_dir()), before) << c.what;
        EXPECT_FALSE(fs::exists(data_dir() / "attachments")) << c.what;
        EXPECT_TRUE(leftovers().empty()) << c.what;
    }
}

// Writes a settling invoice and its link the moment the export reaches the links.
class WritingSink final : public core_events::EventSink {
public:
    // Runs at most once, inside emit(), so the export waits at the links step until the callback
    // has returned.
    std::function<void()> on_links;
    // NOLINTNEXTLINE(bugprone-exception-escape): the export's payloads are objects; a throw would end the test, as it should
    void emit(records::Event, json payload) noexcept override {
        // The exchange empties on_links before the call, so a second event of the same step does
        // nothing. A payload without a step gives null here, which equals no step name.
        if (payload["step"] == "invoice_links" && on_links) std::exchange(on_links, nullptr)();
    }
};

TEST_F(BackupExportTest, ALinkWrittenDuringTheExportStaysOutWithItsInvoice) {
    WritingSink sink;
    std::int64_t settlement = 0;
    // At this moment the invoices have already been exported and the links have not. Reading the
    // links afresh would therefore find one whose settling invoice is not in the archive.
    sink.on_links = [&] {
        clone_invoices(a_.id, 1);
        settlement = std::stoll(scalar("SELECT MAX(id) FROM invoices"));
        run("INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary, "
            "advance_invoice_number, advance_net_total, advance_vat_total, advance_gross_total) VALUES (?, ?, '[]', "
            "'ZAL/1', 1, 0.23, 1.23)",
            {settlement, a_.issued.at("accepted")});
    };
    ASSERT_TRUE(export_company(a_.id, sink));
    // Shows that the callback did run; otherwise the checks below would pass without testing
    // anything.
    ASSERT_NE(settlement, 0);
    // The link is really in the database, so its absence from the archive comes from the snapshot
    // and not from a failed insert.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_advance_links WHERE settlement_invoice_id = ?", {settlement}), "1");
    auto m = member_map(dest_);
    std::set<std::int64_t> ids;
    for (const auto& invoice : json::parse(m["invoices.json"])) ids.insert(invoice["id"].get<std::int64_t>());
    EXPECT_FALSE(ids.contains(settlement));
    EXPECT_EQ(json::parse(m["invoice_links.json"])["advance_links"], json::array());
}

// The readers refuse what the schema rules out instead of writing a made-up value; the
// template reader keeps its sentences.
TEST(BackupRowReaders, RefuseRowsTheSchemaRulesOut) {
    TempDir dir;
    SQLite::Database db((dir.path() / "r.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Returns the statement standing on its first row, since the readers take their values from a
    // live row. The caller must keep the pointer for as long as it reads.
    const auto first = [&](const std::string& sql) {
        auto st = std::make_unique<SQLite::Statement>(db, sql);
        EXPECT_TRUE(st->executeStep()) << sql;
        return st;
    };
    // The aliases give the reader the column names it looks for, so the test can offer values that
    // the real table's constraints would not let in.
    auto number = first("SELECT 1 AS company_id, NULL AS ksef_number, 's' AS synced_at");
    auto refused = backup::synced_number_from_row(*number);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Nieprawidłowa wartość kolumny ksef_number: brak wartości (NULL)");
    // A text where a whole number belongs is refused by column name, not turned into 0 as SQLite's
    // own conversion would do.
    auto typed = first("SELECT 'x' AS company_id, 'K' AS ksef_number, 's' AS synced_at");
    EXPECT_EQ(backup::synced_number_from_row(*typed).error(),
              "Nieprawidłowa wartość kolumny company_id: oczekiwano: liczba całkowita");
    // A column absent from the row is an error result as well, not an exception.
    auto missing = first("SELECT 1 AS company_id");
    EXPECT_FALSE(backup::synced_number_from_row(*missing));

    // The columns both template rows share, all acceptable, so that a refusal can come only from
    // the lines or the invoice type placed before them.
    const std::string tail =
        ", 1 AS company_id, 'T' AS name, 'PLN' AS currency_code, NULL AS contractor_id, NULL AS payment_method, NULL "
        "AS payment_description, NULL AS payment_days, 0 AS is_split_payment, 0 AS is_paid, NULL AS use_iban, 0 AS "
        "is_cash_accounting, 0 AS is_self_billing, 0 AS is_reverse_charge, NULL AS margin_procedure_type, NULL AS "
        "issue_place, NULL AS notes, 1 AS is_active, 'c' AS created_at, 'u' AS updated_at";
    // This row has both faults, bad lines and an unknown type, and the message about the lines
    // comes first. The next row has an empty list for its lines, so its reading gets as far as the
    // type.
    auto lines = first("SELECT 4 AS id, 'nie json' AS line_items_json, 'XYZ' AS invoice_type" + tail);
    auto bad_lines = backup::row_to_invoice_template_export(*lines);
    ASSERT_FALSE(bad_lines);
    EXPECT_TRUE(bad_lines.error().starts_with("Nieprawidłowe dane pozycji szablonu (id: 4): ")) << bad_lines.error();
    auto type = first("SELECT 5 AS id, '[]' AS line_items_json, 'XYZ' AS invoice_type" + tail);
    auto bad_type = backup::row_to_invoice_template_export(*type);
    ASSERT_FALSE(bad_type);
    EXPECT_TRUE(bad_type.error().starts_with("Nieznany typ faktury 'XYZ' w szablonie (id: 5): ")) << bad_type.error();
}

TEST_F(BackupExportTest, TheWindowRowRepliesWithThePathAndSendsTheEvents) {
    auto reply = call("export_data", {{"destination", dest_.string()}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, dest_.string());
    EXPECT_EQ(progress().front(), "company 0/1");
    EXPECT_EQ(progress().back(), "done 1/1");
    // The command was given only a destination. Company A's tax number in the manifest shows that
    // it exported the active company.
    EXPECT_EQ(json::parse(member_map(dest_)["manifest.json"])["company_nip"], a_.nip);

    sink_->clear();
    // The active company is held both in the stored preferences and in memory, so both are cleared
    // before the second call.
    run("DELETE FROM app_preferences WHERE key = 'active_company_id'");
    state().active_company_id.set(std::nullopt);
    const fs::path other = out_ / "inna.tar.gz";
    auto refused = call("export_data", {{"destination", other.string()}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
    // The refusal comes before the export begins: no file is created and no progress event is
    // sent.
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(progress().empty());
}

}  // namespace
}  // namespace fakton::test
