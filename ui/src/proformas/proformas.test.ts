import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { proformaPdfName, proformaStatusView, savePdf, todayLocal, type PdfSaveDeps } from "./proformas";

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe("pro-forma vocabulary", () => {
  it.each([
    ["PF/3/2026", "PF-3-2026.pdf"],
    ["PF/12/03/2026", "PF-12-03-2026.pdf"],
    ["", "proforma.pdf"],
    [null, "proforma.pdf"],
  ])("%j is saved as %s", (number, name) => expect(proformaPdfName(number)).toBe(name));

  it.each([
    ["pending", { kind: "known", status: "pending" }],
    ["cancelled", { kind: "known", status: "cancelled" }],
    [{ unreadable: "oplacona" }, { kind: "unreadable", raw: "oplacona" }],
    [null, { kind: "missing" }],
    [undefined, { kind: "missing" }],
  ])("status %j", (value, view) => expect(proformaStatusView(value)).toEqual(view));

  it("today is the local date", () => expect(todayLocal(new Date(2026, 2, 5, 23, 59))).toBe("2026-03-05"));
});

describe("plain PDF save", () => {
  const deps = (overrides: Partial<PdfSaveDeps> = {}) => {
    const toasts: string[] = [];
    const d: PdfSaveDeps = {
      pickPath: vi.fn(async (name: string) => `/home/u/Pobrane/${name}`),
      decode: () => new Uint8Array([37, 80, 68, 70]),
      write: vi.fn(async () => {}),
      open: vi.fn(async () => {}),
      toast: (type, text) => toasts.push(`${type}:${text}`),
      ...overrides,
    };
    return { d, toasts };
  };

  it("writes, reports and opens the file", async () => {
    const { d, toasts } = deps();
    expect(await savePdf("JVBERg==", "PF-3-2026.pdf", "pro-forma", d)).toBe(true);
    expect(d.write).toHaveBeenCalledWith("/home/u/Pobrane/PF-3-2026.pdf", new Uint8Array([37, 80, 68, 70]));
    expect(d.open).toHaveBeenCalledWith("/home/u/Pobrane/PF-3-2026.pdf");
    expect(toasts).toEqual(["success:PDF zapisany pomyślnie"]);
  });

  it.each([
    ["a cancelled dialog", { pickPath: async () => null }, false, []],
    ["bad data", { decode: () => { throw new Error("Otrzymano nieprawidłowe dane PDF"); } }, false, ["error:Błąd zapisywania PDF: Otrzymano nieprawidłowe dane PDF"]],
    ["a failing viewer", { open: async () => Promise.reject("brak przeglądarki") }, true, ["success:PDF zapisany pomyślnie", "error:Błąd otwierania PDF: brak przeglądarki"]],
    [
      "a desktop without a viewer",
      { pickPath: async () => "/home/u/Pobrane/a.pdf", open: async () => ({ opened: false, folder: "/home/u/Pobrane" }) },
      true,
      ["info:Zapisano plik a.pdf w folderze /home/u/Pobrane. W systemie nie ma programu do otwierania plików PDF, więc otwórz plik z tego folderu."],
    ],
    ["an opened file", { open: async () => ({ opened: true }) }, true, ["success:PDF zapisany pomyślnie"]],
  ])("%s", async (_, overrides, saved, expected) => {
    const { d, toasts } = deps(overrides as Partial<PdfSaveDeps>);
    expect(await savePdf("x", "a.pdf", "pro-forma", d)).toBe(saved);
    expect(toasts).toEqual(expected);
  });
});
