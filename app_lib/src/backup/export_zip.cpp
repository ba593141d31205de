/*
 * Packs chosen invoices of one company into a ZIP as generated PDFs, stored XML and attachment
 * files, and answers the window commands around that export. `export_to_zip` reads its arguments,
 * gets the company, environment and NIP through `with_company_nip` and hands over to
 * `export_to_zip_core`. That function filters the ids into metas first, then lets `write_archive`
 * fill a temporary file, which replaces the destination only if at least one entry was written.
 * Pro formas and invoices with unusable dates are skipped and reported by id, while a failed read
 * or write ends the whole export.
 */
#include "backup/export_zip.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <system_error>

#include "app_state/app_state.hpp"
#include "commands/files.hpp"
#include "core_events/sinks.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/invoices/numbering.hpp"
#include "backup/zip_writer.hpp"
#include "db/enums.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::backup::export_zip {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "app_lib::commands::export_zip";
// Attachments are streamed through a buffer of this size.
constexpr std::size_t kCopyBuffer = std::size_t{8} * 1024;

// Takes an errno value, so it has to be given the code before another call can overwrite it.
std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Polish for incoming and outgoing, spelled without diacritics because the word enters file names
// without passing through the sanitizer.
std::string_view direction_word(bool received) { return received ? "przychodzaca" : "wychodzaca"; }

// The stem shared by the PDF, XML and attachment names of one invoice. Only the invoice number is
// sanitized here; NIP and issue date go in as given, so the date must have passed
// `is_valid_issue_date` before. With an empty prefix, NIP 123, an issued invoice of 2024-03-05 and
// number "FV/1/2024" the result is "123-wychodzaca-2024-03-05-FV-1-2024".
std::string base_name(records::KsefEnvironment environment, std::string_view nip, bool received,
                      std::string_view issue_date, std::string_view invoice_number) {
    return fmt::format("{}{}-{}-{}-{}", commands::invoices::environment_file_prefix(environment), nip,
                       direction_word(received), issue_date, sanitize_invoice_number(invoice_number));
}

// Compares the character directly, so a byte above 0x7F, negative where char is signed, simply
// gives false; std::isdigit would need a cast first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The month "YYYY-MM" at the start of the text, or none.
std::optional<std::string> month_of(std::string_view text) {
    // Text after the seventh character is ignored, so a plain date and a timestamp both give their
    // month: "2024-03-05T10:00" becomes "2024-03".
    if (text.size() < 7) return std::nullopt;
    // Only the shape is checked, not the calendar: "2024-13" passes, "2024/03" fails at index 4.
    for (std::size_t i = 0; i < 7; ++i)
        if (i == 4 ? text[i] != '-' : !is_digit(text[i])) return std::nullopt;
    return std::string(text.substr(0, 7));
}

// For log lines: the quotes let an empty text ('') be told from NULL, which is shown as <brak>,
// Polish for "none".
std::string shown(const std::optional<std::string>& value) {
    return value ? fmt::format("'{}'", *value) : std::string("<brak>");
}

// Reads `column` of the row; the reader's failure as "{context} {id}: {cause}".
template <class Read>
auto read_column(std::string_view context, std::int64_t id, Read read) -> util::Result<decltype(read())> {
    // The read arrives as a callable so that it runs inside this try. Its exception becomes an
    // error that names the column and the invoice, instead of reaching the caller's wider catch,
    // whose message knows only the query.
    try {
        return read();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{} {}: {}", context, id, e.what()));
    }
}

// Keeps NULL apart from an empty text; getString alone gives an empty string for both.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// The archive-side name of one entry, unique in the archive and recorded.
std::string claim_name(std::string_view folder, const std::string& name, std::set<std::string, std::less<>>& used) {
    // The folder is joined before the check, so the same file name may stand in two month folders
    // without a counter.
    std::string unique = disambiguate_name(std::string(folder) + name, used);
    // Without this insert the next entry with the same name would be given the same result again.
    used.insert(unique);
    return unique;
}

// Has three outcomes: an error, a success holding no value when the column is NULL, and the text,
// which may be empty. The company is part of the condition, so an id of another company is
// reported as not existing.
util::Result<std::optional<std::string>> stored_xml(const db::Pool& pool, std::int64_t company_id, std::int64_t id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Błąd odczytu xml_content: {}", conn.error()));
    std::optional<std::string> xml;
    try {
        auto query = (*conn)->prepare("SELECT xml_content FROM invoices WHERE id = ? AND company_id = ?");
        query->bind(1, id);
        query->bind(2, company_id);
        if (!query->executeStep()) return std::unexpected(fmt::format("Faktura o id {} nie istnieje", id));
        auto read = read_column("Błąd deserializacji xml_content dla faktury", id,
                                [&] { return optional_text(query->getColumn(0)); });
        if (!read) return std::unexpected(std::move(read.error()));
        xml = std::move(*read);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd odczytu xml_content: {}", e.what()));
    }
    return xml;
}

