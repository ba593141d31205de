// The rules that keep fields of the editor consistent, each a pure function of the values
// before a change and the change, giving what else changes. The editor applies them; the
// tests read them as a table.

import type { PostalAddress } from "../../shared/address";
import { SUBJECT_TAX_ID_TYPES, normalizeTaxIdType } from "../../shared/vocabulary";
import { isForeignCountry, normalizeCountryCode as normalizeCountry } from "../../parties/countries";
import {
  BLANK_BUYER,
  blankLine,
  isCorrectionType,
  newLineKey,
  type AccountRow,
  type InvoiceFormValues,
  type LineValues,
  type LiveAccount,
  type SubjectValues,
  defaultAccountId,
} from "./formModel";
import { isExemptionBasisType } from "./vatRates";
import { paddedDecimal } from "../../shared/decimalText";

type Patch = Partial<InvoiceFormValues>;

// ------------------------------------------------------------ type and direction

export function onTypeChange(values: InvoiceFormValues, type: string): { patch: Patch; leftCorrection: boolean; leftSettlement: boolean } {
  const patch: Patch = { invoice_type: type };
  if (type !== "MARGIN") patch.margin_procedure_type = "";
  let lines = values.line_items;
  const leftSettlement = type !== "SETTLEMENT";
  if (leftSettlement) lines = lines.filter((line) => line.advance_invoice_id === undefined);
  const leftCorrection = !isCorrectionType(type);
  if (leftCorrection) {
    lines = lines.filter((line) => !line.is_before_correction);
    Object.assign(patch, {
      original_invoice_ids: [],
      correction_reason: "",
      correction_type: "",
      correction_period: "",
      corrected_invoice_number: "",
      corrected_invoice_issue_date: "",
      corrected_invoice_ksef_number: "",
    });
  }
  if (lines !== values.line_items) patch.line_items = lines.length > 0 ? lines : [blankLine()];
  return { patch, leftCorrection, leftSettlement };
}

export type Numbering = { typedByHand: boolean; lastAutomatic: string };

// Whether a type change asks for a new proposed number.
export const asksNumberOnTypeChange = (isNew: boolean, numbering: Numbering, direction: string, type: string) =>
  isNew && !numbering.typedByHand && direction === "issued" && type !== "";

// The number after a direction change, or none when it stays.
export function numberOnDirectionChange(numbering: Numbering, direction: string): string | undefined {
  if (numbering.typedByHand) return undefined;
  return direction === "received" ? "" : numbering.lastAutomatic;
}

// ------------------------------------------------------------ payment

export const PAYMENT_METHODS = [
  { value: "transfer", label: "Przelew" },
  { value: "cash", label: "Gotówka" },
  { value: "card", label: "Karta" },
  { value: "mobile", label: "Mobilna" },
  { value: "voucher", label: "Bon" },
  { value: "cheque", label: "Czek" },
  { value: "credit", label: "Kredyt" },
  { value: "compensation", label: "Kompensata" },
  { value: "other", label: "Inne" },
] as const;

export const PAID_METHODS = ["cash", "card", "mobile"];
export const ACCOUNT_METHODS = ["transfer", "card", "other"];
export const paidForMethod = (method: string) => PAID_METHODS.includes(method);
export const showsAccounts = (method: string) => ACCOUNT_METHODS.includes(method);

export function onPaidToggle(values: Pick<InvoiceFormValues, "payment_date" | "issue_date">, checked: boolean, today: string): Patch {
  if (!checked) return { is_paid: false };
  return values.payment_date === "" ? { is_paid: true, payment_date: values.issue_date || today } : { is_paid: true };
}

export type Remembered = { accountId: string; useIban: boolean } | null;

