// Figures of the desktop window, run inside a display of its own:
//   desktop/tests/with_display.sh build/bench/bench_desktop [RUNS]
//
// 1. Start: from starting fakton-app to its "app:ready", against a bare GTK window with a web
//    view that shows an empty page and reports back over a script message (the least any
//    such window costs). The first start of fakton-app (a new data folder: migrations) is
//    given apart from the later ones.
// 2. A 10 MB reply: carried back over the window's message bridge (the reply envelope as the
//    shell builds it, handed over as the reply's text) against the same bytes answering a POST on a
//    private URI scheme, both read into a value by the page.
//
// 3. Exit: from SIGTERM to the end of the process in the background mode with_app, with a
//    daemon the window hosts (it started `fakton-cli serve` beside itself and asks it to shut
//    down), against the same exit with FAKTON_NO_DAEMON=1 (the work in the window, no daemon).
//
// The program runs itself again for the baseline window and the reply page (--bare-window,
// --reply-page).
//
// For a look at what a reply's form costs: `bench_desktop --bridge-texts FILE...` carries the
// text of each file over the message bridge as the shell does (handed over as the reply's
// text), in turns, and prints per file the median of the hand-over (post to the string in the
// page), String() and JSON.parse, and the shell's own part (handing the text to WebKit). A value of the form {fields, rows} (each row an array
// in the order of fields) is also made into objects, and that step timed apart. --benchmark_format=json prints the figures as Google Benchmark does.
// FAKTON_BENCH_APP names another fakton-app whose start (item 1) is measured instead of this
// build's, against the same bare window (an earlier build, for a same-run comparison); the exit
// (item 3) keeps this build's pair of programs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "app_shell/router.hpp"
#include "support/count_arg.hpp"
#include "support/figure_report.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kReplyBytes = std::size_t{10} * 1000 * 1000;
constexpr int kReplyRounds = 10;

// ---------------------------------------------------------------- the child windows

void on_ready_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::printf("%s\n", text);
    (void)std::fflush(stdout);  // a line that does not arrive times out in the parent
    g_free(text);
}

// The window of the baseline and of the reply page. Its view is drawn as fakton-app draws its
// page, without the compositor's GL layers, so that what the two differ by is the window's own.
GtkWidget* window_with_view(WebKitWebView* view) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    return window;
}

int bare_window() {
    gtk_init(nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "ready");
    g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready_message), nullptr);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    window_with_view(view);
    webkit_web_view_load_html(view, "<!doctype html><script>webkit.messageHandlers.ready.postMessage('ready')</script>",
                              "about:blank");
    gtk_main();
    return 0;
}

// The value of the reply; its envelope is built on every call, as the shell builds every answer.
const json& reply_value() {
    static const json value = [] {
        std::string text(kReplyBytes, 'A');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
        return json(std::move(text));
    }();
    return value;
}

std::string reply_text() { return fakton::app_shell::reply_envelope(fakton::app_shell::CommandResult(reply_value())); }

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_error_message(reply, reply_text().c_str());
    return TRUE;
}

constexpr std::string_view kReplyPage = R"(<!doctype html><script>
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
(async () => {
  const message = [], post = [];
  let size = 0;
  for (let round = 0; round < ROUNDS; ++round) {
    let start = performance.now();
    const raw = await webkit.messageHandlers.bridge.postMessage({cmd: "read", args: {}}).catch((e) => e.message);
    const a = JSON.parse(String(raw));
    message.push(performance.now() - start);
    start = performance.now();
    const response = await fetch("bench://localhost/reply", {method: "POST", body: JSON.stringify({cmd: "read", args: {}})});
    const b = JSON.parse(await response.text());
    post.push(performance.now() - start);
    if (a.value !== b.value) throw new Error("the two replies differ");
    size = a.value.length;
  }
  webkit.messageHandlers.ready.postMessage(JSON.stringify({size, message: median(message), post: median(post),
    message_all: message, post_all: post}));
})().catch((e) => webkit.messageHandlers.ready.postMessage(JSON.stringify({error: String(e)})));
</script>)";

