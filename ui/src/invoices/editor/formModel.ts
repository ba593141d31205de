// The editor's form values and the values each way of opening it starts from: a blank
// document, a stored invoice, an invoice template and a draft payload.

import { EDITOR_INVOICE_TYPES, normalizeTaxIdType } from "../../shared/vocabulary";
import { paddedDecimal } from "../../shared/decimalText";
import { roundMoney } from "../../shared/money";
import { RATE_DECIMALS } from "../../shared/texts";
import { grossTextOf } from "./amounts";
import { isExemptionBasisType } from "./vatRates";

export type Direction = "issued" | "received";

// Number fields hold the text typed; the schema reads them as numbers.
export type LineValues = {
  key: string;
  name: string;
  unit: string;
  quantity: string;
  unit_net_price: string;
  vat_rate: string;
  discount_percent: string;
  pkwiu: string;
  gtu_code: string;
  cn_code: string;
  description: string;
  vat_exemption_reason_type: string;
  vat_exemption_reason: string;
  deposit_per_unit: string;
  calc_mode: "od_stu" | "w_stu";
  // The gross price per unit the line is priced from, as the text typed or stored: a line given
  // a gross price (through the command line, an agent, an import) is stored so, its gross the
  // quantity times that price. A before-correction line is that stored line, so it keeps it; a
  // line keeps it until it is switched to net prices. Null: priced from the net price.
  unit_gross_price: string | null;
  is_before_correction: boolean;
  // A deduction line made from an advance invoice (never sent).
  advance_invoice_id?: number;
};

export type SubjectValues = {
  contractor_id: string;
  name: string;
  short_name: string;
  tax_id_type: string;
  tax_id_value: string;
  country_code: string;
  street: string;
  building_number: string;
  apartment_number: string;
  postal_code: string;
  city: string;
  free_address: boolean;
  address_line1: string;
  address_line2: string;
  rola: string;
  rola_inna: string;
  opis_roli: string;
  udzial: string;
  nr_klienta: string;
};

export type AccountRow = { bank_account_id: string; opis_rachunku: string };
export type AdjustmentValues = { kind: "charge" | "deduction"; amount: string; reason: string };

export type InvoiceFormValues = {
  direction: Direction;
  invoice_type: string;
  invoice_number: string;
  issue_date: string;
  sale_date: string;
  due_date: string;
  contractor_id: string;
  contractor_name: string;
  contractor_short_name: string;
  contractor_nip: string;
  contractor_tax_id_type: string;
  contractor_tax_id_value: string;
  contractor_street: string;
  contractor_building_number: string;
  contractor_apartment_number: string;
  contractor_postal_code: string;
  contractor_city: string;
  contractor_country_code: string;
  contractor_is_jst: boolean;
  contractor_is_gv: boolean;
  contractor_free_address: boolean;
  contractor_address_line1: string;
  contractor_address_line2: string;
  save_contractor: boolean;
  currency_code: string;
  exchange_rate: string;
  exchange_rate_date: string;
  exchange_rate_table_no: string;
  vat_exchange_rate: string;
  payment_method: string;
  payment_description: string;
  bank_accounts: AccountRow[];
  is_paid: boolean;
  payment_date: string;
  is_split_payment: boolean;
  is_cash_accounting: boolean;
  is_self_billing: boolean;
  is_reverse_charge: boolean;
  margin_procedure_type: string;
  issue_place: string;
  use_iban: boolean;
  notes: string;
  correction_reason: string;
  correction_type: string;
  correction_period: string;
  original_invoice_ids: number[];
  corrected_invoice_number: string;
  corrected_invoice_issue_date: string;
  corrected_invoice_ksef_number: string;
  line_items: LineValues[];
  additional_subjects: SubjectValues[];
  payment_adjustments: AdjustmentValues[];
};

// What a form start brings besides the values: gross texts by line key, lines whose extra
// fields start open, and what the save carries through unchanged.
export type FormStart = {
  values: InvoiceFormValues;
  grossTexts: Record<string, string>;
  openExtras: string[];
  carried: Carried;
  warnings: string[];
  // For a correction handed in ready-made: which finalised corrections its before-state includes.
  correctionNotes: string[];
};

