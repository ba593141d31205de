/*
 * Sends invoices through send_invoice_core to a fake KSeF server and checks what is left behind:
 * the returned result, the invoice's row, the events in the sink and the requests the fake
 * recorded. A test creates a draft, scripts the fake's replies per route or sets its status codes,
 * calls send, and reads the row back as text with scalar. Steps without a script get the fake's
 * ordinary answer, so a script names just the step that should go differently. Scripts must be in
 * place before the send that meets them.
 */
#include "ksef_send/send_core.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "commands/invoices/update.hpp"
#include "crypto/aes.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_sync/manual.hpp"
#include "send_fixture.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using test::KsefReply;

// The keys of extra land inside the status object beside code and description, not at the top
// level, and a repeated key would replace either of them. Code 450 with details [a, b] gives a
// status of code 450, the description and the details array. Without extra the argument is a JSON
// null, whose items() is empty. Just the body is returned, so a case can wrap it in a reply with
// its own route.
std::string status_body(int code, const std::string& description, const nlohmann::json& extra = {}) {
    nlohmann::json status = {{"code", code}, {"description", description}};
    for (const auto& [key, value] : extra.items()) status[key] = value;
    return KsefReply::invoice_status(status.dump()).body;
}

// gtest builds a new fixture object for each test, so the database, fake, clock and sink start
// fresh there. Cases looped over inside one test share them and have to clear or avoid what
// earlier cases left.
class SendCoreTest : public SendFixture {
protected:
    // The environment generation is read at the moment of the call. A change made while the send
    // is running therefore differs from the number handed in, which is what the environment switch
    // test relies on.
    util::Result<SendInvoiceResult> send(std::int64_t invoice_id, bool accept_duplicate = true) {
        return send_invoice_core(*state_, sink_, state_->environment_generation.load(), company_, invoice_id,
                                 accept_duplicate);
    }
    // Flattens the progress events, in the order they were emitted, into strings that compare
    // easily. A step polling_status with attempt 1 becomes "polling_status 1"; a step whose
    // attempt is null keeps its bare name.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const auto& p : sink_.payloads("ksef:send-progress")) {
            std::string step = p["step"].get<std::string>();
            if (!p["attempt"].is_null()) step += " " + std::to_string(p["attempt"].get<int>());
            out.push_back(step);
        }
        return out;
    }
};

TEST_F(SendCoreTest, SendsTheStoredDocumentAndStoresTheAcceptanceWithItsUpo) {
    const std::int64_t id = create_invoice();
    auto result = send(id);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(fake_.invoices().size(), 1u);
    // The fake's copy is the reference for the checks below: numbers, XML and receipt are compared
    // with what the server holds, not with values written into the test.
    const auto held = fake_.invoices()[0];
    EXPECT_EQ(*result, (SendInvoiceResult{.ksef_status = "accepted",
                                          .ksef_reference_number = held.invoice_reference,
                                          .ksef_number = held.ksef_number}));
    EXPECT_EQ(status_of(id), "accepted");
    // The stored XML has to equal the received one byte for byte, since hashes of the document are
    // taken over its exact bytes.
    EXPECT_EQ(scalar("SELECT xml_content FROM invoices WHERE id = " + std::to_string(id)), held.xml);
    EXPECT_EQ(scalar("SELECT upo_xml FROM invoices WHERE id = " + std::to_string(id)), fake_.upo_for(held.ksef_number));
    // The link carries the company's NIP from the fixture and the issue date turned round:
    // 2025-03-12 appears as 12-03-2025.
    EXPECT_NE(scalar("SELECT qr_code_url FROM invoices WHERE id = " + std::to_string(id)).find("/invoice/5260250274/12-03-2025/"),
              std::string::npos);
    EXPECT_EQ(scalar("SELECT ksef_reference_number FROM invoice_upo_data WHERE ksef_number = '" + held.ksef_number + "'"),
              held.invoice_reference);
    EXPECT_EQ(scalar("SELECT session_reference_number FROM ksef_session_invoices WHERE ksef_number = '" +
                     held.ksef_number + "'"),
              held.session_reference);
    // The session is closed before the first status poll, and the receipt is fetched after the
    // verdict. One poll is enough here because the fake accepts the invoice at once.
    EXPECT_EQ(steps(), (std::vector<std::string>{"opening_session", "sending_xml", "closing_session", "polling_status 1",
                                                 "fetching_upo"}));
    const auto changes = sink_.payloads("invoice:status-changed");
    // Exactly two changes: the invoice is announced as sending, then as accepted, with nothing
    // announced in between.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]["new_status"], "sending");
    EXPECT_EQ(changes[1]["new_status"], "accepted");
    EXPECT_EQ(changes[1]["ksef_number"], held.ksef_number);
    EXPECT_TRUE(fake_.violations().empty());
    // The second send of the same invoice makes no request: it reports the acceptance.
    const auto before = fake_.requests().size();
    // Compares the whole result, so the answer rebuilt from the database must match the one given
    // by the live send.
    EXPECT_EQ(send(id), result);
    EXPECT_EQ(fake_.requests().size(), before);
}

