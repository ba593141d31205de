import { describe, expect, it } from "vitest";
import {
  addressComplete,
  applyEdit,
  contractorGroups,
  contractorPayload,
  DEFAULT_CONTRACTOR_FORM,
  duplicateDescription,
  duplicateStep,
  formFromContractor,
  keptRows,
  likeSearch,
  narrowHeld,
  searchHeld,
  type Contractor,
  type DuplicateState,
} from "./contractorForm";

const form = (changes: Partial<typeof DEFAULT_CONTRACTOR_FORM>) => ({ ...DEFAULT_CONTRACTOR_FORM, name: "Klient", ...changes });

describe("the contractor payload", () => {
  it.each([
    ["NIP with a value", { taxIdType: "NIP", taxIdValue: " 5260250274 " }, "5260250274", "5260250274"],
    ["NIP left empty", { taxIdType: "NIP", taxIdValue: "  " }, null, null],
    ["PESEL", { taxIdType: "PESEL", taxIdValue: "44051401359" }, "44051401359", null],
    ["NONE clears a value", { taxIdType: "NONE", taxIdValue: "123" }, null, null],
  ])("%s", (_, changes, taxIdValue, nip) => {
    const payload = contractorPayload(form(changes));
    expect(payload.tax_id_value).toBe(taxIdValue);
    expect(payload.nip).toBe(nip);
  });

  it.each([
    ["free lines abroad", { countryCode: " de ", freeAddress: true }, "DE", "Room 1", "Tokyo"],
    ["free lines are not sent for Poland", { countryCode: "PL", freeAddress: true }, "PL", null, null],
    ["nor without the switch", { countryCode: "DE", freeAddress: false }, "DE", null, null],
    ["an empty country is null", { countryCode: "  ", freeAddress: true }, null, null, null],
  ])("%s", (_, changes, country, line1, line2) => {
    const payload = contractorPayload(form({ addressLine1: " Room 1 ", addressLine2: "Tokyo", ...changes }));
    expect(payload.country_code).toBe(country);
    expect(payload.address_line1).toBe(line1);
    expect(payload.address_line2).toBe(line2);
  });

  it("trims texts and sends empty optional ones as null", () => {
    const payload = contractorPayload(form({ name: " Klient ", shortName: " ", city: " Kraków ", email: "", notes: " x " }));
    expect(payload).toMatchObject({ name: "Klient", short_name: null, city: "Kraków", email: null, notes: "x", postal_code: "" });
  });
});

describe("the address", () => {
  it.each([
    ["Polish, complete", { city: "Kraków", buildingNumber: "1", postalCode: "30-001" }, true],
    ["Polish without postal code", { city: "Kraków", buildingNumber: "1" }, false],
    ["empty country needs no postal code", { countryCode: "", city: "X", buildingNumber: "1" }, true],
    ["foreign without building", { countryCode: "DE", city: "Berlin" }, false],
    ["foreign in free lines: only the first line", { countryCode: "DE", freeAddress: true, addressLine1: "Str. 1" }, true],
    ["free lines with the first one blank", { countryCode: "DE", freeAddress: true, addressLine1: " ", city: "B", buildingNumber: "1" }, false],
  ])("%s", (_, changes, complete) => expect(addressComplete(form(changes))).toBe(complete));
});

describe("opening a stored contractor", () => {
  const stored: Contractor = { id: 3, company_id: 1, name: "Gmina", tax_id_type: "IDWEW", tax_id_value: "1234567890-00001" };
  it.each([
    ["IDWEW", "IDWEW"],
    ["", "NIP"],
    [null, "NIP"],
    ["KRS", "NIP"],
  ])("the stored type %j opens as %j", (type, shown) => {
    expect(formFromContractor({ ...stored, tax_id_type: type }).taxIdType).toBe(shown);
  });

  it("takes the NIP when there is no identifier, upper-cases the country and opens free lines", () => {
    const opened = formFromContractor({ id: 1, company_id: null, name: "A", nip: "111", country_code: " jp ", address_line1: "1-2" });
    expect(opened).toMatchObject({ taxIdValue: "111", countryCode: "JP", freeAddress: true, emailLanguage: "pl", isJst: false });
    expect(formFromContractor({ id: 1, company_id: null, name: "A" }).countryCode).toBe("PL");
  });

  it("takes the switches as true only for the text true", () => {
    expect(applyEdit(DEFAULT_CONTRACTOR_FORM, "isJst", "true").isJst).toBe(true);
    expect(applyEdit({ ...DEFAULT_CONTRACTOR_FORM, isGv: true }, "isGv", "yes").isGv).toBe(false);
    expect(applyEdit(DEFAULT_CONTRACTOR_FORM, "city", "Gdańsk").city).toBe("Gdańsk");
    expect(applyEdit(DEFAULT_CONTRACTOR_FORM, "unknown", "x")).toBe(DEFAULT_CONTRACTOR_FORM);
  });
});

