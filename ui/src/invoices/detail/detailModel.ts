// The detail screen's rules that need no component: the flags that decide the action bar,
// the dates, the party address, the bank rows and the copied amount.

import { roundMoney } from "../../shared/money";
import { formatAccountNumber, formatDatePl, formatRate, formatTimestampPl } from "../../shared/texts";
import { canIssueCorrection, isEditableStatus, TEMPLATE_INVOICE_TYPES } from "../../shared/vocabulary";
import type { AdditionalSubject, BankAccountSnapshot, InvoiceRecord, LineItem, PartySnapshot } from "./types";

// ------------------------------------------------------------ flags and the action bar

export type DetailFlags = {
  editable: boolean;
  unpaid: boolean;
  sendable: boolean;
  retryable: boolean;
  reloadable: boolean;
};

export function detailFlags(invoice: Pick<InvoiceRecord, "ksef_status" | "direction" | "is_paid" | "internal_is_paid" | "ksef_number">): DetailFlags {
  const status = invoice.ksef_status;
  return {
    editable: isEditableStatus(status),
    unpaid: !invoice.is_paid && !invoice.internal_is_paid,
    sendable: (status === "draft" || status === "ready_to_send") && invoice.direction === "issued",
    retryable: status === "rejected" || status === "pending" || status === "sending",
    reloadable: !!invoice.ksef_number && (status === "accepted" || status === "synced"),
  };
}

export type ActionId =
  | "download"
  | "email"
  | "reload"
  | "generate-xml"
  | "finalize"
  | "send"
  | "unfinalize"
  | "send-now"
  | "payment-file"
  | "edit-delete"
  | "more"
  | "attach"
  | "retry";

// The bar's controls in their order; the e-mail button also needs the e-mail settings and the
// contractor's address, which the caller knows.
export function actionBar(invoice: Pick<InvoiceRecord, "ksef_status" | "direction" | "ksef_number">, emailReady: boolean): ActionId[] {
  const flags = detailFlags({ ...invoice, is_paid: false, internal_is_paid: false });
  const status = invoice.ksef_status;
  const issued = invoice.direction === "issued";
  const shown: [ActionId, boolean][] = [
    ["download", true],
    ["email", emailReady],
    ["reload", flags.reloadable],
    ["generate-xml", status === "draft" || status === "rejected"],
    ["finalize", status === "draft" && issued],
    ["send", status === "draft" && issued],
    ["unfinalize", status === "ready_to_send"],
    ["send-now", status === "ready_to_send" && issued],
    ["payment-file", invoice.direction === "received"],
    ["edit-delete", flags.editable],
    ["more", true],
    ["attach", true],
    ["retry", flags.retryable],
  ];
  return shown.filter(([, on]) => on).map(([id]) => id);
}

export type MoreEntry = "recurring" | "correction" | "copy" | "template";

export function moreMenu(invoice: Pick<InvoiceRecord, "direction" | "invoice_type" | "ksef_status">): MoreEntry[] {
  const templateType = (TEMPLATE_INVOICE_TYPES as string[]).includes(invoice.invoice_type);
  const entries: [MoreEntry, boolean][] = [
    ["recurring", invoice.direction === "issued" && templateType],
    ["correction", canIssueCorrection(invoice)],
    ["copy", true],
    ["template", templateType],
  ];
  return entries.filter(([, on]) => on).map(([id]) => id);
}

// ------------------------------------------------------------ dates and amounts

export function showDate(text: string | null | undefined): string {
  if (!text) return "";
  if (!/^(\d{4})-(\d{2})-(\d{2})$/.test(text)) console.warn(`Nieoczekiwany format daty: "${text}"`);
  return formatDatePl(text);
}

// A stored or KSeF time stamp, in local time.
export function showDateTime(text: string | null | undefined): string {
  return formatTimestampPl(text);
}

// An amount as it is copied: two decimals, a decimal comma, no thousands separator.
export function copiedAmount(amount: number): string {
  return roundMoney(amount).toFixed(2).replace(".", ",");
}

