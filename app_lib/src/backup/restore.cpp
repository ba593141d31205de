#include "backup/restore.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include "app_state/app_state.hpp"
#include "backup/array_member.hpp"
#include "backup/backup.hpp"
#include "commands/companies.hpp"
#include "commands/files.hpp"
#include "backup/interrupted.hpp"
#include "backup/restore_checks.hpp"
#include "backup/restore_contractors.hpp"
#include "backup/restore_invoices.hpp"
#include "backup/restore_loose.hpp"
#include "backup/restore_upo.hpp"
#include "backup/record_member.hpp"
#include "backup/restore_files.hpp"
#include "commands/restore_rows.hpp"
#include "backup/restore_tables.hpp"
#include "backup/value_cut.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "records/json_record.hpp"
#include "util/log.hpp"
#include "whitelist/store.hpp"

namespace fakton::backup {

namespace {

namespace m = db::models;
constexpr std::string_view kLogTarget = "app_lib::commands::backup";
constexpr std::uint64_t kAttachmentStep = 10;
// The element text whose records all members together keep parsed.
constexpr std::size_t kKeepBytes = std::size_t{1} << 20;

constexpr auto progress = emit_import_progress;

// A member held as text (the manifest, the company): "{missing}" when absent, "{invalid}:
// {fault}" when it is no such record, holds more values than one record may (each takes
// several hundred bytes once read, so they are counted before) or a text larger than its
// field may.
template <class T>
util::Result<T> parse_required(const ArchiveMembers& members, std::string_view name, std::string_view missing,
                               std::string_view invalid) {
    const auto& text = members.member(name);
    if (!text) return std::unexpected(std::string(missing));
    const std::size_t values = count_json_values(*text);
    if (values > kMaxRecordValues) return std::unexpected(fmt::format("{}: {}", invalid, record_too_large(1, 1)));
    if (auto sizes = check_text_sizes(*text); !sizes)
        return std::unexpected(fmt::format("{}: {}", invalid, sizes.error()));
    // Every value but the first follows a comma or an opening bracket: the nodes are made room for once.
    auto parsed = records::read_json_text<T>(*text, text->size() + 1, values + 1);
    if (!parsed) return std::unexpected(fmt::format("{}: {}", invalid, parsed.error()));
    return parsed;
}

// A streamed member: "{missing}" when it is required and absent; its first fault otherwise.
util::Result<void> streamed_ok(const StreamedMember& member, std::string_view missing = {}) {
    if (!missing.empty() && !member.seen()) return std::unexpected(std::string(missing));
    if (const auto& failed = member.parse_error()) return std::unexpected(*failed);
    return {};
}

// The members read as they arrive, each kept until the transaction writes its records.
struct Streamed {
    ArchiveContractors& contractors;
    ArchiveBankAccounts& bank_accounts;
    ArchiveInvoices& invoices;
    ArchiveLinks& links;
    ArchiveLoose& products;
    ArchiveLoose& templates;
    ArchiveLoose& recurring;
    ArchiveUpoData& upo_data;
    ArchiveUpoRows& upo_rows;
    ArchiveSyncState& sync_state;
    ArchiveJournal& journal;

