// Header block, data of the corrected invoice and the parties of the KSeF layout.
import {
  type AdditionalData,
  type Content,
  type Value,
  type Variant,
  type XmlNode,
  asList,
  blocks,
  countryName,
  equalColumns,
  first,
  hasValue,
  isSet,
  label,
  labelOf,
  labelledRow,
  lineGap,
  sectionBlock,
  sectionHeader,
  separatorLine,
  subHeader,
  textOf,
  textRun,
  twoColumns,
} from "./common";

const invoiceKindTitles: Record<string, string> = {
  VAT: "Faktura podstawowa",
  ZAL: "Faktura zaliczkowa",
  ROZ: "Faktura rozliczeniowa",
  KOR_ROZ: "Faktura korygująca rozliczeniową",
  KOR_ZAL: "Faktura korygująca zaliczkową",
  UPR: "Faktura uproszczona",
};

export function invoiceKindTitle(fa: XmlNode): string {
  const kind = textOf(fa.RodzajFaktury);
  if (kind === "KOR") return fa.OkresFaKorygowanej !== undefined ? "Faktura korygująca zbiorcza (rabat)" : "Faktura korygująca";
  return invoiceKindTitles[kind] ?? "???";
}

const correctionEffectLabels: Record<string, string> = {
  "1": "Korekta skutkująca w dacie ujęcia faktury pierwotnej",
  "2": "Korekta skutkująca w dacie wystawienia faktury korygującej",
  "3": "Korekta skutkująca w dacie innej, w tym gdy dla różnych pozycji faktury korygującej daty te są różne",
};

const taxpayerStatusLabels: Record<string, string> = {
  "1": "Stan likwidacji",
  "2": "Postępowanie restrukturyzacyjne",
  "3": "Stan upadłości",
  "4": "Przedsiębiorstwo w spadku",
};

const roleLabelsFa3: Record<string, string> = {
  "1": "Faktor - w przypadku gdy na fakturze występują dane faktora",
  "2": "Odbiorca - w przypadku gdy na fakturze występują dane jednostek wewnętrznych, oddziałów, wyodrębnionych w ramach nabywcy, które same nie stanowią nabywcy w rozumieniu ustawy",
  "3": "Podmiot pierwotny - w przypadku gdy na fakturze występują dane podmiotu będącego w stosunku do podatnika podmiotem przejętym lub przekształconym, który dokonywał dostawy lub świadczył usługę. Z wyłączeniem przypadków, o których mowa w art. 106j ust.2 pkt 3 ustawy, gdy dane te wykazywane są w części Podmiot1K",
  "4": "Dodatkowy nabywca - w przypadku gdy na fakturze występują dane kolejnych (innych niż wymieniony w części Podmiot2) nabywców",
  "5": "Wystawca faktury - w przypadku gdy na fakturze występują dane podmiotu wystawiającego fakturę w imieniu podatnika. Nie dotyczy przypadku, gdy wystawcą faktury jest nabywca",
  "6": "Dokonujący płatności - w przypadku gdy na fakturze występują dane podmiotu regulującego zobowiązanie w miejsce nabywcy",
  "7": "Jednostka samorządu terytorialnego - wystawca",
  "8": "Jednostka samorządu terytorialnego - odbiorca",
  "9": "Członek grupy VAT - wystawca",
  "10": "Członek grupy VAT - odbiorca",
  "11": "Pracownik",
};

const roleLabelsFa2: Record<string, string> = {
  "1": roleLabelsFa3["1"].replace("przypadku gdy", "przypadku, gdy"),
  "2": roleLabelsFa3["2"].replace("przypadku gdy", "przypadku, gdy"),
  "3": "Podmiot pierwotny - w przypadku, gdy na fakturze występują dane podmiotu będącego w stosunku do podatnika podmiotem przejętym lub przekształconym, który świadczył usługę lub dokonywał dostawy. Z wyłączeniem przypadków, o których mowa w art. 106j ust.2 pkt 3 ustawy, gdy dane te wykazywane są w części Podmiot1K",
  "4": roleLabelsFa3["4"].replace("przypadku gdy", "przypadku, gdy"),
  "5": roleLabelsFa3["5"].replace("przypadku gdy", "przypadku, gdy"),
  "6": roleLabelsFa3["6"].replace("przypadku gdy", "przypadku, gdy"),
  "7": roleLabelsFa3["7"],
  "8": roleLabelsFa3["8"],
  "9": roleLabelsFa3["9"],
  "10": roleLabelsFa3["10"],
};

