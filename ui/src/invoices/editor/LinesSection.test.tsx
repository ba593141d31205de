import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { Tooltip as TooltipPrimitive } from "radix-ui";
import { renderToStaticMarkup } from "react-dom/server";
import { FormProvider, useForm } from "react-hook-form";
import { describe, expect, it } from "vitest";
import { xml2js, type Element as Node } from "xml-js";
import { blankLine, blankValues, type InvoiceFormValues, type LineValues } from "./formModel";
import { LinesSection } from "./LinesSection";
import { LineUiStore } from "./lineUi";

function Editor({ lines, ui }: { lines: LineValues[]; ui: LineUiStore }) {
  const form = useForm<InvoiceFormValues>({ defaultValues: { ...blankValues("2026-03-02", []), line_items: lines } });
  return (
    <QueryClientProvider client={new QueryClient()}>
      <FormProvider {...form}>
        <TooltipPrimitive.Provider>
          <LinesSection type="VAT" currency="PLN" company={undefined} ui={ui} />
        </TooltipPrimitive.Provider>
      </FormProvider>
    </QueryClientProvider>
  );
}

// The markup the page first draws, read back as a tree (the server renderer writes it well
// formed), with the few look-ups the tests need.
type Drawn = { name: string; attr: (name: string) => string | undefined; children: Drawn[]; text: () => string; all: (test: (node: Drawn) => boolean) => Drawn[] };

function tree(node: Node): Drawn {
  const children = (node.elements ?? []).filter((child) => child.type === "element").map(tree);
  const self: Drawn = {
    name: node.name ?? "",
    attr: (name) => (node.attributes?.[name] === undefined ? undefined : String(node.attributes[name])),
    children,
    text: () => (node.elements ?? []).map((child) => (child.type === "text" ? String(child.text) : child.type === "element" ? tree(child).text() : "")).join(""),
    all: (test) => children.flatMap((child) => [...(test(child) ? [child] : []), ...child.all(test)]),
  };
  return self;
}

function drawn(lines: LineValues[], ui = new LineUiStore()): Drawn {
  const html = renderToStaticMarkup(<Editor lines={lines} ui={ui} />);
  return tree(xml2js(`<page>${html}</page>`, { compact: false }) as Node);
}

const withAttr = (name: string, value?: string) => (node: Drawn) => (value === undefined ? node.attr(name) !== undefined : node.attr(name) === value);
const one = (root: Drawn, name: string, value?: string) => root.all(withAttr(name, value))[0] as Drawn | undefined;

const named = (count: number, change: (line: LineValues, at: number) => Partial<LineValues> = () => ({})) =>
  Array.from({ length: count }, (_, at) => {
    const line = { ...blankLine(), name: `Pozycja ${at + 1}`, unit_net_price: "10" };
    return { ...line, ...change(line, at) };
  });

describe("the lines table for assistive technology", () => {
  it.each([10, 1000])("with %i lines tells the whole count and each drawn row's place", (count) => {
    const table = one(drawn(named(count)), "role", "table")!;
    expect(table.attr("aria-rowcount")).toBe(String(count + 1));
    const rows = table.all(withAttr("role", "row"));
    expect(rows[0].all(withAttr("role", "columnheader")).length).toBe(9);
    expect(rows[0].attr("aria-rowindex")).toBe("1");
    const lines = rows.slice(1);
    if (count === 10) expect(lines.length).toBe(10);
    else expect(lines.length).toBeLessThan(100);
    for (const row of lines) {
      const at = Number(row.attr("data-line"));
      expect(row.attr("aria-rowindex")).toBe(String(at + 2));
      expect(one(row, "id", `line-${at}-name`)?.attr("value")).toBe(`Pozycja ${at + 1}`);
      expect(row.children[0].children.filter(withAttr("role", "cell")).length).toBe(9);
    }
  });
});

