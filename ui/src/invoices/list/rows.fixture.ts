// A list row for tests: an issued, read, unpaid draft of March 2026 in PLN.

import type { InvoiceRow } from "./listModel";

export function row(id: number, over: Partial<InvoiceRow> = {}): InvoiceRow {
  return {
    id,
    invoice_number: `FV/${id}/2026`,
    direction: "issued",
    ksef_status: "draft",
    invoice_type: "VAT",
    document_kind: "invoice",
    proforma_status: null,
    issue_date: "2026-03-05",
    month_assignment_date: "2026-03-05",
    contractor_name: "Klient",
    net_total: 100,
    gross_total: 123,
    currency_code: "PLN",
    nbp_rate: null,
    is_read: true,
    is_paid: false,
    internal_is_paid: false,
    has_number_clash: false,
    ksef_send_error: null,
    has_whitelist_alert: false,
    has_attachment: false,
    ksef_number: null,
    ...over,
  };
}
