import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { amountOf, asList, breakLongText, countryName, dataTable, formatValue, hasValue, parseInvoiceXml, textOf, type XmlNode } from "./common";
import { invoiceDocument } from "./documents";
import { splitColumns } from "./footer";
import { readFileText } from "./readFile";

const data = (name: string) => readFileSync(join(__dirname, "testdata", name), "utf8");

// Every text of a document description, in order, walked without recursion.
function texts(node: unknown): string[] {
  const out: string[] = [];
  const pending: unknown[] = [node];
  while (pending.length > 0) {
    const item = pending.shift();
    if (typeof item === "string") out.push(item);
    else if (Array.isArray(item)) pending.unshift(...item);
    else if (item && typeof item === "object") {
      const object = item as Record<string, unknown>;
      const children = ["text", "stack", "columns", "content", "table", "body"].filter((key) => key in object).map((key) => object[key]);
      pending.unshift(...children);
    }
  }
  return out;
}

// The tables of a description with their header titles.
function tables(node: unknown): string[][] {
  const found: string[][] = [];
  const pending: unknown[] = [node];
  while (pending.length > 0) {
    const item = pending.shift();
    if (Array.isArray(item)) pending.unshift(...item);
    else if (item && typeof item === "object") {
      const object = item as Record<string, unknown>;
      const table = object.table as { body: { text: string; style?: unknown }[][] } | undefined;
      if (table && table.body[0]?.[0]?.style === "GrayBoldTitle" && table.body[0].every((cell) => cell.style === "GrayBoldTitle"))
        found.push(table.body[0].map((cell) => cell.text));
      pending.unshift(...["stack", "columns", "content"].filter((key) => key in object).map((key) => object[key]));
    }
  }
  return found;
}

const fa3 = (fa: string, extra = "") =>
  `<Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/"><Naglowek><KodFormularza kodSystemowy="FA (3)">FA</KodFormularza></Naglowek>` +
  `<Podmiot1><DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>S</Nazwa></DaneIdentyfikacyjne></Podmiot1>` +
  `<Podmiot2><DaneIdentyfikacyjne><NIP>7010002137</NIP><Nazwa>N</Nazwa></DaneIdentyfikacyjne></Podmiot2>${extra}<Fa><KodWaluty>PLN</KodWaluty>${fa}</Fa></Faktura>`;

const line = (cells: Record<string, string>) => `<FaWiersz>${Object.entries(cells).map(([name, value]) => `<${name}>${value}</${name}>`).join("")}</FaWiersz>`;

describe("formats", () => {
  it.each([
    ["12.5", "Currency", "12,50 "],
    ["7", "Currency", "7,00 "],
    ["3.14159", "Currency", "3,14159 "],
    ["abc", "Currency", "abc"],
    ["4.3", "Currency6", "4,300000"],
    ["-0.125", "CurrencyGreater", "-0,13 "],
    ["2024-01-15", "Date", "15.01.2024"],
    ["no date", "Date", "no date"],
    ["2024-01-15T08:09:10", "DateTime", "15.01.2024 08:09:10"],
    ["2024-01-15T08:09:10", "Time", "08:09:10"],
    ["08:09:10", "Time", "08:09:10"],
    ["1", "Boolean", "Tak"],
    ["2", "Boolean", "Nie"],
    ["6", "FormOfPayment", "Przelew"],
    ["9", "FormOfPayment", ""],
    ["50", "Percentage", "50%"],
    ["2.5", "Number", "2,5"],
  ])("%s as %s gives %j", (value, format, expected) => {
    expect(formatValue(value, format).text).toBe(expected);
  });

  it("gives nothing for an empty value and right-aligns amounts with the currency", () => {
    expect(formatValue("", "Currency")).toBe("");
    expect(formatValue(undefined, "Currency")).toBe("");
    expect(formatValue("12.5", "Currency", {}, "EUR")).toMatchObject({ text: "12,50 EUR", alignment: "right", style: "Currency" });
  });
});