export type CorrectedRef = { invoice_number: string; issue_date: string; ksef_number: string | null };

export type Carried = {
  period_start: string | null;
  period_end: string | null;
  derived_from_invoice_id: number | null;
  template_id: number | null;
  extra_corrected_refs: CorrectedRef[];
  advance_invoice_ids: number[];
};

export const CORRECTION_TYPES = ["VAT_CORRECTING", "ADVANCE_CORRECTING", "SETTLEMENT_CORRECTING"];
export const isCorrectionType = (type: string) => CORRECTION_TYPES.includes(type);
export const HAND_ISSUED_TYPES: readonly string[] = EDITOR_INVOICE_TYPES;
export const canIssueByHand = (type: string) => HAND_ISSUED_TYPES.includes(type);
export const isMargin = (values: Pick<InvoiceFormValues, "invoice_type" | "margin_procedure_type">) =>
  values.invoice_type === "MARGIN" || values.margin_procedure_type !== "";

let keys = 0;
export const newLineKey = () => `line-${++keys}`;

export function localDate(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export function blankLine(): LineValues {
  return {
    key: newLineKey(),
    name: "",
    unit: "szt.",
    quantity: "1",
    unit_net_price: "0",
    vat_rate: "23",
    discount_percent: "",
    pkwiu: "",
    gtu_code: "",
    cn_code: "",
    description: "",
    vat_exemption_reason_type: "statute",
    vat_exemption_reason: "",
    deposit_per_unit: "",
    calc_mode: "od_stu",
    unit_gross_price: null,
    is_before_correction: false,
  };
}

export function blankSubject(): SubjectValues {
  return {
    contractor_id: "",
    name: "",
    short_name: "",
    tax_id_type: "NIP",
    tax_id_value: "",
    country_code: "PL",
    street: "",
    building_number: "",
    apartment_number: "",
    postal_code: "",
    city: "",
    free_address: false,
    address_line1: "",
    address_line2: "",
    rola: "1",
    rola_inna: "",
    opis_roli: "",
    udzial: "",
    nr_klienta: "",
  };
}

// ------------------------------------------------------------ live bank accounts

export type LiveAccount = {
  id: number;
  kind?: string | null;
  account_name?: string | null;
  account_number?: string | null;
  iban?: string | null;
  currency_code?: string | null;
  is_default?: boolean | null;
  identifier?: string | null;
  description?: string | null;
  send_opis_rachunku?: boolean | null;
};

export type AccountSnapshot = {
  bank_account_id?: number | null;
  kind?: string | null;
  account_name?: string | null;
  account_number?: string | null;
  iban?: string | null;
  identifier?: string | null;
  opis_rachunku?: string | null;
};

export function defaultAccountId(accounts: readonly LiveAccount[], currency: string): string {
  const wanted = currency === "" ? "PLN" : currency;
  const found = accounts.find((account) => account.is_default && (account.currency_code ?? "PLN") === wanted);
  return found ? String(found.id) : "";
}

const filled = (text: string | null | undefined) => (text ?? "").trim() !== "";
const squeeze = (text: string | null | undefined) => (text ?? "").replace(/\s+/g, "").toUpperCase();

// A stored account matched to a live one: a position "other" by its identifier, a bank
// account by its IBAN, else by its number.
export function matchAccount(snapshot: AccountSnapshot, accounts: readonly LiveAccount[]): LiveAccount | undefined {
  if (snapshot.kind === "other") {
    if (!filled(snapshot.identifier)) return undefined;
    return accounts.find((account) => account.kind === "other" && (account.identifier ?? "").trim() === snapshot.identifier!.trim());
  }
  const banks = accounts.filter((account) => account.kind !== "other");
  if (filled(snapshot.iban)) {
    const byIban = banks.find((account) => filled(account.iban) && squeeze(account.iban) === squeeze(snapshot.iban));
    if (byIban) return byIban;
  }
  if (filled(snapshot.account_number))
    return banks.find(
      (account) => filled(account.account_number) && squeeze(account.account_number) === squeeze(snapshot.account_number),
    );
  return undefined;
}

const hasMatchKey = (snapshot: AccountSnapshot) =>
  filled(snapshot.identifier) || filled(snapshot.iban) || filled(snapshot.account_number);

// Rows from stored or draft accounts, and how many named an account that is gone.
export function accountRows(
  snapshots: readonly AccountSnapshot[],
  accounts: readonly LiveAccount[],
  accountsLoaded: boolean,
): { rows: AccountRow[]; missing: number } {
  let missing = 0;
  const rows = snapshots.map((snapshot) => {
    const opis = snapshot.opis_rachunku ?? "";
    if (snapshot.bank_account_id != null && accounts.some((account) => account.id === snapshot.bank_account_id))
      return { bank_account_id: String(snapshot.bank_account_id), opis_rachunku: opis };
    const match = matchAccount(snapshot, accounts);
    if (match) return { bank_account_id: String(match.id), opis_rachunku: opis };
    if (hasMatchKey(snapshot)) {
      if (accountsLoaded) missing += 1;
      console.warn("Konto z faktury nie pasuje do żadnego konta firmy", snapshot);
    }
    return { bank_account_id: "", opis_rachunku: opis };
  });
  return { rows, missing };
}

export const missingAccountsWarning = (n: number) =>
  `Konta bankowe z oryginalnej faktury nie istnieją już w bazie (${n}). Wybierz nowe lub pozostaw puste.`;

// ------------------------------------------------------------ blank document

// The buyer of a blank document, and what choosing no contractor leaves.
export const BLANK_BUYER = {
  contractor_id: "",
  contractor_name: "",
  contractor_short_name: "",
  contractor_nip: "",
  contractor_tax_id_type: "NIP",
  contractor_tax_id_value: "",
  contractor_street: "",
  contractor_building_number: "",
  contractor_apartment_number: "",
  contractor_postal_code: "",
  contractor_city: "",
  contractor_country_code: "PL",
  contractor_free_address: false,
  contractor_address_line1: "",
  contractor_address_line2: "",
  save_contractor: false,
} satisfies Partial<InvoiceFormValues>;

export function blankValues(today: string, accounts: readonly LiveAccount[], proposedNumber = ""): InvoiceFormValues {
  return {
    direction: "issued",
    invoice_type: "VAT",
    invoice_number: proposedNumber,
    issue_date: today,
    sale_date: today,
    due_date: "",
    ...BLANK_BUYER,
    contractor_is_jst: false,
    contractor_is_gv: false,
    currency_code: "PLN",
    exchange_rate: "",
    exchange_rate_date: "",
    exchange_rate_table_no: "",
    vat_exchange_rate: "",
    payment_method: "transfer",
    payment_description: "",
    bank_accounts: [{ bank_account_id: defaultAccountId(accounts, "PLN"), opis_rachunku: "" }],
    is_paid: false,
    payment_date: "",
    is_split_payment: false,
    is_cash_accounting: false,
    is_self_billing: false,
    is_reverse_charge: false,
    margin_procedure_type: "",
    issue_place: "",
    use_iban: false,
    notes: "",
    correction_reason: "",
    correction_type: "",
    correction_period: "",
    original_invoice_ids: [],
    corrected_invoice_number: "",
    corrected_invoice_issue_date: "",
    corrected_invoice_ksef_number: "",
    line_items: [blankLine()],
    additional_subjects: [],
    payment_adjustments: [],
  };
}

const noCarry = (): Carried => ({
  period_start: null,
  period_end: null,
  derived_from_invoice_id: null,
  template_id: null,
  extra_corrected_refs: [],
  advance_invoice_ids: [],
});

export function blankStart(today: string, accounts: readonly LiveAccount[], proposedNumber = ""): FormStart {
  return { values: blankValues(today, accounts, proposedNumber), grossTexts: {}, openExtras: [], carried: noCarry(), warnings: [], correctionNotes: [] };
}

// ------------------------------------------------------------ reading loaded records

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === "string" ? value : typeof value === "number" ? String(value) : "");
const numberText = (value: unknown): string =>
  typeof value === "number" && Number.isFinite(value) ? String(value) : typeof value === "string" ? value : "";
