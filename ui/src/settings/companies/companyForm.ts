// The company form's model: loading a record into the form, the create and update payloads,
// the checks before a save, and the number and file-name previews.

import { normalizeCountryCode, savedCountryCode } from "../../parties/countries";
import type { PostalAddress } from "../../shared/address";
import { DEFAULT_DOWNLOAD_PATTERN, downloadFileName } from "../../shared/vocabulary";

export const DEFAULT_INVOICE_PATTERN = "FV/{YYYY}/{MM}/{NNN}";
export const DEFAULT_CORRECTION_PATTERN = "FKOR/{YYYY}/{MM}/{NNN}";
export { DEFAULT_DOWNLOAD_PATTERN };

export type CompanyRecord = {
  id: number;
  company_name: string | null;
  nip: string | null;
  regon?: string | null;
  krs?: string | null;
  email?: string | null;
  phone?: string | null;
  invoice_number_pattern?: string | null;
  download_filename_pattern?: string | null;
  next_invoice_sequence?: number | null;
  correction_number_pattern?: string | null;
  next_correction_sequence?: number | null;
  accent_color?: string | null;
  invoice_extra_text?: string | null;
  payment_qr_on_pdf?: boolean | null;
  podmiot3_filter?: string | null;
  auth_context_idwew?: string | null;
  is_active?: boolean | null;
} & PostalAddress;

// Field name to text; check boxes hold "true" or the empty text.
export type CompanyForm = Record<string, string>;

const text = (value: string | null | undefined) => value ?? "";

export function freshCompanyForm(): CompanyForm {
  return { accent_color: "blue", country_code: "PL" };
}

export function companyFormFromRecord(company: CompanyRecord): CompanyForm {
  const hasCorrection = text(company.correction_number_pattern).trim() !== "";
  return {
    company_name: text(company.company_name),
    nip: text(company.nip),
    regon: text(company.regon),
    krs: text(company.krs),
    street: text(company.street),
    building_number: text(company.building_number),
    apartment_number: text(company.apartment_number),
    postal_code: text(company.postal_code),
    city: text(company.city),
    country_code: normalizeCountryCode(company.country_code),
    free_address: text(company.address_line1).trim() !== "" ? "true" : "",
    address_line1: text(company.address_line1),
    address_line2: text(company.address_line2),
    email: text(company.email),
    phone: text(company.phone),
    invoice_number_pattern: text(company.invoice_number_pattern),
    next_invoice_sequence: company.next_invoice_sequence == null ? "" : String(company.next_invoice_sequence),
    correction_numbering_enabled: hasCorrection ? "true" : "",
    correction_number_pattern: text(company.correction_number_pattern),
    next_correction_sequence: company.next_correction_sequence == null ? "" : String(company.next_correction_sequence),
    download_filename_pattern: text(company.download_filename_pattern),
    accent_color: text(company.accent_color),
  };
}

// What the edit form shows of a record: a refetch that brings the same content keeps the
// user's unsaved edits, since nothing the form shows changed.
export function companyFormSignature(company: CompanyRecord): string {
  return JSON.stringify(companyFormFromRecord(company));
}

export function isFreeAddressMode(form: CompanyForm): boolean {
  const country = normalizeCountryCode(form.country_code);
  return country !== "" && country !== "PL" && form.free_address === "true";
}

const trimmed = (form: CompanyForm, field: string) => (form[field] ?? "").trim();
const orNull = (value: string) => (value === "" ? null : value);
const raw = (form: CompanyForm, field: string) => form[field] ?? "";

function addressLines(form: CompanyForm) {
  const free = isFreeAddressMode(form);
  return {
    address_line1: free ? trimmed(form, "address_line1") : "",
    address_line2: free ? trimmed(form, "address_line2") : "",
  };
}

export function createCompanyPayload(form: CompanyForm): Record<string, unknown> {
  return {
    company_name: raw(form, "company_name"),
    nip: raw(form, "nip"),
    regon: orNull(raw(form, "regon")),
    krs: orNull(raw(form, "krs")),
    street: raw(form, "street"),
    building_number: raw(form, "building_number"),
    postal_code: raw(form, "postal_code"),
    city: raw(form, "city"),
    apartment_number: orNull(raw(form, "apartment_number")),
    email: orNull(raw(form, "email")),
    phone: orNull(raw(form, "phone")),
    invoice_number_pattern: orNull(raw(form, "invoice_number_pattern")),
    accent_color: orNull(raw(form, "accent_color")),
    country_code: savedCountryCode(form.country_code),
    ...addressLines(form),
    // The new-company form offers the pattern too; blank leaves the back-end's default.
    download_filename_pattern: orNull(trimmed(form, "download_filename_pattern")),
  };
}

// A decimal integer, or null when the text is not one.
function parseInteger(value: string): number | null {
  const t = value.trim();
  return /^[-+]?\d+$/.test(t) ? Number.parseInt(t, 10) : null;
}

