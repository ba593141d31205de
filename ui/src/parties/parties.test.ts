import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { notify } from "../shared/notify";
import { COUNTRIES, countryLabel, countryNote, isForeignCountry, matchCountries } from "./countries";
import { commands } from "../shared/commands";
import { lookupCompanyByNip, NIP_DIGITS_ERROR, NIP_LOOKUP_WRONG, NIP_WRONG, nipDigits, nipErrorAfter, nipErrorShown, nipTyped } from "./nipLookup";
import { identifierField, savedPartyAddress } from "./partyAddress";

const codesOf = (search: string) => matchCountries(search).map((entry) => entry.code);

describe("country search", () => {
  it.each([
    ["wegry", "HU", "by the folded name"],
    ["Łotwa", "LV", "with ł folded on both sides"],
    ["uk", "GB", "by an extra word"],
    ["uk", "LU", "by a name that contains the text"],
    ["KRLD", "KP", "by an extra word in capitals"],
    ["czechy", "CZ", "by the common name"],
    ["de", "DE", "by the code"],
  ])("%s finds %s (%s)", (search, code) => {
    expect(codesOf(search)).toContain(code);
  });

  it("an empty search offers the whole dictionary in its own order", () => {
    expect(codesOf("  ")).toEqual(COUNTRIES.map(([code]) => code));
  });

  it("a text nothing matches finds nothing", () => {
    expect(codesOf("xyzzy")).toEqual([]);
  });
});

describe("country codes", () => {
  it.each([
    ["de", "DE — Niemcy", true, null],
    [" pl ", "PL — Polska", false, null],
    ["QQ", "QQ", true, 'Kod "QQ" nie należy do słownika FA(3). Wybierz kraj z listy.'],
    ["", "", false, "Kraj nie jest wybrany. Wybierz kraj z listy — bez tego zapisze się Polska."],
  ])("%j reads %j, foreign %s", (code, label, foreign, note) => {
    expect(code === "" ? "" : countryLabel(code)).toBe(label);
    expect(isForeignCountry(code)).toBe(foreign);
    expect(countryNote(code)).toBe(note);
  });
});

describe("the country table against the FA(3) dictionary", () => {
  const xsd = readFileSync(join(__dirname, "../../../../shared/ksef-reference/fa3/KodyKrajow_v10-0E.xsd"), "utf8");
  const schema = new Map(
    [...xsd.matchAll(/<xsd:enumeration value="([A-Z]{2})">\s*<xsd:annotation>\s*<xsd:documentation>([^<]*)</g)].map(
      (match) => [match[1], match[2]] as const,
    ),
  );
  // Names the picker writes out where the schema abbreviates or uses another word.
  const ownNames = new Set(["CF", "UM"]);

  it("holds each of the schema's 254 codes once", () => {
    const codes = COUNTRIES.map(([code]) => code);
    expect(schema.size).toBe(254);
    expect(new Set(codes).size).toBe(codes.length);
    expect([...codes].sort()).toEqual([...schema.keys()].sort());
  });

  it("writes the schema's names in normal capitalisation", () => {
    for (const [code, name] of COUNTRIES) {
      if (ownNames.has(code)) continue;
      expect(name.toLocaleUpperCase("pl"), code).toBe(schema.get(code));
      expect(name, code).not.toBe(schema.get(code));
    }
  });

  it("offers the entries alphabetically by Polish name, as listed", () => {
    const names = COUNTRIES.map(([, name]) => name);
    expect(names.slice(0, 3)).toEqual(["Afganistan", "Aland Islands", "Albania"]);
    expect(COUNTRIES.at(-1)).toEqual(["XI", "Zjednoczone Królestwo (Irlandia Północna)"]);
    expect(COUNTRIES.findIndex(([code]) => code === "PR")).toBeLessThan(COUNTRIES.findIndex(([code]) => code === "PT"));
  });
});

