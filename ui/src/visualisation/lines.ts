// Details, invoice lines, the rebate block, the order and the VAT summary of the KSeF layout.
import {
  type Column,
  type Content,
  type Row,
  type Variant,
  type XmlNode,
  asList,
  blocks,
  dataTable,
  formatValue,
  gridLayout,
  groszeOf,
  groszeText,
  hasValue,
  isNonZero,
  label,
  labelledRow,
  sectionBlock,
  sectionHeader,
  textOf,
  textRun,
  twoColumns,
} from "./common";

const percentRates = Object.fromEntries(["23", "22", "8", "7", "5"].map((code) => [code, `${code}%`]));
const FA1_LOW = "4% lub 3% lub oo";
const NP_TEXT = "niepodlegające opodatkowaniu-transakcje dostawy towarów oraz świadczenia usług poza terytorium kraju";

export const taxRateLabels: Record<Variant, Record<string, string>> = {
  3: { ...percentRates, "4": "4%", "3": "3%", "0 KR": "0% - KR", "0 WDT": "0% - WDT", "0 EX": "0% - EX", zw: "zw", oo: "oo", "np I": "np I", "np II": "np II" },
  2: { ...percentRates, "4": "4%", "3": "3%", "0": "0%", zw: "zwolnione od podatku", oo: "odwrotne obciążenie", np: NP_TEXT },
  1: {
    ...percentRates,
    "4": FA1_LOW,
    "3": FA1_LOW,
    "0": "0%",
    zw: "zwolnione z opodatkowania",
    oo: `${FA1_LOW}\nUWAGA: oo jest wykazywane łącznie z 4% lub 3%`,
    np: NP_TEXT,
  },
};

const saleProcedureLabels: Record<string, string> = {
  "1": "Stawka 0% stosowana w ramach sprzedaży krajowej",
  "2": "Stawka 0% - wewnątrzwspólnotowa dostawa towarów",
  "3": "Stawka 0% - eksport towarów",
  "4": "Dostawa towarów oraz świadczenie usług opodatkowane poza terytorium kraju",
  "5": "Świadczenie usług z art. 100 ust. 1 pkt 4 ustawy",
  "6": "Towar/usługa wymienione w załączniku 15",
  "7": "Pozostała sprzedaż krajowa",
};

const rateLabel = (variant: Variant, code: string) => taxRateLabels[variant][code] ?? code;

export const invoiceLines = (fa: XmlNode, variant: Variant): XmlNode[] =>
  asList(variant === 1 ? fa.FaWiersze?.FaWiersz : fa.FaWiersz);
const orderLines = (fa: XmlNode): XmlNode[] => asList(fa.Zamowienie?.ZamowienieWiersz);
const marginFlag = (fa: XmlNode, variant: Variant) => textOf(variant === 1 ? fa.Adnotacje?.P_PMarzy : fa.Adnotacje?.PMarzy?.P_PMarzy) === "1";
const kindOf = (fa: XmlNode) => textOf(fa.RodzajFaktury);
export const isRebateCorrection = (fa: XmlNode) => kindOf(fa) === "KOR" && fa.OkresFaKorygowanej !== undefined;

// The one rate shared by all the lines that carry one, or null.
function commonRate(lines: XmlNode[], name: string): string | null {
  const rates = new Set(lines.filter((line) => hasValue(line[name])).map((line) => textOf(line[name])));
  return rates.size === 1 ? [...rates][0] : null;
}

