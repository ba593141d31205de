// The export's side of KSeF after it is ordered: its status polled until the package is ready,
// and the package's parts downloaded, checked and decrypted.

#include "ksef_sync/export_chunk.hpp"

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <vector>

#include "app_state/app_state.hpp"
#include "ksef/client.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {
namespace {

// Uses the same logger name as export_chunk.cpp, so ordering, polling and download appear under
// one name in the log.
auto export_fetch_logger() { return util::log::get("app_lib::ksef::sync::export_chunk"); }

// What is wrong with a part's bytes against the size and hash KSeF listed for them, if anything.
std::optional<std::string> check_part(std::span<const std::uint8_t> bytes, const std::optional<std::uint64_t>& size,
                                      const std::optional<std::string>& hash) {
    // An absent size or hash is simply not checked here; unjoinable has already refused parts that
    // lack them. The size goes first because it costs nothing and gives the plainer message. The
    // returned text is the end of a sentence whose subject the caller supplies.
    if (size && *size != bytes.size()) {
        return "ma " + std::to_string(bytes.size()) + " B zamiast zapowiedzianych " + std::to_string(*size) + " B";
    }
    // Compared as Base64 text, so the listed hash must be spelled exactly as sha256_base64 writes
    // it.
    if (hash && crypto::sha256_base64(bytes) != *hash) return std::string("ma inny skrót SHA-256 niż zapowiedziany");
    return std::nullopt;
}

// What keeps the listed parts from being joined into the whole package, if anything: KSeF
// lists each with its sizes and hashes, numbered 1…n; without them a part cut short or
// replaced, missing or given twice would not be noticed.
std::optional<std::string> unjoinable(std::span<const ksef::ExportPart> parts) {
    // Reports the first incomplete part only, with everything it lacks. The text continues a
    // sentence that download_package begins with the package's reference.
    for (const auto& part : parts) {
        std::vector<std::string> missing;
        if (!part.part_size) missing.emplace_back("rozmiaru");
        // An empty hash counts as missing, so it is refused before the download rather than after
        // it as a mismatch.
        if (!part.part_hash || part.part_hash->empty()) missing.emplace_back("skrótu");
        if (!part.encrypted_part_size) missing.emplace_back("rozmiaru po zaszyfrowaniu");
        if (!part.encrypted_part_hash || part.encrypted_part_hash->empty())
            missing.emplace_back("skrótu po zaszyfrowaniu");
        if (missing.empty()) continue;
        std::string list;
        // Commas between the items and " ani " before the last: two items give "rozmiaru ani
        // skrótu", three give "rozmiaru, skrótu ani rozmiaru po zaszyfrowaniu".
        for (std::size_t i = 0; i < missing.size(); ++i)
            list += (i == 0 ? "" : i + 1 == missing.size() ? " ani " : ", ") + missing[i];
        return "podaje część " + std::to_string(part.ordinal_number) + " bez " + list +
               ", więc nie da się sprawdzić, czy pobrano ją w całości";
    }
    std::vector<std::uint32_t> numbers;
    for (const auto& part : parts) numbers.push_back(part.ordinal_number);
    // Once sorted, n parts are complete exactly when position i holds i + 1. The numbers 1, 2, 2
    // fail at the third place and 1, 3 at the second, so one comparison finds gaps and repeats
    // alike. The order in which KSeF lists the parts does not matter.
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] == i + 1) continue;
        std::string listed;
        for (const auto n : numbers) listed += (listed.empty() ? "" : ", ") + std::to_string(n);
        return "ma części o numerach " + listed + " zamiast kolejnych numerów od 1 do " +
               std::to_string(numbers.size()) + ", więc nie wiadomo, jak złożyć z nich paczkę";
    }
    return std::nullopt;
}

}  // namespace

