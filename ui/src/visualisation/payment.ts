// Annotations, additional information, settlement and payment of the KSeF layout.
import {
  type Content,
  type Variant,
  type XmlNode,
  asList,
  blocks,
  breakLongText,
  dataTable,
  equalColumns,
  formatValue,
  gridLayout,
  hasValue,
  isSet,
  label,
  labelOf,
  labelledRow,
  lineGap,
  paymentFormLabels,
  sectionBlock,
  sectionHeader,
  separatorLine,
  subHeader,
  textOf,
  twoColumns,
} from "./common";

const ownBankAccountLabels: Record<string, string> = {
  "1": "Rachunek banku lub rachunek spółdzielczej kasy oszczędnościowo-kredytowej służący do dokonywania rozliczeń z tytułu nabywanych przez ten bank lub tę kasę wierzytelności pieniężnych",
  "2": "Rachunek banku lub rachunek spółdzielczej kasy oszczędnościowo-kredytowej wykorzystywany przez ten bank lub tę kasę do pobrania należności od nabywcy towarów lub usług za dostawę towarów lub świadczenie usług, potwierdzone fakturą, i przekazania jej w całości albo części dostawcy towarów lub usługodawcy",
  "3": "Rachunek banku lub rachunek spółdzielczej kasy oszczędnościowo-kredytowej prowadzony przez ten bank lub tę kasę w ramach gospodarki własnej, niebędący rachunkiem rozliczeniowym",
};

type Lists = { left: Content[]; right: Content[] };

// A balanced item goes right when the left list is longer; others always go left.
export function balancedPush(lists: Lists, item: Content, balanced: boolean) {
  if (balanced && lists.left.length > lists.right.length) lists.right.push(item);
  else lists.left.push(item);
}

const LAND = "Dostawa dotyczy pojazdów lądowych, o których mowa w art. 2 pkt 10 lit. a ustawy";
const WATER = "Dostawa dotyczy jednostek pływających, o których mowa w art. 2 pkt 10 lit. b ustawy";
const AIR = "Dostawa dotyczy statków powietrznych, o których mowa w art. 2 pkt 10 lit. c ustawy";

const anyValue = (node: XmlNode, names: string[]) => names.some((name) => hasValue(node[name]));
const vehicleKind = (node: XmlNode) =>
  anyValue(node, ["P_22B", "P_22BT", "P_22B1", "P_22B2", "P_22B3", "P_22B4"])
    ? "land"
    : anyValue(node, ["P_22C", "P_22C1"])
      ? "water"
      : anyValue(node, ["P_22D", "P_22D1"])
        ? "air"
        : null;

function exemptionItems(source: XmlNode, push: (item: Content, balanced: boolean) => void) {
  push(
    label(
      "Dostawa towarów lub świadczenie usług zwolnionych od podatku na podstawie art. 43 ust. 1, art. 113 ust. 1 i 9 albo przepisów wydanych na podstawie art. 82 ust. 3 lub na podstawie innych przepisów",
    ),
    true,
  );
  const bases: [string, string, string][] = [
    ["P_19A", "Przepis ustawy albo aktu wydanego na podstawie ustawy, na podstawie którego podatnik stosuje zwolnienie od podatku", "Przepis ustawy albo aktu wydanego na podstawie ustawy: "],
    ["P_19B", "Przepis dyrektywy 2006/112/WE, który zwalnia od podatku taką dostawę towarów lub takie świadczenie usług", "Przepis dyrektywy: "],
    ["P_19C", "Inna podstawa prawna wskazującą na to, że dostawa towarów lub świadczenie usług korzysta ze zwolnienia", "Inna podstawa prawna: "],
  ];
  for (const [name, basis, labelText] of bases) {
    if (!hasValue(source[name])) continue;
    push(labelledRow("Podstawa zwolnienia od podatku: ", basis), true);
    push(labelledRow(labelText, source[name]), true);
  }
}

