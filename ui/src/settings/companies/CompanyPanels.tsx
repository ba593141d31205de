// The panels under the edit form, each changing one property of the edited company at once:
// personalisation, unit filter, KSeF login context and background work.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { logQueryFailure, refresh, type BackgroundState } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { queueWaitingText } from "../../shared/texts";
import { openDialog } from "../../shared/shellServices";
import { Button } from "../../shared/ui/button";
import { Section, SwitchField, TextArea, TextField } from "../../parties/controls";
import type { CompanyRecord } from "./companyForm";
import { CredentialErrorBanner } from "./CredentialErrorBanner";
import { authContextError, canSaveExtraText, canSaveIdwew, EXTRA_TEXT_LIMIT, extraTextLength, unitFilterError } from "./panelRules";

// The page's own sidebar mark, shown dimmed while the company has none.
const DEFAULT_SIDEBAR_LOGO =
  "data:image/svg+xml;utf8," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128"><rect width="128" height="128" rx="28" fill="#2563eb"/>' +
      '<path d="M40 30h52v16H58v14h28v16H58v22H40z" fill="#fff"/></svg>',
  );

function failed(operation: string) {
  return (error: unknown) => {
    console.error(`${operation} failed:`, error);
    notify.error(formatError(error));
  };
}

// A file from the single-file dialog; nothing for a cancel (or, defensively, several files).
async function pickFile(title: string, filterName: string): Promise<string | null> {
  let chosen: unknown;
  try {
    chosen = await openDialog({ title, filters: [{ name: filterName, extensions: ["png", "svg"] }] });
  } catch (error) {
    console.error("Failed to open file dialog:", error);
    notify.error("Nie udało się otworzyć okna wyboru pliku");
    return null;
  }
  return typeof chosen === "string" ? chosen : null;
}

type LogoKind = "company" | "sidebar";

const LOGO_TEXTS = {
  company: {
    title: "Logo firmy",
    alt: "Logo firmy",
    dialogTitle: "Wybierz plik logo (PNG 800x300 lub SVG)",
    filter: "Logo",
    saved: "Logo zostało zapisane",
    removed: "Logo zostało usunięte",
    note: "Wymagany format: PNG o wymiarach dokładnie 800×300 pikseli lub dowolny plik SVG.",
    upload: "upload_company_logo",
    remove: "remove_company_logo",
  },
  sidebar: {
    title: "Logo w menu bocznym",
    alt: "Logo w menu bocznym",
    dialogTitle: "Wybierz logo do menu bocznego (PNG 128x128 lub SVG)",
    filter: "Logo sidebar",
    saved: "Logo sidebara zostało zapisane",
    removed: "Logo sidebara zostało usunięte",
    note: "Wymagany format: PNG o wymiarach dokładnie 128×128 pikseli lub dowolny plik SVG. Używane jako ikona firmy w bocznym menu wyboru.",
    upload: "upload_sidebar_logo",
    remove: "remove_sidebar_logo",
  },
} as const;