// A receipt that does not list this invoice (another invoice's, or a session's without it) is
// not stored: the invoice keeps its acceptance and its locally computed verification link.
TEST_F(SendCoreTest, AReceiptOfAnotherInvoiceIsNotStored) {
    // A well-formed receipt under a foreign KSeF number. Its digest text "obcy" is a marker: if
    // the receipt were taken over, that word would turn up in verification_code below.
    const std::string other = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Potwierdzenie><Dokument><NumerKSeFDokumentu>"
                              "5260250274-20250312-FFFFFFFFFFFF-FF</NumerKSeFDokumentu><SkrotDokumentu>obcy</SkrotDokumentu>"
                              "<DataPrzeslaniaDokumentu>2025-03-12T10:00:00Z</DataPrzeslaniaDokumentu></Dokument>"
                              "</Potwierdzenie>";
    fake_.script({KsefReply{.status = 200, .body = other, .content_type = "application/xml"}.for_route("/upo")});
    const std::int64_t id = create_invoice();
    auto result = send(id);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->ksef_status, "accepted");
    // A receipt that cannot be used does not undo the acceptance. The send still returns a result
    // and reports the problem through upo_warning.
    ASSERT_TRUE(result->upo_warning);
    EXPECT_NE(result->upo_warning->find("UPO nie dotyczy faktury o numerze KSeF " + *result->ksef_number),
              std::string::npos)
        << *result->upo_warning;
    const std::string row = " FROM invoices WHERE id = " + std::to_string(id);
    EXPECT_EQ(scalar("SELECT upo_xml" + row), "NULL");
    EXPECT_EQ(scalar("SELECT upo_timestamp" + row), "NULL");
    EXPECT_NE(scalar("SELECT verification_code" + row), "obcy");
    EXPECT_NE(scalar("SELECT qr_code_url" + row).find("/invoice/5260250274/12-03-2025/"), std::string::npos);
}