void on_bench_scheme(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    std::string body;
    std::string type = "text/html";
    if (path == "/reply" && std::string_view(webkit_uri_scheme_request_get_http_method(request)) == "POST") {
        body = reply_text();
        type = "application/json";
    } else {
        body = std::string(kReplyPage);
        body.replace(body.find("ROUNDS"), 6, std::to_string(kReplyRounds));
    }
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A window whose page comes from the "bench" scheme (`scheme` answers its requests) and calls
// back over "ready" (a line of output) and "bridge" (a message with a reply); runs until closed.
int bench_scheme_page(WebKitURISchemeRequestCallback scheme, GCallback on_ready, GCallback on_bridge) {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "ready");
    g_signal_connect(content, "script-message-received::ready", on_ready, nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bridge", on_bridge, nullptr);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    window_with_view(view);
    webkit_web_view_load_uri(view, "bench://localhost/index.html");
    gtk_main();
    return 0;
}

int reply_page() {
    gtk_init(nullptr, nullptr);
    (void)reply_value();
    return bench_scheme_page(on_bench_scheme, G_CALLBACK(on_ready_message), G_CALLBACK(on_bridge_message));
}


// ---------------------------------------------------------------- reply texts of files

std::vector<std::string>& bridge_texts() {
    static std::vector<std::string> texts;
    return texts;
}

gboolean on_text_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer) {
    static std::size_t call = 0;
    const std::size_t index = call++ % bridge_texts().size();
    const std::string& text = bridge_texts()[index];
    const auto t0 = Clock::now();
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    const auto t1 = Clock::now();
    const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    std::fprintf(stderr, "shell: text %zu handed over %.1f ms\n", index, ms(t0, t1));
    return TRUE;
}

constexpr std::string_view kTextsPage = R"(<!doctype html><script>
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
(async () => {
  const n = TEXTS, rounds = ROUNDS, out = [];
  for (let i = 0; i < n; ++i) out.push({handover: [], string: [], parse: [], objects: [], length: 0, rows: 0});
  for (let round = 0; round < rounds; ++round) {
    for (let i = 0; i < n; ++i) {
      const t0 = performance.now();
      const raw = await webkit.messageHandlers.bridge.postMessage({cmd: "read", args: {}}).catch((e) => e.message);
      const t1 = performance.now();
      const text = String(raw);
      const t2 = performance.now();
      const value = JSON.parse(text);
      const t3 = performance.now();
      out[i].handover.push(t1 - t0); out[i].string.push(t2 - t1); out[i].parse.push(t3 - t2);
      out[i].length = text.length;
      // Rows given as arrays under one list of fields: made into the objects the page reads.
      const v = value.value;
      const make = Array.isArray(v) ? null :
        new Function("r", "return {" + v.fields.map((f, k) => JSON.stringify(f) + ": r[" + k + "]").join(", ") + "};");
      const list = make ? v.rows.map(make) : v;
      out[i].objects.push(performance.now() - t3);
      out[i].rows = list.length;
      await new Promise((r) => setTimeout(r, 300));
    }
  }
  webkit.messageHandlers.ready.postMessage(JSON.stringify(out.map((o) => ({length: o.length, rows: o.rows,
    handover: median(o.handover), string: median(o.string), parse: median(o.parse), objects: median(o.objects)}))));
})().catch((e) => webkit.messageHandlers.ready.postMessage(JSON.stringify({error: String(e)})));
</script>)";

void on_texts_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string body(kTextsPage);
    body.replace(body.find("TEXTS"), 5, std::to_string(bridge_texts().size()));
    body.replace(body.find("ROUNDS"), 6, std::to_string(5));
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

