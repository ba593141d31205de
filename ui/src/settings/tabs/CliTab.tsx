// The command-line settings: installing the command-line tool, and whether AI assistants may
// finalise documents in production.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { logQueryFailure, refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { pageSettings } from "../../shared/settings";
import { openInBrowser } from "../../shared/shellServices";
import { Button } from "../../shared/ui/button";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { Amber, Code, Section, Switch } from "../more/controls";

type CliStatus = {
  bundled_path?: string | null;
  installed_path?: string | null;
  external_path?: string | null;
  version?: string | null;
  bundled_version?: string | null;
  update_available?: boolean;
  packaged?: boolean;
};

const onWindows = () => typeof navigator !== "undefined" && navigator.userAgent.includes("Windows");

function Link({ href, children }: { href: string; children: string }) {
  return (
    <a
      href={href}
      className="underline"
      onClick={(event) => {
        event.preventDefault();
        void openInBrowser(href).catch((error) => notify.error(formatError(error)));
      }}
    >
      {children}
    </a>
  );
}

export function CliTab() {
  return (
    <div className="space-y-6" data-testid="cli-tab">
      <CliSection />
      <AiSection />
    </div>
  );
}

function CliSection() {
  const client = useQueryClient();
  const status = useQuery(queries.cliStatus());
  logQueryFailure(status.isError, status.error, "load CLI status");
  const [asking, setAsking] = useState(false);

  const install = useMutation({
    mutationFn: () => commands.cliInstall(),
    onSuccess: () => {
      void refresh(client, queryKeys.cliStatus);
      notify.success("CLI zainstalowane");
    },
    onError: (error) => {
      console.error("Failed to install CLI:", error);
      notify.error(`Błąd instalacji CLI: ${formatError(error)}`);
    },
  });
  const uninstall = useMutation({
    mutationFn: () => commands.cliUninstall(),
    onSuccess: () => {
      setAsking(false);
      void refresh(client, queryKeys.cliStatus);
      notify.success("CLI odinstalowane");
    },
    onError: (error) => {
      console.error("Failed to uninstall CLI:", error);
      notify.error(`Błąd odinstalowania CLI: ${formatError(error)}`);
    },
  });
  const busy = install.isPending || uninstall.isPending;
  const docs = pageSettings()?.documentationUrl ?? "";

  let body;
  if (status.isPending) body = <p className="text-sm text-muted-foreground">Sprawdzanie...</p>;
  else if (status.isError)
    body = (
      <p className="text-sm text-destructive-foreground">
        Nie udało się sprawdzić statusu CLI. {formatError(status.error)}
      </p>
    );
  else {
    const s = (status.data ?? {}) as CliStatus;
    const installed = Boolean(s.installed_path);
    body = (
      <div className="space-y-3 text-sm" id="cli-status">
        {installed && (
          <p>
            {s.version && <>Wersja: {s.version} · </>}Ścieżka: <Code>{s.installed_path}</Code>
          </p>
        )}
        {s.external_path && !installed && (
          <p>
            CLI jest dostępne w <Code>{s.external_path}</Code>. Fakton nie instalowała tego CLI, więc go nie aktualizuje ani nie usuwa.
          </p>
        )}
        {s.packaged && (
          <p>
            CLI jest częścią aplikacji z Microsoft Store i aktualizuje się razem z nią.{" "}
            {installed ? (
              <>
                W terminalu uruchomisz je poleceniem <Code>fakton</Code>.
              </>
            ) : (
              <>
                Polecenie <Code>fakton</Code> jest teraz wyłączone. Włącz je w Ustawieniach Windows: Aplikacje, Zaawansowane ustawienia
                aplikacji, Aliasy wykonywania aplikacji, Fakton. Możesz też zainstalować aplikację ponownie ze sklepu Microsoft Store.
              </>
            )}
          </p>
        )}
        {!s.packaged && s.update_available && (
          <div className="flex items-center gap-3">
            <Amber>
              Dostępna nowa wersja: {s.bundled_version} (zainstalowana: {s.version})
            </Amber>
            <Button id="cli-update" disabled={busy} onClick={() => install.mutate()}>
              {install.isPending ? "Aktualizowanie..." : "Aktualizuj CLI"}
            </Button>
          </div>
        )}
        {!s.packaged && s.bundled_path && !installed && (
          <div className="space-y-2">
            <Button id="cli-install" disabled={busy} onClick={() => install.mutate()}>
              {install.isPending ? "Instalowanie..." : "Zainstaluj CLI"}
            </Button>
            {!onWindows() && (
              <>
                <p>
                  Utworzy dowiązanie w <Code>~/.local/bin/</Code>. Upewnij się, że katalog jest w PATH:
                </p>
                <pre className="rounded bg-muted p-2 font-mono text-xs">export PATH="$HOME/.local/bin:$PATH"</pre>
              </>
            )}
          </div>
        )}
        {installed && (s.bundled_path || s.packaged) && (
          <div className="space-y-3">
            <p>
              CLI jest zainstalowane. Użyj <Code>fakton --help</Code> aby zobaczyć dostępne komendy, lub <Code>fakton mcp</Code> do
              integracji z czatem AI (ChatGPT, Claude).
            </p>
            <div className="space-y-1 rounded-md border border-border p-3">
              <p className="font-medium">Integracja z asystentami AI</p>
              <p>
                Wklej do czatu z AI: <Code>{pageSettings()?.assistantText ?? ""}</Code> — asystent sam się skonfiguruje i wyjaśni jak
                zacząć.
              </p>
              <p>
                Pełna dokumentacja: <Link href={`${docs}/cli`}>wiersz poleceń</Link>, <Link href={`${docs}/mcp`}>serwer MCP</Link>
              </p>
            </div>
            {!s.packaged && (
              <Button id="cli-uninstall" variant="destructive" disabled={busy} onClick={() => setAsking(true)}>
                {uninstall.isPending ? "Odinstalowywanie..." : "Odinstaluj CLI"}
              </Button>
            )}
          </div>
        )}
      </div>
    );
  }

  return (
    <Section title="Narzędzie wiersza poleceń (CLI)">
      {body}
      <ConfirmDialog
        open={asking}
        onOpenChange={setAsking}
        title="Odinstaluj CLI"
        description="Czy na pewno chcesz odinstalować narzędzie wiersza poleceń? Możesz je zainstalować ponownie w każdej chwili."
        pending={uninstall.isPending}
        onConfirm={() => uninstall.mutate()}
      />
    </Section>
  );
}

