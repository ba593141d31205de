// Country codes as the editor reads them: trimmed and upper-cased; foreign when set and not PL.

export const normalizeCountry = (code: string | null | undefined) => (code ?? "").trim().toUpperCase();
export const isForeignCountry = (code: string | null | undefined) => {
  const normalized = normalizeCountry(code);
  return normalized !== "" && normalized !== "PL";
};
