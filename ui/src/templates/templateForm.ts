// An invoice template as the form edits it: the values loaded from the stored record, the
// rules that make a template differ from an invoice (its payment term limit above all), and
// the payload of the update.

import { INVOICE_TYPE_LABELS, TEMPLATE_INVOICE_TYPES } from "../shared/vocabulary";
import { positionText } from "../invoices/editor/couplings";
import { blankLine, blankValues, subjectFrom, type AccountRow, type LineValues, type LiveAccount, type SubjectValues } from "../invoices/editor/formModel";
import { subjectEntry } from "../invoices/editor/payload";
import { invoiceRules, typedNumber, type PathIssue } from "../invoices/editor/schema";
import { GTU_CODES, isExemptionBasisType, vatFraction } from "../invoices/editor/vatRates";
import { moneyProduct, roundMoney } from "../shared/money";
import { storedLine } from "../invoices/editor/corrections/corrections";

type Rec = Record<string, unknown>;

export type TemplateRecord = {
  id: number;
  name: string;
  invoice_type?: string | null;
  currency_code: string;
  contractor_id?: number | null;
  payment_method?: string | null;
  payment_description?: string | null;
  payment_days?: number | null;
  bank_accounts?: { bank_account_id?: number | null; opis_rachunku?: string | null }[] | null;
  is_split_payment?: boolean;
  is_paid?: boolean;
  use_iban?: boolean | null;
  is_cash_accounting?: boolean;
  is_self_billing?: boolean;
  is_reverse_charge?: boolean;
  margin_procedure_type?: string | null;
  issue_place?: string | null;
  notes?: string | null;
  line_items?: Rec[] | null;
  additional_subjects?: Rec[] | null;
};

export type TemplateFormValues = {
  name: string;
  invoice_type: string;
  currency_code: string;
  contractor_id: string;
  payment_method: string;
  payment_description: string;
  payment_days: string;
  bank_accounts: AccountRow[];
  is_split_payment: boolean;
  is_paid: boolean;
  use_iban: boolean;
  is_cash_accounting: boolean;
  is_self_billing: boolean;
  is_reverse_charge: boolean;
  margin_procedure_type: string;
  issue_place: string;
  notes: string;
  line_items: LineValues[];
  additional_subjects: SubjectValues[];
};

export const DEFAULT_DAY_LIMIT = 120;

export const MARGIN_PROCEDURES = [
  { value: "TRAVEL", label: "Usługi turystyki (art. 119 ust. 1)" },
  { value: "USED_GOODS", label: "Towary używane (art. 120)" },
  { value: "ART", label: "Dzieła sztuki (art. 120)" },
  { value: "COLLECTIBLES", label: "Przedmioty kolekcjonerskie i antyki (art. 120)" },
];

const text = (value: unknown) => (typeof value === "string" ? value : value == null ? "" : String(value));
const numberText = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? String(value) : "");
const flag = (value: unknown) => value === true;

export const isTemplateType = (type: string) => (TEMPLATE_INVOICE_TYPES as string[]).includes(type);

// The label of a stored type that templates do not take, or null when the type is usable.
export function unsupportedTypeLabel(stored: string | null | undefined): string | null {
  if (!stored || isTemplateType(stored)) return null;
  return (INVOICE_TYPE_LABELS as Record<string, string>)[stored] ?? stored;
}

export const unsupportedTypeNote = (label: string) =>
  `Ten szablon ma typ "${label}", którego szablony nie obsługują. Wybierz typ z listy.`;

// A template keeps a line's deposit, and a stored basis type it does not know (the check
// then asks for another). Its form prices every line from the net price it saves.
const lineFrom = (stored: Rec): LineValues => ({
  ...storedLine(stored, false),
  unit_gross_price: null,
  deposit_per_unit: numberText(stored.deposit_per_unit),
  vat_exemption_reason_type: text(stored.vat_exemption_reason_type) || "statute",
});

