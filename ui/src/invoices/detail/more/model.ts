// What the detail screen's payment pieces and other actions read of an invoice, and the pure
// rules behind them: the amount due, the QR box's presence, the white-list badge and panel.

import { roundMoney } from "../../../shared/money";
import type { AccountState } from "../../list/payments/whitelist";
import type { BankAccountSnapshot, PartySnapshot } from "../types";

export type DetailInvoice = {
  id: number;
  invoice_number: string | null;
  direction: string;
  invoice_type: string;
  ksef_status?: string;
  issue_date: string;
  sale_date?: string | null;
  due_date?: string | null;
  currency_code: string;
  payment_method?: string | null;
  payment_description?: string | null;
  is_paid?: boolean;
  internal_is_paid?: boolean;
  is_split_payment?: boolean;
  use_iban?: boolean;
  is_cash_accounting?: boolean;
  is_self_billing?: boolean;
  is_reverse_charge?: boolean;
  margin_procedure_type?: string | null;
  issue_place?: string | null;
  notes?: string | null;
  contractor_id?: number | null;
  exchange_rate_info?: unknown;
  vat_exchange_rate?: number | null;
  nbp_rate?: number | null;
  gross_total: number;
  amount_due?: number | null;
};

export type DetailLine = {
  name: string;
  unit?: string | null;
  quantity: number;
  unit_net_price: number;
  gross_amount: number;
  vat_rate: string;
  discount_percent?: number | null;
  pkwiu?: string | null;
  gtu_code?: string | null;
  cn_code?: string | null;
  description?: string | null;
  vat_exemption_reason_type?: string | null;
  vat_exemption_reason?: string | null;
  deposit_per_unit?: number | null;
  calc_mode?: string | null;
  // Set: the line is priced from this gross price.
  unit_gross_price?: number | null;
  is_before_correction?: boolean;
};

export type Party = PartySnapshot;
export type BankSnapshot = BankAccountSnapshot;

export type Subject = Party & {
  contractor_id?: number | null;
  rola?: number | null;
  rola_inna?: string | null;
  opis_roli?: string | null;
  udzial?: number | null;
  nr_klienta?: string | null;
};

export type Adjustment = { kind: string; reason: string; amount: number; origin?: string };

export type DetailData = {
  invoice: DetailInvoice;
  line_items: DetailLine[];
  contractor_snapshot: Party | null;
  contractor: (Partial<Party> & { email?: string | null; email_language?: string | null }) | null;
  bank_accounts: BankSnapshot[];
  payment_adjustments: Adjustment[];
  attachments: { id: number; original_name: string }[];
  additional_subjects: Subject[];
};

export type WhitelistState = { data: unknown; loadError: boolean };
export type InvoiceWhitelist = { availability: string; accounts: AccountState[] };

// ------------------------------------------------------------ amount due

export const amountDue = (invoice: Pick<DetailInvoice, "amount_due" | "gross_total">) => invoice.amount_due ?? invoice.gross_total;

export const showsSettlement = (details: Pick<DetailData, "invoice" | "payment_adjustments">) =>
  details.payment_adjustments.length > 0 || details.invoice.amount_due != null;

export const adjustmentSign = (kind: string) => (kind === "deduction" ? "\u2212" : "+");

export const dueLabel = (amount: number) => (amount < 0 ? "Do rozliczenia (nadpłata)" : "Do zapłaty");

// An amount as the copy buttons copy it: two decimals, a decimal comma, no grouping.
export const copiedAmount = (amount: number) => roundMoney(amount).toFixed(2).replace(".", ",");

// ------------------------------------------------------------ payment QR and white list

export const qrOffered = (invoice: Pick<DetailInvoice, "direction" | "is_paid" | "internal_is_paid" | "currency_code">) =>
  invoice.direction === "received" && !invoice.is_paid && !invoice.internal_is_paid && invoice.currency_code === "PLN";

export const digitsOnly = (text: string) => text.replace(/\s+/g, "");

function listed(whitelist: WhitelistState, nrb: string): AccountState | undefined {
  const data = whitelist.data as InvoiceWhitelist | undefined;
  if (!data || data.availability !== "available") return undefined;
  return (data.accounts ?? []).find((account) => account.nrb === nrb);
}

// Why the QR picture is held back, or null.
export function qrWarning(whitelist: WhitelistState, nrb: string): "not_listed" | "load_error" | null {
  if (listed(whitelist, nrb)?.state === "not_listed") return "not_listed";
  if (whitelist.loadError) return "load_error";
  return null;
}

export const shownAnywayKey = (invoiceId: number, nrb: string, reason: string) => `${invoiceId}:${nrb}:${reason}`;

export type BadgeView =
  | { kind: "none" }
  | { kind: "load_error" }
  | { kind: "checking" }
  | { kind: "unchecked" }
  | { kind: "state"; account: AccountState };

export function badgeView(nrb: string | null | undefined, whitelist: WhitelistState, checking: boolean): BadgeView {
  if (!nrb) return { kind: "none" };
  if (whitelist.loadError) return { kind: "load_error" };
  const account = listed(whitelist, nrb);
  if (!account || account.state === "not_applicable") return { kind: "none" };
  if (checking) return { kind: "checking" };
  if (account.state === "unchecked") return { kind: "unchecked" };
  return { kind: "state", account };
}

// ------------------------------------------------------------ e-mail

export const emailLanguageLabel = (language: string | null | undefined) =>
  language === "en" ? "English" : language === "de" ? "Deutsch" : "Polski";

export const emailOffered = (smtp: unknown, contractor: DetailData["contractor"]) =>
  (smtp as { enabled?: boolean } | undefined)?.enabled === true && !!contractor?.email;

export const ATTACHMENT_EXTENSIONS = ["pdf", "png", "jpg", "jpeg", "webp", "gif", "bmp", "tiff"];