function LogoBlock({ companyId, kind }: { companyId: number; kind: LogoKind }) {
  const client = useQueryClient();
  const texts = LOGO_TEXTS[kind];
  const query = useQuery(kind === "company" ? queries.companyLogo(companyId) : queries.sidebarLogo(companyId));
  logQueryFailure(query.isError, query.error, kind === "company" ? "load company logo (settings preview)" : "load sidebar logo (settings preview)");
  const logo = query.data ?? null;
  const key = kind === "company" ? queryKeys.companyLogoFor(companyId) : queryKeys.sidebarLogoFor(companyId);
  const changed = (message: string) => {
    void refresh(client, key);
    void refresh(client, queryKeys.companies);
    notify.success(message);
  };
  const upload = useMutation({
    mutationFn: async () => {
      const path = await pickFile(texts.dialogTitle, texts.filter);
      if (path === null) return false;
      await (kind === "company" ? commands.uploadCompanyLogo(companyId, path) : commands.uploadSidebarLogo(companyId, path));
      return true;
    },
    onSuccess: (uploaded) => uploaded && changed(texts.saved),
    onError: failed(texts.upload),
  });
  const remove = useMutation({
    mutationFn: () => (kind === "company" ? commands.removeCompanyLogo(companyId) : commands.removeSidebarLogo(companyId)),
    onSuccess: () => changed(texts.removed),
    onError: failed(texts.remove),
  });

  return (
    <div className="grid gap-2" data-logo={kind}>
      <p className="text-sm font-medium">{texts.title}</p>
      <div className="flex flex-wrap items-center gap-4">
        {kind === "company" ? (
          <div className="flex h-20 w-56 items-center justify-center rounded-md border border-border bg-white p-2">
            {logo ? (
              <img src={logo} alt={texts.alt} className="max-h-full max-w-full object-contain" />
            ) : (
              <span className="text-sm text-neutral-400">Twoje logo tutaj</span>
            )}
          </div>
        ) : (
          <div className="flex size-20 items-center justify-center rounded-md border border-border bg-[conic-gradient(#e5e5e5_25%,#fff_0_50%,#e5e5e5_0_75%,#fff_0)] bg-[length:16px_16px] p-2">
            {logo ? (
              <img src={logo} alt={texts.alt} className="max-h-full max-w-full object-contain" />
            ) : (
              <img src={DEFAULT_SIDEBAR_LOGO} alt="Domyślne logo Fakton" className="max-h-full max-w-full opacity-40" />
            )}
          </div>
        )}
        <div className="flex gap-2">
          <Button variant="outline" data-action={`upload-${kind}-logo`} disabled={upload.isPending} onClick={() => upload.mutate()}>
            {upload.isPending ? "Wgrywanie..." : logo ? "Zmień logo" : "Wgraj logo"}
          </Button>
          {logo && (
            <Button variant="outline" data-action={`remove-${kind}-logo`} disabled={remove.isPending} onClick={() => remove.mutate()}>
              {remove.isPending ? "Usuwanie..." : "Usuń logo"}
            </Button>
          )}
        </div>
      </div>
      <p className="text-xs text-muted-foreground">{texts.note}</p>
    </div>
  );
}