const roleLabelsFa1: Record<string, string> = Object.fromEntries(Object.entries(roleLabelsFa2).filter(([code]) => Number(code) <= 6));

export const otherSubjectRoleLabels = (variant: Variant) => (variant === 3 ? roleLabelsFa3 : variant === 2 ? roleLabelsFa2 : roleLabelsFa1);

const authorisedSubjectRoleLabels: Record<string, string> = {
  "1": "Organ egzekucyjny ",
  "2": "Komornik sądowy ",
  "3": "Przedstawiciel podatkowy ",
};

// 1. header block
export function headerBlock(fa: XmlNode, additional: AdditionalData): Content {
  return {
    stack: blocks(
      {
        text: [
          { text: "Krajowy System ", fontSize: 18 },
          { text: "e", fontSize: 18, bold: true, color: "red" },
          { text: "-Faktur", fontSize: 18, bold: true },
        ],
        alignment: "left",
      },
      {
        stack: [
          { text: "Numer Faktury:", style: "ValueMedium" },
          { text: textOf(fa?.P_2), style: "HeaderPosition" },
          { text: invoiceKindTitle(fa ?? {}), style: "ValueMedium" },
        ],
        alignment: "right",
      },
      additional.nrKSeF
        ? {
            text: [
              { text: "Numer KSEF:", style: "LabelMedium" },
              { text: additional.nrKSeF, style: "ValueMedium" },
            ],
            alignment: "right",
          }
        : null,
    ),
  };
}

// 2. data of the corrected invoice
function correctedEntryRows(entry: XmlNode): Content[] {
  return blocks(
    labelledRow("Data wystawienia faktury, której dotyczy faktura korygująca: ", entry.DataWystFaKorygowanej),
    labelledRow("Numer faktury korygowanej: ", entry.NrFaKorygowanej),
    labelledRow("Numer KSeF faktury korygowanej: ", entry.NrKSeFFaKorygowanej),
  );
}

export function correctedInvoiceBlock(fa: XmlNode): Content {
  const hasLeft = ["NrFaKorygowany", "PrzyczynaKorekty", "TypKorekty"].some((name) => fa[name] !== undefined);
  const leftRows = blocks(
    labelledRow("Poprawny numer faktury korygowanej: ", fa.NrFaKorygowany),
    labelledRow("Przyczyna korekty dla faktur korygujących: ", fa.PrzyczynaKorekty),
    labelledRow("Typ skutku korekty: ", labelOf(correctionEffectLabels, fa.TypKorekty)),
  );
  const left = hasLeft ? blocks(sectionHeader("Dane faktury korygowanej"), leftRows) : [];
  const entries = asList(fa.DaneFaKorygowanej);
  const content: Content[] = [];
  if (entries.length === 1) {
    const right = blocks(sectionHeader("Dane identyfikacyjne faktury korygowanej"), correctedEntryRows(entries[0]));
    content.push(left.length > 0 ? twoColumns(left, right) : twoColumns(right, []));
  } else {
    const leftDrawn = leftRows.length > 0;
    if (leftDrawn) content.push(twoColumns(left, []));
    const columns: [Content[], Content[]] = [[], []];
    entries.forEach((entry, index) =>
      columns[index % 2].push(sectionHeader(`Dane identyfikacyjne faktury korygowanej ${index + 1}`), ...correctedEntryRows(entry)),
    );
    if (columns[0].length > 0 && columns[1].length > 0) {
      const pair = twoColumns(columns[0], columns[1]);
      content.push(leftDrawn ? sectionBlock([pair], true) : pair);
    }
  }
  return sectionBlock(content, true);
}

// ---- row groups of FA (2) and FA (3) ----

export function addressLines(address: Value): Content[] {
  const node = first(address);
  if (!node) return [];
  return blocks(
    hasValue(node.AdresL1) ? { text: textOf(node.AdresL1), style: "Value" } : null,
    hasValue(node.AdresL2) ? { text: textOf(node.AdresL2), style: "Value" } : null,
    hasValue(node.KodKraju) ? { text: countryName(node.KodKraju), style: "Value" } : null,
    labelledRow("GLN: ", node.GLN),
  );
}