// One file under two names: `filename` leads to the stored file on disk, `original_name` only
// shapes the name of its archive entry.
struct AttachmentRow {
    std::string filename;
    std::string original_name;
};

// Collects all rows before returning, so the connection is not held while the files are copied. An
// invoice without attachments gives an empty vector, not an error. Ordering by id fixes which of
// two attachments with the same name gets the counter.
util::Result<std::vector<AttachmentRow>> attachment_rows(const db::Pool& pool, std::int64_t company_id,
                                                         std::int64_t id) {
    const auto failed = [id](std::string_view cause) {
        return std::unexpected(fmt::format("Błąd odczytu załączników faktury {}: {}", id, cause));
    };
    auto conn = pool.acquire();
    if (!conn) return failed(conn.error());
    std::vector<AttachmentRow> rows;
    try {
        auto query = (*conn)->prepare(
            "SELECT filename, original_name FROM invoice_attachments WHERE invoice_id = ? AND company_id = ? "
            "ORDER BY id");
        query->bind(1, id);
        query->bind(2, company_id);
        while (query->executeStep()) {
            auto filename = read_column("Błąd odczytu filename załącznika faktury", id,
                                        [&] { return query->getColumn(0).getString(); });
            if (!filename) return std::unexpected(std::move(filename.error()));
            auto original = read_column("Błąd odczytu original_name załącznika faktury", id,
                                        [&] { return query->getColumn(1).getString(); });
            if (!original) return std::unexpected(std::move(original.error()));
            rows.push_back({std::move(*filename), std::move(*original)});
        }
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    return rows;
}

// The size is announced together with the name, before the first byte, so callers must know it in
// advance. The error gains the entry name here.
util::Result<void> start_entry(backup::zip::ZipWriter& writer, const std::string& name, std::int64_t size) {
    if (auto started = writer.start_entry(name, size); !started)
        return std::unexpected(fmt::format("Błąd start_file ({}): {}", name, started.error()));
    return {};
}

// The file's bytes streamed into a new entry.
util::Result<void> copy_attachment(backup::zip::ZipWriter& writer, const fs::path& path, const std::string& name,
                                   std::int64_t invoice_id) {
    // O_CLOEXEC keeps the descriptor from leaking into a program started while the copy runs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fmt::format("Nie można otworzyć załącznika {}: {}", path.string(), system_text(errno)));
    // Closes the descriptor on each of the returns below. It is set up after the check above, so
    // it never holds a negative value.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const auto copy_failed = [invoice_id](std::string_view cause) {
        return std::unexpected(fmt::format("Błąd kopiowania załącznika do ZIP (faktura {}): {}", invoice_id, cause));
    };
    struct stat info {};
    // Asks the open descriptor, not the path, so the size belongs to the very file that is read
    // below even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) return copy_failed(system_text(errno));
    // Opening a directory for reading succeeds, so the kind has to be checked separately. Pipes
    // and devices are refused too, since their reported size says nothing about the bytes they
    // would deliver.
    if (!S_ISREG(info.st_mode))
        return std::unexpected(fmt::format("Nie można otworzyć załącznika {}: {}", path.string(), system_text(EISDIR)));
    if (auto started = start_entry(writer, name, info.st_size); !started) return started;
    char buffer[kCopyBuffer];
    std::int64_t copied = 0;
    for (;;) {
        // A read may return fewer bytes than the buffer holds, so the loop runs until 0 marks the
        // end. A file of 20000 bytes typically comes as 8192, 8192 and 3616, then 0.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal arrived before any byte was read; nothing is lost and the read is repeated.
            if (errno == EINTR) continue;
            return copy_failed(system_text(errno));
        }
        if (n == 0) break;
        // Passes on just the n bytes of this read; the rest of the buffer still holds older data
        // or none.
        if (auto written = writer.write({buffer, static_cast<std::size_t>(n)}); !written)
            return copy_failed(written.error());
        copied += n;
    }
    // A file that changed size under the export would leave a broken entry.
    if (copied != info.st_size) return copy_failed("plik zmienił rozmiar w trakcie kopiowania");
    return {};
}