export function formFromTemplate(record: TemplateRecord): TemplateFormValues {
  const rows = (record.bank_accounts ?? []).map((row) => ({
    bank_account_id: row.bank_account_id == null ? "" : String(row.bank_account_id),
    opis_rachunku: row.opis_rachunku ?? "",
  }));
  const lines = (record.line_items ?? []).map(lineFrom);
  const type = record.invoice_type ?? "";
  return {
    name: record.name ?? "",
    invoice_type: isTemplateType(type) ? type : "",
    currency_code: record.currency_code ?? "PLN",
    contractor_id: record.contractor_id == null ? "" : String(record.contractor_id),
    payment_method: record.payment_method || "transfer",
    payment_description: record.payment_description ?? "",
    payment_days: numberText(record.payment_days),
    bank_accounts: rows.length > 0 ? rows : [{ bank_account_id: "", opis_rachunku: "" }],
    is_split_payment: flag(record.is_split_payment),
    is_paid: flag(record.is_paid),
    use_iban: flag(record.use_iban),
    is_cash_accounting: flag(record.is_cash_accounting),
    is_self_billing: flag(record.is_self_billing),
    is_reverse_charge: flag(record.is_reverse_charge),
    margin_procedure_type: record.margin_procedure_type ?? "",
    issue_place: record.issue_place ?? "",
    notes: record.notes ?? "",
    line_items: lines.length > 0 ? lines : [blankLine()],
    additional_subjects: (record.additional_subjects ?? []).map((subject) => subjectFrom(subject, false)),
  };
}

// The gross price a stored gross-mode line shows on opening: the line's gross per unit.
export function startingGrossText(line: LineValues): string | undefined {
  if (line.calc_mode !== "w_stu") return undefined;
  const q = typedNumber(line.quantity);
  const p = typedNumber(line.unit_net_price);
  if (q === undefined || !(q > 0) || p === undefined) return undefined;
  const net = moneyProduct(p, q);
  const vat = roundMoney(p * q * vatFraction(line.vat_rate));
  return roundMoney((net + vat) / q).toFixed(2);
}

export const daysMessage = (limit: number) =>
  `Termin płatności musi być liczbą całkowitą od 0 do ${limit} dni (granicę zmienisz w Ustawienia → Faktury)`;

// A term passes when empty, when it is 1 to 10 digits up to the limit, or when it is the
// term already stored (a term above a later-lowered limit may be kept).
export function paymentDaysPass(typed: string, limit: number, stored: number | null | undefined): boolean {
  const trimmed = typed.trim();
  if (trimmed === "") return true;
  if (/^\d{1,10}$/.test(trimmed) && Number(trimmed) <= limit) return true;
  return typeof stored === "number" && /^\d+$/.test(trimmed) && Number(trimmed) === stored;
}

const blank = (value: string) => value.trim() === "";
const twoDecimals = (n: number) => Math.abs(n * 100 - Math.round(n * 100)) < 0.000001;

export const MESSAGES = {
  name: "Nazwa szablonu jest wymagana",
  type: "Wybierz typ dokumentu",
  accounts: "Maksymalnie 2 rachunki bankowe na szablon",
  noLines: "Szablon musi mieć co najmniej jedną pozycję",
  otherDescription: 'Forma płatności "Inne" wymaga opisu płatności',
  lineName: "Nazwa jest wymagana",
  quantity: "Ilość musi być > 0",
  price: "Cena netto jest wymagana",
  rate: "Wybierz stawkę VAT",
  deposit: "Kaucja musi być większa od zera",
  twoDecimals: "Najwyżej dwa miejsca po przecinku",
  basis: "Podstawa prawna zwolnienia jest wymagana",
  generic: "Nieprawidłowa wartość",
} as const;

const MARGIN_CODES = ["", ...MARGIN_PROCEDURES.map((p) => p.value)];

