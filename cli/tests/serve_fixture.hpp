#pragma once

// `fakton-cli serve` as the tests run it: requests written byte for byte, waits with a limit,
// and a machine with one company on which daemons are started and called.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "daemon_link/daemon_info.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace fakton::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RawReply {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
};

// One request over a fresh connection, written byte for byte as given; the reply up to the
// server's close.
// With `must_connect` false a refused connection is no failure: the reply stays empty (status 0).
inline RawReply raw_request(std::uint16_t port, const std::string& request, bool must_connect = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    RawReply reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        if (must_connect) ADD_FAILURE() << "no connection to port " << port;
        return reply;
    }
    (void)!::write(fd, request.data(), request.size());
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto end = text.find("\r\n\r\n");
    reply.head = text.substr(0, end);
    reply.body = end == std::string::npos ? std::string() : text.substr(end + 4);
    if (text.size() > 12) reply.status = std::stoi(text.substr(9, 3));
    return reply;
}

inline std::string request(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                    const std::string& body = {}) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& header : headers) text += header + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

inline std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

inline unsigned mode_of(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mode & 0777;
}

// Whether the process is gone (or only a zombie waiting for its reaper).
inline bool process_gone(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class ServeTest : public ::testing::Test {
protected:
    void SetUp() override { company_ = machine_.add_company("Firma"); }

    [[nodiscard]] CliRun serve_run(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"--env", "test", "serve"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Background work starts its passes; none of them may leave the machine.
        return CliRun{.args = std::move(args),
                      .extra_env = {{"FAKTON_WHITELIST_BASE_URL", "http://127.0.0.1:9"},
                                    {"FAKTON_WHITELIST_FALLBACK_BASE_URL", "http://127.0.0.1:9"}}};
    }

    std::unique_ptr<BackgroundProcess> start(const CliRun& run, bool nohup = false) {
        ++started_;
        return std::make_unique<BackgroundProcess>(machine_.spec(run), machine_.home() / ("out" + std::to_string(started_)),
                                                   machine_.home() / ("err" + std::to_string(started_)), nohup);
    }
    std::unique_ptr<BackgroundProcess> start(std::vector<std::string> extra = {}, bool nohup = false) {
        return start(serve_run(std::move(extra)), nohup);
    }

    // The published endpoint of the daemon with that pid.
    daemon_link::DaemonInfo published(pid_t pid) {
        std::optional<daemon_link::DaemonInfo> info;
        const bool seen = eventually(
            [&] {
                info = daemon_link::read_info(machine_.data_dir());
                return info && info->pid == static_cast<std::uint32_t>(pid) && info->port && info->token;
            },
            20s);
        if (!seen) {
            ADD_FAILURE() << "daemon " << pid << " did not publish; log:\n" << log_text();
            return {};
        }
        return *info;
    }

    static std::string auth(const daemon_link::DaemonInfo& info) { return "Authorization: Bearer " + info.token->reveal(); }

    RawReply call(const daemon_link::DaemonInfo& info, const std::string& method, const std::string& path,
                  const std::string& body = {}) {
        return raw_request(*info.port, request(method, path, {auth(info)}, body));
    }

    // A call that may find the daemon already gone.
    RawReply call_if_running(const daemon_link::DaemonInfo& info, const std::string& method, const std::string& path) {
        return raw_request(*info.port, request(method, path, {auth(info)}), /*must_connect=*/false);
    }

    // Ends with exit 0 and takes its discovery file with it.
    void expect_clean_stop(BackgroundProcess& daemon, std::chrono::milliseconds limit = 40s) {
        const auto status = daemon.wait_for(limit);
        ASSERT_TRUE(status.has_value()) << "daemon still runs; log:\n" << log_text();
        EXPECT_EQ(*status, 0) << log_text();
        EXPECT_FALSE(fs::exists(info_file()));
    }

    [[nodiscard]] fs::path info_file() const { return machine_.data_dir() / "daemon.json"; }
    [[nodiscard]] std::string log_text() const { return read_text(machine_.data_dir() / "logs" / "daemon.log"); }

    CliMachine machine_;
    std::int64_t company_ = 0;
    int started_ = 0;
};

}  // namespace fakton::test
