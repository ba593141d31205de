#include "shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app_shell/app_restart.hpp"
#include "app_shell/background_mode.hpp"
#include "app_shell/daemon_host.hpp"
#include "app_shell/embedded_files.hpp"
#include "app_shell/managed_state.hpp"
#include "app_shell/menu.hpp"
#include "app_shell/page_files.hpp"
#include "app_shell/page_policy.hpp"
#include "app_shell/permissions.hpp"
#include "app_shell/router.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "commands/files.hpp"
#include "commands/invoices/dock_badge.hpp"
#include "core_events/sinks.hpp"
#include "crypto/openssl_error.hpp"
#include "daemon/login_start.hpp"
#include "db/maintenance.hpp"
#include "db/pool.hpp"
#include "installed_fonts.hpp"
#include "invoice_pdf/preview_files.hpp"
#include "startup/damaged_database.hpp"
#include "startup/data_dir.hpp"
#include "startup/pending_action.hpp"
#include "startup/pending_action_watcher.hpp"
#include "startup/window_lock.hpp"
#include "startup_fixups/prepare.hpp"
#include "ui_assets.hpp"
#include "usage/usage.hpp"
#include "util/allocator.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"
#include "window_state/guard.hpp"
#include "window_store.hpp"

namespace fakton::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kScheme = "fakton";
constexpr std::string_view kOrigin = "fakton://localhost/";
constexpr const char* kMainLabel = "main";
constexpr unsigned kStateFlags = kStateSize | kStatePosition;

auto logger(std::string_view target = "app_lib") { return util::log::get(target); }

// Runs `task` on the GTK main loop; at once when called there.
void on_main(std::function<void()> task) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string gerror_text(GError* error) {
    std::string text = error != nullptr ? error->message : "nieznany błąd";
    if (error != nullptr) g_error_free(error);
    return text;
}

struct Shell;
Shell* g_shell = nullptr;

class GtkEmitter final : public core_events::WindowEmitter {
public:
    util::Result<void> emit_to_all(std::string_view name, const json& payload) override;
};

struct Shell {
    GtkApplication* app = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool automation = false;
    bool started = false;
    int exit_status = 0;

    std::optional<std::string> guard_note;
    WindowStore store{window_state::state_file_path(startup::kAppIdentifier)};
    app_shell::ManagedState state;
    app_shell::WorkerPool workers{4};
    app_shell::Router router{app_shell::command_rows(), state, workers};
    std::shared_ptr<GtkEmitter> emitter = std::make_shared<GtkEmitter>();
    std::shared_ptr<app_shell::FileScope> scope;
    fs::path data_dir;
    // The database the start could not open, for the window that says so.
    std::optional<fs::path> unopened_database;

    std::atomic<bool> alive{true};
    std::atomic<bool> shown{false};
    // The user chose to close while a send to KSeF runs: the next close goes through.
    bool close_during_send = false;
    // The question asked at that close, while it is up.
    GtkWidget* send_question = nullptr;
    // The window was closed during a send and is only hidden: the program ends when the
    // send settles, unless a second start brings the window back first.
    bool hidden_for_send = false;
    std::uint64_t save_generation = 0;
    std::int64_t next_listener_id = 1;
    std::int64_t next_resource_id = 1;
    std::map<std::int64_t, std::unique_ptr<std::ofstream>> open_files;
    std::map<std::string, std::vector<std::function<void(const json&)>>> backend_listeners;
    app_shell::PageSettings page_settings;
    std::string page_policy;
    // The "Praca w tle" items that follow the host's state.
    GtkWidget* background_status = nullptr;
    GtkWidget* background_start = nullptr;
    GtkWidget* background_stop = nullptr;
};

// ---------------------------------------------------------------- events to the page

void deliver_to_page(const std::string& name, const std::string& payload) {
    if (g_shell == nullptr || g_shell->view == nullptr) return;
    // Name and payload travel as bound arguments; nothing is spliced into the script.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "name", "s", name.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(
        g_shell->view, "if (window.__FAKTON_EVENT__) window.__FAKTON_EVENT__(name, payload);", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

util::Result<void> GtkEmitter::emit_to_all(std::string_view name, const json& payload) {
    if (g_shell == nullptr || !g_shell->alive) return std::unexpected(std::string("okno zostało zamknięte"));
    std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    on_main([name = std::string(name), text = std::move(text)] { deliver_to_page(name, text); });
    return {};
}

void emit_event(std::string_view name, const json& payload) {
    if (auto sent = g_shell->emitter->emit_to_all(name, payload); !sent)
        logger("app_lib::app_menu")->error("Nie udało się wysłać zdarzenia {}: {}", name, sent.error());
}

// ---------------------------------------------------------------- window geometry

void save_window_state(unsigned flags, std::string_view failure) {
    if (auto saved = g_shell->store.save(g_shell->window, kMainLabel, flags); !saved)
        logger("app_lib::startup")->error(fmt::runtime(failure), saved.error());
}

std::vector<GdkRectangle> monitor_rects(GdkDisplay* display, int scale) {
    std::vector<GdkRectangle> rects;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        rects.push_back({area.x * scale, area.y * scale, area.width * scale, area.height * scale});
    }
    return rects;
}