// The temporary archive removed; a failure only logged.
void remove_dest_file_with_log(util::AtomicFile& file) {
    // The failure is not returned, so that the error which led to the cleanup is the one the
    // caller sees.
    if (auto ec = file.discard())
        util::log::get(kLog)->warn("export_to_zip cleanup: nie udało się usunąć {}: {}", file.temp_path().string(),
                                   ec.message());
}

}  // namespace

// ---------------------------------------------------------------- names

std::string sanitize_filename_component(std::string_view text) {
    // Keeps ASCII letters, digits, "_", "-" and "."; each other character, spaces and slashes
    // included, becomes one "_". "Żółw 1.pdf" turns into "___w_1.pdf". Different inputs can
    // therefore give equal results, which `claim_name` later separates. An empty text stays empty.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // One "_" for each character: a multi-byte UTF-8 sequence is taken whole.
        std::size_t length = 1;
        // Bytes from 0xC0 up start a multi-byte sequence. A stray continuation byte (0x80 to 0xBF)
        // skips this branch and becomes a "_" of its own.
        if (c >= 0xC0) {
            // The lead byte tells the expected length: 0xC5 asks for two bytes, 0xE2 for three,
            // 0xF0 for four.
            length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            // Counts only the continuation bytes really present, so a cut sequence neither runs
            // past the end nor swallows the next character: 0xC5 followed by "a" gives "_a".
            std::size_t j = 1;
            while (j < length && i + j < text.size() && (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80) ++j;
            length = j;
        }
        const bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(text[i]) ||
                                          c == '_' || c == '-' || c == '.');
        out += keep ? static_cast<char>(c) : '_';
        i += length;
    }
    return out;
}

// Both slashes become "-" before the general step, which would turn them into "_". "FV/1/2024"
// gives "FV-1-2024", the same as a number already written with dashes, so the result does not
// identify an invoice.
std::string sanitize_invoice_number(std::string_view text) {
    std::string slashes(text);
    std::ranges::replace(slashes, '/', '-');
    std::ranges::replace(slashes, '\\', '-');
    return sanitize_filename_component(slashes);
}

// Accepts exactly ten characters shaped YYYY-MM-DD, so a timestamp fails here although `month_of`
// would take it. The calendar is not consulted: "2024-02-31" passes. What passes contains only
// digits and dashes and can go into a file name unchanged.
bool is_valid_issue_date(std::string_view text) {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < 10; ++i)
        if (i == 4 || i == 7 ? text[i] != '-' : !is_digit(text[i])) return false;
    return true;
}

std::string build_pdf_filename(records::KsefEnvironment environment, std::string_view nip, bool received,
                               std::string_view issue_date, std::string_view invoice_number) {
    return base_name(environment, nip, received, issue_date, invoice_number) + ".pdf";
}

std::string build_xml_filename(records::KsefEnvironment environment, std::string_view nip, bool received,
                               std::string_view issue_date, std::string_view invoice_number) {
    return base_name(environment, nip, received, issue_date, invoice_number) + ".xml";
}

// The original name is sanitized as a whole and its dots survive, so the extension stays: "skan
// 1.pdf" ends the name as "-skan_1.pdf".
std::string build_attachment_filename(records::KsefEnvironment environment, std::string_view nip, bool received,
                                      std::string_view issue_date, std::string_view invoice_number,
                                      std::string_view original_name) {
    return base_name(environment, nip, received, issue_date, invoice_number) + "-" +
           sanitize_filename_component(original_name);
}

// Only finds a free name; recording it is left to the caller, as `claim_name` does. If "a.pdf" is
// taken the result is "a-1.pdf", and "a-2.pdf" if that is taken as well.
std::string disambiguate_name(std::string_view candidate, const std::set<std::string, std::less<>>& used) {
    if (!used.contains(candidate)) return std::string(candidate);
    // The counter goes before the last dot so that the extension survives. A name without a dot,
    // or with its only dot in front, gets the counter at its end: ".abc" becomes ".abc-1".
    const auto dot = candidate.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0;
    // Ends because the set is finite, so some counter gives a name it does not hold.
    for (std::uint64_t counter = 1;; ++counter) {
        std::string name = has_extension
                               ? fmt::format("{}-{}.{}", candidate.substr(0, dot), counter, candidate.substr(dot + 1))
                               : fmt::format("{}-{}", candidate, counter);
        if (!used.contains(name)) return name;
    }
}

