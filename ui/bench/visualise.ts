// Times the KSeF-layout PDF of one invoice XML file: the document description, then the PDF
// bytes, in this process after one warm-up run. Prints one JSON line for bench/.
// Run: vite-node bench/visualise.ts FILE [RUNS]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { invoiceDocument } from "../src/visualisation/documents";

const require = createRequire(import.meta.url);
const pdfmake = require("pdfmake");
const fonts = require("pdfmake/fonts/Roboto.js");
pdfmake.setFonts(fonts);
pdfmake.setUrlAccessPolicy(() => false);
pdfmake.setLocalAccessPolicy((path: string) => Object.values(fonts.Roboto).includes(path));

const [file, runsText = "3"] = process.argv.slice(2);
const xml = readFileSync(file, "utf8");
const additional = { nrKSeF: "5260250274-20260210-0A1B2C3D4E5F-01", qrCode: "https://qr-test.ksef.example/invoice/5260250274" };

async function once() {
  const cpu = process.cpuUsage();
  const start = performance.now();
  const description = invoiceDocument(xml, additional);
  const described = performance.now();
  const bytes: Buffer = await pdfmake.createPdf(description).getBuffer();
  const end = performance.now();
  const used = process.cpuUsage(cpu);
  return { describe_ms: described - start, wall_ms: end - start, cpu_ms: (used.user + used.system) / 1000, bytes: bytes.length };
}

await once();
const runs = Number(runsText);
const results = [];
for (let i = 0; i < runs; ++i) results.push(await once());
const mean = (key: "describe_ms" | "wall_ms" | "cpu_ms") => results.reduce((sum, r) => sum + r[key], 0) / runs;
console.log(JSON.stringify({ runs, describe_ms: mean("describe_ms"), wall_ms: mean("wall_ms"), cpu_ms: mean("cpu_ms"), bytes: results[0].bytes }));