function flagItems(a: XmlNode, margin: XmlNode, push: (item: Content, balanced: boolean) => void) {
  const flags: [string, string][] = [
    ["P_18A", "Mechanizm podzielonej płatności"],
    ["P_16", "Metoda kasowa"],
    ["P_18", "Odwrotne obciążenie"],
    ["P_23", "Procedura trójstronna uproszczona"],
  ];
  for (const [name, text] of flags) if (isSet(a[name])) push(label(text), false);
  if (isSet(margin.P_PMarzy)) {
    const kinds: [string, string][] = [
      ["P_PMarzy_3_1", "towary używane"],
      ["P_PMarzy_3_2", "dzieła sztuki"],
      ["P_PMarzy_2", "biura podróży"],
      ["P_PMarzy_3_3", "przedmioty kolekcjonerskie i antyki"],
    ];
    const found = kinds.find(([name]) => isSet(margin[name]));
    // Without a kind the row draws nothing but still takes its place in the left list.
    push(found ? labelledRow("Procedura marży: ", found[1]) : { text: "" }, false);
  }
  if (isSet(a.P_17)) push(label("Samofakturowanie"), false);
}

function newTransportTable(entries: XmlNode[]): Content[] {
  if (entries.length === 0) return [];
  const description = (entry: XmlNode) => {
    const kind = vehicleKind(entry);
    const lines: string[] = [textOf(entry.P_NrWierszaNST)];
    if (kind) lines.push(kind === "land" ? LAND : kind === "water" ? WATER : AIR);
    lines.push(["P_22BMK", "P_22BMD", "P_22BK", "P_22BNR", "P_22BRP"].filter((name) => entry[name] !== undefined).map((name) => textOf(entry[name])).join(", "));
    if (kind) lines.push(textOf(entry.P_22B) || textOf(entry.P_22C) || textOf(entry.P_22D));
    if (hasValue(entry.P_22C1)) lines.push(`Numer kadłuba nowego środka transportu:  ${textOf(entry.P_22C1)}`);
    if (hasValue(entry.P_22D1)) lines.push(`Numer fabryczny nowego środka transportu: ${textOf(entry.P_22D1)}`);
    if (anyValue(entry, ["P_22B1", "P_22B2", "P_22B3", "P_22B4"])) {
      const ids: [string, string][] = [
        ["P_22B1", "Numer VIN:  "],
        ["P_22B2", "Numer nadwozia:  "],
        ["P_22B3", "Numer podwozia:  "],
        ["P_22B4", "Numer ramy:  "],
      ];
      for (const [name, text] of ids) if (entry[name] !== undefined) lines.push(text + textOf(entry[name]));
    }
    if (entry.P_22BT !== undefined) lines.push(textOf(entry.P_22BT));
    return lines.join("\n");
  };
  return [
    {
      table: {
        headerRows: 1,
        widths: [100, "*"],
        body: [
          [
            { text: "Data dopuszczenia do użytku", style: "GrayBoldTitle" },
            { text: "Opis", style: "GrayBoldTitle" },
          ],
          ...entries.map((entry) => [{ text: textOf(entry.P_22A) }, { text: description(entry) }]),
        ],
      },
      layout: gridLayout,
      margin: [0, 4, 0, 0],
    },
    lineGap(1),
  ];
}

function fa1NewTransportTable(a: XmlNode): Content[] {
  const rows: [string, string][] = [];
  const add = (title: string, value: unknown) => {
    const text = typeof value === "string" ? value : textOf(value as XmlNode);
    if (text !== "") rows.push([title, text]);
  };
  add("Data dopuszczenia nowego środka transportu do użytku", a.P_22A);
  add("Marka nowego środka transportu", a.P_22BMK);
  add("Model nowego środka transportu", a.P_22BMD);
  add("Kolor nowego środka transportu", a.P_22BK);
  add("Numer rejestracyjny nowego środka transportu", a.P_22BNR);
  add("Rok produkcji nowego środka transportu", a.P_22BRP);
  const kind = vehicleKind(a);
  if (kind === "land") {
    add("Rodzaj pojazdu", LAND);
    add("Przebieg pojazdu", a.P_22B);
    add("Numer VIN", a.P_22B1);
    add("Numer nadwozia", a.P_22B2);
    add("Numer podwozia", a.P_22B3);
    add("Numer ramy", a.P_22B4);
    add("Typ nowego środka transportu", a.P_22BT);
  } else if (kind === "water") {
    add("Rodzaj pojazdu", WATER);
    add("Przebieg pojazdu", a.P_22C);
    add("Numer kadłuba nowego środka transportu", a.P_22C1);
  } else if (kind === "air") {
    add("Rodzaj pojazdu", AIR);
    add("Przebieg pojazdu", a.P_22D);
    add("Numer fabryczny nowego środka transportu", a.P_22D1);
  }
  if (rows.length === 0) return [];
  return [
    {
      table: {
        dontBreakRows: true,
        widths: ["*", "*"],
        body: rows.map(([title, value]) => [
          { text: title, style: "GrayBoldTitle" },
          { text: value, style: "Default" },
        ]),
      },
      layout: gridLayout,
      unbreakable: true,
    },
  ];
}