// Leaving the methods with accounts puts the first account aside; coming back brings it (or
// the default account of the currency) again.
export function onMethodAccounts(
  values: Pick<InvoiceFormValues, "bank_accounts" | "use_iban" | "currency_code">,
  from: string,
  to: string,
  remembered: Remembered,
  accounts: readonly LiveAccount[],
): { patch: Patch; remembered: Remembered } {
  const rows = values.bank_accounts;
  if (showsAccounts(from) && !showsAccounts(to)) {
    const first = rows[0];
    if (!first) return { patch: {}, remembered: null };
    return {
      patch: { bank_accounts: [{ ...first, bank_account_id: "" }, ...rows.slice(1)], use_iban: false },
      remembered: { accountId: first.bank_account_id, useIban: values.use_iban },
    };
  }
  if (!showsAccounts(from) && showsAccounts(to)) {
    let id = "";
    let useIban = false;
    if (remembered && remembered.accountId !== "" && accounts.some((account) => String(account.id) === remembered.accountId)) {
      id = remembered.accountId;
      useIban = remembered.useIban;
    } else {
      id = defaultAccountId(accounts, values.currency_code);
      if (id === "") console.warn("Brak domyślnego konta w walucie faktury");
      else useIban = ibanFor(id, accounts);
    }
    const first = rows[0] ?? { bank_account_id: "", opis_rachunku: "" };
    return { patch: { bank_accounts: [{ ...first, bank_account_id: id }, ...rows.slice(1)], use_iban: useIban }, remembered: null };
  }
  return { patch: {}, remembered };
}

// A change of the invoice's currency takes the first account along when it is kept in another
// currency and the company has one in the new currency: its default one there, else the first.
// An account already in that currency, a position "other" or no account in it stay as they are.
export function accountOnCurrencyChange(
  values: Pick<InvoiceFormValues, "bank_accounts">,
  currency: string,
  accounts: readonly LiveAccount[],
): Patch {
  const first = values.bank_accounts[0];
  if (!first) return {};
  const currencyOf = (account: LiveAccount) => (account.currency_code ?? "PLN").toUpperCase();
  const current = findAccount(first.bank_account_id, accounts);
  if (current === undefined || current.kind === "other" || currencyOf(current) === currency) return {};
  const candidates = accounts.filter((account) => account.kind !== "other" && currencyOf(account) === currency);
  const chosen = candidates.find((account) => account.is_default) ?? candidates[0];
  if (chosen === undefined) return {};
  const id = String(chosen.id);
  return { bank_accounts: [{ ...first, bank_account_id: id }, ...values.bank_accounts.slice(1)], use_iban: ibanFor(id, accounts) };
}

const has = (text: string | null | undefined) => (text ?? "").trim() !== "";
const findAccount = (id: string, accounts: readonly LiveAccount[]) => accounts.find((account) => String(account.id) === id);

// "Użyj IBAN" follows the first account: set exactly when it has an IBAN and no number.
export function ibanFor(id: string, accounts: readonly LiveAccount[]): boolean {
  const account = findAccount(id, accounts);
  return account !== undefined && has(account.iban) && !has(account.account_number);
}

export const ibanLocked = (id: string, accounts: readonly LiveAccount[]) => ibanFor(id, accounts);

// A buyer abroad paying a foreign-currency invoice needs the account in IBAN form: a chosen
// bank account with only a domestic number (no IBAN, no country letters) gets a warning
// naming it. Nothing is refused: the user may know better.
export function foreignBuyerAccountWarning(
  values: Pick<InvoiceFormValues, "direction" | "currency_code" | "contractor_country_code" | "bank_accounts">,
  accounts: readonly LiveAccount[],
): string | undefined {
  const currency = values.currency_code.trim().toUpperCase();
  if (values.direction !== "issued" || currency === "" || currency === "PLN") return undefined;
  if (!isForeignCountry(values.contractor_country_code)) return undefined;
  const domestic = values.bank_accounts
    .map((row) => findAccount(row.bank_account_id, accounts))
    .filter((account): account is LiveAccount => account !== undefined && account.kind !== "other")
    .filter((account) => !has(account.iban) && has(account.account_number) && !/^\s*[A-Za-z]{2}/.test(account.account_number ?? ""));
  if (domestic.length === 0) return undefined;
  const names = domestic.map((account) => `„${(account.account_name ?? "").trim() || account.account_number}”`).join(", ");
  return `Faktura w ${currency} dla nabywcy z zagranicy wskazuje ${domestic.length === 1 ? "rachunek" : "rachunki"} ${names} bez numeru IBAN — przelew z zagranicy wymaga IBAN (i kodu SWIFT). Dodaj IBAN w ustawieniach rachunku albo wybierz inny rachunek.`;
}

