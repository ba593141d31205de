// The five whitelist rows of the window, as the page calls them, in production and in the test
// environment: availability, one invoice's accounts, a manual check, a bulk check counting one
// seller's account on two invoices once, and the payment preflight; their error forms.

#include <gtest/gtest.h>

#include <future>

#include "app_shell/managed_state.hpp"
#include "app_shell/router.hpp"
#include "app_shell/worker_pool.hpp"
#include "wl_fixture.hpp"

namespace fakton::wl_test {
namespace {

using nlohmann::json;

class WhitelistRows : public WlDb {
protected:
    // The command through a router over a state of that environment.
    app_shell::CommandResult call(records::KsefEnvironment env, std::string_view command,
                                  const json& args = json::object()) {
        // State, workers and router are built anew for each call, so what one command leaves for
        // the next must come through the fixture's database, directory and fake service.
        app_shell::ManagedState managed;
        managed.put<app_state::AppState>(app_state(env));
        app_shell::WorkerPool workers(1);
        app_shell::Router router(app_shell::command_rows(), managed, workers);
        // The answer arrives through a callback, possibly on the worker's thread. Waiting on the
        // future turns that into a plain return value and keeps the promise, captured by
        // reference, alive until it is set.
        std::promise<app_shell::CommandResult> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(
            router.dispatch(command, args, [&](app_shell::CommandResult r) { answer.set_value(std::move(r)); }));
        return future.get();
    }
    static constexpr auto production = records::KsefEnvironment::production;
    static constexpr auto test = records::KsefEnvironment::test;
};

TEST_F(WhitelistRows, ProductionChecksAndCounts) {
    api_.add_subject(nip(1), {.accounts = {nrb(1)}});
    // Two invoices share one seller and account, so a bulk check has a single pair to ask about.
    // The issued invoice carries another seller and account, which are not to be checked.
    const auto first = received({.nip = nip(1), .accounts = {nrb(1)}});
    const auto second = received({.nip = nip(1), .accounts = {nrb(1)}, .number = "FZ/2"});
    const auto issued = received({.nip = nip(2), .accounts = {nrb(2)}, .direction = "issued"});

    EXPECT_EQ(call(production, "get_whitelist_availability"), "available");
    auto before = call(production, "get_invoice_whitelist", {{"invoiceId", first}});
    ASSERT_TRUE(before) << before.error().dump();
    EXPECT_EQ(before->at("availability"), "available");
    // Reading an invoice's accounts asks the service nothing: the state stays unchecked until a
    // check has been made, and the request counts further down include this call.
    EXPECT_EQ(before->at("accounts")[0].at("state"), "unchecked");

    auto manual = call(production, "check_invoice_account_whitelist", {{"invoiceId", first}, {"nrb", nrb(1)}});
    ASSERT_TRUE(manual) << manual.error().dump();
    EXPECT_EQ(manual->at("account").at("nrb"), nrb(1));
    EXPECT_EQ(manual->at("account").at("state"), "listed");
    // A successful check still carries error_kind, as null, so the page can read the key without
    // testing for its presence.
    EXPECT_EQ(manual->at("error_kind"), nullptr);
    // One manual check of a new seller costs one search and one account check.
    EXPECT_EQ(api_.search_count(), 1u);
    EXPECT_EQ(api_.check_count(), 1u);

    // Of the three invoices, the first two collapse into listed 1 and the issued one becomes
    // skipped_invoices 1. The sum of the counters is therefore not the number of invoices passed
    // in.
    auto bulk = call(production, "check_invoices_whitelist", {{"invoiceIds", {first, second, issued}}});
    ASSERT_TRUE(bulk) << bulk.error().dump();
    EXPECT_EQ(bulk->dump(),
              R"({"listed":1,"not_listed":0,"failed":0,"not_applicable":0,"skipped_invoices":1,"rate_limited":false})");

    // The account has to match the form held on the invoice. The same digits with a country prefix
    // count as another account, and the refusal comes back as a code and message object.
    auto refused = call(production, "check_invoice_account_whitelist", {{"invoiceId", first}, {"nrb", "PL" + nrb(1)}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), json({{"code", "UNKNOWN"}, {"message", "Ten rachunek nie występuje na fakturze"}}));

    auto preflight = call(production, "preflight_payment_whitelist", {{"invoiceIds", {first}}});
    ASSERT_TRUE(preflight) << preflight.error().dump();
    // Flagged stays empty because the account was found listed above.
    EXPECT_EQ(preflight->dump(), R"({"availability":"available","flagged":[],"rate_limited":false})");
}

TEST_F(WhitelistRows, TestEnvironmentAsksNothing) {
    const auto id = received({.nip = nip(1), .accounts = {nrb(1)}});
    // The two reading commands and the preflight answer normally and report the state in
    // availability, while the two checking commands fail with the error below.
    EXPECT_EQ(call(test, "get_whitelist_availability"), "unavailable");
    EXPECT_EQ(call(test, "get_invoice_whitelist", {{"invoiceId", id}})->dump(),
              R"({"availability":"unavailable","accounts":[]})");
    const json unavailable{{"code", "WHITELIST_UNAVAILABLE"},
                           {"message", "Sprawdzanie na białej liście VAT działa tylko w środowisku produkcyjnym."}};
    EXPECT_EQ(call(test, "check_invoice_account_whitelist", {{"invoiceId", id}, {"nrb", nrb(1)}}).error(), unavailable);
    EXPECT_EQ(call(test, "check_invoices_whitelist", {{"invoiceIds", {id}}}).error(), unavailable);
    EXPECT_EQ(call(test, "preflight_payment_whitelist", {{"invoiceIds", {id}}})->dump(),
              R"({"availability":"unavailable","flagged":[],"rate_limited":false})");
    // Counts requests of every kind at the fake service, so an availability answer that had first
    // asked the network would show up here.
    EXPECT_EQ(api_.request_paths().size(), 0u);
    // A mistyped argument is refused before the body runs.
    EXPECT_FALSE(call(test, "check_invoices_whitelist", {{"invoiceIds", "1,2"}}));
}

}  // namespace
}  // namespace fakton::wl_test