// 4. details
export function detailsBlock(fa: XmlNode, variant: Variant): Content {
  const lines = invoiceLines(fa, variant);
  const orders = orderLines(fa);
  const noLines = lines.length === 0 && orders.length === 0;
  const kind = kindOf(fa);
  const deliveryLabel = "Data dokonania lub zakończenia dostawy towarów lub wykonania usługi: ";
  const period = fa.OkresFa ?? {};
  const rows: Content[] = [];
  const add = (row: Content) => {
    if (row) rows.push(row);
  };
  if (variant === 1) add(labelledRow("Numer faktury: ", fa.P_2));
  add(labelledRow("Data wystawienia, z zastrzeżeniem art. 106na ust. 1 ustawy: ", fa.P_1, "Date"));
  add(labelledRow("Miejsce wystawienia: ", fa.P_1M));
  add(labelledRow("Okres, którego dotyczy rabat: ", fa.OkresFaKorygowanej));
  add(labelledRow(kind === "ZAL" || kind === "KOR_ZAL" ? "Data otrzymania zapłaty: " : deliveryLabel, fa.P_6, "Date"));
  if (hasValue(period.P_6_Od) && hasValue(period.P_6_Do)) {
    add(textRun([[`${deliveryLabel}od `], [period.P_6_Od, "Value"], [" do ", "Label"], [period.P_6_Do, "Value"]]));
  } else if (hasValue(period.P_6_Od)) add(labelledRow(`${deliveryLabel}od `, period.P_6_Od));
  else if (hasValue(period.P_6_Do)) add(labelledRow(`${deliveryLabel}do `, period.P_6_Do));
  if (noLines) {
    add(labelledRow("Faktura wystawiona w cenach: ", "brutto"));
    add(labelledRow("Kod waluty: ", fa.KodWaluty));
  }
  if (lines.some((line) => line.P_12_XII !== undefined)) add(label("Procedura One Stop Shop"));
  const currency = textOf(fa.KodWaluty);
  if (currency !== "" && currency !== "PLN") {
    let rate: string | null;
    if (variant === 1) rate = orders.length > 0 ? commonRate(orders, "KursWalutyZ") : commonRate(lines, "KursWaluty");
    else rate = hasValue(fa.KursWalutyZ) ? textOf(fa.KursWalutyZ) : commonRate(lines, "KursWaluty");
    if (rate !== null) {
      add(label("Kurs waluty wspólny dla wszystkich wierszy faktury"));
      add(labelledRow("Kurs waluty: ", rate, "Currency6"));
    }
  }
  const left = rows.filter((_, index) => index % 2 === 0);
  const right = rows.filter((_, index) => index % 2 === 1);
  const advances: Content[] = [];
  if (variant === 1) {
    advances.push(
      ...dataTable([{ name: "", title: "Numery wcześniejszych faktur zaliczkowych", width: "50%" }], asList(fa.NrFaZaliczkowej), "50%", [0, 4, 0, 0]).content,
    );
  } else {
    advances.push(
      ...dataTable(
        [
          { name: "P_6Z", title: "Data otrzymania płatności" },
          { name: "P_15Z", title: "Kwota płatności" },
          { name: "KursWalutyZW", title: "Kurs waluty", format: "Currency6" },
        ],
        asList(fa.ZaliczkaCzesciowa),
        "auto",
      ).content,
      ...dataTable(
        [{ name: "number", title: "Numery wcześniejszych faktur zaliczkowych" }],
        asList(fa.FakturaZaliczkowa).map((entry) => ({ number: textOf(entry.NrFaZaliczkowej) || textOf(entry.NrKSeFFaZaliczkowej) })),
        "auto",
        [0, 4, 0, 0],
      ).content,
    );
  }
  return sectionBlock([sectionHeader("Szczegóły"), twoColumns(left, right), ...advances], true);
}

// Lines above the limit are split: the number column with the main columns, then the
// number column with the extra ones (only when one of them holds something).
function splitTable(number: Column[], main: Column[], extra: Column[], rows: Row[], limit: number, lineBreak: boolean): Content[] {
  const all = dataTable([...number, ...main, ...extra], rows, "auto");
  if (all.fieldsWithValue.length <= limit) return all.content;
  const second = dataTable([...number, ...extra], rows, "auto");
  const extraKept = second.fieldsWithValue.some((name) => !number.some((column) => column.name === name));
  return blocks(dataTable([...number, ...main], rows, "auto").content, extraKept && lineBreak ? { text: "\n" } : null, extraKept ? second.content : []);
}

