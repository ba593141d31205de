// Transaction conditions with the transports, and the footer (warehouse documents,
// registers, attachment, verification block, producing system) of the KSeF layout.
import {
  type AdditionalData,
  type Column,
  type Content,
  type Variant,
  type XmlNode,
  asList,
  blocks,
  dataTable,
  dateTimeMinutes,
  first,
  formatValue,
  gridLayout,
  hasValue,
  isSet,
  labelOf,
  labelledRow,
  lineGap,
  sectionBlock,
  sectionHeader,
  separatorLine,
  subHeader,
  textOf,
  twoColumns,
} from "./common";
import { countryNames } from "./countryNames";
import { addressLines, fa1AddressRows, fa1IdentificationRows, fullIdentificationRows } from "./parties";

const transportTypeLabels: Record<string, string> = {
  "1": "Transport morski",
  "2": "Transport kolejowy",
  "3": "Transport drogowy",
  "4": "Transport lotniczy",
  "5": "Przesyłka pocztowa",
  "7": "Stałe instalacje przesyłowe",
  "8": "Żegluga śródlądowa",
};

const cargoTypeLabels: Record<string, string> = Object.fromEntries(
  [
    "Bańka", "Beczka", "Butla", "Karton", "Kanister", "Klatka", "Kontener", "Kosz/koszyk", "Łubianka", "Opakowanie zbiorcze",
    "Paczka", "Pakiet", "Paleta", "Pojemnik", "Pojemnik do ładunków masowych stałych",
    "Pojemnik do ładunków masowych w postaci płynnej", "Pudełko", "Puszka", "Skrzynia", "Worek",
  ].map((name, index) => [String(index + 1), name]),
);

const columnTypeFormats: Record<string, string | undefined> = {
  date: "Date",
  datetime: "DateTime",
  dec: "Currency",
  int: "Currency",
  time: "Time",
  txt: "Value",
};

// A shipping place: FA (2) and FA (3) show it only with a first address line, and its
// country only when the table knows the code.
function shippingPlace(place: XmlNode | undefined, heading: Content, variant: Variant): Content[] | null {
  if (!place) return null;
  if (variant === 1) return blocks(heading, fa1AddressRows(place));
  if (!hasValue(place.AdresL1)) return null;
  return blocks(
    heading,
    { text: textOf(place.AdresL1), style: "Value" },
    hasValue(place.AdresL2) ? { text: textOf(place.AdresL2), style: "Value" } : null,
    countryNames.has(textOf(place.KodKraju)) ? { text: countryNames.get(textOf(place.KodKraju)), style: "Value" } : null,
    labelledRow("GLN: ", place.GLN),
  );
}

function transportBlock(transport: XmlNode, n: number, variant: Variant): Content {
  const left: Content[] = [];
  if (hasValue(transport.RodzajTransportu)) left.push(labelledRow("Rodzaj transportu: ", labelOf(transportTypeLabels, transport.RodzajTransportu)));
  else if (isSet(transport.TransportInny) && hasValue(transport.OpisInnegoTransportu))
    left.push(labelledRow("Rodzaj transportu: ", "Transport inny"), labelledRow("Opis innego rodzaju transportu: ", transport.OpisInnegoTransportu));
  const right: Content[] = [subHeader("Dane transportu", [0, 0, 0, 0]), labelledRow("Numer zlecenia transportu: ", transport.NrZleceniaTransportu)];
  if (hasValue(transport.OpisLadunku)) right.push(labelledRow("Opis ładunku: ", labelOf(cargoTypeLabels, transport.OpisLadunku)));
  else if (isSet(transport.LadunekInny) && hasValue(transport.OpisInnegoLadunku))
    right.push(labelledRow("Opis ładunku: ", "Ładunek inny"), labelledRow("Opis innego ładunku: ", transport.OpisInnegoLadunku));
  right.push(
    labelledRow("Jednostka opakowania: ", transport.JednostkaOpakowania),
    labelledRow("Data i godzina rozpoczęcia transportu: ", dateTimeMinutes(textOf(transport.DataGodzRozpTransportu))),
    labelledRow("Data i godzina zakończenia transportu: ", dateTimeMinutes(textOf(transport.DataGodzZakTransportu))),
  );
  const content: Content[] = [sectionHeader(`Transport ${n}`), twoColumns(left, right)];
  const carrier = first(transport.Przewoznik);
  if (carrier) {
    const address = first(carrier.AdresPrzewoznika);
    content.push(
      sectionHeader("Przewoźnik"),
      twoColumns(
        variant === 1 ? fa1IdentificationRows(carrier.DaneIdentyfikacyjne) : fullIdentificationRows(carrier.DaneIdentyfikacyjne),
        address ? [subHeader("Adres przewoźnika", [0, 0, 0, 0]), ...(variant === 1 ? fa1AddressRows(address) : addressLines(address))] : [],
        [0, 0, 0, 8],
      ),
    );
  }
  const from = shippingPlace(first(transport.WysylkaZ), subHeader("Adres miejsca wysyłki", [0, 0, 0, 0]), variant);
  const to = shippingPlace(first(transport.WysylkaDo), subHeader("Adres miejsca docelowego, do którego został zlecony transport", [0, 0, 0, 0]), variant);
  const via = asList(transport.WysylkaPrzez)
    .map((place) => shippingPlace(place, subHeader("Adres pośredni wysyłki", [0, 4, 0, 0]), variant))
    .filter((place): place is Content[] => place !== null)
    .flatMap((place, index) => (index > 0 ? [{ text: "\n" }, ...place] : place));
  if (from || to || via.length > 0) {
    content.push(sectionHeader("Wysyłka"), twoColumns(from ?? [], to ?? []), twoColumns(via, []));
  }
  return sectionBlock(content, true);
}

