/*
 * Checks one send of a document to a fake KSeF, from opening the session to the last status poll,
 * and how a status answer is sorted into an outcome. The sorting is tested on answers built by
 * hand. The other tests call flow(), mostly after scripting replies or faults on the fake, and
 * compare the returned result and stage with what the fake recorded. Past the end of a script the
 * fake gives its own answers, which accept the document. The fake and the sink outlive a run, so
 * looping cases take counts first or clear what they read.
 */
#include "ksef_send/send_flow.hpp"

#include <gtest/gtest.h>

#include "crypto/rsa.hpp"
#include "ksef/client.hpp"
#include "send_fixture.hpp"
#include "support/fa3_document.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using test::KsefReply;
using test::KsefReplyFault;

ksef::InvoiceStatusResponse status(std::uint32_t code, std::string description,
                                   std::optional<std::vector<std::string>> details = std::nullopt,
                                   std::optional<std::string> ksef_number = std::nullopt,
                                   const std::map<std::string, std::string>& extensions = {}) {
    ksef::InvoiceStatusResponse r;
    r.reference_number = "EE-1";
    r.ksef_number = std::move(ksef_number);
    r.status.code = code;
    r.status.description = std::move(description);
    r.status.details = std::move(details);
    // The extensions are read from JSON text, so they get the form the reader gives them. The
    // description in that text is dropped, as only the extensions are copied.
    if (!extensions.empty()) {
        nlohmann::json ext = extensions;
        auto parsed = records::read_json_text<ksef::StatusInfo>(
            nlohmann::json{{"code", code}, {"description", "d"}, {"extensions", ext}}.dump());
        r.status.extensions = parsed->extensions;
    }
    return r;
}