// `today` is inserted as given; with an empty prefix, NIP 123 and "2024-03-05" the name is
// "123-eksport-2024-03-05.zip".
std::string zip_archive_name(records::KsefEnvironment environment, std::string_view nip, std::string_view today) {
    return fmt::format("{}{}-eksport-{}.zip", commands::invoices::environment_file_prefix(environment), nip, today);
}

// ---------------------------------------------------------------- export

util::Result<MetaSelection> fetch_and_filter_metas(const db::Pool& pool, std::int64_t company_id,
                                                   std::span<const std::int64_t> invoice_ids) {
    // The setting that decides which date assigns an invoice to a month is read once, so one rule
    // applies to all ids of this export.
    auto mode = db::read_invoice_month_date(pool);
    if (!mode) return std::unexpected(std::move(mode.error()));
    // The date expression is SQL text and cannot be a bound parameter, hence the formatting; the
    // id stays bound. The reads below address columns by position, from 0 for direction to 6 for
    // document_kind, so a change in this list must be carried over to them.
    const std::string sql = fmt::format(
        "SELECT direction, issue_date, {} AS month_assignment_date, invoice_number, company_id, ksef_number, "
        "document_kind FROM invoices WHERE id = ?",
        db::date_expr(*mode, ""));
    auto logger = util::log::get(kLog);
    MetaSelection selection;
    for (const std::int64_t id : invoice_ids) {
        const auto query_failed = [id](std::string_view cause) {
            return std::unexpected(fmt::format("Błąd odczytu faktury {}: {}", id, cause));
        };
        // A connection is taken for one id at a time and let go at the end of that pass.
        auto conn = pool.acquire();
        if (!conn) return query_failed(conn.error());
        try {
            auto query = (*conn)->prepare(sql);
            query->bind(1, id);
            // An id without a row fails the export; skipping is kept for rows that exist but
            // cannot be exported.
            if (!query->executeStep()) return std::unexpected(fmt::format("Faktura {} nie istnieje", id));
            auto owner =
                read_column("Błąd odczytu company_id faktury", id, [&] { return query->getColumn(4).getInt64(); });
            if (!owner) return std::unexpected(std::move(owner.error()));
            // The query does not filter by company, so that an invoice of another company can be
            // told from a missing one. Either way the export stops.
            if (*owner != company_id)
                return std::unexpected(fmt::format("Faktura {} nie należy do aktywnej firmy", id));
            auto kind =
                read_column("Błąd odczytu document_kind faktury", id, [&] { return query->getColumn(6).getString(); });
            if (!kind) return std::unexpected(std::move(kind.error()));
            // Tested before the dates, so a pro forma with a bad date is still logged as a pro
            // forma.
            if (*kind == "proforma") {
                logger->warn("export_to_zip: pominięto pro-formę id={} — nie jest dokumentem księgowym", id);
                selection.skipped.push_back(id);
                continue;
            }
            auto issue =
                read_column("Błąd odczytu issue_date faktury", id, [&] { return optional_text(query->getColumn(1)); });
            if (!issue) return std::unexpected(std::move(issue.error()));
            // An alias into the result, not a copy: the text is moved out only when the meta is
            // built, so the log line below can still show it.
            std::optional<std::string>& issue_date = *issue;
            // A bad date costs only this invoice: its id goes to the skipped list and the loop
            // goes on. The names built later rely on this check.
            if (!issue_date || !is_valid_issue_date(*issue_date)) {
                logger->warn("export_to_zip: pominięto fakturę id={} — niepoprawna data wystawienia: {}", id,
                             shown(*issue));
                selection.skipped.push_back(id);
                continue;
            }
            auto month_date = read_column("Błąd odczytu daty przypisania faktury", id,
                                          [&] { return optional_text(query->getColumn(2)); });
            if (!month_date) return std::unexpected(std::move(month_date.error()));
            std::optional<std::string>& assigned = *month_date;
            // Only the leading month has to be readable, because `write_archive` uses just the
            // first seven characters of this date.
            if (!assigned || !month_of(*assigned)) {
                logger->warn(
                    "export_to_zip: pominięto fakturę id={} — z daty przypisania do miesiąca nie da się odczytać "
                    "miesiąca: {}",
                    id, shown(*month_date));
                selection.skipped.push_back(id);
                continue;
            }
            auto direction =
                read_column("Błąd odczytu direction faktury", id, [&] { return query->getColumn(0).getString(); });
            if (!direction) return std::unexpected(std::move(direction.error()));
            // Must come before the meta is built: `received` is a plain comparison there, so an
            // unknown direction would pass as issued.
            if (*direction != "received" && *direction != "issued")
                return std::unexpected(fmt::format(
                    "Błąd parsowania direction faktury {}: Nieznany kierunek: '{}'. Dozwolone: issued, received", id,
                    *direction));
            auto number =
                read_column("Błąd odczytu invoice_number faktury", id, [&] { return query->getColumn(3).getString(); });
            if (!number) return std::unexpected(std::move(number.error()));
            // May be NULL; `write_archive` then does not look for stored XML at all.
            auto ksef =
                read_column("Błąd odczytu ksef_number faktury", id, [&] { return optional_text(query->getColumn(5)); });
            if (!ksef) return std::unexpected(std::move(ksef.error()));
            selection.metas.push_back({.issue_date = std::move(*issue_date),
                                       .month_assignment_date = std::move(*assigned),
                                       .invoice_number = std::move(*number),
                                       .ksef_number = std::move(*ksef),
                                       .invoice_id = id,
                                       .received = *direction == "received"});
        } catch (const std::exception& e) {
            return query_failed(e.what());
        }
    }
    return selection;
}

