// The background work process: its state, start and stop, how long it outlives the window,
// the emergency switch, and each company's last background synchronisation.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { logQueryFailure, refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { Section, SwitchField } from "../../parties/controls";
import {
  BACKGROUND_MODES,
  canStart,
  canStop,
  daemonCompanyLine,
  emergencyNote,
  hostStateDetail,
  hostStateLabel,
  rateLimitBadge,
  type BackgroundInfo,
  type BackgroundMode,
  type DaemonStatus,
  type Tone,
} from "./backgroundRules";

const PILL: Record<Tone, string> = {
  ok: "bg-green-500/15 text-success-foreground",
  pending: "bg-amber-500/15 text-warning-foreground",
  warning: "bg-amber-500/15 text-warning-foreground",
  muted: "bg-muted text-muted-foreground",
};

export function BackgroundWorkPanel() {
  const client = useQueryClient();
  const status = useQuery({ ...queries.daemonStatus(true), select: (data) => data as DaemonStatus });
  logQueryFailure(status.isError, status.error, "load daemon status");
  const [modeError, setModeError] = useState<string | null>(null);
  const settle = () => void refresh(client, queryKeys.daemonStatus);
  const toastError = (error: unknown) => notify.error(formatError(error));

  const start = useMutation({ mutationFn: () => commands.daemonStart(), onError: toastError, onSettled: settle });
  const stop = useMutation({ mutationFn: () => commands.daemonStop(), onError: toastError, onSettled: settle });
  const mode = useMutation({
    mutationFn: (value: BackgroundMode) => commands.setBackgroundMode(value) as Promise<BackgroundInfo>,
    onSuccess: (background) => {
      setModeError(null);
      client.setQueryData<DaemonStatus>(queryKeys.daemonStatus, (current) => (current ? { ...current, background } : current));
      notify.success("Tryb pracy w tle zapisany");
    },
    onError: (error) => setModeError(formatError(error)),
    onSettled: settle,
  });
  const emergency = useMutation({
    mutationFn: (disabled: boolean) => commands.setDaemonDisabled(disabled),
    onSuccess: (_, disabled) => notify.success(disabled ? "Tryb awaryjny włączony" : "Tryb awaryjny wyłączony"),
    onError: toastError,
    onSettled: settle,
  });

  const data = status.data;
  const state = data?.host.state ?? "";
  const busy = start.isPending || stop.isPending;
  const { label, tone } = data ? hostStateLabel(data.host) : { label: "", tone: "muted" as Tone };
  const companies = data?.daemon?.companies ?? [];
  const note = data ? emergencyNote(data.daemon_disabled, state, data.disabled_reason) : null;

  return (
    <Section title="Praca w tle" data-panel="background-work">
      <p className="text-sm text-muted-foreground">
        Synchronizację z KSeF, wysyłkę faktur z kolejki i faktury cykliczne wykonuje osobny proces{" "}
        <code className="rounded bg-muted px-1">fakton serve</code>, uruchamiany razem z oknem aplikacji. Gdy działa,
        wykonuje też ręczną synchronizację i wysyłkę z karty faktury; po zatrzymaniu robi to okno.
      </p>
      {status.isError && (
        <p className="text-sm text-destructive-foreground">
          Nie udało się odczytać stanu pracy w tle: {formatError(status.error)}
        </p>
      )}
      {data && (
        <>
          <div className="flex flex-col gap-1">
            <div className="flex items-center gap-2 text-sm">
              <span className="font-medium">Stan</span>
              <span data-host-state={state} className={cn("rounded-full px-2 py-0.5 text-xs font-medium", PILL[tone])}>
                {label}
              </span>
            </div>
            <p className="text-sm text-muted-foreground" data-host-detail>
              {hostStateDetail(data.host)}
            </p>
            {data.daemon_error && (
              <p className="text-sm text-warning-foreground">
                Proces nie odpowiedział na pytanie o stan: {data.daemon_error}.
              </p>
            )}
          </div>
          <div className="flex gap-2">
            <Button
              variant="outline"
              data-action="daemon-start"
              disabled={!canStart(state, data.disabled_reason, busy)}
              onClick={() => start.mutate()}
            >
              {start.isPending ? "Uruchamianie..." : "Uruchom"}
            </Button>
            <Button variant="outline" data-action="daemon-stop" disabled={!canStop(state, busy)} onClick={() => stop.mutate()}>
              {stop.isPending || state === "stopping" ? "Zatrzymywanie..." : "Zatrzymaj"}
            </Button>
          </div>

          {companies.length > 0 && (
            <div className="flex flex-col gap-1">
              <p className="text-sm font-medium">Ostatnia synchronizacja w tle</p>
              {companies.map((company) => (
                <div key={company.id} className="flex flex-wrap items-center gap-2 text-sm" data-daemon-company={company.id}>
                  <span>{daemonCompanyLine(company)}</span>
                  {!company.background && (
                    <span className="rounded bg-muted px-1.5 py-0.5 text-xs text-muted-foreground">bez pracy w tle</span>
                  )}
                  {rateLimitBadge(company) && (
                    <span className="rounded bg-amber-500/15 px-1.5 py-0.5 text-xs text-warning-foreground" data-rate-limit>
                      {rateLimitBadge(company)}
                    </span>
                  )}
                </div>
              ))}
            </div>
          )}

          <fieldset className="flex flex-col gap-2" data-section="background-mode">
            <legend className="mb-1 text-sm font-medium">Praca w tle po zamknięciu okna</legend>
            {BACKGROUND_MODES.map((entry) => (
              <label key={entry.value} className="flex items-start gap-2 text-sm">
                <input
                  type="radio"
                  name="background-mode"
                  value={entry.value}
                  className="mt-1 accent-primary"
                  checked={data.background.mode === entry.value}
                  disabled={mode.isPending}
                  onChange={() => mode.mutate(entry.value)}
                />
                <span className="flex flex-col">
                  <span className="font-medium">{entry.label}</span>
                  <span className="text-xs text-muted-foreground">{entry.description}</span>
                </span>
              </label>
            ))}
            {modeError && <p className="text-sm text-destructive-foreground" data-mode-error>{modeError}</p>}
            {data.background.login_start_notice && (
              <p className="text-sm text-warning-foreground">{data.background.login_start_notice}</p>
            )}
            {data.background.login_start &&
              (data.background.login_start.installed ? (
                <p className="text-sm text-muted-foreground">Wpis startowy: {data.background.login_start.location}</p>
              ) : (
                <p className="text-sm text-warning-foreground">
                  Wpisu startowego nie ma w systemie, więc proces nie ruszy po zalogowaniu. Uruchom aplikację ponownie, a
                  Fakton go odtworzy.
                </p>
              ))}
          </fieldset>

          <SwitchField
            id="daemon-disabled"
            label="Nie uruchamiaj osobnego procesu (tryb awaryjny)"
            checked={data.daemon_disabled}
            disabled={emergency.isPending}
            onCheckedChange={(checked) => emergency.mutate(checked)}
            description="Praca w tle zostaje wtedy w procesie aplikacji, jak dotychczas. Użyj, gdy osobny proces sprawia problemy. Włączenie działa od następnego uruchomienia aplikacji; po wyłączeniu kliknij Uruchom."
          />
          {note && <p className="text-sm text-warning-foreground">{note}</p>}
        </>
      )}
    </Section>
  );
}