// The account's own description: a position's, or a bank account's name when it is sent.
export function ownDescription(account: LiveAccount | undefined): string {
  if (!account) return "";
  if (account.kind === "other") return (account.description ?? "").trim();
  return account.send_opis_rachunku ? (account.account_name ?? "").trim() : "";
}

export function descriptionOnAccountChange(row: AccountRow, newId: string, accounts: readonly LiveAccount[]): string {
  const next = ownDescription(findAccount(newId, accounts));
  if (next === "") return row.opis_rachunku;
  const previous = ownDescription(findAccount(row.bank_account_id, accounts));
  return row.opis_rachunku === "" || row.opis_rachunku === previous ? next : row.opis_rachunku;
}

export function positionText(account: LiveAccount): string {
  const name = (account.account_name ?? "").trim();
  const identifier = (account.identifier ?? "").trim();
  return name && identifier ? `${name}: ${identifier}` : name || identifier;
}

const chosenPositions = (rows: readonly AccountRow[], accounts: readonly LiveAccount[]) =>
  rows.map((row) => findAccount(row.bank_account_id, accounts)).filter((account): account is LiveAccount => account !== undefined);

// When the chosen accounts change: positions "other" only move a transfer or card payment to
// "other", whose description then names the first position.
export function methodFromPositions(
  values: Pick<InvoiceFormValues, "payment_method" | "payment_description">,
  before: readonly AccountRow[],
  after: readonly AccountRow[],
  accounts: readonly LiveAccount[],
): Patch {
  const patch: Patch = {};
  const chosen = chosenPositions(after, accounts);
  let method = values.payment_method;
  if (chosen.length > 0 && chosen.every((account) => account.kind === "other") && (method === "transfer" || method === "card")) {
    method = "other";
    patch.payment_method = method;
  }
  const position = chosen.find((account) => account.kind === "other");
  if (method === "other" && position) {
    const text = positionText(position);
    const previous = chosenPositions(before, accounts).find((account) => account.kind === "other");
    const previousText = previous ? positionText(previous) : "";
    const current = values.payment_description;
    if ((current.trim() === "" || current === previousText) && current !== text) patch.payment_description = text;
  }
  return patch;
}

// ------------------------------------------------------------ currency and the exchange rate

// The day whose preceding business day's NBP rate converts the invoice: the sale date, or the
// issue date when the invoice is issued before the sale (VAT Act art. 31a ust. 2).
export const rateDateOf = (values: Pick<InvoiceFormValues, "sale_date" | "issue_date">, today: string) => {
  const { sale_date: sale, issue_date: issue } = values;
  if (sale && issue) return issue < sale ? issue : sale;
  return sale || issue || today;
};

export const CLEARED_RATE: Patch = { exchange_rate: "", exchange_rate_date: "", exchange_rate_table_no: "", vat_exchange_rate: "" };

export type RateReaction = { patch: Patch; fetch: boolean; clearCopied: boolean };

export function onCurrencyChange(currency: string, autoRate: boolean, rateDate: string): RateReaction {
  return { patch: { ...CLEARED_RATE }, fetch: autoRate && currency !== "PLN" && rateDate !== "", clearCopied: true };
}

export function onRateDateChange(currency: string, autoRate: boolean, rateCopied: boolean): RateReaction {
  if (rateCopied || !autoRate || currency === "PLN") return { patch: {}, fetch: false, clearCopied: false };
  return { patch: { ...CLEARED_RATE }, fetch: true, clearCopied: false };
}

// Only the answer of the latest request counts.
export class LatestOnly {
  private counter = 0;
  begin(): number {
    return ++this.counter;
  }
  cancel(): void {
    this.counter += 1;
  }
  isLatest(ticket: number): boolean {
    return ticket === this.counter;
  }
}