void guard_window_geometry() {
    auto log = logger("app_lib::startup::window");
    GtkWindow* window = g_shell->window;
    gtk_widget_realize(GTK_WIDGET(window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    const double pw = static_cast<double>(width) * scale;
    const double ph = static_cast<double>(height) * scale;
    const std::optional<window_state::Size> logical =
        scale > 0 ? std::optional(window_state::Size{pw / scale, ph / scale}) : std::nullopt;

    std::optional<window_state::Size> bound;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr) {
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        const int monitor_scale = gdk_monitor_get_scale_factor(monitor);
        bound = window_state::logical_size_of(monitor_scale, static_cast<double>(area.width) * monitor_scale,
                                              static_cast<double>(area.height) * monitor_scale, "current_monitor()");
    }
    bool resized = false;
    if (auto fix = window_state::decide_geometry_fix(pw, ph, logical, bound)) {
        log->warn("Przywrócone okno: {} — poprawiam na {}x{}", fix->reason, window_state::shortest_number(fix->target.width),
                  window_state::shortest_number(fix->target.height));
        gtk_window_resize(window, static_cast<int>(fix->target.width), static_cast<int>(fix->target.height));
        resized = true;
    }

    int x = 0;
    int y = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    const auto monitors = monitor_rects(display, scale);
    std::vector<window_state::Rect> rects;
    rects.reserve(monitors.size());
    for (const auto& m : monitors) rects.push_back({m.x, m.y, m.width, m.height});
    bool centred = false;
    const window_state::Rect own{static_cast<std::int64_t>(x) * scale, static_cast<std::int64_t>(y) * scale,
                                 static_cast<std::int64_t>(width) * scale, static_cast<std::int64_t>(height) * scale};
    if (rects.empty() || window_state::is_off_screen(own, rects)) {
        if (rects.empty())
            log->warn("guard_window_geometry: brak dostępnych monitorów — centrowanie zapobiegawcze");
        log->warn("Okno poza obszarem monitorów — centrowanie");
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        if (!monitors.empty()) {
            const auto& m = monitors.front();
            gtk_window_move(window, (m.x / scale) + (m.width / scale - width) / 2, (m.y / scale) + (m.height / scale - height) / 2);
        }
        centred = true;
    }
    if (resized || centred)
        save_window_state((resized ? kStateSize : 0U) | (centred ? kStatePosition : 0U),
                          "Nie udało się zapisać stanu okna po korekcji: {} — korekcja nie jest trwała i zostanie "
                          "powtórzona przy następnym uruchomieniu");
}

// ---------------------------------------------------------------- the page's shell commands

using app_shell::CommandResult;

CommandResult refuse(std::string text) { return std::unexpected(json(std::move(text))); }

std::optional<std::string> string_arg(const json& args, const char* key) {
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string invalid_arg(std::string_view key, std::string_view command) {
    return fmt::format("invalid args `{}` for command `{}`", key, command);
}

util::Result<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        return std::unexpected(
            fmt::format("Nie można otworzyć pliku {}: {}", path.string(), std::system_category().message(error)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

util::Result<std::string> decode_bytes(const json& data) {
    if (data.is_string()) {
        gsize length = 0;
        guchar* raw = g_base64_decode(data.get_ref<const std::string&>().c_str(), &length);
        std::string bytes(reinterpret_cast<const char*>(raw), length);
        g_free(raw);
        return bytes;
    }
    if (data.is_array()) {
        std::string bytes;
        bytes.reserve(data.size());
        for (const auto& value : data) {
            if (!value.is_number_unsigned() || value.get<unsigned>() > 255) return std::unexpected(std::string("niepoprawne bajty"));
            bytes += static_cast<char>(value.get<unsigned>());
        }
        return bytes;
    }
    return std::unexpected(std::string("niepoprawne dane"));
}

std::optional<fs::path> resolve_directory(std::string_view name) {
    auto special = [](GUserDirectory which) -> std::optional<fs::path> {
        const char* dir = g_get_user_special_dir(which);
        if (dir == nullptr) return std::nullopt;
        return fs::path(dir);
    };
    if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "Home") return fs::path(g_get_home_dir());
    if (name == "AppData" || name == "AppLocalData") return g_shell->data_dir;
    if (name == "AppLog") return g_shell->data_dir / "logs";
    if (name == "AppCache") return fs::path(g_get_user_cache_dir()) / std::string(startup::kAppIdentifier);
    if (name == "AppConfig") return fs::path(g_get_user_config_dir()) / std::string(startup::kAppIdentifier);
    return std::nullopt;
}

// A path the user picked joins the file scope: a folder with its direct entries.
void allow_pick(const std::string& path, bool folder) {
    if (folder)
        g_shell->scope->allow_picked_folder(path);
    else
        g_shell->scope->allow_picked_file(path);
}

#ifdef FAKTON_AUTOMATION
// Under automation with FAKTON_DIALOG_QUEUE set, dialogs take their answers from that file,
// one JSON value a line (a path, or null for a cancel), first line first; no window opens.
std::optional<json> next_queued_dialog_answer(std::string_view title) {
    const char* queue = std::getenv("FAKTON_DIALOG_QUEUE");
    if (!g_shell->automation || queue == nullptr || *queue == '\0') return std::nullopt;
    auto text = read_small_file(queue);
    std::istringstream lines(text ? *text : std::string());
    std::string first;
    std::string rest;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (first.empty())
            first = line;
        else
            rest += line + "\n";
    }
    json answer = first.empty() ? json(nullptr) : json::parse(first, nullptr, false);
    if (answer.is_discarded() || !(answer.is_string() || answer.is_null())) answer = nullptr;
    std::ofstream(queue, std::ios::trunc) << rest;
    logger("app_lib::app_shell")->info("Okno dialogowe \"{}\" (automatyzacja): {}", title, answer.dump());
    return answer;
}
#endif

void run_dialog(const json& args, bool save, app_shell::Responder respond) {
    const json options = args.value("options", json::object());
    const bool folder = options.value("directory", false);
#ifdef FAKTON_AUTOMATION
    if (auto queued = next_queued_dialog_answer(options.value("title", std::string()))) {
        if (queued->is_string()) allow_pick(queued->get<std::string>(), folder && !save);
        return respond(*queued);
    }
#endif
    GtkFileChooserAction action = save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.value("title", std::string(save ? "Zapisz" : "Otwórz"));
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), g_shell->window, action, save ? "_Zapisz" : "_Otwórz", "_Anuluj");
    GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array())
        for (const auto& entry : *filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, entry.value("name", std::string()).c_str());
            for (const auto& extension : entry.value("extensions", json::array()))
                if (extension.is_string())
                    gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
            gtk_file_chooser_add_filter(as_chooser, filter);
        }
    if (auto path = string_arg(options, "defaultPath")) {
        const fs::path suggested(*path);
        if (save) {
            if (suggested.has_parent_path()) gtk_file_chooser_set_current_folder(as_chooser, suggested.parent_path().c_str());
            gtk_file_chooser_set_current_name(as_chooser, suggested.filename().c_str());
        } else {
            gtk_file_chooser_set_current_folder(as_chooser, path->c_str());
        }
    }
    auto* pending = new app_shell::Responder(std::move(respond));
    g_object_set_data_full(G_OBJECT(chooser), "fakton-folder", GINT_TO_POINTER(folder ? 1 : 0), nullptr);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<app_shell::Responder> respond(static_cast<app_shell::Responder*>(data));
                         json answer = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                             if (chosen != nullptr) {
                                 allow_pick(chosen, g_object_get_data(G_OBJECT(dialog), "fakton-folder") != nullptr);
                                 answer = std::string(chosen);
                                 g_free(chosen);
                             }
                         }
                         (*respond)(answer);
                         g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

bool open_with_desktop(const std::string& url, std::string& error_text) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return true;
    error_text = gerror_text(error);
    return false;
}

// Files (attachments, PDF previews) go to the desktop's default application for their type;
// the launch returns once the application is started.
class DesktopFileOpener final : public commands::files::FileOpener {
public:
    // Called on the main loop (the synchronous command) or on a worker, which waits for the
    // launch the main loop makes.
    util::Result<void> open_path(const std::string& path) override {
        auto launched = std::make_shared<std::promise<util::Result<void>>>();
        auto result = launched->get_future();
        on_main([path, launched] {
            GFile* file = g_file_new_for_path(path.c_str());
            char* uri = g_file_get_uri(file);
            g_object_unref(file);
            GError* error = nullptr;
            const bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
            g_free(uri);
            launched->set_value(opened ? util::Result<void>{} : std::unexpected(launch_failure(path, error)));
        });
        return result.get();
    }

