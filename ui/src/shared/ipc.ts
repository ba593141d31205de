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

// A long list as the window gives it column by column: `count` records, each field's column
// either the records' values in their order, or {values, codes} with each value listed once and
// a record's index into the list (`values` alone when every record has its one value). The
// indexes are one text of base-64 digits (A-Z a-z 0-9 - _, the highest first), the same count
// of digits a record, so that a column is one string however long the list; a list of the
// indexes as numbers reads as well.
type ColumnTable = { count: number; fields: string[]; columns: unknown[] };

// One column as the page keeps it: the records' values, or the listed values and an index a
// record (null when every record has the only one), each index in as few bytes as the count of
// values allows: most columns list a few codes, and a list of 100,000 keeps a dozen of them.
type Codes = Uint8Array | Uint16Array | Uint32Array;
type Column = { values: readonly unknown[]; codes: Codes | null };

function codesFor(values: number, count: number): Codes {
  if (values <= 0x100) return new Uint8Array(count);
  if (values <= 0x10000) return new Uint16Array(count);
  return new Uint32Array(count);
}

export const listForm = "columns";

const badList = (what: string) => new Error(`Niepoprawna odpowiedź aplikacji: ${what}`);

function isColumnTable(value: unknown): value is ColumnTable {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const { count, fields, columns } = value as Partial<ColumnTable>;
  return typeof count === "number" && Array.isArray(fields) && Array.isArray(columns);
}

// A listed object (an unreadable stored code) is shared by every record that has it: frozen,
// so that no record's change shows in another.
function frozen(value: unknown): unknown {
  if (typeof value === "object" && value !== null) {
    for (const member of Object.values(value)) frozen(member);
    Object.freeze(value);
  }
  return value;
}

const CODE_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const DIGIT_VALUE = (() => {
  const table = new Int8Array(128).fill(-1);
  for (let d = 0; d < CODE_DIGITS.length; ++d) table[CODE_DIGITS.charCodeAt(d)] = d;
  return table;
})();

// The indexes of a coded column from their text, each checked against the count of values.
function readCodes(field: string, codes: string, values: number, count: number): Codes {
  const width = count > 0 ? codes.length / count : 0;
  if (count > 0 ? !Number.isInteger(width) || width < 1 : codes.length !== 0)
    throw badList(`kolumna ${field} listy ma indeksy długości ${codes.length} dla ${count} wierszy`);
  const indexes = codesFor(values, count);
  for (let r = 0, at = 0; r < count; ++r) {
    let index = 0;
    for (let d = 0; d < width; ++d, ++at) {
      const char = codes.charCodeAt(at);
      const digit = char < 128 ? DIGIT_VALUE[char] : -1;
      if (digit < 0) throw badList(`indeks pola ${field} w wierszu ${r + 1} listy ma znak spoza cyfr (${JSON.stringify(codes[at])})`);
      index = index * 64 + digit;
    }
    if (index >= values)
      throw badList(`wartość pola ${field} w wierszu ${r + 1} listy (${index}) nie wskazuje żadnej z jego wartości`);
    indexes[r] = index;
  }
  return indexes;
}

function readColumn(field: string, column: unknown, count: number): Column {
  if (Array.isArray(column)) {
    if (column.length !== count)
      throw badList(`kolumna ${field} listy ma ${column.length} wartości zamiast ${count}`);
    for (const value of column) if (typeof value === "object" && value !== null) frozen(value);
    return { values: column, codes: null };
  }
  const { values, codes } = (typeof column === "object" && column !== null ? column : {}) as { values?: unknown; codes?: unknown };
  if (!Array.isArray(values)) throw badList(`kolumna ${field} listy nie ma listy wartości`);
  values.forEach(frozen);
  if (codes === undefined) {
    if (values.length !== 1 && count > 0)
      throw badList(`kolumna ${field} listy bez indeksów ma ${values.length} wartości zamiast jednej`);
    return { values, codes: null };
  }
  if (typeof codes === "string") return { values, codes: readCodes(field, codes, values.length, count) };
  // A list of numbers reads as well (the form before the text of digits).
  if (!Array.isArray(codes) || codes.length !== count)
    throw badList(`kolumna ${field} listy ma ${Array.isArray(codes) ? codes.length : 0} indeksów zamiast ${count}`);
  const indexes = codesFor(values.length, count);
  for (let r = 0; r < count; ++r) {
    const code: unknown = codes[r];
    if (typeof code !== "number" || !Number.isInteger(code) || code < 0 || code >= values.length)
      throw badList(
        `wartość pola ${field} w wierszu ${r + 1} listy (${JSON.stringify(code)}) nie wskazuje żadnej z jego wartości`,
      );
    indexes[r] = code;
  }
  return { values, codes: indexes };
}