// The allowed currencies from the setting's text.
export const DEFAULT_CURRENCIES = ["PLN", "EUR", "USD", "GBP"];

export function currencyOptions(setting: string | undefined, ownCurrency?: string): string[] {
  let list = (setting ?? "")
    .split(",")
    .map((code) => code.trim())
    .filter((code) => code !== "");
  if (list.length === 0) {
    if (setting !== undefined) console.warn("Lista dozwolonych walut jest pusta, użyto domyślnej");
    list = [...DEFAULT_CURRENCIES];
  }
  if (ownCurrency && !list.includes(ownCurrency)) list.push(ownCurrency);
  return list;
}

// ------------------------------------------------------------ buyer and additional subjects

export type Contractor = {
  id: number;
  name?: string | null;
  short_name?: string | null;
  nip?: string | null;
  tax_id_type?: string | null;
  tax_id_value?: string | null;
} & PostalAddress;

const t = (text: string | null | undefined) => text ?? "";

export function contractorOptionLabel(contractor: Contractor): string {
  let label = t(contractor.name);
  if (has(contractor.nip)) label += ` (NIP: ${contractor.nip})`;
  if (has(contractor.city)) label += ` - ${contractor.city}`;
  return label;
}

export function buyerFromContractor(contractor: Contractor): Patch {
  const line1 = t(contractor.address_line1);
  return {
    contractor_id: String(contractor.id),
    contractor_name: t(contractor.name),
    contractor_short_name: t(contractor.short_name),
    contractor_nip: t(contractor.nip),
    contractor_tax_id_type: normalizeTaxIdType(t(contractor.tax_id_type) || "NIP"),
    contractor_tax_id_value: t(contractor.tax_id_value),
    contractor_street: t(contractor.street),
    contractor_building_number: t(contractor.building_number),
    contractor_apartment_number: t(contractor.apartment_number),
    contractor_postal_code: t(contractor.postal_code),
    contractor_city: t(contractor.city),
    contractor_country_code: normalizeCountry(contractor.country_code) || "PL",
    contractor_free_address: line1.trim() !== "",
    contractor_address_line1: line1,
    contractor_address_line2: t(contractor.address_line2),
    save_contractor: false,
  };
}

export const CLEARED_BUYER: Patch = BLANK_BUYER;

// Choosing from the list: a contractor's data, the empty entry clears, an id not in the list
// clears too.
export function onBuyerChoice(id: string, contractors: readonly Contractor[]): Patch {
  if (id === "") return { ...CLEARED_BUYER };
  const contractor = contractors.find((entry) => String(entry.id) === id);
  if (!contractor) {
    console.warn(`Kontrahent ${id} nie jest na liście — wybór wyczyszczony`);
    return { ...CLEARED_BUYER };
  }
  return buyerFromContractor(contractor);
}

// The party form's properties and the buyer's fields.
export const BUYER_FIELDS = {
  name: "contractor_name",
  shortName: "contractor_short_name",
  taxIdType: "contractor_tax_id_type",
  taxIdValue: "contractor_tax_id_value",
  countryCode: "contractor_country_code",
  postalCode: "contractor_postal_code",
  city: "contractor_city",
  street: "contractor_street",
  buildingNumber: "contractor_building_number",
  apartmentNumber: "contractor_apartment_number",
  freeAddress: "contractor_free_address",
  addressLine1: "contractor_address_line1",
  addressLine2: "contractor_address_line2",
} as const satisfies Record<string, keyof InvoiceFormValues>;

// An edit through the party form: the field, the NIP that follows the identifier, and the
// buyer detached from the list (the values stay).
export function onBuyerEdit(values: Pick<InvoiceFormValues, "contractor_tax_id_type">, property: string, text: string): Patch | null {
  const field = (BUYER_FIELDS as Record<string, keyof InvoiceFormValues>)[property];
  if (!field) {
    console.warn(`Pole formularza kontrahenta "${property}" pominięte`);
    return null;
  }
  const patch: Patch = { contractor_id: "" };
  if (field === "contractor_free_address") patch.contractor_free_address = text === "true";
  else (patch as Record<string, unknown>)[field] = field === "contractor_country_code" ? normalizeCountry(text) : text;
  if (field === "contractor_tax_id_type") patch.contractor_nip = "";
  if (field === "contractor_tax_id_value") patch.contractor_nip = values.contractor_tax_id_type === "NIP" ? text : "";
  return patch;
}

