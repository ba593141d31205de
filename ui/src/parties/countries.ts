// The country picker's rules: normalised codes, labels, and the search over the dictionary
// with its folding and extra words.

import { COUNTRIES } from "../shared/countryTable";

export { COUNTRIES };

const NAMES: ReadonlyMap<string, string> = new Map(COUNTRIES);

// Names people use for a country besides the dictionary's own.
export const EXTRA_SEARCH_WORDS: Readonly<Record<string, readonly string[]>> = {
  CZ: ["Czechy"],
  KR: ["Korea Południowa"],
  KP: ["Korea Północna", "KRLD"],
  MD: ["Mołdawia"],
  MK: ["Macedonia Północna"],
  SZ: ["Eswatini"],
  MM: ["Mjanma", "Birma"],
  CD: ["Demokratyczna Republika Konga", "DR Konga"],
  CV: ["Republika Zielonego Przylądka", "Cabo Verde", "Cape Verde"],
  TL: ["Timor Wschodni", "Timor-Leste"],
  VA: ["Stolica Apostolska"],
  PS: ["Palestyna"],
  DO: ["Republika Dominikańska"],
  CR: ["Costa Rica"],
  KY: ["Wyspy Kajmana"],
  FK: ["Wyspy Falklandzkie", "Malwiny"],
  CF: ["Afryka Środkowa"],
  GB: ["UK", "Anglia", "Zjednoczone Królestwo"],
  US: ["USA"],
  ZA: ["RPA"],
  AE: ["ZEA"],
  BY: ["Belarus"],
  TR: ["Turkiye"],
  CI: ["Cote d'Ivoire", "Ivory Coast"],
  AX: ["Wyspy Alandzkie", "Alandy"],
  UM: ["Minor Outlying Islands"],
  HK: ["Hong Kong"],
};

export function normalizeCountryCode(code: string | null | undefined): string {
  return (code ?? "").trim().toUpperCase();
}

// The code as saved: normalised, or null when empty.
export function savedCountryCode(code: string | null | undefined): string | null {
  const normalized = normalizeCountryCode(code);
  return normalized === "" ? null : normalized;
}

export function isForeignCountry(code: string | null | undefined): boolean {
  const normalized = normalizeCountryCode(code);
  return normalized !== "" && normalized !== "PL";
}

export function countryName(code: string): string | undefined {
  return NAMES.get(normalizeCountryCode(code));
}

export function isDictionaryCountry(code: string): boolean {
  return NAMES.has(normalizeCountryCode(code));
}

// "DE — Niemcy"; a code outside the dictionary reads as the code alone.
export function countryLabel(code: string): string {
  const normalized = normalizeCountryCode(code);
  const name = NAMES.get(normalized);
  return name === undefined ? normalized : `${normalized} — ${name}`;
}

// Accents and "ł" folded away, lower case: "Węgry" and "wegry" meet.
export function foldSearch(text: string): string {
  return text
    .normalize("NFD")
    .replace(/\p{M}/gu, "")
    .replace(/ł/g, "l")
    .replace(/Ł/g, "L")
    .toLowerCase();
}

const FOLDED = COUNTRIES.map(([code, name]) => ({
  code,
  name,
  words: [code, name, ...(EXTRA_SEARCH_WORDS[code] ?? [])].map(foldSearch),
}));

export function matchCountries(search: string): { code: string; name: string }[] {
  const needle = foldSearch(search.trim());
  return FOLDED.filter((entry) => needle === "" || entry.words.some((word) => word.includes(needle))).map(
    ({ code, name }) => ({ code, name }),
  );
}

// The amber note under the picker, or none.
export function countryNote(code: string | null | undefined): string | null {
  const normalized = normalizeCountryCode(code);
  if (normalized === "") return "Kraj nie jest wybrany. Wybierz kraj z listy — bez tego zapisze się Polska.";
  if (!NAMES.has(normalized)) return `Kod "${normalized}" nie należy do słownika FA(3). Wybierz kraj z listy.`;
  return null;
}