// Runs one send per case and checks three things that must agree: the invoice's stored status, the
// returned result or error, and the text kept in ksef_send_error.
TEST_F(SendCoreTest, EachOutcomeIsStoredAsKsefAnswered) {
    struct Case {
        const char* name;
        std::vector<KsefReply> replies;
        std::string stored_status;
        // The result's status, or the start of the error text when the send returns an error.
        std::string outcome;
        std::string send_error;  // start of the stored ksef_send_error ("NULL" for none)
        std::function<void(SendCoreTest&)> also = {};
    };
    // The stored status follows what is known about the document. An outage or rate limit at
    // session open means nothing was sent, so the invoice returns to draft; a cancellation inside
    // KSeF does the same. A refusal with a code gives rejected. If KSeF took the document but its
    // verdict cannot be read, as with five 503 replies to the polls, the invoice stays sending,
    // because a return to draft would invite a second copy. Details are joined in reply order: P_2
    // before P_1 gives "[pole P_2; pole P_1]".
    const std::vector<Case> cases = {
        {"rejected by KSeF",
         {KsefReply::json(200, status_body(450, "Błąd weryfikacji semantyki", {{"details", {"pole P_2", "pole P_1"}}}))
              .for_route("/invoices/")},
         "rejected", "rejected", "Błąd weryfikacji semantyki [pole P_2; pole P_1]"},
        // Not "rejected": KSeF may hold this very document under that number.
        {"a duplicate whose original cannot be fetched for comparison stays unsettled",
         {KsefReply::json(200, status_body(440, "Duplikat faktury",
                                           {{"extensions", {{"originalKsefNumber", "5260250274-20250312-0123456789AB-CD"}}}}))
              .for_route("/invoices/")},
         "sending", "Nie udało się potwierdzić wyniku wysyłki w KSeF: KSeF ma już fakturę o numerze FV/001/2011",
         "Nie udało się potwierdzić wyniku wysyłki w KSeF: KSeF ma już fakturę o numerze FV/001/2011 (numer KSeF "
         "5260250274-20250312-0123456789AB-CD), ale nie dało się jej jeszcze pobrać"},
        // The same request would be refused again: the code's text is the invoice's verdict.
        {"a session refused at its opening with a code",
         {KsefReply::exception(400, 21405, "Błąd walidacji danych wejściowych.").for_route("/sessions/online")},
         "rejected", "rejected", "KSeF odrzucił fakturę (kod 21405): Błąd walidacji danych wejściowych."},
        {"outage at session open",
         {KsefReply::json(503, "{}").for_route("/sessions/online")},
         "draft", "KSeF HTTP error 503", "KSeF jest chwilowo niedostępny (odpowiedź HTTP 503). Spróbuj ponownie później.",
         [](SendCoreTest& t) { EXPECT_FALSE(t.state_->is_ksef_outage()); }},
        {"rate limit at session open",
         {KsefReply::rate_limited("120").for_route("/sessions/online")},
         "draft", "KSeF rate limited (429), retry after 120s",
         "KSeF ograniczył liczbę zapytań; kolejna próba będzie możliwa za 120 s."},
        {"expired session renewed by the refresh token",
         {KsefReply::problem(401, "Token wygasł").for_route("/sessions/online")},
         "accepted", "accepted", "NULL",
         [](SendCoreTest& t) {
             // One 401 leads to exactly one token refresh, after which the session opens and the
             // send completes as usual.
             EXPECT_EQ(t.fake_.requests_to("/auth/token/refresh").size(), 1u);
         }},
        {"processing cancelled inside KSeF goes back to the queue",
         {KsefReply::json(200, status_body(100, "Faktura przyjęta do dalszego przetwarzania")).for_route("/invoices/"),
          KsefReply::json(200, status_body(150, "Trwa przetwarzanie")).for_route("/invoices/"),
          KsefReply::json(200, status_body(550, "Operacja została anulowana przez system",
                                           {{"details", {"Przetwarzanie zostało przerwane z przyczyn wewnętrznych "
                                                         "systemu. Spróbuj ponownie"}}}))
              .for_route("/invoices/")},
         "draft", "KSeF przerwał operację po swojej stronie (status 550)",
         "KSeF przerwał operację po swojej stronie (status 550): Operacja została anulowana przez system. "
         "Przetwarzanie zostało przerwane"},
        {"an unknown failure inside KSeF goes back to the queue",
         {KsefReply::json(200, status_body(500, "Nieznany błąd (500)")).for_route("/invoices/")},
         "draft", "KSeF przerwał operację po swojej stronie (status 500)",
         "KSeF przerwał operację po swojej stronie (status 500)"},
        {"polling failures after KSeF took the invoice",
         {KsefReply::json(503, "{}").for_route("/invoices/"), KsefReply::json(503, "{}").for_route("/invoices/"),
          KsefReply::json(503, "{}").for_route("/invoices/"), KsefReply::json(503, "{}").for_route("/invoices/"),
          KsefReply::json(503, "{}").for_route("/invoices/")},
         "sending",
         "Nie udało się potwierdzić wyniku wysyłki w KSeF: KSeF jest chwilowo niedostępny (odpowiedź HTTP 503). Faktura "
         "pozostaje w stanie wysyłania i zostanie sprawdzona ponownie, bez drugiej wysyłki.",
         "Nie udało się potwierdzić wyniku wysyłki w KSeF: KSeF jest chwilowo niedostępny (odpowiedź HTTP 503). Faktura "
         "pozostaje w stanie wysyłania i zostanie sprawdzona ponownie, bez drugiej wysyłki.",
         [](SendCoreTest& t) {
             // The reference number is stored although the verdict is unknown, so the invoice can
             // still be asked about later. The query needs no WHERE because the loop leaves one
             // invoice in the table, while the fake keeps those of earlier cases, hence back().
             EXPECT_EQ(t.scalar("SELECT ksef_reference_number FROM invoices"), t.fake_.invoices().back().invoice_reference);
         }},
        // Last: the block it records would hold back the cases after it.
        {"a 429 on closing the session blocks later calls, the send stands",
         {KsefReply::rate_limited("45").for_route("/close")},
         "accepted", "accepted", "NULL",
         [](SendCoreTest& t) {
             // The acceptance already stands when closing the session meets the 429, so the limit
             // shows up as a block on later calls instead of an error of this send.
             const auto blocked = rate_limit_block_message(*t.state_, t.company_, ksef::send_groups);
             ASSERT_TRUE(blocked.has_value());
             // A Retry-After of 45 is expected to be reported as a wait of 60 seconds, under the
             // online session group.
             EXPECT_EQ(*blocked, rate_limit_user_message(60, ksef::RateGroup::OnlineSession));
         }},
    };
    // The year ties the cases to their position. The first case gets 2010 and the number
    // FV/001/2010, the second gets 2011, which is why the duplicate case expects FV/001/2011 in
    // its texts. A case inserted before it shifts that number and breaks the expectation.
    int year = 2010;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Line items and VAT rows go before the invoices they belong to. Just the local rows are
        // removed; the documents held by the fake remain.
        run("DELETE FROM invoice_line_items");
        run("DELETE FROM invoice_vat_summary");
        run("DELETE FROM invoices");
        // A year of its own, so no case's document takes a number KSeF holds from another case's.
        const std::int64_t id = create_invoice("Kontrahent sp. z o.o.", std::to_string(year++) + "-03-12");
        fake_.script(c.replies);
        auto result = send(id);
        EXPECT_EQ(status_of(id), c.stored_status);
        // An error and a rejected invoice are different outcomes: a rejection is a successful call
        // whose result says rejected, so it is compared by status and not by error text.
        if (result)
            EXPECT_EQ(result->ksef_status, c.outcome);
        else
            EXPECT_TRUE(result.error().starts_with(c.outcome)) << result.error();
        // Compared by its start, with scalar turning an SQL NULL into the word NULL. An empty
        // send_error in a case would match whatever is stored, so each case has to spell out its
        // text or NULL.
        EXPECT_TRUE(scalar("SELECT ksef_send_error FROM invoices WHERE id = " + std::to_string(id)).starts_with(c.send_error))
            << scalar("SELECT ksef_send_error FROM invoices WHERE id = " + std::to_string(id));
        // Has to run before the clock moves on, since the last case reads a rate limit block that
        // runs out with time.
        if (c.also) c.also(*this);
        state_->record_ksef_success();
        clock_->advance(std::chrono::minutes(5));  // past the Retry-After of a case's 429
    }
}