const SUBJECT_TYPES: readonly string[] = SUBJECT_TAX_ID_TYPES.map((type) => type.value);

export function subjectFromContractor(subject: SubjectValues, contractor: Contractor): SubjectValues {
  const type = t(contractor.tax_id_type) || "NIP";
  const allowed = SUBJECT_TYPES.includes(type);
  if (!allowed) console.warn(`Typ identyfikatora ${type} nie jest dozwolony dla podmiotu dodatkowego`);
  const countryCode = normalizeCountry(contractor.country_code);
  const line1 = t(contractor.address_line1);
  return {
    ...subject,
    contractor_id: String(contractor.id),
    name: t(contractor.name),
    short_name: t(contractor.short_name),
    tax_id_type: allowed ? type : "NONE",
    tax_id_value: allowed ? t(contractor.tax_id_value) || t(contractor.nip) : "",
    country_code: countryCode,
    street: t(contractor.street),
    building_number: t(contractor.building_number),
    apartment_number: t(contractor.apartment_number),
    postal_code: t(contractor.postal_code),
    city: t(contractor.city),
    free_address: isForeignCountry(countryCode) && line1.trim() !== "",
    address_line1: line1,
    address_line2: t(contractor.address_line2),
  };
}

export const SUBJECT_FIELDS = {
  name: "name",
  shortName: "short_name",
  taxIdType: "tax_id_type",
  taxIdValue: "tax_id_value",
  countryCode: "country_code",
  postalCode: "postal_code",
  city: "city",
  street: "street",
  buildingNumber: "building_number",
  apartmentNumber: "apartment_number",
  freeAddress: "free_address",
  addressLine1: "address_line1",
  addressLine2: "address_line2",
} as const satisfies Record<string, keyof SubjectValues>;

export function onSubjectEdit(subject: SubjectValues, property: string, text: string): SubjectValues {
  const field = (SUBJECT_FIELDS as Record<string, keyof SubjectValues>)[property];
  if (!field) {
    console.warn(`Pole formularza podmiotu "${property}" pominięte`);
    return subject;
  }
  const next: SubjectValues = { ...subject };
  if (field === "free_address") next.free_address = text === "true";
  else (next as Record<string, unknown>)[field] = field === "country_code" ? normalizeCountry(text) : text;
  if (field !== "free_address") next.contractor_id = "";
  return next;
}

// ------------------------------------------------------------ lines

export type Product = {
  name?: string | null;
  unit?: string | null;
  quantity?: number | null;
  unit_net_price?: number | null;
  vat_rate?: string | null;
  pkwiu?: string | null;
  gtu_code?: string | null;
  cn_code?: string | null;
  discount_percent?: number | null;
  description?: string | null;
  vat_exemption_reason_type?: string | null;
  vat_exemption_reason?: string | null;
  deposit_per_unit?: number | null;
  currency_code?: string | null;
};

const numText = (n: number | null | undefined) => (typeof n === "number" && Number.isFinite(n) ? String(n) : "");

export function productToLine(product: Product, correction: boolean): LineValues {
  const basisType = product.vat_exemption_reason_type;
  if (basisType && !isExemptionBasisType(basisType)) console.warn(`Nieznany typ podstawy zwolnienia ${basisType}, przyjęto ustawę`);
  return {
    ...blankLine(),
    name: t(product.name),
    unit: t(product.unit) || "szt.",
    quantity: numText(product.quantity) || "1",
    // Amounts with their two decimals, as a stored line's come into the form.
    unit_net_price: paddedDecimal(numText(product.unit_net_price) || "0", 2),
    vat_rate: t(product.vat_rate) || "23",
    pkwiu: t(product.pkwiu),
    gtu_code: t(product.gtu_code),
    cn_code: t(product.cn_code),
    discount_percent: numText(product.discount_percent),
    description: t(product.description),
    vat_exemption_reason_type: isExemptionBasisType(basisType) ? basisType : "statute",
    vat_exemption_reason: t(product.vat_exemption_reason),
    deposit_per_unit: correction ? "" : paddedDecimal(numText(product.deposit_per_unit), 2),
    calc_mode: "od_stu",
  };
}