describe("what a line holds outside its row", () => {
  // A row drawn anew (as a long table does on scrolling back) from what the editor keeps.
  const held = (lines: LineValues[], ui: LineUiStore, at: number) => {
    const page = drawn(lines, ui);
    const row = one(page, "data-line", String(at))!;
    const deposit = one(row, "id", `line-${at}-deposit`);
    return {
      deposit: deposit && (deposit.all(withAttr("selected"))[0]?.attr("value") ?? ""),
      depositText: one(row, "id", `line-${at}-deposit-other`)?.attr("value"),
      suggestions: row.all(withAttr("role", "option")).map((option) => [option.text(), option.attr("aria-selected")]),
      gross: one(row, "id", `line-${at}-gross`)?.attr("value"),
    };
  };

  it("keeps the deposit's \"inna\" with a lone point typed, the open suggestions with their highlight and the gross text", () => {
    const lines = named(3, (_, at) => (at === 1 ? { vat_rate: "zw", vat_exemption_reason: "113", calc_mode: "w_stu" } : {}));
    const ui = new LineUiStore();
    const key = lines[1].key;
    ui.update(key, { extrasOpen: true, depositOther: true, depositText: ".", basisOpen: true, basisHighlight: 1, grossText: "12.3" });
    expect(held(lines, ui, 1)).toEqual({
      deposit: "other",
      depositText: ",",
      suggestions: [
        ["art. 113 ust. 1 ustawy o VAT", "false"],
        ["art. 113 ust. 9 ustawy o VAT", "true"],
      ],
      gross: "12,3",
    });
    // The other lines hold nothing of it.
    expect(held(lines, ui, 0)).toEqual({ deposit: undefined, depositText: undefined, suggestions: [], gross: undefined });
  });

  it("goes with its line when a line before it is removed", () => {
    const lines = named(3, () => ({ vat_rate: "zw" }));
    const ui = new LineUiStore();
    ui.update(lines[2].key, { extrasOpen: true, depositOther: true, basisOpen: true });
    ui.update(lines[0].key, { extrasOpen: true });
    ui.drop([lines[0].key]);
    const after = lines.slice(1);
    expect(held(after, ui, 1)).toMatchObject({ deposit: "other", depositText: "" });
    expect(held(after, ui, 1).suggestions.length).toBe(8);
    expect(held(after, ui, 0)).toMatchObject({ deposit: undefined, suggestions: [] });
  });

  it("shows a typed text of \"inna\" only while it still means the line's deposit", () => {
    const ui = new LineUiStore();
    const lines = named(1, () => ({ deposit_per_unit: "2.5" }));
    ui.update(lines[0].key, { extrasOpen: true, depositOther: true, depositText: "." });
    expect(held(lines, ui, 0)).toMatchObject({ deposit: "other", depositText: "2,5" });
  });
});

describe("the store of what lines hold", () => {
  it("tells a change only to the listeners of that line and of all lines", () => {
    const ui = new LineUiStore({ grossTexts: { a: "1.00" }, openExtras: ["b"] });
    const heard: string[] = [];
    ui.listen("a", () => heard.push("a"));
    ui.listen("b", () => heard.push("b"));
    ui.listenToAll(() => heard.push("all"));
    const texts = ui.grossTexts();
    ui.update("b", { basisOpen: true });
    expect(heard).toEqual(["b", "all"]);
    expect(ui.grossTexts()).toBe(texts);
    ui.update("b", { basisOpen: true });
    expect(heard).toEqual(["b", "all"]);
    ui.update("a", { grossText: "2.00" });
    expect(ui.grossTexts()).toEqual({ a: "2.00" });
    expect(ui.get("b")).toEqual({ extrasOpen: true, basisOpen: true });
  });

  it("closes on a click outside every open suggestion list but the one clicked in, and starts anew on reset", () => {
    const ui = new LineUiStore();
    for (const key of ["a", "b", "c"]) ui.update(key, { basisOpen: true, basisHighlight: 2 });
    ui.closeBasisLists("b");
    expect(["a", "b", "c"].map((key) => ui.get(key).basisOpen)).toEqual([false, true, false]);
    ui.closeBasisLists(undefined);
    expect(ui.get("b").basisOpen).toBe(false);
    ui.reset({ grossTexts: { c: "5" }, openExtras: [] });
    expect([ui.get("a"), ui.get("b"), ui.get("c")]).toEqual([{}, {}, { grossText: "5" }]);
  });
});