// Writes the entries invoice by invoice, in the order of `metas`, and closes the archive. Any
// failure returns at once and leaves an incomplete archive behind, which the caller must discard.
// With no metas it closes an empty archive and returns zero counts.
util::Result<ArchiveCounts> write_archive(backup::zip::ZipWriter& writer, const db::Pool& pool, std::int64_t company_id,
                                          records::KsefEnvironment environment, std::string_view company_nip,
                                          const fs::path& data_dir, std::span<const InvoiceMeta> metas,
                                          const std::set<ExportFormat>& formats, const ZipProgress& progress) {
    std::set<std::string> months;
    bool month_differs = false;
    for (const auto& meta : metas) {
        // Seven characters are certain to be there, since the filter dropped rows whose month
        // could not be read.
        const std::string month = meta.month_assignment_date.substr(0, 7);
        months.insert(month);
        month_differs = month_differs || month != meta.issue_date.substr(0, 7);
    }
    // Month folders apply to the whole archive or not at all. Two invoices issued in and assigned
    // to 2024-03 lie flat; if one issued on 2024-03-31 is assigned to 2024-04, all entries go into
    // folders, as its file name alone would suggest the wrong month.
    const bool folders = months.size() > 1 || month_differs;

    // Resolved once before the first entry, and only when attachments were chosen, so a problem
    // with the directory cannot stop an export of PDFs or XML alone.
    std::optional<fs::path> attachments_dir;
    if (formats.contains(ExportFormat::attachments)) {
        auto dir = commands::files::resolve_attachments_dir_from_db(pool, data_dir);
        if (!dir) return std::unexpected(std::move(dir.error()));
        attachments_dir = std::move(*dir);
    }

    // Lives across all invoices and formats, because entry names must be unique in the whole
    // archive.
    std::set<std::string, std::less<>> used;
    ArchiveCounts counts;
    std::uint64_t done = 0;
    // Reports zero first, so that a listener learns the total before the first invoice is
    // finished.
    if (progress) progress(0, metas.size());
    for (const auto& meta : metas) {
        const std::string folder = folders ? meta.month_assignment_date.substr(0, 7) + "/" : std::string();
        bool written = false;
        if (formats.contains(ExportFormat::pdf)) {
            // The PDF is generated for this export and held in memory whole, which gives the size
            // that the entry needs up front.
            auto pdf = commands::invoices::generate_invoice_pdf_core(pool, data_dir, company_id, meta.invoice_id,
                                                                     invoice_pdf::PdfLanguage::pl);
            if (!pdf) return std::unexpected(std::move(pdf.error()));
            const std::string name = claim_name(
                folder,
                build_pdf_filename(environment, company_nip, meta.received, meta.issue_date, meta.invoice_number),
                used);
            if (auto started = start_entry(writer, name, static_cast<std::int64_t>(pdf->size())); !started)
                return std::unexpected(std::move(started.error()));
            const std::string_view bytes(reinterpret_cast<const char*>(pdf->data()), pdf->size());
            if (auto put = writer.write(bytes); !put)
                return std::unexpected(
                    fmt::format("Błąd zapisu PDF do ZIP (faktura {}): {}", meta.invoice_id, put.error()));
            ++counts.pdfs;
            written = true;
        }
        if (formats.contains(ExportFormat::xml)) {
            std::optional<std::string> xml;
            if (meta.ksef_number) {
                auto stored = stored_xml(pool, company_id, meta.invoice_id);
                if (!stored) return std::unexpected(std::move(stored.error()));
                xml = std::move(*stored);
            }
            // NULL, an empty text and an invoice without a KSeF number all end here. The id is
            // reported in the summary and the other chosen formats still go ahead.
            if (!xml || xml->empty()) {
                counts.missing_xml.push_back(meta.invoice_id);
            } else {
                const std::string name = claim_name(
                    folder,
                    build_xml_filename(environment, company_nip, meta.received, meta.issue_date, meta.invoice_number),
                    used);
                if (auto started = start_entry(writer, name, static_cast<std::int64_t>(xml->size())); !started)
                    return std::unexpected(std::move(started.error()));
                if (auto put = writer.write(*xml); !put)
                    return std::unexpected(
                        fmt::format("Błąd zapisu XML do ZIP (faktura {}): {}", meta.invoice_id, put.error()));
                ++counts.xmls;
                written = true;
            }
        }
        if (formats.contains(ExportFormat::attachments)) {
            // The directory was resolved above under the same condition; the check keeps the
            // dereference below valid if the two ever drift apart.
            if (!attachments_dir)
                return std::unexpected(
                    std::string("Wewnętrzny błąd: brak katalogu załączników przy eksporcie załączników"));
            auto rows = attachment_rows(pool, company_id, meta.invoice_id);
            if (!rows) return std::unexpected(std::move(rows.error()));
            for (const auto& row : *rows) {
                // The entry is named after the original name, while the bytes come from the stored
                // `filename`. Two attachments both called "skan.pdf" become "...-skan.pdf" and
                // "...-skan-1.pdf".
                const std::string name =
                    claim_name(folder,
                               build_attachment_filename(environment, company_nip, meta.received, meta.issue_date,
                                                         meta.invoice_number, row.original_name),
                               used);
                auto path = commands::files::resolve_attachment_path(*attachments_dir, row.filename);
                if (!path) return std::unexpected(std::move(path.error()));
                if (auto copied = copy_attachment(writer, *path, name, meta.invoice_id); !copied)
                    return std::unexpected(std::move(copied.error()));
                ++counts.attachments;
                written = true;
            }
        }
        // Counts the invoice once however many entries it gave: a PDF, an XML and two attachments
        // add 1 here and 4 to the other counters. An invoice that only lacked its XML adds
        // nothing.
        if (written) ++counts.invoices;
        // Advances for invoices without any entry as well, so the last call reaches the total.
        if (progress) progress(++done, metas.size());
    }
    // Called explicitly because a failure to close the archive can be returned here, before the
    // file is put in place.
    if (auto finished = writer.finish(); !finished)
        return std::unexpected(fmt::format("Błąd zamykania archiwum: {}", finished.error()));
    return counts;
}

