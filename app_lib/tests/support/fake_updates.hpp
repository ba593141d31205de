#pragma once

// The update service on 127.0.0.1 over HTTPS (the test authority of the fake KSeF): each path
// answers what the test set for it, and every request is remembered with its headers.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace httplib {
class SSLServer;
}

namespace fakton::test {

class FakeUpdates {
public:
    struct Seen {
        std::string path;  // with its query
        std::map<std::string, std::string> headers;
    };

    FakeUpdates();
    ~FakeUpdates();
    FakeUpdates(const FakeUpdates&) = delete;
    FakeUpdates& operator=(const FakeUpdates&) = delete;

    // "https://127.0.0.1:<port>"
    [[nodiscard]] std::string base() const;
    [[nodiscard]] std::string ca_bundle() const { return (dir_ / "ca.pem").string(); }
    // Answers GET `path` (without query) with `status` and `body`; unset paths answer 404.
    void serve(const std::string& path, int status, std::string body);
    // Answers GET `path` with `status` and the header "Location: `location`".
    void redirect(const std::string& path, std::string location, int status = 302);
    [[nodiscard]] std::vector<Seen> seen() const;

private:
    struct Reply {
        int status = 200;
        std::string body;
        std::string location;
    };
    TempDir dir_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<Seen> seen_;
};

}  // namespace fakton::test
