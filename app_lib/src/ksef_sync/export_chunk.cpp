/*
 * Turns one date range of one subject type into stored invoices and a new sync mark.
 * run_export_chunk drives everything: it fixes the end of the range, makes a fresh AES key, orders
 * the export within the company's hourly budget, waits for it, downloads and decrypts the package,
 * and stores its invoices one by one. The lease is checked again before each costly stage, because
 * another holder may have taken over while this one waited. Invoices and mark share one
 * transaction, so a mark on disk vouches for a package that was committed; clearing held failures
 * and fetching exchange rates come after the commit.
 */
#include "ksef_sync/export_chunk.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <set>

#include "app_state/app_state.hpp"
#include "nbp/rates.hpp"
#include "core_events/payload.hpp"
#include "db/prefs.hpp"
#include "core_events/sinks.hpp"
#include "crypto/base64.hpp"
#include "invoice_xml/derived.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ksef/client.hpp"
#include "ksef_send/session_services.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/held_failures.hpp"
#include "ksef_sync/markers.hpp"
#include "ksef_sync/store.hpp"
#include "ksef_sync/time_text.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {
namespace {

auto export_chunk_logger() { return util::log::get("app_lib::ksef::sync::export_chunk"); }

// Orders of one range when KSeF lets the export expire (status 210) before it is fetched.
constexpr int export_orders = 3;

// The exports KSeF takes an hour in one context; the orders of the last hour are kept per
// company in the preferences, so every pass and every process counts them.
constexpr std::size_t exports_per_hour = 20;

// One preference per company, so the orders of one company do not use up another's hour.
std::string export_orders_key(std::int64_t company_id) { return "ksef_export_orders:" + std::to_string(company_id); }

// The order times (seconds since the epoch) of the hour before `now`, oldest first.
std::vector<std::int64_t> recent_export_orders(const db::Pool& pool, std::int64_t company_id,
                                               std::chrono::system_clock::time_point now) {
    // A failed read and a preference not yet written both give an empty list, which
    // export_budget_wait reads as a budget with room.
    std::vector<std::int64_t> out;
    auto stored = db::get_pref_string(pool, export_orders_key(company_id));
    if (!stored) return out;
    const std::optional<std::string>& found = *stored;
    if (!found) return out;
    // The comparison below is strict: at now = 10000 the limit is 6400, so an order made at 6400
    // no longer counts and one made at 6401 still does.
    const std::int64_t since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 3600;
    const std::string& text = *found;
    // Walks the comma-separated pieces. For "100,200" the first turn reads 100 and moves to
    // position 4, the second finds no comma, takes the end of the text instead and moves to 8,
    // past the size of 7, which ends the loop. An empty text gives one empty piece, dropped below.
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t comma = std::min(text.find(',', pos), text.size());
        std::int64_t at = 0;
        const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + comma, at);
        // The number must fill its whole piece: "12x" parses as 12 but stops before the comma, so
        // it is left out rather than counted as an order.
        if (ec == std::errc{} && end == text.data() + comma && at > since) out.push_back(at);
        pos = comma + 1;
    }
    // export_budget_wait picks an order by its position from the end, so the list has to be
    // ascending whatever order the text had.
    std::sort(out.begin(), out.end());
    return out;
}