// 8. annotations
export function annotationsBlock(fa: XmlNode, variant: Variant): Content {
  const a: XmlNode = fa.Adnotacje ?? {};
  const lists: Lists = { left: [], right: [] };
  let after: Content[] = [];
  if (variant === 3) {
    const push = (item: Content, balanced: boolean) => balancedPush(lists, item, balanced);
    if (isSet(a.Zwolnienie?.P_19)) exemptionItems(a.Zwolnienie, push);
    const vat22 = textOf(a.NoweSrodkiTransportu?.P_42_5);
    if (vat22 === "1" || vat22 === "2") {
      push(
        labelledRow(
          "Wewnątrzwspólnotowe dostawy nowych środków transportu: ",
          vat22 === "1" ? "Istnieje obowiązek wystawienia dokumentu VAT-22" : "Nie istnieje obowiązek wystawienia dokumentu VAT-22",
        ),
        true,
      );
      after = newTransportTable(asList(a.NoweSrodkiTransportu.NowySrodekTransportu));
    }
    flagItems(a, a.PMarzy ?? {}, push);
  } else if (variant === 2) {
    const left = (item: Content) => lists.left.push(item);
    const right = (item: Content) => lists.right.push(item);
    if (isSet(a.Zwolnienie?.P_19)) exemptionItems(a.Zwolnienie, left);
    const vat22 = textOf(a.NoweSrodkiTransportu?.P_42_5);
    if (vat22 === "1" || vat22 === "2") {
      left(
        labelledRow(
          "Wewnątrzwspólnotowe dostawy nowych środków transportu: ",
          vat22 === "1" ? "Istnieje obowiązek wystawienia dokumentu VAT-22" : "Nie istnieje obowiązek wystawienia dokumentu VAT-22",
        ),
      );
      after = newTransportTable(asList(a.NoweSrodkiTransportu.NowySrodekTransportu));
    }
    flagItems(a, a.PMarzy ?? {}, right);
  } else {
    const push = (item: Content, balanced: boolean) => balancedPush(lists, item, balanced);
    if (isSet(a.P_19)) exemptionItems(a, push);
    flagItems(a, a, push);
    if (isSet(a.P_22)) {
      lists.left.push(label("Wewnątrzwspólnotowe dostawy nowych środków transportu"));
      after = fa1NewTransportTable(a);
    }
  }
  const section: Content[] =
    lists.left.length > 0 || lists.right.length > 0
      ? [lineGap(1), sectionHeader("Adnotacje"), lineGap(1), equalColumns([lists.left, lists.right]), lineGap(1)]
      : [];
  const content = [...section, ...after];
  return content.length > 0 ? { stack: content } : null;
}

// 9. additional information
export function additionalInfoBlock(fa: XmlNode, variant: Variant): Content {
  const parts: Content[] = [];
  if (isSet(fa.TP)) parts.push({ text: "- Istniejące powiązania między nabywcą a dokonującym dostawy towarów lub usługodawcą" });
  if (isSet(fa.FP)) parts.push({ text: "- Faktura, o której mowa w art. 109 ust. 3d ustawy" });
  if (isSet(fa.ZwrotAkcyzy)) parts.push({ text: "- Informacja dodatkowa związana ze zwrotem podatku akcyzowego zawartego w cenie oleju napędowego" });
  const entries = asList(fa.DodatkowyOpis);
  if (entries.length > 0) {
    const rows = entries.map((entry, index) => ({
      position: String(index + 1),
      NrWiersza: textOf(entry.NrWiersza),
      Klucz: textOf(entry.Klucz),
      Wartosc: textOf(entry.Wartosc),
    }));
    parts.push(
      subHeader("Dodatkowy opis"),
      ...dataTable(
        [
          { name: "position", title: "Lp.", width: "auto" },
          ...(variant === 1 ? [] : [{ name: "NrWiersza", title: "Numer wiersza", width: "auto" }]),
          { name: "Klucz", title: "Rodzaj informacji", width: "auto" },
          { name: "Wartosc", title: "Treść informacji", width: "*" },
        ],
        rows,
        "*",
        [0, 0, 0, 0],
      ).content,
    );
  }
  return parts.length > 0 ? sectionBlock([sectionHeader("Dodatkowe informacje"), ...parts], true) : null;
}