describe("party address and identifier", () => {
  it.each([
    [{ countryCode: "de", freeAddress: true, addressLine1: " Room 1 ", addressLine2: "  " }, ["DE", "Room 1", null]],
    [{ countryCode: "PL", freeAddress: true, addressLine1: "Room 1", addressLine2: "x" }, ["PL", null, null]],
    [{ countryCode: "DE", freeAddress: false, addressLine1: "Room 1", addressLine2: "x" }, ["DE", null, null]],
    [{ countryCode: " ", freeAddress: true, addressLine1: "Room 1", addressLine2: "x" }, [null, null, null]],
  ])("%j saves as %j", (values, [country, line1, line2]) => {
    expect(savedPartyAddress(values)).toEqual({ country_code: country, address_line1: line1, address_line2: line2 });
  });

  it.each([
    ["123-456-78-90", "1234567890"],
    ["123 456 78 90", "1234567890"],
    ["12345", null],
    ["12345678901", null],
    ["12345678a0", null],
  ])("NIP %j is looked up as %j", (typed, digits) => {
    expect(nipDigits(typed)).toBe(digits);
  });

  it("labels the identifier by its type, and NONE has no field", () => {
    expect(identifierField("VAT_EU", "de")).toEqual({ label: "Numer VAT UE", placeholder: "DE123456789" });
    expect(identifierField("PESEL", "PL")?.label).toBe("PESEL");
    expect(identifierField("NONE", "PL")).toBeNull();
  });
});

describe("the complaint about a short NIP", () => {
  afterEach(() => vi.restoreAllMocks());

  // The complaint a lookup of a short NIP raises, then what typing `typed` closes.
  const closedAfter = async (typed: string) => {
    const complaints: unknown[] = [];
    vi.spyOn(notify, "error").mockImplementation((message, options) => (complaints.push([message, options?.id]), "shown"));
    const closed = vi.spyOn(notify, "dismiss").mockImplementation(() => {});
    expect(await lookupCompanyByNip("526025")).toBeNull();
    expect(complaints).toEqual([[NIP_DIGITS_ERROR, expect.any(String)]]);
    const id = (complaints[0] as [string, string])[1];
    nipTyped(typed);
    return { closed: closed.mock.calls.map(([closedId]) => closedId), id };
  };

  it.each([
    ["5260250274", true],
    ["526-025-02-74", true],
    ["526 025 02 74", true],
    ["526025027", false],
    ["52602502741", false],
    ["", false],
  ])("typing %j closes it: %s", async (typed, closes) => {
    const { closed, id } = await closedAfter(typed);
    expect(closed).toEqual(closes ? [id] : []);
  });
});

describe("a NIP whose check digits are wrong", () => {
  afterEach(() => vi.restoreAllMocks());

  // The field's line as the user goes: it comes as the field is left, stays while the NIP is
  // still wrong (no line coming and going at each key) and goes once it is valid or empty.
  it.each([
    ["leaving a wrong NIP", null, "blur", "5260250275", NIP_WRONG],
    ["leaving a valid NIP", null, "blur", "526-025-02-74", null],
    ["leaving an empty field", NIP_WRONG, "blur", "  ", null],
    ["leaving a short NIP", null, "blur", "526025", NIP_WRONG],
    ["typing before leaving", null, "change", "5260250275", null],
    ["typing on, still wrong", NIP_WRONG, "change", "526025027", NIP_WRONG],
    ["typing it right", NIP_WRONG, "change", "5260250274", null],
    ["clearing it", NIP_WRONG, "change", "", null],
  ] as const)("%s", (_, current, event, text, expected) => {
    expect(nipErrorAfter(current, event, text)).toBe(expected);
  });

  // The NIP set from outside the field (a contractor picked from the list, a lookup): the line
  // drawn follows the NIP as it now stands, without the field being entered and left.
  it.each([
    ["a right NIP picked after a wrong one", NIP_WRONG, "5260250274", null],
    ["the field emptied by a pick without NIP", NIP_WRONG, "", null],
    ["another wrong NIP picked", NIP_WRONG, "1234567890", NIP_WRONG],
    ["no error standing", null, "1234567890", null],
  ] as const)("%s", (_, current, text, expected) => {
    expect(nipErrorShown(current, text)).toBe(expected);
  });

  it.each([
    ["5260250275", false],
    ["1234567890", false],
    ["526-025-02-74", true],
  ])("the lookup asks about %s: %s", async (typed, asks) => {
    const errors: unknown[] = [];
    vi.spyOn(notify, "error").mockImplementation((message) => (errors.push(message), "shown"));
    vi.spyOn(notify, "success").mockImplementation(() => "shown");
    vi.spyOn(notify, "dismiss").mockImplementation(() => {});
    const asked = vi.spyOn(commands, "searchCompanyByNip").mockResolvedValue({ nip: "5260250274", name: "Firma" });
    const found = await lookupCompanyByNip(typed);
    expect(asked.mock.calls.length).toBe(asks ? 1 : 0);
    expect(found === null).toBe(!asks);
    expect(errors).toEqual(asks ? [] : [NIP_LOOKUP_WRONG]);
  });
});