export function lineColumns(variant: Variant, lines: XmlNode[]): { number: Column[]; main: Column[]; extra: Column[] } {
  const number: Column[] = [{ name: "NrWierszaFa", title: "Lp." }];
  const rateColumn = commonRate(lines, "KursWaluty") === null;
  const main: Column[] = [
    { name: "UU_ID", title: "Unikalny numer wiersza" },
    { name: "P_7", title: "Nazwa towaru lub usługi", width: "*" },
    { name: "P_9A", title: "Cena jedn. netto", format: "Currency" },
    { name: "P_9B", title: "Cena jedn. brutto", format: "Currency" },
    { name: "P_8B", title: "Ilość", format: "Number" },
    { name: "P_8A", title: "Miara" },
    { name: "P_10", title: "Rabat", format: "Currency" },
    { name: "P_12", title: "Stawka podatku" },
    { name: "P_12_XII", title: "Stawka podatku OSS", format: "Percentage" },
    ...(variant === 1 ? [] : [{ name: "P_12_Zal_15", title: "Znacznik dla towaru lub usługi z zał. nr 15 do ustawy" }]),
    { name: "P_11", title: "Wartość sprzedaży netto", format: "Currency" },
    { name: "P_11A", title: "Wartość sprzedaży brutto", format: "Currency" },
    ...(variant === 1 ? [] : [{ name: "P_11Vat", title: "Wartość sprzedaży vat", format: "Currency" }]),
    ...(rateColumn ? [{ name: "KursWaluty", title: "Kurs waluty", format: "Currency6" }] : []),
    ...(variant === 1 ? [] : [{ name: "StanPrzed", title: "Stan przed", format: "Boolean" }]),
  ];
  const extra: Column[] =
    variant === 1
      ? [
          { name: "GTIN", title: "GTIN" },
          { name: "PKWiU", title: "PKWiU" },
          { name: "CN", title: "CN" },
          { name: "PKOB", title: "PKOB" },
          { name: "DodatkoweInfo", title: "Dodatkowe informacje" },
          { name: "P_12_Procedura", title: "Procedura", width: "*", mappingData: saleProcedureLabels },
          { name: "KwotaAkcyzy", title: "KwotaAkcyzy" },
          { name: "GTU", title: "GTU" },
          { name: "Procedura", title: "Oznaczenia dotyczące procedur", width: "*" },
          { name: "P_6A", title: "Data dostawy / wykonania" },
        ]
      : [
          { name: "GTIN", title: "GTIN" },
          { name: "PKWiU", title: "PKWiU" },
          { name: "CN", title: "CN" },
          { name: "PKOB", title: "PKOB" },
          { name: "KwotaAkcyzy", title: "KwotaAkcyzy" },
          { name: "GTU", title: "GTU" },
          { name: "Procedura", title: "Procedura", width: "*" },
          { name: "P_6A", title: "Data dostawy / wykonania" },
          { name: "Indeks", title: "Indeks" },
        ];
  return { number, main, extra };
}

const greaterTotal = (labelText: string, amount: unknown, currency: string, variant: Variant, bold: boolean): Content => ({
  text: [
    { text: labelText, style: "LabelGreater" },
    formatValue(amount as string, bold && variant !== 1 ? ["CurrencyGreater", "HeaderContent", "Value"] : "CurrencyGreater", {}, currency),
  ],
  alignment: "right",
  margin: [0, 8, 0, 0],
});