function lineIssues(line: LineValues, i: number, issues: PathIssue[]) {
  const at = (field: string, message: string) => issues.push({ path: ["line_items", i, field], message });
  if (blank(line.name)) at("name", MESSAGES.lineName);
  const quantity = typedNumber(line.quantity);
  if (quantity === undefined || !(quantity > 0)) at("quantity", MESSAGES.quantity);
  const price = typedNumber(line.unit_net_price);
  if (price === undefined || !(price >= 0)) at("unit_net_price", MESSAGES.price);
  if (line.vat_rate === "") at("vat_rate", MESSAGES.rate);
  const discount = typedNumber(line.discount_percent);
  if (discount !== undefined && !(discount >= 0 && discount <= 100)) at("discount_percent", MESSAGES.generic);
  if (line.gtu_code !== "" && !GTU_CODES.includes(line.gtu_code)) at("gtu_code", MESSAGES.generic);
  if (!isExemptionBasisType(line.vat_exemption_reason_type)) at("vat_exemption_reason_type", MESSAGES.generic);
  const deposit = typedNumber(line.deposit_per_unit);
  if (deposit !== undefined) {
    if (!(Number.isFinite(deposit) && deposit > 0)) at("deposit_per_unit", MESSAGES.deposit);
    else if (!twoDecimals(deposit)) at("deposit_per_unit", MESSAGES.twoDecimals);
  }
  if (line.vat_rate === "zw" && blank(line.vat_exemption_reason)) at("vat_exemption_reason", MESSAGES.basis);
}

// The subjects follow the editor's own rules, read from its schema.
function subjectIssues(subjects: SubjectValues[]): PathIssue[] {
  const probe = { ...blankValues("2026-02-01", []), additional_subjects: subjects };
  const issues: PathIssue[] = [];
  invoiceRules(probe, (path, message) => {
    if (path[0] === "additional_subjects") issues.push({ path, message });
  });
  return issues;
}

export function templateIssues(values: TemplateFormValues, limit: number, storedDays: number | null | undefined): PathIssue[] {
  const issues: PathIssue[] = [];
  const top = (field: string, message: string) => issues.push({ path: [field], message });
  if (blank(values.name)) top("name", MESSAGES.name);
  if (values.invoice_type === "") top("invoice_type", MESSAGES.type);
  if (values.bank_accounts.length > 2) top("bank_accounts", MESSAGES.accounts);
  if (!MARGIN_CODES.includes(values.margin_procedure_type)) top("margin_procedure_type", MESSAGES.generic);
  if (values.line_items.length === 0) top("line_items", MESSAGES.noLines);
  if (values.payment_method === "other" && blank(values.payment_description)) top("payment_description", MESSAGES.otherDescription);
  if (!paymentDaysPass(values.payment_days, limit, storedDays)) top("payment_days", daysMessage(limit));
  values.line_items.forEach((line, i) => lineIssues(line, i, issues));
  issues.push(...subjectIssues(values.additional_subjects));
  return issues;
}

// The fields of the first issue per path, for showing under the fields.
export function issuesByPath(issues: readonly PathIssue[]): Map<string, string> {
  const map = new Map<string, string>();
  for (const issue of issues) {
    const key = issue.path.join(".");
    if (!map.has(key)) map.set(key, issue.message);
  }
  return map;
}

const SUBJECT_FIELD_LABELS: Record<string, string> = { name: "nazwa", tax_id_value: "identyfikator", address_line1: "linia adresu 1" };

export function issueLabel(path: readonly PropertyKey[]): string | undefined {
  const [head, index, field] = path;
  if (typeof index !== "number") return undefined;
  const n = index + 1;
  if (head === "line_items" && field === "deposit_per_unit") return `Pozycja ${n} (kaucja za sztukę)`;
  if (head === "additional_subjects") {
    const named = typeof field === "string" ? SUBJECT_FIELD_LABELS[field] : undefined;
    return named ? `Podmiot dodatkowy ${n} (${named})` : `Podmiot dodatkowy ${n}`;
  }
  return undefined;
}