const flag = (value: unknown) => value === true;
// A stored exchange rate as its field holds it, with the decimals every rate is shown with.
export const rateText = (value: unknown): string => paddedDecimal(numberText(value), RATE_DECIMALS);
const country = (value: unknown) => text(value).trim().toUpperCase() || "PL";
const isRec = (value: unknown): value is Rec => typeof value === "object" && value !== null && !Array.isArray(value);
const ids = (value: unknown): number[] => (Array.isArray(value) ? value.filter((id): id is number => typeof id === "number") : []);

type LineMode = "edit" | "draft" | "template";

// A stored line as form values: the unit "szt." and the basis type "statute" when none; a line
// priced from gross in gross mode with its gross price.
export function storedLineValues(stored: Record<string, unknown>, before: boolean): LineValues {
  const basisType = stored.vat_exemption_reason_type;
  const grossPrice = stored.unit_gross_price;
  const fromGross = typeof grossPrice === "number" && Number.isFinite(grossPrice);
  return {
    key: newLineKey(),
    name: text(stored.name),
    unit: text(stored.unit) || "szt.",
    quantity: numberText(stored.quantity),
    unit_net_price: paddedDecimal(numberText(stored.unit_net_price), 2),
    vat_rate: text(stored.vat_rate),
    discount_percent: numberText(stored.discount_percent),
    pkwiu: text(stored.pkwiu),
    gtu_code: text(stored.gtu_code),
    cn_code: text(stored.cn_code),
    description: text(stored.description),
    vat_exemption_reason_type: isExemptionBasisType(basisType) ? basisType : "statute",
    vat_exemption_reason: text(stored.vat_exemption_reason),
    deposit_per_unit: paddedDecimal(numberText(stored.deposit_per_unit), 2),
    calc_mode: stored.calc_mode === "w_stu" || fromGross ? "w_stu" : "od_stu",
    unit_gross_price: fromGross ? paddedDecimal(String(grossPrice), 2) : null,
    is_before_correction: before,
  };
}