describe("values", () => {
  it.each([
    ["0.125", 0.13],
    ["-0.125", -0.13],
    ["1.005", 1.01],
    ["", 0],
    ["x", 0],
  ])("amountOf(%j) is %d", (text, expected) => {
    expect(amountOf({ _text: text })).toBe(expected);
  });

  // The layout keeps the schema's wording where the editor's country list says it otherwise.
  it.each([
    ["DE", "Niemcy"],
    ["PL", "Polska"],
    ["CF", "Rep.środkowoafrykańska"],
    ["UM", "Minor"],
    ["SX", "Wyspa Sint Maarten (Część Holenderska Wyspy)"],
    ["QQ", "QQ"],
  ])("countryName(%j) is %j", (code, expected) => {
    expect(countryName({ _text: code })).toBe(expected);
  });

  it("hasValue and asList read nodes, plain values and absent elements", () => {
    expect(hasValue({ _text: "a" })).toBe(true);
    expect(hasValue({})).toBe(false);
    expect(hasValue(undefined)).toBe(false);
    expect(hasValue(0)).toBe(true);
    expect(hasValue("")).toBe(false);
    const node = { _text: "a" };
    expect(asList(undefined)).toEqual([]);
    expect(asList(node)).toEqual([node]);
    expect(asList([node, node])).toEqual([node, node]);
  });

  it("breakLongText breaks runs of the given length and leaves other values", () => {
    expect(breakLongText("abcdefgh", 3)).toBe("abc\u200Bdef\u200Bgh");
    expect(breakLongText(5 as unknown as string, 3)).toBe(5);
  });

  it("dataTable keeps only the columns some row fills", () => {
    const rows: XmlNode[] = [{ A: { _text: "1" }, B: {} }, { A: { _text: "2" }, C: { _text: "x" } }];
    const table = dataTable(
      [
        { name: "A", title: "a" },
        { name: "B", title: "b" },
        { name: "C", title: "c", mappingData: { x: "iks" } },
      ],
      rows,
      "*",
    );
    expect(table.fieldsWithValue).toEqual(["A", "C"]);
    expect(table.content[0].table.body[1].map((cell: { text: string } | string) => (typeof cell === "string" ? cell : cell.text))).toEqual(["1", ""]);
    expect(table.content[0].table.body[2][1].text).toBe("iks");
    expect(dataTable([{ name: "B", title: "b" }], rows, "*")).toEqual({ content: [], fieldsWithValue: [] });
  });

  it.each([
    [1, [1]],
    [10, [5, 6]],
    [16, [6, 6, 6]],
    [17, [6, 7, 6]],
  ])("splitColumns of %d columns gives groups of %j", (n, sizes) => {
    const columns = Array.from({ length: n }, (_, index) => index);
    const groups = splitColumns(columns);
    expect(groups.map((group) => group.length)).toEqual(sizes);
    for (const group of groups.slice(1)) expect(group[0]).toBe(0);
    expect(new Set(groups.flat()).size).toBe(n);
  });
});

describe("reading the XML", () => {
  it("strips prefixes and keeps one element and a list of one alike", () => {
    const tree = parseInvoiceXml(`<a:r xmlns:a="u"><a:x>1</a:x><a:y>2</a:y><a:y>3</a:y></a:r>`);
    expect(textOf(tree.r.x)).toBe("1");
    expect(asList(tree.r.y).map((node) => textOf(node))).toEqual(["2", "3"]);
  });

  it("joins text split by a comment", () => {
    expect(textOf(parseInvoiceXml("<r>ab<!-- c -->cd</r>").r)).toBe("abcd");
  });

  it.each([
    ["an empty text", "", 'Nieobsługiwany format faktury KSeF: "undefined". Oczekiwano FA (1), FA (2) lub FA (3).'],
    ["no invoice", "<Inne/>", 'Nieobsługiwany format faktury KSeF: "undefined". Oczekiwano FA (1), FA (2) lub FA (3).'],
    [
      "an unknown form code",
      `<Faktura><Naglowek><KodFormularza kodSystemowy="FA (4)">FA</KodFormularza></Naglowek></Faktura>`,
      'Nieobsługiwany format faktury KSeF: "FA (4)". Oczekiwano FA (1), FA (2) lub FA (3).',
    ],
    ["an unclosed element", "<r><a>1</a>", "Nie udało się przetworzyć pliku XML faktury: "],
    ["a cut invoice", data("fa3_full.xml").slice(0, 2000), "Nie udało się przetworzyć pliku XML faktury: "],
    ["a mismatched end tag", "<r>1</q>", "Nie udało się przetworzyć pliku XML faktury: "],
    ["a DTD entity", '<!DOCTYPE r [<!ENTITY e "zz">]><r>&e;</r>', "Nie udało się przetworzyć pliku XML faktury: Invalid character entity"],
  ])("refuses %s", (_, text, message) => {
    expect(() => invoiceDocument(text, {})).toThrow(message);
  });

  it("reports a file that cannot be read or gives no text", async () => {
    await expect(readFileText({ text: () => Promise.reject(new Error("EACCES")) })).rejects.toThrow("Nie udało się odczytać pliku XML faktury: EACCES");
    await expect(readFileText({ text: () => Promise.reject(new Error("")) })).rejects.toThrow("Nie udało się odczytać pliku XML faktury: nieznany błąd");
    await expect(readFileText({ text: () => Promise.resolve(null as unknown as string) })).rejects.toThrow(
      "Nie udało się odczytać treści pliku XML: brak danych",
    );
  });
});

