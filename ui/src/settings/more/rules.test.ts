import { describe, expect, it } from "vitest";
import { backupFileName, formatSize, parsePort, splitImportWarnings, trimmedOrNull, webhookTestable } from "./rules";
import { DEFAULT_SMTP_FORM, formFromStored, passwordField, smtpPayload } from "./smtp";

describe("the SMTP port", () => {
  it.each([
    ["0", null],
    ["65536", null],
    ["abc", null],
    ["25a", null],
    ["-1", null],
    ["", null],
    ["1", 1],
    [" 587 ", 587],
    ["65535", 65535],
  ])("%j gives %j", (text, port) => expect(parsePort(text)).toBe(port));
});

describe("the webhook test gate", () => {
  it.each([
    ["ftp://example.com/hook", false],
    ["example.com/hook", false],
    ["https://", false],
    ["HTTPS://x", true],
    ["  http://127.0.0.1:8080/h  ", true],
    ["Http://a", true],
  ])("%j → %j", (url, testable) => expect(webhookTestable(url)).toBe(testable));

  it("an empty field is saved as null, anything else trimmed", () => {
    expect(trimmedOrNull("   ")).toBeNull();
    expect(trimmedOrNull(" ftp://x ")).toBe("ftp://x");
  });
});

describe("the event-log size", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [5 * 1024 * 1024 + 512 * 1024, "5.5 MB"],
  ])("%d bytes read %j", (bytes, shown) => expect(formatSize(bytes)).toBe(shown));
});

describe("the backup file name", () => {
  const day = new Date(2026, 2, 7, 23, 30);
  it.each([
    ["Firma Łódź Sp. z o.o.", "production", "fakton-firma-lodz-sp-z-o-o-production-2026-03-07.tgz"],
    ["  ", "test", "fakton-backup-test-2026-03-07.tgz"],
    [null, null, "fakton-backup-2026-03-07.tgz"],
    ["--ABC 123--", "demo", "fakton-abc-123-demo-2026-03-07.tgz"],
    ["Zielony Kłos", "production", "fakton-zielony-klos-production-2026-03-07.tgz"],
    ["ŻÓŁTA GĘŚ Ćma Źdźbło Ńą", null, "fakton-zolta-ges-cma-zdzblo-na-2026-03-07.tgz"],
  ])("%j in %j", (name, environment, file) => expect(backupFileName(name, environment, day)).toBe(file));
});

describe("import warnings", () => {
  const warnings = (n: number) => Array.from({ length: n }, (_, i) => `w${i + 1}`);

  it("three warnings are three toasts and no summary", () => {
    expect(splitImportWarnings(warnings(3))).toEqual({ toasts: ["w1", "w2", "w3"], centreOnly: [], summary: null });
  });

  it("forty-five: five toasts, 35 centre entries, a summary naming 35 and 5", () => {
    const split = splitImportWarnings(warnings(45));
    expect(split.toasts).toEqual(warnings(5));
    expect(split.centreOnly).toHaveLength(35);
    expect(split.centreOnly[0]).toBe("w6");
    expect(split.centreOnly.at(-1)).toBe("w40");
    expect(split.summary).toBe(
      "Pozostałe ostrzeżenia importu (35) czekają w historii powiadomień, a kolejne (5) są tylko w logu aplikacji.",
    );
  });

  it.each([
    [5, null],
    [6, "Pozostałe ostrzeżenia importu (1) czekają w historii powiadomień."],
    [40, "Pozostałe ostrzeżenia importu (35) czekają w historii powiadomień."],
  ])("%d warnings: summary %j", (n, summary) => expect(splitImportWarnings(warnings(n)).summary).toBe(summary));
});

describe("the SMTP form", () => {
  const stored = {
    host: "smtp.example.pl",
    port: 465,
    encryption: "tls" as const,
    username: "jan",
    sender_email: "f@example.pl",
    sender_name: "Firma",
    enabled: true,
    auto_send_after_ksef: true,
    template_subject_pl: "Temat",
    template_body_pl: "Treść",
    template_subject_en: null,
    has_password: true,
  };

  it("fills from the stored settings, never the password; nothing stored gives the defaults", () => {
    const { form, hasPassword } = formFromStored(stored as never);
    expect(form).toMatchObject({ host: "smtp.example.pl", port: "465", encryption: "tls", password: "", enabled: true });
    expect(form.template_subject_en).toBe(DEFAULT_SMTP_FORM.template_subject_en);
    expect(hasPassword).toBe(true);
    expect(formFromStored(null)).toEqual({ form: DEFAULT_SMTP_FORM, hasPassword: false });
  });

  it("sends an empty password and empty templates as null, a typed password as typed", () => {
    const { form } = formFromStored(stored as never);
    const kept = smtpPayload({ ...form, template_body_de: "" }, 465);
    expect(kept.password).toBeNull();
    expect(kept.template_body_de).toBeNull();
    expect(kept.template_subject_pl).toBe("Temat");
    expect(kept.port).toBe(465);
    expect(smtpPayload({ ...form, password: "nowe" }, 465).password).toBe("nowe");
  });

  it("marks a stored password only while the field is empty", () => {
    expect(passwordField(true, "")).toEqual({ stored: true, placeholder: "Pozostaw puste = bez zmian" });
    expect(passwordField(true, "x")).toEqual({ stored: false, placeholder: "Hasło SMTP" });
    expect(passwordField(false, "")).toEqual({ stored: false, placeholder: "Hasło SMTP" });
  });
});