// The gross price a gross-mode line shows on opening: the price it is priced from, else its
// stored gross per unit, else the gross its net price gives per unit.
export function openingGrossText(line: LineValues, stored: Record<string, unknown>): string | undefined {
  if (line.calc_mode !== "w_stu") return undefined;
  if (line.unit_gross_price !== null) return line.unit_gross_price;
  const quantity = Number(stored.quantity);
  const gross = stored.gross_amount;
  if (quantity > 0 && typeof gross === "number" && Number.isFinite(gross)) return roundMoney(gross / quantity).toFixed(2);
  const text = grossTextOf(line);
  return text === "" ? undefined : text;
}

function lineFrom(stored: Rec, mode: LineMode): { line: LineValues; grossText?: string; open: boolean } {
  const line = storedLineValues(stored, mode !== "template" && flag(stored.is_before_correction));
  const grossText = openingGrossText(line, stored);
  const open = mode === "edit" && [line.pkwiu, line.gtu_code, line.cn_code, line.description, line.deposit_per_unit].some((v) => v !== "");
  return { line, grossText, open };
}

function linesFrom(stored: unknown, mode: LineMode, start: FormStart): LineValues[] {
  if (!Array.isArray(stored) || stored.length === 0) return [blankLine()];
  return stored.filter(isRec).map((entry) => {
    const { line, grossText, open } = lineFrom(entry, mode);
    if (grossText !== undefined) start.grossTexts[line.key] = grossText;
    if (open) start.openExtras.push(line.key);
    return line;
  });
}