function contactRows(contacts: Value): Content[] {
  return asList(contacts).flatMap((entry) => blocks(labelledRow("E-mail: ", entry.Email), labelledRow("Tel.: ", entry.Telefon)));
}

function identificationRows(ids: Value): Content[] {
  const node = first(ids) ?? {};
  return blocks(labelledRow("NIP: ", node.NIP), labelledRow("Nazwa: ", node.Nazwa));
}

export function fullIdentificationRows(ids: Value): Content[] {
  const node = first(ids) ?? {};
  return blocks(
    labelledRow("NIP: ", node.NIP),
    hasValue(node.NrVatUE)
      ? textRun([["Numer VAT-UE: "], [node.KodUE, "Value"], [" ", "Value"], [node.NrVatUE, "Value"]])
      : null,
    hasValue(node.KodKraju)
      ? textRun([["Identyfikator podatkowy inny: "], [node.KodKraju, "Value"], [" ", "Value"], [node.NrID, "Value"]])
      : null,
    isSet(node.BrakID) ? label("Brak identyfikatora") : null,
    labelledRow("Nazwa: ", node.Nazwa),
  );
}

function subjectIdentificationRows(ids: Value): Content[] {
  const node = first(ids) ?? {};
  let identifier: Content = null;
  if (hasValue(node.NIP)) identifier = labelledRow("NIP: ", node.NIP, "Default");
  else if (hasValue(node.IDWew)) identifier = labelledRow("Identyfikator wewnętrzny: ", node.IDWew, "Default");
  else if (hasValue(node.KodUE)) identifier = textRun([["Numer VAT-UE: "], [node.KodUE, "Default"], [node.NrVatUE, "Default"]]);
  else if (hasValue(node.NrID)) identifier = textRun([["Identyfikator podatkowy inny: "], [node.KodKraju, "Default"], [node.NrID, "Default"]]);
  else if (isSet(node.BrakID)) identifier = label("Brak identyfikatora ");
  return blocks(identifier, labelledRow("Nazwa: ", node.Nazwa, "Default"));
}

const groupHeading = (text: string): Content => ({ text, style: ["Label", "LabelMargin"] });

function addressGroup(heading: string, address: Value): Content[] {
  return address === undefined ? [] : blocks(groupHeading(heading), addressLines(address));
}

// ---- FA (2) and FA (3) parties ----

function sellerBlock(p1: XmlNode): Content[] {
  return blocks(
    sectionHeader("Sprzedawca"),
    labelledRow("Numer EORI: ", p1.NrEORI),
    labelledRow("Prefiks VAT: ", p1.PrefiksPodatnika),
    identificationRows(p1.DaneIdentyfikacyjne),
    addressGroup("Adres", p1.Adres),
    addressGroup("Adres do korespondencji", p1.AdresKoresp),
    p1.DaneKontaktowe !== undefined ? [groupHeading("Dane kontaktowe"), ...contactRows(p1.DaneKontaktowe)] : [],
    hasValue(p1.StatusInfoPodatnika) ? labelledRow("Status podatnika: ", labelOf(taxpayerStatusLabels, p1.StatusInfoPodatnika)) : null,
  );
}

function correctedSellerBlock(p1: XmlNode, p1k: XmlNode, variant: Variant): Content[] {
  const column = (heading: string, node: XmlNode) =>
    blocks(
      sectionHeader(heading),
      labelledRow("Prefiks VAT: ", node.PrefiksPodatnika),
      identificationRows(node.DaneIdentyfikacyjne),
      addressGroup("Adres", node.Adres),
    );
  const contacts = asList(p1.DaneKontaktowe);
  return blocks(
    sectionHeader("Sprzedawca"),
    sectionHeader("Dane identyfikacyjne"),
    labelledRow("Numer EORI: ", p1.NrEORI),
    identificationRows(p1.DaneIdentyfikacyjne),
    contacts.length > 0 ? [variant === 3 ? groupHeading("Dane kontaktowe") : null, ...contactRows(contacts)] : [],
    p1.StatusInfoPodatnika !== undefined ? labelledRow("Status podatnika: ", labelOf(taxpayerStatusLabels, p1.StatusInfoPodatnika)) : null,
    equalColumns([column("Treść korygowana", p1k), [...column("Treść korygująca", p1), ...addressGroup("Adres do korespondencji", p1.AdresKoresp)]]),
    lineGap(1),
  );
}

