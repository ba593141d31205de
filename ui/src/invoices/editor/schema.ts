// The editor's one validation schema: the shape of the form values and, in one refinement,
// every rule of the invoice, its lines, its additional subjects and its payment adjustments,
// each with its path and Polish message. The summary toast of a failed save is built from
// the same issues.

import { z } from "../../shared/zod";
import { IDWEW_PATTERN } from "../../shared/vocabulary";
import { isForeignCountry } from "../../parties/countries";
import { nipCheckDigitValid, NIP_WRONG } from "../../parties/nipLookup";
import { isCorrectionType, type InvoiceFormValues, type LineValues, type SubjectValues } from "./formModel";
import { GTU_CODES, isExemptionBasisType } from "./vatRates";

// A typed number: the text read as a number, none when empty or unreadable.
export function typedNumber(text: string): number | undefined {
  const trimmed = text.trim();
  if (trimmed === "" || trimmed === "." || trimmed === "-") return undefined;
  const n = Number(trimmed);
  return Number.isNaN(n) ? undefined : n;
}

export { nipCheckDigitValid };

const isNipType = (type: string) => type.trim() === "" || type.trim().toUpperCase() === "NIP";
const wrongNip = (type: string, nip: string) => isNipType(type) && nip.trim() !== "" && !nipCheckDigitValid(nip);

const twoDecimals = (n: number) => Math.abs(n * 100 - Math.round(n * 100)) < 0.000001;

export const MESSAGES = {
  number: "Numer faktury jest wymagany",
  issueDate: "Data wystawienia jest wymagana",
  type: "Wybierz typ dokumentu",
  noLines: "Faktura musi mieć co najmniej jedną pozycję",
  quantityPositive: "Ilość musi być większa od 0",
  priceNegative: "Cena netto nie może być ujemna",
  accounts: "Maksymalnie 2 rachunki bankowe na fakturę",
  positive: "Wartość musi być liczbą większą od zera",
  notANumber: "Podaj liczbę",
  vatRate: "Kurs VAT musi być liczbą większą od zera",
  rateDate: "Podaj datę kursu albo usuń kurs",
  selfBilling: "Samofakturowanie i odwrotne obciążenie nie mogą być zaznaczone jednocześnie",
  otherDescription: 'Forma płatności "Inne" wymaga opisu płatności',
  marginProcedure: "Faktura marżowa wymaga wskazania procedury marży",
  buyerLine1: "Wpisz pierwszą linię adresu kontrahenta",
  saveName: "Nazwa kontrahenta jest wymagana do zapisu na liście",
  saveListed: "Nie można zapisać kontrahenta gdy jest wybrany z listy",
  paymentDate: 'Data zapłaty jest wymagana przy zaznaczonym "Zapłacono"',
  correctionReason: "Przyczyna korekty jest wymagana",
  correctionType: "Typ korekty jest wymagany",
  correctionPeriod: "Okres korekty jest wymagany dla korekty w innej dacie",
  correctedIssued: "Wskaż na liście fakturę korygowaną. Bez niej KSeF nie przyjmie korekty.",
  correctedNumber: "Podaj numer faktury korygowanej.",
  correctedDate: "Podaj datę wystawienia faktury korygowanej.",
  lineName: "Nazwa jest wymagana",
  quantityNegative: "Ilość nie może być ujemna",
  lineRate: "Wybierz stawkę VAT",
  discount: "Rabat musi wynosić od 0 do 100",
  choice: "Wybierz wartość z listy",
  depositPositive: "Kaucja musi być większa od zera",
  twoDecimals: "Najwyżej dwa miejsca po przecinku",
  basisRequired: "Podstawa prawna zwolnienia jest wymagana",
  basisLong: "Podstawa prawna zwolnienia może mieć najwyżej 256 znaków",
  subjectName: "Nazwa podmiotu jest wymagana",
  subjectRole: "Rola musi być liczbą całkowitą od 1 do 11",
  nip: NIP_WRONG,
  idwew: "ID wewnętrzny musi mieć format NIP-XXXXX (np. 1234567890-00001)",
  subjectLine1: "Wpisz pierwszą linię adresu podmiotu",
  adjustmentAmount: "Podaj kwotę",
  adjustmentPositive: "Kwota musi być większa od zera",
  adjustmentReason: "Podaj powód",
  adjustmentReasonLong: "Najwyżej 256 znaków",
  adjustmentOneLine: "Powód musi mieścić się w jednej linii",
} as const;

