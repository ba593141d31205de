#include "ksef/session_invoices.hpp"

#include <string>

#include "ksef/client.hpp"

namespace fakton::ksef {
namespace {

// KSeF's largest page; an online session holding more than this many pages is not ours.
constexpr std::string_view kPageSize = "1000";
constexpr int kMaxPages = 100;

std::string invoices_path(std::string_view session_reference) {
    return "/sessions/" + path_segment(session_reference) + "/invoices";
}

}  // namespace

KsefResult<InvoiceStatusResponse> session_invoice_status(KsefClient& client, std::string_view access_token,
                                                         std::string_view session_reference,
                                                         std::string_view invoice_reference) {
    return client.get_page<InvoiceStatusResponse>(
        invoices_path(session_reference) + "/" + path_segment(invoice_reference), access_token);
}

KsefResult<std::optional<InvoiceStatusResponse>> find_session_invoice(KsefClient& client,
                                                                      std::string_view access_token,
                                                                      std::string_view session_reference,
                                                                      std::string_view invoice_hash) {
    const std::string path = invoices_path(session_reference) + "?pageSize=" + std::string(kPageSize);
    std::optional<std::string> continuation;
    for (int page_number = 0; page_number < kMaxPages; ++page_number) {
        auto page = client.get_page<SessionInvoicesResponse>(path, access_token, continuation);
        if (!page) return std::unexpected(std::move(page.error()));
        for (auto& invoice : page->invoices)
            if (invoice.invoice_hash && *invoice.invoice_hash == invoice_hash) return std::move(invoice);
        continuation = std::move(page->continuation_token);
        if (!continuation || continuation->empty()) return std::nullopt;
    }
    return std::unexpected(KsefError::other("Lista faktur sesji " + std::string(session_reference) +
                                            " ma więcej niż " + std::to_string(kMaxPages) + " stron"));
}

}  // namespace fakton::ksef