function buyerBlock(p2: XmlNode, variant: Variant): Content[] {
  const contactGroup =
    variant === 3
      ? p2.DaneKontaktowe !== undefined || p2.NrKlienta !== undefined
      : p2.DaneKontaktowe !== undefined;
  return blocks(
    sectionHeader("Nabywca"),
    labelledRow("Identyfikator nabywcy: ", p2.IDNabywcy),
    labelledRow("Numer EORI: ", p2.NrEORI),
    fullIdentificationRows(p2.DaneIdentyfikacyjne),
    addressGroup("Adres", p2.Adres),
    addressGroup("Adres do korespondencji", p2.AdresKoresp),
    contactGroup ? [groupHeading("Dane kontaktowe"), ...contactRows(p2.DaneKontaktowe), labelledRow("Numer klienta: ", p2.NrKlienta)] : [],
    variant === 3 && (p2.JST !== undefined || p2.GV !== undefined)
      ? [
          labelledRow("Faktura dotyczy jednostki podrzędnej JST: ", isSet(p2.JST) ? "TAK" : "NIE"),
          labelledRow("Faktura dotyczy członka grupy GV: ", isSet(p2.GV) ? "TAK" : "NIE"),
        ]
      : [],
  );
}

function correctedBuyerBlock(p2: XmlNode, p2k: XmlNode, variant: Variant): Content[] {
  const group = blocks(
    sectionHeader("Dane identyfikacyjne"),
    labelledRow("Numer EORI: ", p2.NrEORI),
    fullIdentificationRows(p2.DaneIdentyfikacyjne),
    variant === 3
      ? p2.DaneKontaktowe !== undefined
        ? [groupHeading("Dane kontaktowe"), labelledRow("Numer klienta: ", p2.NrKlienta), ...contactRows(p2.DaneKontaktowe)]
        : []
      : [...contactRows(p2.DaneKontaktowe), labelledRow("Numer klienta: ", p2.NrKlienta)],
  );
  const column = (heading: string, node: XmlNode) =>
    blocks(
      sectionHeader(heading),
      labelledRow("Identyfikator nabywcy: ", node.IDNabywcy),
      fullIdentificationRows(node.DaneIdentyfikacyjne),
      addressGroup("Adres", node.Adres),
    );
  return blocks(
    separatorLine(),
    sectionHeader("Nabywca"),
    twoColumns(group, []),
    p2k.DaneIdentyfikacyjne !== undefined
      ? equalColumns([column("Treść korygowana", p2k), [...column("Treść korygująca", p2), ...addressGroup("Adres do korespondencji", p2.AdresKoresp)]])
      : null,
    lineGap(1),
  );
}

function otherSubjectBlock(subject: XmlNode, n: number, variant: Variant): Content[] {
  const roles = otherSubjectRoleLabels(variant);
  return blocks(
    separatorLine(),
    twoColumns(
      blocks(
        sectionHeader(`Podmiot inny ${n}`),
        labelledRow("Identyfikator nabywcy: ", subject.IDNabywcy),
        labelledRow("Numer EORI: ", subject.NrEORI),
        subjectIdentificationRows(subject.DaneIdentyfikacyjne),
        labelledRow("Rola: ", labelOf(roles, subject.Rola)),
        labelledRow("Rola inna: ", subject.OpisRoli),
        labelledRow("Udział: ", subject.Udzial, "Percentage"),
      ),
      blocks(
        addressGroup("Adres", subject.Adres),
        addressGroup("Adres do korespondencji", subject.AdresKoresp),
        subject.DaneKontaktowe !== undefined || subject.NrKlienta !== undefined
          ? [groupHeading("Dane kontaktowe"), ...contactRows(subject.DaneKontaktowe), labelledRow("Numer klienta: ", subject.NrKlienta)]
          : [],
      ),
    ),
  );
}

