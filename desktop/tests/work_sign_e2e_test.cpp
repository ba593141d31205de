// fakton-app driven end to end with the invoice list answering late, as on a slow disk: a page
// opened, a search, a filter and a tab whose rows the page does not hold show the sign of work
// once the wait has lasted a while, and it is gone in the first frame with the new rows; a
// tab whose rows the page holds in the list of every direction shows them at once, without
// the sign, and the back end's answer brings the same rows.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_session.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// 400 invoices over about three months, issued ("FV/…") and received ("ZAK/…") in turn;
// every fifth one unpaid, its contractor a "Dłużnik".
const char* const kSeed =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
    "INSERT INTO invoices (company_id, direction, invoice_type, document_kind, invoice_number, issue_date, "
    "currency_code, net_total, vat_total, gross_total, ksef_status, contractor_name, is_read, is_paid, "
    "internal_is_paid) SELECT 1, CASE WHEN i % 2 = 0 THEN 'issued' ELSE 'received' END, 'VAT', 'invoice', "
    "CASE WHEN i % 2 = 0 THEN printf('FV/%d/2026', i) ELSE printf('ZAK/%d', i) END, "
    "date('2026-04-20', printf('-%d days', i / 4)), 'PLN', 100, 23, 123, "
    "CASE WHEN i % 2 = 0 THEN 'local' ELSE 'synced' END, "
    "CASE WHEN i % 5 = 0 THEN printf('Dłużnik %d', i) ELSE printf('Kontrahent %d', i) END, 1, "
    "CASE WHEN i % 5 = 0 THEN 0 ELSE 1 END, CASE WHEN i % 5 = 0 THEN 0 ELSE 1 END FROM n;";

// How long the slowed list takes to answer.
constexpr int kLate = 1500;

// The sign of work, and the list card's label shown with it.
const char* const kSign = "document.querySelector('[data-slot=\"work-sign\"]')";
const char* const kLabel =
    "[...document.querySelectorAll('[data-slot=\"loading\"]')].some(e => !e.classList.contains('invisible') &&"
    " e.textContent.includes('Ładowanie...'))";

class WorkSign : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) { seed_company(dir, kSeed); });
    }
    static void TearDownTestSuite() { stop(); }

    void SetUp() override {
        reload_page();
        open_invoices();
    }

    // The list's answers (the ids behind its filter) held back `ms` from now on (0: as they
    // come), counted as they arrive.
    static void answer_late(int ms) {
        script(
            "const c = window.__faktonPage.commands; if (!window.__readList) window.__readList = c.listInvoiceIds; "
            "const read = window.__readList;"
            "if (window.__listAnswers === undefined) window.__listAnswers = 0;"
            "if (!window.__listCalls) window.__listCalls = [];"
            "c.listInvoiceIds = arguments[0] === 0 ? read : f => { window.__listCalls.push(f);"
            "  return new Promise(r => setTimeout(r, arguments[0])).then(() => read(f))"
            "    .finally(() => { window.__listAnswers += 1; }); };",
            {ms});
    }

    static void open_invoices() {
        script("document.querySelector('nav button[data-page=\"invoices\"]').click();");
        ASSERT_TRUE(eventually([] { return script("return document.querySelectorAll('tr[data-invoice-id]').length > 0;") == true; },
                               15s))
            << driver_log();
        // The first answer is in: a refresh of it would not come through the slowed call.
        ASSERT_TRUE(eventually([] { return script("return window.__faktonPage.queryClient.isFetching() === 0;") == true; }));
    }

    // Runs `act` (a script's statements) and follows the page frame by frame until its drawn
    // rows (`rows`, an array of rows) meet `shown`: when the sign first showed, when the label
    // did, when the rows came, whether the sign was in that frame, and how many slowed answers
    // had arrived by then and by the sign's first frame.
    static json follow(const std::string& act, const std::string& shown) {
        return async_script(
            "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
            "let signAt = null, labelAt = null, answersAtSign = null, fadedAt = null;"
            "const answers = () => window.__listAnswers ?? 0; const before = answers();"
            "const callsBefore = (window.__listCalls ?? []).length;"
            "const calls = () => (window.__listCalls ?? []).slice(callsBefore);"
            "const frame = () => { const now = performance.now() - t0;"
            "  const rows = [...document.querySelectorAll('tr[data-invoice-id]')].map(r => r.textContent);"
            "  const sign = !!" + std::string(kSign) + ";"
            "  if (sign && signAt === null) { signAt = now; answersAtSign = answers() - before; }"
            "  if (labelAt === null && " + kLabel + ") labelAt = now;"
            "  const faded = !!document.querySelector('[aria-busy=\"true\"].opacity-60');"
            "  if (faded && fadedAt === null) fadedAt = now;"
            "  if (rows.length > 0 && (" + shown + ")) { done({signAt, labelAt, fadedAt, answersAtSign, readyAt: now, signAtReady: sign,"
            "    fadedAtReady: faded, answersAtReady: answers() - before, calls: calls()}); return; }"
            "  if (now > 30000) { done({timedOut: true, signAt, rows: rows.slice(0, 3)}); return; }"
            "  requestAnimationFrame(frame); };" +
            act + "requestAnimationFrame(frame);");
    }

    static std::vector<std::int64_t> row_ids() {
        const json ids = script("return [...document.querySelectorAll('tr[data-invoice-id]')].map(r => +r.dataset.invoiceId);");
        return ids.is_array() ? ids.get<std::vector<std::int64_t>>() : std::vector<std::int64_t>{};
    }
};

