// An invoice whose send had no known outcome when the backup was made comes back from the
// restore as far as KSeF can still be asked about it: with the session its document went out
// in, every way of settling asks KSeF and sends nothing again; from an archive without that
// session, or of another environment, nothing sends it again on its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "background/pending_pass.hpp"
#include "background/recovery_pass.hpp"
#include "background/services.hpp"
#include "backup/backup.hpp"
#include "backup/restore.hpp"
#include "daemon/control.hpp"
#include "ksef_send/manual_send.hpp"
#include "send_fixture.hpp"
#include "support/process.hpp"

namespace fakton::send_test {
namespace {

using test::KsefReply;
using test::KsefReplyFault;

class RestoredSendTest : public SendFixture {
public:
    void SetUp() override {
        SendFixture::SetUp();
        judge_retry_after();
        use_short_client_timeout();
    }
    void past_blocks() {
        clock_->advance(std::chrono::minutes(2));
        state_->clear_rate_limits();
        state_->record_ksef_success();
    }
    background::Stop no_stop() const { return {std::stop_token{}, state_->shared_clock()}; }
    background::BackgroundServices services() {
        const std::shared_ptr<app_state::AppState> borrowed(std::shared_ptr<app_state::AppState>(), state_.get());
        return background::default_services(borrowed, nullptr);
    }
    // The company backed up as the export writes it for `environment`; with `older`, as an
    // archive written before the invoices carried their sends' sessions and hashes.
    std::filesystem::path backup(const std::string& environment, bool older) {
        const auto archive = dir_.path() / "kopia.tar.gz";
        auto exported = backup::export_data_core(sink_, state_->db(), company_, environment, dir_.path(), archive.string());
        EXPECT_TRUE(exported.has_value()) << exported.error();
        if (older) without_send_records(archive);
        return archive;
    }
    util::Result<commands::ImportDataReport> restore(const std::filesystem::path& archive) {
        return backup::import_data_core(state_->db(), state_->active_company_id, dir_.path(), archive.string(),
                                        records::KsefEnvironment::test, sink_);
    }

private:
    static void without_send_records(const std::filesystem::path& archive) {
        static constexpr const char* kStrip = R"(import io, json, sys, tarfile
path = sys.argv[1]
with tarfile.open(path) as t:
    members = [(m, t.extractfile(m).read()) for m in t.getmembers()]
with tarfile.open(path, 'w:gz', format=tarfile.GNU_FORMAT) as out:
    for m, data in members:
        if m.name == 'invoices.json':
            invoices = json.loads(data)
            for e in invoices:
                for key in ('ksef_session_reference_number', 'ksef_document_hash', 'ksef_sent_document_hashes'):
                    del e[key]
            data = json.dumps(invoices, ensure_ascii=False, indent=2).encode()
        m.size = len(data)
        out.addfile(m, io.BytesIO(data))
)";
        const auto result = test::run_process({.program = "/usr/bin/python3",
                                               .args = {"-c", kStrip, archive.string()},
                                               .env = {{"PATH", "/usr/bin:/bin"}}});
        ASSERT_EQ(result.status, 0) << result.err;
    }
};

// Still processing at each of the first send's 30 polls, accepted at the next question.
std::vector<std::uint32_t> processing_past_polls() {
    std::vector<std::uint32_t> codes(30, 100);
    codes.push_back(200);
    return codes;
}

struct Settle {
    const char* name;
    std::function<void(RestoredSendTest&)> settle;
};
const Settle kRecovery{"the recovery", [](RestoredSendTest& t) {
                           (void)background::recover_sending_documents(*t.state_, t.sink_, std::nullopt, t.services());
                       }};
const Settle kSendLocal{"send --local", [](RestoredSendTest& t) {
                            (void)daemon::control::settle_sending_locally(*t.state_);
                        }};
const Settle kPendingPass{"the pass over pending invoices", [](RestoredSendTest& t) {
                              (void)background::settle_pending_sends(*t.state_, t.sink_, t.no_stop(), t.services());
                          }};

TEST_F(RestoredSendTest, AnUnsettledSendIsAskedAboutAfterTheRestoreAndNeverSentAgainBlindly) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> codes;  // KSeF's statuses of the first copy
        bool reply_lost;                   // the first send's reply lost, the session's list out of reach
        const char* left;                  // what the first send leaves
        const char* environment;           // of the archive
        bool older;                        // an archive without the sends' sessions
        std::vector<const Settle*> settles;
        // After the restore: the status, then after each settling.
        const char* restored;
        std::vector<const char*> settled;
    };
    const Case cases[] = {
        {"'sending', KSeF still processing at the first settling", processing_past_polls(), true, "sending", "test",
         false, {&kRecovery, &kRecovery}, "sending", {"sending", "accepted"}},
        {"'sending', KSeF accepted", {200}, true, "sending", "test", false, {&kSendLocal}, "sending", {"accepted"}},
        {"'pending'", processing_past_polls(), false, "pending", "test", false, {&kPendingPass}, "pending",
         {"accepted"}},
        // Nothing here can ask the other environment's KSeF, and nothing sends a draft on its own.
        {"'pending' of another environment", processing_past_polls(), false, "pending", "production", false,
         {&kPendingPass, &kRecovery, &kSendLocal}, "draft", {"draft", "draft", "draft"}},
        {"'sending' of another environment", {200}, true, "sending", "production", false,
         {&kRecovery, &kSendLocal, &kPendingPass}, "draft", {"draft", "draft", "draft"}},
        // Without the session nothing can be asked: the invoice waits for the user.
        {"'sending' from an older archive", {200}, true, "sending", "test", true,
         {&kRecovery, &kSendLocal, &kPendingPass}, "pending", {"pending", "pending", "pending"}},
    };
    int year = 2019;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A year of its own, so each case's number is one KSeF holds only from that case.
        const std::int64_t id = create_invoice("Kontrahent sp. z o.o.", std::to_string(year++) + "-03-12");
        fake_.set_invoice_status_codes(c.codes);
        if (c.reply_lost) {
            fake_.fault_next_invoice_reply(KsefReplyFault::late, kLateReply);
            fake_.fail_session_listings(1);
        }
        (void)ksef_send::send_under_lease_for(*state_, sink_, state_->environment_generation.load(), company_, id,
                                              std::chrono::seconds(5));
        ASSERT_EQ(status_of(id), c.left);
        ASSERT_EQ(documents_received(id), 1u);
        const std::string session = column(id, "ksef_session_reference_number");
        ASSERT_NE(session, "NULL");

        auto report = restore(backup(c.environment, c.older));
        ASSERT_TRUE(report.has_value()) << report.error();
        EXPECT_EQ(status_of(id), c.restored);
        EXPECT_EQ(column(id, "ksef_session_reference_number"),
                  std::string(c.environment) == "test" && !c.older ? session : "NULL");
        past_blocks();
        for (std::size_t n = 0; n < c.settles.size(); ++n) {
            SCOPED_TRACE(c.settles[n]->name);
            c.settles[n]->settle(*this);
            EXPECT_EQ(status_of(id), c.settled[n]);
            EXPECT_EQ(documents_received(id), 1u);
            past_blocks();
        }
        const auto held = held_under_number(id);
        ASSERT_EQ(held.size(), 1u);
        if (std::string(c.settled.back()) == "accepted") {
            EXPECT_EQ(column(id, "ksef_number"), held[0].ksef_number);
        }
        if (c.older) {
            // The user's retry finds the document among the invoices KSeF stores under its
            // number and links the invoice to it, sending nothing.
            auto retried = ksef_send::retry_send_under_lease(*state_, sink_, id);
            ASSERT_TRUE(retried.has_value()) << retried.error().message;
            EXPECT_EQ(status_of(id), "accepted");
            EXPECT_EQ(column(id, "ksef_number"), held[0].ksef_number);
            EXPECT_EQ(documents_received(id), 1u);
            EXPECT_EQ(held_under_number(id).size(), 1u);
        }
        fake_.set_invoice_status_codes({200});
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

}  // namespace
}  // namespace fakton::send_test