// The list's records: one small object a record that reads each field from its column, so
// that a list of 100,000 invoices is held once, as its columns, and no record carries its own
// copy of every key and value. The fields read as the records' own would (property access,
// `in`, `for…in`, JSON).
type Columns = { count: number; fields: string[]; columns: Column[] };
const ROW = Symbol("row");

function columnRecords({ count, fields, columns }: Columns): Record<string, unknown>[] {
  const prototype: Record<string, unknown> = {};
  fields.forEach((field, f) => {
    const { values, codes } = columns[f];
    const read =
      codes !== null
        ? function (this: { [ROW]: number }) {
            return values[codes[this[ROW]]];
          }
        : values.length === count
          ? function (this: { [ROW]: number }) {
              return values[this[ROW]];
            }
          : () => values[0];
    Object.defineProperty(prototype, field, { get: read, enumerable: true });
  });
  Object.defineProperty(prototype, "toJSON", {
    value(this: Record<string, unknown>) {
      const plain: Record<string, unknown> = {};
      for (const field of fields) plain[field] = this[field];
      return plain;
    },
  });
  const records = new Array<Record<string, unknown>>(count);
  for (let r = 0; r < count; ++r) {
    const record = Object.create(prototype) as Record<string | symbol, unknown>;
    record[ROW] = r;
    records[r] = record;
  }
  return records;
}

function readColumns(table: ColumnTable): Columns {
  const { count, fields, columns } = table;
  if (!Number.isInteger(count) || count < 0) throw badList(`liczba wierszy listy (${JSON.stringify(count)})`);
  if (!fields.every((field) => typeof field === "string") || columns.length !== fields.length)
    throw badList(`kolumny listy (${columns.length}) nie odpowiadają jej polom (${fields.length})`);
  return { count, fields, columns: fields.map((field, f) => readColumn(field, columns[f], count)) };
}

const sameValue = (a: unknown, b: unknown) =>
  a === b || (typeof a === "object" && a !== null && typeof b === "object" && b !== null && JSON.stringify(a) === JSON.stringify(b));

function sameColumns(a: Columns, b: Columns): boolean {
  if (a.count !== b.count || a.fields.length !== b.fields.length) return false;
  for (let f = 0; f < a.fields.length; ++f) {
    const [x, y] = [a.columns[f], b.columns[f]];
    if (a.fields[f] !== b.fields[f] || x.values.length !== y.values.length || (x.codes === null) !== (y.codes === null)) return false;
    for (let v = 0; v < x.values.length; ++v) if (!sameValue(x.values[v], y.values[v])) return false;
    if (x.codes !== null && y.codes !== null) for (let r = 0; r < a.count; ++r) if (x.codes[r] !== y.codes[r]) return false;
  }
  return true;
}

// The records of a list the window gave by column (the bench reads the page's call with it).
export function listRecords(value: unknown): unknown {
  return isColumnTable(value) ? columnRecords(readColumns(value)) : value;
}

// The last answer of a command with long replies, with its columns: the same columns for the
// same arguments again (a refresh that found nothing changed) give back the same records, so
// nothing that shows them is drawn again. One answer only, to bound what is held; it is the
// one the page shows, so keeping it holds nothing more.
let kept: { cmd: string; args: string; columns: Columns; value: unknown } | null = null;

// The window's answer as its text. The window hands it over as the message of the promise's
// refusal (a value of its own script engine made after the message was handled could be read
// by another); a refusal without an envelope is the bridge's own failure and stays one.
export async function answerText(message: unknown): Promise<string> {
  try {
    return String(await bridge().postMessage(message));
  } catch (refusal) {
    if (refusal instanceof Error && refusal.message.startsWith("{")) return refusal.message;
    throw refusal;
  }
}

// "kept": a long list by column, the last answer kept; "columns": by column, not kept (a few
// hundred rows asked for by id).
type Form = "plain" | "kept" | "columns";

async function call(cmd: string, args: Record<string, unknown>, form: Form = "plain"): Promise<unknown> {
  const envelope = JSON.parse(await answerText(form !== "plain" ? { cmd, args, form: listForm } : { cmd, args })) as Envelope;
  if (!envelope.ok) throw envelope.error;
  if (form === "plain" || !isColumnTable(envelope.value)) return envelope.value;
  const columns = readColumns(envelope.value);
  if (form === "columns") return columnRecords(columns);
  const argsText = JSON.stringify(args);
  if (kept !== null && kept.cmd === cmd && kept.args === argsText && sameColumns(kept.columns, columns)) return kept.value;
  const value = columnRecords(columns);
  kept = { cmd, args: argsText, columns, value };
  return value;
}

export function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call(cmd, args) as Promise<T>;
}

// The same for a list whose answers run to megabytes: asked for by column and given back as
// its records, an unchanged answer the records given before.
export function invokeKept<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call(cmd, args, "kept") as Promise<T>;
}

// A list asked for by column, its records made as those of `invokeKept`, nothing kept.
export function invokeColumns<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call(cmd, args, "columns") as Promise<T>;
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