describe("FA (3) sections", () => {
  it("draws seller and buyer side by side, one below the other with a Podmiot2K", () => {
    const plain = invoiceDocument(fa3("<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury>"), {});
    const parties = plain.content[2].stack[1];
    expect(parties.columns).toHaveLength(2);
    expect(texts(parties.columns[0])).toContain("Sprzedawca");
    expect(texts(parties.columns[1])).toContain("Nabywca");

    const corrected = invoiceDocument(
      fa3("<P_2>F</P_2><RodzajFaktury>KOR</RodzajFaktury><Podmiot2K><DaneIdentyfikacyjne><NIP>7010002137</NIP><Nazwa>Stara</Nazwa></DaneIdentyfikacyjne></Podmiot2K>"),
      {},
    );
    const partyTexts = texts(corrected.content[2]);
    expect(corrected.content[2].stack.some((item: { columns?: unknown[] }) => item.columns?.length === 2 && texts(item).includes("Nabywca"))).toBe(false);
    expect(partyTexts).toEqual(expect.arrayContaining(["Sprzedawca", "Nabywca", "Treść korygowana", "Treść korygująca", "Stara"]));
  });

  it("titles a rebate correction and draws the rebate block instead of the lines", () => {
    const doc = invoiceDocument(
      fa3(`<P_2>K</P_2><P_15>-10</P_15><RodzajFaktury>KOR</RodzajFaktury><OkresFaKorygowanej>2026-01</OkresFaKorygowanej>${line({ NrWierszaFa: "1", P_7: "Towar" })}`),
      { nrKSeF: "5260250274-20260201-ABC" },
    );
    const all = texts(doc.content);
    expect(all).toEqual(expect.arrayContaining(["Faktura korygująca zbiorcza (rabat)", "Rabat", "Numer KSEF:", "5260250274-20260201-ABC"]));
    expect(all).toContain("Rabat nie dotyczy wszystkich dostaw towarów i wykonanych usług na rzecz tego nabywcy w danym okresie.");
    expect(all).not.toContain("Pozycje");
    expect(texts(invoiceDocument(fa3("<P_2>K</P_2><RodzajFaktury>KOR</RodzajFaktury>"), {}).content)).not.toContain("Numer KSEF:");
  });

  it("splits the line table above eight columns, each part starting with Lp.", () => {
    const eight = { NrWierszaFa: "1", P_7: "a", P_9A: "1", P_8B: "1", P_8A: "szt", P_11: "1", P_12: "23", GTIN: "5901234123457" };
    const one = tables(invoiceDocument(fa3(`<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury>${line(eight)}`), {}).content);
    expect(one).toEqual([["Lp.", "Nazwa towaru lub usługi", "Cena jedn. netto", "Ilość", "Miara", "Stawka podatku", "Wartość sprzedaży netto", "GTIN"]]);
    const two = tables(invoiceDocument(fa3(`<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury>${line({ ...eight, PKWiU: "1.1" })}`), {}).content);
    expect(two).toEqual([
      ["Lp.", "Nazwa towaru lub usługi", "Cena jedn. netto", "Ilość", "Miara", "Stawka podatku", "Wartość sprzedaży netto"],
      ["Lp.", "GTIN", "PKWiU"],
    ]);
  });

  it("shows one shared exchange rate in the details and a column for differing rates", () => {
    const rated = (a: string, b: string) =>
      invoiceDocument(
        fa3(`<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury>${line({ NrWierszaFa: "1", P_7: "a", KursWaluty: a })}${line({ NrWierszaFa: "2", P_7: "b", KursWaluty: b })}`).replace(
          "<KodWaluty>PLN</KodWaluty>",
          "<KodWaluty>EUR</KodWaluty>",
        ),
        {},
      ).content;
    const same = rated("4.3", "4.3");
    expect(texts(same)).toEqual(expect.arrayContaining(["Kurs waluty wspólny dla wszystkich wierszy faktury", "4,300000"]));
    expect(tables(same).flat()).not.toContain("Kurs waluty");
    expect(tables(rated("4.3", "4.4")).flat()).toContain("Kurs waluty");
  });

  it.each([
    [
      "only an exempt sum",
      "<P_13_7>50.5</P_13_7>",
      ["Lp.", "Stawka podatku", "Kwota netto", "Kwota podatku", "Kwota brutto"],
      [["1", "zwolnione od podatku", "50,50 ", "0,00 ", "50,50 "]],
    ],
    [
      "a taxed sum with tax in PLN and an exempt sum",
      "<P_13_1>100.005</P_13_1><P_14_1>23.005</P_14_1><P_14_1W>98.9</P_14_1W><P_13_7>5</P_13_7>",
      ["Lp.", "Stawka podatku", "Kwota netto", "Kwota podatku", "Kwota brutto", "Kwota podatku PLN"],
      [
        ["1", "23% lub 22%", "100,01 ", "23,01 ", "123,02 ", "98,90 "],
        ["2", "zwolnione od podatku", "5,00 ", "0,00 ", "5,00 ", ""],
      ],
    ],
  ])("VAT summary of %s", (_, sums, header, rows) => {
    const doc = invoiceDocument(fa3(`<P_2>F</P_2>${sums}<RodzajFaktury>VAT</RodzajFaktury>`), {});
    const summary = doc.content.find((block: unknown) => texts(block).includes("Podsumowanie stawek podatku"));
    const body = summary.stack[1].table.body;
    expect(body[0].map((cell: { text: string }) => cell.text)).toEqual(header);
    expect(body.slice(1).map((row: unknown[]) => row.map((cell) => (typeof cell === "string" ? cell : (cell as { text: string }).text)))).toEqual(rows);
  });

  it("keeps the VAT summary out when every sum is zero and the total out when P_15 is zero", () => {
    const all = texts(invoiceDocument(fa3(`<P_2>F</P_2><P_13_1>0.00</P_13_1><P_15>0</P_15><RodzajFaktury>VAT</RodzajFaktury>${line({ P_7: "a" })}`), {}).content);
    expect(all).not.toContain("Podsumowanie stawek podatku");
    expect(all).not.toContain("Kwota należności ogółem: ");
  });

  it("balances the exemption annotations and puts flags on the left", () => {
    const doc = invoiceDocument(
      fa3("<P_2>F</P_2><Adnotacje><P_18A>1</P_18A><Zwolnienie><P_19>1</P_19><P_19A>art. 43</P_19A></Zwolnienie></Adnotacje><RodzajFaktury>VAT</RodzajFaktury>"),
      {},
    );
    const section = doc.content.find((block: unknown) => texts(block).includes("Adnotacje"));
    const [left, right] = section.stack[3].columns.map((column: unknown) => texts(column));
    expect(left).toEqual(expect.arrayContaining(["Przepis ustawy albo aktu wydanego na podstawie ustawy: ", "Mechanizm podzielonej płatności"]));
    expect(right).toContain("Podstawa zwolnienia od podatku: ");
  });
});