int texts_page(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "bench_desktop: cannot read %s\n", argv[i]);
            return 2;
        }
        bridge_texts().emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bridge_texts().empty()) {
        std::fprintf(stderr, "bench_desktop: --bridge-texts needs files\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    // The figures are the whole answer: the window closes once they are out.
    const auto on_figures = +[](WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
        on_ready_message(manager, result, data);
        gtk_main_quit();
    };
    return bench_scheme_page(on_texts_scheme, G_CALLBACK(on_figures), G_CALLBACK(on_text_message));
}

// ---------------------------------------------------------------- the measuring parent

struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    env.reserve(env_text.size() + 1);
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    Child child;
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    child.output = pipe_fds[0];
    return child;
}

// The line holding `marker`, or none when the output ends or the time is up.
std::optional<std::string> wait_for_line(const Child& child, std::string_view marker, std::chrono::seconds limit) {
    std::string seen;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd fd{child.output, POLLIN, 0};
        if (poll(&fd, 1, 50) <= 0) continue;
        char buffer[65536];
        const ssize_t got = read(child.output, buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        seen.append(buffer, static_cast<std::size_t>(got));
        if (const auto at = seen.find(marker); at != std::string::npos) {
            const auto begin = seen.rfind('\n', at);
            const auto end = seen.find('\n', at);
            if (end == std::string::npos) continue;  // the rest of the line is on its way
            return seen.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
        }
    }
    return std::nullopt;
}

void stop(Child& child) {
    if (child.pid > 0) {
        kill(child.pid, SIGTERM);
        char buffer[4096];
        while (read(child.output, buffer, sizeof buffer) > 0) {
        }
        int status = 0;
        waitpid(child.pid, &status, 0);
    }
    if (child.output >= 0) close(child.output);
    child = {};
}

// Milliseconds from start to the marker; none when it never came.
std::optional<double> time_to(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              std::string_view marker) {
    const auto begin = Clock::now();
    Child child = start(argv, env);
    if (child.pid <= 0) return std::nullopt;
    const auto line = wait_for_line(child, marker, std::chrono::seconds(60));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    stop(child);
    if (!line) return std::nullopt;
    return ms;
}

// ---------------------------------------------------------------- the exit figure

// fakton-app beside fakton-cli in a folder of the run, so that its host starts a daemon.
fs::path hosting_copy(const fs::path& work) {
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    for (const auto& [from, name] : {std::pair{FAKTON_APP_PATH, "fakton-app"}, {FAKTON_CLI_PATH, "fakton-cli"}}) {
        std::error_code error;
        fs::remove(bin / name, error);
        fs::create_hard_link(from, bin / name, error);
        if (error) fs::copy_file(from, bin / name, fs::copy_options::overwrite_existing);
    }
    return bin / "fakton-app";
}