export function subjectFrom(stored: Rec, draft: boolean): SubjectValues {
  const line1 = text(stored.address_line1);
  return {
    contractor_id: stored.contractor_id == null ? "" : text(stored.contractor_id),
    name: text(stored.name),
    short_name: text(stored.short_name),
    tax_id_type: text(stored.tax_id_type) || (draft ? "NIP" : ""),
    tax_id_value: text(stored.tax_id_value),
    country_code: draft ? country(stored.country_code) : text(stored.country_code).trim().toUpperCase(),
    street: text(stored.street),
    building_number: text(stored.building_number),
    apartment_number: text(stored.apartment_number),
    postal_code: text(stored.postal_code),
    city: text(stored.city),
    free_address: line1.trim() !== "",
    address_line1: line1,
    address_line2: text(stored.address_line2),
    rola: stored.rola == null ? "1" : text(stored.rola),
    rola_inna: text(stored.rola_inna),
    opis_roli: text(stored.opis_roli),
    udzial: text(stored.udzial),
    nr_klienta: text(stored.nr_klienta),
  };
}

const subjectsFrom = (stored: unknown, draft: boolean) =>
  Array.isArray(stored) ? stored.filter(isRec).map((entry) => subjectFrom(entry, draft)) : [];

const manualAdjustments = (stored: unknown): AdjustmentValues[] =>
  Array.isArray(stored)
    ? stored
        .filter(isRec)
        .filter((entry) => entry.origin === undefined || entry.origin === null || entry.origin === "manual")
        .map((entry) => ({
          kind: entry.kind === "deduction" ? "deduction" : "charge",
          amount: numberText(entry.amount),
          reason: text(entry.reason),
        }))
    : [];

function buyerFromSnapshot(snapshot: Rec | null): Partial<InvoiceFormValues> {
  const s = snapshot ?? {};
  const line1 = text(s.address_line1);
  return {
    contractor_name: text(s.name),
    contractor_short_name: text(s.short_name),
    contractor_nip: text(s.nip),
    contractor_tax_id_type: normalizeTaxIdType(text(s.tax_id_type) || "NIP"),
    contractor_tax_id_value: text(s.tax_id_value),
    contractor_street: text(s.street),
    contractor_building_number: text(s.building_number),
    contractor_apartment_number: text(s.apartment_number),
    contractor_postal_code: text(s.postal_code),
    contractor_city: text(s.city),
    contractor_country_code: country(s.country_code),
    contractor_is_jst: flag(s.is_jst),
    contractor_is_gv: flag(s.is_gv),
    contractor_free_address: line1.trim() !== "",
    contractor_address_line1: line1,
    contractor_address_line2: text(s.address_line2),
  };
}

function rateFields(info: unknown): Pick<InvoiceFormValues, "exchange_rate" | "exchange_rate_date" | "exchange_rate_table_no"> {
  if (!isRec(info)) return { exchange_rate: "", exchange_rate_date: "", exchange_rate_table_no: "" };
  return { exchange_rate: rateText(info.rate), exchange_rate_date: text(info.date), exchange_rate_table_no: text(info.table_no) };
}

// ------------------------------------------------------------ edit