util::Result<ksef::ExportStatusResponse> poll_export_status(ksef::KsefClient& client, app_state::AppState& state,
                                                            std::int64_t company_id, std::string_view reference,
                                                            std::string& token) {
    using namespace std::chrono;
    // With the 5 s sleep before each poll this makes the 150 s named in the timeout message, not
    // counting the time of the requests. The "/30" in the log lines and that "150s" are written
    // out by hand, so they have to change along with it.
    constexpr int attempts = 30;
    std::uint32_t errors = 0;
    // One renewal is allowed, and a successful poll does not give it back; only the long pause
    // handled below does.
    bool may_renew = true;
    auto previous = state.clock().now();
    const std::string path = "/invoices/exports/" + ksef::path_segment(reference);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // At the process's end the export is left: the next sync orders it again.
        if (!state.clock().sleep_for(seconds(5), state.ending())) {
            export_fetch_logger()->info("KSeF export {}: the process ends, status polls given up", reference);
            return std::unexpected(std::string(app_state::kWorkEnded));
        }
        const auto now = state.clock().now();
        // Only about 5 s should pass between polls. After a gap of, say, 300 s the machine was
        // probably asleep: earlier errors no longer tell of a present fault, and the session may
        // have run out meanwhile.
        if (now - previous > seconds(60)) {
            export_fetch_logger()->warn(
                "KSeF export status poll {}/30: {} s since the previous poll (system sleep?) — dropping {} "
                "counted error(s) and allowing a session renewal",
                attempt, duration_cast<seconds>(now - previous).count(), errors);
            errors = 0;
            may_renew = true;
        }
        auto reply = client.get_page<ksef::ExportStatusResponse>(
            path, token.empty() ? std::nullopt : std::optional<std::string_view>(token));
        // Taken after the reply, so a slow request is not mistaken for a pause.
        previous = state.clock().now();
        if (reply) {
            // Any reply that arrives breaks the run of errors, whatever status code it carries.
            errors = 0;
            const std::optional<ksef::ExportPackage>& package = reply->package;
            const std::size_t parts = package ? package->parts.size() : 0;
            const auto code = reply->status.code;
            export_fetch_logger()->info("KSeF export status poll {}/30: code={}, parts={}", attempt, code, parts);
            // 210: the export expired before it was fetched; the caller orders it again.
            if (code == 200 || code == 210) return std::move(*reply);
            // Other codes under 300 mean that the export is still being prepared, so polling goes
            // on.
            if (code < 300) continue;
            const std::string description = reply->status.description;
            // Asked before the general ranges, so that an interruption gets its own wording with
            // KSeF's details rather than the plain failure text.
            if (ksef::KsefError::is_interruption_code(code)) {
                return std::unexpected(util::log_and_err(
                    "Eksport KSeF nie powiódł się (ref=" + std::string(reference) + "): " + std::to_string(code),
                    ksef::KsefError::interrupted(code, description,
                                                 reply->status.details.value_or(std::vector<std::string>{}))
                        .to_string()));
            }
            // Codes from 300 to 399 are reported as unexpected, and those from 400 up as a failed
            // export. Both end the polling.
            if (code < 400) {
                return std::unexpected(util::log_and_err(
                    "Nieoczekiwany kod statusu eksportu KSeF (ref=" + std::string(reference) + "): " + std::to_string(code),
                    description));
            }
            return std::unexpected(util::log_and_err(
                "Eksport KSeF nie powiódł się (ref=" + std::string(reference) + "): " + std::to_string(code), description));
        }
        const ksef::KsefError& error = reply.error();
        if (error.ends_work()) {
            export_fetch_logger()->info("KSeF export {}: the process ends, its status poll cut off", reference);
            return std::unexpected(std::string(app_state::kWorkEnded));
        }
        // Polling on would only send more requests into the limit. The error's text goes back
        // unwrapped.
        if (error.kind == ksef::KsefError::Kind::RateLimited) {
            export_fetch_logger()->warn("KSeF export status poll {}/30 aborted, not retried: {}", attempt,
                                        error.to_string());
            return std::unexpected(error.to_string());
        }
        // If the renewal is used up, or the environment now set is not the client's, a 401 is not
        // handled here and counts as an ordinary error below.
        if (error.kind == ksef::KsefError::Kind::Http && error.status == 401 && may_renew &&
            client.environment() == state.environment.get()) {
            // Cleared before the attempt, so another 401 with the new token cannot start a loop of
            // renewals.
            may_renew = false;
            if (auto held = ensure_lease_held(state, "renewing the session", company_id); !held)
                return std::unexpected(held.error());
            export_fetch_logger()->warn("KSeF export status poll {}/30: 401 — renewing the session and polling on",
                                        attempt);
            auto renewed = renew_session_for(state, company_id);
            // The time spent renewing is left out of the pause check; otherwise a slow renewal
            // could pass for a system sleep and allow yet another one.
            previous = state.clock().now();
            if (renewed) {
                export_fetch_logger()->info("KSeF export status poll {}/30: session renewed", attempt);
                // Writes into the caller's variable, so the download and any further order use the
                // new token too. The 401 is not counted as an error, but it has used up one of the
                // attempts.
                token = *renewed;
                continue;
            }
            // The renewal's error is plain text, so its kind is read from the wording. A rate
            // limit and an outage go back unchanged; anything else is wrapped together with the
            // 401 that led to it.
            const std::string& t = renewed.error();
            if (ksef::KsefError::rate_limit_retry_after(t)) {
                export_fetch_logger()->warn("KSeF export status poll {}/30: renewal rate limited: {}", attempt, t);
                return std::unexpected(t);
            }
            if (ksef::KsefError::is_outage_message(t)) {
                export_fetch_logger()->warn("KSeF export status poll {}/30: renewal failed, KSeF unreachable: {}",
                                            attempt, t);
                return std::unexpected(t);
            }
            return std::unexpected(util::log_and_err(
                "Nie udało się odnowić sesji podczas sprawdzania statusu eksportu (" + t + ")", error.to_string()));
        }
        ++errors;
        export_fetch_logger()->warn("KSeF export status poll {}/30 error ({} consecutive): {}", attempt, errors,
                                    error.to_string());
        // Four errors followed by a good reply start again from zero; the fifth in a row ends the
        // polling.
        if (errors >= 5) {
            return std::unexpected(util::log_and_err(
                "Nie udało się sprawdzić statusu eksportu po " + std::to_string(errors) + " kolejnych błędach",
                error.to_string()));
        }
    }
    // Reached when the attempts run out while the export is still in preparation, or with fewer
    // than five errors in a row at the end.
    export_fetch_logger()->error("KSeF export {}: no complete status after 30 polls", reference);
    return std::unexpected("Timeout oczekiwania na eksport KSeF (150s)");
}

