// The one notifier: every toast of the page goes through here and so also into the
// notification centre, whose entry is marked read when the toast closes.

import type { ExternalToast } from "sonner";
import { notificationStore, type NotificationType } from "../stores/notificationStore";
import { formatError } from "./ipc";
import { rateLimitText, syncFailuresText, type SyncFailure } from "./texts";
import { withToasts } from "./toasts";

const DURATIONS: Record<Exclude<NotificationType, "error">, number> = {
  success: 3000,
  warning: 8000,
  info: 5000,
};

// How long an error stays: time to read it, never shorter than 10 s (any success lasts 3 s),
// at most 30 s. An error that closed by itself stays unread in the centre, so the bell's count
// leads back to it; one the user closed was read.
export function errorDuration(message: string): number {
  return Math.min(30_000, Math.max(10_000, 2_000 + 60 * message.length));
}

// Adds a centre entry and answers the toast hooks that mark it read when the toast closes.
function storeAndLink(type: NotificationType, message: string): Pick<ExternalToast, "onDismiss" | "onAutoClose"> {
  const id = notificationStore.getState().add(type, message);
  const markRead = () => notificationStore.getState().markRead(id);
  return type === "error" ? { onDismiss: markRead } : { onDismiss: markRead, onAutoClose: markRead };
}

let lastToastId = 0;

// The toast's id is known at once, also while the toast library is still being read.
function show(type: NotificationType, message: string, options: ExternalToast = {}): string | number {
  const duration = options.duration ?? (type === "error" ? errorDuration(message) : DURATIONS[type]);
  const id = options.id ?? `toast-${++lastToastId}`;
  const shown = { ...options, id, duration, ...storeAndLink(type, message) };
  withToasts(({ toast }) => toast[type](message, shown));
  return id;
}

export const notify = {
  success: (message: string, options?: ExternalToast) => show("success", message, options),
  error: (message: string, options?: ExternalToast) => show("error", message, options),
  warning: (message: string, options?: ExternalToast) => show("warning", message, options),
  info: (message: string, options?: ExternalToast) => show("info", message, options),
  dismiss: (id: string | number) => withToasts(({ toast }) => toast.dismiss(id)),
  storeAndLink,
};

// A failed change: a short Polish context, a colon and the error's text.
export function notifyFailure(context: string, error: unknown): void {
  notify.error(`${context}: ${formatError(error)}`);
}

// ------------------------------------------------------------ synchronisation toasts

export function showSyncDone(text: string): void {
  notify.success(text, { id: "ksef-sync-done", duration: 3000 });
}

export function showSyncFailed(text: string, type: "error" | "warning" = "error"): void {
  notify[type](text, { id: "ksef-sync-failed" });
}

export function showSyncFailures(failures: SyncFailure[], openDetails: () => void, lead?: string): void {
  if (failures.length === 0) return;
  notify.warning(syncFailuresText(failures, lead), {
    id: "ksef-sync-failures",
    duration: 15000,
    action: { label: "Pokaż szczegóły", onClick: openDetails },
  });
}

export function showRateLimited(retryAfterSecs: number, work?: string): void {
  notify.warning(rateLimitText(retryAfterSecs, work));
}

const BUSY = "Trwa synchronizacja w tle";
const DEFERRED = "Synchronizacja odłożona";

// A busy or deferred answer of a synchronisation command: shown here and reported handled;
// anything else is left to the caller.
export function handleSyncBusyError(error: unknown, hint = "Spróbuj za chwilę."): boolean {
  const text = formatError(error);
  if (text.startsWith(DEFERRED)) {
    showSyncFailed(text, "warning");
    return true;
  }
  if (!text.startsWith(BUSY)) return false;
  notify.warning(text.slice(BUSY.length).startsWith(";") ? text : `${BUSY}. ${hint}`);
  return true;
}