// 10. settlement
export function settlementBlock(fa: XmlNode): Content {
  const settlement: XmlNode | undefined = fa.Rozliczenie;
  if (settlement === undefined) return null;
  const currency = textOf(fa.KodWaluty);
  const group = (heading: string, entries: XmlNode[], reason: string, amount: string, sumLabel: string, sum: XmlNode) =>
    entries.length === 0
      ? null
      : blocks(
          subHeader(heading),
          dataTable(
            [
              { name: "Powod", title: reason },
              { name: "Kwota", title: amount, format: "Currency" },
            ],
            entries,
            "*",
            undefined,
            20,
          ).content,
          labelledRow(sumLabel, sum, "Currency", { alignment: "right" }),
        );
  const charges = group("Obciążenia", asList(settlement.Obciazenia), "Powód obciążenia", "Kwota obciążenia", "Suma kwot obciążenia: ", settlement.SumaObciazen);
  const deductions = group("Odliczenia", asList(settlement.Odliczenia), "Powód odliczenia", "Kwota odliczenia", "Suma kwot odliczenia: ", settlement.SumaOdliczen);
  let columns: Content = null;
  if (charges && deductions) columns = equalColumns([charges, deductions]);
  else if (charges) columns = twoColumns(charges, []);
  else if (deductions) columns = twoColumns([], deductions);
  const greater = (labelText: string, value: XmlNode): Content => ({
    text: blocks({ text: labelText, style: "LabelGreater" }, formatValue(value, "CurrencyGreater", {}, currency)),
    alignment: "right",
    margin: [0, 8, 0, 0],
  });
  let due: Content = null;
  if (hasValue(settlement.DoZaplaty)) due = greater("Do zapłaty: ", settlement.DoZaplaty);
  else if (hasValue(settlement.DoRozliczenia)) due = greater("Do rozliczenia: ", settlement.DoRozliczenia);
  return sectionBlock([sectionHeader("Rozliczenie", [0, 8, 0, 4]), columns, due], true);
}

// 11. payment
function bankAccountBlock(account: XmlNode, title: string, variant: Variant): Content {
  const rows: [string, string][] =
    variant === 1
      ? [
          ...(hasValue(account.NrRBZagr) ? [["Format rachunku", "Zagraniczny"] as [string, string]] : hasValue(account.NrRBPL) ? [["Format rachunku", "Polski"] as [string, string]] : []),
          ...(hasValue(account.NrRBPL) ? [["Pełny numer rachunku w standardzie NRB", textOf(account.NrRBPL)] as [string, string]] : []),
          ...(hasValue(account.NrRBZagr) ? [["Pełny numer rachunku zagranicznego", textOf(account.NrRBZagr)] as [string, string]] : []),
          ["Kod SWIFT", textOf(account.SWIFT)],
          ["Rachunek własny banku", breakLongText(labelOf(ownBankAccountLabels, account.RachunekWlasnyBanku), 20)],
          ["Nazwa banku", breakLongText(textOf(account.NazwaBanku), 20)],
        ]
      : [
          ["Pełny numer rachunku", textOf(account.NrRB)],
          ["Kod SWIFT", textOf(account.SWIFT)],
          ["Rachunek własny banku", breakLongText(labelOf(ownBankAccountLabels, account.RachunekWlasnyBanku), 20)],
          ["Nazwa banku", breakLongText(textOf(account.NazwaBanku), 20)],
          ["Opis rachunku", breakLongText(textOf(account.OpisRachunku), 20)],
        ];
  return sectionBlock(
    [
      sectionHeader(`${title} `, [0, 12, 0, 8]),
      {
        table: {
          widths: ["*", "auto"],
          body: rows.map(([name, value]) => [
            { text: name, style: "GrayBoldTitle" },
            { text: value, style: "Default" },
          ]),
        },
        layout: gridLayout,
        unbreakable: true,
      },
    ],
    false,
  );
}

export function bankAccountRows(accounts: Content[]): Content[] {
  const rows: Content[] = [];
  for (let index = 0; index < accounts.length; index += 2) rows.push(twoColumns([accounts[index]], index + 1 < accounts.length ? [accounts[index + 1]] : []));
  return rows;
}