// A send asked for an invoice another send already took (a daemon's queue first) is not made
// again: that send's stored outcome is the answer, and an outcome still unknown says so.
TEST_F(SendCoreTest, AnInvoiceAnotherSendTookReportsThatSendsOutcome) {
    // A null number or error is written to the row as SQL NULL. The expected value is a whole
    // result or an error, so both kinds go through the same comparison.
    struct Case {
        const char* status;
        const char* number;
        const char* error;
        util::Result<SendInvoiceResult> expected;
    };
    // A synced invoice is reported as accepted, since it has a KSeF number too. A rejected one is
    // a result that carries the stored text, while one still sending is an error because there is
    // no outcome to report.
    const Case cases[] = {
        {"accepted", "5260250274-20250312-0123456789AB-CD", nullptr,
         SendInvoiceResult{.ksef_status = "accepted",
                           .ksef_reference_number = "20250312-EE-1",
                           .ksef_number = "5260250274-20250312-0123456789AB-CD"}},
        {"synced", "5260250274-20250312-0123456789AB-CE", nullptr,
         SendInvoiceResult{.ksef_status = "accepted",
                           .ksef_reference_number = "20250312-EE-1",
                           .ksef_number = "5260250274-20250312-0123456789AB-CE"}},
        {"pending", nullptr, nullptr,
         SendInvoiceResult{.ksef_status = "pending", .ksef_reference_number = "20250312-EE-1"}},
        {"rejected", nullptr, "Błąd weryfikacji semantyki",
         SendInvoiceResult{.ksef_status = "rejected",
                           .ksef_reference_number = "20250312-EE-1",
                           .error = "Błąd weryfikacji semantyki"}},
        {"sending", nullptr, nullptr,
         std::unexpected(std::string("Faktura jest już w wysyłce do KSeF, a jej wynik nie jest jeszcze znany; zostanie "
                                     "wyjaśniony bez drugiej wysyłki. Sprawdź status faktury za chwilę."))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::int64_t id = create_invoice();
        // Adds the quotes itself so that a null pointer becomes a bare NULL and not the text
        // 'NULL'. Nothing is escaped: an apostrophe in a case's text would end the SQL literal
        // early.
        const auto quoted = [](const char* text) { return text ? "'" + std::string(text) + "'" : std::string("NULL"); };
        run("UPDATE invoices SET ksef_status = '" + std::string(c.status) + "', ksef_number = " + quoted(c.number) +
            ", ksef_reference_number = '20250312-EE-1', ksef_send_error = " + quoted(c.error) +
            " WHERE id = " + std::to_string(id));
        const std::size_t asked = fake_.requests().size();
        EXPECT_EQ(send(id), c.expected);
        EXPECT_EQ(fake_.requests().size(), asked) << "nothing is asked of KSeF";
        EXPECT_EQ(status_of(id), c.status);
    }
}

TEST_F(SendCoreTest, KsefsStatusesBeforeItsVerdictArePolledThroughAndACancelledInvoiceIsSentAgain) {
    // Two codes for work in progress, then the verdict, so the send has to poll three times before
    // it may settle the invoice.
    fake_.set_invoice_status_codes({100, 150, 200});
    const std::int64_t first = create_invoice();
    auto accepted = send(first);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(accepted->ksef_status, "accepted");
    // Counts just status polls: GET requests on a session's invoices, leaving out the POST that
    // delivers the document and the receipt download ending in /upo. It covers all requests so
    // far, so it must be read before the second invoice is sent.
    const auto polls = [&] {
        std::size_t n = 0;
        for (const auto& r : fake_.requests_to("/sessions/"))
            if (r.method == "GET" && r.path.find("/invoices/") != std::string::npos && !r.path.ends_with("/upo")) ++n;
        return n;
    };
    EXPECT_EQ(polls(), 3u);

    // Cancelled by KSeF: back where it was, the reason kept, and the next send goes through.
    fake_.set_invoice_status_codes({550});
    const std::int64_t second = create_invoice();
    auto cancelled = send(second);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(status_of(second), "draft");
    EXPECT_TRUE(scalar("SELECT ksef_send_error FROM invoices WHERE id = " + std::to_string(second))
                    .starts_with("KSeF przerwał operację po swojej stronie (status 550)"));
    fake_.set_invoice_status_codes({200});
    auto again = send(second);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->ksef_status, "accepted");
    // The message after the macro is evaluated on failure alone, so front() is not reached while
    // the list is empty.
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

// KSeF keeps no document it refused: the next synchronisation finds nothing of it, neither a
// second invoice under the number nor a KSeF number for the refused one.
TEST_F(SendCoreTest, ADocumentKsefRefusedDoesNotComeBackWithTheNextSync) {
    fake_.set_invoice_status_codes({450});
    const std::int64_t id = create_invoice();
    (void)send(id);
    ASSERT_EQ(status_of(id), "rejected");
    // The sync wants a shared_ptr while the fixture's unique_ptr owns the state. The empty deleter
    // lends it without a second delete, so this pointer and its copies must not outlive the
    // fixture.
    const std::shared_ptr<app_state::AppState> state(state_.get(), [](app_state::AppState*) {});
    auto synced = ksef_sync::sync_invoices_locally(std::make_shared<test_support::RecordingSink>(), state);
    ASSERT_TRUE(synced.has_value()) << synced.error();
    EXPECT_EQ(synced->new_invoices, 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), "1");
    EXPECT_EQ(status_of(id), "rejected");
}