type Issue = (path: (string | number)[], message: string) => void;
const blank = (text: string) => text.trim() === "";

// A correction's line may state a difference: units taken back at a negative quantity, a rebate
// at a negative price. The back end and the document take both.
function lineRules(line: LineValues, i: number, issue: Issue, correction: boolean) {
  const at = (field: string, message: string) => issue(["line_items", i, field], message);
  if (blank(line.name)) at("name", MESSAGES.lineName);
  const quantity = typedNumber(line.quantity);
  if (quantity === undefined) at("quantity", MESSAGES.notANumber);
  else if (quantity < 0 && !correction) at("quantity", MESSAGES.quantityNegative);
  // The price cell shows the gross price of a line priced from it.
  const price = line.unit_gross_price ?? line.unit_net_price;
  if (typedNumber(price) === undefined) at("unit_net_price", MESSAGES.notANumber);
  if (line.vat_rate === "") at("vat_rate", MESSAGES.lineRate);
  const discount = typedNumber(line.discount_percent);
  if (discount !== undefined && !(discount >= 0 && discount <= 100)) at("discount_percent", MESSAGES.discount);
  if (line.gtu_code !== "" && !GTU_CODES.includes(line.gtu_code)) at("gtu_code", MESSAGES.choice);
  if (!isExemptionBasisType(line.vat_exemption_reason_type)) at("vat_exemption_reason_type", MESSAGES.choice);
  const deposit = typedNumber(line.deposit_per_unit);
  if (deposit !== undefined) {
    if (!(Number.isFinite(deposit) && deposit > 0)) at("deposit_per_unit", MESSAGES.depositPositive);
    else if (!twoDecimals(deposit)) at("deposit_per_unit", MESSAGES.twoDecimals);
  }
  if (line.vat_rate === "zw") {
    if (blank(line.vat_exemption_reason)) at("vat_exemption_reason", MESSAGES.basisRequired);
    else if (line.vat_exemption_reason.trim().length > 256) at("vat_exemption_reason", MESSAGES.basisLong);
  }
}

function subjectRules(subject: SubjectValues, i: number, issue: Issue, received: boolean) {
  const at = (field: string, message: string) => issue(["additional_subjects", i, field], message);
  if (blank(subject.name)) at("name", MESSAGES.subjectName);
  const role = Number(subject.rola);
  if (!(Number.isInteger(role) && role >= 1 && role <= 11)) at("rola", MESSAGES.subjectRole);
  if (subject.tax_id_type === "IDWEW" && !IDWEW_PATTERN.test(subject.tax_id_value.trim())) at("tax_id_value", MESSAGES.idwew);
  if (!received && wrongNip(subject.tax_id_type, subject.tax_id_value)) at("tax_id_value", MESSAGES.nip);
  if (isForeignCountry(subject.country_code) && subject.free_address && blank(subject.address_line1))
    at("address_line1", MESSAGES.subjectLine1);
}

function adjustmentRules(values: InvoiceFormValues, issue: Issue) {
  const counts = { charge: 0, deduction: 0 };
  values.payment_adjustments.forEach((row, i) => {
    const at = (field: string, message: string) => issue(["payment_adjustments", i, field], message);
    counts[row.kind] += 1;
    const amount = typedNumber(row.amount);
    if (amount === undefined) at("amount", MESSAGES.adjustmentAmount);
    else if (!(Number.isFinite(amount) && amount > 0)) at("amount", MESSAGES.adjustmentPositive);
    else if (!twoDecimals(amount)) at("amount", MESSAGES.twoDecimals);
    if (blank(row.reason)) at("reason", MESSAGES.adjustmentReason);
    else if (row.reason.trim().length > 256) at("reason", MESSAGES.adjustmentReasonLong);
    else if (/[\r\n]/.test(row.reason)) at("reason", MESSAGES.adjustmentOneLine);
  });
  if (counts.charge > 100) issue(["payment_adjustments"], "Faktura może mieć najwyżej 100 obciążeń (limit FA(3)).");
  if (counts.deduction > 100) issue(["payment_adjustments"], "Faktura może mieć najwyżej 100 odliczeń (limit FA(3)).");
}

