#pragma once

// The bounds the FA(3) document puts on what an issued invoice holds: how many lines, third
// parties, accounts, linked invoices and payment adjustments it may list, how long each text it
// states may be, how many digits its prices and sums may have and which dates it may carry. An
// invoice past one of them has no valid document, so it is refused before it is saved (and again
// at finalisation, over what is stored) with a sentence naming the bound, not once its number is
// taken. What the writer handles validly itself (long notes go into several entries, free
// address lines were checked as typed, fraction digits are rounded) is not refused here.

#include <optional>

#include "db/models/invoice_payload.hpp"
#include "db/models/snapshots.hpp"
#include "util/error.hpp"

namespace fakton::commands::invoices {

// The most lines an invoice's document lists.
inline constexpr std::size_t kMaxInvoiceLines = 10'000;

// The first bound the request (with the buyer's snapshot it keeps) crosses, as its sentence.
// A received invoice is the supplier's document and a pro-forma has none: neither is bounded.
util::Result<void> within_document_bounds(const db::models::CreateInvoicePayload& request,
                                          const std::optional<db::models::ContractorSnapshot>& contractor);

}  // namespace fakton::commands::invoices