    bool has_viewer(const std::string& path) override {
        char* content_type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
        if (content_type == nullptr) return false;
        GAppInfo* app = g_app_info_get_default_for_type(content_type, FALSE);
        g_free(content_type);
        if (app == nullptr) return false;
        g_object_unref(app);
        return true;
    }

private:
    // GLib's own text only says that some handler is missing; the user needs the file's type
    // (what to install) and its place (to open it by other means).
    static std::string launch_failure(const std::string& path, GError* error) {
        gboolean uncertain = FALSE;
        char* content_type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
        char* mime = content_type != nullptr ? g_content_type_get_mime_type(content_type) : nullptr;
        const std::string extension = fs::path(path).extension().string();
        const std::string mime_text = mime != nullptr ? mime : "nieznany typ";
        const std::string type = extension.empty() ? mime_text : fmt::format("{} ({})", extension, mime_text);
        g_free(mime);
        g_free(content_type);
        if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
            g_error_free(error);
            return fmt::format("nie ma takiego pliku (mógł zostać przeniesiony albo usunięty): {}", path);
        }
        const bool no_handler = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
        if (no_handler) {
            g_error_free(error);
            return fmt::format(
                "w systemie nie ma programu do otwierania plików {} — zainstaluj program, który "
                "otwiera takie pliki, albo otwórz plik samodzielnie; plik jest tutaj: {}",
                type, path);
        }
        return fmt::format("nie udało się uruchomić programu do plików {} ({}); plik jest tutaj: {}", type,
                           gerror_text(error), path);
    }
};

// The page's calls of the shell itself ("plugin:<name>|<command>").
void run_plugin(const std::string& key, const json& args, app_shell::Responder respond) {
    if (!app_shell::plugin_command_allowed(key, kMainLabel, true)) {
        respond(refuse(fmt::format("{} not allowed. Command not found", key)));
        return;
    }
    auto path_arg = [&](const char* name) -> util::Result<fs::path> {
        auto text = string_arg(args, name);
        if (!text) return std::unexpected(invalid_arg(name, key));
        return g_shell->scope->check(fs::path(*text));
    };
    if (key == "plugin:app|version") return respond(json(FAKTON_VERSION));
    if (key == "plugin:event|listen") return respond(json(g_shell->next_listener_id++));
    if (key == "plugin:event|unlisten") return respond(json(nullptr));
    if (key == "plugin:event|emit") {
        auto name = string_arg(args, "event");
        if (!name) return respond(refuse(invalid_arg("event", key)));
        const json payload = args.value("payload", json(nullptr));
        auto found = g_shell->backend_listeners.find(*name);
        if (found != g_shell->backend_listeners.end())
            for (const auto& listener : found->second) listener(payload);
        deliver_to_page(*name, payload.dump(-1, ' ', false, json::error_handler_t::replace));
        return respond(json(nullptr));
    }
    if (key == "plugin:dialog|open" || key == "plugin:dialog|save")
        return run_dialog(args, key == "plugin:dialog|save", std::move(respond));
    if (key == "plugin:path|join") {
        fs::path joined;
        for (const auto& part : args.value("paths", json::array()))
            if (part.is_string()) joined /= part.get<std::string>();
        return respond(json(joined.string()));
    }
    if (key == "plugin:path|resolve_directory") {
        auto name = string_arg(args, "directory");
        auto dir = name ? resolve_directory(*name) : std::nullopt;
        if (!dir) return respond(refuse("Nie można ustalić katalogu"));
        return respond(json(dir->string()));
    }
    if (key == "plugin:fs|read_text_file") {
        auto path = path_arg("path");
        if (!path) return respond(refuse(path.error()));
        auto text = read_small_file(*path);
        if (!text) return respond(refuse(text.error()));
        return respond(json(std::move(*text)));
    }
    if (key == "plugin:fs|write_text_file" || key == "plugin:fs|write_file") {
        auto path = path_arg("path");
        if (!path) return respond(refuse(path.error()));
        auto data = args.find("data");
        if (data == args.end()) return respond(refuse(invalid_arg("data", key)));
        util::Result<std::string> bytes = key == "plugin:fs|write_text_file" && data->is_string()
                                              ? util::Result<std::string>(data->get<std::string>())
                                              : decode_bytes(*data);
        if (!bytes) return respond(refuse(bytes.error()));
        if (auto written = app_shell::write_page_file(*path, *bytes); !written) return respond(refuse(written.error()));
        g_shell->scope->note_written(*path);
        return respond(json(nullptr));
    }
    if (key == "plugin:fs|open") {
        auto path = path_arg("path");
        if (!path) return respond(refuse(path.error()));
        const json options = args.value("options", json::object());
        auto mode = std::ios::binary | std::ios::out;
        mode |= options.value("append", false) ? std::ios::app : std::ios::trunc;
        auto file = std::make_unique<std::ofstream>(*path, mode);
        if (!*file) return respond(refuse(fmt::format("Nie można otworzyć pliku {}", path->string())));
        g_shell->scope->note_written(*path);
        const auto id = g_shell->next_resource_id++;
        g_shell->open_files.emplace(id, std::move(file));
        return respond(json(id));
    }
    if (key == "plugin:fs|write") {
        auto id = args.find("rid");
        auto data = args.find("data");
        if (id == args.end() || !id->is_number_integer()) return respond(refuse(invalid_arg("rid", key)));
        auto file = g_shell->open_files.find(id->get<std::int64_t>());
        if (file == g_shell->open_files.end()) return respond(refuse("Nieznany uchwyt pliku"));
        auto bytes = data == args.end() ? util::Result<std::string>(std::unexpected(std::string("brak danych")))
                                        : decode_bytes(*data);
        if (!bytes) return respond(refuse(bytes.error()));
        *file->second << *bytes;
        if (!*file->second) return respond(refuse("Zapis do pliku nie powiódł się"));
        return respond(json(bytes->size()));
    }
    if (key == "plugin:resources|close") {
        auto id = args.find("rid");
        if (id != args.end() && id->is_number_integer()) g_shell->open_files.erase(id->get<std::int64_t>());
        return respond(json(nullptr));
    }
    if (key == "plugin:shell|open") {
        auto url = string_arg(args, "path");
        if (!url) return respond(refuse(invalid_arg("path", key)));
        // The opener's URL scope holds here too: web and mail links only, never files or programs.
        if (!app_shell::opener_url_allowed(*url)) return respond(refuse(fmt::format("Adres {} jest niedozwolony", *url)));
        std::string error_text;
        if (!open_with_desktop(*url, error_text)) return respond(refuse(error_text));
        return respond(json(nullptr));
    }
    respond(refuse(fmt::format("Polecenie {} nie jest dostępne w tej wersji", key)));
}

// ---------------------------------------------------------------- the bridge

void follow_window_sends();

bool on_app_origin(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with(kOrigin);
}