describe("FA (3) sections, rows drawn", () => {
  const pay = (inner: string) => `<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury><Platnosc>${inner}</Platnosc>`;
  const account = (n: string) => `<RachunekBankowy><NrRB>${n}</NrRB></RachunekBankowy>`;
  it.each([
    [
      "an additional buyer matching no Podmiot2K drawn as a plain other subject",
      fa3(
        "<P_2>F</P_2><RodzajFaktury>KOR</RodzajFaktury><Podmiot2K><DaneIdentyfikacyjne><NIP>1</NIP></DaneIdentyfikacyjne><IDNabywcy>A</IDNabywcy></Podmiot2K>",
        "<Podmiot3><IDNabywcy>B</IDNabywcy><DaneIdentyfikacyjne><NIP>2</NIP></DaneIdentyfikacyjne><Rola>4</Rola></Podmiot3>",
      ),
      ["Podmiot inny 1", "Identyfikator nabywcy: ", "B"],
      ["Treść korygująca"],
    ],
    ["JST set and GV absent", fa3("<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury>").replace("</Podmiot2>", "<JST>1</JST></Podmiot2>"), ["TAK", "NIE"], []],
    [
      "a payment paid in full in parts",
      fa3(pay("<ZnacznikZaplatyCzesciowej>2</ZnacznikZaplatyCzesciowej>")),
      ["Zapłata częściowa", "Zapłacono całość w częściach"],
      ["Brak zapłaty"],
    ],
    [
      "a term with and one without TerminOpis",
      fa3(pay("<TerminPlatnosci><Termin>2026-03-01</Termin><TerminOpis><Ilosc>14</Ilosc><Jednostka>dni</Jednostka><ZdarzeniePoczatkowe>od dostawy</ZdarzeniePoczatkowe></TerminOpis></TerminPlatnosci><TerminPlatnosci><Termin>2026-03-02</Termin></TerminPlatnosci>")),
      ["14 dni od dostawy", "  "],
      [],
    ],
    ["two transports", fa3("<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury><WarunkiTransakcji><Transport><RodzajTransportu>6</RodzajTransportu></Transport><Transport><TransportInny>1</TransportInny><OpisInnegoTransportu>dron</OpisInnegoTransportu></Transport></WarunkiTransakcji>"), ["Transport 1", "Transport 2", "Transport inny", "dron"], []],
    ["a settlement with only DoRozliczenia", fa3("<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury><Rozliczenie><DoRozliczenia>12.5</DoRozliczenia></Rozliczenie>"), ["Rozliczenie", "Do rozliczenia: ", "12,50 PLN"], ["Do zapłaty: "]],
    ["an attachment int column", fa3("<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury>", "").replace("</Faktura>", "<Zalacznik><BlokDanych><Tabela><TNaglowek><Kol Typ=\"int\"><NKom>N</NKom></Kol></TNaglowek><Wiersz><WKom>5</WKom></Wiersz></Tabela></BlokDanych></Zalacznik></Faktura>"), ["Tabela", "N", "5,00 "], []],
  ])("%s", (_, xml, present, absent) => {
    const all = texts(invoiceDocument(xml, {}).content);
    expect(all).toEqual(expect.arrayContaining(present));
    for (const text of absent) expect(all).not.toContain(text);
  });

  it("draws no transport kind for the unlisted code 6", () => {
    const kinds = (code: string) =>
      texts(invoiceDocument(fa3(`<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury><WarunkiTransakcji><Transport><RodzajTransportu>${code}</RodzajTransportu></Transport></WarunkiTransakcji>`), {}).content).filter(
        (text) => text === "Rodzaj transportu: ",
      ).length;
    expect([kinds("6"), kinds("3")]).toEqual([0, 1]);
  });

  it("sets bank accounts two per row, the factor's after the own ones", () => {
    const doc = invoiceDocument(fa3(pay(`${account("111")}${account("222")}<RachunekBankowyFaktora><NrRB>333</NrRB></RachunekBankowyFaktora>`)), {});
    const rows = doc.content.filter((block: { columns?: unknown[] }) => block.columns && texts(block).some((text) => text.startsWith("Numer rachunku bankowego")));
    expect(rows.map((row: unknown) => texts(row).filter((text) => /^\d{3}$/.test(text)))).toEqual([["111", "222"], ["333"]]);
  });

  it("draws the verification block only with both a link and a KSeF number", () => {
    const xml = fa3("<P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury>");
    expect(texts(invoiceDocument(xml, { nrKSeF: "N", qrCode: "https://l" }).content)).toContain("Sprawdź, czy Twoja faktura znajduje się w KSeF!");
    expect(texts(invoiceDocument(xml, { nrKSeF: "N" }).content)).not.toContain("Sprawdź, czy Twoja faktura znajduje się w KSeF!");
  });
});