// All or nothing: the first part that cannot be fetched, checked or decrypted ends the call, and
// the bytes joined so far are dropped. The token is not renewed here, so it should be the one that
// polling left behind.
util::Result<std::vector<std::uint8_t>> download_package(ksef::KsefClient& client, std::string_view token,
                                                         std::string_view reference,
                                                         std::span<const ksef::ExportPart> parts_in,
                                                         const crypto::AesKey& key, const crypto::AesIv& iv) {
    if (auto problem = unjoinable(parts_in)) {
        export_fetch_logger()->error("KSeF export {}: parts refused before download: {}", reference, *problem);
        return std::unexpected("Paczka eksportu KSeF (ref=" + std::string(reference) + ") " + *problem +
                               ". Nic nie zapisano — ten zakres zostanie pobrany ponownie przy następnej "
                               "synchronizacji.");
    }
    // The span is read-only, so a copy is sorted. The numbers are known to run from 1 to n by now,
    // which makes the order of joining unambiguous.
    std::vector<ksef::ExportPart> parts(parts_in.begin(), parts_in.end());
    std::stable_sort(parts.begin(), parts.end(), [](const ksef::ExportPart& a, const ksef::ExportPart& b) {
        return a.ordinal_number < b.ordinal_number;
    });
    // Each part is encrypted on its own; their plain bytes joined make the ZIP archive.
    std::vector<std::uint8_t> joined;
    for (const auto& part : parts) {
        export_fetch_logger()->info("Downloading export part {}: {}", part.ordinal_number, ksef::url_for_log(part.url));
        auto bytes = client.download_bytes(part.url, token);
        const std::string context = "Nie udało się pobrać części eksportu " + std::to_string(part.ordinal_number);
        if (!bytes) return std::unexpected(log_ksef_err(context, bytes.error()));
        // Checked before decrypting, so a damaged download is reported as such and not as a failed
        // decryption.
        if (auto mismatch = check_part(*bytes, part.encrypted_part_size, part.encrypted_part_hash))
            return std::unexpected(util::log_and_err(context, "zaszyfrowana część " + *mismatch));
        // Each part starts again from the same key and IV, so parts can be decrypted separately
        // and must not be joined before this step.
        auto plain = crypto::aes_decrypt(key, iv, *bytes);
        if (!plain) {
            return std::unexpected(util::log_and_err(
                "Nie udało się odszyfrować części eksportu " + std::to_string(part.ordinal_number), plain.error()));
        }
        // The second check covers the decrypted bytes, against their own listed size and hash,
        // before they join the archive.
        if (auto mismatch = check_part(*plain, part.part_size, part.part_hash))
            return std::unexpected(util::log_and_err(context, "odszyfrowana część " + *mismatch));
        // Tested before the bytes are added, so the joined archive does not grow past the limit.
        // Exactly 1 GiB still passes, and the message shows the limit as 1024 MiB.
        if (joined.size() + plain->size() > max_package_bytes) {
            return std::unexpected(util::log_and_err(
                context, "paczka przekracza " + std::to_string(max_package_bytes >> 20) + " MiB"));
        }
        joined.insert(joined.end(), plain->begin(), plain->end());
    }
    return joined;
}

}  // namespace fakton::ksef_sync