// The answer goes back as the reply's text, never as a value of the window's script engine.
// WebKit reads a reply's value with the engine it keeps for messages, which it drops after ten
// idle seconds and makes anew: a value made with the message's engine for an answer that came
// later (a send that waited a minute for the company's KSeF) was read by another engine, and the
// window crashed inside it. The text reaches the page as the message of the promise's refusal,
// which the page reads as the answer (shared/ipc.ts); the window's engine keeps no copy of it,
// however long the answer.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_ref(reply);
    // One answer, back on the main loop, whichever thread gives it.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    app_shell::EnvelopeResponder answer_text = [reply, answered](std::string text) {
        if (answered->exchange(true)) return;
        // Made ASCII here, on the thread that wrote it: the script engine keeps a text of
        // ASCII (or Latin-1) characters at one byte a character and one with a single Polish
        // letter at two, and carrying the wider form to the page cost a list of 100,000
        // invoices about half its hand-over. The page parses the escapes back to the same text.
        text = util::text_util::ascii_json(std::move(text));
        on_main([reply, text = std::move(text)] {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
            webkit_script_message_reply_unref(reply);
            // A send's answer comes after its count fell: a question or a hidden window that
            // waited for it goes now.
            follow_window_sends();
        });
    };
    app_shell::Responder respond = [answer_text](CommandResult result) {
        answer_text(app_shell::reply_envelope(result));
    };
    if (!on_app_origin(g_shell->view)) {
        logger("app_lib::app_shell")->warn("Odrzucono wywołanie IPC spoza strony aplikacji");
        respond(refuse("Wywołanie spoza strony aplikacji zostało odrzucone"));
        return TRUE;
    }
    char* raw = jsc_value_to_json(value, 0);
    json message = raw != nullptr ? json::parse(raw, nullptr, false) : json();
    g_free(raw);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        respond(refuse("Niepoprawne wywołanie komendy"));
        return TRUE;
    }
    const std::string command = message["cmd"].get<std::string>();
    json args = message.value("args", json::object());
    if (!args.is_object()) args = json::object();
    if (command.starts_with("plugin:")) {
        run_plugin(command, args, respond);
        return TRUE;
    }
    // The page asks for its long lists by column (`ListForm`) and keeps them so; a table it
    // turns back into objects: the coded table, whose repeated values it parses once.
    const auto form_member = message.find("form");
    auto form = app_shell::ListForm::objects;
    if (form_member != message.end() && *form_member == "columns") form = app_shell::ListForm::columns;
    if (form_member != message.end() && *form_member == "table") form = app_shell::ListForm::coded_table;
    if (!g_shell->router.dispatch_envelope(command, std::move(args), answer_text, form))
        respond(refuse(app_shell::command_not_found(command)));
    return TRUE;
}

// ---------------------------------------------------------------- navigation and assets

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = app_shell::serve_request(ui_assets::embedded_files(), path != nullptr ? path : "");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Brak strony aplikacji");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(served->bytes.size());
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    if (served->content_type == "text/html") {
        // The page's policy travels with its document (a header, so no meta can weaken it).
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", g_shell->page_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw != nullptr ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kOrigin)) return FALSE;
    // Every frame stays on the app scheme and no window opens; a link the user followed to
    // the web or to mail goes to the desktop's browser instead.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) && app_shell::opener_url_allowed(uri)) {
        std::string error_text;
        if (!open_with_desktop(uri, error_text))
            logger("app_lib::app_shell")->error("Nie udało się otworzyć {}: {}", uri, error_text);
    } else {
        logger("app_lib::app_shell")->warn("Odrzucono nawigację poza aplikację: {}", util::excerpt_for_log(uri));
    }
    return TRUE;
}

// ---------------------------------------------------------------- menu

void handle_menu_event(const std::string& id) {
    auto log = logger("app_lib::app_menu");
    if (auto event = app_shell::menu_event_for(id)) {
        emit_event(event->name, event->payload);
        return;
    }
    if (id == "open_terms" || id == "open_privacy") {
        const std::string url = std::string(FAKTON_MAKER_WEBSITE) + (id == "open_terms" ? "/terms" : "/privacy");
        std::string error_text;
        if (!open_with_desktop(url, error_text)) {
            log->error(fmt::runtime(id == "open_terms" ? "Nie udało się otworzyć regulaminu w przeglądarce: {}"
                                                       : "Nie udało się otworzyć polityki prywatności w przeglądarce: {}"),
                       error_text);
            if (auto sent = g_shell->emitter->emit_to_all(
                    "notification:error", json(fmt::format("Nie udało się otworzyć przeglądarki. Odwiedź ręcznie: {}", url)));
                !sent)
                log->error("Nie udało się wysłać powiadomienia o błędzie: {}", sent.error());
        }
        return;
    }
    if (id == "reset_window_size") {
        gtk_window_resize(g_shell->window, 1280, 800);
        gtk_window_set_position(g_shell->window, GTK_WIN_POS_CENTER_ALWAYS);
        gtk_window_set_position(g_shell->window, GTK_WIN_POS_NONE);
        save_window_state(kStateFlags, "Nie udało się zapisać stanu okna: {}");
        return;
    }
    if (id == "quit") return g_application_quit(G_APPLICATION(g_shell->app));
    static constexpr std::pair<std::string_view, const char*> editing[]{
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const auto& [item, command] : editing)
        if (id == item) return webkit_web_view_execute_editing_command(g_shell->view, command);
    if (id == "about") {
        gtk_show_about_dialog(g_shell->window, "program-name", "Fakton", "version", FAKTON_VERSION, "authors",
                              std::array<const char*, 2>{FAKTON_MAKER_NAME, nullptr}.data(), "copyright",
                              FAKTON_MAKER_COPYRIGHT, "license", "Proprietary", "website", FAKTON_MAKER_WEBSITE,
                              "website-label", FAKTON_MAKER_WEBSITE_LABEL, "logo-icon-name",
                              std::string(startup::kAppIdentifier).c_str(), nullptr);
        return;
    }
    if (id == "minimize") return gtk_window_iconify(g_shell->window);
    if (id == "maximize") {
        if (gtk_window_is_maximized(g_shell->window))
            gtk_window_unmaximize(g_shell->window);
        else
            gtk_window_maximize(g_shell->window);
        return;
    }
    if (id == "close_window") return gtk_window_close(g_shell->window);
    log->debug("Nieobsługiwane zdarzenie menu: \"{}\"", id);
}

