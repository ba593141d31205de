// fakton-app closed while a send to KSeF runs, driven through WebKitWebDriver against the fake
// KSeF: the question about closing goes once the send's result arrives; a window closed for the
// send only hides, a second start brings that same window back, and left hidden the program
// ends as soon as the send settles, with no error logged while it waits; a program of another
// data folder runs beside it. Whichever way, the invoice's document goes to KSeF once.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/invoices/create.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "support/detail_session.hpp"
#include "support/invoice_request.hpp"
#include "support/temp_dir.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kQuestion = "^Trwa wysyłka do KSeF$";

// The first visible window whose title matches `title`, or nothing.
std::string visible_window(const std::string& title) {
    const std::string found = run_program({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title});
    return found.substr(0, found.find('\n'));
}

class DesktopSendClose : public DetailSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            db_path = dir / "fakton-production.db";
            const db::Pool pool = seed_company(dir);
            nbp::NbpRates rates(nbp::NbpSettings{.base_address = std::nullopt});
            const auto make = [&](const std::string& buyer) {
                auto made = commands::invoices::create_invoice_core(pool, rates, 1, test::issued_invoice_request(buyer, local_day(0)));
                EXPECT_TRUE(made) << made.error();
                return made ? made->invoice.invoice.id : 0;
            };
            question_draft = make("Klient sp. z o.o.");
            back_draft = make("Odbiorca S.A.");
            hidden_draft = make("Trzeci sp. z o.o.");
        });
        ASSERT_EQ(invoke("ksef_save_token", {{"token", "test-ksef-token"}})["ok"], true);
    }
    static void TearDownTestSuite() { stop(); }

    void SetUp() override {
        ksef->set_invoice_status_codes({200});
        script("window.__faktonPage.stores.notificationStore.getState().clear?.();");
    }

    // Read while the program writes: a read waits for its write rather than failing.
    static std::string status_of(std::int64_t id) {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        return db.execAndGet("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(id)).getString();
    }

    // The send of `id` started from its detail, with about `polls` status answers of "still
    // processing" before KSeF accepts it (two seconds each), and the window closed during it:
    // the question is up. The send begins once it holds the company, which the program's first
    // sync after the token was saved may still hold (its exports are polled five seconds
    // apart), and a send waits a minute for it.
    static void close_during_send(std::int64_t id, int polls) {
        open_detail(id);
        std::vector<std::uint32_t> codes(static_cast<std::size_t>(polls), 100);
        codes.push_back(200);
        ksef->set_invoice_status_codes(codes);
        click_button("Wyślij do KSeF");
        ASSERT_TRUE(eventually([] { return status_shown() == "sending"; }, 90s)) << app_log();
        close_from_keyboard();
        ASSERT_TRUE(eventually([] { return !visible_window(kQuestion).empty(); })) << app_log();
    }

    // "Zamknij, wysyłka w tle", from the keyboard: the focus starts on waiting.
    static void answer_close_in_background() {
        const std::string question = visible_window(kQuestion);
        ASSERT_FALSE(question.empty());
        run_program({"/usr/bin/xdotool", "windowactivate", "--sync", question});
        run_program({"/usr/bin/xdotool", "key", "--clearmodifiers", "shift+Tab", "space"});
        ASSERT_TRUE(eventually([] { return app_log().find("wysyłka dokończy się w tle") != std::string::npos; })) << app_log();
    }

    // The invoice's document went to KSeF once, and KSeF keeps that one document under its
    // number: a send finished behind a closed or hidden window is never sent again.
    static void expect_one_document(std::int64_t id) {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        const std::string tag =
            "<P_2>" +
            db.execAndGet("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(id)).getString() +
            "</P_2>";
        std::size_t posts = 0;
        for (const auto& request : ksef->requests_to("/sessions/online/"))
            posts += request.method == "POST" && request.path.ends_with("/invoices") && request.plain &&
                     request.plain->find(tag) != std::string::npos;
        EXPECT_EQ(posts, 1u);
        std::size_t kept = 0;
        for (const auto& invoice : ksef->held_invoices()) kept += invoice.xml.find(tag) != std::string::npos;
        EXPECT_EQ(kept, 1u);
    }

    // The log's lines at error level from `offset` on.
    static std::vector<std::string> error_lines(std::size_t offset) {
        const std::string log = app_log();
        std::istringstream lines(offset < log.size() ? log.substr(offset) : std::string());
        std::vector<std::string> errors;
        for (std::string line; std::getline(lines, line);)
            if (line.find("[error]") != std::string::npos) errors.push_back(line);
        return errors;
    }

    static inline fs::path db_path;
    static inline std::int64_t question_draft = 0;
    static inline std::int64_t back_draft = 0;
    static inline std::int64_t hidden_draft = 0;
};

// Two data folders are two programs: a start with another folder is not taken for a second
// start of this one.
TEST_F(DesktopSendClose, AProgramOfAnotherDataFolderRunsBesideIt) {
    const test::TempDir other;
    const pid_t second = spawn({"/usr/bin/env", "XDG_DATA_HOME=" + (other.path() / "data").string(),
                                "XDG_CONFIG_HOME=" + (other.path() / "config").string(),
                                "XDG_CACHE_HOME=" + (other.path() / "cache").string(), app_binary()},
                               other.path() / "output.log");
    ASSERT_GT(second, 0);
    const auto ended = wait_exit(second, 8s);
    EXPECT_FALSE(ended.has_value()) << "ended with " << ended.value_or(-1) << ": " << test::read_text(other.path() / "output.log");
    EXPECT_EQ(app_log().find("Wykryto drugą instancję"), std::string::npos);
    if (!ended) {
        ::kill(second, SIGTERM);
        EXPECT_TRUE(wait_exit(second, 20s).has_value());
    }
    EXPECT_FALSE(main_window().empty());
}

// The question asked at the close has nothing to ask once the send ended: it goes, and the
// window stays with the result.
TEST_F(DesktopSendClose, TheQuestionGoesWhenTheSendsResultArrives) {
    close_during_send(question_draft, 4);
    save_screenshot("close-question");
    ASSERT_TRUE(toast_shown("Faktura zaakceptowana przez KSeF: ", 60s));
    EXPECT_TRUE(eventually([] { return visible_window(kQuestion).empty(); }, 5s)) << app_log();
    EXPECT_NE(app_log().find("pytanie o zamknięcie okna zdjęte"), std::string::npos);
    EXPECT_FALSE(main_window().empty());
    // The detail reads the stored status again after the toast: shortly, not at once.
    EXPECT_TRUE(eventually([] { return status_shown() == "accepted"; }, 15s)) << status_shown();
    expect_one_document(question_draft);
    save_screenshot("close-question-gone");
}

// Closed for the send, the window hides; the program is started again meanwhile: that start
// ends at once and the same window comes back, with the send ending in it, and the program
// stays once the send is over.
TEST_F(DesktopSendClose, ASecondStartBringsBackTheWindowClosedForASend) {
    const pid_t app = app_pid();
    close_during_send(back_draft, 8);
    answer_close_in_background();
    EXPECT_TRUE(eventually([] { return visible_window("^Fakton$").empty(); }, 5s));
    EXPECT_FALSE(process_gone(app));
    EXPECT_EQ(status_of(back_draft), "sending");

    const test::TempDir output;
    const pid_t second = spawn({app_binary()}, output.path() / "second.log");
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second, 20s), std::optional<int>(0)) << test::read_text(output.path() / "second.log");
    EXPECT_TRUE(eventually([] { return !visible_window("^Fakton$").empty(); }, 10s)) << app_log();
    EXPECT_NE(app_log().find("Okno ukryte na czas wysyłki do KSeF pokazane ponownie"), std::string::npos);
    std::vector<pid_t> programs;
    for (const auto& [pid, name] : descendants(::getpid()))
        if (name.find("fakton-app") != std::string::npos) programs.push_back(pid);
    EXPECT_EQ(programs, std::vector<pid_t>{app});

    ASSERT_TRUE(toast_shown("Faktura zaakceptowana przez KSeF: ", 60s));
    EXPECT_TRUE(eventually([] { return status_shown() == "accepted"; }, 15s));
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(process_gone(app));
    expect_one_document(back_draft);
    save_screenshot("close-shown-again");
}

