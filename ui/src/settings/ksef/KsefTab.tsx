// The KSeF tab: the environment, the active company's login (certificate or token), its two
// certificates, the automatic synchronisation, then the background work panel and the rewind.

import { useQuery, type UseQueryResult } from "@tanstack/react-query";
import { Loader2 } from "lucide-react";
import { useState } from "react";
import { formatError } from "../../shared/ipc";
import { queries } from "../../shared/queries";
import { logQueryFailure, type BackgroundState } from "../../shared/queryClient";
import { pageSettings } from "../../shared/settings";
import { openInBrowser } from "../../shared/shellServices";
import { notify } from "../../shared/notify";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { Section, SelectField, StatusBox, SwitchField, TextField } from "../../parties/controls";
import type { CompanyRecord } from "../companies/companyForm";
import { CredentialErrorBanner } from "../companies/CredentialErrorBanner";
import { shellOps } from "../../shell/ops";
import { BackgroundWorkPanel } from "./BackgroundWorkPanel";
import { CertificatePanel } from "./CertificatePanel";
import type { KsefMutations } from "./ksefMutations";
import { authCheckFailureText, ENVIRONMENTS, SYNC_INTERVALS, type CertificateStatus, type Environment } from "./ksefRules";
import { SyncRewindSection } from "./SyncRewindSection";

type Props = {
  environment: UseQueryResult<string>;
  activeCompany: CompanyRecord | null | undefined;
  authStatus: UseQueryResult<unknown>;
  authCertificate: UseQueryResult<unknown>;
  syncPreferences: UseQueryResult<unknown>;
  backgroundStates: Map<number, BackgroundState>;
  mutations: KsefMutations;
};

function openLink(url: string | undefined) {
  if (!url) return;
  openInBrowser(url).catch((error) => notify.error(formatError(error)));
}

function TokenEntry({ mutations, hasToken }: { mutations: KsefMutations; hasToken: boolean | undefined }) {
  const [token, setToken] = useState("");
  const save = () =>
    mutations.saveToken.mutate(token, {
      onSuccess: () => setToken(""),
    });
  return (
    <div className="grid gap-2" data-section="ksef-token">
      <div className="flex items-end gap-2">
        <TextField
          id="ksef-token"
          type="password"
          autoComplete="off"
          label="Token KSeF"
          placeholder={hasToken ? "Token zapisany — wpisz nowy, aby go zastąpić" : "Wklej token wygenerowany w portalu KSeF"}
          value={token}
          onValueChange={setToken}
          onKeyDown={(event) => event.key === "Enter" && token.trim() !== "" && save()}
          wrapperClassName="flex-1"
        />
        <Button variant="outline" disabled={token.trim() === "" || mutations.saveToken.isPending} onClick={save}>
          {mutations.saveToken.isPending ? "Zapisywanie..." : "Zapisz token"}
        </Button>
      </div>
      <p className="text-xs text-muted-foreground">
        {hasToken ? "Token jest zapisany (zaszyfrowany). " : "Brak zapisanego tokenu. "}
        Zamiast certyfikatu możesz uwierzytelniać się tokenem KSeF; zapisanie nowego tokenu wznawia pracę w tle
        wstrzymaną po odrzuceniu poprzedniego.
      </p>
    </div>
  );
}

