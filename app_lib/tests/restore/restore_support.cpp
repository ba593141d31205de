/*
 * Turns records into JSON members, members into a tar.gz, and a database into text by which two
 * moments can be compared. The members' bytes go into a side file next to the archive, while their
 * names, kinds, offsets and sizes go as a JSON spec to the standard input of a Python script,
 * which writes the archive. The sample records use fixed ids that refer to one another, so an
 * invoice built here fits the sample's contractor. The limit of lines per invoice is measured on
 * the same member text the archive carries.
 */
#include "restore/restore_support.hpp"

#include "backup/backup_archive.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "db/pool.hpp"

#include "records/json_record.hpp"
#include "support/process.hpp"

namespace fakton::test {

namespace {

namespace m = db::models;
namespace b = fakton::backup;

// The members' bytes come one after another in the file `data`, each at its offset.
constexpr const char* kMakeArchive = R"PY(
import gzip, io, json, sys, tarfile
spec = json.load(sys.stdin)
with open(spec["data"], "rb") as f:
    all_data = memoryview(f.read())
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
    for m in spec["members"]:
        info = tarfile.TarInfo(m["name"])
        info.mode = 0o644
        data = all_data[m["at"]:m["at"] + m["size"]]
        kind = m["kind"]
        if kind == "file":
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        else:
            info.type = {"symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE, "dir": tarfile.DIRTYPE}[kind]
            info.linkname = m["target"]
            t.addfile(info)
    end = t.offset
raw = buf.getvalue()
bomb = spec["bomb"]
with open(spec["out"], "wb") as f:
    if not bomb:
        f.write(gzip.compress(raw, 6))
    else:
        body = raw[:end]  # without the end blocks
        info = tarfile.TarInfo("invoices.json")
        info.size = bomb
        f.write(gzip.compress(body + info.tobuf(format=tarfile.GNU_FORMAT), 6))
        chunk = 64 << 20
        zeros = gzip.compress(bytes(chunk), 1)
        for _ in range((bomb + chunk - 1) // chunk):
            f.write(zeros)
)PY";

template <class T>
std::string indented(const T& value) {
    return records::to_ordered_json(value).dump(2);
}

}  // namespace

std::uint64_t member_records(std::string_view name, std::string_view text) {
    if (name == b::kManifestMember || name == b::kCompanyMember) return 0;
    // These three members are one object around their lists, and the count takes in that outer
    // object, so one comes off: {"sync_state": [{}], "synced_numbers": [{}, {}]} has four objects
    // and gives 3.
    const bool object = name == b::kInvoiceLinksMember || name == b::kSyncStateMember || name == b::kWhitelistMember;
    return b::count_json(text).objects - (object ? 1 : 0);
}

std::string dump_tables(const db::Pool& pool) {
    std::string out;
    auto conn = pool.acquire();
    SQLite::Statement tables(conn->db(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (tables.executeStep()) {
        const std::string table = tables.getColumn(0).getString();
        SQLite::Statement rows(conn->db(), "SELECT * FROM \"" + table + "\"");
        std::vector<std::string> lines;
        while (rows.executeStep()) {
            std::string line;
            // A bar closes each value, so a row of 1 and 'A' reads "1|A|".
            for (int c = 0; c < rows.getColumnCount(); ++c) line += rows.getColumn(c).getString() + "|";
            lines.push_back(std::move(line));
        }
        // SQLite promises no row order without ORDER BY, so sorting is what makes two dumps of the
        // same rows equal. Equal rows stay as separate lines.
        std::ranges::sort(lines);
        out += table + "\n";
        for (const auto& line : lines) out += line + "\n";
    }
    return out;
}

// A failed ASSERT returns from this function alone: the calling test is marked as failed but runs
// on.
void write_archive(const std::filesystem::path& out, const std::vector<Member>& members, std::uint64_t bomb_bytes) {
    // The bytes go to the writer in a file of their own beside the archive, as they are.
    const std::filesystem::path data = out.string() + ".members";
    // The spec carries no member bytes, because nlohmann's dump() throws on text that is not valid
    // UTF-8 and a member may hold just that, such as a lone 0xC3 byte.
    nlohmann::json spec{{"out", out.string()},
                        {"bomb", bomb_bytes},
                        {"data", data.string()},
                        {"members", nlohmann::json::array()}};
    {
        std::ofstream file(data, std::ios::binary);
        // The running offset into the side file: members of 5 and 3 bytes get 0 and 5.
        std::uint64_t at = 0;
        for (const auto& member : members) {
            file.write(member.data.data(), static_cast<std::streamsize>(member.data.size()));
            spec["members"].push_back({{"name", member.name},
                                       {"at", at},
                                       {"size", member.data.size()},
                                       {"kind", member.kind},
                                       {"target", member.target}});
            at += member.data.size();
        }
        // The script reads this file, so the flush has to succeed first; the end of the block then
        // closes the stream.
        ASSERT_TRUE(file.flush()) << data;
    }
    // The script itself comes in through -c, which leaves standard input free for the spec.
    const auto result = run_process(
        {.program = "/usr/bin/python3", .args = {"-c", kMakeArchive}, .env = {{"PATH", "/usr/bin:/bin"}},
         .stdin_text = spec.dump()});
    // Removed before the status is checked, so that a failing script leaves no side file behind
    // either.
    std::filesystem::remove(data);
    ASSERT_EQ(result.status, 0) << result.err;
}

ArchiveData ArchiveData::sample() {
    ArchiveData a;
    a.manifest = {.format_version = "1.0",
                  .app_version = "0.19.1",
                  .exported_at = "2025-03-01T10:00:00+00:00",
                  .company_name = "Archiwum Sp. z o.o.",
                  .company_nip = "5260250274",
                  .environment = "test"};
    a.company.company_name = "Archiwum Sp. z o.o.";
    a.company.nip = "5260250274";
    a.company.street = "Długa";
    a.company.building_number = "1";
    a.company.postal_code = "00-001";
    a.company.city = "Warszawa";
    a.company.invoice_number_pattern = "A/{YYYY}/{NNN}";
    m::Contractor own;
    own.id = 7001;
    own.name = "Odbiorca Własny";
    own.nip = "1234563218";
    own.tax_id_type = "NIP";
    own.company_id = 1;
    own.created_at = own.updated_at = "2025-01-01 00:00:00";
    // A copy of the first contractor, NIP included; the id, the name and the missing company tell
    // the two apart.
    m::Contractor shared = own;
    shared.id = 7002;
    shared.name = "Kontrahent Wspólny";
    shared.company_id = std::nullopt;
    a.contractors = {own, shared};
    m::BankAccount account;
    account.id = 7101;
    account.account_name = "Główne";
    account.account_number = "61109010140000071219812874";
    account.iban = "PL61109010140000071219812874";
    account.currency_code = "PLN";
    account.company_id = 1;
    account.created_at = account.updated_at = "2025-01-01 00:00:00";
    a.bank_accounts = {account};
    return a;
}

b::InvoiceExport ArchiveData::invoice(std::int64_t id, std::string number, records::KsefStatus status) {
    b::InvoiceExport e;
    auto& i = e.invoice;
    i.id = id;
    i.invoice_number = std::move(number);
    i.issue_date = "2025-03-01";
    i.period_start = "2025-02-01";
    i.period_end = "2025-02-28";
    // The id of the sample's own contractor; an archive without it leaves this link dangling.
    i.contractor_id = 7001;
    i.net_total = 100.0;
    i.vat_total = 23.0;
    i.gross_total = 123.0;
    i.ksef_status = status;
    i.company_id = 1;
    i.created_at = i.updated_at = "2025-03-01 10:00:00";
    e.contractor_snapshot = m::ContractorSnapshot{.name = "Odbiorca Własny", .tax_id_type = "NIP",
                                                  .country_code = "PL"};
    m::InvoiceLineItem line;
    line.id = id * 10;
    line.invoice_id = id;
    line.line_number = 1;
    line.name = "Usługa";
    line.quantity = 1;
    line.unit_net_price = line.net_amount = 100.0;
    line.vat_rate = "23";
    line.vat_amount = 23.0;
    line.gross_amount = 123.0;
    e.line_items = {line};
    e.vat_summary = {{.id = id * 10, .invoice_id = id, .vat_rate = "23", .net_amount = 100.0, .vat_amount = 23.0,
                      .gross_amount = 123.0}};
    return e;
}

std::vector<Member> ArchiveData::members() const {
    std::vector<Member> out{
        {.name = "manifest.json", .data = indented(manifest)},
        {.name = "company.json", .data = indented(company)},
        {.name = "contractors.json", .data = indented(contractors)},
        {.name = "bank_accounts.json", .data = indented(bank_accounts)},
        {.name = "invoices.json", .data = indented(invoices)},
        {.name = "invoice_links.json", .data = indented(links)},
        {.name = "products.json", .data = products.dump(2)},
        {.name = "templates.json", .data = templates.dump(2)},
        {.name = "recurring.json", .data = recurring.dump(2)},
        {.name = "upo_data.json", .data = indented(upo_data)},
        {.name = "upo.json", .data = indented(upo)},
        {.name = "sync_state.json", .data = indented(sync_state)},
        {.name = "whitelist_checks.json", .data = indented(journal)},
    };
    // Extras keep their order and are not matched against the names above, so an extra called
    // "upo.json" becomes a second member of that name.
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

backup::InvoiceExport invoice_of_lines(std::int64_t id, int lines) {
    backup::InvoiceExport e = ArchiveData::invoice(id, "FV/" + std::to_string(id) + "/2025");
    // A copy, not a reference: the list it comes from is cleared next.
    const auto line = e.line_items.front();
    e.line_items.clear();
    for (int k = 0; k < lines; ++k) {
        auto l = line;
        // Leaves room for a million lines per invoice: 8001 starts at 8001000000 and 8002 at
        // 8002000000. The invoice's totals stay those of one line.
        l.id = 1'000'000 * id + k;
        l.line_number = k + 1;
        l.name = "Pozycja " + std::to_string(k);
        e.line_items.push_back(std::move(l));
    }
    return e;
}

// The most lines an invoice of `invoice_of_lines` may have within what one record may hold.
int lines_at_the_limit() {
    // Counted on the member as the archive carries it, less the array's own bracket.
    const auto values = [](int lines) {
        ArchiveData d;
        d.invoices = {invoice_of_lines(1, lines)};
        for (const auto& m : d.members())
            if (m.name == "invoices.json") return backup::count_json_values(m.data) - 1;
        // Gives both returns the same type, as the deduced return type of a lambda requires.
        return std::size_t{0};
    };
    const std::size_t one = values(1);
    const std::size_t each = values(2) - one;  // a line and its comma
    // The division rounds down. If one line made 60 values, a further one added 15 and the limit
    // were 100, the result would be 1 + 40 / 15 = 3: three lines make 90, a fourth would make 105.
    return 1 + static_cast<int>((backup::kMaxRecordValues - one) / each);
}

}  // namespace fakton::test
