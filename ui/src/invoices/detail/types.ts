// What `get_invoice` returns, as far as the detail screen reads it.

import type { PostalAddress } from "../../shared/address";

export type InvoiceRecord = {
  id: number;
  invoice_number: string | null;
  direction: string;
  invoice_type: string;
  document_kind?: string | null;
  ksef_status: string;
  ksef_number?: string | null;
  ksef_reference_number?: string | null;
  verification_code?: string | null;
  upo_timestamp?: string | null;
  has_upo_xml?: boolean;
  qr_code_url?: string | null;
  ksef_send_error?: string | null;
  issue_date: string;
  sale_date?: string | null;
  due_date?: string | null;
  payment_method?: string | null;
  payment_date?: string | null;
  payment_description?: string | null;
  is_paid?: boolean;
  internal_is_paid?: boolean;
  is_split_payment?: boolean;
  use_iban?: boolean;
  client_number?: string | null;
  order_number?: string | null;
  order_date?: string | null;
  system_info?: string | null;
  additional_descriptions?: string | null;
  contractor_id?: number | null;
  currency_code: string;
  exchange_rate_info?: { rate: number; date: string; table_no?: string | null } | null;
  vat_exchange_rate?: number | null;
  nbp_rate?: number | null;
  nbp_rate_date?: string | null;
  nbp_rate_table_no?: string | null;
  parent_proforma_id?: number | null;
  correction_reason?: string | null;
  correction_type?: string | null;
  correction_period?: string | null;
  net_total: number;
  vat_total: number;
  gross_total: number;
  amount_due?: number | null;
  is_cash_accounting?: boolean;
  is_self_billing?: boolean;
  is_reverse_charge?: boolean;
  margin_procedure_type?: string | null;
  issue_place?: string | null;
  notes?: string | null;
  created_at?: string | null;
  updated_at?: string | null;
};

export type LineItem = {
  id: number;
  line_number: number;
  name: string;
  unit?: string | null;
  quantity: number;
  unit_net_price: number;
  discount_percent?: number | null;
  net_amount: number;
  vat_rate: string;
  vat_amount: number;
  gross_amount: number;
  pkwiu?: string | null;
  gtu_code?: string | null;
  cn_code?: string | null;
  description?: string | null;
  vat_exemption_reason_type?: string | null;
  vat_exemption_reason?: string | null;
  deposit_per_unit?: number | null;
  calc_mode?: string | null;
  is_before_correction?: boolean;
};

export type PartySnapshot = {
  name: string;
  short_name?: string | null;
  nip?: string | null;
  tax_id_type?: string | null;
  tax_id_value?: string | null;
  is_jst?: boolean;
  is_gv?: boolean;
} & PostalAddress;

export type BankAccountSnapshot = {
  kind?: string | null;
  account_name?: string | null;
  account_number?: string | null;
  iban?: string | null;
  swift?: string | null;
  bank_name?: string | null;
  opis_rachunku?: string | null;
  currency_code?: string | null;
  identifier?: string | null;
};

export type AdditionalSubject = PartySnapshot & { rola?: number | null; rola_inna?: string | null; opis_roli?: string | null };

export type InvoiceDetails = {
  invoice: InvoiceRecord;
  line_items: LineItem[];
  vat_summary: { vat_rate: string; net_amount: number; vat_amount: number; gross_amount: number }[];
  contractor_snapshot: PartySnapshot | null;
  contractor: { email?: string | null; email_language?: string | null; short_name?: string | null } | null;
  bank_accounts: BankAccountSnapshot[];
  payment_adjustments: { kind: string; reason: string; amount: number; origin?: string }[];
  xml_content: string | null;
  attachments: { id: number; original_name: string }[];
  additional_subjects: AdditionalSubject[];
  advance_links: { advance_invoice_id: number; advance_invoice_number: string; advance_gross_total: number }[];
  settlement_links: { settlement_invoice_id: number; settlement_invoice_number?: string | null }[];
  correction_links: {
    original_invoice_id?: number | null;
    original_invoice_number: string;
    original_issue_date?: string | null;
    original_ksef_number?: string | null;
  }[];
};
