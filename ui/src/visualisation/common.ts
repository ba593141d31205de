// Reading the FA invoice tree and the building blocks every section of the KSeF layout is
// made of. Everything here is a pure function returning pieces of the PDF builder's
// document description.
import { xml2js } from "xml-js";
import { roundMoney, toGrosze } from "../shared/money";
import { countryNames } from "./countryNames";

// A node of the compact tree: text under _text, attributes under _attributes, children by
// local name (a single node or a list when repeated).
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type XmlNode = { _text?: string; _attributes?: Record<string, string>; [child: string]: any };
export type Value = XmlNode | XmlNode[] | string | number | null | undefined;
// Pieces of the document description are plain objects the PDF builder reads.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Content = any;
export type Margins = [number, number, number, number];

export type Variant = 1 | 2 | 3;

export type AdditionalData = { nrKSeF?: string; qrCode?: string };

export const XML_PARSE_FAILURE = "Nie udało się przetworzyć pliku XML faktury: ";

const localName = (name: string) => {
  const colon = name.indexOf(":");
  return colon < 0 ? name : name.slice(colon + 1);
};

// Parses the XML into the compact tree with namespace prefixes stripped. The converter
// neither fails on a document cut short (it leaves the unclosed element with a _parent
// link) nor joins text split by comments, so one walk over the tree, with a stack rather
// than recursion, refuses the first and joins the second.
export function parseInvoiceXml(text: string): XmlNode {
  let tree: XmlNode;
  try {
    tree = xml2js(text, { compact: true, elementNameFn: localName, attributeNameFn: localName }) as XmlNode;
  } catch (error) {
    throw new Error(XML_PARSE_FAILURE + (error instanceof Error ? error.message : String(error)));
  }
  const pending: XmlNode[] = [tree];
  while (pending.length > 0) {
    const node = pending.pop()!;
    if (Object.prototype.hasOwnProperty.call(node, "_parent")) {
      throw new Error(XML_PARSE_FAILURE + "dokument jest niekompletny (niezamknięty element)");
    }
    if (Array.isArray(node._text)) node._text = node._text.join("");
    for (const [key, child] of Object.entries(node)) {
      if (key === "_text" || key === "_attributes" || typeof child !== "object" || child === null) continue;
      if (Array.isArray(child)) pending.push(...child);
      else pending.push(child);
    }
  }
  return tree;
}

// ---- values ----

export function textOf(value: Value): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number") return String(value);
  if (Array.isArray(value)) return textOf(value[0]);
  return value._text ?? "";
}

export function hasValue(value: Value): boolean {
  if (value === 0) return true;
  return textOf(value) !== "";
}

export function asList(value: Value): XmlNode[] {
  if (value === null || value === undefined) return [];
  if (Array.isArray(value)) return value;
  if (typeof value === "object") return [value];
  return [{ _text: String(value) }];
}

export function first(value: Value): XmlNode | undefined {
  return asList(value)[0];
}

const NUMERIC = /^\s*-?\d+(\.\d+)?\s*$/;

// Whole grosze of a decimal text, halves away from zero; empty or unreadable text is 0.
export function groszeOf(value: Value): number {
  const text = textOf(value).trim();
  if (text === "") return 0;
  const number = Number(text);
  return Number.isFinite(number) ? toGrosze(number) : 0;
}

export function amountOf(value: Value): number {
  const text = textOf(value).trim();
  const number = text === "" ? 0 : Number(text);
  return Number.isFinite(number) ? roundMoney(number) : 0;
}

// Two-decimal text of whole grosze, formed on integers so no binary fraction shows.
export function groszeText(grosze: number): string {
  const sign = grosze < 0 ? "-" : "";
  const abs = Math.abs(grosze);
  return `${sign}${Math.floor(abs / 100)}.${String(abs % 100).padStart(2, "0")}`;
}

export function isNonZero(value: Value): boolean {
  if (!hasValue(value)) return false;
  const number = Number(textOf(value));
  return !(Number.isFinite(number) && number === 0);
}

export function countryName(code: Value): string {
  const text = textOf(code);
  return countryNames.get(text) ?? text;
}