export function paymentBlock(fa: XmlNode, variant: Variant): Content {
  const p: XmlNode | undefined = fa.Platnosc;
  if (p === undefined) return null;
  const items: Content[] = [separatorLine(), sectionHeader("Płatność")];
  const partialFlag = variant === 1 ? p.ZaplataCzesciowa : p.ZnacznikZaplatyCzesciowej;
  const partial = textOf(partialFlag);
  if (isSet(p.Zaplacono)) {
    items.push(labelledRow("Informacja o płatności: ", "Zapłacono"), labelledRow("Data zapłaty: ", p.DataZaplaty, "Date"));
  } else if (partial === "1" || (variant === 3 && partial === "2")) {
    items.push(labelledRow("Informacja o płatności: ", "Zapłata częściowa"));
    if (variant === 3)
      items.push(labelledRow("Informacja o płatności (kontynuacja): ", partial === "1" ? "Zapłacono w części" : "Zapłacono całość w częściach"));
  } else {
    items.push(labelledRow("Informacja o płatności: ", "Brak zapłaty"));
  }
  if (hasValue(p.FormaPlatnosci)) items.push(labelledRow("Forma płatności: ", labelOf(paymentFormLabels, p.FormaPlatnosci)));
  else if (hasValue(p.OpisPlatnosci)) items.push(labelledRow("Forma płatności: ", "Płatność inna"), labelledRow("Opis płatności innej: ", p.OpisPlatnosci));

  const breakLength = variant === 3 ? 20 : 40;
  const partialTable = dataTable(
    [
      { name: "DataZaplatyCzesciowej", title: "Data zapłaty częściowej" },
      { name: "KwotaZaplatyCzesciowej", title: "Kwota zapłaty częściowej", format: "Currency" },
      { name: "FormaPlatnosci", title: "Forma płatności", format: "FormOfPayment" },
    ],
    asList(variant === 1 ? p.PlatnosciCzesciowe : p.ZaplataCzesciowa),
    "*",
    undefined,
    breakLength,
  ).content;
  const terms = asList(variant === 1 ? p.TerminyPlatnosci : p.TerminPlatnosci);
  const termRows =
    variant === 1
      ? terms
      : terms.map((term) => ({
          Termin: textOf(term.Termin),
          // FA (3) describes a term by count, unit and starting event; FA (2) by a plain text.
          TerminOpis:
            variant === 2
              ? textOf(term.TerminOpis)
              : terms.some((other) => other.TerminOpis !== undefined)
                ? [textOf(term.TerminOpis?.Ilosc), textOf(term.TerminOpis?.Jednostka), textOf(term.TerminOpis?.ZdarzeniePoczatkowe)].join(" ")
                : "",
        }));
  const termsTable = dataTable(
    variant === 1
      ? [
          { name: "TerminPlatnosci", title: "Termin płatności" },
          { name: "TerminPlatnosciOpis", title: "Opis płatności" },
        ]
      : [
          { name: "Termin", title: "Termin płatności" },
          { name: "TerminOpis", title: "Opis płatności" },
        ],
    termRows,
    "*",
    undefined,
    breakLength,
  ).content;
  if (partialTable.length > 0 && termsTable.length > 0) items.push(twoColumns(partialTable, termsTable, [0, 4, 0, 0]));
  else if (termsTable.length > 0) items.push(twoColumns([], termsTable));
  else items.push(...partialTable);

  if (variant === 3) {
    if (p.LinkDoPlatnosci !== undefined) {
      const link = textOf(p.LinkDoPlatnosci);
      items.push(label("Link do płatności bezgotówkowej: "), { text: link, style: "Link", link });
    }
    items.push(labelledRow("Identyfikator płatności Krajowego Systemu e-Faktur: ", p.IPKSeF));
  }
  const accounts = [
    ...asList(p.RachunekBankowy).map((account) => bankAccountBlock(account, "Numer rachunku bankowego", variant)),
    ...asList(p.RachunekBankowyFaktora).map((account) => bankAccountBlock(account, "Numer rachunku bankowego faktora", variant)),
  ];
  items.push(...bankAccountRows(accounts));
  if (p.Skonto !== undefined) {
    items.push(sectionHeader("Skonto", [0, 0, 0, 0]), labelledRow("Warunki skonta: ", p.Skonto.WarunkiSkonta), labelledRow("Wysokość skonta: ", p.Skonto.WysokoscSkonta));
  }
  return blocks(items);
}