// 5. lines
export function linesBlock(fa: XmlNode, variant: Variant): Content {
  if (isRebateCorrection(fa)) return rebateBlock(fa, variant);
  const lines = invoiceLines(fa, variant);
  if (lines.length === 0) return sectionBlock([], true);
  const kind = kindOf(fa);
  const margin = marginFlag(fa, variant) && ["VAT", "KOR", "ROZ", "KOR_ROZ"].includes(kind);
  const rows = lines.map((line) => {
    if (line.P_12 !== undefined) return { ...line, P_12: rateLabel(variant, textOf(line.P_12)) };
    if (margin && line.P_12_XII === undefined) return { ...line, P_12: "marża" };
    return line;
  });
  const { number, main, extra } = lineColumns(variant, lines);
  const currency = textOf(fa.KodWaluty);
  const net = lines.some((line) => line.P_11 !== undefined);
  let total: Content = null;
  if (kind === "ROZ" && isNonZero(fa.P_15)) total = greaterTotal("Kwota pozostała do zapłaty: ", fa.P_15, currency, variant, false);
  else if (["VAT", "KOR", "KOR_ROZ", "UPR"].includes(kind) && isNonZero(fa.P_15))
    total = greaterTotal("Kwota należności ogółem: ", fa.P_15, currency, variant, true);
  return sectionBlock(
    [
      sectionHeader("Pozycje"),
      { text: `Faktura wystawiona w cenach ${net ? "netto" : "brutto"} w walucie ${currency}`, style: ["Label", "MarginBottom8"] },
      ...splitTable(number, main, extra, rows, variant === 1 ? 9 : 8, true),
      total,
    ],
    true,
  );
}

function rebateBlock(fa: XmlNode, variant: Variant): Content {
  const lines = invoiceLines(fa, variant);
  const table = dataTable(
    [
      { name: "NrWierszaFa", title: "Lp." },
      { name: "P_7", title: "Nazwa towaru lub usługi" },
      { name: "P_8B", title: "Ilość" },
      { name: "P_8A", title: "Miara" },
    ],
    lines,
    "*",
  );
  const numbered = table.fieldsWithValue.includes("NrWierszaFa");
  return sectionBlock(
    [
      sectionHeader("Rabat"),
      labelledRow("Wartość rabatu ogółem: ", fa.P_15, "Currency", { alignment: "right" }),
      twoColumns(
        [{ text: `Rabat ${numbered ? "nie " : ""}dotyczy wszystkich dostaw towarów i wykonanych usług na rzecz tego nabywcy w danym okresie.` }],
        [],
      ),
      ...table.content,
    ],
    true,
  );
}

