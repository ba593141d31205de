// The FA (1), FA (2) and FA (3) builders: the invoice tree in, the PDF builder's document
// description out. The three share the frame and the order of sections.
import { type AdditionalData, type Content, type Variant, type XmlNode, blocks, parseInvoiceXml } from "./common";
import { footerBlock, transactionConditionsBlock } from "./footer";
import { detailsBlock, linesBlock, orderBlock, vatSummaryBlock } from "./lines";
import { correctedInvoiceBlock, fa1PartiesBlock, headerBlock, partiesBlock } from "./parties";
import { additionalInfoBlock, annotationsBlock, paymentBlock, settlementBlock } from "./payment";

export const documentStyles = {
  GrayBoldTitle: { fillColor: "#F6F7FA", bold: true },
  Label: { color: "#343A40", bold: true },
  LabelMargin: { margin: [0, 12, 0, 1.3] },
  LabelSmallMargin: { margin: [0, 6, 0, 1.3] },
  LabelMedium: { color: "#343A40", bold: true, fontSize: 9 },
  LabelGreater: { color: "#343A40", bold: true, fontSize: 10 },
  Value: { color: "#343A40" },
  ValueMedium: { color: "#343A40", fontSize: 9 },
  HeaderPosition: { fontSize: 16, bold: true },
  HeaderContent: { fontSize: 10, bold: true },
  SubHeaderContent: { fontSize: 7, bold: true },
  Right: { alignment: "right" },
  Link: { color: "blue" },
  Description: { color: "blue", bold: false },
  MarginBottom8: { margin: [0, 0, 0, 8] },
  MarginTop4: { margin: [0, 4, 0, 0] },
};

export type DocumentDescription = {
  content: Content[];
  styles: typeof documentStyles;
  defaultStyle: { font: string; fontSize: number; lineHeight: number };
  pageSize: string;
  pageOrientation: string;
  pageMargins: [number, number, number, number];
};

function buildDocument(invoice: XmlNode, additional: AdditionalData, variant: Variant): DocumentDescription {
  const fa: XmlNode = invoice.Fa;
  const content = blocks(
    headerBlock(fa, additional),
    correctedInvoiceBlock(fa),
    variant === 1 ? fa1PartiesBlock(invoice) : partiesBlock(invoice, variant),
    detailsBlock(fa, variant),
    linesBlock(fa, variant),
    orderBlock(fa, variant),
    vatSummaryBlock(fa, variant),
    annotationsBlock(fa, variant),
    additionalInfoBlock(fa, variant),
    settlementBlock(fa),
    paymentBlock(fa, variant),
    transactionConditionsBlock(fa, variant),
    footerBlock(invoice, additional, variant),
  );
  return {
    content,
    styles: documentStyles,
    defaultStyle: { font: "Roboto", fontSize: 7, lineHeight: 1.2 },
    pageSize: "A4",
    pageOrientation: "portrait",
    pageMargins: [40, 40, 40, 40],
  };
}

export const buildFa1Document = (invoice: XmlNode, additional: AdditionalData) => buildDocument(invoice, additional, 1);
export const buildFa2Document = (invoice: XmlNode, additional: AdditionalData) => buildDocument(invoice, additional, 2);
export const buildFa3Document = (invoice: XmlNode, additional: AdditionalData) => buildDocument(invoice, additional, 3);

const builders: Record<string, (invoice: XmlNode, additional: AdditionalData) => DocumentDescription> = {
  "FA (1)": buildFa1Document,
  "FA (2)": buildFa2Document,
  "FA (3)": buildFa3Document,
};

export const readInvoiceXml = parseInvoiceXml;

// The document description of an invoice's XML text; fails with the texts the callers show.
export function invoiceDocument(text: string, additional: AdditionalData): DocumentDescription {
  const tree = readInvoiceXml(text);
  const code = tree.Faktura?.Naglowek?.KodFormularza?._attributes?.kodSystemowy;
  const builder = typeof code === "string" ? builders[code] : undefined;
  if (!builder) {
    throw new Error(`Nieobsługiwany format faktury KSeF: "${code}". Oczekiwano FA (1), FA (2) lub FA (3).`);
  }
  return builder(tree.Faktura, additional);
}


