#pragma once

// The values of an archive checked before the restore writes anything: no text beyond what a
// field can hold (on each member's text, before it is parsed), every amount of an invoice
// within the range any amount must keep, every date of an invoice a real day, and the
// company's NIP a valid one. A backup of this program passes; one that breaks a check is
// refused whole with a sentence naming the field (and the invoice), so no invoice is ever
// stored with a value other than the archive's.

#include <cstddef>
#include <string_view>

#include "backup/text_sizes.hpp"
#include "util/error.hpp"

namespace fakton::backup {

struct InvoiceExport;
struct RestoreData;

// One invoice's amounts and dates: "Nieprawidłowe dane faktur: faktura '{number}': {fault}".
util::Result<void> check_invoice_values(const InvoiceExport& invoice);

// The company's NIP, then the first fault the invoices' reading found.
util::Result<void> check_restored_values(const RestoreData& data);

}  // namespace fakton::backup