function correctedOtherSubjectBlock(subject: XmlNode, entry: XmlNode, n: number, variant: Variant): Content[] {
  const roles = otherSubjectRoleLabels(variant);
  const hasIdentity = ["NrEORI", "Rola", "OpisRoli", "Udzial"].some((name) => hasValue(subject[name]));
  const hasContact = asList(subject.DaneKontaktowe).length > 0 || subject.NrKlienta !== undefined;
  const side = (heading: string, node: XmlNode) =>
    blocks(
      sectionHeader(heading),
      labelledRow("Identyfikator nabywcy: ", node.IDNabywcy),
      fullIdentificationRows(node.DaneIdentyfikacyjne),
      node.Adres !== undefined ? [sectionHeader("Adres"), ...addressLines(node.Adres)] : [],
    );
  return blocks(
    separatorLine(),
    sectionHeader(`Podmiot inny ${n}`),
    hasIdentity
      ? [
          sectionHeader("Dane identyfikacyjne"),
          labelledRow("Numer EORI: ", subject.NrEORI),
          labelledRow("Rola: ", labelOf(roles, subject.Rola)),
          labelledRow("Rola inna: ", subject.OpisRoli),
          labelledRow("Udział: ", subject.Udzial, "Percentage"),
        ]
      : [],
    hasContact ? [...contactRows(subject.DaneKontaktowe), labelledRow("Numer klienta: ", subject.NrKlienta)] : [],
    twoColumns(
      side("Treść korygowana", entry),
      [
        ...side("Treść korygująca", subject),
        ...(subject.AdresKoresp !== undefined ? [sectionHeader("Adres korespondencyjny"), ...addressLines(subject.AdresKoresp)] : []),
      ],
    ),
  );
}

function authorisedSubjectBlock(pu: XmlNode): Content[] {
  const contacts = asList(pu.DaneKontaktowe);
  return blocks(
    sectionHeader("Podmiot upoważniony"),
    labelledRow("Rola: ", labelOf(authorisedSubjectRoleLabels, pu.RolaPU)),
    labelledRow("Numer EORI: ", pu.NrEORI),
    identificationRows(pu.DaneIdentyfikacyjne),
    pu.Adres !== undefined ? [sectionHeader("Adres"), ...addressLines(pu.Adres)] : [],
    pu.AdresKoresp !== undefined ? [sectionHeader("Adres korespondencyjny"), ...addressLines(pu.AdresKoresp)] : [],
    contacts.length > 0
      ? [
          { text: "Dane kontaktowe", style: "Description" },
          ...contacts.flatMap((entry) => blocks(labelledRow("E-mail: ", entry.EmailPU), labelledRow("Tel.: ", entry.TelefonPU), lineGap(1))),
        ]
      : [],
  );
}

const sameBuyerId = (a: XmlNode | undefined, b: XmlNode | undefined) => textOf(a?.IDNabywcy) === textOf(b?.IDNabywcy);

function otherSubjects(invoice: XmlNode, draw: (subject: XmlNode, entry: XmlNode | undefined, n: number) => Content[], pairing: (subjects: XmlNode[], entries: XmlNode[]) => (XmlNode | undefined)[]): Content[] {
  const subjects = asList(invoice.Podmiot3);
  const entries = asList(invoice.Fa?.Podmiot2K);
  const paired = subjects.some((subject) => textOf(subject.Rola) === "4") ? pairing(subjects, entries) : subjects.map(() => undefined);
  const drawn: Content[] = [];
  subjects.forEach((subject, index) => {
    if (index > 0) drawn.push({ text: "", margin: [0, 8, 0, 0] });
    drawn.push({ stack: draw(subject, paired[index], index + 1) });
  });
  return drawn;
}