GtkWidget* build_menu_bar(GtkAccelGroup* accelerators) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& section : app_shell::menu_sections()) {
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
        for (const auto& item : section.items) {
            if (item.id.empty()) {
                gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.label).c_str());
            if (!item.accelerator.empty()) {
                guint key = 0;
                GdkModifierType modifiers{};
                gtk_accelerator_parse(std::string(item.accelerator).c_str(), &key, &modifiers);
                gtk_widget_add_accelerator(entry, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
            }
            g_signal_connect_data(entry, "activate",
                                  G_CALLBACK(+[](GtkMenuItem*, gpointer id) { handle_menu_event(static_cast<const char*>(id)); }),
                                  g_strdup(std::string(item.id).c_str()), [](gpointer data, GClosure*) { g_free(data); },
                                  GConnectFlags{});
            gtk_widget_set_sensitive(entry, item.enabled);
            if (item.id == "daemon_status") g_shell->background_status = entry;
            if (item.id == "daemon_start") g_shell->background_start = entry;
            if (item.id == "daemon_stop") g_shell->background_stop = entry;
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
        }
        GtkWidget* top = gtk_menu_item_new_with_label(std::string(section.title).c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

// The background items take the host's state: every change is posted to the main loop and
// not awaited, so a main loop blocked at exit holds nobody up.
void apply_background_state(const daemon::HostState& state) {
    on_main([labels = app_shell::background_menu_labels(state)] {
        if (g_shell->background_status == nullptr) return;
        gtk_menu_item_set_label(GTK_MENU_ITEM(g_shell->background_status), labels.status.c_str());
        gtk_widget_set_sensitive(g_shell->background_start, labels.start_enabled);
        gtk_widget_set_sensitive(g_shell->background_stop, labels.stop_enabled);
    });
}

// Until the host's state channel closes; intermediate values replaced before a wake-up are
// skipped.
void follow_background_menu(daemon::StateWatch::Receiver states) {
    std::thread([states]() mutable {
        apply_background_state(states.borrow_and_update());
        for (;;) {
            if (states.wait_changed(std::chrono::seconds(1)))
                apply_background_state(states.borrow_and_update());
            else if (states.closed())
                return;
        }
    }).detach();
}

// ---------------------------------------------------------------- window events

// GTK's stock "Close" is translated only where its catalogue and a Polish locale are installed:
// the program's dialogs carry their own word.
void add_close_button(GtkWidget* dialog) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Zamknij", GTK_RESPONSE_CLOSE);
}

// The one-time notice when the window closes while background work goes on without it. The
// dialog only opens here; its dismissal is carried on by a worker, which closes the window.
// Closing the window while a send to KSeF runs: the send would go on unseen and its outcome
// show only at the next start, so the user chooses between waiting and closing.
bool ask_before_closing_during_send() {
    auto app = g_shell->state.get<app_state::AppState>();
    if (!app || app->window_sends.load() == 0 || g_shell->close_during_send) return false;
    logger()->info("Zamykanie okna w trakcie wysyłki do KSeF: pytanie o decyzję");
    GtkWidget* dialog = gtk_message_dialog_new(g_shell->window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "Trwa wysyłka do KSeF");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "%s",
        "Faktura jest właśnie wysyłana do KSeF. Możesz poczekać na wynik albo zamknąć okno: wysyłka dokończy się "
        "w tle, a jej wynik zobaczysz na liście faktur po ponownym otwarciu programu.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Zamknij, wysyłka w tle", GTK_RESPONSE_ACCEPT, "Poczekaj na wynik",
                           GTK_RESPONSE_CANCEL, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_title(GTK_WINDOW(dialog), "Trwa wysyłka do KSeF");
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer) {
                         g_shell->send_question = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(shown));
                         if (response != GTK_RESPONSE_ACCEPT) {
                             logger()->info("Zamykanie okna w trakcie wysyłki do KSeF: okno zostaje do wyniku");
                             return;
                         }
                         logger()->info("Zamykanie okna w trakcie wysyłki do KSeF: wysyłka dokończy się w tle");
                         // The window only hides: the send's events still reach its page, a
                         // second start shows it again, and the program ends with the send.
                         g_shell->close_during_send = true;
                         g_shell->hidden_for_send = true;
                         gtk_widget_hide(GTK_WIDGET(g_shell->window));
                         follow_window_sends();
                     }),
                     nullptr);
    g_shell->send_question = dialog;
    gtk_widget_show(dialog);
    // Enter on the question waits: closing is the choice made on purpose.
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
    return true;
}

// Once no window send runs: the question about closing has no object any more, and a window
// hidden for the send lets the program end.
void follow_window_sends() {
    auto app = g_shell->state.get<app_state::AppState>();
    if (!app || app->window_sends.load() > 0) return;
    if (g_shell->send_question != nullptr) {
        logger()->info("Wysyłka do KSeF zakończona: pytanie o zamknięcie okna zdjęte");
        GtkWidget* question = std::exchange(g_shell->send_question, nullptr);
        gtk_widget_destroy(question);
    }
    if (g_shell->hidden_for_send) {
        g_shell->hidden_for_send = false;
        logger()->info("Wysyłka do KSeF zakończona w tle: program kończy pracę");
        g_application_quit(G_APPLICATION(g_shell->app));
    }
}

// The page's process ended under the window (a crash in its drawing, its memory limit): the
// window would stay blank, so the page is loaded again in a new process, unless that keeps
// failing, when the user is told to start the program again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "przekroczył limit pamięci" : "uległ awarii";
    static std::vector<std::chrono::steady_clock::time_point> recent;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(recent, [&](auto at) { return now - at > std::chrono::minutes(1); });
    const auto log = logger("app_lib::app_shell");
    if (recent.size() >= 3) {
        log->error("Proces strony okna {} po raz czwarty w ciągu minuty; strona nie zostanie wczytana ponownie", cause);
        GtkWidget* dialog = gtk_message_dialog_new(g_shell->window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_NONE, "Okno nie może wyświetlić programu");
        add_close_button(dialog);
        gtk_message_dialog_format_secondary_text(
            GTK_MESSAGE_DIALOG(dialog), "%s",
            "Proces, który rysuje okno, kilka razy z rzędu zakończył się awarią. Zapisane faktury i dane są w bazie; "
            "zamknij program i uruchom go ponownie. Szczegóły są w dzienniku programu.");
        gtk_window_set_title(GTK_WINDOW(dialog), "Okno nie może wyświetlić programu");
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(dialog);
        return;
    }
    recent.push_back(now);
    log->error("Proces strony okna {}; strona zostaje wczytana ponownie", cause);
    webkit_web_view_reload(view);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    if (ask_before_closing_during_send()) return TRUE;
    auto host = g_shell->state.get<app_shell::DaemonHost>();
    if (!host || !host->take_close_notice()) return FALSE;
    GtkWidget* dialog = gtk_message_dialog_new(g_shell->window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "Fakton pracuje dalej w tle");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "%s",
        "Po zamknięciu okna Fakton dalej pobiera faktury z KSeF i wysyła faktury z kolejki, do wylogowania z "
        "systemu. Zmienisz to w Ustawienia → KSeF → Praca w tle. Tę informację zobaczysz tylko raz.");
    gtk_window_set_title(GTK_WINDOW(dialog), "Fakton pracuje dalej w tle");
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint, gpointer) {
                         gtk_widget_destroy(GTK_WIDGET(shown));
                         std::thread([] {
                             if (auto later = g_shell->state.get<app_shell::DaemonHost>()) later->close_notice_dismissed();
                             on_main([] { gtk_window_close(g_shell->window); });
                         }).detach();
                     }),
                     nullptr);
    gtk_widget_show(dialog);
    return TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer) {
    const std::uint64_t generation = ++g_shell->save_generation;
    g_timeout_add(500, [](gpointer data) -> gboolean {
        if (g_shell != nullptr && g_shell->save_generation == GPOINTER_TO_SIZE(data))
            save_window_state(kStateFlags, "Nie udało się zapisać stanu okna: {}");
        return G_SOURCE_REMOVE;
    }, GSIZE_TO_POINTER(generation));
    return FALSE;
}

// While the page's focus is in a text field, the keys of the page's own menu items belong to
// the field: GTK runs a window's accelerators before its focused widget, so without this a
// shortcut would act while the user types. The page reports where its focus is.
std::atomic<bool> g_editable_focus = false;

