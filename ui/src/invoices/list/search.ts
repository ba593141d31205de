// The invoice search text: tokens, the filters they set, the inverse that writes a text back
// from filters, the trigger suggestions and the status words. Everything here is pure.

export type ParsedSearch = {
  invoiceNumberSearch: string | null;
  contractorSearch: string | null;
  valueFrom: number | null;
  valueTo: number | null;
  subjectSearch: string | null;
  statusSearch: string | null;
  freeText: string | null;
};

export type SearchField = keyof ParsedSearch;
type KeyedField = Exclude<SearchField, "freeText">;

// In the order of the chips and of the written text; the first trigger is the one written.
export const SEARCH_FIELDS: { field: SearchField; chip: string; triggers: string[] }[] = [
  { field: "invoiceNumberSearch", chip: "numer", triggers: ["numer", "number"] },
  { field: "contractorSearch", chip: "kontrahent", triggers: ["kontrahent", "contractor"] },
  { field: "valueFrom", chip: "wartość od", triggers: ["wartosc-od", "value-from"] },
  { field: "valueTo", chip: "wartość do", triggers: ["wartosc-do", "value-to"] },
  { field: "subjectSearch", chip: "przedmiot", triggers: ["przedmiot", "subject"] },
  { field: "statusSearch", chip: "status", triggers: ["status"] },
  { field: "freeText", chip: "tekst", triggers: [] },
];

const FIELD_BY_TRIGGER = new Map<string, KeyedField>(
  SEARCH_FIELDS.flatMap(({ field, triggers }) => triggers.map((trigger) => [trigger, field as KeyedField] as const)),
);

export const EMPTY_SEARCH: ParsedSearch = {
  invoiceNumberSearch: null,
  contractorSearch: null,
  valueFrom: null,
  valueTo: null,
  subjectSearch: null,
  statusSearch: null,
  freeText: null,
};

// Blanks outside double quotes separate tokens; the quotes themselves are dropped and may
// open and close anywhere inside a token.
export function tokenize(text: string): string[] {
  const tokens: string[] = [];
  let current = "";
  let quoted = false;
  for (const character of text.trim()) {
    if (character === '"') quoted = !quoted;
    else if (character === " " && !quoted) {
      if (current !== "") tokens.push(current);
      current = "";
    } else current += character;
  }
  if (current !== "") tokens.push(current);
  return tokens;
}

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;

function readNumber(raw: string, trigger: string): number | null | undefined {
  if (raw.trim() === "") return undefined;
  const text = raw.trim().replace(",", ".");
  const value = DECIMAL.test(text) ? Number(text) : NaN;
  if (!Number.isFinite(value)) {
    console.warn(`Wyszukiwanie: nieczytelna liczba "${raw}" w filtrze ${trigger}:, pominięto`);
    return undefined;
  }
  return value;
}

export function parseSearch(text: string): ParsedSearch {
  const parsed: ParsedSearch = { ...EMPTY_SEARCH };
  const free: string[] = [];
  for (const token of tokenize(text)) {
    const colon = token.indexOf(":");
    const key = colon > 0 ? token.slice(0, colon).toLowerCase() : "";
    const field = FIELD_BY_TRIGGER.get(key);
    if (!field) {
      free.push(token);
      continue;
    }
    const value = token.slice(colon + 1);
    if (field === "valueFrom" || field === "valueTo") {
      const number = readNumber(value, key);
      if (number !== undefined) parsed[field] = number;
    } else parsed[field] = value === "" ? null : value;
  }
  parsed.freeText = free.length > 0 ? free.join(" ") : null;
  return parsed;
}

// The shortest plain decimal text of a number (no exponent).
export function plainNumber(value: number): string {
  const text = String(value);
  const match = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!match) return text;
  const [, sign, lead, rest = "", power] = match;
  const digits = lead + rest;
  const point = 1 + Number(power);
  if (point <= 0) return `${sign}0.${"0".repeat(-point)}${digits}`;
  if (point >= digits.length) return `${sign}${digits}${"0".repeat(point - digits.length)}`;
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}

const quoteIfBlank = (value: string) => (value.includes(" ") ? `"${value}"` : value);

export function serializeSearch(parsed: ParsedSearch): string {
  const parts: string[] = [];
  for (const { field, triggers } of SEARCH_FIELDS) {
    const value = parsed[field];
    if (value === null) continue;
    if (field === "freeText") parts.push(value as string);
    else if (typeof value === "number") parts.push(`${triggers[0]}:${plainNumber(value)}`);
    else parts.push(`${triggers[0]}:${quoteIfBlank(value)}`);
  }
  return parts.join(" ");
}

// The text with one filter taken out, written anew.
export function withoutField(text: string, field: SearchField): string {
  return serializeSearch({ ...parseSearch(text), [field]: null });
}

export type Chip = { field: SearchField; label: string; value: string };

