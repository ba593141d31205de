#pragma once

// The end-to-end fixture of fakton-app: a home of its own (XDG folders, a recording default
// handler for web pages and documents), the fake peers in this process with the program's
// FAKTON_* addresses pointing at them, WebKitWebDriver driving the real program, and the
// page's call layer reached through the driver.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <httplib.h>

#include "db/pool.hpp"
#include "support/fake_company_lookup.hpp"
#include "support/fake_ksef.hpp"
#include "support/fake_nbp.hpp"
#include "support/fake_whitelist.hpp"
#include "support/temp_dir.hpp"

namespace fakton::e2e {

using namespace std::chrono_literals;

// The fakton-app this build made.
const char* app_binary();

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output);
// The exit status, or none when the process still runs after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);
// What a program printed, once it ended (at most `limit`; then it is killed).
std::string run_program(const std::vector<std::string>& argv, std::chrono::seconds limit = 30s);
// The main window's X id, found by its title.
std::string main_window();
// Ctrl+W on the main window, as a user closes it from the keyboard.
void close_from_keyboard();
// The process ended (or only its zombie is left).
bool process_gone(pid_t pid);
// Running processes whose chain of parents reaches `ancestor`, with their command names.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t ancestor);

// Installs, in the XDG folders under `home`, a default application for http(s) links, PDF
// and the attachment types that only appends what it is given to a file: nothing leaves the
// machine and the test reads what the program opened.
class RecordingOpener {
public:
    // Without `pdf`, the desktop names no application for PDF files.
    explicit RecordingOpener(const std::filesystem::path& home, bool pdf = true);
    [[nodiscard]] std::vector<std::string> opened() const;

private:
    std::filesystem::path record_;
};

// One fakton-app under WebKitWebDriver for a whole suite; the tests run in file order.
class DesktopSession : public ::testing::Test {
protected:
    // Before the program starts: the seed of its database, extra environment.
    static void start(const std::function<void(const std::filesystem::path& data_dir)>& seed);
    static void stop();
    // The production database of `data_dir` with company 1 ("Firma", a complete Warsaw
    // address) and whatever `more_sql` adds; the pool stays open for further seeding.
    static db::Pool seed_company(const std::filesystem::path& data_dir, const std::string& more_sql = "");
    // The company's default PLN account "Główne", through the program's own command.
    static void add_default_bank_account();
    // Ends the program (its window closes) and starts it again under a new session.
    static void restart();

    static nlohmann::json command(const std::string& path, const nlohmann::json& body);
    static nlohmann::json script(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
    // A script whose last argument is its callback.
    static nlohmann::json async_script(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
    // The page's call layer: {"ok": true, "v": result} or {"ok": false, "e": error}.
    static nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
    static std::string text_of(const std::string& id);
    // A click as the user gives it, through the driver. A click the driver refuses (a dialog
    // over the element, the element hidden) fails, naming what lies over the element's middle.
    static ::testing::AssertionResult click(const std::string& css);
    static std::string app_log();
    // What the driver and the program wrote, the page's console included.
    static std::string driver_log();
    static pid_t app_pid();
    static std::string current_url();
    // For a person to look at: the window as a PNG in FAKTON_E2E_SHOTS (when set), as Base64.
    // A screenshot not taken within screenshot_limit fails the case, named, with the reason.
    static void save_screenshot(const std::string& name);
    // The window as a Base64 PNG into `file`; why not, when it was not taken within `limit`
    // (each request to the driver waits that long at most).
    static std::optional<std::string> take_screenshot(const std::filesystem::path& file, std::chrono::seconds limit);
    static inline std::chrono::seconds screenshot_limit = 20s;
    // Ticks the list rows of `ids`, as clicks on their boxes, and waits until the list shows
    // exactly them ticked and the bulk bar counts them, so that what follows acts on what a
    // person would see selected.
    static void select_rows(const std::vector<std::int64_t>& ids);
    // The page loaded afresh and ready for a person: the shell has made its subscriptions to
    // the program (until then a click can meet the shell redrawing) and read the active company.
    static void reload_page();

    // The program the session starts: this build's fakton-app unless a suite names another.
    static inline std::string program = app_binary();
    // Whether the desktop the session starts has a viewer for PDF files.
    static inline bool pdf_viewer = true;
    static inline std::unique_ptr<test::TempDir> home;
    static inline std::filesystem::path data_dir;
    static inline pid_t driver = -1;
    static inline int driver_port = 0;
    static inline std::unique_ptr<httplib::Client> client;
    static inline std::string session;
    static inline std::unique_ptr<RecordingOpener> opener;
    static inline std::unique_ptr<test::FakeKsef> ksef;
    static inline std::unique_ptr<test::FakeNbp> nbp;
    static inline std::unique_ptr<test::FakeCompanyLookup> company_lookup;
    static inline std::unique_ptr<test::FakeWhitelist> whitelist;

    // A new session (and so a new start of the program) after the program ended by itself.
    static bool open_session();
};

}  // namespace fakton::e2e
