import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { CopyButton } from "../../invoices/detail/CopyButton";
import { Tooltip } from "./tooltip";

// No provider sits above the page (the first screen is drawn without the tooltips' code): each
// tooltip brings its own.
describe("a tooltip with nothing above it", () => {
  it.each([
    { name: "a hint", element: <Tooltip text="Ustawienia"><button type="button">U</button></Tooltip>, drawn: ">U</button>" },
    { name: "a deferred hint", element: <Tooltip text="Status" deferred><span>S</span></Tooltip>, drawn: ">S</span>" },
    { name: "a copy button", element: <CopyButton label="Kopiuj numer" text="FV/1" />, drawn: 'aria-label="Kopiuj numer"' },
  ])("draws $name", ({ element, drawn }) => {
    expect(renderToString(element)).toContain(drawn);
  });
});