export function invoiceRules(values: InvoiceFormValues, issue: Issue) {
  const type = values.invoice_type;
  const correction = isCorrectionType(type);
  if (blank(values.invoice_number)) issue(["invoice_number"], MESSAGES.number);
  if (blank(values.issue_date)) issue(["issue_date"], MESSAGES.issueDate);
  if (type === "") issue(["invoice_type"], MESSAGES.type);

  const lines = values.line_items;
  if (lines.length === 0) issue(["line_items"], MESSAGES.noLines);
  if (type !== "SETTLEMENT" && !correction && lines.some((line) => !((typedNumber(line.quantity) ?? 0) > 0)))
    issue(["line_items"], MESSAGES.quantityPositive);
  if (type !== "SETTLEMENT" && !correction && lines.some((line) => (typedNumber(line.unit_net_price) ?? 0) < 0))
    issue(["line_items"], MESSAGES.priceNegative);
  lines.forEach((line, i) => lineRules(line, i, issue, correction));

  if (values.bank_accounts.length > 2) issue(["bank_accounts"], MESSAGES.accounts);
  const rate = typedNumber(values.exchange_rate);
  if (rate !== undefined && !(rate > 0)) issue(["exchange_rate"], MESSAGES.positive);
  const vatRate = typedNumber(values.vat_exchange_rate);
  if (vatRate !== undefined && !(vatRate > 0)) issue(["vat_exchange_rate"], MESSAGES.vatRate);
  // A foreign document without a rate is saved: the back end takes NBP's, or keeps a draft without
  // one until NBP answers; only finalisation needs it. A typed rate needs its date.
  if (values.currency_code !== "PLN" && rate !== undefined && blank(values.exchange_rate_date))
    issue(["exchange_rate_date"], MESSAGES.rateDate);
  if (values.is_reverse_charge && values.is_self_billing) issue(["is_reverse_charge"], MESSAGES.selfBilling);
  if (values.payment_method === "other" && blank(values.payment_description))
    issue(["payment_description"], MESSAGES.otherDescription);
  if (type === "MARGIN" && values.margin_procedure_type === "") issue(["margin_procedure_type"], MESSAGES.marginProcedure);
  if (isForeignCountry(values.contractor_country_code) && values.contractor_free_address && blank(values.contractor_address_line1))
    issue(["contractor_address_line1"], MESSAGES.buyerLine1);
  // A received invoice is the supplier's document: the back end records its NIPs as printed and
  // warns of a wrong check digit.
  const received = values.direction === "received";
  if (!received && wrongNip(values.contractor_tax_id_type, values.contractor_nip)) issue(["contractor_nip"], MESSAGES.nip);
  if (values.save_contractor && blank(values.contractor_name)) issue(["contractor_name"], MESSAGES.saveName);
  if (values.save_contractor && values.contractor_id !== "") issue(["save_contractor"], MESSAGES.saveListed);
  if (values.is_paid && blank(values.payment_date)) issue(["payment_date"], MESSAGES.paymentDate);

  if (correction) {
    if (blank(values.correction_reason)) issue(["correction_reason"], MESSAGES.correctionReason);
    if (!["1", "2", "3"].includes(values.correction_type)) issue(["correction_type"], MESSAGES.correctionType);
    if (values.correction_type === "3" && blank(values.correction_period))
      issue(["correction_period"], MESSAGES.correctionPeriod);
    if (values.direction === "issued" && values.original_invoice_ids.length === 0)
      issue(["original_invoice_ids"], MESSAGES.correctedIssued);
    if (values.direction === "received") {
      const outside = [values.corrected_invoice_number, values.corrected_invoice_issue_date, values.corrected_invoice_ksef_number];
      if (outside.some((field) => !blank(field))) {
        if (blank(values.corrected_invoice_number)) issue(["corrected_invoice_number"], MESSAGES.correctedNumber);
        if (blank(values.corrected_invoice_issue_date)) issue(["corrected_invoice_issue_date"], MESSAGES.correctedDate);
      }
    }
  }
  values.additional_subjects.forEach((subject, i) => subjectRules(subject, i, issue, received));
  adjustmentRules(values, issue);
}

const line = z.object({
  key: z.string(),
  name: z.string(),
  unit: z.string(),
  quantity: z.string(),
  unit_net_price: z.string(),
  vat_rate: z.string(),
  discount_percent: z.string(),
  pkwiu: z.string(),
  gtu_code: z.string(),
  cn_code: z.string(),
  description: z.string(),
  vat_exemption_reason_type: z.string(),
  vat_exemption_reason: z.string(),
  deposit_per_unit: z.string(),
  calc_mode: z.enum(["od_stu", "w_stu"]),
  unit_gross_price: z.string().nullable(),
  is_before_correction: z.boolean(),
  advance_invoice_id: z.number().optional(),
});

