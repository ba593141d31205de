#pragma once

// Backup archives for the restore tests, built here without the export: the members' JSON
// from the records, the tar and gzip by Python's tarfile (GNU format, so long names travel as
// "././@LongLink"), and members no export writes (links, hostile names, a gzip bomb).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/backup_archive.hpp"
#include "backup/restore_archive.hpp"
#include "backup/spool.hpp"
#include "db/models/bank_account.hpp"
#include "db/models/company.hpp"
#include "db/models/contractor.hpp"
#include "whitelist/store.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::test {

// Every table's rows, sorted within each table, for "nothing changed".
std::string dump_tables(const db::Pool& pool);

struct Member {
    std::string name;
    std::string data;
    std::string kind = "file";  // file, symlink, hardlink, dir
    std::string target;         // of a link
};

// Writes the members as a gzip-compressed GNU tar to `out`. With `bomb_bytes`, one more member
// "invoices.json" declaring that size follows, its zeros in repeated gzip members.
void write_archive(const std::filesystem::path& out, const std::vector<Member>& members,
                   std::uint64_t bomb_bytes = 0);

// The records of one member of an archive as the restore counts them against its limit: the
// objects of its elements (an object member's own braces are no element); none for the
// manifest and the company, which are no arrays of records.
std::uint64_t member_records(std::string_view name, std::string_view text);

// A stage that skips every attachment member.
struct NoAttachments final : backup::AttachmentStage {
    bool begin(std::string_view) override { return false; }
    void write(std::string_view) override {}
    void end() override {}
};

// A company's archive as records, turned into members on `members()`.
struct ArchiveData {
    backup::BackupManifest manifest;
    db::models::CompanyConfig company;
    std::vector<db::models::Contractor> contractors;
    std::vector<db::models::BankAccount> bank_accounts;
    std::vector<backup::InvoiceExport> invoices;
    backup::InvoiceLinkExport links;
    nlohmann::json products = nlohmann::json::array();
    nlohmann::json templates = nlohmann::json::array();
    nlohmann::json recurring = nlohmann::json::array();
    std::vector<backup::UpoDataExport> upo_data;
    std::vector<backup::UpoRow> upo;  // "upo.json", the legacy receipts
    backup::SyncStateExport sync_state;
    whitelist::store::JournalExport journal;
    std::vector<Member> extra;  // after the JSON members: attachments and the like

    // "Archiwum Sp. z o.o.", NIP 5260250274, one own and one shared contractor (ids 7001 and
    // 7002), one bank account (id 7101), environment "test".
    static ArchiveData sample();
    // An issued invoice of contractor 7001 with one line and its VAT row (ids from `id`).
    static backup::InvoiceExport invoice(std::int64_t id, std::string number,
                                         records::KsefStatus status = records::KsefStatus::draft);

    [[nodiscard]] std::vector<Member> members() const;
    void write(const std::filesystem::path& out) const { write_archive(out, members()); }
};

// An invoice of `ArchiveData::invoice` with `lines` lines ("Pozycja 0", …, ids from 1,000,000 × `id`).
backup::InvoiceExport invoice_of_lines(std::int64_t id, int lines);
// The most lines such an invoice may have within what one record of an archive may hold.
int lines_at_the_limit();

// A member read as it arrives (`backup::ArrayMember`), made from a spool in `dir` and `args`,
// fed `text` in chunks of `chunk` bytes.
template <class StreamedMember, class... Args>
std::unique_ptr<StreamedMember> read_in_chunks(const std::filesystem::path& dir, std::string_view text,
                                               std::size_t chunk, Args&&... args) {
    auto spool = backup::Spool::open(dir);
    if (!spool) throw std::runtime_error(spool.error());
    auto member = std::make_unique<StreamedMember>(std::move(*spool), std::forward<Args>(args)...);
    member->begin();
    for (std::size_t at = 0; at < text.size(); at += chunk) member->write(text.substr(at, chunk));
    member->end();
    return member;
}

}  // namespace fakton::test