// 3. parties of FA (2) and FA (3)
export function partiesBlock(invoice: XmlNode, variant: Variant): Content {
  const fa: XmlNode = invoice.Fa;
  const p1: XmlNode = invoice.Podmiot1;
  const p2: XmlNode = invoice.Podmiot2;
  const p1k = first(fa.Podmiot1K);
  const p2kEntries = asList(fa.Podmiot2K);
  const content: Content[] = [];
  if (!p1k && p2kEntries.length === 0) {
    content.push(equalColumns([sellerBlock(p1), buyerBlock(p2, variant)], { margin: [0, 0, 0, 8], columnGap: 20 }));
  } else {
    if (p1k) content.push(...correctedSellerBlock(p1, p1k, variant));
    else if (p1) content.push(...sellerBlock(p1));
    const match = p2kEntries.find((entry) => sameBuyerId(entry, p2));
    if (match) content.push(...correctedBuyerBlock(p2, match, variant));
    else content.push(sectionBlock(buyerBlock(p2, variant), true));
  }
  content.push(
    ...otherSubjects(
      invoice,
      (subject, entry, n) => (entry ? correctedOtherSubjectBlock(subject, entry, n, variant) : otherSubjectBlock(subject, n, variant)),
      (subjects, entries) => subjects.map((subject) => (textOf(subject.Rola) === "4" ? entries.find((entry) => sameBuyerId(entry, subject)) : undefined)),
    ),
  );
  const pu = first(invoice.PodmiotUpowazniony);
  if (pu) content.push(...authorisedSubjectBlock(pu));
  return sectionBlock(content, true, variant === 3 ? [0, 0, 0, 0] : [0, 0, 0, 8]);
}

// ---- FA (1) parties ----

export function fa1IdentificationRows(ids: Value): Content[] {
  const node = first(ids) ?? {};
  const fullName = hasValue(node.ImiePierwsze) || hasValue(node.Nazwisko) ? `${textOf(node.ImiePierwsze)} ${textOf(node.Nazwisko)}` : "";
  return blocks(
    labelledRow("NIP: ", node.NIP),
    labelledRow("Imię i nazwisko: ", fullName),
    labelledRow("Pełna nazwa: ", node.PelnaNazwa),
    labelledRow("Nazwa handlowa: ", node.NazwaHandlowa),
  );
}

export function fa1AddressRows(address: Value): Content[] {
  const node = first(address);
  if (!node) return [];
  const common = (place: XmlNode) => [
    labelledRow("Ulica: ", place.Ulica),
    labelledRow("Numer domu: ", place.NrDomu),
    labelledRow("Numer lokalu: ", place.NrLokalu),
    labelledRow("Kod pocztowy: ", place.KodPocztowy),
    labelledRow("Miejscowość: ", place.Miejscowosc),
  ];
  const foreign = first(node.AdresZagr);
  const polish = first(node.AdresPol);
  return blocks(
    foreign ? [labelledRow("Kraj: ", foreign.KodKraju), ...common(foreign), labelledRow("GLN: ", foreign.GLN)] : [],
    polish
      ? [
          labelledRow("Województwo: ", polish.Wojewodztwo),
          labelledRow("Powiat: ", polish.Powiat),
          labelledRow("Gmina: ", polish.Gmina),
          ...common(polish),
          labelledRow("Poczta: ", polish.Poczta),
          labelledRow("GLN: ", polish.GLN),
        ]
      : [],
  );
}

function fa1Address(heading: string, address: Value, ownMargins = true): Content[] {
  if (address === undefined) return [];
  return blocks(ownMargins ? subHeader(heading, [0, 12, 0, 1.3]) : subHeader(heading), fa1AddressRows(address));
}

function fa1ContactRows(email: Value, phones: Value): Content[] {
  return blocks(
    labelledRow("Email: ", email),
    asList(phones).map((phone) => labelledRow("Tel.: ", `${textOf(phone)}\n`)),
  );
}

function fa1SellerBlock(p1: XmlNode): Content[] {
  return blocks(
    sectionHeader("Sprzedawca"),
    labelledRow("Numer EORI: ", p1.NrEORI),
    labelledRow("Prefiks VAT: ", p1.PrefiksPodatnika),
    fa1IdentificationRows(p1.DaneIdentyfikacyjne),
    fa1Address("Adres", p1.Adres),
    fa1Address("Adres do korespondencji", p1.AdresKoresp),
    p1.Email !== undefined || p1.Telefon !== undefined ? [groupHeading("Dane kontaktowe"), ...fa1ContactRows(p1.Email, p1.Telefon)] : [],
    labelledRow("Status podatnika: ", labelOf(taxpayerStatusLabels, p1.StatusInfoPodatnika)),
  );
}

