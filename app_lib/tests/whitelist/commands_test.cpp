// The checks a user starts and the whitelist command cores, against the fake Ministry API:
// bulk and single checks, the manual quota, the invoice's states, the payment preflight and
// the JSON bodies the page receives.

#include <gtest/gtest.h>

#include "commands/payment_file.hpp"
#include "commands/whitelist.hpp"
#include "whitelist/quota.hpp"
#include "whitelist/state.hpp"
#include "wl_fixture.hpp"

namespace fakton::wl_test {
namespace {

using namespace commands::whitelist;
using whitelist::state::StateKind;

// Each test stores invoices, sets up what the fake API knows, calls a command core and then
// compares three things: the returned counts or states, the rows written to the check tables, and
// the requests the fake received. The request counts matter as much as the results, because the
// daily quota is shared through a file in the test directory and answers of today are reused from
// the database. Several tests therefore call a core twice and expect the second call to ask less,
// and the order of steps within a test cannot be changed freely.
class WhitelistCommands : public WlDb {
protected:
    void SetUp() override {
        // The base fixture has to be set up before the state is created from it.
        WlDb::SetUp();
        state_ = app_state();
    }
    // The numbers are queries already used today, not queries left: quota(98, 0) leaves two
    // searches out of 100. The date must be today's local date, as the counts belong to one day.
    void quota(std::uint32_t search, std::uint32_t check) {
        whitelist::quota::save(dir_.path(), {.date = local_date(), .search = search, .check = check});
    }
    std::shared_ptr<app_state::AppState> state_;
};

TEST_F(WhitelistCommands, BulkCheckCountsEachPairOnce) {
    api_.add_subject(nip(1), {.accounts = {nrb(1)}});
    api_.add_subject(nip(2), {.virtual_accounts = true, .hidden_accounts = {nrb(2)}});
    api_.add_subject(nip(3), {});
    api_.add_subject(nip(4), {.status_vat = "Zwolniony"});
    api_.fail_entry(nip(5), "WL-113", "Zły NIP");
    const std::vector<std::int64_t> ids = {
        received({.nip = nip(1), .accounts = {nrb(1)}}),
        received({.nip = nip(1), .accounts = {nrb(1)}, .number = "FZ/2"}),  // same pair
        received({.nip = nip(2), .accounts = {nrb(2), nrb(9)}}),
        received({.nip = nip(3), .accounts = {nrb(3)}}),
        received({.nip = nip(4), .accounts = {nrb(4)}}),
        received({.nip = nip(5), .accounts = {nrb(5)}}),
        received({.nip = nip(6), .accounts = {nrb(6)}, .direction = "issued"}),
    };
    // The issued invoice appears twice and 999 matches no stored invoice. Duplicates collapse
    // first, so these three entries add up to two skipped invoices.
    std::vector<std::int64_t> request = ids;
    request.push_back(ids.back());
    request.push_back(999);

    auto result = bulk_check_core(*state_, request);
    ASSERT_TRUE(result) << result.error().message;
    // Results are counted per pair of NIP and account. Listed are nip 1 with account 1 and nip 2
    // with account 2; not listed are nip 2 with account 9 and nip 3 with account 3. The status
    // Zwolniony makes nip 4 not applicable, and nip 5 fails with its entry error.
    EXPECT_EQ(*result, (BulkWhitelistResult{.listed = 2, .not_listed = 2, .failed = 1, .not_applicable = 1,
                                            .skipped_invoices = 2, .rate_limited = false}));
    EXPECT_EQ(body(*result),
              R"({"listed":2,"not_listed":2,"failed":1,"not_applicable":1,"skipped_invoices":2,"rate_limited":false})");
    // Five NIPs fit into one search. Account queries are needed just for the payee with virtual
    // accounts, since for the others the published list settles the matter.
    EXPECT_EQ(api_.search_count(), 1u);
    EXPECT_EQ(api_.check_count(), 2u);  // both accounts of the payee with virtual accounts
    // One row per searched NIP, the failed one included; the issued invoice's NIP leaves no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_subject_checks WHERE source = 'manual'"), 5);

    // Later the same day: no search again, and no account query with a definite answer today.
    ASSERT_TRUE(bulk_check_core(*state_, request));
    // A failed search does not count as an answer for a manual check, so it is repeated on the
    // same day. The automatic pass treats such a row differently and leaves it alone.
    EXPECT_EQ(api_.search_count(), 2u);  // only the NIP whose search failed
    EXPECT_EQ(api_.searched().back(), std::vector<std::string>{nip(5)});
    EXPECT_EQ(api_.check_count(), 2u);

    // Issued invoices only: nothing to ask.
    const std::vector<std::int64_t> issued = {ids.back(), ids.back()};
    EXPECT_EQ(bulk_check_core(*state_, issued), (BulkWhitelistResult{.skipped_invoices = 1}));
}

TEST_F(WhitelistCommands, UsedUpQuotaIsRecordedForEveryUnaskedQuery) {
    std::vector<std::int64_t> ids;
    ids.reserve(61);
    for (int i = 0; i < 61; ++i) ids.push_back(received({.nip = nip(500 + i * 3), .accounts = {nrb(i)}}));
    // At 30 NIPs a request, 61 NIPs need three searches (30, 30 and 1), but the quota has room for
    // two.
    quota(98, 0);
    auto result = bulk_check_core(*state_, ids);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->rate_limited);
    EXPECT_EQ(api_.search_count(), 2u);
    EXPECT_EQ(result->failed, 1u);  // the 61st NIP, in the third chunk
    // The NIP that was never asked about still gets a row, so the invoice can show why it has no
    // answer.
    EXPECT_EQ(scalar("SELECT error FROM whitelist_subject_checks WHERE error_kind = 'rate_limited'"),
              "Dzienny limit zapytań do MF wyczerpany. Kolejne sprawdzenie po północy.");

}

TEST_F(WhitelistCommands, RateLimitStopsTheRestOfTheRun) {
    api_.add_subject(nip(900), {.virtual_accounts = true});
    const auto id = received({.nip = nip(900), .accounts = {nrb(90), nrb(91)}});
    // The search answers; the first account check hits the Ministry's limit, the second is
    // recorded with the daily-limit failure without a request.
    api_.set_budget(100, 0);
    auto result = bulk_check_core(*state_, std::vector<std::int64_t>{id});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->rate_limited);
    EXPECT_EQ(result->failed, 2u);
    EXPECT_EQ(api_.check_count(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM whitelist_account_checks WHERE error_kind = 'rate_limited'"), 2);
    // Hitting the Ministry's limit fills both local counters to their maximum, so later queries of
    // either sort stop before the network for the rest of the day.
    EXPECT_EQ(test::read_text(dir_ / whitelist::quota::file_name),
              R"({"date":")" + local_date() + R"(","search":100,"check":5000})");
}

TEST_F(WhitelistCommands, SingleCheckAlwaysSearchesAfresh) {
    api_.add_subject(nip(1), {.virtual_accounts = true, .hidden_accounts = {nrb(1)}});
    const auto id = received({.nip = nip(1), .accounts = {nrb(1)}});
    // Searches and account checks share one running number in the fake's request ids. Round 0 is
    // S-1 and C-2, round 1 is S-3 and C-4, hence 2 * round + 2. Unlike the bulk check, the second
    // round does not reuse the answers of the first.
    for (int round = 0; round < 2; ++round) {
        auto result = check_invoice_account_core(*state_, id, nrb(1));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->account.state.state, StateKind::listed);
        EXPECT_EQ(result->account.state.request_id, "C-" + std::to_string(2 * round + 2));
        EXPECT_FALSE(result->error_kind);
    }
    EXPECT_EQ(api_.search_count(), 2u);
    EXPECT_EQ(api_.check_count(), 2u);

    // The account must match the invoice's own value character by character; a space after the
    // second digit is enough to be refused, and no request is made.
    auto spaced = check_invoice_account_core(*state_, id, nrb(1).substr(0, 2) + " " + nrb(1).substr(2));
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error(), util::AppError("Ten rachunek nie występuje na fakturze"));
    // A value that is not a full account number counts as no account at all, so the message
    // differs from the one for an account that is not on the invoice.
    const auto without = received({.nip = nip(1), .accounts = {"123"}});
    EXPECT_EQ(check_invoice_account_core(*state_, without, "123").error().message,
              "Faktura nie ma rachunku do sprawdzenia na białej liście VAT");

