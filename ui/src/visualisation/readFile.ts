// Reading the invoice file the callers hand in, with the texts they show on failure.
export type InvoiceFile = { text(): Promise<string> };

export async function readFileText(file: InvoiceFile): Promise<string> {
  let text: string | null | undefined;
  try {
    text = await file.text();
  } catch (error) {
    const message = error instanceof Error && error.message ? error.message : "nieznany błąd";
    throw new Error(`Nie udało się odczytać pliku XML faktury: ${message}`);
  }
  if (text === null || text === undefined) throw new Error("Nie udało się odczytać treści pliku XML: brak danych");
  return text;
}
