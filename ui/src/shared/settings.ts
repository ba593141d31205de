// The page's settings, fixed by the program before any script of the page runs (a frozen,
// read-only object): the KSeF portal of each environment, the feedback service, the product's
// download page, documentation and privacy pages, and the assistant text.

export type PageSettings = {
  ksefPortal: { test: string; demo: string; production: string };
  feedbackUrl: string;
  downloadPageUrl: string;
  documentationUrl: string;
  privacyUrl: string;
  assistantText: string;
};

export function pageSettings(): PageSettings | undefined {
  return (globalThis as unknown as { __FAKTON_SETTINGS__?: PageSettings }).__FAKTON_SETTINGS__;
}
