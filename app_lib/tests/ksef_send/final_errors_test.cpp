// Refusals KSeF would repeat for the same request, met by a queue of three over three passes:
// a coded 400 rejects each invoice once; a refusal of permissions blocks the company after one
// attempt, keeps every invoice queued and tells each channel, until the login data change.

#include <gtest/gtest.h>

#include "background/companies.hpp"
#include "crypto/rsa.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/client.hpp"
#include "ksef/credential_error.hpp"
#include "ksef_send/manual_send.hpp"
#include "ksef_send/ready_queue.hpp"
#include "ksef_send/session_services.hpp"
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
        {"a 400 without a code on opening the session",
         times(KsefReply::json(400, "").for_route("/sessions/online").as_fault(), 9), "/sessions/online", 3, "rejected",
         "KSeF odrzucił żądanie wysyłki tej faktury (HTTP 400, bez kodu błędu).", false},
        {"a coded 400 on sending the invoice",
         times(KsefReply::exception(400, 21403, "Nieprawidłowy skrót pliku.").for_route("/invoices"), 3),
         "/sessions/online/", 3, "rejected", "KSeF odrzucił fakturę (kod 21403): Nieprawidłowy skrót pliku.",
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

class CodedRefusalTest : public SendFixture {};

// A coded 400 on the session's opening or the send is read by what its code names: a session
// KSeF will not take the document in (21180, 21173) is replaced by a new one, a key it does not
// know (21470) is fetched again, each once; only a code about the document rejects the invoice.
// Met again after that one more try, a session's or key's code leaves the invoice where it was.
TEST_F(CodedRefusalTest, ACodeIsReadByWhatItNames) {
    struct Case {
        const char* name;
        std::uint32_t code;
        const char* description;
        const char* route;  // the request refused
        int times;          // refusals in a row
        const char* status;
        std::size_t opened;         // sessions opened
        std::size_t key_fetches;    // readings of the Ministry's key list
        const char* send_error;     // start of the stored error; "NULL" for none
    };
    const Case cases[] = {
        {"21180 on the send", 21180, "Status sesji nie pozwala na wykonanie operacji.", "/invoices", 1, "accepted", 2,
         0, "NULL"},
        {"21173 on the send", 21173, "Brak sesji o wskazanym numerze referencyjnym.", "/invoices", 1, "accepted", 2, 0,
         "NULL"},
        {"21470 on opening the session", 21470,
         "Przesłany identyfikator klucza jest nieznany lub wskazuje na wycofany klucz.", "/sessions/online", 1,
         "accepted", 2, 1, "NULL"},
        {"21180 on the send of the new session too", 21180, "Status sesji nie pozwala na wykonanie operacji.",
         "/invoices", 2, "draft", 2, 0, "KSeF odpowiedział błędem (kod 21180): Status sesji nie pozwala"},
        {"21470 after the key was fetched again", 21470,
         "Przesłany identyfikator klucza jest nieznany lub wskazuje na wycofany klucz.", "/sessions/online", 2, "draft",
         2, 1, "KSeF odpowiedział błędem (kod 21470): Przesłany identyfikator klucza"},
        {"a code about the document", 21403, "Nieprawidłowy skrót pliku.", "/invoices", 1, "rejected", 1, 0,
         "KSeF odrzucił fakturę (kod 21403): Nieprawidłowy skrót pliku."},
    };
    int year = 2012;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = create_invoice("Kontrahent sp. z o.o.", std::to_string(year++) + "-03-12");
        // The key list is read before the first case; each case counts its own readings.
        (void)state_->ksef_client.get()->fetch_mf_session_key();
        const std::size_t keys_before = fake_.requests_to("/security/public-key-certificates").size();
        const std::size_t before = fake_.requests().size();
        fake_.script(std::vector<KsefReply>(static_cast<std::size_t>(c.times),
                                            KsefReply::exception(400, c.code, c.description).for_route(c.route)));
        (void)send_under_lease_for(*state_, sink_, state_->environment_generation.load(), company_, id,
                                   std::chrono::seconds(5));
        EXPECT_EQ(status_of(id), c.status);
        std::size_t opened = 0;
        const auto all = fake_.requests();
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i].method == "POST" && all[i].path == "/sessions/online") ++opened;
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(fake_.requests_to("/security/public-key-certificates").size() - keys_before, c.key_fetches);
        const std::string error = scalar("SELECT ksef_send_error FROM invoices WHERE id = " + std::to_string(id));
        EXPECT_TRUE(error.starts_with(c.send_error)) << error;
        const auto held = held_under_number(id);
        EXPECT_EQ(held.size(), std::string(c.status) == "accepted" ? 1u : 0u);
        if (!held.empty()) {
            EXPECT_EQ(scalar("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(id)), held[0].ksef_number);
        }
        EXPECT_TRUE(sink_.payloads("ksef:credential-error").empty());
    }

    // A queue of three meeting one 21470: the key is fetched again once, and all three go out.
    std::vector<std::int64_t> ids;
    for (const char* name : {"Pierwszy", "Drugi", "Trzeci"}) {
        ids.push_back(create_invoice(name, "2020-05-05"));
        run("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(ids.back()));
    }
    const std::size_t keys_before = fake_.requests_to("/security/public-key-certificates").size();
    fake_.script({KsefReply::exception(400, 21470,
                                       "Przesłany identyfikator klucza jest nieznany lub wskazuje na wycofany klucz.")
                      .for_route("/sessions/online")});
    auto outcome = run_ready_to_send_queue(*state_, sink_, company_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(std::get<QueueProcessed>(*outcome), (QueueProcessed{.sent = 3, .failed = 0}));
    EXPECT_EQ(fake_.requests_to("/security/public-key-certificates").size() - keys_before, 1u);
    for (const std::int64_t id : ids) EXPECT_EQ(status_of(id), "accepted");
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

// A key KSeF names unknown (21470) on the token login or on the session's opening: its list is
// read again once and the request made again. Met again after that, the queue's pass stops
// once with a sentence on the company and every invoice still queued; the next pass tries again.
TEST_F(CodedRefusalTest, AKeyRefusedIsFetchedAgainOnceAndALastingRefusalStopsThePassOnce) {
    const std::string description = "Przesłany identyfikator klucza jest nieznany lub wskazuje na wycofany klucz.";
    const struct {
        const char* name;
        const char* route;
        int times;
    } cases[] = {
        {"the token login, once", "/auth/ksef-token", 1},
        {"the token login, lasting", "/auth/ksef-token", 2},
        {"the session's opening, once", "/sessions/online", 1},
        {"the session's opening, lasting", "/sessions/online", 2},
    };
    const auto posts_to = [&](const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : fake_.requests()) n += r.method == "POST" && r.path == path;
        return n;
    };
    int year = 2030;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool lasting = c.times > 1;
        clear_session(*state_, company_);
        run("DELETE FROM ksef_send_queue_blockers");
        std::vector<std::int64_t> ids;
        for (const char* name : {"Pierwszy", "Drugi", "Trzeci"}) {
            ids.push_back(create_invoice(name, std::to_string(year++) + "-05-05"));
            run("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(ids.back()));
        }
        // The key list is read before the case; each case counts its own readings.
        (void)state_->ksef_client.get()->fetch_mf_session_key();
        const std::size_t keys_before = fake_.requests_to("/security/public-key-certificates").size();
        const std::size_t refused_before = posts_to(c.route);
        fake_.script(std::vector<KsefReply>(static_cast<std::size_t>(c.times),
                                            KsefReply::exception(400, 21470, description).for_route(c.route)));
        auto outcome = run_ready_to_send_queue(*state_, sink_, company_);
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        const auto pass = std::get<QueueProcessed>(*outcome);
        EXPECT_EQ(fake_.requests_to("/security/public-key-certificates").size() - keys_before, 1u);
        if (!lasting) {
            EXPECT_EQ(pass, (QueueProcessed{.sent = 3, .failed = 0}));
            for (const std::int64_t id : ids) EXPECT_EQ(status_of(id), "accepted");
            continue;
        }
        // One refusal, the key list read again, the request once more: then the pass stops.
        EXPECT_EQ(posts_to(c.route) - refused_before, 2u);
        EXPECT_EQ(pass.sent, 0u);
        ASSERT_TRUE(pass.stopped.has_value());
        EXPECT_TRUE(pass.stopped->starts_with(ksef::KsefError::key_refused_marker)) << *pass.stopped;
        EXPECT_EQ(scalar("SELECT reason FROM ksef_send_queue_blockers WHERE company_id = " + std::to_string(company_)),
                  ksef::KsefError::key_still_refused().message);
        for (const std::int64_t id : ids) EXPECT_EQ(status_of(id), "ready_to_send");
        EXPECT_TRUE(fake_.held_invoices().empty() || held_under_number(ids[0]).empty());

        auto next = run_ready_to_send_queue(*state_, sink_, company_);
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_EQ(std::get<QueueProcessed>(*next), (QueueProcessed{.sent = 3, .failed = 0}));
        EXPECT_EQ(scalar("SELECT count(*) FROM ksef_send_queue_blockers"), "0");
    }
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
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