function AiSection() {
  const client = useQueryClient();
  const environment = useQuery(queries.currentEnvironment());
  logQueryFailure(environment.isError, environment.error, "load current environment");
  const settings = useQuery(queries.mcpWriteSettings());
  logQueryFailure(settings.isError, settings.error, "load MCP write settings");

  const change = useMutation({
    mutationFn: (enabled: boolean) => commands.setMcpProductionWrites(enabled),
    onSuccess: (_, enabled) => {
      void refresh(client, queryKeys.mcpWriteSettings);
      notify.success(
        enabled
          ? "Asystent AI może zatwierdzać dokumenty w produkcji po potwierdzeniu w czacie"
          : "Asystent AI nie zatwierdza już dokumentów w produkcji",
      );
    },
    onError: (error) => {
      console.error("Failed to set MCP production writes:", error);
      notify.error(`Nie udało się zapisać ustawienia: ${formatError(error)}`);
    },
  });

  const production = environment.data === "production";
  const disabled = !production || settings.isPending || settings.isError || change.isPending;

  return (
    <Section title="Integracja AI">
      <p className="text-sm text-muted-foreground">
        Asystent AI podłączony przez MCP czyta dane oraz tworzy i zmienia szkice, kontrahentów, produkty i harmonogramy w każdym
        środowisku. Zatwierdzenie dokumentu do wysyłki do KSeF i plik przelewów w środowisku produkcyjnym wymagają dodatkowo zgody
        poniżej oraz dwukrokowego potwierdzenia w czacie.
      </p>
      <Switch
        id="mcp-production-writes"
        checked={settings.data?.production_writes_enabled ?? false}
        disabled={disabled}
        onChange={(enabled) => change.mutate(enabled)}
      >
        Pozwól asystentowi AI zatwierdzać dokumenty w produkcji
      </Switch>
      <p className="text-xs text-muted-foreground">
        Po włączeniu asystent przed zatwierdzeniem albo plikiem przelewów pokazuje podgląd (numer, kontrahent, kwota) i prosi o zgodę.
        Zgoda działa raz i wygasa po 5 minutach. Tej opcji nie da się włączyć z czatu ani z wiersza poleceń.
      </p>
      {environment.data !== undefined && !production && (
        <Amber>
          Ustawienie dotyczy środowiska produkcyjnego. Przełącz środowisko na produkcję w zakładce KSeF, żeby je zobaczyć lub zmienić.
        </Amber>
      )}
      {environment.isError && (
        <p className="text-sm text-destructive-foreground">
          Nie udało się ustalić aktywnego środowiska, więc ustawienia nie da się teraz zmienić.
        </p>
      )}
      {settings.isError && <p className="text-sm text-destructive-foreground">Nie udało się odczytać ustawienia z bazy danych.</p>}
    </Section>
  );
}