export function localToday(now = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

// ------------------------------------------------------------ parties

const TAX_ID_PREFIXES: Record<string, string> = { VAT_EU: "VAT UE: ", PESEL: "PESEL: ", NIP: "NIP: ", OTHER: "Inny: " };

export type TaxIdView = { prefix: string; value: string; copyLabel: string; copied: string };

export function taxIdView(party: Pick<PartySnapshot, "tax_id_type" | "tax_id_value">): TaxIdView | null {
  const value = party.tax_id_value ?? "";
  const type = party.tax_id_type ?? "";
  if (value === "" || type === "NONE") return null;
  const prefix = TAX_ID_PREFIXES[type] ?? `${type}: `;
  if (type === "NIP") return { prefix, value, copyLabel: "Kopiuj NIP", copied: value.replace(/[\s-]/g, "") };
  return { prefix, value, copyLabel: "Kopiuj identyfikator podatkowy", copied: value };
}

// The address lines of a party; a foreign address with a first line is shown as written.
export function addressLines(party: PartySnapshot): string[] {
  const country = (party.country_code ?? "").trim().toUpperCase();
  const line1 = (party.address_line1 ?? "").trim();
  if (country !== "" && country !== "PL" && line1 !== "") {
    const lines = [party.address_line1!];
    if (party.address_line2) lines.push(party.address_line2);
    lines.push(country);
    return lines;
  }
  if (!party.street && !party.building_number) return [];
  let first = `${party.street || party.city || ""} ${party.building_number ?? ""}`;
  if (party.apartment_number) first += `/${party.apartment_number}`;
  const lines = [first.trim(), `${party.postal_code ?? ""} ${party.city ?? ""}`.trim()];
  if (country !== "" && country !== "PL") lines.push(country);
  return lines;
}

export const SUBJECT_ROLES: Record<number, string> = {
  1: "Faktor",
  2: "Odbiorca (jednostka wewnętrzna nabywcy)",
  3: "Podmiot pierwotny",
  4: "Dodatkowy nabywca",
  5: "Wystawca faktury (w imieniu podatnika)",
  6: "Dokonujący płatności",
  7: "JST — wystawca",
  8: "JST — odbiorca",
  9: "Członek grupy VAT — wystawca",
  10: "Członek grupy VAT — odbiorca",
  11: "Pracownik",
};

export function subjectRoleText(subject: Pick<AdditionalSubject, "rola">): string {
  const role = subject.rola ?? 0;
  return `${role}. ${SUBJECT_ROLES[role] ?? `Rola ${role}`}`;
}

// ------------------------------------------------------------ bank accounts

export type BankRow = {
  term: string;
  value: string;
  copy?: { label: string; text: string };
  inKsef?: boolean;
  // The NRB of the number or IBAN form, for the white-list badge.
  nrb?: string | null;
  form?: "number" | "iban";
};

// The 26 digits of a Polish account, or none.
export function toNrb(text: string | null | undefined): string | null {
  if (!text) return null;
  let cleaned = text.replace(/\s+/g, "").toUpperCase();
  if (cleaned.startsWith("PL")) cleaned = cleaned.slice(2);
  return /^\d{26}$/.test(cleaned) ? cleaned : null;
}

const shows = (account: BankAccountSnapshot) =>
  account.kind === "other" ? !!(account.account_name || account.identifier) : !!(account.account_number || account.iban);

export function bankRows(accounts: BankAccountSnapshot[], useIban: boolean): BankRow[][] {
  const shown = accounts.filter(shows);
  if (shown.length < accounts.length) console.warn(`Pominięto ${accounts.length - shown.length} rachunków bez danych do pokazania`);
  const numbered = shown.length > 1;
  return shown.map((account, index) => {
    const n = index + 1;
    if (account.kind === "other") {
      const rows: BankRow[] = [{ term: account.account_name || "Inna metoda płatności", value: account.identifier || "—" }];
      if (account.opis_rachunku) rows.push({ term: "Opis", value: account.opis_rachunku });
      return rows;
    }
    const termOf = (term: string) => (numbered ? `Rachunek ${n} — ${term}` : term);
    const labelOf = (label: string) => (numbered ? `${label} (rachunek ${n})` : label);
    const both = !!account.account_number && !!account.iban;
    const rows: BankRow[] = [];
    if (account.account_number)
      rows.push({
        term: termOf("Numer konta"),
        value: formatAccountNumber(account.account_number),
        copy: { label: labelOf("Kopiuj numer konta"), text: account.account_number.replace(/\s+/g, "") },
        inKsef: both && !useIban,
        nrb: toNrb(account.account_number),
        form: "number",
      });
    if (account.iban)
      rows.push({
        term: termOf("IBAN"),
        value: formatAccountNumber(account.iban),
        copy: { label: labelOf("Kopiuj IBAN"), text: account.iban.replace(/\s+/g, "") },
        inKsef: both && useIban,
        nrb: toNrb(account.iban),
        form: "iban",
      });
    if (account.bank_name) rows.push({ term: termOf("Bank"), value: account.bank_name });
    if (account.swift) rows.push({ term: termOf("SWIFT/BIC"), value: account.swift });
    if (account.opis_rachunku) rows.push({ term: termOf("Opis rachunku"), value: account.opis_rachunku });
    return rows;
  });
}

// Which form of one account carries the white-list badge on a received invoice.
export function badgeForm(rows: BankRow[], listed: string[], loadFailed: boolean): "number" | "iban" | null {
  const number = rows.find((row) => row.form === "number")?.nrb ?? null;
  const iban = rows.find((row) => row.form === "iban")?.nrb ?? null;
  if (number && (loadFailed || listed.includes(number))) return "number";
  if (iban && (loadFailed || listed.includes(iban))) return "iban";
  return null;
}

// ------------------------------------------------------------ other sections

export function additionalDescriptions(text: string | null | undefined): { key: string; value: string }[] {
  if (!text) return [];
  try {
    const parsed = JSON.parse(text) as unknown;
    if (!Array.isArray(parsed)) return [];
    return parsed
      .filter((entry): entry is { key: unknown; value: unknown } => typeof entry === "object" && entry !== null)
      .map((entry) => ({ key: String(entry.key ?? ""), value: String(entry.value ?? "") }));
  } catch {
    return [];
  }
}

export const CORRECTION_TYPE_LABELS: Record<string, string> = {
  "1": "Korekta w dacie pierwotnej",
  "2": "Korekta w dacie wystawienia korekty",
  "3": "Korekta w innej dacie",
};

export const EXEMPTION_LABELS: Record<string, string> = { statute: "Ustawa o VAT", directive: "Dyrektywa UE", other: "Inne" };

export function exemptionText(line: Pick<LineItem, "vat_rate" | "vat_exemption_reason" | "vat_exemption_reason_type">): string | null {
  if (line.vat_rate !== "zw" || !line.vat_exemption_reason) return null;
  const type = line.vat_exemption_reason_type || "statute";
  return `Podstawa zwolnienia: ${EXEMPTION_LABELS[type] ?? type} - ${line.vat_exemption_reason}`;
}

// The deposit of a line in whole grosze.
export function depositGrosze(line: Pick<LineItem, "deposit_per_unit" | "quantity">): number {
  return Math.round((line.deposit_per_unit ?? 0) * 100 * line.quantity);
}

export function nbpRateLine(invoice: Pick<InvoiceRecord, "currency_code" | "nbp_rate" | "nbp_rate_date" | "nbp_rate_table_no">): string {
  let text = `~1 ${invoice.currency_code} = ${formatRate(invoice.nbp_rate ?? 0)} PLN`;
  if (invoice.nbp_rate_date)
    text += ` (kurs średni NBP z dnia ${formatDatePl(invoice.nbp_rate_date)}${invoice.nbp_rate_table_no ? `, tabela ${invoice.nbp_rate_table_no}` : ""})`;
  return text;
}

export const MARGIN_LABELS: Record<string, string> = {
  TRAVEL: "Usługi turystyki (art. 119 ust. 1)",
  USED_GOODS: "Towary używane (art. 120)",
  ART: "Dzieła sztuki (art. 120)",
  COLLECTIBLES: "Przedmioty kolekcjonerskie i antyki (art. 120)",
};