// 6. order
export function orderBlock(fa: XmlNode, variant: Variant): Content {
  if (fa.Zamowienie === undefined) return null;
  const margin = marginFlag(fa, variant);
  const rows = orderLines(fa).map((line, index) => {
    const row: XmlNode = { ...line };
    if (row.NrWierszaZam !== undefined && !hasValue(row.NrWierszaZam)) row.NrWierszaZam = { _text: String(index + 1) };
    if (row.P_12Z !== undefined) row.P_12Z = rateLabel(variant, textOf(row.P_12Z));
    else if (margin) row.P_12Z = "marża";
    return row;
  });
  const number: Column[] = [{ name: "NrWierszaZam", title: "Lp." }];
  const main: Column[] =
    variant === 1
      ? [
          { name: "UU_IDZ", title: "Unikalny numer wiersza" },
          { name: "P_7Z", title: "Nazwa towaru lub usługi", width: "*" },
          { name: "P_9AZ", title: "Cena jedn. netto", format: "Currency", width: "*" },
          { name: "P_8BZ", title: "Ilość", format: "Right" },
          { name: "P_8AZ", title: "Miara" },
          { name: "P_12Z", title: "Stawka podatku" },
          { name: "P_12Z_XII", title: "Stawka podatku OSS", format: "Percentage" },
          { name: "P_11NettoZ", title: "Wartość sprzedaży netto", format: "Currency" },
          { name: "P_11VatZ", title: "Kwota podatku", format: "Currency" },
          { name: "KursWalutyZ", title: "Kurs waluty", format: "Currency" },
        ]
      : [
          { name: "P_7Z", title: "Nazwa towaru lub usługi", width: "*" },
          { name: "P_9AZ", title: "Cena jedn. netto", format: "Currency" },
          { name: "P_8BZ", title: "Ilość", format: "Right" },
          { name: "P_8AZ", title: "Miara" },
          { name: "P_12Z", title: "Stawka podatku" },
          { name: "P_12Z_XII", title: "Stawka podatku OSS", format: "Percentage" },
          { name: "P_12Z_Zal_15", title: "Znacznik dla towaru lub usługi z zał. nr 15 do ustawy" },
          { name: "P_11NettoZ", title: "Wartość sprzedaży netto", format: "Currency" },
          { name: "P_11VatZ", title: "Kwota podatku", format: "Currency" },
        ];
  const extra: Column[] =
    variant === 1
      ? [
          { name: "GTINZ", title: "GTIN" },
          { name: "PKWiUZ", title: "PKWiU" },
          { name: "CNZ", title: "CN" },
          { name: "PKOBZ", title: "PKOB" },
          { name: "DodatkoweInfoZ", title: "Dodatkowe informacje", width: "*" },
          { name: "P_12Z_Procedura", title: "Procedura", width: "*", mappingData: saleProcedureLabels },
          { name: "KwotaAkcyzyZ", title: "Kwota podatku akcyzowego", format: "Currency" },
          { name: "GTUZ", title: "GTU" },
          { name: "ProceduraZ", title: "Oznaczenia dotyczące procedur", width: "*" },
        ]
      : [
          { name: "UU_IDZ", title: "Numer umowy / Zamów." },
          { name: "GTINZ", title: "GTIN" },
          { name: "PKWiUZ", title: "PKWiU" },
          { name: "CNZ", title: "CN" },
          { name: "PKOBZ", title: "PKOB" },
          { name: "KwotaAkcyzyZ", title: "Kwota podatku akcyzowego", format: "Currency" },
          { name: "GTUZ", title: "GTU" },
          { name: "ProceduraZ", title: "Oznaczenia dotyczące procedur", width: "*" },
          { name: "IndeksZ", title: "Indeks" },
          { name: "StanPrzedZ", title: "Stan przed", format: "Boolean" },
        ];
  const kind = kindOf(fa);
  const p15 = Number(textOf(fa.P_15) || "0");
  let total: Content = null;
  if (kind === "ZAL" && p15 > 0) total = greaterTotal("Otrzymana kwota zapłaty (zaliczki): ", fa.P_15, "", 1, false);
  else if (kind === "KOR_ZAL" && p15 >= 0) total = greaterTotal("Kwota należności ogółem: ", fa.P_15, "", 1, false);
  return {
    stack: blocks(
      sectionHeader("Zamówienie"),
      { text: `Faktura wystawiona w cenach brutto w walucie ${textOf(fa.KodWaluty)}` },
      {
        text: [{ text: "Wartość zamówienia lub umowy z uwzględnieniem kwoty podatku: ", style: "Label" }, formatValue(fa.Zamowienie.WartoscZamowienia, "Currency")].filter(
          (part) => part !== "",
        ),
        margin: [0, 0, 0, 4],
      },
      splitTable(number, main, extra, rows, variant === 1 ? 9 : 8, false),
      total,
    ),
  };
}

// 7. VAT summary
type SummarySource = { net: string; tax?: string; taxPln?: string; label: string; zeroTax?: boolean };