export function startFromInvoice(details: Rec, accounts: readonly LiveAccount[], accountsLoaded: boolean): FormStart {
  const invoice = isRec(details.invoice) ? details.invoice : {};
  const start = blankStart(text(invoice.issue_date), accounts);
  const blank = start.values;
  const links = Array.isArray(details.correction_links) ? details.correction_links.filter(isRec) : [];
  const outside = links.filter((link) => link.original_invoice_id == null);
  const firstOutside = outside[0];
  const stored = Array.isArray(details.bank_accounts) ? (details.bank_accounts as AccountSnapshot[]) : [];
  const { rows } = accountRows(stored, accounts, accountsLoaded);
  const isPaid = flag(invoice.is_paid);
  start.values = {
    ...blank,
    direction: invoice.direction === "received" ? "received" : "issued",
    invoice_type: text(invoice.invoice_type),
    invoice_number: text(invoice.invoice_number),
    issue_date: text(invoice.issue_date),
    sale_date: text(invoice.sale_date),
    due_date: text(invoice.due_date),
    contractor_id: invoice.contractor_id == null ? "" : text(invoice.contractor_id),
    ...buyerFromSnapshot(isRec(details.contractor_snapshot) ? details.contractor_snapshot : null),
    save_contractor: false,
    currency_code: text(invoice.currency_code) || "PLN",
    ...rateFields(invoice.exchange_rate_info),
    vat_exchange_rate: rateText(invoice.vat_exchange_rate),
    payment_method: text(invoice.payment_method) || "transfer",
    payment_description: text(invoice.payment_description),
    bank_accounts: rows.length > 0 ? rows : [{ bank_account_id: "", opis_rachunku: "" }],
    is_paid: isPaid,
    payment_date: text(invoice.payment_date) || (isPaid ? text(invoice.issue_date) : ""),
    is_split_payment: flag(invoice.is_split_payment),
    is_cash_accounting: flag(invoice.is_cash_accounting),
    is_self_billing: flag(invoice.is_self_billing),
    is_reverse_charge: flag(invoice.is_reverse_charge),
    margin_procedure_type: text(invoice.margin_procedure_type),
    issue_place: text(invoice.issue_place),
    use_iban: flag(invoice.use_iban),
    notes: text(invoice.notes),
    correction_reason: text(invoice.correction_reason),
    correction_type: text(invoice.correction_type),
    correction_period: text(invoice.correction_period),
    original_invoice_ids: links.map((link) => link.original_invoice_id).filter((id): id is number => typeof id === "number"),
    corrected_invoice_number: text(firstOutside?.original_invoice_number),
    corrected_invoice_issue_date: text(firstOutside?.original_issue_date),
    corrected_invoice_ksef_number: text(firstOutside?.original_ksef_number),
    line_items: linesFrom(details.line_items, "edit", start),
    additional_subjects: subjectsFrom(details.additional_subjects, false),
    payment_adjustments: manualAdjustments(details.payment_adjustments),
  };
  start.carried = {
    ...start.carried,
    period_start: text(invoice.period_start) || null,
    period_end: text(invoice.period_end) || null,
    extra_corrected_refs: outside.slice(1).map((link) => ({
      invoice_number: text(link.original_invoice_number),
      issue_date: text(link.original_issue_date),
      ksef_number: text(link.original_ksef_number) || null,
    })),
    advance_invoice_ids: (Array.isArray(details.advance_links) ? details.advance_links.filter(isRec) : [])
      .map((link) => link.advance_invoice_id)
      .filter((id): id is number => typeof id === "number"),
  };
  return start;
}

// ------------------------------------------------------------ template

export function addDays(date: string, days: number): string {
  const [y, m, d] = date.split("-").map(Number);
  const result = new Date(Date.UTC(y, m - 1, d + days));
  if (Number.isNaN(result.getTime()) || result.getUTCFullYear() > 9999) {
    console.warn(`Termin płatności poza zakresem dat (${date} + ${days} dni)`);
    return "";
  }
  return result.toISOString().slice(0, 10);
}

export function startFromTemplate(
  template: Rec,
  today: string,
  accounts: readonly LiveAccount[],
  proposedNumber: string,
  chosenType: string | null,
): FormStart {
  const start = blankStart(today, accounts, proposedNumber);
  const type = text(template.invoice_type) || "VAT";
  const days = template.payment_days;
  const rows = Array.isArray(template.bank_accounts)
    ? template.bank_accounts.filter(isRec).map((row) => ({
        bank_account_id: row.bank_account_id == null ? "" : text(row.bank_account_id),
        opis_rachunku: text(row.opis_rachunku),
      }))
    : [];
  start.values = {
    ...start.values,
    invoice_type: chosenType ?? (canIssueByHand(type) ? type : ""),
    due_date: typeof days === "number" ? addDays(today, days) : "",
    currency_code: text(template.currency_code) || "PLN",
    payment_method: text(template.payment_method) || "transfer",
    payment_description: text(template.payment_description),
    is_paid: flag(template.is_paid),
    payment_date: flag(template.is_paid) ? today : "",
    is_split_payment: flag(template.is_split_payment),
    is_cash_accounting: flag(template.is_cash_accounting),
    is_self_billing: flag(template.is_self_billing),
    is_reverse_charge: flag(template.is_reverse_charge),
    use_iban: flag(template.use_iban),
    margin_procedure_type: text(template.margin_procedure_type),
    issue_place: text(template.issue_place),
    notes: text(template.notes),
    bank_accounts: rows.length > 0 ? rows : [{ bank_account_id: "", opis_rachunku: "" }],
    line_items: linesFrom(template.line_items, "template", start),
    additional_subjects: subjectsFrom(template.additional_subjects, false),
  };
  start.carried.template_id = typeof template.id === "number" ? template.id : null;
  return start;
}