bool is_page_accelerator(const GdkEventKey* event) {
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    for (const auto& section : app_shell::menu_sections())
        for (const auto& item : section.items) {
            if (item.event.empty() || item.accelerator.empty()) continue;
            guint item_key = 0;
            GdkModifierType item_mods{};
            gtk_accelerator_parse(std::string(item.accelerator).c_str(), &item_key, &item_mods);
            if (item_key == key && item_mods == mods) return true;
        }
    return false;
}

gboolean on_key_press(GtkWidget* window, GdkEventKey* event, gpointer) {
    if (!g_editable_focus || !is_page_accelerator(event)) return FALSE;
    // Handed to the web view only; the copy WebKit hands back unhandled ends here too.
    gtk_window_propagate_key_event(GTK_WINDOW(window), event);
    return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer) {
    if (auto state = g_shell->state.get<app_state::AppState>())
        startup::check_pending_action(*g_shell->emitter, state->data_dir());
    return FALSE;
}

void show_main_window(bool from_ready) {
    auto log = logger("app_lib::startup");
    if (from_ready) {
        if (g_shell->shown.exchange(true)) {
            log->warn("app:ready otrzymano ponownie — ignoruję (okno już pokazane)");
            return;
        }
        log->debug("app:ready otrzymano — sprawdzanie geometrii i pokazywanie okna");
        guard_window_geometry();
        gtk_widget_show(GTK_WIDGET(g_shell->window));
        return;
    }
    if (gtk_widget_get_visible(GTK_WIDGET(g_shell->window))) return;
    log->warn("app:ready nie otrzymano w ciągu 5s — pokazywanie okna awaryjnie");
    gtk_widget_show(GTK_WIDGET(g_shell->window));
}

// ---------------------------------------------------------------- start

WebKitWebView* create_web_view(const fs::path& data_dir, const fs::path& cache_dir) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
#ifdef FAKTON_AUTOMATION
    if (g_shell->automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "fakton-app");
                             webkit_application_info_set_version(info, 0, 19, 1);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return g_shell->view; }),
                                              nullptr);
                         }),
                         nullptr);
    }
#endif
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The page's settings are in place, frozen, before any script of the page runs.
    WebKitUserScript* settings_script =
        webkit_user_script_new(app_shell::page_settings_script(g_shell->page_settings).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, settings_script);
    webkit_user_script_unref(settings_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "fakton", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::fakton", G_CALLBACK(on_script_message), nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, g_shell->automation);
    // Under automation the page's console goes to standard output, where the driver's log
    // keeps it for the tests.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_shell->automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is painted on the CPU, without the compositor's GL layers: a window of forms and
    // one list gains nothing from them, and on a machine without a GPU (a virtual machine, a
    // remote session) their software GL held some 200 MB more in the page's process, most of
    // it for a long list, and now and then crashed its drawing threads.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                              "settings", settings, "is-controlled-by-automation",
                                              static_cast<gboolean>(g_shell->automation), nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    return view;
}

util::Result<void> badge_over_dbus(const commands::invoices::BadgeCountRequest& request) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(g_shell->app));
    if (bus == nullptr) return std::unexpected(std::string("brak magistrali sesji D-Bus"));
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(request.count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(request.count.has_value()));
    const std::string app_uri = "application://" + request.desktop_entry;
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus, nullptr, "/pl/quell/fakton/launcher", "com.canonical.Unity.LauncherEntry",
                                       "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &properties), &error))
        return std::unexpected(gerror_text(error));
    return {};
}

// Replaces this process by the installed program: an AppImage's file (which an update has
// replaced), else the running executable. Returns only when that fails.
util::Result<void> restart_program() {
    std::string program;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') {
        program = appimage;
    } else {
        std::error_code error;
        program = fs::read_symlink("/proc/self/exe", error).string();
        if (error) return std::unexpected(fmt::format("Nie udało się ustalić ścieżki programu: {}", error.message()));
    }
    logger()->info("Restart programu: {}", program);
    char* argv[] = {program.data(), nullptr};
    ::execv(program.c_str(), argv);
    const int error = errno;
    const std::string reason = std::system_category().message(error);
    logger()->error("Nie udało się uruchomić programu ponownie: {}", reason);
    return std::unexpected(fmt::format("Nie udało się uruchomić programu ponownie: {}", reason));
}

// The set-up of the first start; an error text ends the program.
util::Result<void> setup() {
    auto log = logger("app_lib::startup");
    if (g_shell->guard_note) log->warn("{}", *g_shell->guard_note);

    auto data_dir = startup::app_data_dir();
    if (!data_dir) {
        const auto text = fmt::format("Nie udało się uzyskać katalogu danych aplikacji: {}", data_dir.error());
        log->error("{}", text);
        return std::unexpected(text);
    }
    db::migrate_from_old_identifier(*data_dir);
    if (const std::error_code created = util::create_private_directories(*data_dir)) {
        const auto text = fmt::format("Nie udało się utworzyć katalogu danych: {}: {}", data_dir->string(), created.message());
        log->error("{}", text);
        return std::unexpected(text);
    }
    const auto environment = app_state::preferences::read_preferences(*data_dir);
    auto state = startup_fixups::prepare(*data_dir, "gui", environment);
    if (!state) {
        g_shell->unopened_database = db::db_path_for_env(*data_dir, environment);
        return std::unexpected(std::move(state.error()));
    }
    g_shell->data_dir = *data_dir;
    g_shell->state.put<app_state::AppState>(*state);
    std::shared_ptr<core_events::EventSink> sink = std::make_shared<core_events::WindowEventSink>(g_shell->emitter);
    g_shell->state.put<core_events::EventSink>(sink);
    g_shell->state.put<core_events::WindowEmitter>(g_shell->emitter);
    g_shell->state.put<commands::files::FileOpener>(std::make_shared<DesktopFileOpener>());
    g_shell->state.put<app_shell::FileScope>(g_shell->scope);
    g_shell->state.put<commands::invoices::BadgeCountShell>(
        std::make_shared<commands::invoices::BadgeCountShell>(badge_over_dbus));

    invoice_pdf::preview_files::clean_at_startup();
    auto usage_info = std::make_shared<usage::UsageInfo>(usage::init((*state)->data_dir(), FAKTON_VERSION));
    log->info("Usage: run event = {}", usage_info->event());
    startup_fixups::log_display_env();
    g_shell->state.put<usage::UsageInfo>(usage_info);
    g_shell->state.put<app_shell::AppRestart>(std::make_shared<app_shell::AppRestart>(app_shell::AppRestart{restart_program}));
    startup::start_pending_action_watcher(g_shell->emitter, *data_dir);
    // The host runs the command-line update among its start-up steps.
    auto host = app_shell::DaemonHost::start(*state, sink, environment);
    follow_background_menu(host->subscribe());
    g_shell->state.put<app_shell::DaemonHost>(host);
    g_shell->state.put<app_shell::ModeHost>(host);

    g_shell->backend_listeners["app:ready"].push_back([](const json&) { show_main_window(true); });
    g_timeout_add_seconds(5, [](gpointer) -> gboolean {
        show_main_window(false);
        return G_SOURCE_REMOVE;
    }, nullptr);
    return {};
}