function summarySources(variant: Variant): SummarySource[] {
  const taxed: SummarySource[] = [
    { net: "P_13_1", tax: "P_14_1", taxPln: "P_14_1W", label: "23% lub 22%" },
    { net: "P_13_2", tax: "P_14_2", taxPln: "P_14_2W", label: "8% lub 7%" },
    { net: "P_13_3", tax: "P_14_3", taxPln: "P_14_3W", label: "5%" },
    { net: "P_13_4", tax: "P_14_4", taxPln: "P_14_4W", label: "4% lub 3%" },
    { net: "P_13_5", tax: "P_14_5", label: "OSS" },
  ];
  const zero = (net: string, text: string): SummarySource => ({ net, label: text, zeroTax: true });
  if (variant === 1) return [...taxed, zero("P_13_6", "0%"), zero("P_13_7", "zwolnione z opodatkowania")];
  return [
    ...taxed,
    zero("P_13_6_1", variant === 2 ? "0% - krajowe" : "0% w przypadku sprzedaży towarów i świadczenia usług na terytorium kraju (z wyłączeniem WDT i eksportu)"),
    zero("P_13_6_2", variant === 2 ? "0% - wdt" : "0% w przypadku wewnątrzwspólnotowej dostawy towarów (WDT)"),
    zero("P_13_6_3", variant === 2 ? "0% - eksport" : "0% w przypadku eksportu towarów"),
    zero("P_13_7", variant === 2 ? "zwolnione z opodatkowania" : "zwolnione od podatku"),
    zero("P_13_8", "np z wyłączeniem art. 100 ust 1 pkt 4 ustawy"),
    zero("P_13_9", "np na podstawie art. 100 ust. 1 pkt 4 ustawy"),
    zero("P_13_10", "odwrotne obciążenie"),
    zero("P_13_11", "marża"),
  ];
}

export function vatSummaryBlock(fa: XmlNode, variant: Variant): Content {
  const sources = summarySources(variant);
  const rows: { no: number; taxRateString: string; net: string; tax: string; gross: string; taxPLN: string }[] = [];
  for (const source of sources) {
    const sums = [source.net, source.tax, source.taxPln].filter((name): name is string => name !== undefined);
    if (!sums.some((name) => isNonZero(fa[name]))) continue;
    const net = groszeOf(fa[source.net]);
    const tax = source.tax ? groszeOf(fa[source.tax]) : 0;
    rows.push({
      no: rows.length + 1,
      taxRateString: source.label,
      net: groszeText(net),
      tax: groszeText(tax),
      gross: groszeText(net + tax),
      taxPLN: source.taxPln && hasValue(fa[source.taxPln]) ? groszeText(groszeOf(fa[source.taxPln])) : "",
    });
  }
  if (rows.length === 0) return null;
  const netNames = sources.filter((source) => variant !== 1 || source.net !== "P_13_6").map((source) => source.net);
  const rateNames = [...sources.map((source) => source.net), "P_14_5"];
  const showRate = rateNames.some((name) => hasValue(fa[name]));
  const showNet = netNames.some((name) => hasValue(fa[name]));
  const showPln = ["P_14_1W", "P_14_2W", "P_14_3W", "P_14_4W"].some((name) => hasValue(fa[name]));
  const onlyOss = isNonZero(fa.P_14_5) && sources.every((source) => source.net === "P_13_5" || !hasValue(fa[source.net]));
  const columns: [string, boolean, (row: (typeof rows)[number]) => Content][] = [
    ["Lp.", true, (row) => ({ text: String(row.no) })],
    ["Stawka podatku", showRate, (row) => ({ text: row.taxRateString })],
    ["Kwota netto", showNet, (row) => formatValue(row.net, "Currency")],
    [
      "Kwota podatku",
      showRate,
      (row) => (onlyOss && row.taxRateString === "OSS" ? { text: textOf(fa.P_14_5) } : formatValue(row.tax, "Currency")),
    ],
    ["Kwota brutto", showNet, (row) => formatValue(row.gross, "Currency")],
    ["Kwota podatku PLN", showPln, (row) => formatValue(row.taxPLN, "Currency")],
  ];
  const shown = columns.filter(([, show]) => show);
  return sectionBlock(
    [
      sectionHeader("Podsumowanie stawek podatku", [0, 0, 0, 8]),
      {
        table: {
          headerRows: 1,
          widths: shown.map(([title]) => (title === "Lp." ? "auto" : "*")),
          body: [shown.map(([title]) => ({ text: title, style: "GrayBoldTitle" })), ...rows.map((row) => shown.map(([, , cell]) => cell(row)))],
        },
        layout: gridLayout,
      },
    ],
    false,
  );
}
