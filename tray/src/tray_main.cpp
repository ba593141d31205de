// fakton-tray: the tray icon of the daemon. The daemon starts it with --follow-parent and
// --data-dir; it shows the daemon's state as an icon with a badge and a menu, follows the
// daemon through its worker and ends with exit code 0 when the daemon has gone.

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "daemon_link/parent_watch.hpp"
#include "daemon_link/tray_args.hpp"
#include "icon.hpp"
#include "indicator.hpp"
#include "tray/model.hpp"
#include "tray/open_app.hpp"
#include "tray/session.hpp"
#include "tray/worker.hpp"
#include "util/log.hpp"

namespace fakton::tray_app {
namespace {

using tray::MenuLine;
using tray::TrayView;

constexpr std::string_view kLogTarget = "fakton_tray";

auto logger() { return util::log::get(kLogTarget); }

// Process-wide state of the tray. The loop's state is touched on the main thread only.
tray::OpenGate OPEN_GATE;
tray::ActionQueue ACTIONS;
IndicatorApi INDICATOR;
std::optional<IconFiles> ICON_FILES;
std::mutex ICON_FILES_MUTEX;

struct LoopState {
    std::optional<TrayView> last_view;
    AppIndicator* tray = nullptr;
};
LoopState LOOP;
std::shared_ptr<spdlog::sinks::sink> STDERR_SINK;

// Ends the process from any thread: the logs flushed, the icon files removed, no static
// destructors while GTK and the worker's threads still run.
[[noreturn]] void end_process(int code) {
    {
        std::lock_guard lock(ICON_FILES_MUTEX);
        if (ICON_FILES) ICON_FILES->remove();
    }
    (void)std::fflush(stderr);  // on the way out: nowhere left to report a failure
    if (STDERR_SINK) STDERR_SINK->flush();
    ::_exit(code);
}

// The stop signals (the daemon ends its tray with SIGTERM), blocked in every thread and taken
// by one of their own: the icon files go, then the signal ends the process as it would have.
class StopSignals {
public:
    // Before any other thread starts, so that every thread inherits the mask.
    static bool block() {
        sigset_t set = signals();
        return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    }
    static void unblock() {
        sigset_t set = signals();
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    static void take() {
        std::thread([] {
            pthread_setname_np(pthread_self(), "fakton-tray-sig");
            sigset_t set = signals();
            int number = 0;
            while (::sigwait(&set, &number) != 0) {
            }
            end_on_signal(number);
        }).detach();
    }

private:
    static sigset_t signals() {
        sigset_t set;
        sigemptyset(&set);
        for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, number);
        return set;
    }
    [[noreturn]] static void end_on_signal(int number) {
        {
            std::lock_guard lock(ICON_FILES_MUTEX);
            if (ICON_FILES) ICON_FILES->remove();
        }
        if (STDERR_SINK) STDERR_SINK->flush();
        (void)std::fflush(stderr);  // on the way out: nowhere left to report a failure
        ::signal(number, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, number);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(number);
        ::_exit(128 + number);
    }
};

// Views from the worker: only the newest waits, and one dispatch onto the loop is pending at a
// time.
class UiChannel {
public:
    void post(TrayView view) {
        std::lock_guard lock(mutex_);
        pending_ = std::move(view);
        if (scheduled_) return;
        scheduled_ = true;
        g_main_context_invoke(nullptr, &UiChannel::deliver, this);
    }
    std::optional<TrayView> take() {
        std::lock_guard lock(mutex_);
        auto view = std::move(pending_);
        pending_.reset();
        scheduled_ = false;
        return view;
    }

private:
    static gboolean deliver(gpointer self);
    std::mutex mutex_;
    std::optional<TrayView> pending_;
    bool scheduled_ = false;
};
UiChannel UI;

void menu_clicked(std::string_view id) {
    if (id == "open-app")
        tray::open(OPEN_GATE);
    else if (id == "sync-now")
        ACTIONS.push(tray::Action::SyncNow);
    else if (id == "stop")
        ACTIONS.push(tray::Action::Shutdown);
}

void on_activate(GtkMenuItem*, gpointer id) { menu_clicked(static_cast<const char*>(id)); }

void append(GtkWidget* menu, GtkWidget* item) {
    if (item == nullptr) {
        logger()->warn("nie udało się dodać pozycji menu: {}", "GTK nie utworzył pozycji");
        return;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

GtkWidget* action_item(const char* label, const char* id, bool enabled) {
    GtkWidget* item = gtk_menu_item_new_with_label(tray::menu_label(label).c_str());
    if (item == nullptr) return nullptr;
    gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), const_cast<char*>(id));
    return item;
}

GtkWidget* build_menu(const TrayView& view) {
    GtkWidget* menu = gtk_menu_new();
    append(menu, action_item("Otwórz Fakton", "open-app", true));
    append(menu, gtk_separator_menu_item_new());
    for (const MenuLine& line : view.lines) {
        if (line.kind == MenuLine::Kind::Separator) {
            append(menu, gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* item = gtk_menu_item_new_with_label(tray::menu_label(line.text).c_str());
        if (item != nullptr) gtk_widget_set_sensitive(item, FALSE);
        append(menu, item);
    }
    append(menu, gtk_separator_menu_item_new());
    append(menu, action_item("Synchronizuj teraz", "sync-now", view.can_sync));
    if (view.can_stop) append(menu, action_item("Zatrzymaj pracę w tle", "stop", true));
    gtk_widget_show_all(menu);
    return menu;
}

// The icon's file for a view: the picture with or without the badge, under the next name.
util::Result<std::string> icon_file(bool badge) {
    auto image = load_icon(badge);
    if (!image) return std::unexpected(image.error());
    std::lock_guard lock(ICON_FILES_MUTEX);
    if (!ICON_FILES) {
        auto files = IconFiles::create();
        if (!files) return std::unexpected(files.error());
        ICON_FILES = std::move(*files);
    }
    auto path = ICON_FILES->write(*image);
    if (!path) return std::unexpected(path.error());
    return path->string();
}

// The status-notifier host tells no position, so none is ever known here.
void log_position(AppIndicator*) { logger()->info("ikona w pasku menu: pozycja nieznana"); }

enum class BuildFailure { error_text, toolkit };
struct BuildError {
    BuildFailure kind;
    std::string text;
};

std::expected<AppIndicator*, BuildError> build_tray(const TrayView& view) {
    auto icon = icon_file(view.badge);
    if (!icon) return std::unexpected(BuildError{BuildFailure::error_text, icon.error()});
    AppIndicator* tray = INDICATOR.create("fakton-tray", icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (tray == nullptr) return std::unexpected(BuildError{BuildFailure::toolkit, {}});
    INDICATOR.set_icon_full(tray, icon->c_str(), view.title.c_str());
    INDICATOR.set_title(tray, view.title.c_str());
    INDICATOR.set_menu(tray, GTK_MENU(build_menu(view)));
    INDICATOR.set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

// A later view: the menu always, the tooltip too, the picture only when the badge changed.
bool apply(AppIndicator* tray, const TrayView& view, bool icon_changed) {
    INDICATOR.set_menu(tray, GTK_MENU(build_menu(view)));
    INDICATOR.set_title(tray, view.title.c_str());
    if (!icon_changed) return true;
    auto icon = icon_file(view.badge);
    if (!icon) {
        logger()->warn("nie udało się zmienić ikony: {}", icon.error());
        return false;
    }
    INDICATOR.set_icon_full(tray, icon->c_str(), view.title.c_str());
    return true;
}

void show(TrayView view) {
    if (LOOP.tray == nullptr) {
        LOOP.last_view = std::move(view);
        return;
    }
    if (LOOP.last_view && *LOOP.last_view == view) return;
    const bool icon_changed = !LOOP.last_view || LOOP.last_view->badge != view.badge;
    if (apply(LOOP.tray, view, icon_changed) && icon_changed) log_position(LOOP.tray);
    LOOP.last_view = std::move(view);
}

gboolean UiChannel::deliver(gpointer self) {
    if (auto view = static_cast<UiChannel*>(self)->take()) show(std::move(*view));
    return G_SOURCE_REMOVE;
}

gboolean start_tray(gpointer) {
    if (auto posted = UI.take()) LOOP.last_view = std::move(*posted);
    const TrayView first = LOOP.last_view ? *LOOP.last_view : tray::view(std::nullopt, {}, {}, nullptr);
    auto tray = build_tray(first);
    if (!tray) {
        if (tray.error().kind == BuildFailure::toolkit) {
            logger()->error("nie udało się utworzyć ikony");
            end_process(3);
        }
        logger()->error("nie udało się utworzyć ikony: {}", tray.error().text);
        end_process(1);
    }
    LOOP.tray = *tray;
    LOOP.last_view = first;
    log_position(LOOP.tray);
    return G_SOURCE_REMOVE;
}

void install_logging() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // One line per entry: the daemon relays them into its own log, which adds the time.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %n: %v"));
    util::log::add_sink(sink);
    STDERR_SINK = sink;
    util::log::set_level(util::log::level_from_env(spdlog::level::info));
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = daemon_link::TrayArgs::parse(args);
    if (!parsed) {
        std::fprintf(stderr, "fakton-tray: %s\n", parsed.error().c_str());
        return 2;
    }
    install_logging();
    if (StopSignals::block()) {
        try {
            StopSignals::take();
        } catch (const std::system_error& e) {
            logger()->warn("nie udało się uruchomić wątku sygnałów: {}", e.what());
            StopSignals::unblock();
        }
    }
    if (!tray::graphical_session_here(true)) {
        logger()->info("brak sesji graficznej");
        return 3;
    }
    auto parent = daemon_link::ParentWatch::create(parsed->follow_parent);
    if (!parent) {
        logger()->error("--follow-parent: {}", parent.error());
        return 1;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        logger()->error("nie udało się uruchomić pętli zdarzeń");
        return 3;
    }
    auto indicator = IndicatorApi::load();
    if (!indicator) {
        logger()->error("brak obsługi ikon w pasku: {}", indicator.error());
        return 3;
    }
    INDICATOR = *indicator;
    // Before the worker, so that its first views are held for the icon.
    g_idle_add_full(G_PRIORITY_HIGH, start_tray, nullptr, nullptr);
    try {
        std::thread([setup = tray::WorkerSetup{.data_dir = parsed->data_dir,
                                               .parent = *parent,
                                               .post = [](TrayView v) { UI.post(std::move(v)); },
                                               .actions = &ACTIONS,
                                               .end = [](int code) { end_process(code); },
                                               .zone = tray::local_zone(),
                                               .timings = {}}] {
            pthread_setname_np(pthread_self(), "fakton-tray-wor");
            tray::worker(setup, std::stop_token{});
            end_process(1);
        }).detach();
    } catch (const std::system_error& e) {
        logger()->error("nie udało się uruchomić wątku roboczego: {}", e.what());
        return 1;
    }
    gtk_main();
    end_process(1);
}

}  // namespace
}  // namespace fakton::tray_app

int main(int argc, char** argv) {
    const int code = fakton::tray_app::run(argc, argv);
    fakton::tray_app::end_process(code);
}
