// The SMTP form of the e-mail settings: its defaults, its filling from the stored settings and
// the payload it saves. The password is never filled from the store; an empty field is sent
// as null, which keeps the stored one.

export type TemplateLanguage = "pl" | "en" | "de";
export type Encryption = "starttls" | "tls" | "none";

export type SmtpForm = {
  enabled: boolean;
  host: string;
  port: string;
  encryption: Encryption;
  username: string;
  password: string;
  sender_email: string;
  sender_name: string;
  auto_send_after_ksef: boolean;
  template_subject_pl: string;
  template_body_pl: string;
  template_subject_en: string;
  template_body_en: string;
  template_subject_de: string;
  template_body_de: string;
};

export type StoredSmtp = Partial<Omit<SmtpForm, "port" | "password">> & { port?: number | null; has_password?: boolean };

export const TEMPLATE_FIELDS = [
  "template_subject_pl",
  "template_body_pl",
  "template_subject_en",
  "template_body_en",
  "template_subject_de",
  "template_body_de",
] as const;

export const DEFAULT_TEMPLATES: Record<(typeof TEMPLATE_FIELDS)[number], string> = {
  template_subject_pl: "Faktura {NUMER} od {FIRMA}",
  template_body_pl: [
    "Dzień dobry,",
    "",
    "w załączeniu przesyłamy fakturę nr {NUMER} z dnia {DATA}.",
    "Kwota brutto: {KWOTA}.",
    "",
    "Z poważaniem,",
    "{FIRMA}",
  ].join("\n"),
  template_subject_en: "Invoice {NUMER} from {FIRMA}",
  template_body_en: [
    "Dear Sir/Madam,",
    "",
    "Please find attached invoice no. {NUMER} dated {DATA}.",
    "Total amount: {KWOTA}.",
    "",
    "Best regards,",
    "{FIRMA}",
  ].join("\n"),
  template_subject_de: "Rechnung {NUMER} von {FIRMA}",
  template_body_de: [
    "Sehr geehrte Damen und Herren,",
    "",
    "anbei erhalten Sie die Rechnung Nr. {NUMER} vom {DATA}.",
    "Bruttobetrag: {KWOTA}.",
    "",
    "Mit freundlichen Grüßen,",
    "{FIRMA}",
  ].join("\n"),
};

export const DEFAULT_SMTP_FORM: SmtpForm = {
  enabled: false,
  host: "",
  port: "587",
  encryption: "starttls",
  username: "",
  password: "",
  sender_email: "",
  sender_name: "",
  auto_send_after_ksef: false,
  ...DEFAULT_TEMPLATES,
};

const ENCRYPTIONS: readonly string[] = ["starttls", "tls", "none"];

// The form for the stored settings (the defaults when none are stored) and whether a password
// is stored.
export function formFromStored(stored: StoredSmtp | null | undefined): { form: SmtpForm; hasPassword: boolean } {
  if (!stored) return { form: { ...DEFAULT_SMTP_FORM }, hasPassword: false };
  const text = (value: string | null | undefined, fallback: string) => value ?? fallback;
  const form: SmtpForm = {
    enabled: stored.enabled === true,
    host: text(stored.host, ""),
    port: stored.port == null ? DEFAULT_SMTP_FORM.port : String(stored.port),
    encryption: ENCRYPTIONS.includes(stored.encryption ?? "") ? (stored.encryption as Encryption) : "starttls",
    username: text(stored.username, ""),
    password: "",
    sender_email: text(stored.sender_email, ""),
    sender_name: text(stored.sender_name, ""),
    auto_send_after_ksef: stored.auto_send_after_ksef === true,
    template_subject_pl: text(stored.template_subject_pl, DEFAULT_TEMPLATES.template_subject_pl),
    template_body_pl: text(stored.template_body_pl, DEFAULT_TEMPLATES.template_body_pl),
    template_subject_en: text(stored.template_subject_en, DEFAULT_TEMPLATES.template_subject_en),
    template_body_en: text(stored.template_body_en, DEFAULT_TEMPLATES.template_body_en),
    template_subject_de: text(stored.template_subject_de, DEFAULT_TEMPLATES.template_subject_de),
    template_body_de: text(stored.template_body_de, DEFAULT_TEMPLATES.template_body_de),
  };
  return { form, hasPassword: stored.has_password === true };
}

// The payload of `smtp_save_config`, for a port that passed `parsePort`.
export function smtpPayload(form: SmtpForm, port: number): Record<string, unknown> {
  const payload: Record<string, unknown> = {
    host: form.host,
    port,
    encryption: form.encryption,
    username: form.username,
    password: form.password === "" ? null : form.password,
    sender_email: form.sender_email,
    sender_name: form.sender_name,
    enabled: form.enabled,
    auto_send_after_ksef: form.auto_send_after_ksef,
  };
  for (const field of TEMPLATE_FIELDS) payload[field] = form[field] === "" ? null : form[field];
  return payload;
}

// The label and placeholder of the password field.
export function passwordField(hasPassword: boolean, typed: string): { stored: boolean; placeholder: string } {
  const stored = hasPassword && typed === "";
  return { stored, placeholder: stored ? "Pozostaw puste = bez zmian" : "Hasło SMTP" };
}