// The text derived from the chosen "other" positions: "{account_name}: {identifier}" of the first.
export function positionsText(rows: readonly AccountRow[], accounts: readonly LiveAccount[]): string {
  for (const row of rows) {
    const account = accounts.find((candidate) => String(candidate.id) === row.bank_account_id);
    if (account?.kind === "other") return positionText(account);
  }
  return "";
}

export const ACCOUNT_WITHOUT_ID_WARNING =
  "Pominięto rachunek bez wybranego konta bankowego — wprowadzony opis nie zostanie zapisany.";

const trimmedOrNull = (value: string) => (value.trim() === "" ? null : value.trim());
const orNull = (value: string) => (value === "" ? null : value);

export function templateAccounts(rows: readonly AccountRow[]): { entries: { bank_account_id: number; opis_rachunku: string | null }[]; dropped: boolean } {
  let dropped = false;
  const entries: { bank_account_id: number; opis_rachunku: string | null }[] = [];
  for (const row of rows) {
    const id = Number(row.bank_account_id);
    if (row.bank_account_id.trim() === "" || !Number.isInteger(id)) {
      if (row.opis_rachunku.trim() !== "") dropped = true;
      continue;
    }
    entries.push({ bank_account_id: id, opis_rachunku: trimmedOrNull(row.opis_rachunku) });
  }
  return { entries, dropped };
}

export function templateUpdatePayload(values: TemplateFormValues, accounts: readonly LiveAccount[]): { payload: Rec; droppedDescription: boolean } {
  const { entries, dropped } = templateAccounts(values.bank_accounts);
  let description: string | null = null;
  if (values.payment_method === "other") {
    const trimmed = values.payment_description.trim();
    description = trimmed === "" || trimmed === positionsText(values.bank_accounts, accounts) ? null : trimmed;
  }
  const contractor = Number(values.contractor_id);
  const payload: Rec = {
    name: values.name,
    currency_code: values.currency_code,
    contractor_id: values.contractor_id !== "" && Number.isInteger(contractor) ? contractor : null,
    bank_accounts: entries,
    payment_method: orNull(values.payment_method),
    payment_description: description,
    payment_days: values.payment_days.trim() === "" ? null : Number(values.payment_days.trim()),
    is_split_payment: values.is_split_payment,
    is_paid: values.is_paid,
    use_iban: values.use_iban,
    is_cash_accounting: values.is_cash_accounting,
    is_self_billing: values.is_self_billing,
    is_reverse_charge: values.is_reverse_charge,
    invoice_type: values.invoice_type,
    margin_procedure_type: orNull(values.margin_procedure_type),
    issue_place: orNull(values.issue_place),
    notes: orNull(values.notes),
    line_items: values.line_items.map((line) => ({
      name: line.name,
      pkwiu: orNull(line.pkwiu),
      gtu_code: orNull(line.gtu_code),
      unit: orNull(line.unit),
      quantity: Number(line.quantity),
      unit_net_price: Number(line.unit_net_price),
      vat_rate: line.vat_rate,
      discount_percent: typedNumber(line.discount_percent) ?? null,
      cn_code: orNull(line.cn_code),
      description: orNull(line.description),
      vat_exemption_reason_type: orNull(line.vat_exemption_reason_type),
      vat_exemption_reason: orNull(line.vat_exemption_reason),
      deposit_per_unit: typedNumber(line.deposit_per_unit) ?? null,
      calc_mode: line.calc_mode,
    })),
    additional_subjects: values.additional_subjects.map(subjectEntry),
  };
  return { payload, droppedDescription: dropped };
}

// The deposit a line carries in total (per unit × quantity), for the note under its name.
export function lineDepositTotal(line: LineValues): number {
  const deposit = typedNumber(line.deposit_per_unit);
  const quantity = typedNumber(line.quantity);
  if (deposit === undefined || quantity === undefined) return 0;
  return roundMoney(deposit * quantity);
}