// ---- formats ----

export const paymentFormLabels: Record<string, string> = {
  "1": "Gotówka",
  "2": "Karta",
  "3": "Bon",
  "4": "Czek",
  "5": "Kredyt",
  "6": "Przelew",
  "7": "Mobilna",
};

const pad = (n: number) => String(n).padStart(2, "0");
const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;
const DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/;

function readDate(text: string): Date | null {
  const plain = DATE_ONLY.exec(text);
  if (plain) return new Date(Number(plain[1]), Number(plain[2]) - 1, Number(plain[3]));
  if (!DATE_TIME.test(text)) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

const dayText = (d: Date) => `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()}`;
const timeText = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;

// Day, month, year, hours and minutes of a date-time, local time; unreadable text unchanged.
export function dateTimeMinutes(text: string): string {
  const date = DATE_TIME.test(text) ? readDate(text) : null;
  return date ? `${dayText(date)} ${pad(date.getHours())}:${pad(date.getMinutes())}` : text;
}

function currencyText(text: string, suffix: string): string {
  if (!NUMERIC.test(text)) return text;
  const [whole, fraction = ""] = text.trim().split(".");
  const digits = fraction.length === 0 ? "00" : fraction.length === 1 ? `${fraction}0` : fraction;
  return `${whole},${digits} ${suffix}`;
}

type Formatted = { text: string; alignment?: string; fontSize?: number };

const formats: Record<string, (text: string, suffix: string) => Formatted> = {
  Currency: (text, suffix) => ({ text: currencyText(text, suffix), alignment: "right" }),
  Currency6: (text) => ({
    text: NUMERIC.test(text) ? Number(text).toFixed(6).replace(".", ",") : text,
    alignment: "right",
  }),
  CurrencyGreater: (text, suffix) => ({
    text: NUMERIC.test(text) ? `${groszeText(groszeOf(text)).replace(".", ",")} ${suffix}` : text,
    fontSize: 10,
  }),
  Date: (text) => {
    const date = readDate(text);
    return { text: date ? dayText(date) : text };
  },
  DateTime: (text) => {
    const date = readDate(text);
    return { text: date ? `${dayText(date)} ${timeText(date)}` : text };
  },
  Time: (text) => {
    const date = DATE_TIME.test(text) ? readDate(text) : null;
    return { text: date ? timeText(date) : text };
  },
  FormOfPayment: (text) => ({ text: paymentFormLabels[text] ?? "" }),
  Boolean: (text) => ({ text: text === "1" ? "Tak" : "Nie" }),
  Percentage: (text) => ({ text: `${text}%` }),
  Number: (text) => ({ text: text.replace(".", ","), alignment: "right" }),
};

export type Format = string | string[];

export function formatValue(value: Value, format?: Format, extra: object = {}, suffix = ""): Content {
  if (value === 0 || value === null || value === undefined) return "";
  const text = textOf(value);
  if (text === "") return "";
  const element: Content = { text, ...extra };
  if (format === undefined) return element;
  element.style = format;
  for (const name of Array.isArray(format) ? format : [format]) {
    const rewrite = formats[name];
    if (!rewrite) continue;
    const result = rewrite(element.text, suffix);
    element.text = result.text;
    if (result.alignment) element.alignment = result.alignment;
    if (result.fontSize) element.fontSize = result.fontSize;
  }
  return element;
}

// ---- building blocks ----

// Drops the nothing a block builder returns (null, empty text, empty list).
export function blocks(...items: Content[]): Content[] {
  return items.flat().filter((item) => item !== null && item !== undefined && item !== "" && !(Array.isArray(item) && item.length === 0));
}

export function labelledRow(label: string, value: Value, format: Format = "Value", extra: object = {}): Content {
  if (!hasValue(value)) return null;
  return { text: [{ text: label, style: "Label" }, formatValue(value, format)], ...extra };
}

// A label standing alone.
export const label = (text: string, style: Format = "Label"): Content => ({ text, style });

export type RunItem = [Value, Format?, string?];

export function textRun(items: RunItem[], extra: object = {}): Content {
  const parts = items.map(([value, format = "Label", suffix]) => formatValue(value, format, {}, suffix)).filter((part) => part !== "");
  return parts.length === 0 ? null : { text: parts, ...extra };
}

export const sectionHeader = (text: string, margin: Margins = [0, 8, 0, 8]): Content => ({ text, style: "HeaderContent", margin });
export const subHeader = (text: string, margin: Margins = [0, 4, 0, 4]): Content => ({ text, style: "SubHeaderContent", margin });

export function separatorLine(): Content {
  return {
    table: { widths: ["*"], body: [[{ text: " ", fontSize: 1 }]] },
    layout: {
      hLineWidth: (i: number) => (i === 0 ? 1 : 0),
      vLineWidth: () => 0,
      hLineColor: () => "#c0bfc1",
      paddingLeft: () => 0,
      paddingRight: () => 0,
      paddingTop: () => 0,
      paddingBottom: () => 0,
    },
  };
}

export function sectionBlock(content: Content[], withLine: boolean, margin: Margins = [0, 0, 0, 8]): Content {
  const items = blocks(content);
  if (items.length === 0) return { stack: [], margin };
  return { stack: withLine ? [{ ...separatorLine(), margin: [0, 8, 0, 0] }, ...items] : items, margin };
}

export const twoColumns = (left: Content, right: Content, margin: Margins | number = 0): Content => ({
  columns: [
    { width: "50%", stack: blocks(left) },
    { width: "50%", stack: blocks(right) },
  ],
  columnGap: 20,
  margin,
});

export function equalColumns(contents: Content[][], options: object = {}): Content {
  const width = `${Math.round(100 / Math.max(contents.length, 1))}%`;
  return { columns: contents.map((content) => ({ width, stack: blocks(content) })), columnGap: 20, ...options };
}

export const lineGap = (size: number): Content => ({ text: "\n", fontSize: size });

export function breakLongText<T>(text: T, length = 40): T | string {
  if (typeof text !== "string") return text;
  return text.replace(new RegExp(`([^]{${length}})`, "g"), "$1\u200B");
}

export const gridLayout = {
  hLineWidth: () => 1,
  vLineWidth: () => 1,
  hLineColor: () => "#BABABA",
  vLineColor: () => "#BABABA",
};

export type Width = "auto" | "*" | string | number;
export type Column = { name: string; title: string; format?: Format; width?: Width; mappingData?: Record<string, string> };
export type Row = XmlNode | Record<string, string | undefined>;

function cellOf(row: Row, name: string): string {
  if (name === "") return textOf(row as XmlNode);
  const value = (row as XmlNode)[name];
  return typeof value === "string" ? value : textOf(value);
}

export function dataTable(
  columns: Column[],
  rows: Row[],
  defaultWidth: Width,
  margin: Margins = [0, 0, 0, 8],
  breakLength = 40,
): { content: Content[]; fieldsWithValue: string[] } {
  const kept = columns.filter((column) => rows.some((row) => cellOf(row, column.name) !== ""));
  if (kept.length === 0) return { content: [], fieldsWithValue: [] };
  const header = kept.map((column) => ({ text: column.title, style: "GrayBoldTitle" }));
  const body = rows.map((row) =>
    kept.map((column) => {
      let text = cellOf(row, column.name);
      if (column.mappingData && text !== "") text = column.mappingData[text] ?? "";
      return formatValue(breakLongText(text, breakLength), column.format ?? "Default");
    }),
  );
  return {
    content: [
      {
        table: { headerRows: 1, keepWithHeaderRows: 1, widths: kept.map((column) => column.width ?? defaultWidth), body: [header, ...body] },
        layout: gridLayout,
        margin,
      },
    ],
    fieldsWithValue: kept.map((column) => column.name),
  };
}

// Lookup in a label table; a code the table lacks gives an empty label.
export const labelOf = (table: Record<string, string>, value: Value) => table[textOf(value)] ?? "";

// The text "1" of a flag element.
export const isSet = (value: Value) => textOf(value) === "1";
