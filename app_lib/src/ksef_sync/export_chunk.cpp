#include "ksef_sync/export_chunk.hpp"

#include <algorithm>
#include <set>

#include <archive.h>
#include <archive_entry.h>
#include <SQLiteCpp/Statement.h>

#include "app_state/app_state.hpp"
#include "nbp/rates.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "crypto/base64.hpp"
#include "invoice_xml/derived.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ksef/client.hpp"
#include "ksef/upo.hpp"
#include "ksef_send/session_services.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/held_failures.hpp"
#include "ksef_sync/markers.hpp"
#include "ksef_sync/store.hpp"
#include "ksef_sync/time_text.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::ksef::sync {
namespace {

auto logger() { return log::get("app_lib::ksef::sync::export_chunk"); }

// Orders of one range when KSeF lets the export expire (status 210) before it is fetched.
constexpr int export_orders = 3;

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (n & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// What is wrong with a part's bytes against the size and hash KSeF listed for them, if anything.
std::optional<std::string> check_part(std::span<const std::uint8_t> bytes, const std::optional<std::uint64_t>& size,
                                      const std::optional<std::string>& hash) {
    if (size && *size != bytes.size()) {
        return "ma " + std::to_string(bytes.size()) + " B zamiast zapowiedzianych " + std::to_string(*size) + " B";
    }
    if (hash && crypto::sha256_base64(bytes) != *hash) return std::string("ma inny skrót SHA-256 niż zapowiedziany");
    return std::nullopt;
}

// `mark`, or KSeF's completeness mark (HWM) when that lies earlier: beyond the HWM a range may
// still gain invoices, so no marker moves past it.
std::string capped_by_hwm(const std::string& mark, const std::optional<std::string>& hwm) {
    if (!hwm) return mark;
    auto limit = parse_rfc3339(*hwm);
    auto at = parse_rfc3339(mark);
    if (!limit || !at) {
        logger()->warn("KSeF export: cannot compare mark {} with permanentStorageHwmDate {} — keeping the mark", mark,
                       *hwm);
        return mark;
    }
    if (*at <= *limit) return mark;
    return marker_text(std::chrono::floor<std::chrono::seconds>(*limit));
}

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "nieznany błąd archiwum";
}

}  // namespace

std::string log_ksef_err(std::string_view context, const KsefError& error) {
    if (error.kind == KsefError::Kind::RateLimited) return util::log_warn_and_err(context, error.to_string());
    return util::log_and_err(context, error.to_string());
}

Result<void> ensure_lease_held(AppState& state, std::string_view stage, std::int64_t company_id) {
    const auto loss = sync_lease_loss(state, company_id);
    if (!loss) return {};
    logger()->error("KSeF sync: sync lease of company {}: {} — stopping before {}", company_id, daemon::to_string(*loss), stage);
    return std::unexpected(std::string(lease_lost_message(*loss)));
}