// An answer becomes a final status, still processing, a duplicate, or an error for codes that do
// not judge the invoice itself (350, 405, 410, 500 and 550 here). A 200 becomes Accepted only with
// a KSeF number beside it.
TEST(ClassifyInvoiceStatus, MapsEachStatusCode) {
    struct Case {
        const char* name;
        ksef::InvoiceStatusResponse answer;
        // True for a resend, where a 440 may point to the copy sent before. With
        // originalKsefNumber K it gives DuplicateOf K; when the number is blank, or the flag is
        // false, the same 440 is a plain rejection.
        bool accept_duplicate;
        ksef::KsefResult<InvoiceStatusClass> expected;
    };
    // SO-1 is the session of this send. A duplicate keeps it unless the answer names an earlier
    // session, as the row with SO-0 does.
    const std::vector<Case> cases = {
        {"accepted", status(200, "Sukces", std::nullopt, "5260250274-20250312-0123456789AB-CD"), false,
         FinalStatus{Accepted{"EE-1", "5260250274-20250312-0123456789AB-CD", "SO-1"}}},
        {"200 without a number is not final", status(200, "Sukces"), false, StillProcessing{}},
        {"received", status(100, "Faktura przyjęta do dalszego przetwarzania"), false, StillProcessing{}},
        {"processing", status(150, "Przetwarzanie"), false, StillProcessing{}},
        {"cancelled by an error of its session", status(405, "Przetwarzanie anulowane z powodu błędu sesji"), false,
         std::unexpected(ksef::KsefError::interrupted(405, "Przetwarzanie anulowane z powodu błędu sesji", {}))},
        {"decryption error", status(435, "Błąd odszyfrowania pliku"), false,
         FinalStatus{Rejected{"EE-1", "Błąd odszyfrowania pliku"}}},
        // The session's permissions, not the invoice: the company's blocker.
        {"permissions", status(410, "Nieprawidłowy zakres uprawnień"), false,
         std::unexpected(ksef::KsefError::permission_denied("Nieprawidłowy zakres uprawnień"))},
        {"attachment not allowed", status(415, "Brak możliwości wysyłania faktury z załącznikiem"), false,
         FinalStatus{Rejected{"EE-1", "Brak możliwości wysyłania faktury z załącznikiem"}}},
        {"invoice file failed verification", status(430, "Błąd weryfikacji pliku faktury"), false,
         FinalStatus{Rejected{"EE-1", "Błąd weryfikacji pliku faktury"}}},
        {"cancelled inside KSeF", status(550, "Operacja została anulowana przez system", std::vector<std::string>{"Spróbuj ponownie"}),
         false,
         std::unexpected(ksef::KsefError::interrupted(550, "Operacja została anulowana przez system", {"Spróbuj ponownie"}))},
        {"unknown failure inside KSeF", status(500, "Nieznany błąd (500)"), false,
         std::unexpected(ksef::KsefError::interrupted(500, "Nieznany błąd (500)", {}))},
        {"redirect code", status(350, "Dziwne"), false,
         std::unexpected(ksef::KsefError::http(350, "Nieoczekiwany kod statusu: 350 Dziwne"))},
        {"rejected with details", status(450, "Błąd", std::vector<std::string>{"a", "b"}), false,
         FinalStatus{Rejected{"EE-1", "Błąd [a; b]"}}},
        {"rejected with empty details", status(450, "Błąd", std::vector<std::string>{}), false,
         FinalStatus{Rejected{"EE-1", "Błąd"}}},
        {"duplicate on a first send", status(440, "Duplikat", std::nullopt, std::nullopt, {{"originalKsefNumber", "K"}}),
         false, FinalStatus{Rejected{"EE-1", "Duplikat"}}},
        {"duplicate on a resend, session from the send",
         status(440, "Duplikat", std::nullopt, std::nullopt, {{"originalKsefNumber", "K"}}), true,
         DuplicateOf{"K", "SO-1"}},
        {"duplicate on a resend, earlier session named",
         status(440, "Duplikat", std::nullopt, std::nullopt,
                {{"originalKsefNumber", "K"}, {"originalSessionReferenceNumber", "SO-0"}}),
         true, DuplicateOf{"K", "SO-0"}},
        {"duplicate on a resend with a blank number",
         status(440, "Duplikat", std::nullopt, std::nullopt, {{"originalKsefNumber", "  "}}), true,
         FinalStatus{Rejected{"EE-1", "Duplikat"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole value is compared, texts included. Details are joined into the reason, so Błąd
        // with a and b must read Błąd [a; b], while an empty list must add no brackets.
        EXPECT_EQ(classify_invoice_status(c.answer, "EE-1", "SO-1", c.accept_duplicate), c.expected);
    }
}

class SendFlowTest : public SendFixture {
public:
    // Runs one complete send and returns when it has ended. The session key is local to this call
    // and passed by pointer, so the run must not keep it. An empty before_invoice_leaves means no
    // step before the POST.
    SendFlowRun flow(std::function<util::Result<void>(const std::string&)> before_invoice_leaves = {}) {
        auto client = state_->ksef_client.get();
        auto key = client->fetch_mf_session_key();
        EXPECT_TRUE(key.has_value());
        token_ = fake_.issue_access_token();
        return execute_send_flow(SendFlowInput{.state = state_.get(),
                                               .client = client.get(),
                                               .session_key = &*key,
                                               .sink = &sink_,
                                               .company_id = company_,
                                               .generation = state_->environment_generation.load(),
                                               .invoice_id = 7,
                                               .access_token = token_,
                                               .xml = xml_,
                                               .invoice_number = "FV/7",
                                               .before_invoice_leaves = std::move(before_invoice_leaves)});
    }
    // A run that reaches polling emits three progress events besides one for each poll, so 33
    // events mean 30 polls. The sink must hold exactly one such run: with fewer than three events
    // the unsigned subtraction wraps.
    std::size_t polls() const { return sink_.payloads("ksef:send-progress").size() - 3; }

    std::string token_;
    // The Polish letters take two bytes each in UTF-8, so the document has more bytes than
    // characters and a size counted in characters would show.
    std::string xml_ = test::small_fa3_document("5260250274", "Zażółć");
};

// Pins the limits of polling: at most 30 polls, an end at the fifth failure in a row, and after
// the 30th poll a choice by the total of failures, where 16 give the error and 15 still count as
// processing.
TEST_F(SendFlowTest, PollingEndsAsTheAnswersAndFailuresCountedSoFarDecide) {
    const KsefReply fail = KsefReply::json(503, "{}").for_route("/invoices/");
    const KsefReply busy =
        KsefReply::invoice_status(R"({"code":100,"description":"W toku"})").for_route("/invoices/");
    const KsefReply no_number =
        KsefReply::invoice_status(R"({"code":200,"description":"Sukces"})").for_route("/invoices/");
    auto times = [](std::vector<KsefReply> block, int n) {
        std::vector<KsefReply> out;
        for (int i = 0; i < n; ++i) out.insert(out.end(), block.begin(), block.end());
        return out;
    };
    auto join = [](std::vector<KsefReply> a, const std::vector<KsefReply>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<KsefReply> replies;
        std::string outcome;  // "accepted", "processing" or the error text
        std::size_t polls;
    };
    // After 29 busy replies the script is used up, so poll 30 gets the fake's accepting answer. In
    // the mixed rows the blocks make 20 replies and 10 busy ones fill up to 30: four blocks with
    // four failures hold 16, five blocks with three hold 15. The busy reply closing each block
    // breaks the row before a fifth failure.
    const std::vector<Case> cases = {
        {"accepted at the 30th poll", times({busy}, 29), "accepted", 30},
        {"still processing after 30 polls", times({busy}, 30), "processing", 30},
        {"five failures in a row", times({fail}, 5), "KSeF HTTP error 503: Service Unavailable", 5},
        {"16 failures, never five in a row", join(times({fail, fail, fail, fail, busy}, 4), times({busy}, 10)),
         "KSeF HTTP error 503: Service Unavailable", 30},
        {"15 failures", join(times({fail, fail, fail, busy}, 5), times({busy}, 10)), "processing", 30},
        {"200 without a number polls on", {no_number}, "accepted", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink_.clear();
        fake_.script(c.replies);
        // A number of its own: KSeF takes each case's document as a new invoice.
        xml_ = test::small_fa3_document("5260250274", c.name);
        const SendFlowRun run = flow();
        std::string outcome = !run.result ? run.result.error().to_string()
                              : std::holds_alternative<Accepted>(*run.result) ? "accepted"
                              : std::holds_alternative<Processing>(*run.result) ? "processing"
                                                                               : "rejected";
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(polls(), c.polls);
        // The document was taken before polling began, so the stage is sent and the reference is
        // returned even where the result is an error.
        EXPECT_EQ(run.stage, FlowStage::sent);
        EXPECT_EQ(run.invoice_reference, fake_.invoices().back().invoice_reference);
    }
    EXPECT_EQ(state_->rate_limit_remaining(company_), std::nullopt);
    EXPECT_TRUE(fake_.violations().empty());
}

TEST_F(SendFlowTest, TheFirst401WhilePollingRenewsTheSessionOnce) {
    // Two 401 replies make three polls: the first 401 renews the session, the second is passed
    // over without another renewal, and the third poll is accepted.
    fake_.script({KsefReply::problem(401, "wygasł").for_route("/invoices/"),
                  KsefReply::problem(401, "wygasł").for_route("/invoices/")});
    const SendFlowRun run = flow();
    ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Accepted>(*run.result));
    EXPECT_EQ(polls(), 3u);
    // flow() gets its starting token straight from the fake, without a challenge, so the one
    // request here belongs to the renewal.
    EXPECT_EQ(fake_.requests_to("/auth/challenge").size(), 1u);
    EXPECT_NE(run.access_token, token_);
    EXPECT_EQ(run.access_token, state_->access_token.get());
}

TEST_F(SendFlowTest, TheSentDocumentIsEncryptedAndSizedInBytes) {
    const SendFlowRun run = flow();
    ASSERT_TRUE(run.result.has_value());
    // The closing slash leaves out the opening of the session, whose path ends before it. The
    // first match is therefore the POST of the document and the next one the close.
    const auto sends = fake_.requests_to("/sessions/online/");
    ASSERT_FALSE(sends.empty());
    const auto body = nlohmann::json::parse(sends[0].body);
    EXPECT_EQ(body["invoiceSize"], xml_.size());
    // The encrypted size must be whole blocks of 16 bytes and larger than the plain size, even
    // where the plain size is a multiple of 16 already: 32 bytes must give at least 48.
    EXPECT_EQ(body["encryptedInvoiceSize"].get<std::size_t>() % 16, 0u);
    EXPECT_GT(body["encryptedInvoiceSize"].get<std::size_t>(), xml_.size());
    EXPECT_EQ(fake_.invoices().at(0).xml, xml_);
    // A failing open leaves nothing to close; a failing send closes the session it opened.
    fake_.script({KsefReply::exception(400, 21405, "Zła faktura").for_route("/invoices")});
    // Counts the first run's POST as well as its close. The refused run must add two more, its own
    // POST and close.
    const auto closes = fake_.requests_to("/sessions/online/").size();
    const SendFlowRun refused = flow();
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.stage, FlowStage::not_sent);
    const auto after = fake_.requests_to("/sessions/online/");
    EXPECT_EQ(after.size(), closes + 2);
    EXPECT_NE(after.back().path.find("/close"), std::string::npos);
}

TEST_F(SendFlowTest, TheInvoiceLeavesOnlyOnceTheStepBeforeItSucceeded) {
    int calls = 0;
    std::string noted;
    // The step gets the reference of the opened session and runs once, between the opening and the
    // POST. The invoice must then arrive under that same session.
    const SendFlowRun run = flow([&](const std::string& session) -> util::Result<void> {
        ++calls;
        noted = session;
        // The session is open by now, and nothing of the invoice has gone out.
        EXPECT_EQ(fake_.requests_to("/sessions/online").size(), 1u);
        EXPECT_TRUE(fake_.invoices().empty());
        return {};
    });
    ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fake_.invoices().size(), 1u);
    EXPECT_EQ(noted, fake_.invoices().at(0).session_reference);

    // An error from the step ends the run with its message. The invoice count stays at 1 from the
    // first run, and the last request is a close, because the session was already open.
    const SendFlowRun stopped =
        flow([](const std::string&) { return util::Result<void>(std::unexpected(std::string("dysk niedostępny"))); });
    ASSERT_FALSE(stopped.result.has_value());
    EXPECT_EQ(stopped.result.error().message, "dysk niedostępny");
    EXPECT_EQ(stopped.stage, FlowStage::not_sent);
    EXPECT_EQ(fake_.invoices().size(), 1u);
    const auto requests = fake_.requests_to("/sessions/online/");
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().path.find("/close"), std::string::npos);
}