// Last: the program ends. Left hidden, it ends as soon as the send settles, and nothing of its
// wait is an error.
TEST_F(DesktopSendClose, AProgramClosedForASendEndsWhenTheSendSettles) {
    const pid_t app = app_pid();
    close_during_send(hidden_draft, 5);
    const std::size_t logged = app_log().size();
    answer_close_in_background();
    EXPECT_TRUE(eventually([] { return visible_window("^Fakton$").empty(); }, 5s));

    std::optional<std::chrono::steady_clock::time_point> settled;
    const bool ended = eventually([&] {
        if (!settled && status_of(hidden_draft) == "accepted") settled = std::chrono::steady_clock::now();
        return process_gone(app);
    }, 90s);
    ASSERT_TRUE(ended) << app_log().substr(logged);
    EXPECT_EQ(status_of(hidden_draft), "accepted");
    ASSERT_TRUE(settled.has_value()) << "the program ended before the send settled";
    EXPECT_LT(std::chrono::steady_clock::now() - *settled, 15s);
    EXPECT_EQ(error_lines(logged), std::vector<std::string>{}) << app_log().substr(logged);
    EXPECT_NE(app_log().find("Wysyłka do KSeF zakończona w tle: program kończy pracę"), std::string::npos);
    expect_one_document(hidden_draft);
}

}  // namespace
}  // namespace fakton::e2e