// ------------------------------------------------------------ draft

export function startFromDraft(
  draft: Rec,
  options: { today: string; accounts: readonly LiveAccount[]; accountsLoaded: boolean; proposedNumber: string; isXmlImport: boolean; chosenType: string | null },
): FormStart {
  const { today, accounts } = options;
  const start = blankStart(today, accounts, options.proposedNumber);
  const type = text(draft.invoice_type) || "VAT";
  const isPaid = flag(draft.is_paid);
  const refs = Array.isArray(draft.corrected_invoice_refs) ? draft.corrected_invoice_refs.filter(isRec) : [];
  let lines: unknown = draft.line_items;
  if (lines !== undefined && lines !== null && !Array.isArray(lines)) {
    start.warnings.push("Pozycje faktury z CLI miały nieprawidłowy format i zostały pominięte.");
    lines = undefined;
  }
  let accountEntries: unknown = draft.bank_accounts;
  if (accountEntries !== undefined && accountEntries !== null && !Array.isArray(accountEntries)) {
    start.warnings.push("Rachunki bankowe z CLI miały nieprawidłowy format i zostały pominięte.");
    accountEntries = undefined;
  }
  let rows: AccountRow[];
  if (Array.isArray(accountEntries) && accountEntries.length > 0) {
    const matched = accountRows(accountEntries.filter(isRec) as AccountSnapshot[], accounts, options.accountsLoaded);
    rows = matched.rows;
    if (matched.missing > 0) start.warnings.push(missingAccountsWarning(matched.missing));
  } else {
    rows = [{ bank_account_id: draft.bank_account_id == null ? "" : text(draft.bank_account_id), opis_rachunku: "" }];
  }
  const has = (key: string) => draft[key] !== undefined && draft[key] !== null;
  const pick = (key: keyof InvoiceFormValues, fallback: string) => (has(key) ? text(draft[key]) : fallback);
  const line1 = text(draft.contractor_address_line1);
  start.values = {
    ...start.values,
    direction: draft.direction === "received" ? "received" : "issued",
    invoice_type: options.chosenType ?? (canIssueByHand(type) || options.isXmlImport ? type : ""),
    invoice_number: text(draft.invoice_number) || options.proposedNumber,
    issue_date: today,
    sale_date: "",
    due_date: "",
    contractor_id: draft.contractor_id == null ? "" : text(draft.contractor_id),
    contractor_name: pick("contractor_name", ""),
    contractor_short_name: pick("contractor_short_name", ""),
    contractor_nip: pick("contractor_nip", ""),
    contractor_tax_id_type: normalizeTaxIdType(text(draft.contractor_tax_id_type) || "NIP"),
    contractor_tax_id_value: pick("contractor_tax_id_value", ""),
    contractor_street: pick("contractor_street", ""),
    contractor_building_number: pick("contractor_building_number", ""),
    contractor_apartment_number: pick("contractor_apartment_number", ""),
    contractor_postal_code: pick("contractor_postal_code", ""),
    contractor_city: pick("contractor_city", ""),
    contractor_country_code: country(draft.contractor_country_code),
    contractor_is_jst: flag(draft.contractor_is_jst),
    contractor_is_gv: flag(draft.contractor_is_gv),
    contractor_free_address: line1.trim() !== "",
    contractor_address_line1: line1,
    contractor_address_line2: text(draft.contractor_address_line2),
    save_contractor: flag(draft.save_contractor),
    currency_code: text(draft.currency_code).trim().toUpperCase() || "PLN",
    ...rateFields(draft.exchange_rate_info),
    vat_exchange_rate: rateText(draft.vat_exchange_rate),
    payment_method: text(draft.payment_method) || "transfer",
    payment_description: pick("payment_description", ""),
    bank_accounts: rows,
    is_paid: isPaid,
    payment_date: text(draft.payment_date) || (isPaid ? text(draft.issue_date) || today : ""),
    is_split_payment: flag(draft.is_split_payment),
    is_cash_accounting: flag(draft.is_cash_accounting),
    is_self_billing: flag(draft.is_self_billing),
    is_reverse_charge: flag(draft.is_reverse_charge),
    margin_procedure_type: pick("margin_procedure_type", ""),
    issue_place: pick("issue_place", ""),
    use_iban: flag(draft.use_iban),
    notes: pick("notes", ""),
    correction_reason: pick("correction_reason", ""),
    correction_type: pick("correction_type", ""),
    correction_period: pick("correction_period", ""),
    original_invoice_ids: ids(draft.original_invoice_ids),
    corrected_invoice_number: text(refs[0]?.invoice_number),
    corrected_invoice_issue_date: text(refs[0]?.issue_date),
    corrected_invoice_ksef_number: text(refs[0]?.ksef_number),
    line_items: linesFrom(lines, "draft", start),
    additional_subjects: subjectsFrom(draft.additional_subjects, true),
    payment_adjustments: manualAdjustments(draft.payment_adjustments),
  };
  start.carried = {
    ...start.carried,
    period_start: text(draft.period_start) || null,
    period_end: text(draft.period_end) || null,
    derived_from_invoice_id: typeof draft.derived_from_invoice_id === "number" ? draft.derived_from_invoice_id : null,
    extra_corrected_refs: refs.slice(1).map((ref) => ({
      invoice_number: text(ref.invoice_number),
      issue_date: text(ref.issue_date),
      ksef_number: text(ref.ksef_number) || null,
    })),
    advance_invoice_ids: ids(draft.advance_invoice_ids),
  };
  if (Array.isArray(draft.correction_start_notes)) start.correctionNotes = draft.correction_start_notes.map(text).filter((note) => note !== "");
  return start;
}