// Covers a send whose document arrived but whose verdict was lost. The resend is answered as a
// duplicate, and the invoice must end up with the numbers of the first delivery.
TEST_F(SendCoreTest, AnInterruptedSendIsResentAndTheDuplicateConfirmedAsTheEarlierInvoice) {
    const std::int64_t id = create_invoice();
    // Five replies use up the polls of one send; with fewer, a later poll would reach the fake's
    // ordinary answer and settle the invoice.
    std::vector<KsefReply> failing(5, KsefReply::json(503, "{}").for_route("/invoices/"));
    fake_.script(failing);
    ASSERT_FALSE(send(id).has_value());
    ASSERT_EQ(status_of(id), "sending");
    // A copy, taken before the resend adds to the fake's list.
    const auto earlier = fake_.invoices().at(0);

    // The recovery puts the invoice back in the queue and resends it with the duplicate check.
    run("UPDATE invoices SET ksef_status = 'ready_to_send'");
    fake_.script({KsefReply::json(200, status_body(440, "Duplikat faktury",
                                                   {{"extensions",
                                                     {{"originalKsefNumber", earlier.ksef_number},
                                                      {"originalSessionReferenceNumber", earlier.session_reference}}}}))
                      .for_route("/invoices/")});
    auto result = send(id, true);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->ksef_status, "accepted");
    EXPECT_EQ(result->ksef_number, earlier.ksef_number);
    EXPECT_EQ(scalar("SELECT ksef_number FROM invoices"), earlier.ksef_number);
    // The invoice is tied to the session that delivered the original, not to the one opened for
    // the resend.
    EXPECT_EQ(scalar("SELECT session_reference_number FROM ksef_session_invoices"), earlier.session_reference);
    EXPECT_EQ(scalar("SELECT upo_xml FROM invoices"), fake_.upo_for(earlier.ksef_number));
}