    // An answer without the NIP: a temporary failure row and no account query.
    api_.omit_entry(nip(1));
    // The call itself succeeds and the failure travels inside the result, so the page can show the
    // account together with its error.
    auto missing = check_invoice_account_core(*state_, id, nrb(1));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->error_kind, "temporary");
    EXPECT_EQ(missing->error, "Odpowiedź MF nie zawiera zapytanego NIP-u");
    EXPECT_EQ(api_.check_count(), 2u);
    // The fixed start of the body is 19 characters long, which leaves 11 of the account number
    // within the first 30.
    EXPECT_EQ(body(*missing).substr(0, 30), R"({"account":{"nrb":")" + nrb(1).substr(0, 11));

    // Out of quota: a row with the daily-limit failure, no request.
    quota(100, 0);
    auto limited = check_invoice_account_core(*state_, id, nrb(1));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->error_kind, "rate_limited");
    // Three searches were made so far, two in the loop and one with the omitted entry. The used-up
    // quota adds none.
    EXPECT_EQ(api_.search_count(), 3u);
}

TEST_F(WhitelistCommands, InvoiceStatesAndAvailability) {
    api_.add_subject(nip(1), {.accounts = {nrb(1)}});
    const auto id = received({.nip = nip(1), .accounts = {nrb(1), nrb(2)}});
    const auto issued = received({.nip = nip(1), .accounts = {nrb(1)}, .direction = "issued"});
    ASSERT_TRUE(bulk_check_core(*state_, std::vector<std::int64_t>{id}));
    // Taken after the one bulk check, this count must still hold at the end: showing states, other
    // environments and the preflight there read stored data or refuse.
    const auto requests = api_.request_paths().size();

    auto shown = get_invoice_whitelist_core(*state_, id);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->accounts.size(), 2u);
    EXPECT_EQ(shown->accounts[0].state.state, StateKind::listed);
    // The payee has no virtual accounts, so an account missing from the published list is reported
    // as not listed without an account query.
    EXPECT_EQ(shown->accounts[1].state.state, StateKind::not_listed);
    const std::string text = body(*shown);
    EXPECT_TRUE(text.starts_with(R"({"availability":"available","accounts":[{"nrb":")" + nrb(1) +
                                 R"(","state":"listed","check_date":")" + local_date() + R"(","request_id":"S-1",)"))
        << text;
    EXPECT_EQ(get_invoice_whitelist_core(*state_, issued)->accounts.size(), 0u);
    EXPECT_EQ(api_.request_paths().size(), requests);

    // Same database and same invoice, but outside production. Even the stored states are withheld
    // and the account list is empty.
    auto test_env = app_state(records::KsefEnvironment::test);
    auto outside = get_invoice_whitelist_core(*test_env, id);
    ASSERT_TRUE(outside);
    EXPECT_EQ(body(*outside), R"({"availability":"unavailable","accounts":[]})");
    EXPECT_EQ(availability_body(whitelist::availability(*test_env)), R"("unavailable")");
    const std::vector<std::int64_t> ids{id};
    // The checks a user starts fail with an error code here, whereas the preflight below succeeds
    // with nothing flagged, so a payment file outside production is not held up by it.
    EXPECT_EQ(bulk_check_core(*test_env, ids).error(),
              util::AppError("WHITELIST_UNAVAILABLE", std::string(unavailable_message)));
    EXPECT_EQ(check_invoice_account_core(*test_env, id, nrb(1)).error().code, "WHITELIST_UNAVAILABLE");
    auto preflight = preflight_payment_whitelist(*test_env, ids);
    ASSERT_TRUE(preflight);
    EXPECT_EQ(body(*preflight), R"({"availability":"unavailable","flagged":[],"rate_limited":false})");
    EXPECT_EQ(api_.request_paths().size(), requests);

    // Production with no active company: the missing company is reported under a code of its own,
    // apart from the unavailable environment.
    auto no_company = std::shared_ptr<app_state::AppState>(
        app_state::AppState::create(pool(), records::KsefEnvironment::production, dir_.path(), std::nullopt));
    EXPECT_EQ(bulk_check_core(*no_company, ids).error().code, "NO_ACTIVE_COMPANY");
    EXPECT_FALSE(get_invoice_whitelist_core(*no_company, id));
}