// Rewrites the whole list from the orders still within the hour plus this one, so older times drop
// out and the preference does not grow without end. A failed save is only logged: KSeF has
// accepted the order by then, and the export is still worth fetching.
void note_export_order(const db::Pool& pool, std::int64_t company_id, std::chrono::system_clock::time_point now) {
    auto orders = recent_export_orders(pool, company_id, now);
    orders.push_back(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    std::string text;
    for (const auto at : orders) text += (text.empty() ? "" : ",") + std::to_string(at);
    if (auto saved = db::set_pref_string(pool, export_orders_key(company_id), text); !saved)
        export_chunk_logger()->warn("Could not record a KSeF export order: {}", saved.error());
}

// How long until another order fits in the hour; none while one does.
std::optional<std::chrono::seconds> export_budget_wait(const db::Pool& pool, std::int64_t company_id,
                                                       std::chrono::system_clock::time_point now) {
    const auto orders = recent_export_orders(pool, company_id, now);
    if (orders.size() < exports_per_hour) return std::nullopt;
    // The order whose ageing out brings the count back under the limit. With 20 orders it is the
    // oldest, orders[0]; with 22 it is orders[2], since three must leave before 19 remain. If that
    // one was made at 1000 and it is now 4000, the place frees at 4600 and the wait is 600 s.
    const std::int64_t frees = orders[orders.size() - exports_per_hour] + 3600;
    const std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return std::chrono::seconds(std::max<std::int64_t>(frees - at, 1));
}

// `mark`, or KSeF's completeness mark (HWM) when that lies earlier: beyond the HWM a range may
// still gain invoices, so no marker moves past it.
std::string capped_by_hwm(const std::string& mark, const std::optional<std::string>& hwm) {
    // Without a completeness mark there is nothing to cap by, and the mark stands.
    if (!hwm) return mark;
    auto limit = parse_rfc3339(*hwm);
    auto at = parse_rfc3339(mark);
    // Times are compared as parsed instants, not as text, so that different spellings of offset or
    // fraction do not matter. If either cannot be read, the mark is kept and only a warning tells
    // of it.
    if (!limit || !at) {
        export_chunk_logger()->warn(
            "KSeF export: cannot compare mark {} with permanentStorageHwmDate {} — keeping the mark", mark, *hwm);
        return mark;
    }
    if (*at <= *limit) return mark;
    // Rounded down to the whole second: an HWM of 12:00:05.700 gives 12:00:05. Rounding up would
    // put the marker past the HWM.
    return marker_text(std::chrono::floor<std::chrono::seconds>(*limit));
}

}  // namespace

std::string log_ksef_err(std::string_view context, const ksef::KsefError& error) {
    if (error.kind == ksef::KsefError::Kind::RateLimited) return util::log_warn_and_err(context, error.to_string());
    return util::log_and_err(context, error.to_string());
}

// Reads the lease state anew at each call, so an earlier success says nothing about a later stage.
// The stage goes to the log only; the caller gets the sentence for the kind of loss.
util::Result<void> ensure_lease_held(app_state::AppState& state, std::string_view stage, std::int64_t company_id) {
    const auto loss = sync_lease_loss(state, company_id);
    if (!loss) return {};
    export_chunk_logger()->error("KSeF sync: sync lease of company {}: {} — stopping before {}", company_id,
                                 app_state::to_string(*loss), stage);
    return std::unexpected(std::string(lease_lost_message(*loss)));
}

// For Subject1 and Subject2 the direction is the same for the whole chunk: issued and received.
// Any other subject needs the NIP at the start of the unit's internal identifier, against which
// run_export_chunk judges each invoice. It fails before any export is ordered when that identifier
// cannot be read or used.
util::Result<ChunkDirection> chunk_direction_for(const db::Pool& pool, std::int64_t company_id,
                                                 ksef::SubjectType subject) {
    if (subject == ksef::SubjectType::Subject1) return ChunkDirection{ChunkDirection::Fixed{.received = false}};
    if (subject == ksef::SubjectType::Subject2) return ChunkDirection{ChunkDirection::Fixed{.received = true}};
    auto read = read_auth_context_idwew(pool, company_id, "Błąd odczytu identyfikatora wewnętrznego jednostki");
    if (!read) return std::unexpected(read.error());
    const auto& idwew = *read;
    // Two optionals are nested here: the outer one is empty when the company has no profile, the
    // inner one when the profile has no identifier. Each gets its own sentence, and a blank
    // identifier counts as none.
    if (!idwew) return std::unexpected("Brak profilu firmy o id=" + std::to_string(company_id));
    if (!*idwew || util::text_util::trim(**idwew).empty())
        return std::unexpected(
            "Firma nie ma ustawionego identyfikatora wewnętrznego jednostki — bez niego nie "
            "można pobrać faktur jednostki jako dodatkowego podmiotu.");
    auto nip = idwew_nip_prefix(util::text_util::trim(**idwew));
    if (!nip) return std::unexpected(nip.error());
    return ChunkDirection{ChunkDirection::Subject3{.company_nip = *nip}};
}

