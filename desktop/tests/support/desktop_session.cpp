/*
 * Runs the real desktop program under WebKitWebDriver for the window tests, with its outside
 * services replaced by fakes inside the test process. The session lives in static members that a
 * suite shares: start() prepares a temporary home, the environment and the fakes, then launches
 * the driver, which launches the program; stop() takes it all down again. Between the two, page
 * work goes over HTTP through script(), async_script() and command(), while process work reads
 * /proc and sends signals. Screenshots use a separate HTTP client, and a gtest listener saves and
 * prints the logs of failed cases.
 */
#include "support/desktop_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <map>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "support/fake_company_lookup.hpp"
#include "support/fake_ksef.hpp"
#include "support/fake_nbp.hpp"
#include "support/fake_whitelist.hpp"
#include "support/temp_dir.hpp"

// Passed to posix_spawn below, so a child sees every setenv made in this process before it was
// spawned.
extern char** environ;

namespace fakton::e2e {

namespace fs = std::filesystem;

const char* app_binary() { return FAKTON_APP_BINARY; }
using nlohmann::json;

// Starts argv[0] with its output appended to the given file and returns the pid, or -1 when the
// start fails. posix_spawn does not search PATH, so argv[0] must be a path; the callers here pass
// absolute ones.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& output) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from argv, which outlives the call, and the list must end in a null
    // pointer, hence the one extra slot reserved above.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added: descriptor 1 is opened on the file first, then
    // copied to 2, so standard output and standard error share one file and one append position.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Polls every 20 ms without blocking and also reaps the child, so it works only for direct
// children of this process. A normal exit gives its code, a signal gives 128 plus its number:
// SIGKILL, 9, comes back as 137. On timeout the result is empty and the process is left running,
// so the caller decides whether to kill it.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

namespace {

// The shell marks itself once its subscriptions to the program are made (the window shows then).
constexpr const char* kShellListening = "!!document.querySelector('[data-slot=\"shell\"][data-listening]')";

// A port nothing listens on now: bound to learn its number, then closed for the driver.
int free_port() {
    // Binding with port 0 lets the kernel choose a free port, and getsockname then tells which one
    // it was. If either call fails the result stays 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    // The port is free again from here on, so start() hands it to the driver straight away.
    return port;
}

std::string host_of(const std::string& address) {
    const auto start = address.find("://");
    return start == std::string::npos ? address : address.substr(start + 3);
}

// A zombie counts as gone: it holds no bus name and no window.
bool process_alive(pid_t pid) {
    // The stat line reads like "123 (name) S 1 ...". The name may itself hold spaces or
    // parentheses, so the last ')' is searched for, and the state letter stands two characters
    // after it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

// Runs a helper program to its end and returns what it wrote to both output streams. A program
// still running after the limit is killed, and whatever it had written by then is returned. Its
// exit code is not reported.
std::string run_program(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    static int runs = 0;
    // The pid keeps parallel test processes apart and the counter keeps the runs of one process
    // apart. This matters because spawn() appends and would otherwise mix the outputs.
    const fs::path out = fs::temp_directory_path() / ("fakton-e2e-run-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(++runs));
    const pid_t pid = spawn(argv, out);
    if (pid <= 0) return "(not started)";
    if (!wait_exit(pid, limit)) ::kill(pid, SIGKILL);
    std::string text = test::read_text(out);
    fs::remove(out);
    return text;
}


// Repeats the search until a visible window with exactly this title exists. xdotool prints one
// window id per line and only the first is returned; the result is empty when no window shows up
// in time.
std::string main_window() {
    std::string found;
    eventually([&] {
        found = run_program({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Fakton$"});
        return !found.empty();
    });
    return found.substr(0, found.find('\n'));
}

void close_from_keyboard() {
    const std::string window = main_window();
    // The key press below names no window and goes to whichever has the focus, so --sync waits
    // until this one is really active.
    run_program({"/usr/bin/xdotool", "windowactivate", "--sync", window});
    run_program({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+w"});
}

// The exact opposite of process_alive(), usable outside this file: an unreadable or malformed stat
// entry and a zombie all count as gone.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Checks the condition every 50 ms until it holds. The last check after the deadline means it runs
// at least once, even with a zero limit, and a slow machine gets one more chance. The condition
// may run many times, so it must bear repetition.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// Lists the pid and name of every process below the ancestor, at any depth, ordered by pid. The
// ancestor itself is left out, because each climb starts from a process's parent.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t ancestor) {
    std::map<pid_t, std::pair<pid_t, std::string>> parent_of;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the all-digit entries of /proc are processes; names such as "self" or "net" are
        // skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the directory listing and this read; it is then left out.
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        parent_of[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
    }
    std::vector<std::pair<pid_t, std::string>> found;
    for (const auto& [pid, info] : parent_of) {
        // Climbs from parent to parent until it meets the ancestor, reaches pid 1 or finds a
        // parent missing from the snapshot. With ancestor 100, a process 130 whose parent is 120,
        // itself a child of 100, is found on the second step.
        for (pid_t up = info.first; up > 1; up = parent_of.contains(up) ? parent_of[up].first : 0) {
            if (up != ancestor) continue;
            found.emplace_back(pid, info.second);
            break;
        }
    }
    return found;
}

// ---------------------------------------------------------------- the recording opener

RecordingOpener::RecordingOpener(const fs::path& home, bool pdf) : record_(home / "opened.txt") {
    // The data and config folders must match XDG_DATA_HOME and XDG_CONFIG_HOME as start() sets
    // them, or the desktop would not find this opener.
    const fs::path applications = home / "data" / "applications";
    fs::create_directories(applications);
    fs::create_directories(home / "config");
    const fs::path recorder = home / "record-open.sh";
    // The script appends its first argument as one line to the record, which is what opened()
    // reads back. It needs the execute permission set below, as the desktop entry starts it
    // directly.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    const char* types[] = {"x-scheme-handler/http", "x-scheme-handler/https", "application/pdf", "image/png",
                           "image/jpeg",            "image/webp",             "image/gif",       "image/bmp",
                           "image/tiff",            "application/xml",        "text/xml"};
    std::string mime_types;
    std::string defaults = "[Default Applications]\n";
    for (const char* type : types) {
        // With pdf false, PDF is neither claimed by the opener nor given a default, so a suite can
        // act as a desktop without a PDF viewer.
        if (!pdf && std::string_view(type) == "application/pdf") continue;
        mime_types += std::string(type) + ";";
        defaults += std::string(type) + "=fakton-test-opener.desktop\n";
    }
    std::ofstream(applications / "fakton-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Rejestrator otwarć\nExec=" << recorder.string()
        << " %u\nMimeType=" << mime_types << "\nNoDisplay=true\n";
    std::ofstream(home / "config" / "mimeapps.list") << defaults;
}

// One entry per opening, oldest first. Before anything has been opened the record does not exist
// and the list is empty.
std::vector<std::string> RecordingOpener::opened() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------- the session

void DesktopSession::add_default_bank_account() {
    // Goes through the page's own command channel, so the session must be open and the page
    // loaded.
    const nlohmann::json account = invoke("create_bank_account", {{"payload",
                                                                   {{"kind", "bank"},
                                                                    {"account_name", "Główne"},
                                                                    {"account_number", "61109010140000071219812874"},
                                                                    {"currency_code", "PLN"},
                                                                    {"is_default", true}}}});
    ASSERT_EQ(account["ok"], true) << account;
}

// Environment first, then the seed, then the driver: the processes take a copy of the environment
// when they start, and the seeded data must lie in the folder before the program opens it. An
// ASSERT only returns from this function, so after a failure the session is partly built; stop()
// checks what exists before using it.
void DesktopSession::start(const std::function<void(const fs::path&)>& seed) {
    home = std::make_unique<test::TempDir>();
    // NOLINTBEGIN(concurrency-mt-unsafe): the program and its driver inherit these; the fakes'
    // server threads, the only other ones, read no environment
    for (const auto& [name, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                    {"XDG_CACHE_HOME", "cache"}})
        ::setenv(name, (home->path() / sub).c_str(), 1);
    ::setenv("FAKTON_LOG", "debug", 1);
    // Built after home, whose path it writes into, and before the program starts, so the file
    // associations are there from its first lookup.
    opener = std::make_unique<RecordingOpener>(home->path(), pdf_viewer);

    // Every peer the program may reach is a fake of this process.
    ksef = std::make_unique<test::FakeKsef>();
    nbp = std::make_unique<test::FakeNbp>();
    company_lookup = std::make_unique<test::FakeCompanyLookup>();
    whitelist = std::make_unique<test::FakeWhitelist>();
    const std::string ksef_host = host_of(ksef->base_address());
    // All three KSeF environments lead to the same fake, so a test may switch between them without
    // leaving this process.
    for (const char* name : {"FAKTON_KSEF_API_HOST_TEST", "FAKTON_KSEF_API_HOST_DEMO", "FAKTON_KSEF_API_HOST_PRODUCTION"})
        ::setenv(name, ksef_host.c_str(), 1);
    ::setenv("FAKTON_KSEF_CA_BUNDLE", ksef->ca_bundle().c_str(), 1);
    // A suite that set the address itself (NBP down) keeps it.
    ::setenv("FAKTON_NBP_BASE_URL", nbp->base_address().c_str(), 0);
    ::setenv("FAKTON_COMPANY_LOOKUP_URL", company_lookup->base_address().c_str(), 1);
    ::setenv("FAKTON_WHITELIST_BASE_URL", whitelist->base_address().c_str(), 1);
    ::setenv("FAKTON_WHITELIST_FALLBACK_BASE_URL", whitelist->base_address().c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)

    data_dir = home->path() / "data" / "pl.quell.fakton";
    fs::create_directories(data_dir);
    seed(data_dir);

    driver_port = free_port();
    driver = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port)}, home->path() / "driver.log");
    ASSERT_GT(driver, 0);
    client = std::make_unique<httplib::Client>("127.0.0.1", driver_port);
    client->set_read_timeout(60, 0);
    // The driver needs a moment before it listens. Any HTTP response counts as ready here; the
    // status code is not looked at.
    ASSERT_TRUE(eventually([] { return static_cast<bool>(client->Get("/status")); })) << driver_log();
    ASSERT_TRUE(open_session());
    // The window shows once the page listens to the program; a test starts on the shown window.
    eventually([] { return script(std::string("return ") + kShellListening + ";") == true; }, 20s);
}

// Asks the driver to start the program and open a session. It returns a bool instead of asserting,
// because gtest's fatal assertions need a void function; start() and restart() assert on the
// result.
bool DesktopSession::open_session() {
    const json capabilities{
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", program}, {"args", json::array({"--automation"})}}}}}}}};
    auto created = client->Post("/session", capabilities.dump(), "application/json");
    if (!created) return false;
    // Parsing without exceptions turns a malformed answer into a discarded value, which is then
    // reported as a test failure with the raw text.
    const auto body = json::parse(created->body, nullptr, false);
    if (body.is_discarded() || !body["value"].contains("sessionId")) {
        ADD_FAILURE() << created->body;
        return false;
    }
    // Holds the whole path prefix, "/session/" plus the id, so callers just append to it. An empty
    // string means no open session, which stop() relies on.
    session = "/session/" + body["value"]["sessionId"].get<std::string>();
    return true;
}

// Stops the program and opens it again with the same home, environment, driver and fakes, so a
// test can see what survives a restart.
void DesktopSession::restart() {
    // A polite stop, as when the user closes the window: the web view writes its storage out.
    const pid_t app = app_pid();
    ASSERT_GT(app, 0);
    ::kill(app, SIGTERM);
    // Signal 0 only tests whether the pid exists. A zombie still does, so this waits until the
    // process has been reaped, which is stricter than process_alive().
    EXPECT_TRUE(eventually([&] { return ::kill(app, 0) != 0; }, 10s));
    client->Delete(session);
    // Cleared before the new attempt, so that stop() does not delete the old session again if
    // opening fails.
    session.clear();
    ASSERT_TRUE(open_session());
}

void DesktopSession::stop() {
    // The window is closed as the user closes it, then the session and the driver go.
    const pid_t app = driver > 0 ? app_pid() : -1;
    if (app > 0) {
        ::kill(app, SIGTERM);
        eventually([&] { return !process_alive(app); }, 10s);
    }
    if (client && !session.empty()) client->Delete(session);
    if (driver > 0) {
        ::kill(driver, SIGTERM);
        // Also reaps the driver, which is a direct child of this process. The program is a child
        // of the driver, so its end can only be watched through /proc.
        wait_exit(driver, 5s);
    }
    // The next suite's window registers the same application name on the same bus: while this
    // one is still alive the new start only raises it and exits, and no session opens.
    if (app > 0 && !eventually([&] { return !process_alive(app); }, 20s)) {
        ::kill(app, SIGKILL);
        eventually([&] { return !process_alive(app); }, 5s);
    }
    client.reset();
    whitelist.reset();
    company_lookup.reset();
    nbp.reset();
    ksef.reset();
    opener.reset();
    // Goes last, since the program, the driver and the opener all keep their files under this
    // folder.
    home.reset();
}

// Creates the database in the data folder with one active company, id 1. The extra SQL runs after
// that insert in the same call, so its rows may refer to the company. Failure to open throws, as a
// function with a return value cannot use ASSERT.
db::Pool DesktopSession::seed_company(const fs::path& data_dir, const std::string& more_sql) {
    auto pool = db::create_pool(data_dir, records::KsefEnvironment::production);
    if (!pool) throw std::runtime_error(pool.error());
    (*pool->acquire())
        ->db()
        .exec("INSERT INTO company_config (id, company_name, nip, is_active, street, building_number, postal_code, "
              "city, country_code) VALUES (1, 'Firma', '5260250274', 1, 'Długa', '5', '00-950', 'Warszawa', 'PL');" +
              more_sql);
    return *pool;
}

// Posts to the session and returns the "value" member of the answer. A WebDriver error also
// arrives there, as an object, so a comparison such as == true is simply false on an error or on
// no answer. The session must be open.
json DesktopSession::command(const std::string& path, const json& body) {
    auto answer = client->Post(session + path, body.dump(), "application/json");
    if (!answer) return json{{"error", "no answer"}};
    return json::parse(answer->body)["value"];
}

void DesktopSession::reload_page() {
    // The mark lives on the old page's window object and disappears with it. Without it the wait
    // below could be satisfied by the page that is about to go.
    script("window.__before_reload = true; location.reload();");
    ASSERT_TRUE(eventually(
        [] {
            return script("return !window.__before_reload && !!document.querySelector('nav button[data-page]');") ==
                   true;
        },
        60s));
    // The navigation can be drawn before the shell listens and the company is loaded, so both are
    // awaited before a test goes on.
    ASSERT_TRUE(eventually(
        [] {
            return script(std::string("return ") + kShellListening +
                          " && !document.body.innerText.includes('Brak firmy');") == true;
        },
        60s))
        << driver_log();
}

// Ticks the given invoice rows and waits until the page shows exactly those ticked. Each click
// toggles, so the ids must be distinct and their boxes unticked at the start.
void DesktopSession::select_rows(const std::vector<std::int64_t>& ids) {
    // What each click met, for the failure message: the box ticked or disabled before it,
    // ticked after it.
    json clicks = json::array();
    for (const std::int64_t id : ids) {
        const std::string box = "tr[data-invoice-id=\"" + std::to_string(id) + "\"] input[type=checkbox]";
        const json met = script(
            "const e = document.querySelector(arguments[0]); if (!e) return null;"
            "const before = {id: arguments[1], checked: e.checked, disabled: e.disabled};"
            "e.click(); return {...before, after: e.checked};",
            {box, id});
        ASSERT_FALSE(met.is_null()) << box;
        clicks.push_back(met);
    }
    // The page reports its ids in ascending numeric order, so the wanted ones are sorted too. For
    // ids 7 and 3 the page must show [3, 7] and a bar text of "(2)".
    std::vector<std::int64_t> wanted = ids;
    std::ranges::sort(wanted);
    const std::string bar = "(" + std::to_string(ids.size()) + ")";
    const auto shown = [] {
        return script(
            "return {ticked: [...document.querySelectorAll('tr[data-invoice-id] input:checked')]"
            ".map(i => +i.closest('tr').dataset.invoiceId).sort((a, b) => a - b),"
            "bar: document.querySelector('[data-slot=\"bulk-bar\"] > span')?.textContent ?? null};");
    };
    const bool seen = eventually([&] {
        const json now = shown();
        return now["ticked"] == json(wanted) && now["bar"] == bar;
    });
    ASSERT_TRUE(seen) << "wanted ticked " << json(wanted) << " and the bar's " << bar << ", shown " << shown()
                      << "; the clicks met " << clicks << "\n"
                      << driver_log();
}

// Runs the body as a function in the page and returns its result. The args array reaches it as
// arguments[0], arguments[1] and so on.
json DesktopSession::script(const std::string& body, const json& args) {
    return command("/execute/sync", {{"script", body}, {"args", args}});
}

// As script(), but the driver adds a callback as the last argument and answers only once the body
// has called it.
json DesktopSession::async_script(const std::string& body, const json& args) {
    return command("/execute/async", {{"script", body}, {"args", args}});
}

// Calls a program command through the page and waits for it. The result is {ok: true, v} or {ok:
// false, e}, so a rejected command is an ordinary value a test can check. An undefined result
// becomes null, because JSON would otherwise drop the v key.
json DesktopSession::invoke(const std::string& name, const json& args) {
    return async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__faktonIpc.invokeCommand(arguments[0], arguments[1])"
        ".then(v => done({ok: true, v: v === undefined ? null : v}), e => done({ok: false, e}));",
        {name, args});
}

// An element that is missing and one without text both give an empty string.
std::string DesktopSession::text_of(const std::string& id) {
    auto value = script("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;", {id});
    return value.is_string() ? value.get<std::string>() : "";
}

::testing::AssertionResult DesktopSession::click(const std::string& css) {
    // The key under which the driver's answer holds the element's reference.
    constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
    const json found = command("/element", {{"using", "css selector"}, {"value", css}});
    if (!found.is_object() || !found.contains(kElement))
        return ::testing::AssertionFailure() << "no element " << css << ": " << found.dump();
    const json answer = command("/element/" + found[kElement].get<std::string>() + "/click", json::object());
    // A successful click answers with null; anything else is an error. The script below then names
    // the topmost element at the target's middle, often the dialog or popup that covers it.
    if (answer.is_null()) return ::testing::AssertionSuccess();
    const json over = script(
        "const e = document.querySelector(arguments[0]); if (!e) return null;"
        "const r = e.getBoundingClientRect();"
        "const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
        "return top ? top.outerHTML.slice(0, 300) : null;",
        {css});
    return ::testing::AssertionFailure() << "the driver refused the click on " << css << ": " << answer.dump()
                                         << "; over its middle lies " << over.dump();
}

// The older part first, when the rotating log has moved it aside.
std::string DesktopSession::app_log() {
    const fs::path logs = data_dir / "logs";
    return (fs::exists(logs / "fakton-app.1.log") ? test::read_text(logs / "fakton-app.1.log") : std::string()) +
           test::read_text(logs / "fakton-app.log");
}

std::string DesktopSession::driver_log() { return test::read_text(home->path() / "driver.log"); }

// Finds the program among the driver's descendants by name and returns the lowest matching pid, or
// -1 when it is not running.
pid_t DesktopSession::app_pid() {
    for (const auto& [pid, name] : descendants(driver))
        if (name.find("fakton-app") != std::string::npos) return pid;
    return -1;
}

// Gives an empty string when there is no answer, no valid JSON or no text value, so it can be
// polled without throwing.
std::string DesktopSession::current_url() {
    const auto answer = client->Get(session + "/url");
    if (!answer) return {};
    const auto value = json::parse(answer->body, nullptr, false);
    return value.is_discarded() || !value["value"].is_string() ? std::string() : value["value"].get<std::string>();
}

}  // namespace fakton::e2e

namespace fakton::e2e {

// Does nothing unless FAKTON_E2E_SHOTS names a folder. A failed screenshot marks the case as
// failed but lets it run on. The file holds the base64 text from the driver, not a binary image.
void DesktopSession::save_screenshot(const std::string& name) {
    const char* shots = std::getenv("FAKTON_E2E_SHOTS");  // NOLINT(concurrency-mt-unsafe): no thread sets it
    if (shots == nullptr) return;
    std::this_thread::sleep_for(300ms);  // popups take their place a frame after they open
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // No case is current during suite set-up and tear-down, hence the fallback name.
    const std::string where = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "(no case)";
    if (auto failed = take_screenshot(fs::path(shots) / (name + ".png.b64"), screenshot_limit))
        ADD_FAILURE() << "The screenshot \"" << name << "\" of " << where << " was not taken: " << *failed;
}

namespace {

// The driver answers a screenshot after the page's next drawing. The window's tests draw the
// page without compositing, and then a page at rest draws nothing and the request waits for
// good. While the screenshot is asked, each animation frame changes what nobody sees (a
// transparent outline on the body), so a frame is drawn; the loop ends when told, or by
// itself after the given milliseconds, and puts the outline back.
constexpr const char* kRedrawUntilStopped = R"(
const until = performance.now() + arguments[0];
const body = document.body;
const before = body.style.outline;
let stopped = false;
const stop = () => { stopped = true; body.style.outline = before; };
let shown = false;
const step = () => {
  if (stopped) return;
  if (performance.now() > until) return stop();
  shown = !shown;
  body.style.outline = shown ? '1px solid transparent' : before;
  requestAnimationFrame(step);
};
window.__faktonStopRedraw = stop;
requestAnimationFrame(step);)";

std::string no_answer(const httplib::Result& result, std::chrono::seconds limit) {
    return "no answer within " + std::to_string(limit.count()) + " s (" + httplib::to_string(result.error()) + ")";
}

}  // namespace

// Returns nothing on success, otherwise the reason as text. The redraw loop must run before the
// screenshot is asked for and is stopped right after it.
std::optional<std::string> DesktopSession::take_screenshot(const fs::path& file, std::chrono::seconds limit) {
    // A client of its own: every request here ends after `limit`, while the session's client
    // keeps its longer wait for the page's own work.
    httplib::Client shooter("127.0.0.1", driver_port);
    shooter.set_read_timeout(limit);
    const auto run = [&](const std::string& body, const json& args) {
        return shooter.Post(session + "/execute/sync", json{{"script", body}, {"args", args}}.dump(), "application/json");
    };
    // The script only schedules its first frame and returns, so this call ends while the loop goes
    // on. It gets the limit in milliseconds: 15 s becomes 15000.
    const auto redrawing = run(kRedrawUntilStopped, {std::chrono::milliseconds(limit).count()});
    if (!redrawing) return "the page ran no script: " + no_answer(redrawing, limit);
    if (redrawing->status != 200)
        return "the page refused the script that draws it: HTTP " + std::to_string(redrawing->status) + ": " +
               redrawing->body.substr(0, 500);
    const auto shot = shooter.Get(session + "/screenshot");
    // Sent before the screenshot's answer is checked, so the body's outline is restored on failure
    // too. Its own result is ignored, as the loop also ends by itself.
    run("window.__faktonStopRedraw?.();", json::array());
    if (!shot) return "the driver took none: " + no_answer(shot, limit);
    const json body = json::parse(shot->body, nullptr, false);
    const json* value = body.is_object() && body.contains("value") ? &body["value"] : nullptr;
    if (shot->status != 200 || value == nullptr || !value->is_string())
        return "the driver answered HTTP " + std::to_string(shot->status) + ": " + shot->body.substr(0, 500);
    std::ofstream out(file);
    out << value->get<std::string>();
    // Closing flushes the buffer, so a write error such as a full disk shows in the check that
    // follows.
    out.close();
    if (!out) return "it could not be written to " + file.string();
    return std::nullopt;
}

}  // namespace fakton::e2e

namespace fakton::e2e {
namespace {

// Reaches the session's logs from outside the fixtures.
struct SessionLogs : DesktopSession {
    // True from the moment start() has set the data folder until stop() drops the home. Outside
    // that span driver_log() would have no home to read from.
    static bool running() { return home != nullptr && !data_dir.empty(); }
    static std::string app() { return app_log(); }
    static std::string driver() { return driver_log(); }
    static bool program_running() { return app_pid() > 0; }
};

// A failed case keeps the program's log and the driver's (with the page's console) beside the
// test program, in FAKTON_E2E_LOGS when set, and prints what the program logged during the
// case: the session's folder goes with the suite, and a failure in the window should say why.
class KeepLogsOfFailedCases : public ::testing::EmptyTestEventListener {
public:
    // Remembers how long the log is before the case, so OnTestEnd can print only what was added.
    void OnTestStart(const ::testing::TestInfo&) override {
        start_ = SessionLogs::running() ? SessionLogs::app().size() : 0;
    }

    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!info.result()->Failed() || !SessionLogs::running()) return;
        std::string name = std::string(info.test_suite_name()) + "." + info.name();
        // Parameterised tests have slashes in their names, which would point into folders that do
        // not exist: "Windows/Rows.Sorts/0" becomes "Windows_Rows.Sorts_0".
        std::ranges::replace(name, '/', '_');
        const char* chosen = std::getenv("FAKTON_E2E_LOGS");  // NOLINT(concurrency-mt-unsafe): no thread sets it
        const fs::path folder = chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::current_path() / "e2e-logs";
        // With an error code the call does not throw; if the folder cannot be made, the log is
        // still printed below.
        std::error_code failed;
        fs::create_directories(folder, failed);
        const std::string log = SessionLogs::app();
        const fs::path kept = folder / (name + ".fakton-app.log");
        std::ofstream(kept, std::ios::binary) << log;
        const std::string kept_driver = SessionLogs::driver();
        std::ofstream(folder / (name + ".driver.log"), std::ios::binary) << kept_driver;
        // The case's own lines; all of them when the log was rotated meanwhile.
        std::string_view part = log;
        // With 5,000 bytes at the start and 12,000 now, the last 7,000 are kept. A log now shorter
        // than its start was rotated, and cutting it would run past its end.
        if (start_ <= part.size()) part.remove_prefix(start_);
        constexpr std::size_t shown = 200'000;
        std::cout << "---- fakton-app log during " << name << " (whole log and the driver's kept in "
                  << folder.string() << ")\n";
        // Keeps the end, where the failure is most likely to show: of 250,000 bytes the first
        // 50,000 are left out.
        if (part.size() > shown) {
            std::cout << "[… " << part.size() - shown << " bytes left out, see the kept file]\n";
            part.remove_prefix(part.size() - shown);
        }
        std::cout << part << "---- end of the fakton-app log\n";
        // A window that ended under the case (a crash leaves no line in its own log) says so,
        // with the end of the driver's log, where the program's standard error goes.
        if (!SessionLogs::program_running()) {
            std::string_view driver = kept_driver;
            constexpr std::size_t tail = 8'000;
            if (driver.size() > tail) driver.remove_prefix(driver.size() - tail);
            std::cout << "---- fakton-app is no longer running; the end of the driver's log:\n"
                      << driver << "\n---- end of the driver's log\n";
        }
        std::cout << std::flush;
    }

private:
    std::size_t start_ = 0;
};

// Appended before main runs: every window suite links this file.
[[maybe_unused]] const bool kLogsKept = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new KeepLogsOfFailedCases);  // NOLINT(cppcoreguidelines-owning-memory): gtest owns it
    return true;
}();

}  // namespace
}  // namespace fakton::e2e