TEST_F(SendCoreTest, AnEnvironmentSwitchWhilePollingLeavesTheInvoiceSending) {
    const std::int64_t id = create_invoice();
    // The switch happens during the first wait after the invoice went out.
    clock_->set_on_sleep([this](auto) {
        if (!sink_.payloads("ksef:send-progress").empty()) ++state_->environment_generation;
    });
    EXPECT_EQ(send(id), std::unexpected(std::string(kEnvironmentChangedDuring)));
    EXPECT_EQ(status_of(id), "sending");
    // The single change is the one to sending. No verdict is announced, because the document may
    // have been taken before the switch.
    EXPECT_EQ(sink_.payloads("invoice:status-changed").size(), 1u);
}

TEST_F(SendCoreTest, AnEditedInvoiceIsSentWithItsNewDocument) {
    const std::int64_t id = create_invoice("Stara Nazwa sp. z o.o.");
    // The document is built and stored once (as a PDF preview does), then the invoice is edited.
    fake_.script({KsefReply::json(400, "{}").for_route("/sessions/online")});
    auto refused = send(id);
    ASSERT_TRUE(refused.has_value()) << refused.error();
    ASSERT_EQ(refused->ksef_status, "rejected");
    ASSERT_NE(scalar("SELECT xml_content FROM invoices").find("Stara Nazwa"), std::string::npos);
    run("UPDATE invoices SET ksef_status = 'draft'");
    auto changed = request("Nowa Nazwa sp. z o.o.", "2025-03-12");
    // Keeps the assigned number, so the edit differs from the first request just in the buyer's
    // name.
    changed.invoice_number = scalar("SELECT invoice_number FROM invoices");
    auto edited = commands::invoices::update_invoice_core(state_->db(), state_->nbp, company_, id, changed);
    ASSERT_TRUE(edited.has_value()) << edited.error();

    ASSERT_EQ(send(id)->ksef_status, "accepted");
    const std::string sent = fake_.invoices().back().xml;
    EXPECT_NE(sent.find("Nowa Nazwa"), std::string::npos);
    EXPECT_EQ(sent.find("Stara Nazwa"), std::string::npos);
    // Checks both ends: KSeF received the new document, and the row holds that same one instead of
    // the earlier build.
    EXPECT_EQ(scalar("SELECT xml_content FROM invoices"), sent);
}