export function KsefTab({ environment, activeCompany, authStatus, authCertificate, syncPreferences, backgroundStates, mutations }: Props) {
  const tokenStatus = useQuery(queries.ksefTokenStatus(environment.data));
  logQueryFailure(tokenStatus.isError, tokenStatus.error, "check KSeF token status");
  const current = environment.data as Environment | undefined;
  const credentialError = activeCompany ? backgroundStates.get(activeCompany.id)?.credential_error : undefined;
  const auth = authStatus.data as { authenticated: boolean; environment: string } | undefined;
  const hasCertificate = (authCertificate.data as CertificateStatus | undefined)?.has_certificate === true;
  const hasToken = (tokenStatus.data as { has_token?: boolean } | undefined)?.has_token;
  const prefs = syncPreferences.data as { auto_sync: boolean; sync_interval_minutes: number } | undefined;
  const autoSync = prefs?.auto_sync ?? true;
  const interval = prefs?.sync_interval_minutes ?? 15;
  const prefsBusy = syncPreferences.isLoading || mutations.syncPreferences.isPending;
  const settings = pageSettings();
  const portal = settings?.ksefPortal[current ?? "production"];

  return (
    <div className="flex flex-col gap-4" data-tab-content="ksef">
      <Section title="Środowisko KSeF" data-section="environment">
        <div className="flex gap-2">
          {ENVIRONMENTS.map((env) => (
            <Button
              key={env.id}
              data-environment={env.id}
              aria-pressed={current === env.id}
              variant={current === env.id ? "default" : "outline"}
              disabled={mutations.switchEnvironment.isPending}
              onClick={() => current !== env.id && shellOps.guarded(() => mutations.switchEnvironment.mutate(env.id))}
            >
              <span className={cn("size-2.5 rounded-full", env.dot)} />
              {env.label}
            </Button>
          ))}
        </div>
        {mutations.switchEnvironment.isPending && <p className="text-sm text-muted-foreground">Przełączanie środowiska...</p>}
      </Section>

      {activeCompany && credentialError != null && <CredentialErrorBanner companyId={activeCompany.id} error={credentialError} />}

      <Section title="Uwierzytelnianie" data-section="auth">
        {authStatus.isError ? (
          <StatusBox tone="error">{authCheckFailureText(formatError(authStatus.error))}</StatusBox>
        ) : auth?.authenticated ? (
          <div className="flex items-center gap-3">
            <StatusBox tone="ok" className="flex-1" data-auth="authenticated">
              Uwierzytelniony ({ENVIRONMENTS.find((env) => env.id === auth.environment)?.label ?? auth.environment})
            </StatusBox>
            <Button variant="outline" disabled={mutations.logout.isPending} onClick={() => mutations.logout.mutate()}>
              Wyloguj
            </Button>
          </div>
        ) : (
          <div className="flex items-center gap-3">
            <StatusBox tone="muted" className="flex-1" data-auth="unauthenticated">
              Nieuwierzytelniony
            </StatusBox>
            <Button
              data-action="authenticate"
              disabled={!(hasCertificate || hasToken === true) || mutations.authenticate.isPending}
              onClick={() => mutations.authenticate.mutate()}
            >
              {mutations.authenticate.isPending ? (
                <>
                  <Loader2 className="size-4 animate-spin" />
                  Uwierzytelnianie...
                </>
              ) : (
                "Uwierzytelnij"
              )}
            </Button>
          </div>
        )}
        {!authStatus.isError && <TokenEntry mutations={mutations} hasToken={hasToken} />}
      </Section>

      <Section title="Certyfikaty" data-section="certificates">
        <CertificatePanel type="authentication" />
        <CertificatePanel type="offline" />
        <p className="text-sm text-muted-foreground">
          Certyfikaty pobierasz z{" "}
          <button type="button" className="text-info-foreground underline" onClick={() => openLink(portal)}>
            portalu KSeF
          </button>{" "}
          używając podpisu kwalifikowanego lub profilu zaufanego, a następnie wgrywasz pliki certyfikatu (.crt) i klucza
          (.key) powyżej.{" "}
          <button type="button" className="text-info-foreground underline" onClick={() => openLink(settings?.documentationUrl)}>
            Dokumentacja
          </button>
        </p>
      </Section>

      <Section title="Synchronizacja" data-section="sync">
        <SwitchField
          id="ksef-auto-sync"
          label="Automatyczna synchronizacja przy starcie"
          checked={autoSync}
          disabled={prefsBusy}
          onCheckedChange={(checked) => mutations.syncPreferences.mutate({ autoSync: checked, syncIntervalMinutes: interval })}
        />
        <SelectField
          id="ksef-sync-interval"
          label="Częstotliwość synchronizacji"
          wrapperClassName="max-w-xs"
          value={String(interval)}
          options={SYNC_INTERVALS}
          disabled={prefsBusy || !autoSync}
          onValueChange={(value) => mutations.syncPreferences.mutate({ autoSync, syncIntervalMinutes: Number(value) })}
        />
        {syncPreferences.isError && (
          <p className="text-sm text-destructive-foreground">
            Nie udało się odczytać ustawień synchronizacji — widoczne są wartości domyślne. Możesz je zmienić i zapisać.
          </p>
        )}
      </Section>

      <BackgroundWorkPanel />
      <SyncRewindSection />
    </div>
  );
}
