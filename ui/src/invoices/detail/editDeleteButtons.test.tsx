import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { EditDeleteButtons } from "./more/EditDeleteButtons";
import type { DetailData } from "./more/model";

const details = { invoice: { id: 7 } } as unknown as DetailData;

// The buttons as drawn: each one's label and whether it takes a click.
function buttons(sending: boolean): [string, boolean][] {
  const html = renderToStaticMarkup(
    <QueryClientProvider client={new QueryClient()}>
      <EditDeleteButtons details={details} onEdit={() => {}} onBack={() => {}} deleteRequest={0} sending={sending} />
    </QueryClientProvider>,
  );
  return [...html.matchAll(/<button([^>]*)>(.*?)<\/button>/g)].map(([, attrs, inner]) => [inner.replace(/<[^>]+>/g, "").trim(), !/\bdisabled=""/.test(attrs)]);
}

describe("edit and delete during a send", () => {
  it.each([
    [false, [["Edytuj", true], ["Usuń", true]]],
    [true, [["Edytuj", false], ["Usuń", false]]],
  ])("sending %s draws %j", (sending, expected) => {
    expect(buttons(sending)).toEqual(expected);
  });
});
