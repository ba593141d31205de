import { describe, expect, it, vi } from "vitest";
import type { NotificationEntry } from "../../stores/notificationStore";
import { emptyForm, feedbackEndpoint, sendFeedback, validate, type SendDeps } from "./feedback";

const entry = (n: number, type: NotificationEntry["type"] = "error"): NotificationEntry => ({
  id: String(n),
  type,
  message: `Błąd ${n}`,
  timestamp: 1000 + n,
  read: false,
});

// A service of the test's own: it records the request and answers as told.
function deps(answer: () => Promise<Response>, overrides: Partial<SendDeps> = {}) {
  const sent: { url: string; init: RequestInit }[] = [];
  const warnings: string[] = [];
  const d: SendDeps = {
    serviceUrl: "https://opinie.fakton.invalid/",
    appVersion: async () => "0.19.1",
    environment: async () => "test",
    logTail: async () => "linia 1\nlinia 2",
    // Newest first, as the centre keeps them: 12 errors and a success between them.
    notifications: () => [entry(12), entry(99, "success"), ...Array.from({ length: 11 }, (_, i) => entry(11 - i))],
    userAgent: "Mozilla/5.0 (X11; Linux x86_64)",
    fetch: async (url, init) => {
      sent.push({ url, init });
      return answer();
    },
    warn: (text) => warnings.push(text),
    ...overrides,
  };
  return { d, sent, warnings, body: () => JSON.parse(String(sent[0].init.body)) };
}

const json = (status: number, value: unknown) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
const form = { ...emptyForm("feature"), title: "Eksport", body: "Proszę o CSV" };

describe("feedback request", () => {
  it("without an e-mail or logs: no email and no logTail; the newest ten errors", async () => {
    const f = deps(async () => json(200, {}));
    expect(await sendFeedback(form, f.d)).toEqual({ ok: true, message: "Zgłoszenie zostało wysłane. Dziękujemy!" });
    expect(f.sent[0].url).toBe("https://opinie.fakton.invalid/api/feedback");
    expect(f.sent[0].init).toMatchObject({ method: "POST", headers: { "Content-Type": "application/json" } });
    const body = f.body();
    expect(body).not.toHaveProperty("email");
    expect(body.context).not.toHaveProperty("logTail");
    expect(body).toMatchObject({ type: "feature", title: "Eksport", body: "Proszę o CSV" });
    expect(body.context).toMatchObject({ appVersion: "0.19.1", ksefEnvironment: "test", osVersion: "Mozilla/5.0 (X11; Linux x86_64)" });
    expect(body.context.notifications.map((n: { message: string }) => n.message)).toEqual(
      [12, 11, 10, 9, 8, 7, 6, 5, 4, 3].map((n) => `Błąd ${n}`),
    );
    expect(body.context.notifications[0]).toEqual({ type: "error", message: "Błąd 12", timestamp: 1012 });
  });

  it("with logs and an address; a missing version is left out", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const f = deps(async () => json(200, { fallback: "email" }), { appVersion: async () => Promise.reject("brak") });
    const outcome = await sendFeedback({ ...form, email: "a@b.pl", includeLogs: true }, f.d);
    expect(outcome.message).toBe(
      "Zgłoszenie nie mogło zostać zapisane automatycznie, ale administrator został powiadomiony mailem i odezwie się tak szybko, jak to możliwe.",
    );
    expect(f.body().email).toBe("a@b.pl");
    expect(f.body().context.logTail).toBe("linia 1\nlinia 2");
    expect(f.body().context).not.toHaveProperty("appVersion");
  });

  it("a failing log read sends the placeholder with one warning", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const f = deps(async () => json(200, {}), { logTail: async () => Promise.reject("Nie udało się znaleźć katalogu logów: x") });
    expect((await sendFeedback({ ...form, includeLogs: true }, f.d)).ok).toBe(true);
    expect(f.body().context.logTail).toBe("[Nie udało się pobrać logów]");
    expect(f.warnings).toEqual(["Nie udało się pobrać logów — zgłoszenie zostanie wysłane bez nich."]);
  });

  it.each([
    ["500 with an error field", async () => json(500, { error: "Baza niedostępna" }), "Nie udało się wysłać zgłoszenia: Baza niedostępna"],
    ["502 without JSON", async () => new Response("<html>Bad gateway</html>", { status: 502 }), "Nie udało się wysłać zgłoszenia: HTTP 502"],
    ["no connection", async () => Promise.reject(new TypeError("Load failed")),
      "Nie udało się wysłać zgłoszenia: Brak połączenia z serwerem. Sprawdź połączenie internetowe i spróbuj ponownie."],
  ])("%s", async (_, answer, message) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await sendFeedback(form, deps(answer).d)).toEqual({ ok: false, message });
  });

  it("the endpoint joins the address and the path once", () => {
    expect(feedbackEndpoint("http://127.0.0.1:8080")).toBe("http://127.0.0.1:8080/api/feedback");
  });
});

describe("feedback form", () => {
  it.each([
    [{ title: "" }, { title: "Tytuł jest wymagany" }],
    [{ title: "x".repeat(200) }, {}],
    [{ title: "x".repeat(201) }, { title: "Maksymalnie 200 znaków" }],
    [{ body: "  " }, { body: "Opis jest wymagany" }],
    [{ body: "x".repeat(5001) }, { body: "Maksymalnie 5000 znaków" }],
    [{ email: "jan@firma" }, { email: "Nieprawidłowy format adresu email" }],
    [{ email: "jan kowalski@firma.pl" }, { email: "Nieprawidłowy format adresu email" }],
    [{ email: "jan@firma.pl" }, {}],
  ])("%j", (change, errors) => {
    expect(validate({ ...form, ...change })).toEqual(errors);
  });
});