// 12. transaction conditions
export function transactionConditionsBlock(fa: XmlNode, variant: Variant): Content {
  const conditions: XmlNode | undefined = fa.WarunkiTransakcji;
  if (conditions === undefined) return null;
  const breakLength = variant === 3 ? 20 : 40;
  const content: Content[] = [sectionHeader("Warunki transakcji", [0, 8, 0, 4])];
  const table = (heading: string, columns: Column[], rows: XmlNode[]) => {
    const built = dataTable(columns, rows, "*", undefined, breakLength).content;
    return built.length > 0 ? [subHeader(heading), ...built] : [];
  };
  const contracts = table(
    "Umowa",
    [
      { name: "DataUmowy", title: "Data umowy" },
      { name: "NrUmowy", title: "Numer umowy" },
    ],
    asList(conditions.Umowy),
  );
  const orders = table(
    "Zamówienie",
    [
      { name: "DataZamowienia", title: "Data zamówienia" },
      { name: "NrZamowienia", title: "Numer zamówienia" },
    ],
    asList(conditions.Zamowienia),
  );
  if (contracts.length > 0 || orders.length > 0) content.push(twoColumns(contracts, orders));
  if (hasValue(conditions.WalutaUmowna) || hasValue(conditions.KursUmowny)) {
    content.push(
      sectionHeader("Waluta umowna i kurs umowny", [0, 8, 0, 4]),
      labelledRow("Waluta umowna: ", conditions.WalutaUmowna),
      labelledRow("Kurs umowny: ", conditions.KursUmowny),
    );
  }
  const batches = dataTable([{ name: "", title: "Numer partii towaru" }], asList(conditions.NrPartiiTowaru), "*", [0, 4, 0, 4]).content;
  if (batches.length > 0) content.push(twoColumns(batches, []));
  content.push(labelledRow("Warunki dostawy towarów: ", conditions.WarunkiDostawy, "MarginTop4"));
  if (isSet(conditions.PodmiotPosredniczacy)) {
    content.push({
      text: "Dostawa dokonana przez podmiot, o którym mowa w art. 22 ust. 2d ustawy. Pole dotyczy sytuacji, w której podmiot uczestniczy w transakcji łańcuchowej innej niż procedura trójstronna uproszczona, o której mowa w art. 135 ust. 1 pkt 4 ustawy",
      style: ["Label", "MarginTop4"],
    });
  }
  asList(conditions.Transport).forEach((transport, index) => content.push(transportBlock(transport, index + 1, variant)));
  return sectionBlock(content, true);
}

// Attachment tables wider than a page are split into two or three tables; every table
// after the first repeats the first column so its rows can be told apart.
export function splitColumns<T>(columns: T[]): T[][] {
  const n = columns.length;
  if (n <= 7) return [columns];
  if (n <= 14) {
    const half = Math.ceil(n / 2);
    return [columns.slice(0, half), [columns[0], ...columns.slice(half)]];
  }
  const base = Math.floor(n / 3);
  const sizes = [base, base, base].map((size, index) => size + (index < n % 3 ? 1 : 0));
  const groups = [columns.slice(0, sizes[0]), columns.slice(sizes[0], sizes[0] + sizes[1]), columns.slice(sizes[0] + sizes[1])];
  return [groups[0], [columns[0], ...groups[1]], [columns[0], ...groups[2]]];
}

function attachmentTables(table: XmlNode): Content[] {
  const columns = asList(table.TNaglowek?.Kol).map((column, index) => ({
    index,
    title: textOf(column.NKom),
    format: column._attributes?.Typ === undefined ? "Value" : columnTypeFormats[column._attributes.Typ],
  }));
  const rows = asList(table.Wiersz).map((row) => {
    const cells = asList(row.WKom).map((cell) => textOf(cell));
    while (cells.length < columns.length) cells.push("");
    return cells;
  });
  return splitColumns(columns).map((group) => ({
    table: {
      headerRows: 1,
      widths: group.map(() => "*"),
      heights: 8,
      body: [
        group.map((column) => ({ text: column.title, style: "GrayBoldTitle" })),
        ...rows.map((cells) => group.map((column) => formatValue(cells[column.index], column.format) || { text: "" })),
      ],
    },
    layout: gridLayout,
    margin: [0, 8, 0, 0],
  }));
}