// An error return comes before the commit has succeeded, so none of the package's invoices were
// committed by this call. Trouble with a single invoice is no error return: it is added to the
// result's failures and the rest of the package goes on. The caller carries on from next_from
// while has_more is set.
util::Result<ExportChunkResult> run_export_chunk(const SyncRun& run, const ChunkRequest& request) {
    app_state::AppState& state = *run.state;
    ksef::KsefClient& client = *run.context.client;
    const std::int64_t company_id = run.context.company_id;
    const std::string subject(display(request.subject_type));

    // 1. The range.
    std::string to;
    // A range with a given end is taken as it stands and counts as fully covered; the three-month
    // cut below is only for open-ended requests.
    bool covers_full_range = true;
    if (request.to) {
        to = *request.to;
    } else {
        auto from = parse_rfc3339(request.from);
        if (!from) {
            return std::unexpected(
                util::log_and_err("Nieprawidłowy format daty synchronizacji '" + request.from + "'", from.error()));
        }
        // An open range is cut to three months. From 10 January with today 1 June, the chunk ends
        // on 10 April and has_more will ask for another; with today 1 March it ends now and the
        // range is covered.
        const auto end = add_months(*from, 3);
        const auto now = state.clock().now();
        if (end < now) {
            to = marker_text(end);
            covers_full_range = false;
        } else {
            to = marker_text(now);
        }
    }
    export_chunk_logger()->info("KSeF sync {}: from={}, to={} (covers_full_range={})", subject, request.from, to,
                                covers_full_range);

    // 2. Key material; the key is wiped whatever the outcome.
    struct WipedKey {
        // The destructor runs on each way out of the function, early error returns included. The
        // key must therefore live in this object until the download has decrypted the last part.
        crypto::AesKey key = crypto::generate_aes_key();
        ~WipedKey() { OPENSSL_cleanse_key(key); }
        static void OPENSSL_cleanse_key(crypto::AesKey& k) {
            // Writing through a volatile pointer keeps the compiler from dropping the zeroing as
            // dead stores to an object about to be destroyed.
            volatile std::uint8_t* p = k.data();
            for (std::size_t i = 0; i < k.size(); ++i) p[i] = 0;
        }
    } key;
    // One key and one IV serve all orders of this chunk. They are sent with each order and used
    // again in download_package, so they must not change between the two.
    const crypto::AesIv iv = crypto::generate_iv();
    // The client's key when it holds one (a list fetched anew after KSeF refused an older key
    // serves every later chunk), else the pass's.
    auto held_key = client.fetch_mf_session_key();
    // Only the wrapped form of the AES key goes into the request; the plain key stays here for
    // decrypting the parts.
    auto wrapped = crypto::encrypt_aes_key(held_key ? *held_key : run.context.mf_public_key, key.key);
    if (!wrapped) return std::unexpected(util::log_and_err("Nie udało się zaszyfrować klucza AES", wrapped.error()));
    // Not const, since a refused public key means putting a newly wrapped key into it. The range
    // filters on the permanent storage date, the same date that the marks and the HWM are compared
    // on. Without restrict_to_hwm the field is left unset rather than sent as false.
    ksef::ExportRequest body{
        .filters = {.subject_type = request.subject_type,
                    .date_range = {.date_type = ksef::DateType::PermanentStorage,
                                   .from = request.from,
                                   .to = to,
                                   .restrict_to_permanent_storage_hwm_date =
                                       request.restrict_to_hwm ? std::optional<bool>(true) : std::nullopt}},
        .encryption = {.encrypted_symmetric_key = *wrapped, .initialization_vector = crypto::base64_encode(iv)}};

    // 3-6. Ordering and waiting; an export that expired before it was fetched is ordered again.
    std::string token = run.context.access_token;
    // The cached session token may be newer than the one the pass started with, but it is taken
    // only when the environment now set is the one this client talks to. Otherwise the pass's own
    // token stays.
    if (state.environment.get() == client.environment()) {
        if (auto cached = ksef_send::session_access_token(state, company_id)) token = *cached;
    }
    std::string reference;
    std::optional<ksef::ExportStatusResponse> status;
    // Declared outside the loop, so the keys are read again at most once in the chunk, not once
    // for each order.
    bool key_fetched_again = false;
    // Captures by reference: each call sends the body and token as they are at that moment,
    // including a key wrapped anew or a token renewed while polling.
    auto start_export = [&] {
        return client.post<ksef::ExportStartResponse>(
            "/invoices/exports", body, token.empty() ? std::nullopt : std::optional<std::string_view>(token));
    };
    // Each turn checks the lease and the budget again, since polling the previous order may have
    // taken minutes. If the first order expires and the second completes, `status` is set, the
    // loop ends, and `reference` names the second.
    for (int order = 1; order <= export_orders && !status; ++order) {
        if (auto held = ensure_lease_held(state, "ordering an export", company_id); !held)
            return std::unexpected(held.error());
        if (auto wait = export_budget_wait(run.pool, company_id, state.clock().now())) {
            // Rounded up to whole minutes, so the user is not told to come back too early: 60 s
            // gives 1 and 61 s gives 2.
            const auto minutes = (wait->count() + 59) / 60;
            export_chunk_logger()->warn("KSeF export budget of {} an hour used up for company {}; the next fits in {}s",
                                        exports_per_hour, company_id, wait->count());
            const std::string text = "KSeF przyjmuje najwyżej " + std::to_string(exports_per_hour) +
                                     " eksportów faktur na godzinę i ten limit został wykorzystany. Pozostałe faktury "
                                     "zostaną pobrane przy kolejnej synchronizacji, za ok. " +
                                     std::to_string(minutes) + " min.";
            // From the second order on, this chunk has already used an export, so the result
            // below, which says that nothing was ordered, would be untrue; the same sentence goes
            // back as an error instead.
            if (order > 1) return std::unexpected(text);
            // Nothing ordered: the range stays where it was, for a later pass.
            return ExportChunkResult{.failures = {failure::retry_note(text)},
                                     .next_from = request.from,
                                     .complete_until = request.from,
                                     .has_more = true,
                                     .exports_used_up = true};
        }
        auto started = start_export();
        // A key KSeF no longer knows: its list is read again once and the order made again
        // with the key wrapped anew.
        if (!started && started.error().refuses_key() && !key_fetched_again) {
            // Set before the attempt, so a second refusal falls through to the error below instead
            // of fetching the keys again.
            key_fetched_again = true;
            export_chunk_logger()->warn("KSeF export: KSeF does not know the key ({}), fetching its keys again",
                                        started.error().to_string());
            // The keys held by the client must go first, or the fetch could hand back the very key
            // that was just refused.
            client.forget_mf_keys();
            auto fresh = client.fetch_mf_session_key();
            if (!fresh) return std::unexpected(log_ksef_err("Nie udało się pobrać klucza publicznego MF", fresh.error()));
            auto rewrapped = crypto::encrypt_aes_key(*fresh, key.key);
            if (!rewrapped)
                return std::unexpected(util::log_and_err("Nie udało się zaszyfrować klucza AES", rewrapped.error()));
            // Only the wrapping changes. The AES key and the IV stay the same, so the package is
            // decrypted as before.
            body.encryption.encrypted_symmetric_key = *rewrapped;
            started = start_export();
        }
        // Reached when the fresh key is refused as well, or when a later order is refused after
        // the keys were already read again.
        if (!started && started.error().refuses_key()) {
            const std::string sentence = ksef::KsefError::key_still_refused().message;
            export_chunk_logger()->error("{} [KSeF: {}]", sentence, started.error().to_string());
            return std::unexpected(sentence);
        }
        if (!started) return std::unexpected(log_ksef_err("Nie udało się rozpocząć eksportu KSeF", started.error()));
        // Counted once KSeF has accepted the order and before polling, so an export that later
        // expires or fails still takes its place in the hour, while a refused order takes none.
        note_export_order(run.pool, company_id, state.clock().now());
        reference = started->reference_number;
        export_chunk_logger()->info("KSeF export started: ref={}, subject={}", reference, subject);
        // `token` goes in by reference: a session renewed while polling also serves any further
        // order and the download.
        auto polled = poll_export_status(client, state, company_id, reference, token);
        if (!polled) return std::unexpected(polled.error());
        // The poller returns success only for 200 and 210, so the other branch is the expired
        // export, and `status` stays empty to let the loop order again.
        if (polled->status.code == 200) {
            status = std::move(*polled);
        } else {
            export_chunk_logger()->warn("KSeF export {} expired before download (code {}) — ordering it again ({}/{})",
                                        reference, polled->status.code, order, export_orders);
        }
    }
    // Reached only when each of the allowed orders expired; the reference in the message is that
    // of the last one.
    if (!status) {
        return std::unexpected(util::log_and_err("Eksport KSeF wygasł przed pobraniem (ref=" + reference + ")",
                                                 "ponów synchronizację później"));
    }

    // 7. Using the result.
    if (auto held = ensure_lease_held(state, "using the export result", company_id); !held)
        return std::unexpected(held.error());
    // A status without a package counts as one with no parts, and both are read as an empty range.
    const std::size_t part_count = status->package ? status->package->parts.size() : 0;
    export_chunk_logger()->info("KSeF export {}: status=complete, parts_count={}", reference, part_count);
    if (part_count == 0) {
        export_chunk_logger()->info("KSeF export {} has no parts (no invoices in range)", reference);
        const std::optional<std::string> hwm =
            status->package ? status->package->permanent_storage_hwm_date : std::nullopt;
        // An empty range still moves the mark, or the next pass would order it again. It goes to
        // the package's last storage date if given, else to the end of the range, and no further
        // than the HWM: an end of 12:00 with an HWM of 11:40 gives 11:40.
        const std::string mark = capped_by_hwm(status->package && status->package->last_permanent_storage_date
                                                   ? *status->package->last_permanent_storage_date
                                                   : to,
                                               hwm);
        if (request.update_markers) {
            // Written through the pool directly, as there are no invoices whose transaction it
            // would have to share.
            if (auto hwm = update_hwm(run.pool, company_id, request.subject_type, mark, reference, 0, false); !hwm)
                return std::unexpected(hwm.error());
        }
        return ExportChunkResult{.failures = {},
                                 .next_from = mark,
                                 .complete_until = capped_by_hwm(to, hwm),
                                 .has_more = !covers_full_range};
    }
    const ksef::ExportPackage& package = *status->package;  // NOLINT(bugprone-unchecked-optional-access): it has parts
    // Whether the package was cut is what tells a complete range from a part of one: a package
    // that does not say is not taken as complete. Nothing is stored and the marker stays.
    if (!package.is_truncated) {
        export_chunk_logger()->error(
            "KSeF export {}: isTruncated not present in the package — refused as possibly incomplete", reference);
        return std::unexpected("Paczka eksportu KSeF (ref=" + reference +
                               ") nie mówi, czy jest pełna, więc mogłaby pominąć faktury. Nic nie zapisano — ten zakres "
                               "zostanie pobrany ponownie przy następnej synchronizacji.");
    }
    // A cut package says where it stopped; without that date nothing tells which invoices of the
    // range it left out, and going on from the chunk's end would skip them for good. Nothing is
    // stored and the marker stays: the next pass orders the same range again.
    if (package.is_truncated.value_or(false) && !package.last_permanent_storage_date) {
        export_chunk_logger()->error(
            "KSeF export {} is truncated but gives no last_permanent_storage_date — refused as incomplete", reference);
        return std::unexpected("Paczka eksportu KSeF (ref=" + reference +
                               ") jest niepełna i nie podaje daty ostatniej faktury, więc nie wiadomo, od której "
                               "pobierać dalej. Nic nie zapisano — ten zakres zostanie pobrany ponownie przy następnej "
                               "synchronizacji.");
    }

    // 8. Downloading, and listing the archive (nothing unpacked yet).
    auto archive = download_package(client, token, reference, package.parts, key.key, iv);
    if (!archive) return std::unexpected(archive.error());
    auto entries = PackageReader::open(*archive, package.invoice_count);
    if (!entries) return std::unexpected(entries.error());

    // 9. Storing, entry by entry.
    if (auto held = ensure_lease_held(state, "storing the package", company_id); !held)
        return std::unexpected(held.error());
    ExportChunkResult result;
    // Duplicates and parked invoices are added together in the result at the end; the counts of
    // issued and received serve only the Subject3 log line.
    std::uint32_t parked = 0, duplicates = 0, issued = 0, received_count = 0;
    const auto total = static_cast<std::uint32_t>(entries->invoice_entries());
    export_chunk_logger()->info("KSeF export {}: {} invoice files listed", reference, total);
    // A differing count does not stop the chunk: the files that are there are stored, and the
    // difference reaches the user as a note.
    if (package.invoice_count && *package.invoice_count != total) {
        const std::string text = "KSeF export " + reference + ": niezgodność liczby faktur — API zgłosiło " +
                                 std::to_string(*package.invoice_count) + ", pobrano " + std::to_string(total) +
                                 " plików";
        export_chunk_logger()->warn("{}", text);
        result.failures.push_back(failure::retry_note(text));
    }
    // Documents kept from earlier syncs as needing a newer version; one stored now is no longer listed.
    std::set<std::string, std::less<>> held_names;
    // If the held failures cannot be read, the set stays empty: the import goes on and no entry is
    // cleared this time.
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
    // `next` has two layers: an empty optional ends the archive, while an error inside it concerns
    // a single entry and the loop goes on after it.
    while (auto next = entries->next()) {
        ++processed;
        // Progress goes out for every fifth file starting with the first, and for the last: with
        // 12 files, at 1, 6, 11 and 12.
        if (processed % 5 == 1 || processed == total) {
            ksef::SyncProgressPayload progress{ksef::SyncProgressPayload::InvoiceProgress{
                .processed = processed, .total = total, .subject_type = request.subject_type}};
            if (run.sink) run.sink->emit(records::Event::KsefSyncProgress, core_events::to_payload(progress));
        }
        if (!*next) {
            ++result.failed_invoices;
            result.failures.push_back(failure::archive_read(next->error().file_name, next->error().error));
            continue;
        }
        // These refer into `next`, which lives for one turn of the loop. Whatever is needed after
        // the commit is copied into the lists above.
        const std::string& name = (*next)->file_name;
        const std::string& xml = (*next)->xml;
        const std::string& ksef_number = (*next)->ksef_number;
        auto parsed = invoice_xml::parse_fa3_xml(xml);
        if (!parsed) {
            export_chunk_logger()->error("Failed to parse invoice XML from {}: {}", name, parsed.error());
            ++result.failed_invoices;
            // There is no parsed invoice to take names from, so what can identify it is peeked
            // from the raw XML.
            result.failures.push_back(
                failure::parse_error(name, parsed.error(), invoice_xml::peek_invoice_identity(xml), request.direction));
            continue;
        }
        bool received = true;
        // With a fixed direction every invoice of the chunk gets the same one; otherwise each is
        // judged from its own content. The std::get below throws if the variant holds anything but
        // Subject3.
        if (const auto* fixed = std::get_if<ChunkDirection::Fixed>(&request.direction.value)) {
            received = fixed->received;
        } else {
            const auto& unit = std::get<ChunkDirection::Subject3>(request.direction.value);
            received = subject3_direction(*parsed, unit.company_nip);
            (received ? received_count : issued) += 1;
            const char* word = received ? "received" : "issued";
            const auto& seller = parsed->seller;
            // Affects the log only, not the direction. A seller of type NIP whose value has at
            // least one digit is logged at debug; a value such as "-" goes to info, because the
            // direction is then a default.
            const bool useful = seller.tax_id_type == invoice_xml::TaxIdType::NIP && seller.tax_id_value &&
                                std::any_of(seller.tax_id_value->begin(), seller.tax_id_value->end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
            if (useful) {
                export_chunk_logger()->debug("Subject3 {}: direction={} (NIP sprzedawcy: {})", ksef_number, word,
                                             seller.tax_id_value.value_or("none"));
            } else {
                export_chunk_logger()->info(
                    "Subject3 {}: brak użytecznego NIP sprzedawcy (typ: {}) — kierunek domyślnie '{}'", ksef_number,
                    invoice_xml::tax_id_type_code(seller.tax_id_type), word);
            }
        }
        // Runs inside the chunk's open transaction, so even a successful store is not final until
        // commit.
        auto stored = chunk->store(company_id, ksef_number, *parsed, received);
        if (!stored) {
            // The package's transaction is gone: none of it is kept, and its mark stays.
            if (auto lost = chunk->interruption()) {
                export_chunk_logger()->error("KSeF export {}: the package's transaction ended at {} ({}): {}",
                                             reference, name, *lost, stored.error());
                return std::unexpected(package_not_stored(reference, *lost));
            }
            // The transaction is still alive, so only this invoice is lost and the loop goes on.
            // The counterparty's name depends on the direction, hence the argument.
            export_chunk_logger()->error("Failed to store invoice {} from {}: {}", parsed->invoice_number, name,
                                         stored.error());
            ++result.failed_invoices;
            const auto counterparty = parsed->counterparty_name(received);
            result.failures.push_back(failure::store_error(
                name, parsed->invoice_number,
                counterparty ? std::optional<std::string_view>(*counterparty) : std::nullopt, stored.error()));
            continue;
        }
        // Noted for every successful outcome, parked and duplicate included, but cleared only
        // after the commit: until then the document could still be rolled back.
        if (held_names.contains(name)) stored_held.push_back(name);
        switch (stored->kind) {
            case StoreOutcome::Kind::New:
                ++result.new_invoices;
                // Only new invoices in a foreign currency ask for a rate; updated, duplicate and
                // parked ones do not. The company comes from the store's outcome, not from the
                // run.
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
    if (request.subject_type == ksef::SubjectType::Subject3) {
        export_chunk_logger()->info(
            "KSeF sync Subject3 (company {}): klasyfikacja kierunków w paczce {}: wystawione={}, otrzymane={}",
            company_id, reference, issued, received_count);
    }

    // 10. The end of the chunk.
    const bool truncated = *package.is_truncated;  // NOLINT(bugprone-unchecked-optional-access): refused above without it
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a truncated package has its date (refused above otherwise)
    std::string mark = truncated ? *package.last_permanent_storage_date : to;
    // A cut package marks the date where it stopped, a full one the end of the range, and the HWM
    // caps either. For a range to 12:00 cut at 10:15 the mark is 10:15; with an HWM of 10:00 it
    // becomes 10:00.
    mark = capped_by_hwm(mark, package.permanent_storage_hwm_date);
    // Taken from the end of the range even when the package was cut, so it may lie later than the
    // mark: in the example above without an earlier HWM, 12:00 against 10:15.
    result.complete_until = capped_by_hwm(to, package.permanent_storage_hwm_date);
    // The mark goes in the package's own transaction: on the disk only with all it marks.
    if (request.update_markers) {
        // Uses the chunk's own connection. Through the pool the mark would be written outside this
        // transaction and could survive a rollback of the invoices it vouches for.
        if (auto hwm = update_hwm(chunk->connection(), company_id, request.subject_type, mark, reference, total,
                                  truncated);
            !hwm)
            return std::unexpected(
                package_not_stored(reference, chunk->interruption().value_or("stan synchronizacji nie dał się zapisać")));
    }
    // The counts gathered so far hold only if this succeeds; on failure the whole result is
    // dropped and the caller gets an error.
    if (auto done = chunk->commit(); !done) {
        export_chunk_logger()->error("KSeF export {}: the package was not committed: {}", reference, done.error());
        return std::unexpected(
            package_not_stored(reference, chunk->interruption().value_or("baza danych przerwała zapis paczki")));
    }
    // Had these been forgotten before the commit, a rollback would leave a document neither stored
    // nor listed as held.
    for (const auto& name : stored_held) forget_held_failure(run.pool, company_id, name);
    // Network calls are made only now, so they do not keep the transaction open. A rate that
    // cannot be fetched or stored leaves a warning and the invoice stays without it; the remaining
    // rates are still tried.
    for (const auto& wanted : rates_wanted) {
        auto rate = state.nbp.fetch(wanted.currency, wanted.issue_date);
        if (!rate) {
            export_chunk_logger()->warn("Failed to fetch NBP rate for {} ({} {}): {}", wanted.ksef_number,
                                        wanted.currency, wanted.issue_date, rate.error());
            continue;
        }
        // The values that pick the invoice, in the order the target names them: KSeF number, then
        // company.
        const nbp::NbpConditionParam params[] = {wanted.ksef_number, wanted.company_id};
        auto saved = nbp::store_invoice_nbp_rate(run.pool, nbp::NbpRateTarget::KsefNumberAndCompany, *rate, params);
        if (!saved)
            export_chunk_logger()->warn("Failed to store NBP rate for {}: {}", wanted.ksef_number, saved.error());
    }
    // Either reason asks for another chunk. When a package is both cut and short of the full
    // range, only the log line differs.
    if (truncated) {
        export_chunk_logger()->info("KSeF export {} was truncated, continuing sync loop", reference);
        result.has_more = true;
    } else if (!covers_full_range) {
        export_chunk_logger()->info("KSeF sync {}: chunk complete, more time periods to cover", subject);
        result.has_more = true;
    }
    if (parked != 0) {
        export_chunk_logger()->info(
            "KSeF sync {} (company {}): {} faktur oczekuje na przypisanie profilu (rozdzielanie firm po nazwie)",
            subject, company_id, parked);
    }
    result.next_from = mark;
    // The result has no field for parked invoices, so they are counted as skipped: 3 duplicates
    // and 2 parked give 5.
    result.skipped_duplicates = duplicates + parked;
    return result;
}

}  // namespace fakton::ksef_sync