export function searchChips(parsed: ParsedSearch): Chip[] {
  return SEARCH_FIELDS.flatMap(({ field, chip }) => {
    const value = parsed[field];
    if (value === null) return [];
    return [{ field, label: chip, value: typeof value === "number" ? plainNumber(value) : value }];
  });
}

// Whether any parsed field narrows the list.
export function hasParsedFilter(parsed: ParsedSearch): boolean {
  return Object.values(parsed).some((value) => value !== null);
}

// How long the list waits after a key before it asks for the text's answer, in ms: the wait
// spares the back end the answers to a half-typed word. A text that narrows nothing (a cleared
// field, a lone trigger) asks for the whole list, which nobody types towards: it applies at once.
export const SEARCH_DEBOUNCE_MS = 200;
export function searchDelay(text: string): number {
  return hasParsedFilter(parseSearch(text)) ? SEARCH_DEBOUNCE_MS : 0;
}

// ------------------------------------------------------------ trigger suggestions

export const TRIGGER_SUGGESTIONS = [
  { trigger: "kontrahent:", description: "nazwa lub NIP kontrahenta" },
  { trigger: "numer:", description: "numer faktury" },
  { trigger: "wartosc-od:", description: "minimalna wartość brutto" },
  { trigger: "wartosc-do:", description: "maksymalna wartość brutto" },
  { trigger: "przedmiot:", description: "opis pozycji faktury" },
  {
    trigger: "status:",
    description: "szkic, zewnętrzna, wysyłanie, oczekuje, zaakceptowana, odrzucona, zsynchronizowana",
  },
] as const;

// The token being typed: from after the last blank before the caret up to the caret.
export function currentToken(text: string, caret: number): { start: number; token: string } {
  const start = text.lastIndexOf(" ", caret - 1) + 1;
  return { start, token: text.slice(start, caret).toLowerCase() };
}

export function suggestionsFor(text: string, caret: number) {
  const { token } = currentToken(text, caret);
  return TRIGGER_SUGGESTIONS.filter(({ trigger }) => trigger.startsWith(token));
}

// The typed token replaced by the trigger; the caret goes right after it.
export function applyTrigger(text: string, caret: number, trigger: string): { text: string; caret: number } {
  const { start } = currentToken(text, caret);
  return { text: text.slice(0, start) + trigger + text.slice(caret), caret: start + trigger.length };
}

// ------------------------------------------------------------ status words

const STATUS_WORDS: [string[], string[]][] = [
  [["szkic", "draft"], ["draft"]],
  [["do wysłania", "do wyslania", "ready_to_send"], ["ready_to_send"]],
  [["zewnętrzna", "zewnetrzna", "local"], ["local"]],
  [["wysyłanie", "wysylanie", "sending"], ["sending"]],
  [["oczekuje", "pending"], ["pending"]],
  [["oczekujące", "oczekujace"], ["sending", "pending"]],
  [["zaakceptowana", "accepted"], ["accepted"]],
  [["odrzucona", "rejected"], ["rejected"]],
  [["zsynchronizowana", "synced"], ["synced"]],
];

export function statusesForWord(word: string): string[] | undefined {
  const wanted = word.trim().toLowerCase();
  return STATUS_WORDS.find(([words]) => words.includes(wanted))?.[1];
}

export const STATUS_FILTER_LABELS: Record<string, string> = {
  draft: "Szkic",
  ready_to_send: "Do wysłania",
  local: "Zewnętrzna",
  sending: "Wysyłanie",
  pending: "Oczekujące",
  accepted: "Zaakceptowana",
  rejected: "Odrzucona",
  synced: "Zsynchronizowana",
};

export function unknownStatusNotice(word: string): string {
  return `Nieznany status: “${word}”. Dostępne wartości: szkic, wysyłanie, oczekuje, zaakceptowana, odrzucona, zsynchronizowana.`;
}

export type StatusResolution = { statuses: string[] | null; notice: string | null };

// A typed status word wins over the store's filter; an unknown word filters nothing.
export function resolveStatuses(statusSearch: string | null, storeFilter: string[] | null): StatusResolution {
  if (statusSearch === null) return { statuses: storeFilter && storeFilter.length > 0 ? storeFilter : null, notice: null };
  const statuses = statusesForWord(statusSearch);
  if (statuses) return { statuses, notice: null };
  console.error(`Wyszukiwanie: nieznany status "${statusSearch}"`);
  return { statuses: null, notice: unknownStatusNotice(statusSearch) };
}

// The chip of the store's status filter, or none while the text has its own status.
export function storeStatusChip(storeFilter: string[] | null, parsed: ParsedSearch): string | null {
  if (!storeFilter || storeFilter.length === 0 || parsed.statusSearch !== null) return null;
  return `Status: ${storeFilter.map((status) => STATUS_FILTER_LABELS[status] ?? status).join(", ")}`;
}
