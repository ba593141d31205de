// Refusals KSeF would repeat for the same request, met by a queue of three over three passes:
// a coded 400 rejects each invoice once; a refusal of permissions blocks the company after one
// attempt, keeps every invoice queued and tells each channel, until the login data change.

#include <gtest/gtest.h>

#include "background/companies.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/credential_error.hpp"
#include "ksef_send/ready_queue.hpp"
#include "send_fixture.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using test::KsefReply;

struct FinalErrorCase {
    const char* name;
    // Given once: a second attempt would meet the fake's ordinary acceptance.
    std::vector<KsefReply> replies;
    // Requests the three passes make to the route of the refusal.
    const char* route;
    std::size_t attempts;
    const char* status;      // of every invoice after the passes
    const char* send_error;  // start of every invoice's stored error
    bool blocker;            // the company's credential blocker and the passes' stop reason
};

std::vector<KsefReply> times(const KsefReply& reply, int n) { return std::vector<KsefReply>(static_cast<std::size_t>(n), reply); }

const std::string kPermission = "KSeF odmówił uprawnień do wysyłki faktur tej firmy";

std::vector<FinalErrorCase> cases() {
    return {
        {"a coded 400 on opening the session",
         times(KsefReply::exception(400, 21405, "Błąd walidacji danych wejściowych.", {"Nieobsługiwany formularz."})
                   .for_route("/sessions/online"),
               3),
         "/sessions/online", 3, "rejected",
         "KSeF odrzucił fakturę (kod 21405): Błąd walidacji danych wejściowych. [Nieobsługiwany formularz.]", false},
        {"a coded 400 on sending the invoice",
         times(KsefReply::exception(400, 21180, "Nieprawidłowa zawartość faktury.").for_route("/invoices"), 3),
         "/sessions/online/", 3, "rejected", "KSeF odrzucił fakturę (kod 21180): Nieprawidłowa zawartość faktury.",
         false},
        {"a 403 on opening the session",
         {KsefReply::problem(403, "Brak wymaganych uprawnień do wykonania operacji.").for_route("/sessions/online")},
         "/sessions/online", 1, "ready_to_send", kPermission.c_str(), true},
        {"a 403 on sending the invoice",
         {KsefReply::problem(403, "Brak wymaganych uprawnień do wykonania operacji.").for_route("/invoices")},
         "/sessions/online", 1, "ready_to_send", kPermission.c_str(), true},
        {"status 410 of the invoice",
         {KsefReply::invoice_status(R"({"code": 410, "description": "Nieprawidłowy zakres uprawnień"})")
              .for_route("/invoices/")},
         "/sessions/online", 1, "ready_to_send",
         "KSeF odmówił uprawnień do wysyłki faktur tej firmy (Nieprawidłowy zakres uprawnień)", true},
    };
}

void PrintTo(const FinalErrorCase& c, std::ostream* out) { *out << c.name; }

class FinalErrorTest : public SendFixture, public ::testing::WithParamInterface<FinalErrorCase> {};

TEST_P(FinalErrorTest, IsMetOnceAndShownOnEveryChannel) {
    const FinalErrorCase& c = GetParam();
    std::vector<std::int64_t> ids;
    for (const char* name : {"Pierwszy", "Drugi", "Trzeci"}) {
        ids.push_back(create_invoice(name));
        run("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(ids.back()));
    }
    fake_.script(c.replies);
    std::vector<QueueProcessed> passes;
    for (int pass = 0; pass < 3; ++pass) {
        auto outcome = run_ready_to_send_queue(*state_, sink_, company_);
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        ASSERT_TRUE(std::holds_alternative<QueueProcessed>(*outcome));
        passes.push_back(std::get<QueueProcessed>(*outcome));
    }
    // Session opens, or (for the send route) opens whose session got as far as a POST.
    std::size_t attempts = 0;
    for (const auto& request : fake_.requests_to(c.route))
        if (request.method == "POST" && (std::string_view(c.route) == "/sessions/online"
                                             ? request.path == "/sessions/online"
                                             : request.path.ends_with("/invoices")))
            ++attempts;
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_TRUE(fake_.held_invoices().empty());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(status_of(ids[i]), c.status);
        const std::string error = scalar("SELECT ksef_send_error FROM invoices WHERE id = " + std::to_string(ids[i]));
        // Behind a blocker only the first invoice was tried; the others wait untouched.
        if (c.blocker && i > 0)
            EXPECT_EQ(error, "NULL");
        else
            EXPECT_TRUE(error.starts_with(c.send_error)) << error;
    }

    const auto events = sink_.payloads("ksef:credential-error");
    auto states = background::list_company_background_states(state_->db());
    ASSERT_TRUE(states.has_value()) << states.error();
    if (!c.blocker) {
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(states->front().credential_error.has_value());
        EXPECT_EQ(passes[0], (QueueProcessed{.sent = 0, .failed = 3}));
        EXPECT_EQ(passes[1], QueueProcessed{});
        return;
    }
    // The window's banner: one event, and the record the company's state shows.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "no_permission");
    ASSERT_TRUE(states->front().credential_error.has_value());
    EXPECT_EQ(states->front().credential_error->kind, ksef::CredentialErrorKind::no_permission);
    // Every pass failed with the blocker's sentence, the first after its one attempt.
    EXPECT_EQ(passes[0].failed, 1u);
    for (const auto& pass : passes) {
        ASSERT_TRUE(pass.stopped.has_value());
        EXPECT_TRUE(pass.stopped->starts_with(kPermission)) << *pass.stopped;
        EXPECT_TRUE(pass.stopped->ends_with("Pozostałe faktury czekają w kolejce.")) << *pass.stopped;
    }

    // A new token lifts the blocker: the queue goes out, each invoice once.
    run("UPDATE company_config SET ksef_token_encrypted = '" + crypto::encrypt_token("test-ksef-token") +
        "' WHERE id = 1");
    auto cleared = run_ready_to_send_queue(*state_, sink_, company_);
    ASSERT_TRUE(cleared.has_value()) << cleared.error();
    EXPECT_EQ(std::get<QueueProcessed>(*cleared), (QueueProcessed{.sent = 3, .failed = 0}));
    EXPECT_EQ(fake_.held_invoices().size(), 3u);
    for (const std::int64_t id : ids) EXPECT_EQ(status_of(id), "accepted");
}

INSTANTIATE_TEST_SUITE_P(Table, FinalErrorTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

}  // namespace
}  // namespace fakton::send_test
