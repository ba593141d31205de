// Refetching one stored invoice: refusals before any request, the replaced content, the kept
// bank accounts, KSeF's errors, and an environment switch that must write nothing.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/aes.hpp"
#include "ksef_sync/refetch.hpp"
#include "sync_fixture.hpp"

namespace fakton::sync_test {
namespace {

using namespace std::chrono_literals;

// Each test stores an invoice with old, recognisable values, lets the fake KSeF answer the
// download, calls refetch and compares the row and the events with what was there before.
class RefetchTest : public SyncDb {
protected:
    std::int64_t add_invoice(const std::string& status, const Value& ksef) {
        // The subquery counts the rows before the insert, so the first invoice is STARY/0 and the
        // next STARY/1. A null ksef leaves the number empty. is_read, the QR link and the amounts
        // are set to values that show whether a refetch replaced or kept them.
        const auto id = run("INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, "
                            "currency_code, net_total, vat_total, gross_total, ksef_status, ksef_number, is_read, "
                            "qr_code_url) VALUES (?, 'issued', 'VAT', 'STARY/' || (SELECT count(*) FROM invoices), "
                            "'2026-01-01', 'PLN', 1, 0.23, 1.23, ?, ?, 1, 'https://qr')",
                            {company_, status, ksef});
        // Two accounts that the fixture's XML does not carry: a refetch that rebuilt the invoice
        // from the XML alone would lose them.
        for (int order = 0; order < 2; ++order) {
            run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_number) VALUES (?, ?, "
                "'bank', ?)",
                {id, order, "konto-" + std::to_string(order)});
        }
        return id;
    }
    util::Result<void> refetch(std::int64_t id) { return ksef_sync::ksef_refetch_invoice(state_, sink_, nullptr, id); }
};

TEST_F(RefetchTest, OnlyInvoicesKsefHoldsAreRequested) {
    const struct {
        std::string status;
        Value ksef;
        // The first two invoices do have a KSeF number, so it is the status that refuses them. The
        // third has a permitted status and fails on the missing number.
        std::string expected;
    } cases[] = {
        {"draft", ksef_number(1), "Ponowne pobranie z KSeF możliwe tylko dla faktur zaakceptowanych lub "
                                  "zsynchronizowanych (aktualny status: draft)"},
        {"rejected", ksef_number(2), "Ponowne pobranie z KSeF możliwe tylko dla faktur zaakceptowanych lub "
                                     "zsynchronizowanych (aktualny status: rejected)"},
        {"accepted", nullptr, "Ta faktura nie ma numeru KSeF — nie można jej pobrać z KSeF"},
    };
    for (const auto& c : cases) EXPECT_EQ(refetch(add_invoice(c.status, c.ksef)).error(), c.expected) << c.status;
    // An id that is not there gets the same answer as one of another company, so the message does
    // not tell which it was.
    EXPECT_EQ(refetch(9999).error(), "Faktura nie istnieje lub nie należy do aktywnej firmy");
    // All four refusals are decided from the local row, without a request to KSeF.
    EXPECT_TRUE(ksef_.requests_to("/invoices/ksef").empty());
}

TEST_F(RefetchTest, AnAcceptedInvoiceTakesKsefsContentAndKeepsWhatTheXmlLacks) {
    const auto id = add_invoice("accepted", ksef_number(1, kCompanyNip));
    Doc doc;
    doc.issued = true;
    doc.number = "FV/1/2026";
    // 0.125 × 0.0045 is 0.0005625, which makes a net of 0.00. The small values show below that
    // quantity and price are stored with all their digits and not rounded to two places.
    doc.lines = {Line{.quantity = "0.125", .unit_price = "0.0045", .net = "0.00"}};
    serve(ksef_number(1, kCompanyNip), doc.xml());
    // The error of a send KSeF's record overtook is gone with it.
    run("UPDATE invoices SET ksef_send_error = 'KSeF jest chwilowo niedostępny (odpowiedź HTTP 503).' WHERE id = ?",
        {id});
    ASSERT_TRUE(refetch(id).has_value());
    // IFNULL is needed because joining with NULL would turn the whole string into NULL. The number
    // and the gross total come from the XML, the status becomes synced and the invoice is unread
    // again, while the QR link, which the XML lacks, is kept.
    EXPECT_EQ(scalar("SELECT invoice_number || '|' || ksef_status || '|' || is_read || '|' || gross_total || '|' || "
                     "qr_code_url || '|' || IFNULL(ksef_send_error, 'NULL') FROM invoices WHERE id = ?",
                     {id}),
              "FV/1/2026|synced|0|123.0|https://qr|NULL");
    EXPECT_EQ(scalar("SELECT quantity || ' ' || unit_net_price FROM invoice_line_items WHERE invoice_id = ?", {id}),
              "0.125 0.0045");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_bank_accounts WHERE invoice_id = ?", {id}), 2);
    const auto changed = sink_->events("invoice:status-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload["old_status"], "accepted");
    EXPECT_EQ(changed[0].payload["new_status"], "synced");

    // The invoice is synced by now, so this also shows that a synced invoice may be fetched again.
    // With an empty body the error is just the status and its name.
    ksef_.script({test::KsefReply::json(500, "").for_route("/invoices/ksef/")});
    EXPECT_EQ(refetch(id).error(), "KSeF zwróciło błąd 500 Internal Server Error");
}

TEST_F(RefetchTest, KsefsNotFoundAnswersAreToldApart) {
    const std::string number = ksef_number(2, kCompanyNip);
    // One row serves every case, because a failed refetch leaves the status at synced and so still
    // allows the next one.
    const auto id = add_invoice("synced", number);
    const std::string missing = "Faktura " + number + " nie została znaleziona w KSeF";
    const std::string not_yet = "Faktura " + number + " nie jest jeszcze dostępna do pobrania w KSeF. Spróbuj ponownie "
                                                      "za kilka minut.";
    struct Case {
        const char* name;
        // The first case has to run while the fake does not know this number, so the invoice is
        // added to it only after the loop.
        std::optional<test::KsefReply> reply;  // none: the fake's own answer
        std::string error;
    };
    const std::vector<Case> cases{
        {"the fake's own answer for an unknown number", std::nullopt, missing + " (kod 21164)"},
        {"400 with code 21164", test::KsefReply::exception(400, 21164, "Faktura o podanym identyfikatorze nie istnieje."),
         missing + " (kod 21164)"},
        {"400 with code 21165",
         test::KsefReply::exception(400, 21165, "Faktura o podanym numerze KSeF nie jest jeszcze dostępna."), not_yet},
        {"404", test::KsefReply::json(404, ""), missing + " (404)"},
        // KSeF's description, never its raw document or a proxy's page.
        {"400 validation error", test::KsefReply::exception(400, 21405, "Błąd walidacji danych wejściowych."),
         "KSeF zwróciło błąd 400 Bad Request: Błąd walidacji danych wejściowych."},
        {"502 page of a proxy", test::KsefReply{.status = 502, .body = "<html><body>Bad gateway</body></html>",
                                                .content_type = "text/html"},
         "KSeF zwróciło błąd 502 Bad Gateway"},
    };
    for (const auto& c : cases) {
        // A scripted reply is used up by one request, so it has to be set again for each case. The
        // copy is needed because the cases are const.
        if (c.reply) ksef_.script({test::KsefReply(*c.reply).for_route("/invoices/ksef/")});
        auto result = refetch(id);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // Known to KSeF but not downloadable yet: the fake's own 21165.
    ksef_.add_invoice({.ksef_number = number, .xml = Doc{}.xml(), .downloadable = false});
    EXPECT_EQ(refetch(id).error(), not_yet);
}

// KSeF states each document's SHA-256; a download whose bytes hash otherwise is damaged on the
// way and changes nothing, while the fake's own download (hash stated and right) is taken.
TEST_F(RefetchTest, ADownloadWhoseBytesDifferFromTheStatedHashWritesNothing) {
    const auto id = add_invoice("accepted", ksef_number(1, kCompanyNip));
    Doc doc;
    doc.issued = true;
    doc.number = "FV/1/2026";
    const std::string xml = doc.xml();
    // The body is the valid invoice and the header carries the hash of the five bytes "other". The
    // mismatch is thus the sole reason for a refusal; without the check this download would be
    // stored.
    ksef_.script({test::KsefReply{.status = 200,
                                  .body = xml,
                                  .content_type = "application/xml",
                                  .headers = {{"x-ms-meta-hash", crypto::sha256_base64(std::span(
                                                                     reinterpret_cast<const std::uint8_t*>("other"), 5))}}}
                      .for_route("/invoices/ksef/")
                      .as_fault()});
    auto damaged = refetch(id);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_NE(damaged.error().find("dotarła z KSeF uszkodzona"), std::string::npos) << damaged.error();
    EXPECT_EQ(scalar("SELECT ksef_status FROM invoices WHERE id = ?", {id}), "accepted");

    // The same XML with the right hash is accepted, which shows that the refusal above came from
    // the hash and not from the content.
    serve(ksef_number(1, kCompanyNip), xml);
    ASSERT_TRUE(refetch(id).has_value());
    EXPECT_EQ(scalar("SELECT ksef_status FROM invoices WHERE id = ?", {id}), "synced");
}

// KSeF's limit and its outages reach the refetch as they reach the synchronisation: a 429
// blocks downloads (and then the refetch calls KSeF no more), a 5xx counts towards an outage.
TEST_F(RefetchTest, A429BlocksDownloadsAndA5xxCountsTowardsAnOutage) {
    const auto id = add_invoice("synced", ksef_number(1, kCompanyNip));
    ksef_.script({test::KsefReply::rate_limited("300").for_route("/invoices/ksef/")});
    auto limited = refetch(id);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error(),
              "KSeF ograniczył liczbę zapytań (pobieranie faktur z KSeF). Kolejna próba możliwa za ok. 5 min.");
    // The block is also written to the database, under the group for downloads, with the company
    // it applies to.
    EXPECT_EQ(scalar("SELECT rate_group FROM ksef_rate_limits WHERE company_id = ?", {company_}), "invoiceDownload");
    EXPECT_EQ(sink_->events("ksef:rate-limited").size(), 1u);
    const auto before = ksef_.requests_to("/invoices/ksef").size();
    // The clock has not moved, so the waiting time and with it the whole message are the same,
    // although this answer comes from the stored block and not from KSeF.
    EXPECT_EQ(refetch(id).error(), limited.error());
    EXPECT_EQ(ksef_.requests_to("/invoices/ksef").size(), before);
    EXPECT_EQ(scalar("SELECT ksef_status FROM invoices WHERE id = ?", {id}), "synced");

    clock_->advance(std::chrono::seconds(300));  // the Retry-After passes
    // The block is held both in memory and in the table, so both are cleared before the outage
    // part; otherwise the next refetch might not reach KSeF.
    state_->clear_rate_limits();
    run("DELETE FROM ksef_rate_limits");
    (void)state_->record_ksef_outage_failure();
    (void)state_->record_ksef_outage_failure();
    // Together with the two failures recorded just above, this 503 brings the state to an outage,
    // and the change is announced by a single event.
    ksef_.script({test::KsefReply{.status = 503, .body = "Service Unavailable", .content_type = "text/plain"}.for_route(
        "/invoices/ksef/")});
    EXPECT_FALSE(refetch(id).has_value());
    EXPECT_TRUE(state_->is_ksef_outage());
    EXPECT_EQ(sink_->events("ksef:outage-detected").size(), 1u);
    // Any other answer shows KSeF reachable again.
    EXPECT_FALSE(refetch(id).has_value());
    // The refetch just above failed as well, since the fake does not know this number. Even a
    // refusal is an answer, though, and that is enough to end the outage.
    EXPECT_FALSE(state_->is_ksef_outage());
    EXPECT_EQ(sink_->events("ksef:outage-resolved").size(), 1u);
}

// A 401 whose renewal KSeF answers with 429 is no expired login: the refetch is blocked like
// any other 429 and tells when to try again; the window gets no "session expired" banner.
TEST_F(RefetchTest, ARateLimitedRenewalAfterA401IsNoExpiredLogin) {
    const auto id = add_invoice("synced", ksef_number(1, kCompanyNip));
    // The renewal needs a refresh token to send; it is the renewal call, not the download, that
    // meets the 429.
    state_->refresh_token.set("odświeżający-token");
    ksef_.script({test::KsefReply::problem(401, "Brak ważnego tokenu dostępowego.").for_route("/invoices/ksef/"),
                  test::KsefReply::rate_limited("300").for_route("/auth/token/refresh")});
    auto limited = refetch(id);
    ASSERT_FALSE(limited.has_value());
    // Only the start and the end of the message are compared, leaving out the part that names the
    // limited group. 300 seconds become about 5 minutes.
    EXPECT_TRUE(limited.error().starts_with("KSeF ograniczył liczbę zapytań")) << limited.error();
    EXPECT_TRUE(limited.error().ends_with("możliwa za ok. 5 min.")) << limited.error();
    // An expired-login event would send the user to log in again, although the session may still
    // be good once the limit passes.
    EXPECT_TRUE(sink_->events("ksef:auth-expired").empty());
    EXPECT_EQ(sink_->events("ksef:rate-limited").size(), 1u);
    EXPECT_EQ(scalar("SELECT ksef_status FROM invoices WHERE id = ?", {id}), "synced");
}

TEST_F(RefetchTest, AnEnvironmentSwitchDuringTheDownloadWritesNothing) {
    const auto id = add_invoice("synced", ksef_number(1, kCompanyNip));
    Doc doc;
    doc.issued = true;
    auto slow = test::KsefReply::json(200, doc.xml()).for_route("/invoices/ksef/");
    slow.content_type = "application/xml";
    // These are real milliseconds, not the virtual clock. The answer takes 400 ms and the switch
    // comes after 100 ms, so it falls while the download is under way, with 300 ms to spare on a
    // slow machine.
    slow.delay = 400ms;
    ksef_.script({slow});
    std::thread switcher([&] {
        std::this_thread::sleep_for(100ms);
        state_->environment_generation.fetch_add(1);
    });
    auto result = refetch(id);
    // Joined before the checks, so the thread is finished whatever they find; destroying a thread
    // that is still joinable ends the whole program.
    switcher.join();
    EXPECT_EQ(result.error(), "Faktura nie istnieje lub środowisko zmieniło się podczas operacji");
    // The download itself succeeded, so the old number STARY/0 shows that the generation is
    // compared again before writing. Without that, an invoice of the former environment would be
    // changed after the switch.
    EXPECT_EQ(scalar("SELECT invoice_number FROM invoices WHERE id = ?", {id}), "STARY/0");
    // No event of any kind, so the window is not told of a change that did not happen.
    EXPECT_TRUE(sink_->events().empty());
}

}  // namespace
}  // namespace fakton::sync_test
