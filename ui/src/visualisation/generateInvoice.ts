// The page's KSeF-layout PDF of an invoice: the stored FA XML in, the PDF out, without any
// back-end command. Fonts and the PDF builder come from the one bundle.
import pdfMake from "pdfmake/build/pdfmake";
import vfsFonts from "pdfmake/build/vfs_fonts";
import type { AdditionalData } from "./common";
import { invoiceDocument } from "./documents";
import { type InvoiceFile, readFileText } from "./readFile";

pdfMake.addVirtualFileSystem(vfsFonts);
// The page fetches nothing from outside; a document never names a URL image anyway.
pdfMake.setUrlAccessPolicy(() => false);

export async function generateInvoice(file: InvoiceFile, additional: AdditionalData, _output: "blob" = "blob"): Promise<Blob> {
  const text = await readFileText(file);
  const description = invoiceDocument(text, additional);
  return pdfMake.createPdf(description as never).getBlob();
}

// The file object the callers build from an invoice's stored XML text.
export const invoiceXmlFile = (xml: string) => new File([xml], "faktura.xml", { type: "text/xml" });