export function updateCompanyPayload(form: CompanyForm): Record<string, unknown> {
  const payload: Record<string, unknown> = {
    ...createCompanyPayload(form),
    building_number: orNull(raw(form, "building_number")),
    postal_code: orNull(raw(form, "postal_code")),
    city: orNull(raw(form, "city")),
    download_filename_pattern: trimmed(form, "download_filename_pattern") || DEFAULT_DOWNLOAD_PATTERN,
    next_invoice_sequence: parseInteger(raw(form, "next_invoice_sequence")),
  };
  if (form.correction_numbering_enabled === "true") {
    const sequence = parseInteger(raw(form, "next_correction_sequence"));
    payload.correction_number_pattern = trimmed(form, "correction_number_pattern") || DEFAULT_CORRECTION_PATTERN;
    payload.next_correction_sequence = sequence !== null && sequence >= 1 ? sequence : 1;
  } else {
    payload.disable_correction_numbering = true;
  }
  return payload;
}

// The refusal of a new company's missing fields, or null.
export function requiredFieldsError(form: CompanyForm): string | null {
  if (isFreeAddressMode(form)) {
    return ["company_name", "nip", "address_line1"].some((field) => trimmed(form, field) === "")
      ? "Wypełnij wymagane pola: nazwa firmy, NIP, linia adresu 1"
      : null;
  }
  return ["company_name", "nip", "building_number", "postal_code", "city"].some((field) => trimmed(form, field) === "")
    ? "Wypełnij wymagane pola: nazwa firmy, NIP, nr budynku, kod pocztowy, miasto"
    : null;
}

const SEQUENCE_SYMBOL = /\{N\}|\{NN\}|\{NNN\}/;

// The refusal of the correction numbering before an update, or null.
export function correctionPatternError(form: CompanyForm): string | null {
  if (form.correction_numbering_enabled !== "true") return null;
  const pattern = trimmed(form, "correction_number_pattern");
  if (!SEQUENCE_SYMBOL.test(pattern)) return "Wzorzec korygujących musi zawierać symbol sekwencji ({N}, {NN} lub {NNN})";
  if (pattern === trimmed(form, "invoice_number_pattern"))
    return "Wzorzec korygujących musi się różnić od wzorca faktur regularnych";
  return null;
}

// Turning correction numbering on fills a blank pattern and sequence; off keeps both.
export function withCorrectionNumbering(form: CompanyForm, enabled: boolean): CompanyForm {
  if (!enabled) return { ...form, correction_numbering_enabled: "" };
  return {
    ...form,
    correction_numbering_enabled: "true",
    correction_number_pattern: trimmed(form, "correction_number_pattern") === "" ? DEFAULT_CORRECTION_PATTERN : form.correction_number_pattern,
    next_correction_sequence: trimmed(form, "next_correction_sequence") === "" ? "1" : form.next_correction_sequence,
  };
}

const pad = (value: number, width: number) => String(value).padStart(width, "0");

// The next number a pattern gives today; a sequence that does not parse, or 0, counts as 1.
export function numberPreview(pattern: string, sequenceText: string, today: Date): string {
  const parsed = parseInteger(sequenceText);
  const sequence = parsed === null || parsed === 0 ? 1 : parsed;
  const year = today.getFullYear();
  return pattern
    .replaceAll("{YYYY}", String(year))
    .replaceAll("{YY}", pad(year % 100, 2))
    .replaceAll("{MM}", pad(today.getMonth() + 1, 2))
    .replaceAll("{DD}", pad(today.getDate(), 2))
    .replaceAll("{NNN}", pad(sequence, 3))
    .replaceAll("{NN}", pad(sequence, 2))
    .replaceAll("{N}", String(sequence));
}

export function resetNote(pattern: string): string {
  if (pattern.includes("{MM}")) return "Numeracja resetuje się co miesiąc.";
  if (pattern.includes("{YYYY}") || pattern.includes("{YY}")) return "Numeracja resetuje się co rok.";
  return "Numeracja ciągła (bez resetu).";
}

export function previewLine(pattern: string, sequenceText: string, today: Date): string {
  return `${numberPreview(pattern, sequenceText, today)} — ${resetNote(pattern)}`;
}

// The download name of the next invoice under the pattern: its number as the numbering pattern
// gives it and today's date, with a sample contractor.
export function downloadNamePreview(pattern: string, nextNumber: string, today: Date): string {
  return downloadFileName(
    pattern,
    {
      invoiceNumber: nextNumber,
      contractorName: "Jan Kowalski",
      issueDate: `${today.getFullYear()}-${pad(today.getMonth() + 1, 2)}-${pad(today.getDate(), 2)}`,
      ksefNumber: null,
      direction: "issued",
    },
    "pdf",
  );
}

export function isCompleteCompany(company: { company_name?: string | null; nip?: string | null } | null | undefined): boolean {
  return !!company && (company.company_name ?? "").trim() !== "" && (company.nip ?? "").trim() !== "";
}