util::Result<ExportSummary> export_to_zip_core(const db::Pool& pool, std::int64_t company_id,
                                               records::KsefEnvironment environment, std::string_view company_nip,
                                               const fs::path& data_dir, std::span<const std::int64_t> invoice_ids,
                                               std::span<const ExportFormat> formats, const fs::path& dest_path,
                                               const ZipProgress& progress) {
    // Refused before the database is read or a file is created. An empty list of ids is not
    // refused here; it ends below with no entries written.
    if (formats.empty()) return std::unexpected(std::string("Nie wybrano żadnego formatu"));
    // Drops repeated ids but keeps the order of first appearance, which a set would lose: 5, 3, 5
    // becomes 5, 3. Otherwise the second 5 would be exported again under names with counters.
    std::vector<std::int64_t> ids;
    for (const std::int64_t id : invoice_ids)
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    const std::set<ExportFormat> chosen(formats.begin(), formats.end());

    // Runs before the temporary file is created, so a refused invoice leaves nothing to clean up.
    auto selection = fetch_and_filter_metas(pool, company_id, ids);
    if (!selection) return std::unexpected(std::move(selection.error()));
    const auto& skipped = selection->skipped;
    auto logger = util::log::get(kLog);

    // The archive grows in a sibling that replaces the destination only once it is complete.
    auto file = util::AtomicFile::create(dest_path, false);
    if (!file) return std::unexpected(fmt::format("Nie można utworzyć pliku docelowego: {}", file.error().message()));
    // The writer works on the descriptor held by `file`, so `file` has to outlive it; the order of
    // declaration here ensures that on each return.
    auto opened = backup::zip::ZipWriter::open(file->fd());
    if (!opened) {
        remove_dest_file_with_log(*file);
        return std::unexpected(fmt::format("Nie można utworzyć pliku docelowego: {}", opened.error()));
    }
    // Freeing an unfinished writer still writes its buffer and directory: that happens before the
    // descriptor is closed, or the bytes would go to whatever file reused its number.
    std::optional<backup::zip::ZipWriter> writer(std::move(*opened));
    // The order matters: the writer goes first, while the descriptor is still open, and only then
    // the file.
    const auto discard = [&] {
        writer.reset();
        remove_dest_file_with_log(*file);
    };
    auto counts =
        write_archive(*writer, pool, company_id, environment, company_nip, data_dir, selection->metas, chosen, progress);
    if (!counts) {
        // The error that is returned has no place for the skipped ids, so they are logged here.
        if (!skipped.empty())
            logger->warn("export_to_zip: hard error po pominięciu {} faktur: [{}] (powody wyżej w logu)",
                         skipped.size(), fmt::join(skipped, ", "));
        discard();
        return std::unexpected(std::move(counts.error()));
    }
    // Frees the writer before the file is either removed or committed, so nothing more can be
    // written to it afterwards.
    writer.reset();
    // An archive without entries is not delivered: the temporary file is removed and the
    // destination stays as it was. This also happens when only XML was chosen and no invoice has
    // one. The message mentions skipped invoices if there were some.
    if (counts->pdfs + counts->xmls + counts->attachments == 0) {
        remove_dest_file_with_log(*file);
        if (skipped.empty()) return std::unexpected(std::string("Brak danych do eksportu"));
        logger->warn("export_to_zip: 'Brak danych' po pominięciu {} faktur: [{}] (powody wyżej w logu)", skipped.size(),
                     fmt::join(skipped, ", "));
        return std::unexpected(
            fmt::format("Brak danych do eksportu — pominięto {} faktur (szczegóły w logu aplikacji)", skipped.size()));
    }
    if (auto committed = file->commit(); !committed)
        return std::unexpected(fmt::format("Nie można zapisać pliku docelowego: {}", committed.error().message()));
    return ExportSummary{.pdfs_written = counts->pdfs,
                         .xmls_written = counts->xmls,
                         .attachments_written = counts->attachments,
                         .invoices_processed = counts->invoices,
                         .skipped_invoice_ids = skipped,
                         .missing_xml_invoice_ids = std::move(counts->missing_xml)};
}