describe("FA (1) and FA (2) differences", () => {
  it("splits an FA (1) line table only above nine columns", () => {
    const fa1 = (cells: Record<string, string>) =>
      `<Faktura><Naglowek><KodFormularza kodSystemowy="FA (1)">FA</KodFormularza></Naglowek><Podmiot1/><Podmiot2/>` +
      `<Fa><KodWaluty>PLN</KodWaluty><P_2>F</P_2><RodzajFaktury>VAT</RodzajFaktury><FaWiersze>${line(cells)}</FaWiersze></Fa></Faktura>`;
    const nine = { NrWierszaFa: "1", P_7: "a", P_9A: "1", P_8B: "1", P_8A: "szt", P_10: "1", P_11: "1", P_12: "23", GTIN: "5901234123457" };
    expect(tables(invoiceDocument(fa1(nine), {}).content)).toHaveLength(1);
    expect(tables(invoiceDocument(fa1({ ...nine, PKWiU: "1" }), {}).content)).toHaveLength(2);
  });

  it("gives FA (1) 0 % sales a summary row and reads FA (2) roles and rates from their own tables", () => {
    const fa1Summary = tables(invoiceDocument(data("fa1.xml"), {}).content);
    expect(fa1Summary).toContainEqual(["Lp.", "Stawka podatku", "Kwota netto", "Kwota podatku", "Kwota brutto"]);
    const fa1Texts = texts(invoiceDocument(data("fa1.xml"), {}).content);
    expect(fa1Texts).toEqual(expect.arrayContaining(["0%", "Stawka 0% - eksport towarów", "Jan Kowalski"]));
    const fa2Texts = texts(invoiceDocument(data("fa2.xml"), {}).content);
    expect(fa2Texts).toEqual(expect.arrayContaining(["0% - krajowe", "14 dni od doręczenia"]));
    expect(fa2Texts).not.toContain("Pracownik");
    expect(texts(invoiceDocument(data("fa3_full.xml"), {}).content)).toContain("Pracownik");
  });
});