std::string click_tab(const std::string& label) {
    return "[...document.querySelectorAll('[aria-label=\"Kierunek faktur\"] button')].find(b => b.textContent.trim() === '" +
           label + "').click();";
}

const char* const kTypeSearch =
    "const input = document.querySelector('input[aria-label=\"Szukaj faktur\"]');"
    "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'ZAK/17');"
    "input.dispatchEvent(new Event('input', {bubbles: true}));";
const char* const kUnpaid =
    "[...document.querySelectorAll('button[aria-pressed]')].find(b => b.textContent.trim() === 'Niezapłacone').click();";

struct SlowChange {
    const char* name;
    // Before the list is slowed: where the change starts from.
    std::string setup;
    std::string act;
    std::string shown;
    // No rows are held for the change: the list's card says it is loading.
    bool label;
};

TEST_F(WorkSign, ASlowChangeShowsTheSignAfterAWhileAndNotWithItsRows) {
    const std::vector<SlowChange> changes{
        {"the page opened from the dashboard",
         "document.querySelector('nav button[data-page=\"dashboard\"]').click();"
         "window.__faktonPage.queryClient.removeQueries({queryKey: ['invoices']});",
         "document.querySelector('nav button[data-page=\"invoices\"]').click();", "true", true},
        {"a search", "", kTypeSearch, "rows.every(r => r.includes('ZAK/17'))", false},
        {"the unpaid filter", "", kUnpaid, "rows.every(r => r.includes('Dłużnik'))", false},
        {"the tab of every direction, its list not held",
         click_tab("Wystawione") + "window.__faktonPage.queryClient.removeQueries({queryKey: ['invoices', 1, 'all']});",
         click_tab("Wszystkie"), "rows.some(r => r.includes('ZAK/'))", false},
    };
    for (const SlowChange& change : changes) {
        SCOPED_TRACE(change.name);
        script(change.setup);
        ASSERT_TRUE(eventually([] { return script("return window.__faktonPage.queryClient.isFetching() === 0;") == true; }));
        answer_late(kLate);
        const json seen = follow(change.act, change.shown);
        answer_late(0);
        ASSERT_FALSE(seen.contains("timedOut")) << seen;
        ASSERT_TRUE(seen["signAt"].is_number()) << "no sign of work in " << seen["readyAt"] << " ms: " << seen;
        EXPECT_GE(seen["signAt"].get<double>(), 200) << "the sign flashed at once: " << seen;
        EXPECT_EQ(seen["answersAtSign"], 0) << "the sign came only with the answer: " << seen;
        // A refetch of the lists (an event of the back end's own work) may bring a second slowed
        // answer within the same wait, of the list shown before the change or of the new one:
        // the rows only must not come first. The calls' filters stand in the message.
        EXPECT_GE(seen["answersAtReady"].get<int>(), 1) << "the rows came before the list's answer: " << seen;
        EXPECT_EQ(seen["signAtReady"], false) << "the sign was still drawn with the new rows: " << seen;
        if (change.label) {
            ASSERT_TRUE(seen["labelAt"].is_number()) << "the list's card gave no label: " << seen;
            EXPECT_GE(seen["labelAt"].get<double>(), 200) << "the label flashed at once: " << seen;
        } else {
            EXPECT_TRUE(seen["labelAt"].is_null()) << "the rows shown meanwhile gave way to a label: " << seen;
            // The rows shown meanwhile are an earlier answer's: faded with the sign, not before.
            ASSERT_TRUE(seen["fadedAt"].is_number()) << "the earlier rows were not faded: " << seen;
            EXPECT_GE(seen["fadedAt"].get<double>(), seen["signAt"].get<double>()) << seen;
        }
        EXPECT_EQ(seen["fadedAtReady"], false) << "the new rows were drawn faded: " << seen;
        // Back where the next change starts from.
        reload_page();
        open_invoices();
        if (script("return [...document.querySelectorAll('button[aria-pressed=\"true\"]')]"
                   ".some(b => b.textContent.trim() === 'Niezapłacone');") == true) {
            script(kUnpaid);
            ASSERT_TRUE(eventually([] { return script("return window.__faktonPage.queryClient.isFetching() === 0;") == true; }));
        }
    }
}