// The editor's heading: what is being written, a correction named as one.
export function editorTitle(proforma: boolean, isNew: boolean, type: string): string {
  if (proforma) return isNew ? "Nowa pro-forma" : "Edytuj pro-formę";
  if (isCorrectionType(type)) return isNew ? "Nowa faktura korygująca" : "Edytuj fakturę korygującą";
  return isNew ? "Nowa faktura" : "Edytuj fakturę";
}

// What the editor says at saving an issued document without a buyer: it may be kept as it is,
// but KSeF takes no invoice without its buyer (a simplified one aside), so it is neither
// finalised nor converted so. Null when the buyer is named or not needed.
export function missingBuyerNotice(values: Pick<InvoiceFormValues, "direction" | "invoice_type" | "contractor_name">, proforma: boolean): string | null {
  if (values.direction !== "issued" || values.invoice_type === "SIMPLIFIED" || values.contractor_name.trim() !== "") return null;
  return proforma
    ? "Pro-forma nie ma nabywcy: możesz ją zapisać, ale bez nabywcy nie przekształcisz jej w fakturę. Wpisz nabywcę albo zapisz ponownie, aby zachować ją bez niego."
    : "Faktura nie ma nabywcy: możesz ją zapisać jako szkic, ale bez nabywcy nie zatwierdzisz jej ani nie wyślesz do KSeF. Wpisz nabywcę albo zapisz ponownie, aby zachować szkic bez niego.";
}