// pdfmake's own Node build with the Roboto faces it ships; the page uses the browser build
// with the same faces in its bundle.
const require = createRequire(import.meta.url);
async function pdfBytes(description: object): Promise<Buffer> {
  const pdfmake = require("pdfmake");
  const fonts = require("pdfmake/fonts/Roboto.js");
  pdfmake.setFonts(fonts);
  pdfmake.setUrlAccessPolicy(() => false);
  pdfmake.setLocalAccessPolicy((path: string) => Object.values(fonts.Roboto).includes(path));
  return pdfmake.createPdf(description).getBuffer();
}

describe("real PDFs", () => {
  // The official schema beside the repository.
  const schema = join(__dirname, "../../../../shared/ksef-reference/fa3/schemat_FA(3)_v1-0E.xsd");
  const ksef = "5260250274-20260201-0A1B2C3D4E5F-7C";

  it.each([
    ["fa3_full.xml", ["Sprzedawca Żółć Sp. z o.o.", "Podmiot inny 2", "Załącznik do Faktury VAT", "Przewozy Kowalski"]],
    ["fa3_correction.xml", ["Faktura korygująca", "Dane identyfikacyjne faktury korygowanej 2", "Nabywca Stara Nazwa"]],
    ["fa2.xml", ["FA2/7/2025", "0% - krajowe"]],
    ["fa1.xml", ["FA1/3/2022", "Jan Kowalski"]],
  ])("%s becomes a PDF with its texts and the KSeF number", async (name, expected) => {
    const dir = mkdtempSync(join(tmpdir(), "visualisation-"));
    try {
      if (name.startsWith("fa3")) {
        const checked = execFileSync("xmllint", ["--noout", "--nonet", "--schema", schema, join(__dirname, "testdata", name)], {
          env: { ...process.env, XML_CATALOG_FILES: join(schema, "../../catalog.xml") },
          encoding: "utf8",
          stdio: ["ignore", "pipe", "pipe"],
        });
        expect(checked).toBe("");
      }
      const bytes = await pdfBytes(invoiceDocument(data(name), { nrKSeF: ksef, qrCode: `https://qr-test.ksef.example/invoice/${ksef}` }));
      expect(bytes.subarray(0, 4).toString()).toBe("%PDF");
      const file = join(dir, `${name}.pdf`);
      writeFileSync(file, bytes);
      if (process.env.VISUALISATION_KEEP) writeFileSync(join(process.env.VISUALISATION_KEEP, `${name}.pdf`), bytes);
      const text = execFileSync("pdftotext", ["-layout", file, "-"], { encoding: "utf8" }).replace(/\u200B/g, "");
      for (const expectedText of [ksef, ...expected]) expect(text).toContain(expectedText);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