const keyValueTable = (rows: XmlNode[], key: string, value: string, margin: [number, number, number, number] = [0, 0, 0, 8]) =>
  dataTable(
    [
      { name: key, title: "Klucz" },
      { name: value, title: "Wartość" },
    ],
    rows,
    "*",
    margin,
  ).content;

function attachmentBlock(invoice: XmlNode): Content {
  const dataBlocks = asList(invoice.Zalacznik?.BlokDanych);
  if (dataBlocks.length === 0) return null;
  const content: Content[] = [sectionHeader("Załącznik do Faktury VAT")];
  dataBlocks.forEach((block, k) => {
    content.push(subHeader(`Szczegółowe dane załącznika (${k + 1})`));
    if (block.ZNaglowek !== undefined) content.push(labelledRow("Nagłówek bloku danych: ", block.ZNaglowek, "Value", { margin: [0, 0, 0, 8] }));
    content.push(...keyValueTable(asList(block.MetaDane), "ZKlucz", "ZWartosc"));
    if (block.Tekst?.Akapit !== undefined) {
      content.push({ text: [{ text: "Opis: ", style: "Label" }, { text: " ", style: "Value" }] });
      for (const paragraph of asList(block.Tekst.Akapit)) if (hasValue(paragraph)) content.push({ text: textOf(paragraph), style: "Value" });
    }
    asList(block.Tabela).forEach((table, t) => {
      if (hasValue(block.ZNaglowek)) content.push(subHeader(`${textOf(block.ZNaglowek)} ${t + 1}`));
      content.push(...keyValueTable(asList(table.TMetaDane), "TKlucz", "TWartosc", [0, 8, 0, 8]));
      if (table.Opis !== undefined) content.push(labelledRow("Opis: ", table.Opis));
      if (asList(table.TNaglowek?.Kol).length > 0) content.push({ text: "Tabela", style: ["GrayBoldTitle", "LabelSmallMargin"] }, ...attachmentTables(table));
      content.push(...dataTable([{ name: "", title: "Podsumowanie tabeli" }], asList(table.Suma?.SKom), "*", [0, 8, 0, 0]).content);
    });
  });
  return sectionBlock(content, false);
}

export function verificationBlock(additional: AdditionalData): Content {
  if (!additional.qrCode || !additional.nrKSeF) return { stack: [] };
  const qrSize = 150;
  return sectionBlock(
    [
      sectionHeader("Sprawdź, czy Twoja faktura znajduje się w KSeF!"),
      {
        columns: [
          {
            width: "auto",
            stack: [
              { qr: additional.qrCode, fit: qrSize, foreground: "black", background: "white", eccLevel: "M" },
              { text: additional.nrKSeF, alignment: "center", margin: [10, 10, 10, 0] },
            ],
          },
          {
            width: "*",
            margin: [10, qrSize / 2 - 30, 0, 0],
            stack: [
              { text: "Nie możesz zeskanować kodu z obrazka? Kliknij w link weryfikacyjny i przejdź do weryfikacji faktury!", style: "Value" },
              { text: additional.qrCode, style: "Link", link: additional.qrCode, margin: [0, 5, 0, 0] },
            ],
          },
        ],
      },
    ],
    true,
  );
}

// 13. footer
export function footerBlock(invoice: XmlNode, additional: AdditionalData, variant: Variant): Content {
  const fa: XmlNode = invoice.Fa;
  const content: Content[] = [lineGap(1)];
  const wz = asList(fa.WZ);
  if (wz.length > 0) {
    content.push(
      separatorLine(),
      twoColumns([subHeader("Numery dokumentów magazynowych WZ", [0, 8, 0, 4]), ...dataTable([{ name: "", title: "Numer WZ" }], wz, "*").content], []),
    );
  }
  const footer: XmlNode = invoice.Stopka ?? {};
  const registers = dataTable(
    [
      { name: "PelnaNazwa", title: "Pełna nazwa" },
      { name: "KRS", title: "KRS" },
      { name: "REGON", title: "REGON" },
      { name: "BDO", title: "BDO" },
    ],
    asList(footer.Rejestry),
    "*",
  ).content;
  const information = dataTable([{ name: "StopkaFaktury", title: "Stopka faktury" }], asList(footer.Informacje), "*").content;
  if (registers.length > 0 || information.length > 0) content.push(separatorLine());
  if (registers.length > 0) content.push(sectionHeader("Rejestry"), ...registers);
  if (information.length > 0) content.push(sectionHeader("Pozostałe informacje"), ...information);
  if (variant === 3) content.push(attachmentBlock(invoice));
  const verification = verificationBlock(additional);
  content.push({ ...verification, unbreakable: true });
  content.push(
    sectionBlock(
      [{ stack: blocks(labelledRow("Wytworzona w: ", invoice.Naglowek?.SystemInfo)), margin: [0, 8, 0, 0] }],
      true,
      [0, 0, 0, 0],
    ),
  );
  return sectionBlock(content, false);
}