// A start that failed gets a window with the reason instead of a silent exit; for the
// database, the file and the backup archives where the window saves them.
void show_start_failure(const std::string& error) {
    std::string heading = "Nie udało się uruchomić programu";
    std::string text = error;
    if (g_shell->unopened_database) {
        heading = "Nie udało się otworzyć bazy danych";
        std::vector<fs::path> folders;
        for (auto which : {G_USER_DIRECTORY_DOWNLOAD, G_USER_DIRECTORY_DOCUMENTS})
            if (const char* dir = g_get_user_special_dir(which); dir != nullptr) folders.emplace_back(dir);
        // Without a configured download folder the usual names under the home folder serve.
        const fs::path home = g_get_home_dir();
        for (const char* name : {"Pobrane", "Downloads"})
            if (std::error_code ec; fs::is_directory(home / name, ec)) folders.push_back(home / name);
        folders.push_back(home);
        std::vector<fs::path> searched;
        for (const auto& folder : folders)
            if (std::ranges::find(searched, folder) == searched.end()) searched.push_back(folder);
        const auto& path = *g_shell->unopened_database;
        const auto fault = startup::database_file_fault(path);
        text = startup::unopenable_database_text(fault.value_or(error), error, path,
                                                 startup::find_backup_archives(searched), searched);
    }
    logger()->error("Okno błędu startu: {}: {}", heading, text);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", heading.c_str());
    add_close_button(dialog);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Fakton");
    // The paths are there to be copied.
    GList* labels =
        gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* item = labels; item != nullptr; item = item->next)
        if (GTK_IS_LABEL(item->data)) gtk_label_set_selectable(GTK_LABEL(item->data), TRUE);
    g_list_free(labels);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void second_start() {
    // A start that failed shows only its error window, never the empty main window.
    if (g_shell->exit_status != 0) return;
    logger()->info("Wykryto drugą instancję — aktywuję istniejące okno");
    if (g_shell->window == nullptr) {
        logger()->error("Single-instance: nie znaleziono okna '{}' — dostępne: []", kMainLabel);
        return;
    }
    // Shown again during a send it was hidden for: the window stays, and its next close asks again.
    if (g_shell->hidden_for_send) {
        logger()->info("Okno ukryte na czas wysyłki do KSeF pokazane ponownie");
        g_shell->hidden_for_send = false;
        g_shell->close_during_send = false;
    }
    gtk_widget_show(GTK_WIDGET(g_shell->window));
    gtk_window_deiconify(g_shell->window);
    gtk_window_present(g_shell->window);
}