TEST_F(WorkSign, AQuickChangeShowsNoSign) {
    for (const char* tab : {"Wystawione", "Otrzymane", "Wszystkie"}) {
        SCOPED_TRACE(tab);
        const std::string want = std::string(tab) == "Wystawione"  ? "rows.every(r => r.includes('FV/'))"
                                 : std::string(tab) == "Otrzymane" ? "rows.every(r => r.includes('ZAK/'))"
                                                                   : "rows.some(r => r.includes('ZAK/')) && rows.some(r => r.includes('FV/'))";
        // Every sign drawn from now on, however briefly.
        script("window.__signSeen = false; window.__signWatch?.disconnect();"
               "window.__signWatch = new MutationObserver(() => { if (" + std::string(kSign) + ") window.__signSeen = true; });"
               "window.__signWatch.observe(document.body, {childList: true, subtree: true});");
        const json seen = follow(click_tab(tab), want);
        ASSERT_FALSE(seen.contains("timedOut")) << seen;
        EXPECT_TRUE(seen["signAt"].is_null()) << seen;
        ASSERT_TRUE(eventually([] { return script("return window.__faktonPage.queryClient.isFetching() === 0;") == true; }));
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(script("window.__signWatch.disconnect(); return window.__signSeen;"), false) << "the sign came after the rows";
    }
}

TEST_F(WorkSign, ATabOfTheHeldListShowsItsRowsAtOnceAndTheAnswerKeepsThem) {
    for (const auto& [tab, prefix] : std::vector<std::pair<std::string, std::string>>{{"Wystawione", "FV/"}, {"Otrzymane", "ZAK/"}}) {
        SCOPED_TRACE(tab);
        script(click_tab("Wszystkie"));
        ASSERT_TRUE(eventually([] { return script("return window.__faktonPage.queryClient.isFetching() === 0;") == true; }));
        // The tab's own list is not held: only the list of every direction can give its rows.
        script("window.__faktonPage.queryClient.removeQueries({queryKey: ['invoices', 1, arguments[0]]});",
               {tab == "Wystawione" ? "issued" : "received"});
        answer_late(kLate);
        const json seen = follow(click_tab(tab), "rows.every(r => r.includes('" + prefix + "'))");
        ASSERT_FALSE(seen.contains("timedOut")) << seen;
        EXPECT_EQ(seen["answersAtReady"], 0) << "the rows waited for the answer: " << seen;
        const std::vector<std::int64_t> meanwhile = row_ids();
        ASSERT_FALSE(meanwhile.empty());
        ASSERT_TRUE(eventually([] { return script("return window.__listAnswers > 0 &&"
                                                  " window.__faktonPage.queryClient.isFetching() === 0;") == true; },
                               15s));
        answer_late(0);
        script("window.__listAnswers = 0;");
        EXPECT_TRUE(seen["signAt"].is_null()) << "the sign over rows already shown: " << seen;
        // The rows held meanwhile keep their places; those the page did not hold come below them.
        const std::vector<std::int64_t> after = row_ids();
        ASSERT_GE(after.size(), meanwhile.size());
        EXPECT_EQ(
            std::vector<std::int64_t>(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(meanwhile.size())),
            meanwhile)
            << "the answer brought other rows than those shown meanwhile";
        // The tab's answer names the rows of the list of every direction of its direction, in order.
        EXPECT_EQ(script("const qc = window.__faktonPage.queryClient;"
                         "const [[, all]] = qc.getQueriesData({queryKey: ['invoices', 1, 'all']});"
                         "const [[, tab]] = qc.getQueriesData({queryKey: ['invoices', 1, arguments[0]]});"
                         "const mine = Array.from(all.ids).filter((id, r) => all.directions[r] === arguments[0][0]);"
                         "return tab.count > 0 && JSON.stringify(Array.from(tab.ids)) === JSON.stringify(mine);",
                         {tab == "Wystawione" ? "issued" : "received"}),
                  true);
        // The tab's answer, straight from the back end, names the same rows first.
        const json answer = invoke("list_invoices", {{"direction", tab == "Wystawione" ? "issued" : "received"}});
        ASSERT_EQ(answer["ok"], true) << answer;
        for (std::size_t i = 0; i < meanwhile.size(); ++i) EXPECT_EQ(answer["v"][i]["id"], meanwhile[i]) << "row " << i;
    }
}

// For a person to look at: the page opened and a search, each while its list is late.
TEST_F(WorkSign, TheSignAsItLooks) {
    script("document.querySelector('nav button[data-page=\"dashboard\"]').click();"
           "window.__faktonPage.queryClient.removeQueries({queryKey: ['invoices']});");
    answer_late(8000);
    script("document.querySelector('nav button[data-page=\"invoices\"]').click();");
    ASSERT_TRUE(eventually([] { return script(std::string("return !!") + kSign + ";") == true; }));
    save_screenshot("work-sign-page-opened");
    answer_late(0);
    ASSERT_TRUE(eventually([] { return script("return document.querySelectorAll('tr[data-invoice-id]').length > 0;") == true; },
                           15s));
    answer_late(8000);
    script(kTypeSearch);
    ASSERT_TRUE(eventually([] { return script(std::string("return !!") + kSign + ";") == true; }));
    save_screenshot("work-sign-search");
    answer_late(0);
}

}  // namespace
}  // namespace fakton::e2e