Result<ExportStatusResponse> poll_export_status(KsefClient& client, AppState& state, std::int64_t company_id,
                                                std::string_view reference, std::string& token) {
    using namespace std::chrono;
    constexpr int attempts = 30;
    std::uint32_t errors = 0;
    bool may_renew = true;
    auto previous = state.clock().now();
    const std::string path = "/invoices/exports/" + path_segment(reference);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        state.clock().sleep_for(seconds(5), std::stop_token{});
        const auto now = state.clock().now();
        if (now - previous > seconds(60)) {
            logger()->warn("KSeF export status poll {}/30: {} s since the previous poll (system sleep?) — dropping {} "
                           "counted error(s) and allowing a session renewal",
                           attempt, duration_cast<seconds>(now - previous).count(), errors);
            errors = 0;
            may_renew = true;
        }
        auto reply = client.get_page<ExportStatusResponse>(
            path, token.empty() ? std::nullopt : std::optional<std::string_view>(token));
        previous = state.clock().now();
        if (reply) {
            errors = 0;
            const std::size_t parts = reply->package ? reply->package->parts.size() : 0;
            const auto code = reply->status.code;
            logger()->info("KSeF export status poll {}/30: code={}, parts={}", attempt, code, parts);
            // 210: the export expired before it was fetched; the caller orders it again.
            if (code == 200 || code == 210) return std::move(*reply);
            if (code < 300) continue;
            const std::string description = reply->status.description;
            if (KsefError::is_interruption_code(code)) {
                return std::unexpected(util::log_and_err(
                    "Eksport KSeF nie powiódł się (ref=" + std::string(reference) + "): " + std::to_string(code),
                    KsefError::interrupted(code, description,
                                           reply->status.details.value_or(std::vector<std::string>{}))
                        .to_string()));
            }
            if (code < 400) {
                return std::unexpected(util::log_and_err(
                    "Nieoczekiwany kod statusu eksportu KSeF (ref=" + std::string(reference) + "): " + std::to_string(code),
                    description));
            }
            return std::unexpected(util::log_and_err(
                "Eksport KSeF nie powiódł się (ref=" + std::string(reference) + "): " + std::to_string(code), description));
        }
        const KsefError& error = reply.error();
        if (error.kind == KsefError::Kind::RateLimited) {
            logger()->warn("KSeF export status poll {}/30 aborted, not retried: {}", attempt, error.to_string());
            return std::unexpected(error.to_string());
        }
        if (error.kind == KsefError::Kind::Http && error.status == 401 && may_renew &&
            client.environment() == state.environment.get()) {
            may_renew = false;
            if (auto held = ensure_lease_held(state, "renewing the session", company_id); !held)
                return std::unexpected(held.error());
            logger()->warn("KSeF export status poll {}/30: 401 — renewing the session and polling on", attempt);
            auto renewed = renew_session_for(state, company_id);
            previous = state.clock().now();
            if (renewed) {
                logger()->info("KSeF export status poll {}/30: session renewed", attempt);
                token = *renewed;
                continue;
            }
            const std::string& t = renewed.error();
            if (KsefError::rate_limit_retry_after(t)) {
                logger()->warn("KSeF export status poll {}/30: renewal rate limited: {}", attempt, t);
                return std::unexpected(t);
            }
            if (KsefError::is_outage_message(t)) {
                logger()->warn("KSeF export status poll {}/30: renewal failed, KSeF unreachable: {}", attempt, t);
                return std::unexpected(t);
            }
            return std::unexpected(util::log_and_err(
                "Nie udało się odnowić sesji podczas sprawdzania statusu eksportu (" + t + ")", error.to_string()));
        }
        ++errors;
        logger()->warn("KSeF export status poll {}/30 error ({} consecutive): {}", attempt, errors, error.to_string());
        if (errors >= 5) {
            return std::unexpected(util::log_and_err(
                "Nie udało się sprawdzić statusu eksportu po " + std::to_string(errors) + " kolejnych błędach",
                error.to_string()));
        }
    }
    logger()->error("KSeF export {}: no complete status after 30 polls", reference);
    return std::unexpected("Timeout oczekiwania na eksport KSeF (150s)");
}

struct PackageReader::Archive {
    archive* a = archive_read_new();
    ~Archive() { archive_read_free(a); }
};