// KSeF asks a client it limits to wait: the next status poll waits the Retry-After it gave, and
// the limit is the company's from the first 429 on.
TEST_F(SendFlowTest, AStatusPollAfterA429WaitsItsRetryAfter) {
    judge_retry_after();
    fake_.script({KsefReply::rate_limited("30").for_route("/invoices/"),
                  KsefReply::rate_limited("30").for_route("/invoices/")});
    const auto before = clock_->slept();
    bool blocked = false;
    // The block is over by the time the run ends, so it is looked for at each sleep instead, in
    // the group the polls belong to; one sighting is enough.
    clock_->set_on_sleep([&](std::chrono::system_clock::time_point now) {
        blocked = blocked || state_->rate_limit_remaining(company_, ksef::RateGroup::InvoiceStatus, now).has_value();
    });
    const SendFlowRun run = flow();
    // The hook holds a reference to a local variable and must not outlive this test body.
    clock_->set_on_sleep({});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Accepted>(*run.result));
    EXPECT_EQ(polls(), 3u);
    // 2 s before the first poll, then 30 s after each 429.
    EXPECT_EQ(clock_->slept() - before, std::chrono::milliseconds(62000));
    EXPECT_TRUE(blocked);
}

// The reply to the send is lost or cut: the session's list, searched for the document's hash,
// tells whether KSeF got it; found, it is polled to KSeF's answer; absent, nothing goes again.
TEST_F(SendFlowTest, ALostSendReplyIsSettledFromTheSessionsListWithoutASecondPost) {
    use_short_client_timeout();
    struct Case {
        const char* name;
        // Called just before its own run: faults armed while the table is built would all be
        // pending at the first send.
        std::function<void()> arm;
        bool held;
    } cases[] = {
        {"reply late", [&] { fake_.fault_next_invoice_reply(KsefReplyFault::late, kLateReply); },
         true},
        {"reply cut", [&] { fake_.fault_next_invoice_reply(KsefReplyFault::cut_after_headers); }, true},
        {"never received",
         [&] {
             // The scripted 503 takes the place of the fake's own handling, so the document is
             // never stored. The route /online/ does not fit the opening of the session, which
             // goes through.
             fake_.script({KsefReply{.status = 503, .delay = kLateReply}.for_route("/online/")});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xml_ = test::small_fa3_document("5260250274", c.name);
        const auto posts = fake_.requests_to("/sessions/online/").size();
        const auto held = fake_.invoices().size();
        c.arm();
        const SendFlowRun run = flow();
        // One POST of the document and one close, whatever came back.
        EXPECT_EQ(fake_.requests_to("/sessions/online/").size(), posts + 2);
        EXPECT_EQ(fake_.invoices().size(), held + (c.held ? 1 : 0));
        EXPECT_FALSE(fake_.requests_to("/sessions/").empty());
        if (c.held) {
            ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
            EXPECT_TRUE(std::holds_alternative<Accepted>(*run.result));
            EXPECT_EQ(std::get<Accepted>(*run.result).ksef_number, fake_.invoices().back().ksef_number);
            EXPECT_EQ(run.stage, FlowStage::sent);
        } else {
            EXPECT_FALSE(run.result.has_value());
            EXPECT_EQ(run.stage, FlowStage::send_unknown);
        }
    }
}

// Only KSeF's own refusal of the document's POST (a coded 400, a 401 or 403, a 429) means
// nothing went out; any other reply leaves the outcome unknown, and the session's list is asked.
TEST_F(SendFlowTest, OnlyKsefsRefusalOfTheSendMeansNothingWentOut) {
    struct Case {
        const char* name;
        std::function<void()> arm;
        FlowStage stage;
    };
    // Wraps a reply in a function that scripts it when called. The reply is captured by value,
    // because the reference ends with the table row that made it.
    auto replied = [&](const KsefReply& reply) { return [this, reply] { fake_.script({reply}); }; };
    // The status code alone does not decide: a 400 with KSeF's error code is a refusal, a 400 in
    // plain text is not, and the 503 stays unknown even with KSeF's own body.
    const Case cases[] = {
        {"a coded 400", replied(KsefReply::exception(400, 21405, "Błąd walidacji danych wejściowych.").for_route("/invoices")),
         FlowStage::not_sent},
        {"401", replied(KsefReply::problem(401, "Brak lub nieprawidłowy token dostępu.").for_route("/invoices")),
         FlowStage::not_sent},
        {"403", replied(KsefReply::problem(403, "Brak wymaganych uprawnień.").for_route("/invoices")),
         FlowStage::not_sent},
        {"429", replied(KsefReply::rate_limited("1").for_route("/invoices")), FlowStage::not_sent},
        {"503 with KSeF's body",
         replied(KsefReply::exception(503, 21999, "Usługa chwilowo niedostępna.").for_route("/invoices").as_fault()),
         FlowStage::send_unknown},
        {"502 in plain text",
         replied(KsefReply{.status = 502, .body = "Bad gateway", .content_type = "text/plain"}
                     .for_route("/invoices")
                     .as_fault()),
         FlowStage::send_unknown},
        {"404", replied(KsefReply::json(404, "{}").for_route("/invoices").as_fault()), FlowStage::send_unknown},
        {"400 without KSeF's code",
         replied(KsefReply{.status = 400, .body = "Bad Request", .content_type = "text/plain"}
                     .for_route("/invoices")
                     .as_fault()),
         FlowStage::send_unknown},
        // KSeF took it: the list finds it, and its status is KSeF's answer.
        {"504 after KSeF took the document",
         [this] {
             fake_.answer_next_taken_invoice(
                 KsefReply{.status = 504, .body = "Gateway Timeout", .content_type = "text/plain"});
         },
         FlowStage::sent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xml_ = test::small_fa3_document("5260250274", c.name);
        // Requests below /sessions/ minus those below /sessions/online leave the list and status
        // questions, without the opening, the POST and the close.
        const std::size_t lists = fake_.requests_to("/sessions/").size() - fake_.requests_to("/sessions/online").size();
        c.arm();
        const SendFlowRun run = flow();
        EXPECT_EQ(run.stage, c.stage);
        const std::size_t asked =
            fake_.requests_to("/sessions/").size() - fake_.requests_to("/sessions/online").size() - lists;
        // Not sent: nothing asked. Unknown: the list once. Sent: the list, then the status.
        EXPECT_EQ(asked, c.stage == FlowStage::not_sent ? 0u : c.stage == FlowStage::send_unknown ? 1u : 2u);
        if (c.stage == FlowStage::sent) {
            ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
            EXPECT_EQ(std::get<Accepted>(*run.result).ksef_number, fake_.invoices().back().ksef_number);
        } else {
            EXPECT_FALSE(run.result.has_value());
        }
        // Past any Retry-After, as KSeF holds it.
        clock_->advance(std::chrono::minutes(2));
        state_->clear_rate_limits();
    }
}

}  // namespace
}  // namespace fakton::send_test