TEST_F(WhitelistCommands, TransferTargetsFollowThePaymentFile) {
    const auto plain = received({.nip = nip(1), .accounts = {nrb(1)}, .number = "FZ/7", .gross = 246.0});
    // The amount still due wins over the gross amount, so the transfer is for 100.5 and not 246.
    run("UPDATE invoices SET amount_due = 100.5 WHERE id = ?", {plain});
    auto target = commands::payment_file::transfer_target(pool(), company_, plain);
    ASSERT_TRUE(target);
    // Two layers are checked: the outer result says that the query worked, the inner optional
    // whether the invoice yields a transfer at all.
    ASSERT_TRUE(*target);
    EXPECT_EQ(**target, (commands::payment_file::TransferTarget{.invoice_number = "FZ/7", .payee_name = "Dostawca",
                                                                .nrb = nrb(1), .amount = 100.5,
                                                                .seller_nip = nip(1), .mpp_possible = true}));
    // VAT of 0.004 is less than one grosz and counts as none, which rules out split payment. The
    // PL prefix is stripped from the seller's NIP.
    const auto no_vat = received({.nip = "PL" + nip(2), .accounts = {nrb(2)}, .vat = 0.004});
    EXPECT_EQ((*commands::payment_file::transfer_target(pool(), company_, no_vat))->mpp_possible, false);
    EXPECT_EQ((*commands::payment_file::transfer_target(pool(), company_, no_vat))->seller_nip, nip(2));

    // Each invoice breaks one condition: a foreign currency, an issued invoice, no account, a
    // foreign IBAN, and a zero amount. None is an error; the result is simply empty.
    for (const auto id : {received({.nip = nip(1), .accounts = {nrb(1)}, .currency = "EUR"}),
                          received({.nip = nip(1), .accounts = {nrb(1)}, .direction = "issued"}),
                          received({.nip = nip(1), .accounts = {}}), received({.nip = nip(1), .accounts = {"DE89370400440532013000"}}),
                          received({.nip = nip(1), .accounts = {nrb(1)}, .gross = 0.0})}) {
        auto none = commands::payment_file::transfer_target(pool(), company_, id);
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(*none) << id;
    }
}

