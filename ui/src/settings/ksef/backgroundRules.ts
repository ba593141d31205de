// The background work panel's reading of the host state: label, tone and detail line of each
// state, which of start and stop may be pressed, and the emergency-mode note.

import { formatDateTimePl } from "../../shared/texts";

export type HostStateName = "starting" | "running" | "disconnected" | "stopping" | "stopped" | "unavailable" | "disabled";

export type HostState = {
  state: HostStateName | string;
  pid?: number;
  version?: string;
  started_at?: string;
  hosted?: boolean;
  reason?: string;
};

export type BackgroundMode = "with_app" | "until_logout" | "always";

export type BackgroundInfo = {
  mode: BackgroundMode;
  login_start: { installed: boolean; location: string } | null;
  login_start_notice: string | null;
};

export type DaemonCompany = {
  id: number;
  name: string;
  nip: string;
  last_background_sync_at: string | null;
  background: boolean;
  rate_limited_for_secs: number | null;
  // With the limit: the work that waits, in Polish (absent from an earlier daemon).
  rate_limited_work?: string | null;
};

export type DaemonStatus = {
  host: HostState;
  daemon: { companies?: DaemonCompany[] } | null;
  daemon_error: string | null;
  background: BackgroundInfo;
  disabled_reason: string | null;
  daemon_disabled: boolean;
};

export type Tone = "ok" | "pending" | "warning" | "muted";

export const HOST_STATE_LABELS: Record<HostStateName, { label: string; tone: Tone }> = {
  starting: { label: "Łączenie", tone: "pending" },
  running: { label: "Działa", tone: "ok" },
  disconnected: { label: "Rozłączony", tone: "warning" },
  stopping: { label: "Zatrzymywanie", tone: "pending" },
  stopped: { label: "Zatrzymany", tone: "muted" },
  unavailable: { label: "Niedostępny", tone: "warning" },
  disabled: { label: "Wyłączony", tone: "muted" },
};

export function hostStateLabel(host: HostState): { label: string; tone: Tone } {
  return HOST_STATE_LABELS[host.state as HostStateName] ?? { label: host.state, tone: "muted" };
}

export function hostStateDetail(host: HostState): string {
  switch (host.state) {
    case "starting":
      return "Aplikacja łączy się z procesem pracy w tle albo go uruchamia.";
    case "running":
      return (
        `PID ${host.pid ?? "—"}, wersja ${host.version ?? "—"}, od ${formatDateTimePl(host.started_at ?? "")}` +
        (host.hosted === false ? "; proces samodzielny (uruchomiony z CLI), aplikacja nie zatrzyma go przy wyjściu" : "") +
        "."
      );
    case "disconnected":
      return "Połączenie z procesem pracy w tle zerwane; aplikacja ponawia co 5 sekund.";
    case "stopping":
      return "Proces kończy bieżący przebieg (do 30 sekund).";
    case "stopped":
      return "Pracę w tle wykonuje aplikacja, dopóki nie klikniesz Uruchom.";
    case "unavailable":
      return `Pracę w tle wykonuje aplikacja. Powód: ${host.reason ?? ""}`;
    case "disabled":
      return `Tryb awaryjny: pracę w tle wykonuje aplikacja (${host.reason ?? ""}).`;
    default:
      return "";
  }
}

export function canStart(state: string, disabledReason: string | null, busy: boolean): boolean {
  if (busy || state === "stopping") return false;
  return state === "stopped" || state === "unavailable" || (state === "disabled" && disabledReason === null);
}

export function canStop(state: string, busy: boolean): boolean {
  if (busy || state === "stopping") return false;
  return state === "starting" || state === "running" || state === "disconnected";
}

// At most one amber note under the emergency switch.
export function emergencyNote(daemonDisabled: boolean, state: string, disabledReason: string | null): string | null {
  if (daemonDisabled) return state !== "disabled" ? "Zmiana zadziała po ponownym uruchomieniu aplikacji." : null;
  if (disabledReason) return `Osobny proces jest wyłączony: ${disabledReason}.`;
  if (state === "disabled") return "Kliknij Uruchom, żeby uruchomić osobny proces już teraz.";
  return null;
}

export const BACKGROUND_MODES: { value: BackgroundMode; label: string; description: string }[] = [
  {
    value: "with_app",
    label: "Tylko gdy aplikacja jest otwarta",
    description: "Proces pracy w tle kończy się razem z oknem.",
  },
  {
    value: "until_logout",
    label: "Po zamknięciu okna, do wylogowania z systemu",
    description:
      "Fakton pobiera i wysyła faktury także bez otwartego okna; po ponownym otwarciu aplikacja łączy się z działającym procesem.",
  },
  {
    value: "always",
    label: "Zawsze, od zalogowania do systemu",
    description:
      "Fakton uruchamia proces po zalogowaniu do systemu, także bez otwierania aplikacji. Zatrzymaj wstrzymuje go do następnego uruchomienia aplikacji albo logowania.",
  },
];

// The line of one company in the last-sync list.
// The badge of a company KSeF holds back: how long, and which work waits when the daemon says.
export function rateLimitBadge(company: DaemonCompany): string | null {
  if (company.rate_limited_for_secs == null) return null;
  const badge = `limit KSeF jeszcze ${company.rate_limited_for_secs} s`;
  return company.rate_limited_work ? `${badge} (${company.rate_limited_work})` : badge;
}

export function daemonCompanyLine(company: DaemonCompany): string {
  return `${company.name} (${company.nip}) — ${
    company.last_background_sync_at ? formatDateTimePl(company.last_background_sync_at) : "jeszcze nie synchronizowana"
  }`;
}