describe("the duplicate check", () => {
  const payload = contractorPayload(form({ taxIdValue: "5260250274" }));
  const found: Contractor = { id: 9, company_id: 1, name: "KLIENT", nip: null, city: "Łódź" };
  const checking = duplicateStep({ kind: "idle" }, { type: "check" });

  it.each<[string, DuplicateState]>([
    ["no duplicate gives idle", duplicateStep(checking, { type: "result", found: null, payload })],
    ["a failed check gives idle", duplicateStep(checking, { type: "failed" })],
  ])("%s", (_, state) => expect(state).toEqual({ kind: "idle" }));

  it("a result opens the dialog with the payload kept; any outcome closes it", () => {
    const open = duplicateStep(checking, { type: "result", found: { contractor: found, match_type: "name" }, payload });
    expect(open).toEqual({ kind: "found", contractor: found, matchType: "name", payload });
    expect(duplicateStep(open, { type: "close" })).toEqual({ kind: "idle" });
  });

  it("a late answer after the dialog closed changes nothing", () => {
    expect(duplicateStep({ kind: "idle" }, { type: "result", found: { contractor: found, match_type: "nip" }, payload })).toEqual({
      kind: "idle",
    });
  });

  it.each([
    ["nip", "5260250274", "Kontrahent z tym samym NIP-em (5260250274) już istnieje:"],
    ["nip", null, "Kontrahent o tej samej nazwie już istnieje:"],
    ["name", "5260250274", "Kontrahent o tej samej nazwie już istnieje:"],
  ] as const)("match %s with NIP %j", (match, nip, text) => expect(duplicateDescription(match, { ...found, nip })).toBe(text));
});

describe("the list", () => {
  it("shows the company's own and the shared contractors, never another company's", () => {
    const rows: Contractor[] = [
      { id: 1, company_id: 1, name: "a" },
      { id: 2, company_id: 2, name: "b" },
      { id: 3, company_id: null, name: "c" },
      { id: 4, company_id: 1, name: "d" },
    ];
    const groups = contractorGroups(rows, 1);
    expect(groups.assigned.map((r) => r.id)).toEqual([1, 4]);
    expect(groups.shared.map((r) => r.id)).toEqual([3]);
  });
});

describe("the search over the held list", () => {
  const row = (name: string, nip: string | null = null, tax_id_value: string | null = null): Contractor => ({
    id: 1,
    company_id: 1,
    name,
    nip,
    tax_id_value,
  });
  // As SQLite's LIKE gives them.
  it.each([
    ["ASCII letters in either case", "kontra", row("Kontrahent 01"), true],
    ["Polish letters only in their own case", "łódź", row("Firma ŁÓDŹ"), false],
    ["the same Polish letters", "ŁÓDŹ", row("Firma ŁÓDŹ"), true],
    ["a plain substring of the NIP", "5260", row("A", "1115260999"), true],
    ["the foreign tax id", "DE12", row("A", null, "DE123456789"), true],
    ["no field holds it", "xyz", row("A", "123", "DE1"), false],
    ["'_' needs a character and absent fields match nothing", "_", row("", null, null), false],
    ["'_' is one character, a Polish one too", "Ł_dź", row("Łódź"), true],
    ["'_' is not two", "Ł_ź", row("Łódź"), false],
    ["'%' is any run", "a%c", row("abbbc"), true],
    ["'%' alone matches any text", "%", row("x"), true],
    ["regular expression signs are letters", "a.c", row("abc"), false],
    ["the same signs in the name", "(a.c)*", row("x (a.c)* y"), true],
    ["a backslash is itself", "a\\b", row("a\\b"), true],
  ])("%s", (_, text, contractor, expected) => {
    expect(likeSearch(text)(contractor)).toBe(expected);
  });

  it("keeps the list's order and gives the whole list for no text", () => {
    const rows = [row("Beta 2"), row("alfa 1"), row("Gamma"), row("ALFA 3")];
    expect(searchHeld(rows, "alfa").map((r) => r.name)).toEqual(["alfa 1", "ALFA 3"]);
    expect(searchHeld(rows, "")).toBe(rows);
  });
});

describe("a keystroke over the last search's result", () => {
  const held = (id: number, name: string): Contractor => ({ id, company_id: 1, name, nip: null, tax_id_value: null });
  const all = [held(1, "alfa 1"), held(2, "Alfa 2"), held(3, "beta"), held(4, "xalfa"), held(5, "abc"), held(6, "a1c")];
  // Each gives what the search over the whole list gives, in its order.
  it.each([
    ["a longer text", "al", "alf", all],
    ["a shorter text", "alf", "a", all],
    ["a text grown at its front", "lfa", "xlfa", all],
    ["a text changed in the middle", "alfa", "abfa", all],
    ["'%' followed by more", "a%", "a%c", all],
    ["'_' added", "a", "a_c", all],
    ["the first character", "", "b", all],
    ["the list changed since", "al", "alf", [...all, held(7, "ALFA 7")]],
  ])("%s", (_, before, text, now) => {
    const last = narrowHeld(all, narrowHeld(all, null, ""), before);
    expect(narrowHeld(now, last, text).rows).toEqual(searchHeld(now, text));
  });

  it("narrows the last result, not the whole list, when the text only grew", () => {
    const last = narrowHeld(all, null, "alf");
    const narrowed = narrowHeld(all, { ...last, rows: last.rows.slice(0, 1) }, "alfa");
    expect(narrowed.rows.map((row) => row.id)).toEqual([1]);
  });
});

describe("the rows a new search's first frame keeps", () => {
  const ids = (...list: number[]) => list.map((id) => ({ id, company_id: 1, name: `K ${id}` }) as Contractor);
  it.each([
    ["all drawn", [1, 2, 3], 3],
    ["up to the first one not drawn", [1, 2, 5, 3], 2],
    ["none when the first is new", [4, 1, 2], 0],
    ["none of an empty list", [], 0],
  ])("%s", (_, rows, kept) => {
    expect(keptRows(new Set([1, 2, 3]), ids(...(rows as number[])))).toBe(kept);
  });
});
