// The page's one way to the back-end: named commands over the window's script-message
// bridge, and named events from the back-end.

export type ErrorValue = unknown;

type Envelope = { ok: true; value: unknown } | { ok: false; error: ErrorValue };

interface ReplyHandler {
  postMessage(message: unknown): Promise<unknown>;
}

function bridge(): ReplyHandler {
  const handler = (window as unknown as { webkit?: { messageHandlers?: { fakton?: ReplyHandler } } }).webkit
    ?.messageHandlers?.fakton;
  if (!handler) throw new Error("Brak połączenia z aplikacją (most IPC niedostępny)");
  return handler;
}

// The last answer of a command with long replies, kept with its text: the same text for the
// same arguments again (a refresh that found nothing changed) gives back the same value without
// parsing it, so nothing that shows it is drawn again. One answer only, to bound what is held.
let kept: { cmd: string; args: string; text: string; value: unknown } | null = null;

// A list as the window writes it when asked for a table: the records' keys once, then each
// record's values in their order. Where `values` has a list for a field, the rows hold for it
// the index of the record's value in that list (values that repeat, written once).
type Table = { fields: string[]; rows: unknown[][]; values?: unknown };

function isTable(value: unknown): value is Table {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const { fields, rows } = value as Partial<Table>;
  return Array.isArray(fields) && fields.every((field) => typeof field === "string") && Array.isArray(rows);
}

// Each field's list of values, or null for a field the rows hold as it is.
function valueLists(table: Table): (unknown[] | null)[] {
  const { fields, values } = table;
  if (values === undefined) return fields.map(() => null);
  if (!Array.isArray(values) || values.length !== fields.length || !values.every((v) => v === null || Array.isArray(v)))
    throw new Error(
      `Niepoprawna odpowiedź aplikacji: listy wartości nie odpowiadają polom listy (${fields.length})`,
    );
  return values as (unknown[] | null)[];
}

// The table's records as the objects the window gives otherwise: every key of the field list,
// in its order, with the value the row holds for it (nulls as they are).
export function tableRecords(table: Table): Record<string, unknown>[] {
  const { fields, rows } = table;
  const lists = valueLists(table);
  // A listed object (an unreadable stored code) is given to each record as its own copy, as
  // parsing the objects' form would; strings, numbers and the rest are shared as they are.
  const copied = lists.map((list) => list !== null && list.some((v) => typeof v === "object" && v !== null));
  const records = new Array<Record<string, unknown>>(rows.length);
  // Each record starts as a copy of one with every key: the engine then makes all of them
  // alike at once rather than key by key.
  const blank: Record<string, unknown> = {};
  for (const field of fields) blank[field] = null;
  for (let r = 0; r < rows.length; ++r) {
    const row = rows[r];
    if (!Array.isArray(row) || row.length !== fields.length)
      throw new Error(
        `Niepoprawna odpowiedź aplikacji: liczba wartości w wierszu ${r + 1} listy (${Array.isArray(row) ? row.length : 0}) nie zgadza się z liczbą jej pól (${fields.length})`,
      );
    const record: Record<string, unknown> = { ...blank };
    for (let i = 0; i < fields.length; ++i) {
      const list = lists[i];
      if (list === null) {
        record[fields[i]] = row[i];
        continue;
      }
      // JSON gives no undefined: past the list's end, or not an index at all.
      const value = typeof row[i] === "number" ? list[row[i] as number] : undefined;
      if (value === undefined)
        throw new Error(
          `Niepoprawna odpowiedź aplikacji: wartość pola ${fields[i]} w wierszu ${r + 1} listy (${JSON.stringify(row[i])}) nie wskazuje żadnej z jego wartości`,
        );
      record[fields[i]] = copied[i] ? structuredClone(value) : value;
    }
    records[r] = record;
  }
  return records;
}

async function call(cmd: string, args: Record<string, unknown>, keep = false): Promise<unknown> {
  // Long lists come as tables: a fifth of the text to carry and parse.
  const raw = await bridge().postMessage(keep ? { cmd, args, form: "table" } : { cmd, args });
  const text = String(raw);
  const argsText = keep ? JSON.stringify(args) : "";
  if (keep && kept !== null && kept.cmd === cmd && kept.args === argsText && kept.text === text) return kept.value;
  const envelope = JSON.parse(text) as Envelope;
  if (!envelope.ok) throw envelope.error;
  const value = keep && isTable(envelope.value) ? tableRecords(envelope.value) : envelope.value;
  if (keep) kept = { cmd, args: argsText, text, value };
  return value;
}

export function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call(cmd, args) as Promise<T>;
}

// The same for a list whose answers run to megabytes: asked for as a table and given back as
// its records' objects, an unchanged answer the value given before.
export function invokeKept<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call(cmd, args, true) as Promise<T>;
}

export function errorCode(error: ErrorValue): string | undefined {
  if (typeof error === "object" && error !== null && "code" in error) {
    const code = (error as { code: unknown }).code;
    if (typeof code === "string") return code;
  }
  return undefined;
}

export function formatError(error: ErrorValue): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (typeof DOMException !== "undefined" && error instanceof DOMException) return error.message;
  if (typeof error === "object" && error !== null && "code" in error && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  try {
    return JSON.stringify(error);
  } catch (cause) {
    console.warn("formatError: JSON.stringify failed, falling back to String():", cause);
    return String(error);
  }
}

export type Unreadable = { unreadable: string };

function isUnreadable(value: unknown): value is Unreadable {
  return typeof value === "object" && value !== null && "unreadable" in value;
}

export function knownValue<T>(value: T | Unreadable): T | undefined {
  return isUnreadable(value) ? undefined : value;
}

export function unreadableText(value: unknown): string | undefined {
  return isUnreadable(value) ? value.unreadable : undefined;
}

// ---------------------------------------------------------------- events

export type EventHandler = (event: { event: string; payload: unknown }) => void;

const handlers = new Map<string, Set<EventHandler>>();
const anyHandlers = new Set<EventHandler>();

function deliver(name: string, payloadJson: string): void {
  let payload: unknown = null;
  try {
    payload = JSON.parse(payloadJson);
  } catch (cause) {
    console.warn("Niepoprawny ładunek zdarzenia", name, cause);
  }
  const event = { event: name, payload };
  for (const handler of handlers.get(name) ?? []) handler(event);
  for (const handler of anyHandlers) handler(event);
}

// The back-end calls this with the event's name and its JSON text as bound arguments.
(globalThis as unknown as { __FAKTON_EVENT__?: typeof deliver }).__FAKTON_EVENT__ = deliver;

export async function listen(name: string, handler: EventHandler): Promise<() => void> {
  // The handler hears the event from the moment of the call, so that one sent while the
  // window's answer is on its way is not lost.
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler);
  let id: number;
  try {
    id = await invokeCommand<number>("plugin:event|listen", { event: name, target: { kind: "Any" } });
  } catch (error) {
    set.delete(handler);
    throw error;
  }
  return () => {
    set.delete(handler);
    void invokeCommand("plugin:event|unlisten", { event: name, eventId: id });
  };
}

// Every event, for the page's own status line.
export function onAnyEvent(handler: EventHandler): () => void {
  anyHandlers.add(handler);
  return () => anyHandlers.delete(handler);
}

export function emit(name: string, payload?: unknown): Promise<void> {
  return invokeCommand<void>("plugin:event|emit", { event: name, payload: payload ?? null });
}

export function appVersion(): Promise<string> {
  return invokeCommand<string>("plugin:app|version");
}
