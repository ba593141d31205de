// A report from the page to the feedback service: the form's checks, the request body with
// its context, and the reading of the service's answer.

import type { NotificationEntry } from "../../stores/notificationStore";
import { formatError } from "../../shared/ipc";

export const FEEDBACK_KINDS = [
  { kind: "bug", label: "Zgłoś błąd" },
  { kind: "feature", label: "Zaproponuj funkcję" },
  { kind: "other", label: "Inne" },
] as const;

export type FeedbackKind = (typeof FEEDBACK_KINDS)[number]["kind"];

export type FeedbackForm = { type: FeedbackKind; title: string; body: string; email: string; includeLogs: boolean };

export const TITLE_MAX = 200;
export const BODY_MAX = 5000;
export const LOG_LINES = 50;
export const LOGS_UNAVAILABLE = "[Nie udało się pobrać logów]";
const MAX_NOTIFICATIONS = 10;

export function emptyForm(type: FeedbackKind = "bug"): FeedbackForm {
  return { type, title: "", body: "", email: "", includeLogs: false };
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export type FieldErrors = Partial<Record<"title" | "body" | "email", string>>;

export function validate(form: FeedbackForm): FieldErrors {
  const errors: FieldErrors = {};
  if (form.title.trim() === "") errors.title = "Tytuł jest wymagany";
  else if (form.title.length > TITLE_MAX) errors.title = "Maksymalnie 200 znaków";
  if (form.body.trim() === "") errors.body = "Opis jest wymagany";
  else if (form.body.length > BODY_MAX) errors.body = "Maksymalnie 5000 znaków";
  if (form.email !== "" && !EMAIL.test(form.email)) errors.email = "Nieprawidłowy format adresu email";
  return errors;
}

export type FeedbackContext = {
  appVersion?: string;
  ksefEnvironment?: string;
  osVersion: string;
  notifications: { type: string; message: string; timestamp: number }[];
  logTail?: string;
};

export type FeedbackBody = { type: FeedbackKind; title: string; body: string; email?: string; context: FeedbackContext };

// The newest ten errors and warnings of the centre (the centre keeps the newest first).
export function recentAlerts(items: NotificationEntry[]): FeedbackContext["notifications"] {
  return items
    .filter((entry) => entry.type === "error" || entry.type === "warning")
    .slice(0, MAX_NOTIFICATIONS)
    .map(({ type, message, timestamp }) => ({ type, message, timestamp }));
}

export function feedbackBody(
  form: FeedbackForm,
  context: { appVersion?: string; ksefEnvironment?: string; osVersion: string; items: NotificationEntry[]; logTail?: string },
): FeedbackBody {
  const body: FeedbackBody = {
    type: form.type,
    title: form.title,
    body: form.body,
    context: { osVersion: context.osVersion, notifications: recentAlerts(context.items) },
  };
  if (form.email !== "") body.email = form.email;
  if (context.appVersion !== undefined) body.context.appVersion = context.appVersion;
  if (context.ksefEnvironment !== undefined) body.context.ksefEnvironment = context.ksefEnvironment;
  if (context.logTail !== undefined) body.context.logTail = context.logTail;
  return body;
}

export type SendDeps = {
  serviceUrl: string;
  appVersion: () => Promise<string>;
  environment: () => Promise<string>;
  logTail: (lines: number) => Promise<string>;
  notifications: () => NotificationEntry[];
  userAgent: string;
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  warn: (text: string) => void;
};

export type SendOutcome = { ok: true; message: string } | { ok: false; message: string };

const settled = async <T>(what: string, call: () => Promise<T>): Promise<T | undefined> => {
  try {
    return await call();
  } catch (error) {
    console.error(`Feedback: ${what} unavailable:`, error);
    return undefined;
  }
};

async function jsonOf(response: Response): Promise<Record<string, unknown> | null> {
  try {
    const value = await response.json();
    return typeof value === "object" && value !== null ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function feedbackEndpoint(serviceUrl: string): string {
  return `${serviceUrl.replace(/\/+$/, "")}/api/feedback`;
}

export async function sendFeedback(form: FeedbackForm, deps: SendDeps): Promise<SendOutcome> {
  const [appVersion, ksefEnvironment] = await Promise.all([
    settled("version", deps.appVersion),
    settled("environment", deps.environment),
  ]);
  let logTail: string | undefined;
  if (form.includeLogs) {
    try {
      logTail = await deps.logTail(LOG_LINES);
    } catch (error) {
      console.error("Feedback: reading the log failed:", error);
      logTail = LOGS_UNAVAILABLE;
      deps.warn("Nie udało się pobrać logów — zgłoszenie zostanie wysłane bez nich.");
    }
  }
  const body = feedbackBody(form, {
    appVersion,
    ksefEnvironment,
    osVersion: deps.userAgent,
    items: deps.notifications(),
    logTail,
  });
  const prefix = "Nie udało się wysłać zgłoszenia: ";
  let response: Response;
  try {
    response = await deps.fetch(feedbackEndpoint(deps.serviceUrl), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch (error) {
    console.error("Feedback request failed:", error);
    return { ok: false, message: `${prefix}Brak połączenia z serwerem. Sprawdź połączenie internetowe i spróbuj ponownie.` };
  }
  try {
    const answer = await jsonOf(response);
    if (!response.ok) {
      const error = typeof answer?.error === "string" && answer.error !== "" ? answer.error : `HTTP ${response.status}`;
      return { ok: false, message: prefix + error };
    }
    return {
      ok: true,
      message:
        answer?.fallback === "email"
          ? "Zgłoszenie nie mogło zostać zapisane automatycznie, ale administrator został powiadomiony mailem i odezwie się tak szybko, jak to możliwe."
          : "Zgłoszenie zostało wysłane. Dziękujemy!",
    };
  } catch (error) {
    return { ok: false, message: prefix + formatError(error) };
  }
}