    [[nodiscard]] MemberStreams streams() const {
        return {.contractors = &contractors,
                .bank_accounts = &bank_accounts,
                .invoices = &invoices,
                .invoice_links = &links,
                .products = &products,
                .templates = &templates,
                .recurring = &recurring,
                .upo_data = &upo_data,
                .upo = &upo_rows,
                .sync_state = &sync_state,
                .whitelist = &journal};
    }
    // In the order of the checks.
    [[nodiscard]] std::array<const StreamedMember*, 11> all() const {
        return {&contractors, &bank_accounts, &invoices, &links,      &products,  &templates,
                &recurring,   &upo_data,      &upo_rows, &sync_state, &journal};
    }
};

struct Checked {
    RestoreData data;
    commands::RestoreWarnings reading;
};

util::Result<Checked> check(const ArchiveMembers& members, const Streamed& streamed, core_events::EventSink& sink) {
    Checked out;
    RestoreData& d = out.data;
    auto manifest = parse_required<BackupManifest>(members, kManifestMember, "Brak manifest.json w archiwum",
                                                   "Nieprawidłowy manifest");
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    if (manifest->format_version != kFormatVersion)
        return std::unexpected(fmt::format("Nieobsługiwana wersja formatu: {}. Wymagana: {}",
                                           manifest->format_version, kFormatVersion));
    d.manifest = std::move(*manifest);
    progress(sink, "validating", 1, 1);

    auto company = parse_required<m::CompanyConfig>(members, kCompanyMember, "Brak company.json w archiwum",
                                                    "Nieprawidłowe dane firmy");
    if (!company) return std::unexpected(std::move(company.error()));
    d.company = std::move(*company);

    // The rest in the order of the archive's members.
    const std::array<std::pair<const StreamedMember*, std::string_view>, 11> checks{{
        {&streamed.contractors, "Brak contractors.json w archiwum"},
        {&streamed.bank_accounts, "Brak bank_accounts.json w archiwum"},
        {&streamed.invoices, "Brak invoices.json w archiwum"},
        {&streamed.links, {}},
        {&streamed.products, {}},
        {&streamed.templates, {}},
        {&streamed.recurring, {}},
        {&streamed.upo_data, {}},
        {&streamed.upo_rows, {}},
        {&streamed.sync_state, {}},
        {&streamed.journal, {}},
    }};
    for (const auto& [member, missing] : checks)
        if (auto ok = streamed_ok(*member, missing); !ok) return std::unexpected(std::move(ok.error()));
    out.reading = streamed.contractors.take_warnings();
    d.contractors = &streamed.contractors;
    d.bank_accounts = &streamed.bank_accounts;
    d.invoices = &streamed.invoices;
    d.links = &streamed.links;
    d.products = &streamed.products;
    d.templates = &streamed.templates;
    d.recurring = &streamed.recurring;
    d.upo_data = &streamed.upo_data;
    d.upo_rows = &streamed.upo_rows;
    d.sync_state = &streamed.sync_state;
    d.journal = &streamed.journal;
    if (auto values = check_restored_values(d); !values) return std::unexpected(std::move(values.error()));
    return out;
}

// The journal's rows that pass its rules and are not there yet, added to the company; the
// number skipped as damaged.
util::Result<std::size_t> restore_journal(db::Connection& conn, std::int64_t company_id, ArchiveJournal& journal) {
    std::size_t skipped = 0;
    const auto row = [&](const auto& r) -> util::Result<void> {
        auto added = whitelist::store::restore_journal_row(conn, company_id, r);
        if (!added) return std::unexpected(std::move(added.error()));
        if (!*added) ++skipped;
        return {};
    };
    if (auto done = journal.first().each(row); !done) return std::unexpected(std::move(done.error()));
    if (auto done = journal.second().each(row); !done) return std::unexpected(std::move(done.error()));
    return skipped;
}

// A company made from the archive's record, inside the restore's transaction, and made the
// active one of the database; the process's slot follows after the commit.
util::Result<std::int64_t> create_company(db::Connection& conn, const m::CompanyConfig& c) {
    const auto context = commands::sanitize_imported_auth_context_idwew(c);
    std::int64_t id = 0;
    auto inserted =
        commands::RestoreStatement{
            "INSERT INTO company_config (company_name, nip, regon, krs, street, building_number, apartment_number, "
            "postal_code, city, country_code, address_line1, address_line2, email, phone, invoice_number_pattern, "
            "download_filename_pattern, correction_number_pattern, next_correction_sequence, last_correction_period, "
            "auth_context_idwew) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            company_values(c, commands::value_of(context.idwew))}
            .execute(conn);
    if (!inserted) return std::unexpected(fmt::format("Nie udało się utworzyć firmy: {}", inserted.error()));
    id = conn.db().getLastInsertRowid();
    if (auto stored = db::store_active_company_id(conn, id); !stored)
        return std::unexpected(fmt::format("Nie udało się aktywować firmy: {}", stored.error()));
    return id;
}

// The archive of another taxpayer never replaces the active company's data.
util::Result<void> same_taxpayer(db::Connection& conn, std::int64_t company_id, const m::CompanyConfig& archived) {
    auto other = commands::other_taxpayer(conn, company_id, archived.nip);
    if (!other) return std::unexpected(fmt::format("Błąd aktualizacji firmy: {}", other.error()));
    const auto& found = *other;
    if (!found) return {};
    return std::unexpected(fmt::format(
        "Kopia pochodzi z firmy o NIP {}, a aktywna firma ma NIP {}, więc aplikacja jej nie przywróciła. Wybierz "
        "firmę o NIP {} (albo dodaj ją w ustawieniach) i przywróć kopię jeszcze raz.",
        found->file_nip, found->company_nip, found->file_nip));
}

// What the archive never carries and the target company lacks: the user sets it again.
util::Result<std::optional<std::string>> not_carried(const db::Pool& pool, std::int64_t company_id) {
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto st = (*conn)->prepare(
            "SELECT NOT EXISTS (SELECT 1 FROM smtp_config WHERE company_id = ?1 AND host <> ''), "
            "(SELECT ifnull(ksef_token_encrypted, '') = '' FROM company_config WHERE id = ?1)");
        st->bind(1, company_id);
        if (!st->executeStep()) return std::nullopt;
        const bool smtp = st->getColumn(0).getInt() != 0;
        const bool token = st->getColumn(1).getInt() != 0;
        if (!smtp && !token) return std::nullopt;
        const std::string what = smtp && token ? "ustawień poczty (SMTP) ani tokenu KSeF"
                                 : smtp        ? "ustawień poczty (SMTP)"
                                               : "tokenu KSeF";
        return fmt::format("Kopia nie zawiera {}: ustaw {} ponownie w ustawieniach firmy.", what,
                           smtp && token ? "je" : "go");
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The attachment file names of the company's rows, before the restore replaces them.
util::Result<std::vector<std::string>> company_files(db::Connection& conn, std::int64_t company_id) {
    try {
        auto st = conn.prepare("SELECT filename FROM invoice_attachments WHERE company_id = ?");
        st->bind(1, company_id);
        std::vector<std::string> out;
        while (st->executeStep()) out.push_back(st->getColumn(0).getString());
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd odczytu załączników firmy: {}", e.what()));
    }
}

// While the restore writes, its connection keeps more pages in memory than the pool's
// connections do: the indexes of a large company then stay in the cache instead of going out
// to the write-ahead log and back for every invoice. The transaction stays all or nothing;
// the pool's size comes back when the restore ends, committed or not.
class WriteCache {
public:
    explicit WriteCache(db::Connection& conn) : conn_(conn) {
        try {
            previous_ = conn_.db().execAndGet("PRAGMA cache_size").getInt64();
            conn_.db().exec(fmt::format("PRAGMA cache_size = {}", kWriteCacheKib));
        } catch (const std::exception& e) {
            previous_.reset();
            util::log::get(kLogTarget)->warn("Import kopii: nie powiększono pamięci podręcznej bazy: {}", e.what());
        }
    }
    ~WriteCache() {
        if (!previous_) return;
        try {
            conn_.db().exec(fmt::format("PRAGMA cache_size = {}", *previous_));
        } catch (const std::exception& e) {
            util::log::get(kLogTarget)->warn("Import kopii: nie przywrócono pamięci podręcznej bazy: {}", e.what());
        }
    }
    WriteCache(const WriteCache&) = delete;
    WriteCache& operator=(const WriteCache&) = delete;

private:
    static constexpr std::int64_t kWriteCacheKib = -32768;  // negative: KiB, so 32 MiB
    db::Connection& conn_;
    std::optional<std::int64_t> previous_;
};

// The first names as the reading kept them, and how many there were.
std::string not_regular_warning(const ArchiveMembers& members) {
    const auto& names = members.not_regular;
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) list += fmt::format("{}\"{}\"", i > 0 ? ", " : "", names[i]);
    if (members.not_regular_count > names.size())
        list += fmt::format(" i jeszcze {}", members.not_regular_count - names.size());
    return fmt::format("Aplikacja pominęła wpisy kopii, które nie są zwykłymi plikami ({}): {}.",
                       members.not_regular_count, list);
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// A member's fault as the record readers word it ("syntax error: …", "invalid type: …"), after
// the member's own words ("Nieprawidłowe dane synchronizacji: "): put in Polish with its place,
// the readers' words going to the log. Any other refusal is a Polish sentence already.
std::string worded_refusal(std::string error) {
    static constexpr std::array<std::string_view, 11> kReaderWords{
        "syntax error: ",   "parse error",      "invalid type: ",   "invalid value: ",
        "invalid length ",  "missing field `",  "duplicate field `", "unknown field `",
        "unknown variant `", "trailing characters", "invalid JSON"};
    for (std::size_t at = error.find(": "); at != std::string::npos; at = error.find(": ", at + 2)) {
        const std::string_view fault = std::string_view(error).substr(at + 2);
        if (std::none_of(kReaderWords.begin(), kReaderWords.end(),
                         [&](std::string_view words) { return fault.starts_with(words); }))
            continue;
        std::string sentence = records::polish_read_failure({std::string(fault), {}});
        // Goes on after the member's words.
        if (!sentence.empty() && sentence[0] >= 'A' && sentence[0] <= 'Z')
            sentence[0] = static_cast<char>(sentence[0] - 'A' + 'a');
        util::log::get(kLogTarget)->warn("Import kopii odrzucony: {}", error);
        return error.substr(0, at + 2) + sentence;
    }
    return error;
}

// The restore itself; its refusals as the readers left them.
util::Result<commands::ImportDataReport> import_data_unworded(
    const db::Pool& pool, app_state::RwLocked<std::optional<std::int64_t>>& active_company,
    const std::filesystem::path& data_dir, const std::string& archive_path, records::KsefEnvironment environment,
    core_events::EventSink& sink, const ArchiveLimits& limits) {
    // The threads that read large records give back what they freed, as the main thread does.
    bound_freed_memory();
    progress(sink, "reading", 0, 1);
    const auto attachments_dir = [&] { return commands::files::resolve_attachments_dir_from_db(pool, data_dir); };
    // Nothing is made before the archive gives a file: a refused restore leaves the data
    // folder as it found it.
    const auto existing_dir = [&] { return commands::files::find_attachments_dir_from_db(pool, data_dir); };
    if (auto dir = existing_dir(); dir && is_folder(*dir))
        clean_interrupted_restores(pool, *dir);
    AttachmentStaging staging(existing_dir, attachments_dir);
    // Each array's records wait in a spool of their own: one for each array member, two for
    // each object member.
    constexpr int kSpools = 14;
    std::vector<Spool> spools;
    for (int n = 0; n < kSpools; ++n) {
        auto spool = Spool::open(data_dir);
        if (!spool) return std::unexpected(std::move(spool.error()));
        spools.push_back(std::move(*spool));
    }
    auto spool = [&spools] {
        Spool out = std::move(spools.back());
        spools.pop_back();
        return out;
    };
    ArchiveContractors contractors(spool());
    ArchiveBankAccounts bank_accounts(spool(), kBankAccountsMember, "Nieprawidłowe dane kont bankowych");
    ArchiveInvoices invoices(spool(), check_invoice_values);
    ArchiveLinks links(kInvoiceLinksMember, "Nieprawidłowe dane powiązań faktur", spool(), spool(),
                       &InvoiceLinkExport::advance_links, &InvoiceLinkExport::correction_links);
    ArchiveLoose products(spool(), kProductsMember, "Nieprawidłowe dane produktów");
    ArchiveLoose templates(spool(), kTemplatesMember, "Nieprawidłowe dane szablonów", "additional_subjects");
    ArchiveLoose recurring(spool(), kRecurringMember, "Nieprawidłowe dane faktur cyklicznych");
    ArchiveUpoData upo_data(spool());
    ArchiveUpoRows upo_rows(spool(), kUpoMember, "Nieprawidłowe dane UPO (legacy)");
    ArchiveSyncState sync_state(kSyncStateMember, "Nieprawidłowe dane synchronizacji", spool(), spool(),
                                &SyncStateExport::sync_state, &SyncStateExport::synced_numbers);
    ArchiveJournal journal(kWhitelistMember, "Nieprawidłowy dziennik białej listy VAT", spool(), spool(),
                           &whitelist::store::JournalExport::subjects, &whitelist::store::JournalExport::accounts);
    const Streamed streamed{contractors, bank_accounts, invoices, links,      products, templates,
                            recurring,   upo_data,      upo_rows, sync_state, journal};
    // What every member keeps parsed counts against one budget, so it does not grow with the
    // number of large members; the rest is read again from the spools. Their records count
    // against the archive's limit together.
    KeepBudget keeping(kKeepBytes);
    RecordCount records(limits.records);
    const auto share = [&](auto&... stores) { (stores.share_keeping(keeping, records), ...); };
    share(contractors, bank_accounts, invoices, links.first(), links.second(), products, templates, recurring,
          upo_data, upo_rows, sync_state.first(), sync_state.second(), journal.first(), journal.second());
    auto members = read_archive(archive_path, staging, limits, streamed.streams());
    if (!members) return std::unexpected(std::move(members.error()));
    for (const StreamedMember* member : streamed.all())
        if (const auto& failed = member->read_error()) return std::unexpected(*failed);
    auto checked = check(*members, streamed, sink);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const RestoreData& data = checked->data;

    const std::optional<std::int64_t> active = *active_company.read();
    progress(sink, "wiping", 0, 1);

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Nie udało się uzyskać połączenia: {}", conn.error()));
    auto tx = db::Transaction::exclusive(**conn);
    if (!tx) return std::unexpected(fmt::format("Nie udało się rozpocząć transakcji: {}", tx.error()));
    const WriteCache cache(**conn);

    std::int64_t company_id = 0;
    std::vector<std::string> replaced_files;
    if (active) {
        company_id = *active;
        auto files = company_files(**conn, company_id);
        if (!files) return std::unexpected(std::move(files.error()));
        replaced_files = std::move(*files);
        if (auto same = same_taxpayer(**conn, company_id, data.company); !same)
            return std::unexpected(std::move(same.error()));
    } else {
        auto created = create_company(**conn, data.company);
        if (!created) return std::unexpected(std::move(created.error()));
        company_id = *created;
    }

    // A failure from here on rolls back (the transaction's end) and takes the placed files away.
    auto inner = import_data_inner(**conn, {.company_id = company_id, .environment = environment}, data, sink, &staging);
    if (!inner) return std::unexpected(std::move(inner.error()));
    auto skipped = restore_journal(**conn, company_id, *data.journal);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    // The replaced company's files, noted before the commit so that a kill after it leaves
    // their removal to the next start.
    std::optional<ReplacedFiles> replaced;
    if (!replaced_files.empty())
        if (auto dir = existing_dir(); dir && is_folder(*dir))
            replaced.emplace(*dir, std::move(replaced_files));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(fmt::format("Nie udało się zatwierdzić transakcji: {}", committed.error()));
    staging.keep_placed();
    if (!active) *active_company.write() = company_id;

    std::vector<std::string> report = std::move(checked->reading).into_messages();
    report.insert(report.end(), std::make_move_iterator(inner->begin()), std::make_move_iterator(inner->end()));
    if (auto journal = whitelist::store::restore_warning(*skipped)) report.push_back(std::move(*journal));

    const std::uint64_t total = members->attachment_members;
    progress(sink, "attachments", 0, total);
    for (std::uint64_t i = 0; i < total; i += kAttachmentStep) progress(sink, "attachments", i, total);
    for (auto& w : staging.warnings(total)) report.push_back(std::move(w));
    if (members->not_regular_count > 0) report.push_back(not_regular_warning(*members));
    if (auto missing = not_carried(pool, company_id); !missing)
        util::log::get(kLogTarget)->warn("Import kopii: nie sprawdzono ustawień poczty i tokenu KSeF: {}", missing.error());
    else if (auto& warning = *missing)
        report.push_back(std::move(*warning));
    // Those that no restored row names any more.
    if (replaced) replaced->remove_unnamed(pool);
    util::log::get(kLogTarget)
        ->info("Import kopii: firma {}, {} faktur, {} załączników, {} ostrzeżeń", company_id, data.invoices->size(),
               staging.placed_count(), report.size());
    progress(sink, "done", 1, 1);
    return commands::ImportDataReport{.warnings = std::move(report)};
}

}  // namespace

util::Result<commands::ImportDataReport> import_data_core(
    const db::Pool& pool, app_state::RwLocked<std::optional<std::int64_t>>& active_company,
    const std::filesystem::path& data_dir, const std::string& archive_path, records::KsefEnvironment environment,
    core_events::EventSink& sink, const ArchiveLimits& limits) {
    auto report = import_data_unworded(pool, active_company, data_dir, archive_path, environment, sink, limits);
    if (!report) return std::unexpected(worded_refusal(std::move(report.error())));
    return report;
}

util::Result<commands::ImportDataReport> import_data(app_state::AppState& state, core_events::EventSink& sink,
                                                     const nlohmann::json& args) {
    auto path = records::read_ipc_arg<std::string>(args, "path", "import_data");
    if (!path) return std::unexpected(std::move(path.error()));
    util::Result<commands::ImportDataReport> report = [&] {
        // The environment cannot be switched under the restore.
        auto hold = state.db_hold();
        return import_data_core(*hold, state.active_company_id, state.data_dir(), *path, state.environment.get(),
                                sink);
    }();
    if (!report) return report;
    state.access_token.set(std::nullopt);
    state.refresh_token.set(std::nullopt);
    if (const auto company = state.active_company_id.get()) state.clear_inactive_session(*company);
    util::log::get(kLogTarget)
        ->info("Import kopii: wyczyszczono sesje KSeF — następna operacja uwierzytelni się ponownie");
    return report;
}

}  // namespace fakton::backup