void on_activate(GtkApplication* app, gpointer) {
    if (g_shell->started) {
        second_start();
        return;
    }
    g_shell->started = true;
    // Which of the page's fonts the machine has is read beside the web view's creation, which
    // takes far longer; the page's first style has it.
    std::optional<std::string> page_fonts;
    std::jthread reading_fonts([&page_fonts] {
        try {
            page_fonts = installed_page_fonts();
        } catch (const std::exception& error) {
            logger("app_lib::startup")->warn("Kroje pisma strony: pominięto ({})", error.what());
        }
    });
    auto data_dir = startup::app_data_dir();
    auto cache_dir = startup::app_cache_dir();
    const fs::path data = data_dir ? *data_dir : fs::temp_directory_path() / "fakton";
    const fs::path cache = cache_dir ? *cache_dir : data / "cache";
    g_shell->scope = std::make_shared<app_shell::FileScope>(app_shell::AppDirs{
        .config = fs::path(g_get_user_config_dir()) / std::string(startup::kAppIdentifier),
        .data = data,
        .local_data = data,
        .cache = cache,
        .log = data / "logs",
    });

    g_shell->page_settings = app_shell::page_settings_from_environment({
        .ksef_portal_test = FAKTON_DEFAULT_KSEF_PORTAL_TEST,
        .ksef_portal_demo = FAKTON_DEFAULT_KSEF_PORTAL_DEMO,
        .ksef_portal_production = FAKTON_DEFAULT_KSEF_PORTAL_PRODUCTION,
        .feedback_url = FAKTON_DEFAULT_FEEDBACK_URL,
        .download_page_url = FAKTON_DEFAULT_DOWNLOAD_PAGE_URL,
        .documentation_url = FAKTON_DEFAULT_DOCUMENTATION_URL,
        .privacy_url = FAKTON_DEFAULT_PRIVACY_URL,
        .assistant_text = FAKTON_DEFAULT_ASSISTANT_TEXT,
    });
    g_shell->page_policy =
        app_shell::page_policy(ui_assets::start_script_hash(), app_shell::web_origin(g_shell->page_settings.feedback_url));

    g_shell->window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(g_shell->window, "Fakton");
    // The icon the menu entry shows, from the icon theme (installed under the application's id).
    gtk_window_set_icon_name(g_shell->window, std::string(startup::kAppIdentifier).c_str());
    gtk_window_set_default_size(g_shell->window, 1280, 800);
    GdkGeometry minimum{};
    minimum.min_width = 960;
    minimum.min_height = 600;
    gtk_window_set_geometry_hints(g_shell->window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(g_shell->window, accelerators);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(accelerators), FALSE, FALSE, 0);
    g_object_unref(accelerators);
    // The web view keeps its storage and cache here; both private like the data folder.
    for (const auto& folder : {data, cache}) (void)util::create_private_directories(folder);
    g_shell->view = create_web_view(data, cache);
    reading_fonts.join();
    if (page_fonts) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(page_fonts->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(g_shell->view), sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(g_shell->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(g_shell->window), box);
    gtk_widget_show_all(box);
    g_shell->store.restore(g_shell->window, kMainLabel, kStateFlags);
    g_signal_connect(g_shell->window, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(g_shell->window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(g_shell->window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    g_shell->backend_listeners["shell:editable-focus"].push_back(
        [](const json& payload) { g_editable_focus = payload.is_boolean() && payload.get<bool>(); });
    g_signal_connect(g_shell->window, "delete-event", G_CALLBACK(on_delete), nullptr);

    // The page's process starts while set-up runs: its launch is most of the wait for the
    // first frame, and nothing of the page reaches the program before set-up has returned,
    // since both run on this loop.
    webkit_web_view_load_uri(g_shell->view, (std::string(kOrigin) + "index.html").c_str());
    if (auto ready = setup(); !ready) {
        // The error window's own loop would otherwise take the page's calls without a state.
        webkit_web_view_terminate_web_process(g_shell->view);
        std::cerr << "Błąd krytyczny aplikacji: " << ready.error() << "\n";
        logger()->error("Błąd krytyczny aplikacji: {}", ready.error());
        g_shell->exit_status = 1;
        show_start_failure(ready.error());
        g_application_quit(G_APPLICATION(app));
        return;
    }
}

void on_shutdown(GApplication*, gpointer) {
    g_shell->alive = false;
    if (auto host = g_shell->state.get<app_shell::DaemonHost>(); host && g_shell->state.get<app_state::AppState>())
        host->stop_on_exit();
    daemon::login_start::stop_kickstart_on_exit();
    startup_fixups::checkpoint_database_on_exit(g_shell->state.get<app_state::AppState>());
}

// One program per data folder: a second start with the same folder reaches the running one
// over the session bus and shows its window, and a start with another folder runs beside it.
// The usual folder keeps the plain identifier, the one the desktop entry carries.
std::string application_id() {
    std::string plain(startup::kAppIdentifier);
    auto data_dir = startup::app_data_dir();
    if (!data_dir) return plain;
    auto same_folder = [](const fs::path& path) {
        std::error_code error;
        fs::path resolved = fs::weakly_canonical(path, error);
        return error ? path.lexically_normal() : resolved;
    };
    const fs::path folder = same_folder(*data_dir);
    if (folder == same_folder(fs::path(g_get_home_dir()) / ".local" / "share" / plain)) return plain;
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), -1);
    std::string id = plain + ".folder_" + std::string(digest, 16);
    g_free(digest);
    return id;
}

// Whether the program that owns `id` on this session bus answers what a second start asks it
// first (its actions), within `limit`; a program that owns no name here runs in another
// session, or has not registered yet.
enum class Primary { answers, silent, absent };

Primary ask_primary(const std::string& id, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        if (error != nullptr) g_error_free(error);
        return Primary::absent;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Primary found = Primary::absent;
    while (true) {
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        gboolean has_owner = FALSE;
        if (owned != nullptr) {
            g_variant_get(owned, "(b)", &has_owner);
            g_variant_unref(owned);
        }
        if (has_owner) break;
        // Its lock is taken just before it registers: a start of this moment is given a moment.
        if (std::chrono::steady_clock::now() >= deadline) {
            g_object_unref(bus);
            return Primary::absent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string path = "/" + id;
    std::replace(path.begin(), path.end(), '.', '/');
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), path.c_str(), "org.gtk.Actions", "DescribeAll",
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(std::max<std::int64_t>(left.count(), 1000)), nullptr,
                                                  &error);
    if (reply != nullptr) {
        found = Primary::answers;
        g_variant_unref(reply);
    } else {
        found = Primary::silent;
        if (error != nullptr) {
            logger()->warn("Drugi start: działające okno nie odpowiedziało: {}", error->message);
            g_error_free(error);
        }
    }
    g_object_unref(bus);
    return found;
}

// The sentence of a second start refused beside a program that holds the data folder.
std::string second_program_text(Primary primary, std::optional<pid_t> holder) {
    const std::string process = holder ? fmt::format(" (proces {})", *holder) : std::string();
    if (primary == Primary::silent)
        return fmt::format(
            "Fakton jest już otwarty{}, ale nie odpowiada. Zaczekaj chwilę albo zamknij tamten program i uruchom go "
            "ponownie.",
            process);
    return fmt::format(
        "Fakton z tym folderem danych jest już otwarty w innej sesji pulpitu{}. Dwa programy na jednej bazie danych "
        "nie działają obok siebie: zamknij tamten i uruchom program tutaj.",
        process);
}

void install_logging() {
    util::log::add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (auto data_dir = startup::app_data_dir()) {
        if (auto file = util::log::private_file_sink(*data_dir / "logs" / "fakton-app.log", 40000, 1))
            util::log::add_sink(*file);
        else
            std::cerr << file.error() << "\n";
    }
    // FAKTON_LOG ("debug", "warn", …) overrides the level; anything unknown keeps info.
    auto level = spdlog::level::info;
    if (const char* wanted = std::getenv("FAKTON_LOG")) {
        const auto parsed = spdlog::level::from_str(wanted);
        if (parsed != spdlog::level::off || std::string_view(wanted) == "off") level = parsed;
    }
    util::log::set_level(level);
}

}  // namespace

int run(int argc, char** argv) {
    // Before any worker starts: the workers write the long answers, and what they free must
    // not stay with them.
    const bool bounded = util::keep_freed_memory_bounded();
    // OpenSSL outlives the shell: its state (the KSeF client's connections) is freed at exit.
    crypto::init_openssl();
    static Shell shell;
    g_shell = &shell;
    for (int i = 1; i < argc; ++i) {
#ifdef FAKTON_AUTOMATION
        if (std::strcmp(argv[i], "--automation") == 0) shell.automation = true;
#endif
    }
    // Oversized entries go before anything reads the window-state file.
    if (auto file = window_state::state_file_path(startup::kAppIdentifier))
        shell.guard_note = window_state::sanitize_file(*file);
    else
        shell.guard_note =
            "Nie można ustalić katalogu konfiguracji — pominięto sanityzację stanu okna. Jeśli zapisany rozmiar okna jest "
            "rozdęty, na sesji Wayland aplikacja może się nie uruchomić; wtedy skasuj plik .window-state.json ręcznie "
            "(#1106)";
    install_logging();
    if (!bounded)
        logger()->warn("Biblioteka C odrzuciła ustawienia zwalniania pamięci: pamięć zwolniona po długich "
                       "odpowiedziach może pozostać zajęta");

    // One program per data folder whatever the session: the lock in the folder, beside the name
    // on the session bus. A second start on this bus hands over to the running window; one from
    // another session, or beside a window that does not answer, says so and ends.
    const std::string id = application_id();
    std::optional<startup::WindowLock> folder_lock;
    if (auto data_dir = startup::app_data_dir()) {
        auto taken = startup::WindowLock::acquire(*data_dir);
        if (taken) {
            folder_lock.emplace(std::move(*taken));
        } else if (!taken.error().held) {
            logger()->warn("Blokada folderu danych nie została założona: {}", taken.error().error);
        } else if (const Primary primary = ask_primary(id, std::chrono::seconds(4)); primary != Primary::answers) {
            const std::string text = second_program_text(primary, taken.error().holder);
            std::cerr << text << "\n";
            logger()->error("Drugi start odmówiony: {}", text);
            if (!shell.automation && gtk_init_check(nullptr, nullptr)) {
                GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                           GTK_BUTTONS_NONE, "%s", text.c_str());
                add_close_button(dialog);
                gtk_window_set_title(GTK_WINDOW(dialog), "Fakton");
                gtk_dialog_run(GTK_DIALOG(dialog));
                gtk_widget_destroy(dialog);
            }
            return 1;
        }
    }
    shell.app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), nullptr);
    g_signal_connect(shell.app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
    // A polite stop from the session or a terminal ends like closing the window.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal_number, [](gpointer) -> gboolean {
            g_application_quit(G_APPLICATION(g_shell->app));
            return G_SOURCE_CONTINUE;
        }, nullptr);
    // GApplication refuses arguments it does not know; the program takes none.
    char* only_name[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(shell.app), 1, only_name);
    // A command still running (a sync the window's close does not wait for) ends here, while
    // everything it uses is still there.
    shell.workers.finish();
    g_object_unref(shell.app);
    return shell.exit_status != 0 ? shell.exit_status : status;
}

}  // namespace fakton::desktop