// ---------------------------------------------------------------- counting

util::Result<std::int64_t> count_invoices_with_attachments_core(const db::Pool& pool, std::int64_t company_id,
                                                                std::span<const std::int64_t> invoice_ids) {
    // Answers without taking a connection.
    if (invoice_ids.empty()) return 0;
    const auto failed = [](std::string_view cause) {
        return std::unexpected(fmt::format("Błąd liczenia faktur z załącznikami: {}", cause));
    };
    auto conn = pool.acquire();
    if (!conn) return failed(conn.error());
    try {
        // Counts invoices, not attachments, hence DISTINCT. The ids travel as one JSON array in a
        // single parameter, so their number does not run into SQLite's limit on bound variables.
        // For ids 7, 7 and 9, with three attachments on 7 and none on 9, the result is 1.
        auto query = (*conn)->prepare(
            "SELECT COUNT(DISTINCT invoice_id) FROM invoice_attachments WHERE company_id = ? AND invoice_id IN "
            "(SELECT value FROM json_each(?))");
        query->bind(1, company_id);
        // Integers joined by commas form a valid JSON array, such as [7,9], without any escaping.
        query->bind(2, fmt::format("[{}]", fmt::join(invoice_ids, ",")));
        if (!query->executeStep()) return 0;
        return query->getColumn(0).getInt64();
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

// ---------------------------------------------------------------- window commands

namespace {

// The local date padded with zeros, such as "2024-03-05", so that archive names sort by day.
std::string today_text() {
    const auto today = commands::invoices::today_local();
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                       static_cast<unsigned>(today.day()));
}

// Loads the company through the shared reader and keeps only its NIP; the other half of the pair
// is dropped.
util::Result<std::string> company_nip(const db::Pool& pool, std::int64_t company_id) {
    auto company = commands::invoices::fetch_company_and_bank_core(pool, company_id, std::nullopt);
    if (!company) return std::unexpected(std::move(company.error()));
    return std::move(company->first.nip);
}

// The active company, the environment the program works in and the company's NIP, read in
// that order under the shared hold on the pool, which `body` keeps until it returns: an
// environment switch waits for it.
template <class Body>
util::Result<nlohmann::ordered_json> with_company_nip(const app_state::AppState& state, Body body) {
    // Without an active company the command ends before the pool is held.
    auto company = state.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    auto hold = state.db_hold();
    const records::KsefEnvironment environment = state.environment.get();
    auto nip = company_nip(*hold, *company);
    if (!nip) return std::unexpected(std::move(nip.error()));
    // `body` receives references to locals of this function, so it must not keep them beyond its
    // own return.
    return body(*hold, *company, environment, *nip);
}

}  // namespace

util::Result<nlohmann::ordered_json> count_invoices_with_attachments(const app_state::AppState& state,
                                                                     const nlohmann::json& args) {
    const auto ids =
        *records::read_ipc_arg<std::vector<std::int64_t>>(args, "invoiceIds", "count_invoices_with_attachments");
    // An empty selection counts as 0 even when no company is active, because this return comes
    // before that check.
    if (ids.empty()) return 0;
    auto company = state.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    // Held until the count has been read, as the connection comes from the held pool.
    auto hold = state.db_hold();
    auto count = count_invoices_with_attachments_core(*hold, *company, ids);
    if (!count) return std::unexpected(std::move(count.error()));
    return *count;
}

// Only proposes a name; no file is created or looked for.
util::Result<nlohmann::ordered_json> default_zip_archive_name(const app_state::AppState& state) {
    return with_company_nip(state,
                            [](const db::Pool&, std::int64_t, records::KsefEnvironment environment,
                               const std::string& nip) -> util::Result<nlohmann::ordered_json> {
                                return zip_archive_name(environment, nip, today_text());
                            });
}

util::Result<nlohmann::ordered_json> export_to_zip(const app_state::AppState& state, core_events::EventSink& sink,
                                                   const nlohmann::json& args) {
    constexpr std::string_view command = "export_to_zip";
    const auto ids = *records::read_ipc_arg<std::vector<std::int64_t>>(args, "invoiceIds", command);
    const auto formats = *records::read_ipc_arg<std::vector<ExportFormat>>(args, "formats", command);
    const auto dest = *records::read_ipc_arg<std::string>(args, "destPath", command);
    // The count the page shows moves with the invoices, about ten times a second at most.
    auto shown = std::chrono::steady_clock::time_point{};
    // Captures by reference, which holds because the export calls it only while this function is
    // still running.
    const ZipProgress progress = [&](std::uint64_t done, std::uint64_t total) {
        const auto now = std::chrono::steady_clock::now();
        // The first and last calls pass regardless of time, so the page sees both 0 and the full
        // total. With 10 ms per invoice, about one call in ten is sent in between.
        if (done != 0 && done != total && now - shown < std::chrono::milliseconds(100)) return;
        shown = now;
        sink.emit(records::Event::ExportZipProgress, nlohmann::json{{"done", done}, {"total", total}});
    };
    return with_company_nip(state,
                            [&](const db::Pool& pool, std::int64_t company, records::KsefEnvironment environment,
                                const std::string& nip) -> util::Result<nlohmann::ordered_json> {
                                // The whole export, file copying and the final commit included,
                                // runs inside the hold that `with_company_nip` keeps.
                                auto summary = export_to_zip_core(pool, company, environment, nip, state.data_dir(),
                                                                  ids, formats, dest, progress);
                                if (!summary) return std::unexpected(std::move(summary.error()));
                                return records::to_ordered_json(*summary);
                            });
}

const records::RecordSpec<ExportSummary>& ExportSummary::json_spec() {
    using records::field;
    using S = ExportSummary;
    // Built once, on the first call, and shared afterwards, so the returned reference stays valid.
    // The strings are the JSON keys: renaming a member does not change its key, and a new member
    // is missing from the output until it is listed here.
    static const auto spec = records::record_spec<S>(
        "ExportSummary", field("pdfs_written", &S::pdfs_written), field("xmls_written", &S::xmls_written),
        field("attachments_written", &S::attachments_written), field("invoices_processed", &S::invoices_processed),
        field("skipped_invoice_ids", &S::skipped_invoice_ids),
        field("missing_xml_invoice_ids", &S::missing_xml_invoice_ids));
    return spec;
}

}  // namespace fakton::backup::export_zip
