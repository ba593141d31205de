/*
 * Supplies the wording and the starting decisions of a synchronisation. The company's stored IDWew
 * context decides which subject types are synchronised, the label functions name those types in
 * Polish, and a pass or loop that ends early is turned into a result or a user sentence. A
 * database failure while reading the context comes back as an error value, not as an exception.
 */
#include "ksef_sync/types.hpp"

#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "ksef/error.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {

std::string_view display(ksef::SubjectType subject) { return records::to_code(subject); }

std::string_view short_label(ksef::SubjectType subject) {
    switch (subject) {
        case ksef::SubjectType::Subject1:
            return "wystawione";
        case ksef::SubjectType::Subject2:
            return "otrzymane";
        case ksef::SubjectType::Subject3:
            return "jednostka (Podmiot3)";
    }
    // Reached only by a value outside the three enumerators; the label is then empty.
    return {};
}

std::string_view range_label(ksef::SubjectType subject) {
    switch (subject) {
        case ksef::SubjectType::Subject1:
            return "faktur wystawionych";
        case ksef::SubjectType::Subject2:
            return "faktur otrzymanych";
        case ksef::SubjectType::Subject3:
            return "faktur jednostki (Podmiot3)";
    }
    return {};
}

std::string_view lease_lost_message(LeaseLost loss) {
    switch (loss) {
        case LeaseLost::TakenOver:
            return lease_taken_text;
        case LeaseLost::Unconfirmed:
            return lease_unconfirmed_text;
        case LeaseLost::DiskFull:
            return lease_disk_full_text;
    }
    // A value outside the enumerators reads as a takeover, so an abort always has a sentence.
    return lease_taken_text;
}

std::string subject_loop_abort_message(const SubjectLoopAbort& abort) {
    struct Visitor {
        std::string operator()(const SubjectLoopAbort::EnvironmentChanged&) const { return std::string(env_changed_text); }
        std::string operator()(const SubjectLoopAbort::LeaseLost& lost) const {
            return std::string(lease_lost_message(lost.loss));
        }
        std::string operator()(const SubjectLoopAbort::RateLimit& limit) const { return limit.block.message; }
        std::string operator()(const SubjectLoopAbort::Failed& failed) const { return failed.message; }
    };
    // `std::visit` needs an overload for each alternative, so a new abort reason does not compile
    // until it gets its text here.
    return std::visit(Visitor{}, abort.reason);
}

SubjectSyncResult failed_pass(std::string error) {
    SubjectSyncResult result;
    // The three lookups read the error text, so they must come before it is moved into the result.
    result.retry_after_secs = ksef::KsefError::rate_limit_retry_after(error);
    result.rate_group = ksef::KsefError::rate_limit_group(error);
    result.ksef_outage = ksef::KsefError::is_outage_message(error);
    result.error = std::move(error);
    return result;
}

util::Result<std::optional<std::optional<std::string>>> read_auth_context_idwew(const db::Pool& pool,
                                                                                std::int64_t company_id,
                                                                                std::string_view context) {
    // SQLiteCpp reports prepare, bind and step failures by throwing; the catch below turns them
    // into the same logged error as a failed acquire.
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        auto st = (*conn)->prepare("SELECT auth_context_idwew FROM company_config WHERE id = ?");
        st->bind(1, company_id);
        // The outer optional tells whether the row exists, the inner one whether the column holds
        // a value: no row gives an empty outer, NULL a filled outer with an empty inner.
        if (!st->executeStep()) return std::optional<std::optional<std::string>>{};
        if (st->getColumn(0).isNull()) return std::optional<std::optional<std::string>>(std::optional<std::string>{});
        return std::optional<std::optional<std::string>>(st->getColumn(0).getString());
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

util::Result<std::vector<ksef::SubjectType>> sync_subjects_for_company(const db::Pool& pool, std::int64_t company_id) {
    auto read = read_auth_context_idwew(pool, company_id, "Nie udało się odczytać konfiguracji firmy");
    if (!read) return std::unexpected(read.error());
    const auto& idwew = *read;
    // Only a missing row is an error here; a NULL context goes on to the default pair below.
    if (!idwew) {
        util::log::get("app_lib::ksef::orchestration::subject_sync")
            ->error("KSeF sync: brak wiersza company_config dla company_id={}", company_id);
        return std::unexpected("Aktywna firma nie istnieje");
    }
    // A context that trims to nothing counts like NULL, so such a company gets Subject1 and
    // Subject2 instead of Subject3.
    if (*idwew && !util::text_util::trim(**idwew).empty())
        return std::vector<ksef::SubjectType>{ksef::SubjectType::Subject3};
    return std::vector<ksef::SubjectType>{ksef::SubjectType::Subject1, ksef::SubjectType::Subject2};
}

}  // namespace fakton::ksef_sync