// Until every marker was in the output; false when it ended or the time ran out first.
bool wait_for_all(const Child& child, const std::vector<std::string_view>& markers, std::chrono::seconds limit) {
    std::string seen;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (std::all_of(markers.begin(), markers.end(), [&](auto m) { return seen.find(m) != std::string::npos; }))
            return true;
        pollfd fd{child.output, POLLIN, 0};
        if (poll(&fd, 1, 50) <= 0) continue;
        char buffer[65536];
        const ssize_t got = read(child.output, buffer, sizeof buffer);
        if (got <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return false;
}

// SIGTERM to the end of the process (its output read meanwhile, so that it never blocks).
double timed_exit(Child& child) {
    const auto begin = Clock::now();
    kill(child.pid, SIGTERM);
    for (;;) {
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) break;
        pollfd fd{child.output, POLLIN, 0};
        if (poll(&fd, 1, 5) > 0) {
            char buffer[65536];
            (void)read(child.output, buffer, sizeof buffer);
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    close(child.output);
    child = {};
    return ms;
}

// The daemon of the data folder is gone (daemon.json removed or its process ended).
bool daemon_gone(const fs::path& data_dir, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        std::ifstream file(data_dir / "daemon.json");
        const json info = file ? json::parse(file, nullptr, false) : json();
        if (!info.is_object() || !info.contains("pid") || kill(info["pid"].get<pid_t>(), 0) != 0) return true;
        poll(nullptr, 0, 50);
    }
    return false;
}

// One start up to the markers, then its timed exit; none when the markers never came.
std::optional<double> exit_after(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::vector<std::string_view>& markers) {
    Child child = start(argv, env);
    if (child.pid <= 0) return std::nullopt;
    if (!wait_for_all(child, markers, std::chrono::seconds(60))) {
        stop(child);
        return std::nullopt;
    }
    return timed_exit(child);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<std::string> home_env(const fs::path& home) {
    return {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
            "FAKTON_LOG=debug"};
}

int measure(const std::string& self, int runs, const fakton::bench::FigureReport& report) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "Uruchom w osobnym ekranie: desktop/tests/with_display.sh %s\n", self.c_str());
        return 2;
    }
    const fs::path& work = fakton::bench::scratch_root("desktop");
    const auto app_env = home_env(work / "app");
    const auto bare_env = home_env(work / "bare");
    constexpr std::string_view ready_line = "app:ready otrzymano";

    std::FILE* table = report.table();
    std::vector<fakton::bench::Figure> figures;
    // A part that could not be measured: its figures marked failed, with what went wrong.
    const auto failed = [&](std::initializer_list<const char*> names, const std::string& error) {
        for (const char* name : names) figures.push_back({.name = name, .error = error});
    };
    // The session's one-time costs (the accessibility bus starts on the first window) land on
    // a window that is not counted.
    (void)time_to({self, "--bare-window"}, bare_env, "ready");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    const char* other_app = std::getenv("FAKTON_BENCH_APP");
    const std::string started_app = other_app != nullptr && *other_app != '\0' ? other_app : FAKTON_APP_PATH;
    const auto first = time_to({started_app}, app_env, ready_line);
    std::vector<double> app;
    std::vector<double> bare;
    for (int i = 0; i < runs; ++i) {
        // Alternated, so that a change in the machine's load touches both alike.
        if (auto ms = time_to({started_app}, app_env, ready_line)) app.push_back(*ms);
        if (auto ms = time_to({self, "--bare-window"}, bare_env, "ready")) bare.push_back(*ms);
    }
    if (!first || app.empty() || bare.empty()) {
        failed({"start: fakton-app, first start", "start: fakton-app, later start", "start: bare window"},
               "a window never reported ready (fakton-app " + std::to_string(app.size()) + "/" + std::to_string(runs) +
                   ", bare " + std::to_string(bare.size()) + "/" + std::to_string(runs) + ")");
    } else {
        std::fprintf(table, "start to ready (median of %d), %s\n", runs, started_app.c_str());
        std::fprintf(table, "  fakton-app, first start (new data folder)  %8.1f ms\n", *first);
        std::fprintf(table, "  fakton-app, later start                    %8.1f ms\n", median(app));
        std::fprintf(table, "  bare GTK window with an empty web page     %8.1f ms\n", median(bare));
        std::fprintf(table, "  fakton-app over the bare window            %8.1f ms\n", median(app) - median(bare));
        figures.push_back({.name = "start: fakton-app, first start", .ms = *first});
        figures.push_back({.name = "start: fakton-app, later start",
                           .ms = median(app),
                           .runs = static_cast<std::int64_t>(app.size()),
                           .counters = {{"over_bare_ms", median(app) - median(bare)}}});
        figures.push_back(
            {.name = "start: bare window", .ms = median(bare), .runs = static_cast<std::int64_t>(bare.size())});
    }

    Child page = start({self, "--reply-page"}, home_env(work / "reply"));
    const auto result = wait_for_line(page, "{", std::chrono::seconds(120));
    stop(page);
    const json page_figures = result ? json::parse(result->substr(result->find('{')), nullptr, false) : json();
    if (!page_figures.is_object() || page_figures.contains("error") || !page_figures.contains("message")) {
        failed({"reply: message bridge", "reply: POST on a private URI scheme"},
               std::string("no figures (") + (result ? result->c_str() : "no answer") + ")");
    } else {
        const double bytes = page_figures["size"].get<double>();
        const double message = page_figures["message"].get<double>();
        const double post = page_figures["post"].get<double>();
        std::fprintf(table, "a %.1f MB reply read by the page (median of %d)\n", bytes / 1e6, kReplyRounds);
        std::fprintf(table, "  message bridge (reply envelope as its text) %8.1f ms\n", message);
        std::fprintf(table, "  POST on a private URI scheme                %8.1f ms\n", post);
        figures.push_back({.name = "reply: message bridge",
                           .ms = message,
                           .runs = kReplyRounds,
                           .counters = {{"bytes", bytes}}});
        figures.push_back({.name = "reply: POST on a private URI scheme",
                           .ms = post,
                           .runs = kReplyRounds,
                           .counters = {{"bytes", bytes}}});
    }

    const fs::path hosting_app = hosting_copy(work);
    const auto exit_env = home_env(work / "exit");
    auto without_env = exit_env;
    without_env.emplace_back("FAKTON_NO_DAEMON=1");
    const fs::path exit_data = work / "exit" / "data" / "pl.quell.fakton";
    std::vector<double> hosted;
    std::vector<double> without;
    std::string exit_error;
    for (int i = 0; i < runs; ++i) {
        if (auto ms = exit_after({hosting_app.string()}, exit_env, {ready_line, "Praca w tle: Running"})) {
            hosted.push_back(*ms);
        }
        // The daemon asked to stop ends before the next start, so no run adopts it.
        if (!daemon_gone(exit_data, std::chrono::seconds(30))) {
            exit_error = "the hosted daemon did not end after the window";
            break;
        }
        if (auto ms = exit_after({hosting_app.string()}, without_env, {ready_line, "Praca w tle: Disabled"}))
            without.push_back(*ms);
    }
    if (exit_error.empty() && (hosted.empty() || without.empty())) {
        exit_error = "a window never reached its state (hosted " + std::to_string(hosted.size()) + "/" +
                     std::to_string(runs) + ", without " + std::to_string(without.size()) + "/" + std::to_string(runs) +
                     ")";
    }
    if (!exit_error.empty()) {
        failed({"exit: with a hosted daemon", "exit: FAKTON_NO_DAEMON=1"}, exit_error);
    } else {
        const double share = median(hosted) - median(without);
        std::fprintf(table, "exit, SIGTERM to the end of the process, mode with_app (median of %d)\n", runs);
        std::fprintf(table, "  with a hosted daemon (asked to shut down)   %8.1f ms\n", median(hosted));
        std::fprintf(table, "  FAKTON_NO_DAEMON=1 (work in the window)     %8.1f ms\n", median(without));
        std::fprintf(table, "  the hosted daemon's share                   %8.1f ms\n", share);
        figures.push_back({.name = "exit: with a hosted daemon",
                           .ms = median(hosted),
                           .runs = static_cast<std::int64_t>(hosted.size()),
                           .counters = {{"daemon_share_ms", share}}});
        figures.push_back({.name = "exit: FAKTON_NO_DAEMON=1",
                           .ms = median(without),
                           .runs = static_cast<std::int64_t>(without.size())});
    }
    return report.report(figures) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto report = fakton::bench::FigureReport::from_args(argc, argv);
    if (!report) return 2;
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--bare-window") return bare_window();
    if (mode == "--reply-page") return reply_page();
    if (mode == "--bridge-texts") return texts_page(argc, argv);
    const auto runs = mode.empty() ? 5 : fakton::bench::count_arg(argv[1], "number of runs");
    if (!runs) return 2;
    try {
        return measure(fs::canonical("/proc/self/exe").string(), *runs, *report);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_desktop: %s\n", error.what());
        return 1;
    }
}
