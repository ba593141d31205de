/*
 * Paces requests with sliding windows: reserve keeps the times of the last hour's requests for a
 * key and group, and holds a new one back while any published window is full. The check and the
 * record happen under one lock, so two threads cannot take the same slot. A caller told to wait
 * holds no place and must ask again afterwards.
 */
#include "ksef/rate_pace.hpp"

#include <algorithm>
#include <array>

namespace fakton::ksef {

std::optional<RateLimits> published_limits(RateGroup group) {
    switch (group) {
        case RateGroup::OnlineSession: return RateLimits{10, 30, 120};
        case RateGroup::InvoiceSend: return RateLimits{10, 30, 180};
        case RateGroup::InvoiceStatus: return RateLimits{30, 120, 1200};
        case RateGroup::SessionList: return RateLimits{5, 10, 60};
        case RateGroup::SessionMisc: return RateLimits{10, 120, 1200};
        case RateGroup::SessionInvoiceList: return RateLimits{10, 20, 200};
        case RateGroup::InvoiceExport: return RateLimits{8, 16, 20};
        case RateGroup::InvoiceExportStatus: return RateLimits{10, 60, 600};
        case RateGroup::InvoiceDownload: return RateLimits{8, 16, 64};
        case RateGroup::InvoiceMetadata: return RateLimits{8, 16, 20};
        case RateGroup::Other:
        case RateGroup::All: return std::nullopt;
    }
    return std::nullopt;
}

std::chrono::milliseconds RatePacer::reserve(const std::string& key, RateGroup group, Instant now) {
    const auto limits = published_limits(group);
    if (!limits) return std::chrono::milliseconds{0};
    std::lock_guard lock(mutex_);
    // Times stand in the order they were granted, oldest first; dropping from the front and
    // counting from the end both rely on that. The hour is the longest window, so older times no
    // longer matter.
    auto& sent = sent_[{key, group}];
    while (!sent.empty() && now - sent.front() >= std::chrono::hours(1)) sent.pop_front();
    const std::array<std::pair<std::uint32_t, std::chrono::steady_clock::duration>, 3> windows{{
        {limits->per_second, std::chrono::seconds(1)},
        {limits->per_minute, std::chrono::minutes(1)},
        {limits->per_hour, std::chrono::hours(1)},
    }};
    std::chrono::steady_clock::duration wait{0};
    for (const auto& [allowed, span] : windows) {
        if (allowed == 0 || sent.size() < allowed) continue;
        // The window is full while its allowed-th newest request is younger than the window.
        const Instant frees = *(sent.end() - static_cast<std::ptrdiff_t>(allowed)) + span;
        // With 10 allowed per second and the tenth newest sent 400 ms ago, the wait is 600 ms. The
        // longest wait wins, since every window must have room.
        if (frees > now) wait = std::max(wait, frees - now);
    }
    // Rounded up, because a remainder under a millisecond cut to zero would read as permission.
    if (wait > std::chrono::steady_clock::duration{0})
        return std::chrono::ceil<std::chrono::milliseconds>(wait);
    sent.push_back(now);
    return std::chrono::milliseconds{0};
}

void RatePacer::clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

}  // namespace fakton::ksef