// Before each document leaves, its hash joins the invoice's list of sent documents: the latest
// 32, each once, whole; a save that leaves the invoice as it was keeps the list, an edit of the
// invoice empties it.
TEST_F(SendCoreTest, EachSentDocumentIsWrittenDownOnceAmongTheLatestSent) {
    const std::int64_t id = create_invoice();
    const std::string where = " WHERE id = " + std::to_string(id);
    std::string earlier;
    // Fills the list to its limit. An entry is 43 letters, "=" and a line break, 45 bytes in all,
    // the length of a Base64 SHA-256 hash with its separator.
    for (int i = 0; i < 32; ++i) earlier += std::string(43, static_cast<char>('A' + i % 26)) + "=\n";
    run("UPDATE invoices SET ksef_sent_document_hashes = '" + earlier + "'" + where);
    ASSERT_EQ(send(id)->ksef_status, "accepted");
    const std::string document = scalar("SELECT xml_content FROM invoices" + where);
    const std::string sent_hash =
        crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
    // The oldest entry makes room: cutting the first 45 of 1440 bytes leaves 31 whole entries, and
    // the new hash at the end brings the list back to 32.
    const std::string expected = earlier.substr(45) + sent_hash + "\n";
    EXPECT_EQ(scalar("SELECT ksef_sent_document_hashes FROM invoices" + where), expected);

    // The same bytes again (KSeF answers with its copy's original): written down once.
    run("UPDATE invoices SET ksef_status = 'draft', ksef_number = NULL" + where);
    ASSERT_EQ(send(id)->ksef_status, "accepted");
    EXPECT_EQ(scalar("SELECT ksef_sent_document_hashes FROM invoices" + where), expected);

    run("UPDATE invoices SET ksef_status = 'draft', ksef_number = NULL" + where);
    // The same buyer, date and number as the stored invoice, so saving it changes nothing in the
    // content.
    auto same = request("Kontrahent sp. z o.o.", "2025-03-12");
    same.invoice_number = scalar("SELECT invoice_number FROM invoices" + where);
    auto saved = commands::invoices::update_invoice_core(state_->db(), state_->nbp, company_, id, same);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Even an unchanged save drops the stored XML, so the next send builds it anew, while the list
    // of hashes stays.
    EXPECT_EQ(scalar("SELECT xml_content FROM invoices" + where), "NULL");
    EXPECT_EQ(scalar("SELECT ksef_sent_document_hashes FROM invoices" + where), expected);

    auto changed = same;
    // One more unit changes the invoice's content, and the hashes of the earlier documents no
    // longer belong to it.
    changed.line_items[0].quantity += 1;
    auto edited = commands::invoices::update_invoice_core(state_->db(), state_->nbp, company_, id, changed);
    ASSERT_TRUE(edited.has_value()) << edited.error();
    EXPECT_EQ(scalar("SELECT ksef_sent_document_hashes FROM invoices" + where), "NULL");
}

}  // namespace
}  // namespace fakton::send_test
