// The theme decision, shared by the theme store and the document's start script, which the
// build makes from this very text (so both read the entry and decide alike). Plain JavaScript
// without imports: it runs before any module loads.

/**
 * @param {string | null} storedEntry the "invoices-theme" entry as stored
 * @param {boolean} systemPrefersDark
 * @returns {boolean} whether the page is dark
 */
export function themeIsDark(storedEntry, systemPrefersDark) {
  const entry = JSON.parse(storedEntry === null ? "{}" : storedEntry);
  const theme = entry && entry.state ? entry.state.theme : undefined;
  return theme === "dark" || (theme !== "light" && systemPrefersDark);
}
