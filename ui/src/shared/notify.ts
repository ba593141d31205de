// The one notifier: every toast of the page goes through here and so also into the
// notification centre, whose entry is marked read when the toast closes.

import { toast, type ExternalToast } from "sonner";
import { notificationStore, type NotificationType } from "../stores/notificationStore";
import { formatError } from "./ipc";
import { rateLimitText, syncFailuresText, type SyncFailure } from "./texts";

const DURATIONS: Record<NotificationType, number> = {
  success: 3000,
  error: Infinity,
  warning: 8000,
  info: 5000,
};

// Adds a centre entry and answers the toast hooks that mark it read when the toast closes.
function storeAndLink(type: NotificationType, message: string): Pick<ExternalToast, "onDismiss" | "onAutoClose"> {
  const id = notificationStore.getState().add(type, message);
  const markRead = () => notificationStore.getState().markRead(id);
  return { onDismiss: markRead, onAutoClose: markRead };
}

function show(type: NotificationType, message: string, options: ExternalToast = {}): string | number {
  return toast[type](message, { duration: DURATIONS[type], ...options, ...storeAndLink(type, message) });
}

export const notify = {
  success: (message: string, options?: ExternalToast) => show("success", message, options),
  error: (message: string, options?: ExternalToast) => show("error", message, options),
  warning: (message: string, options?: ExternalToast) => show("warning", message, options),
  info: (message: string, options?: ExternalToast) => show("info", message, options),
  dismiss: (id: string | number) => toast.dismiss(id),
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
  notify[type](text, { id: "ksef-sync-failed", duration: type === "error" ? Infinity : 8000 });
}

export function showSyncFailures(failures: SyncFailure[], openDetails: () => void, lead?: string): void {
  if (failures.length === 0) return;
  notify.warning(syncFailuresText(failures, lead), {
    id: "ksef-sync-failures",
    duration: 15000,
    action: { label: "Pokaż szczegóły", onClick: openDetails },
  });
}

export function showRateLimited(retryAfterSecs: number): void {
  notify.warning(rateLimitText(retryAfterSecs));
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