TEST_F(WhitelistCommands, PaymentPreflightFlagsWhatIsNotConfirmed) {
    api_.add_subject(nip(1), {.accounts = {nrb(1)}});
    api_.add_subject(nip(2), {});
    api_.add_subject(nip(4), {.status_vat = "Niezarejestrowany"});
    api_.fail_entry(nip(5), "WL-196", "Przerwa");
    const auto listed = received({.nip = nip(1), .accounts = {nrb(1)}});
    const auto not_listed = received({.nip = nip(2), .accounts = {nrb(2)}, .number = "FZ/2"});
    const auto no_nip = received({.nip = "123", .accounts = {nrb(3)}, .number = "FZ/3"});
    const auto exempt = received({.nip = nip(4), .accounts = {nrb(4)}});
    const auto failed = received({.nip = nip(5), .accounts = {nrb(5)}, .number = "FZ/5"});
    const auto eur = received({.nip = nip(2), .accounts = {nrb(2)}, .currency = "EUR"});
    // The order is deliberately not the NIP order, and one invoice is repeated, to show below that
    // flags follow the request while searches are sorted by NIP.
    const std::vector<std::int64_t> ids = {failed, listed, not_listed, not_listed, no_nip, exempt, eur};

    auto result = preflight_payment_whitelist(*state_, ids);
    ASSERT_TRUE(result) << result.error().message;
    std::vector<std::pair<std::int64_t, StateKind>> flagged;
    for (const auto& f : result->flagged) flagged.emplace_back(f.invoice_id, f.account.state.state);
    // The exempt payee is not flagged, and the EUR invoice is left out because it would not be in
    // the file. The repeated invoice is flagged once.
    EXPECT_EQ(flagged, (std::vector<std::pair<std::int64_t, StateKind>>{
                           {failed, StateKind::failed}, {not_listed, StateKind::not_listed}, {no_nip, StateKind::failed}}));
    // A seller NIP of "123" cannot be asked about, so the failure is permanent and the number is
    // absent from the search below.
    EXPECT_EQ(result->flagged[2].account.state.error, std::string(missing_seller_nip_message));
    EXPECT_EQ(result->flagged[2].account.state.error_kind, "permanent");
    EXPECT_FALSE(result->rate_limited);
    EXPECT_EQ(api_.searched(), (std::vector<std::vector<std::string>>{{nip(1), nip(2), nip(4), nip(5)}}));
    const std::string text = body(*result);
    EXPECT_TRUE(text.starts_with(R"({"availability":"available","flagged":[{"invoice_id":)" + std::to_string(failed) +
                                 R"(,"invoice_number":"FZ/5","seller_name":"Dostawca","amount":123.0,"mpp_possible":true,"account":{"nrb":")"))
        << text;

    // Without quota and without a search of today: no request, and the transfer is flagged.
    const auto fresh = received({.nip = nip(8), .accounts = {nrb(8)}, .number = "FZ/8"});
    quota(100, 5000);
    const auto before = api_.request_paths().size();
    // The listed invoice was answered a moment ago and passes on its stored result even with no
    // quota left; only the new one has to be flagged.
    auto limited = preflight_payment_whitelist(*state_, std::vector<std::int64_t>{fresh, listed});
    ASSERT_TRUE(limited);
    EXPECT_TRUE(limited->rate_limited);
    ASSERT_EQ(limited->flagged.size(), 1u);
    EXPECT_EQ(limited->flagged[0].account.state.state, StateKind::failed);
    EXPECT_EQ(api_.request_paths().size(), before);

    // Nothing the file would contain: no query at all.
    auto nothing = preflight_payment_core(pool(), company_, std::vector<std::int64_t>{eur}, Availability::available,
                                          nullptr, dir_.path(), local_date());
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->flagged.empty());
}

}  // namespace
}  // namespace fakton::wl_test
