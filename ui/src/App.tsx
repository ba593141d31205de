import { useEffect, useRef, useState } from "react";
import { appVersion, emit, formatError, invokeCommand, onAnyEvent } from "./shared/ipc";

type ReturnedToDraft = { invoice_id: number; invoice_number: string; reason: string };
type LastEvent = { name: string; payload: string };

export default function App() {
  const [version, setVersion] = useState<string>("");
  const [environment, setEnvironment] = useState<string>("");
  const [lastEvent, setLastEvent] = useState<LastEvent | null>(null);
  const [returned, setReturned] = useState<ReturnedToDraft[]>([]);
  const [notices, setNotices] = useState<string[]>([]);
  const [error, setError] = useState<string>("");
  const started = useRef(false);

  useEffect(() => onAnyEvent(({ event, payload }) => setLastEvent({ name: event, payload: JSON.stringify(payload) })), []);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    (async () => {
      try {
        setVersion(await appVersion());
        setEnvironment(await invokeCommand<string>("get_current_environment"));
        setNotices(await invokeCommand<string[]>("take_corrupt_preferences_notices"));
        setReturned(await invokeCommand<ReturnedToDraft[]>("take_queue_returned_notices"));
        await invokeCommand("take_sending_recovery_notice");
      } catch (cause) {
        setError(formatError(cause));
      }
      await emit("app:ready");
    })();
  }, []);

  return (
    <main style={{ fontFamily: "sans-serif", padding: "2rem" }}>
      <h1>Fakton</h1>
      <p>
        Wersja: <span id="app-version">{version}</span>
      </p>
      <p>
        Środowisko KSeF: <span id="app-environment">{environment}</span>
      </p>
      <p>
        Ostatnie zdarzenie: <span id="last-event-name">{lastEvent?.name ?? "brak"}</span>{" "}
        <code id="last-event-payload">{lastEvent?.payload ?? ""}</code>
      </p>
      {returned.length > 0 && (
        <ul id="returned-to-draft">
          {returned.map((doc) => (
            <li key={doc.invoice_id} data-invoice-id={doc.invoice_id}>
              {doc.invoice_number}: {doc.reason}
            </li>
          ))}
        </ul>
      )}
      {notices.map((notice) => (
        <p key={notice} className="notice">
          {notice}
        </p>
      ))}
      {error && <p id="app-error">{error}</p>}
    </main>
  );
}