function PersonalizationPanel({ company }: { company: CompanyRecord }) {
  const client = useQueryClient();
  const [text, setText] = useState(company.invoice_extra_text ?? "");
  const [savedText, setSavedText] = useState(company.invoice_extra_text ?? "");
  const [qr, setQr] = useState(company.payment_qr_on_pdf ?? false);
  const saveText = useMutation({
    mutationFn: (value: string) => commands.updateInvoiceExtraText(company.id, value),
    onSuccess: (_, value) => {
      notify.success("Tekst dodatkowy został zapisany");
      setSavedText(value);
      void refresh(client, queryKeys.companies);
    },
    onError: failed("update_invoice_extra_text"),
  });
  const saveQr = useMutation({
    mutationFn: (enabled: boolean) => commands.updatePaymentQrOnPdf(company.id, enabled),
    onSuccess: (_, enabled) => {
      notify.success(enabled ? "Kod QR do zapłaty będzie dodawany do PDF" : "Kod QR do zapłaty nie będzie dodawany do PDF");
      void refresh(client, queryKeys.companies);
    },
    onError: (error, enabled) => {
      setQr(!enabled);
      failed("update_payment_qr_on_pdf")(error);
    },
  });
  const length = extraTextLength(text);

  return (
    <Section title="Personalizacja" data-panel="personalization">
      <p className="text-sm text-muted-foreground">
        Ustawienia widoczne na wygenerowanych fakturach PDF tej firmy oraz w bocznym menu wyboru firmy.
      </p>
      <LogoBlock companyId={company.id} kind="company" />
      <div className="grid gap-2">
        <div className="flex items-center justify-between">
          <label htmlFor="company-extra-text" className="text-sm font-medium">
            Dodatkowy tekst na fakturze
          </label>
          <span data-counter="extra-text" className={length > EXTRA_TEXT_LIMIT ? "text-sm text-destructive-foreground" : "text-sm text-muted-foreground"}>
            {length} / {EXTRA_TEXT_LIMIT}
          </span>
        </div>
        <TextArea
          id="company-extra-text"
          rows={4}
          placeholder={"www.twojafirma.pl\ntel. +48 600 000 000\nIBAN: PL61 1090 1014 0000 0712 1981 2874"}
          value={text}
          onChange={(event) => setText(event.target.value)}
        />
        <p className="text-xs text-muted-foreground">
          Emoji i inne znaki spoza podstawowego alfabetu nie są renderowane na fakturze — używaj zwykłego tekstu.
        </p>
        <div>
          <Button
            variant="outline"
            data-action="save-extra-text"
            disabled={!canSaveExtraText(text, savedText, saveText.isPending)}
            onClick={() => saveText.mutate(text)}
          >
            {saveText.isPending ? "Zapisywanie..." : "Zapisz tekst"}
          </Button>
        </div>
      </div>
      <SwitchField
        id="company-payment-qr"
        label="Kod QR do zapłaty na PDF"
        checked={qr}
        onCheckedChange={(checked) => {
          setQr(checked);
          saveQr.mutate(checked);
        }}
        description={
          <>
            Kontrahent skanuje kod w aplikacji swojego banku i płaci bez przepisywania danych. Kod pojawia się na fakturach
            wystawionych i pro-formach w sekcji płatności.
            <br />
            Warunki: dokument w PLN, płatność przelewem, dokument nieoznaczony jako zapłacony i rachunek z poprawnym
            numerem. Gdy któryś nie jest spełniony, PDF powstaje bez kodu.
          </>
        }
      />
      <LogoBlock companyId={company.id} kind="sidebar" />
    </Section>
  );
}

type IdwewPanelProps = {
  company: CompanyRecord;
  kind: "unit" | "context";
};

function IdwewPanel({ company, kind }: IdwewPanelProps) {
  const client = useQueryClient();
  const initial = (kind === "unit" ? company.podmiot3_filter : company.auth_context_idwew) ?? "";
  const [input, setInput] = useState(initial);
  const [saved, setSaved] = useState(initial.trim());
  const nip = (company.nip ?? "").trim();
  const error = kind === "unit" ? unitFilterError(input) : authContextError(input, nip);
  const save = useMutation({
    mutationFn: (value: string) =>
      kind === "unit" ? commands.updatePodmiot3Filter(company.id, value) : commands.updateAuthContextIdwew(company.id, value),
    onSuccess: (_, value) => {
      setSaved(value);
      if (kind === "unit") {
        notify.success(value === "" ? "Filtr jednostki wyłączony" : "Filtr jednostki został zapisany");
        for (const key of [
          queryKeys.companies,
          queryKeys.activeCompany,
          queryKeys.invoices.all,
          queryKeys.dashboardStats,
          queryKeys.monthlySummary,
          queryKeys.unreadCount,
        ])
          void refresh(client, key);
      } else {
        notify.success(value === "" ? "Kontekst uwierzytelniania jednostki wyłączony" : "Kontekst uwierzytelniania jednostki został zapisany");
        void refresh(client, queryKeys.companies);
        void refresh(client, queryKeys.activeCompany);
      }
    },
    onError: failed(kind === "unit" ? "update_podmiot3_filter" : "update_auth_context_idwew"),
  });

  return (
    <Section title={kind === "unit" ? "Filtr jednostki" : "Kontekst uwierzytelniania KSeF"} data-panel={kind === "unit" ? "unit-filter" : "auth-context"}>
      <p className="text-sm text-muted-foreground">
        {kind === "unit"
          ? 'Dla firm z kilkoma placówkami na jednym NIP: pokazuj zakupy wyłącznie wybranej jednostki wewnętrznej (podmiot dodatkowy w roli „Odbiorca”, wskazany identyfikatorem wewnętrznym) i ukrywaj sprzedaż oznaczoną identyfikatorami wewnętrznymi innych jednostek. Faktury sprzedaży bez oznaczenia jednostki pozostają widoczne. Pozostaw puste, aby widzieć wszystko.'
          : "Dla jednostek podrzędnych (np. działów urzędu), które logują się do KSeF identyfikatorem wewnętrznym jednostki (NIP firmy, łącznik i 5 cyfr) zamiast głównym NIP. Token lub certyfikat KSeF musi być wygenerowany dla tej samej jednostki. Pozostaw puste, aby uwierzytelniać się głównym NIP firmy."}
      </p>
      <div className="flex items-end gap-2">
        <TextField
          id={kind === "unit" ? "company-unit-idwew" : "company-context-idwew"}
          label="Identyfikator wewnętrzny jednostki"
          placeholder={kind === "unit" ? "np. 1234567890-00001" : `np. ${nip}-00001`}
          value={input}
          onValueChange={setInput}
          wrapperClassName="flex-1"
        />
        <Button
          variant="outline"
          data-action={kind === "unit" ? "save-unit-filter" : "save-auth-context"}
          disabled={!canSaveIdwew(input, saved, error, save.isPending)}
          onClick={() => save.mutate(input.trim())}
        >
          {save.isPending ? "Zapisywanie..." : "Zapisz"}
        </Button>
      </div>
      {error && <p className="text-sm text-destructive-foreground">{error}</p>}
      {kind === "context" && (
        <p className="text-xs text-muted-foreground">
          Zmiana zostanie użyta przy następnym logowaniu do KSeF (np. przy kolejnej synchronizacji).
        </p>
      )}
    </Section>
  );
}