function fa1OtherId(ids: Value): Content[] {
  const node = first(ids);
  if (!node) return [];
  return blocks(labelledRow("Identyfikator podatkowy inny: ", node.NrID), isSet(node.BrakID) ? label("Brak identyfikatora ") : null);
}

function fa1BuyerBlock(p2: XmlNode): Content[] {
  return blocks(
    sectionHeader("Nabywca"),
    labelledRow("Numer EORI: ", p2.NrEORI),
    labelledRow("Prefiks VAT: ", p2.PrefiksNabywcy),
    p2.DaneIdentyfikacyjne !== undefined ? [...fa1OtherId(p2.DaneIdentyfikacyjne), ...fa1IdentificationRows(p2.DaneIdentyfikacyjne)] : [],
    fa1Address("Adres", p2.Adres),
    fa1Address("Adres do korespondencji", p2.AdresKoresp),
    p2.Email !== undefined || p2.Telefon !== undefined ? [groupHeading("Dane kontaktowe"), ...fa1ContactRows(p2.Email, p2.Telefon)] : [],
    labelledRow("Numer klienta: ", p2.NrKlienta),
  );
}

function fa1CorrectedSellerBlock(p1: XmlNode, p1k: XmlNode): Content[] {
  const column = (heading: string, node: XmlNode) =>
    blocks(subHeader(heading), labelledRow("Prefiks VAT: ", node.PrefiksPodatnika), fa1IdentificationRows(node.DaneIdentyfikacyjne), fa1Address("Adres", node.Adres));
  return blocks(
    sectionHeader("Sprzedawca"),
    subHeader("Dane identyfikacyjne"),
    labelledRow("Numer EORI: ", p1.NrEORI),
    fa1IdentificationRows(p1.DaneIdentyfikacyjne),
    fa1ContactRows(p1.Email, p1.Telefon),
    labelledRow("Status podatnika: ", labelOf(taxpayerStatusLabels, p1.StatusInfoPodatnika)),
    equalColumns([column("Treść korygowana", p1k), [...column("Treść korygująca", p1), ...fa1Address("Adres do korespondencji", p1.AdresKoresp)]]),
    lineGap(1),
  );
}

function fa1CorrectedBuyerBlock(p2: XmlNode, p2k: XmlNode): Content[] {
  const column = (heading: string, node: XmlNode) =>
    blocks(
      subHeader(heading),
      labelledRow("Prefiks VAT: ", node.PrefiksNabywcy),
      fa1OtherId(node.DaneIdentyfikacyjne),
      fa1IdentificationRows(node.DaneIdentyfikacyjne),
      fa1Address("Adres", node.Adres),
    );
  return blocks(
    separatorLine(),
    sectionHeader("Nabywca"),
    twoColumns(
      blocks(
        subHeader("Dane identyfikacyjne"),
        labelledRow("Numer EORI: ", p2.NrEORI),
        fa1IdentificationRows(p2.DaneIdentyfikacyjne),
        fa1ContactRows(p2.Email, p2.Telefon),
        labelledRow("Numer klienta: ", p2.NrKlienta),
      ),
      [],
    ),
    equalColumns([column("Treść korygowana", p2k), [...column("Treść korygująca", p2), ...fa1Address("Adres do korespondencji", p2.AdresKoresp)]]),
    lineGap(1),
  );
}

function fa1OtherSubjectBlock(subject: XmlNode, n: number): Content[] {
  return [
    sectionBlock(
      [
        twoColumns(
          blocks(
            sectionHeader(`Podmiot inny ${n}`),
            labelledRow("Numer EORI: ", subject.NrEORI),
            fa1OtherId(subject.DaneIdentyfikacyjne),
            fa1IdentificationRows(subject.DaneIdentyfikacyjne),
            labelledRow("Rola: ", labelOf(roleLabelsFa1, subject.Rola)),
            labelledRow("Rola inna: ", subject.OpisRoli),
            labelledRow("Udział: ", subject.Udzial, "Percentage"),
          ),
          blocks(
            fa1Address("Adres", subject.Adres),
            fa1Address("Adres do korespondencji", subject.AdresKoresp),
            subject.Email !== undefined || subject.Telefon !== undefined
              ? [groupHeading("Dane kontaktowe"), ...fa1ContactRows(subject.Email, subject.Telefon)]
              : [],
            labelledRow("Numer klienta: ", subject.NrKlienta),
          ),
        ),
      ],
      true,
    ),
  ];
}

