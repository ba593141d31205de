// The one-time dialog about background work: due while unanswered and the work ends with the
// window, shown once more after a first dismissal, closed for good after that.

#include <gtest/gtest.h>

#include "db/prefs.hpp"
#include "support/command_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Runs the two dialog commands against a test database and checks each step three ways: by the
// command's answer, by the stored row and by the log. All state is one preference row: no row
// means never shown, "dismissed" means one more showing is due, "true" means closed. record()
// moves that row on, status() turns it and the background mode into the two flags, and stored()
// reads it by SQL so that a wrong answer and a wrong row can be told apart.
class BackgroundPromptTest : public CommandDb {
protected:
    ordered_json status() {
        auto answer = call("background_prompt_status");
        EXPECT_TRUE(answer.has_value()) << answer.error().dump();
        return answer ? *answer : ordered_json();
    }
    // The assertion leaves only this helper, so a test goes on after a failed record() and its
    // later checks may fail as well.
    void record(std::string_view outcome) {
        auto answer = call("record_background_prompt", {{"outcome", outcome}});
        ASSERT_TRUE(answer.has_value()) << answer.error().dump();
        EXPECT_EQ(*answer, ordered_json(nullptr));
    }
    std::string stored() const {
        return scalar(
            "SELECT coalesce(max(value), '<none>') FROM app_preferences WHERE key = 'background_prompt_shown'");
    }
    // ordered_json compares keys in order, so "show" has to come before "repeat" just as in the
    // command's answer.
    static ordered_json prompt(bool show, bool repeat) { return {{"show", show}, {"repeat", repeat}}; }
};

TEST_F(BackgroundPromptTest, DismissedOnceThenClosedForGood) {
    EXPECT_EQ(status(), prompt(true, false));
    LogCapture logs;
    record("dismissed");
    EXPECT_EQ(stored(), "dismissed");
    EXPECT_EQ(status(), prompt(true, true));
    EXPECT_TRUE(logs.contains("app_lib::commands::background_prompt", "Okno pracy w tle (Test): Dismissed"));
    // The same outcome has a different effect the second time: "dismissed" is replaced by "true",
    // and the dialog is no longer due.
    record("dismissed");
    EXPECT_EQ(stored(), "true");
    EXPECT_EQ(status(), prompt(false, false));
}

TEST_F(BackgroundPromptTest, AnswerModeAndUnknownValue) {
    record("dismissed");
    record("answered");
    EXPECT_EQ(stored(), "true");
    // Back to no row, to show that an answer closes the dialog without an earlier dismissal too.
    run("DELETE FROM app_preferences WHERE key = 'background_prompt_shown'");
    record("answered");
    EXPECT_EQ(stored(), "true");
    EXPECT_EQ(status(), prompt(false, false));

    // Work that outlives the window needs no dialog.
    run("DELETE FROM app_preferences WHERE key = 'background_prompt_shown'");
    for (const auto mode : {db::BackgroundMode::until_logout, db::BackgroundMode::always}) {
        ASSERT_TRUE(db::store_background_mode(pool(), mode).has_value());
        EXPECT_EQ(status(), prompt(false, false));
    }
    // With the mode back at with_app, only the unknown stored value can be what keeps the dialog
    // closed.
    ASSERT_TRUE(db::store_background_mode(pool(), db::BackgroundMode::with_app).has_value());
    run("INSERT INTO app_preferences (key, value) VALUES ('background_prompt_shown', 'yes')");
    LogCapture logs;
    EXPECT_EQ(status(), prompt(false, false));
    EXPECT_EQ(logs.lines("app_lib::commands::background_prompt").size(), 1U);

    // An unknown word, a number, null and a missing argument are all refused; the row still
    // holding "yes" at the end shows that none of them wrote.
    for (const json& bad : {json("later"), json(1), json(nullptr)})
        EXPECT_FALSE(call("record_background_prompt", {{"outcome", bad}}).has_value()) << bad.dump();
    EXPECT_FALSE(call("record_background_prompt").has_value());
    EXPECT_EQ(stored(), "yes");
}

}  // namespace
}  // namespace fakton::test