export function CompanyBackgroundPanel({ company, state }: { company: CompanyRecord; state: BackgroundState | undefined }) {
  const client = useQueryClient();
  const change = useMutation({
    mutationFn: async (enabled: boolean) => {
      // Shown at once: the running read is dropped and the cached list rewritten first.
      await client.cancelQueries({ queryKey: queryKeys.backgroundStates });
      client.setQueryData<BackgroundState[]>(queryKeys.backgroundStates, (states) =>
        states?.map((entry) => (entry.company_id === company.id ? { ...entry, background_enabled: enabled } : entry)),
      );
      await commands.setCompanyBackgroundEnabled(company.id, enabled);
    },
    onSuccess: (_, enabled) => notify.success(enabled ? "Praca w tle włączona" : "Praca w tle wyłączona"),
    onError: (error) => notify.error(formatError(error)),
    onSettled: () => void refresh(client, queryKeys.backgroundStates),
  });
  const enabled = state?.background_enabled ?? true;

  return (
    <Section title="Praca w tle" data-panel="company-background">
      <SwitchField
        id="company-background-enabled"
        label="Synchronizuj i wysyłaj faktury w tle"
        checked={enabled}
        disabled={!state || change.isPending}
        onCheckedChange={(checked) => change.mutate(checked)}
      />
      <p className="text-sm text-muted-foreground">
        Fakton sama pobiera faktury tej firmy z KSeF, wysyła faktury z kolejki i ponawia wysyłkę przerwaną zamknięciem
        aplikacji. Ręczna synchronizacja i wysyłka działają niezależnie od tego ustawienia.
      </p>
      {state && !state.background_enabled && state.ready_to_send_count > 0 && (
        <p className="text-sm text-warning-foreground">{queueWaitingText(state.ready_to_send_count)}</p>
      )}
      {state?.credential_error != null && <CredentialErrorBanner companyId={company.id} error={state.credential_error} />}
    </Section>
  );
}

export function CompanyPanels({ company, backgroundState }: { company: CompanyRecord; backgroundState: BackgroundState | undefined }) {
  return (
    <>
      <PersonalizationPanel company={company} />
      <IdwewPanel company={company} kind="unit" />
      <IdwewPanel company={company} kind="context" />
      <CompanyBackgroundPanel company={company} state={backgroundState} />
    </>
  );
}
