#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace fakton::util {

// Why work in progress stopped at the process's end (the daemon's stop).
inline constexpr std::string_view work_ended_text =
    "Przerwano, bo program kończy pracę; dokończy to jego następne uruchomienie.";

// Operations whose failure is one user-facing sentence.
template <class T>
using Result = std::expected<T, std::string>;

// A failure with a machine code, as some window commands return it.
struct AppError {
    std::string code;
    std::string message;

    AppError() = default;
    AppError(std::string code_, std::string message_)
        : code(std::move(code_)), message(std::move(message_)) {}
    // Any plain sentence becomes an "UNKNOWN" error carrying it unchanged.
    AppError(std::string message_) : code("UNKNOWN"), message(std::move(message_)) {}  // NOLINT
    AppError(const char* message_) : AppError(std::string(message_)) {}                // NOLINT

    static AppError make(std::string code_, std::string message_) {
        return AppError(std::move(code_), std::move(message_));
    }

    // {"code": …, "message": …}, in that order.
    [[nodiscard]] std::string to_json_text() const;
    bool operator==(const AppError&) const = default;
};

// Operations whose callers tell some of their failures apart by code.
template <class T>
using CodedResult = std::expected<T, AppError>;

namespace error_codes {
inline constexpr const char* unknown = "UNKNOWN";
inline constexpr const char* whitelist_unavailable = "WHITELIST_UNAVAILABLE";
inline constexpr const char* no_bank_account = "NO_BANK_ACCOUNT";
inline constexpr const char* not_eligible = "NOT_ELIGIBLE";
inline constexpr const char* update_not_installable = "UPDATE_NOT_INSTALLABLE";
inline constexpr const char* update_not_available = "UPDATE_NOT_AVAILABLE";
// Another process works on the company's KSeF: nothing was sent, trying later is the remedy.
inline constexpr const char* ksef_busy = "KSEF_BUSY";
}  // namespace error_codes

}  // namespace fakton::util
