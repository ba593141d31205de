// The e-mail settings: the active company's SMTP server, sender and message templates, saved
// and tried from here.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { logQueryFailure, refresh, toCompanyInfo, useActiveCompany } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { Field, SelectInput, Switch, TextArea, TextInput } from "../more/controls";
import { parsePort, PORT_ERROR } from "../more/rules";
import {
  DEFAULT_SMTP_FORM,
  formFromStored,
  passwordField,
  smtpPayload,
  type SmtpForm,
  type StoredSmtp,
  type TemplateLanguage,
} from "../more/smtp";

const LANGUAGES: [TemplateLanguage, string][] = [
  ["pl", "Polski"],
  ["en", "English"],
  ["de", "Deutsch"],
];

// The save inside a connection test failed: the test stops with its own text.
class SaveFailure {
  constructor(readonly cause: unknown) {}
}

const PLACEHOLDERS = ["{FIRMA}", "{NUMER}", "{DATA}", "{KWOTA}", "{RACHUNEK}"];

export function EmailTab() {
  const client = useQueryClient();
  const company = toCompanyInfo(useActiveCompany().data);
  const companyId = company?.id;
  const config = useQuery({ ...queries.smtpConfig(companyId), enabled: companyId !== undefined });
  logQueryFailure(config.isError, config.error, "load SMTP config");

  const [form, setForm] = useState<SmtpForm>(DEFAULT_SMTP_FORM);
  const [hasPassword, setHasPassword] = useState(false);
  const [dirty, setDirty] = useState(false);
  const [language, setLanguage] = useState<TemplateLanguage>("pl");

  // A change of company drops the edit, so the new company's settings fill the form.
  const shownCompany = useRef(companyId);
  useEffect(() => {
    if (shownCompany.current !== companyId) {
      shownCompany.current = companyId;
      setDirty(false);
    }
  }, [companyId]);

  useEffect(() => {
    if (dirty || config.data === undefined) return;
    const loaded = formFromStored(config.data as StoredSmtp | null);
    setForm(loaded.form);
    setHasPassword(loaded.hasPassword);
  }, [config.data, dirty]);

  const edit = <K extends keyof SmtpForm>(field: K, value: SmtpForm[K]) => {
    setForm((current) => ({ ...current, [field]: value }));
    setDirty(true);
  };

  const settingsKey = queryKeys.smtpConfigFor(companyId);
  const save = useMutation({
    mutationFn: (port: number) => commands.smtpSaveConfig(smtpPayload(form, port)),
    onSuccess: () => {
      setDirty(false);
      void refresh(client, settingsKey);
      notify.success("Konfiguracja SMTP zapisana");
    },
    onError: (error) => {
      console.error("Failed to save SMTP config:", error);
      notify.error(`Błąd zapisu SMTP: ${formatError(error)}`);
    },
  });

  const test = useMutation({
    mutationFn: async (port: number) => {
      try {
        await commands.smtpSaveConfig(smtpPayload(form, port));
      } catch (error) {
        console.error("Failed to save SMTP config:", error);
        throw new SaveFailure(error);
      }
      setDirty(false);
      void refresh(client, settingsKey);
      return commands.smtpTestConnection();
    },
    onSuccess: (text) => notify.success(String(text)),
    onError: (failure) => {
      if (failure instanceof SaveFailure) {
        notify.error(`Błąd zapisu ustawień: ${formatError(failure.cause)}`);
        return;
      }
      console.error("SMTP connection test failed:", failure);
      notify.error(formatError(failure));
    },
  });

  const withPort = (run: (port: number) => void) => {
    const port = parsePort(form.port);
    if (port === null) {
      notify.error(PORT_ERROR);
      return;
    }
    run(port);
  };

  if (!company) return <p className="text-sm text-muted-foreground">Wybierz firmę w zakładce "Firmy", aby skonfigurować email.</p>;

  const password = passwordField(hasPassword, form.password);
  const subjectField = `template_subject_${language}` as const;
  const bodyField = `template_body_${language}` as const;

  return (
    <div className="space-y-6" data-testid="email-tab">
      <div className="rounded-md border border-border bg-muted/40 p-3 text-sm">
        Konfiguracja SMTP dla firmy: <strong>{company.company_name}</strong>
      </div>

      <Switch id="smtp-enabled" checked={form.enabled} onChange={(checked) => edit("enabled", checked)}>
        Włącz wysyłanie emaili
      </Switch>

      <div className="grid grid-cols-[1fr_8rem] gap-4">
        <Field label="Host SMTP" htmlFor="smtp-host">
          <TextInput id="smtp-host" value={form.host} placeholder="smtp.example.com" onChange={(e) => edit("host", e.target.value)} />
        </Field>
        <Field label="Port" htmlFor="smtp-port">
          <TextInput
            id="smtp-port"
            type="number"
            min={1}
            max={65535}
            value={form.port}
            placeholder="587"
            onChange={(e) => edit("port", e.target.value)}
          />
        </Field>
      </div>

      <div className="grid grid-cols-3 gap-4">
        <Field label="Szyfrowanie" htmlFor="smtp-encryption">
          <SelectInput
            id="smtp-encryption"
            value={form.encryption}
            onChange={(e) => edit("encryption", e.target.value as SmtpForm["encryption"])}
          >
            <option value="starttls">STARTTLS</option>
            <option value="tls">TLS</option>
            <option value="none">Brak</option>
          </SelectInput>
        </Field>
        <Field label="Użytkownik" htmlFor="smtp-username">
          <TextInput id="smtp-username" value={form.username} placeholder="faktury@example.com" onChange={(e) => edit("username", e.target.value)} />
        </Field>
        <Field
          label={
            <>
              Hasło{password.stored && <span className="ml-1 text-xs text-muted-foreground">(zapisane)</span>}
            </>
          }
          htmlFor="smtp-password"
        >
          <TextInput
            id="smtp-password"
            type="password"
            autoComplete="new-password"
            value={form.password}
            placeholder={password.placeholder}
            onChange={(e) => edit("password", e.target.value)}
          />
        </Field>
      </div>

      <div className="grid grid-cols-2 gap-4">
        <Field label="Email nadawcy" htmlFor="smtp-sender-email">
          <TextInput
            id="smtp-sender-email"
            type="email"
            value={form.sender_email}
            placeholder="faktury@example.com"
            onChange={(e) => edit("sender_email", e.target.value)}
          />
        </Field>
        <Field label="Nazwa nadawcy" htmlFor="smtp-sender-name">
          <TextInput
            id="smtp-sender-name"
            value={form.sender_name}
            placeholder="Firma Sp. z o.o."
            onChange={(e) => edit("sender_name", e.target.value)}
          />
        </Field>
      </div>

      <Switch id="smtp-auto-send" checked={form.auto_send_after_ksef} onChange={(checked) => edit("auto_send_after_ksef", checked)}>
        Automatycznie wyślij email po akceptacji w KSeF
      </Switch>

      <div className="space-y-3 rounded-lg border border-border p-4">
        <div className="flex flex-wrap items-start justify-between gap-2">
          <h3 className="font-semibold">Szablony wiadomości</h3>
          <div className="flex flex-wrap gap-1 text-xs text-muted-foreground">
            {PLACEHOLDERS.map((placeholder) => (
              <code
                key={placeholder}
                className="rounded bg-muted px-1 py-0.5"
                title={
                  placeholder === "{RACHUNEK}"
                    ? "Pierwszy rachunek bankowy z faktury (IBAN lub numer konta). Pusty, gdy faktura nie ma przypisanego rachunku."
                    : undefined
                }
              >
                {placeholder}
              </code>
            ))}
          </div>
        </div>
        <div className="flex gap-2">
          {LANGUAGES.map(([code, label]) => (
            <Button key={code} variant={language === code ? "default" : "outline"} className="h-8" onClick={() => setLanguage(code)}>
              {label}
            </Button>
          ))}
        </div>
        <Field label="Temat" htmlFor="smtp-subject">
          <TextInput id="smtp-subject" value={form[subjectField]} onChange={(e) => edit(subjectField, e.target.value)} />
        </Field>
        <Field label="Treść" htmlFor="smtp-body">
          <TextArea
            id="smtp-body"
            rows={6}
            className="font-mono"
            value={form[bodyField]}
            onChange={(e) => edit(bodyField, e.target.value)}
          />
        </Field>
      </div>

      <div className="flex gap-2">
        <Button id="smtp-save" disabled={save.isPending} onClick={() => withPort((port) => save.mutate(port))}>
          {save.isPending ? "Zapisywanie..." : "Zapisz"}
        </Button>
        <Button
          id="smtp-test"
          variant="outline"
          className={cn(test.isPending && "cursor-wait")}
          disabled={test.isPending || form.host.trim() === ""}
          onClick={() => withPort((port) => test.mutate(port))}
        >
          {test.isPending ? "Testowanie..." : "Testuj połączenie"}
        </Button>
      </div>
    </div>
  );
}
