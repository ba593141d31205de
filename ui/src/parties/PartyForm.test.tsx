import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { NIP_WRONG } from "./nipLookup";
import { PartyForm, type PartyValues } from "./PartyForm";

const values: PartyValues = {
  name: "",
  shortName: "",
  taxIdType: "NIP",
  taxIdValue: "5260250275",
  countryCode: "PL",
  postalCode: "",
  city: "",
  street: "",
  buildingNumber: "",
  apartmentNumber: "",
  freeAddress: false,
  addressLine1: "",
  addressLine2: "",
};

const drawn = (props: Partial<Parameters<typeof PartyForm>[0]>) =>
  renderToStaticMarkup(
    <QueryClientProvider client={new QueryClient()}>
      <PartyForm values={values} onFieldChange={() => {}} {...props} />
    </QueryClientProvider>,
  );

// What the form's save said stands at its field: the NIP's under the NIP, before the name field.
describe("a save's complaint at its field", () => {
  it("the NIP's", () => {
    const html = drawn({ fieldErrors: { taxIdValue: NIP_WRONG } });
    const field = html.indexOf('id="contractor-tax-id-value"');
    const complaint = html.indexOf(NIP_WRONG);
    expect(field).toBeGreaterThan(-1);
    expect(complaint).toBeGreaterThan(field);
    expect(complaint).toBeLessThan(html.indexOf('id="contractor-name"'));
    expect(html).toMatch(/id="contractor-tax-id-value"[^>]*aria-invalid="true"|aria-invalid="true"[^>]*id="contractor-tax-id-value"/);
  });

  it("the name's note under the name field", () => {
    const html = drawn({ nameNote: "Brak nabywcy" });
    expect(html.indexOf("Brak nabywcy")).toBeGreaterThan(html.indexOf('id="contractor-name"'));
    expect(html.indexOf("Brak nabywcy")).toBeLessThan(html.indexOf('id="contractor-short-name"'));
  });

  it("nothing before the field is left", () => {
    expect(drawn({})).not.toContain(NIP_WRONG);
  });
});