function fa1CorrectedOtherSubjectBlock(subject: XmlNode, entry: XmlNode, n: number): Content[] {
  const hasIdentity = ["NrEORI", "Rola", "OpisRoli", "Udzial"].some((name) => hasValue(subject[name]));
  const side = (heading: string, node: XmlNode) =>
    blocks(subHeader(heading), fa1OtherId(node.DaneIdentyfikacyjne), fa1IdentificationRows(node.DaneIdentyfikacyjne), fa1Address("Adres", node.Adres, false));
  return blocks(
    sectionHeader(`Podmiot inny ${n}`),
    hasIdentity
      ? [
          subHeader("Dane identyfikacyjne"),
          labelledRow("Numer EORI: ", subject.NrEORI),
          labelledRow("Rola: ", labelOf(roleLabelsFa1, subject.Rola)),
          labelledRow("Rola inna: ", subject.OpisRoli),
          labelledRow("Udział: ", subject.Udzial, "Percentage"),
        ]
      : [],
    fa1ContactRows(subject.Email, subject.Telefon),
    labelledRow("Numer klienta: ", subject.NrKlienta),
    twoColumns(side("Treść korygowana", entry), [...side("Treść korygująca", subject), ...fa1Address("Adres korespondencyjny", subject.AdresKoresp, false)]),
  );
}

function fa1AuthorisedSubjectBlock(pu: XmlNode): Content[] {
  return blocks(
    sectionHeader("Podmiot upoważniony"),
    twoColumns(
      blocks(
        labelledRow("Rola: ", labelOf(authorisedSubjectRoleLabels, pu.RolaPU)),
        labelledRow("Numer EORI: ", pu.NrEORI),
        fa1OtherId(pu.DaneIdentyfikacyjne),
        fa1IdentificationRows(pu.DaneIdentyfikacyjne),
      ),
      blocks(
        fa1Address("Adres", pu.Adres, false),
        fa1Address("Adres do korespondencji", pu.AdresKoresp, false),
        pu.EmailPU !== undefined || pu.TelefonPU !== undefined ? [label("Dane kontaktowe"), ...fa1ContactRows(pu.EmailPU, pu.TelefonPU)] : [],
      ),
    ),
  );
}

export function fa1PartiesBlock(invoice: XmlNode): Content {
  const fa: XmlNode = invoice.Fa;
  const p1: XmlNode = invoice.Podmiot1;
  const p2: XmlNode = invoice.Podmiot2;
  const p1k = first(fa.Podmiot1K);
  const p2kEntries = asList(fa.Podmiot2K);
  const content: Content[] = [];
  if (!p1k && p2kEntries.length === 0) {
    content.push(equalColumns([fa1SellerBlock(p1), fa1BuyerBlock(p2)], { margin: [0, 0, 0, 8], columnGap: 20 }));
  } else {
    content.push(...(p1k ? fa1CorrectedSellerBlock(p1, p1k) : fa1SellerBlock(p1)));
    if (p2kEntries.length === 0) content.push(sectionBlock(fa1BuyerBlock(p2), true));
    for (const entry of p2kEntries) content.push(...fa1CorrectedBuyerBlock(p2, entry));
  }
  content.push(
    ...otherSubjects(
      invoice,
      (subject, entry, n) => (entry ? fa1CorrectedOtherSubjectBlock(subject, entry, n) : fa1OtherSubjectBlock(subject, n)),
      (subjects, entries) => {
        // Additional buyers take the corrected buyer entries after the first, in order; one
        // left without an entry is drawn as a plain other subject.
        if (entries.length <= 1) return subjects.map(() => undefined);
        let next = 1;
        return subjects.map((subject) => (textOf(subject.Rola) === "4" ? entries[next++] : undefined));
      },
    ),
  );
  const pu = first(invoice.PodmiotUpowazniony);
  if (pu) content.push(...fa1AuthorisedSubjectBlock(pu));
  return sectionBlock(content, true);
}