namespace {

// The seekable reader starts from the central directory: the entries it lists are the
// archive's, whatever local headers lie between them.
Result<std::unique_ptr<PackageReader::Archive>> open_archive(std::span<const std::uint8_t> bytes) {
    auto made = std::make_unique<PackageReader::Archive>();
    archive_read_support_format_zip_seekable(made->a);
    if (archive_read_open_memory(made->a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected(util::log_and_err("Nie udało się rozpakować ZIP", archive_error(made->a)));
    return made;
}

// A name as a failure may show it: well-formed UTF-8, no control characters, cut short.
std::string shown_name(std::string_view name) { return util::excerpt_for_log(text_util::to_valid_utf8(name), 120); }

std::string mib(std::uint64_t bytes) { return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MiB"; }

}  // namespace

std::uint64_t unpacked_budget(std::size_t invoice_entries) {
    constexpr std::uint64_t per_invoice = std::uint64_t{4} << 20;
    constexpr std::uint64_t ceiling = std::uint64_t{16} << 30;
    return std::min<std::uint64_t>(ceiling, max_entry_bytes + per_invoice * invoice_entries);
}

PackageReader::PackageReader(PackageReader&&) noexcept = default;
PackageReader& PackageReader::operator=(PackageReader&&) noexcept = default;
PackageReader::~PackageReader() = default;

Result<PackageReader> PackageReader::open(std::span<const std::uint8_t> bytes,
                                          std::optional<std::uint32_t> invoice_count) {
    const std::size_t max_entries =
        std::size_t{std::min(invoice_count.value_or(max_package_invoices), max_package_invoices)} +
        extra_package_entries;
    PackageReader reader;
    reader.bytes_ = bytes;
    // An archive of no entries is its end record alone, which the seekable reader does not
    // recognise (it looks for the record after some other byte).
    static constexpr std::uint8_t end_record[] = {'P', 'K', 5, 6};
    if (bytes.size() >= 22 && std::equal(std::begin(end_record), std::end(end_record), bytes.begin())) return reader;
    auto listing = open_archive(bytes);
    if (!listing) return std::unexpected(listing.error());
    std::uint64_t declared_total = 0;
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header((*listing)->a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (index >= max_entries) {
            return std::unexpected(util::log_and_err(
                "Nie udało się rozpakować ZIP", "paczka ma więcej wpisów niż dopuszczalne " +
                                                    std::to_string(max_entries) + " (liczba faktur według KSeF: " +
                                                    std::to_string(invoice_count.value_or(max_package_invoices)) +
                                                    ")"));
        }
        if (status == ARCHIVE_FATAL && index == 0)
            return std::unexpected(util::log_and_err("Nie udało się rozpakować ZIP", archive_error((*listing)->a)));
        if (status < ARCHIVE_WARN) {
            const std::string error = archive_error((*listing)->a);
            logger()->error("Nie udało się odczytać wpisu {} z archiwum ZIP: {} — pominięto wpis", index, error);
            reader.planned_.push_back({.index = index,
                                       .file_name = "<entry " + std::to_string(index) + ">",
                                       .ksef_number = std::nullopt,
                                       .error = error,
                                       .declared = 0});
            if (status == ARCHIVE_FATAL) break;
            continue;
        }
        // The UTF-8 form when the archive gives one, else the bytes as stored; a KSeF number is
        // ASCII either way.
        const char* raw_name = archive_entry_pathname_utf8(entry);
        if (raw_name == nullptr) raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        if (raw_name == nullptr) {
            logger()->error("Nie udało się odczytać nazwy wpisu {} z archiwum ZIP — pominięto wpis", index);
            reader.planned_.push_back({.index = index,
                                       .file_name = "<entry " + std::to_string(index) + ">",
                                       .ksef_number = std::nullopt,
                                       .error = "nazwa wpisu jest nieczytelna",
                                       .declared = 0});
            continue;
        }
        if (name.size() < 4 || name.starts_with("_") || !name.ends_with(".xml") ||
            archive_entry_filetype(entry) == AE_IFDIR) {
            logger()->debug("Skipping non-invoice file in export ZIP: {}", shown_name(name));
            continue;
        }
        const std::string stem = name.substr(0, name.size() - 4);
        if (!has_ksef_number_form(stem)) {
            const std::string shown = shown_name(name);
            logger()->error("Nazwa wpisu {} w archiwum ZIP nie jest numerem KSeF ({}) — pominięto plik", index, shown);
            reader.planned_.push_back({.index = index,
                                       .file_name = shown,
                                       .ksef_number = std::nullopt,
                                       .error = "nazwa pliku nie jest numerem KSeF",
                                       .declared = 0});
            continue;
        }
        const std::uint64_t declared = archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0
                                           ? static_cast<std::uint64_t>(archive_entry_size(entry))
                                           : max_entry_bytes;
        declared_total += std::min<std::uint64_t>(declared, max_entry_bytes + 1);
        reader.planned_.push_back(
            {.index = index, .file_name = name, .ksef_number = stem, .error = {}, .declared = declared});
    }
    const std::uint64_t budget = unpacked_budget(reader.planned_.size());
    if (declared_total > budget) {
        return std::unexpected(util::log_and_err(
            "Nie udało się rozpakować ZIP", "pliki faktur w paczce zajmują po rozpakowaniu " + mib(declared_total) +
                                                ", a dopuszczalne jest " + mib(budget) + " dla " +
                                                std::to_string(reader.planned_.size()) + " plików"));
    }
    auto unpacking = open_archive(bytes);
    if (!unpacking) return std::unexpected(unpacking.error());
    reader.archive_ = std::move(*unpacking);
    return reader;
}

std::optional<std::expected<PackageInvoice, PackageEntryFailure>> PackageReader::next() {
    if (next_planned_ == planned_.size()) return std::nullopt;
    Planned& planned = planned_[next_planned_++];
    auto failed = [&](std::string error) {
        return std::unexpected(PackageEntryFailure{.file_name = std::move(planned.file_name), .error = std::move(error)});
    };
    if (!planned.ksef_number) return failed(std::move(planned.error));
    // The unpacking pass walks the same listing; entries that are not invoices are passed by.
    archive_entry* entry = nullptr;
    while (next_index_ <= planned.index) {
        const int status = archive_read_next_header(archive_->a, &entry);
        ++next_index_;
        if (status < ARCHIVE_WARN) return failed(archive_error(archive_->a));
    }
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(planned.declared, max_entry_bytes));
    std::string text;
    std::optional<std::string> error;
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t got = archive_read_data(archive_->a, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            error = archive_error(archive_->a);
            break;
        }
        if (text.size() + static_cast<std::size_t>(got) > limit) {
            error = planned.declared > max_entry_bytes
                        ? "wpis przekracza " + std::to_string(max_entry_bytes >> 20) + " MiB"
                        : "wpis jest dłuższy niż zapowiedziane " + std::to_string(planned.declared) + " B";
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!error && !valid_utf8(text)) error = "zawartość nie jest poprawnym tekstem UTF-8";
    if (error) {
        logger()->error("Nie udało się odczytać XML z archiwum ({}): {} — pominięto plik", planned.file_name, *error);
        return failed(std::move(*error));
    }
    return PackageInvoice{.file_name = std::move(planned.file_name),
                          .ksef_number = std::move(*planned.ksef_number),
                          .xml = std::move(text)};
}

Result<std::vector<std::uint8_t>> download_package(KsefClient& client, std::string_view token,
                                                   std::span<const ExportPart> parts_in, const crypto::AesKey& key,
                                                   const crypto::AesIv& iv) {
    std::vector<ExportPart> parts(parts_in.begin(), parts_in.end());
    std::stable_sort(parts.begin(), parts.end(),
                     [](const ExportPart& a, const ExportPart& b) { return a.ordinal_number < b.ordinal_number; });
    // Each part is encrypted on its own; their plain bytes joined make the ZIP archive.
    std::vector<std::uint8_t> joined;
    for (const auto& part : parts) {
        logger()->info("Downloading export part {}: {}", part.ordinal_number, url_for_log(part.url));
        auto bytes = client.download_bytes(part.url, token);
        const std::string context = "Nie udało się pobrać części eksportu " + std::to_string(part.ordinal_number);
        if (!bytes) return std::unexpected(log_ksef_err(context, bytes.error()));
        if (auto mismatch = check_part(*bytes, part.encrypted_part_size, part.encrypted_part_hash))
            return std::unexpected(util::log_and_err(context, "zaszyfrowana część " + *mismatch));
        auto plain = crypto::aes_decrypt(key, iv, *bytes);
        if (!plain) {
            return std::unexpected(util::log_and_err(
                "Nie udało się odszyfrować części eksportu " + std::to_string(part.ordinal_number), plain.error()));
        }
        if (auto mismatch = check_part(*plain, part.part_size, part.part_hash))
            return std::unexpected(util::log_and_err(context, "odszyfrowana część " + *mismatch));
        if (joined.size() + plain->size() > max_package_bytes) {
            return std::unexpected(util::log_and_err(
                context, "paczka przekracza " + std::to_string(max_package_bytes >> 20) + " MiB"));
        }
        joined.insert(joined.end(), plain->begin(), plain->end());
    }
    return joined;
}

Result<ChunkDirection> chunk_direction_for(const db::Pool& pool, std::int64_t company_id, SubjectType subject) {
    if (subject == SubjectType::Subject1) return ChunkDirection{ChunkDirection::Fixed{.received = false}};
    if (subject == SubjectType::Subject2) return ChunkDirection{ChunkDirection::Fixed{.received = true}};
    auto read = read_auth_context_idwew(pool, company_id, "Błąd odczytu kontekstu IDWew firmy");
    if (!read) return std::unexpected(read.error());
    const auto& idwew = *read;
    if (!idwew) return std::unexpected("Brak profilu firmy o id=" + std::to_string(company_id));
    if (!*idwew || text_util::trim(**idwew).empty())
        return std::unexpected("Profil nie ma ustawionego kontekstu IDWew — eksport Subject3 wymaga IDWew.");
    auto nip = idwew_nip_prefix(text_util::trim(**idwew));
    if (!nip) return std::unexpected(nip.error());
    return ChunkDirection{ChunkDirection::Subject3{.company_nip = *nip}};
}

Result<ExportChunkResult> run_export_chunk(const SyncRun& run, const ChunkRequest& request) {
    AppState& state = *run.state;
    KsefClient& client = *run.context.client;
    const std::int64_t company_id = run.context.company_id;
    const std::string subject(display(request.subject_type));

    // 1. The range.
    std::string to;
    bool covers_full_range = true;
    if (request.to) {
        to = *request.to;
    } else {
        auto from = parse_rfc3339(request.from);
        if (!from) {
            return std::unexpected(
                util::log_and_err("Nieprawidłowy format daty synchronizacji '" + request.from + "'", from.error()));
        }
        const auto end = add_months(*from, 3);
        const auto now = state.clock().now();
        if (end < now) {
            to = marker_text(end);
            covers_full_range = false;
        } else {
            to = marker_text(now);
        }
    }
    logger()->info("KSeF sync {}: from={}, to={} (covers_full_range={})", subject, request.from, to, covers_full_range);

    // 2. Key material; the key is wiped whatever the outcome.
    struct WipedKey {
        crypto::AesKey key = crypto::generate_aes_key();
        ~WipedKey() { OPENSSL_cleanse_key(key); }
        static void OPENSSL_cleanse_key(crypto::AesKey& k) {
            volatile std::uint8_t* p = k.data();
            for (std::size_t i = 0; i < k.size(); ++i) p[i] = 0;
        }
    } key;
    const crypto::AesIv iv = crypto::generate_iv();
    auto wrapped = crypto::encrypt_aes_key(run.context.mf_public_key, key.key);
    if (!wrapped) return std::unexpected(util::log_and_err("Nie udało się zaszyfrować klucza AES", wrapped.error()));
    ExportRequest body{.filters = {.subject_type = request.subject_type,
                                   .date_range = {.date_type = DateType::PermanentStorage,
                                                  .from = request.from,
                                                  .to = to,
                                                  .restrict_to_permanent_storage_hwm_date =
                                                      request.restrict_to_hwm ? std::optional<bool>(true) : std::nullopt}},
                       .encryption = {.encrypted_symmetric_key = *wrapped,
                                      .initialization_vector = crypto::base64_encode(iv)}};

    // 3-6. Ordering and waiting; an export that expired before it was fetched is ordered again.
    std::string token = run.context.access_token;
    if (state.environment.get() == client.environment()) {
        if (auto cached = orchestration::session_access_token(state, company_id)) token = *cached;
    }
    std::string reference;
    std::optional<ExportStatusResponse> status;
    for (int order = 1; order <= export_orders && !status; ++order) {
        if (auto held = ensure_lease_held(state, "ordering an export", company_id); !held)
            return std::unexpected(held.error());
        auto started = client.post<ExportStartResponse>(
            "/invoices/exports", body, token.empty() ? std::nullopt : std::optional<std::string_view>(token));
        if (!started) return std::unexpected(log_ksef_err("Nie udało się rozpocząć eksportu KSeF", started.error()));
        reference = started->reference_number;
        logger()->info("KSeF export started: ref={}, subject={}", reference, subject);
        auto polled = poll_export_status(client, state, company_id, reference, token);
        if (!polled) return std::unexpected(polled.error());
        if (polled->status.code == 200) {
            status = std::move(*polled);
        } else {
            logger()->warn("KSeF export {} expired before download (code {}) — ordering it again ({}/{})", reference,
                           polled->status.code, order, export_orders);
        }
    }
    if (!status) {
        return std::unexpected(util::log_and_err("Eksport KSeF wygasł przed pobraniem (ref=" + reference + ")",
                                                 "ponów synchronizację później"));
    }

    // 7. Using the result.
    if (auto held = ensure_lease_held(state, "using the export result", company_id); !held)
        return std::unexpected(held.error());
    const std::size_t part_count = status->package ? status->package->parts.size() : 0;
    logger()->info("KSeF export {}: status=complete, parts_count={}", reference, part_count);
    if (part_count == 0) {
        logger()->info("KSeF export {} has no parts (no invoices in range)", reference);
        const std::optional<std::string> hwm =
            status->package ? status->package->permanent_storage_hwm_date : std::nullopt;
        const std::string mark = capped_by_hwm(status->package && status->package->last_permanent_storage_date
                                                   ? *status->package->last_permanent_storage_date
                                                   : to,
                                               hwm);
        if (request.update_markers) {
            if (auto hwm = update_hwm(run.pool, company_id, request.subject_type, mark, reference, 0, false); !hwm)
                return std::unexpected(hwm.error());
        }
        return ExportChunkResult{.failures = {},
                                 .next_from = mark,
                                 .complete_until = capped_by_hwm(to, hwm),
                                 .has_more = !covers_full_range};
    }
    const ExportPackage& package = *status->package;

    // 8. Downloading, and listing the archive (nothing unpacked yet).
    auto archive = download_package(client, token, package.parts, key.key, iv);
    if (!archive) return std::unexpected(archive.error());
    auto entries = PackageReader::open(*archive, package.invoice_count);
    if (!entries) return std::unexpected(entries.error());

    // 9. Storing, entry by entry.
    if (auto held = ensure_lease_held(state, "storing the package", company_id); !held)
        return std::unexpected(held.error());
    ExportChunkResult result;
    std::uint32_t parked = 0, duplicates = 0, issued = 0, received_count = 0;
    const auto total = static_cast<std::uint32_t>(entries->invoice_entries());
    logger()->info("KSeF export {}: {} invoice files listed", reference, total);
    if (package.invoice_count && *package.invoice_count != total) {
        const std::string text = "KSeF export " + reference + ": niezgodność liczby faktur — API zgłosiło " +
                                 std::to_string(*package.invoice_count) + ", pobrano " + std::to_string(total) +
                                 " plików";
        logger()->warn("{}", text);
        result.failures.push_back(failure::retry_note(text));
    }
    // Documents kept from earlier syncs as needing a newer version; one stored now is no longer listed.
    std::set<std::string, std::less<>> held_names;
    if (auto held = held_failures(run.pool, company_id)) {
        for (const auto& f : *held)
            if (f.file_name) held_names.insert(*f.file_name);
    }
    // The chunk's documents and its mark are written in one transaction; what must wait for
    // the commit (cleared held failures, exchange rates fetched over the network) is noted.
    auto chunk = ChunkStore::begin(run.pool, run.state, run.sink);
    if (!chunk) return std::unexpected(chunk.error());
    struct RateWanted {
        std::string ksef_number;
        std::int64_t company_id;
        std::string currency;
        std::string issue_date;
    };
    std::vector<RateWanted> rates_wanted;
    std::vector<std::string> stored_held;
    std::uint32_t processed = 0;
    while (auto next = entries->next()) {
        ++processed;
        if (processed % 5 == 1 || processed == total) {
            SyncProgressPayload progress{SyncProgressPayload::InvoiceProgress{
                .processed = processed, .total = total, .subject_type = request.subject_type}};
            if (run.sink) run.sink->emit(core_events::Event::KsefSyncProgress, core_events::to_payload(progress));
        }
        if (!*next) {
            ++result.failed_invoices;
            result.failures.push_back(failure::archive_read(next->error().file_name, next->error().error));
            continue;
        }
        const std::string& name = (*next)->file_name;
        const std::string& xml = (*next)->xml;
        const std::string& ksef_number = (*next)->ksef_number;
        auto parsed = invoice_xml::parse_fa3_xml(xml);
        if (!parsed) {
            logger()->error("Failed to parse invoice XML from {}: {}", name, parsed.error());
            ++result.failed_invoices;
            result.failures.push_back(
                failure::parse_error(name, parsed.error(), invoice_xml::peek_invoice_identity(xml), request.direction));
            continue;
        }
        bool received = true;
        if (const auto* fixed = std::get_if<ChunkDirection::Fixed>(&request.direction.value)) {
            received = fixed->received;
        } else {
            const auto& unit = std::get<ChunkDirection::Subject3>(request.direction.value);
            received = subject3_direction(*parsed, unit.company_nip);
            (received ? received_count : issued) += 1;
            const char* word = received ? "received" : "issued";
            const auto& seller = parsed->seller;
            const bool useful = seller.tax_id_type == invoice_xml::TaxIdType::NIP && seller.tax_id_value &&
                                std::any_of(seller.tax_id_value->begin(), seller.tax_id_value->end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
            if (useful) {
                logger()->debug("Subject3 {}: direction={} (NIP sprzedawcy: {})", ksef_number, word,
                                seller.tax_id_value.value_or("none"));
            } else {
                logger()->info("Subject3 {}: brak użytecznego NIP sprzedawcy (typ: {}) — kierunek domyślnie '{}'",
                               ksef_number, invoice_xml::tax_id_type_code(seller.tax_id_type), word);
            }
        }
        auto stored = chunk->store(company_id, ksef_number, *parsed, received);
        if (!stored) {
            logger()->error("Failed to store invoice {} from {}: {}", parsed->invoice_number, name, stored.error());
            ++result.failed_invoices;
            const auto counterparty = parsed->counterparty_name(received);
            result.failures.push_back(failure::store_error(
                name, parsed->invoice_number,
                counterparty ? std::optional<std::string_view>(*counterparty) : std::nullopt, stored.error()));
            continue;
        }
        if (held_names.contains(name)) stored_held.push_back(name);
        switch (stored->kind) {
            case StoreOutcome::Kind::New:
                ++result.new_invoices;
                if (parsed->currency_code != "PLN") {
                    rates_wanted.push_back({.ksef_number = ksef_number,
                                            .company_id = stored->company_id,
                                            .currency = parsed->currency_code,
                                            .issue_date = parsed->issue_date});
                }
                break;
            case StoreOutcome::Kind::Updated: ++result.updated_invoices; break;
            case StoreOutcome::Kind::SkippedDuplicate: ++duplicates; break;
            case StoreOutcome::Kind::Parked: ++parked; break;
        }
    }
    if (request.subject_type == SubjectType::Subject3) {
        logger()->info("KSeF sync Subject3 (company {}): klasyfikacja kierunków w paczce {}: wystawione={}, otrzymane={}",
                       company_id, reference, issued, received_count);
    }

    // 10. The end of the chunk.
    bool truncated = false;
    if (package.is_truncated) {
        truncated = *package.is_truncated;
    } else {
        logger()->warn("KSeF export {}: is_truncated not present in response, assuming complete", reference);
    }
    std::string mark = to;
    if (truncated && package.last_permanent_storage_date) {
        mark = *package.last_permanent_storage_date;
    } else if (truncated) {
        logger()->warn("KSeF export {} is truncated but last_permanent_storage_date is missing — falling back to "
                       "to_date ({}) to ensure HWM progress",
                       reference, to);
    }
    mark = capped_by_hwm(mark, package.permanent_storage_hwm_date);
    result.complete_until = capped_by_hwm(to, package.permanent_storage_hwm_date);
    if (request.update_markers) {
        if (auto hwm = update_hwm(chunk->connection(), company_id, request.subject_type, mark, reference, total,
                                  truncated);
            !hwm)
            return std::unexpected(hwm.error());
    }
    if (auto done = chunk->commit(); !done) return std::unexpected(done.error());
    for (const auto& name : stored_held) forget_held_failure(run.pool, company_id, name);
    for (const auto& wanted : rates_wanted) {
        auto rate = state.nbp.fetch(wanted.currency, wanted.issue_date);
        if (!rate) {
            logger()->warn("Failed to fetch NBP rate for {} ({} {}): {}", wanted.ksef_number, wanted.currency,
                           wanted.issue_date, rate.error());
            continue;
        }
        const commands::invoices::nbp::NbpConditionParam params[] = {wanted.ksef_number, wanted.company_id};
        auto saved = commands::invoices::nbp::store_invoice_nbp_rate(
            run.pool, commands::invoices::nbp::NbpRateTarget::KsefNumberAndCompany, *rate, params);
        if (!saved) logger()->warn("Failed to store NBP rate for {}: {}", wanted.ksef_number, saved.error());
    }
    if (truncated) {
        logger()->info("KSeF export {} was truncated, continuing sync loop", reference);
        result.has_more = true;
    } else if (!covers_full_range) {
        logger()->info("KSeF sync {}: chunk complete, more time periods to cover", subject);
        result.has_more = true;
    }
    if (parked != 0) {
        logger()->info("KSeF sync {} (company {}): {} faktur oczekuje na przypisanie profilu (rozdzielanie firm po nazwie)",
                       subject, company_id, parked);
    }
    result.next_from = mark;
    result.skipped_duplicates = duplicates + parked;
    return result;
}

}  // namespace fakton::ksef::sync