const zeroOrEmpty = (text: string) => text.trim() === "" || Number(text) === 0;

export function isBlankLine(line: LineValues): boolean {
  return (
    !line.is_before_correction &&
    line.name === "" &&
    zeroOrEmpty(line.unit_net_price) &&
    zeroOrEmpty(line.discount_percent) &&
    line.pkwiu === "" &&
    line.gtu_code === "" &&
    line.cn_code === "" &&
    line.description === ""
  );
}

// A product's line takes the place of the first blank line, else it is appended.
export function insertProductLine(lines: readonly LineValues[], line: LineValues): { lines: LineValues[]; replacedKey?: string } {
  const at = lines.findIndex(isBlankLine);
  if (at < 0) return { lines: [...lines, line] };
  return { lines: [...lines.slice(0, at), line, ...lines.slice(at + 1)], replacedKey: lines[at].key };
}

// Removing a line of a before/after pair removes its partner too.
export function removeLine(lines: readonly LineValues[], index: number, correction: boolean): { lines: LineValues[]; removed: string[] } {
  let from = index;
  let to = index;
  if (correction) {
    if (lines[index]?.is_before_correction && lines[index + 1] && !lines[index + 1].is_before_correction) to = index + 1;
    else if (!lines[index]?.is_before_correction && lines[index - 1]?.is_before_correction) from = index - 1;
  }
  return { lines: [...lines.slice(0, from), ...lines.slice(to + 1)], removed: lines.slice(from, to + 1).map((line) => line.key) };
}

export type CompanyExemption = { last_vat_exemption_reason_type?: string | null; last_vat_exemption_reason?: string | null };

// A line turned to "zw" takes the basis the company used last, when it has none of its own.
export function exemptionOnRateChange(line: LineValues, previousRate: string, company: CompanyExemption | undefined): Partial<LineValues> {
  if (line.vat_rate !== "zw" || previousRate === "zw" || !company) return {};
  const type = company.last_vat_exemption_reason_type;
  const reason = company.last_vat_exemption_reason;
  if (!type || !reason) return {};
  if ((line.vat_exemption_reason_type !== "" && line.vat_exemption_reason_type !== "statute") || line.vat_exemption_reason !== "") return {};
  return { vat_exemption_reason_type: type, vat_exemption_reason: reason };
}

// The pair to remember: the first "zw" line with a basis.
export function exemptionToRemember(lines: readonly LineValues[]): { type: string; reason: string } | null {
  const line = lines.find((entry) => entry.vat_rate === "zw" && entry.vat_exemption_reason_type !== "" && entry.vat_exemption_reason.trim() !== "");
  return line ? { type: line.vat_exemption_reason_type, reason: line.vat_exemption_reason.trim() } : null;
}

// Stores the newest value with one call in flight at a time: while a call runs, later values
// wait and only the last of them is sent after it, so an older text cannot land last.
export function latestSaver<T>(save: (value: T) => Promise<void>, same: (a: T, b: T) => boolean) {
  let saved: T | null = null;
  let running = false;
  let waiting: T | null = null;
  const run = async (value: T) => {
    running = true;
    try {
      await save(value);
      saved = value;
    } catch (error) {
      console.error("Failed to save VAT exemption defaults:", error);
    } finally {
      running = false;
    }
    const next = waiting;
    waiting = null;
    if (next !== null && !(saved !== null && same(saved, next))) await run(next);
  };
  return {
    offer(value: T): Promise<void> | undefined {
      if (running) {
        waiting = value;
        return undefined;
      }
      if (saved !== null && same(saved, value)) return undefined;
      return run(value);
    },
  };
}

export const withNewKey = (line: LineValues): LineValues => ({ ...line, key: newLineKey() });