const subject = z.object({
  contractor_id: z.string(),
  name: z.string(),
  short_name: z.string(),
  tax_id_type: z.string(),
  tax_id_value: z.string(),
  country_code: z.string(),
  street: z.string(),
  building_number: z.string(),
  apartment_number: z.string(),
  postal_code: z.string(),
  city: z.string(),
  free_address: z.boolean(),
  address_line1: z.string(),
  address_line2: z.string(),
  rola: z.string(),
  rola_inna: z.string(),
  opis_roli: z.string(),
  udzial: z.string(),
  nr_klienta: z.string(),
});

const s = z.string();
const b = z.boolean();

export const invoiceFormSchema = z
  .object({
    direction: z.enum(["issued", "received"]),
    invoice_type: s,
    invoice_number: s,
    issue_date: s,
    sale_date: s,
    due_date: s,
    contractor_id: s,
    contractor_name: s,
    contractor_short_name: s,
    contractor_nip: s,
    contractor_tax_id_type: s,
    contractor_tax_id_value: s,
    contractor_street: s,
    contractor_building_number: s,
    contractor_apartment_number: s,
    contractor_postal_code: s,
    contractor_city: s,
    contractor_country_code: s,
    contractor_is_jst: b,
    contractor_is_gv: b,
    contractor_free_address: b,
    contractor_address_line1: s,
    contractor_address_line2: s,
    save_contractor: b,
    currency_code: s,
    exchange_rate: s,
    exchange_rate_date: s,
    exchange_rate_table_no: s,
    vat_exchange_rate: s,
    payment_method: s,
    payment_description: s,
    bank_accounts: z.array(z.object({ bank_account_id: s, opis_rachunku: s })),
    is_paid: b,
    payment_date: s,
    is_split_payment: b,
    is_cash_accounting: b,
    is_self_billing: b,
    is_reverse_charge: b,
    margin_procedure_type: s,
    issue_place: s,
    use_iban: b,
    notes: s,
    correction_reason: s,
    correction_type: s,
    correction_period: s,
    original_invoice_ids: z.array(z.number()),
    corrected_invoice_number: s,
    corrected_invoice_issue_date: s,
    corrected_invoice_ksef_number: s,
    line_items: z.array(line),
    additional_subjects: z.array(subject),
    payment_adjustments: z.array(z.object({ kind: z.enum(["charge", "deduction"]), amount: s, reason: s })),
  })
  .superRefine((values, ctx) =>
    invoiceRules(values as InvoiceFormValues, (path, message) => ctx.addIssue({ code: "custom", path, message })),
  );

// ------------------------------------------------------------ the summary of a failed save

export type PathIssue = { path: readonly PropertyKey[]; message: string };

const SUBJECT_FIELDS: Record<string, string> = { name: "nazwa", tax_id_value: "identyfikator", address_line1: "linia adresu 1" };
const TOP_LABELS: Record<string, string> = {
  invoice_number: "Numer faktury",
  issue_date: "Data wystawienia",
  exchange_rate_date: "Data kursu",
  invoice_type: "Typ faktury",
  contractor_nip: "NIP kontrahenta",
  contractor_address_line1: "Linia adresu 1 kontrahenta",
};

function labelOf(path: readonly PropertyKey[]): string | undefined {
  const [head, index, field] = path;
  if (typeof head !== "string") return undefined;
  if (path.length === 1) return TOP_LABELS[head];
  if (typeof index !== "number") return undefined;
  const n = index + 1;
  if (head === "line_items" && field === "deposit_per_unit") return `Pozycja ${n} (kaucja za sztukę)`;
  if (head === "additional_subjects") {
    const named = typeof field === "string" ? SUBJECT_FIELDS[field] : undefined;
    return named ? `Podmiot dodatkowy ${n} (${named})` : `Podmiot dodatkowy ${n}`;
  }
  return undefined;
}

export function errorSummary(issues: readonly PathIssue[]): string {
  const entries: string[] = [];
  for (const { path, message } of issues) {
    const label = labelOf(path);
    const entry = label ? `${label} — ${message}` : message;
    if (!entries.includes(entry)) entries.push(entry);
  }
  if (entries.length === 0) return "Nie można zapisać — formularz zawiera błędy.";
  return `Nie można zapisać. Popraw: ${entries.slice(0, 3).join("; ")}${entries.length > 3 ? "; ..." : ""}`;
}

export const subjectsHaveErrors = (issues: readonly PathIssue[]) => issues.some((issue) => issue.path[0] === "additional_subjects");
