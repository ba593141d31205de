import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { queries } from "./queries";
import { queryKeys } from "./queryKeys";

describe("the KSeF credentials' state", () => {
  const ofEnvironment = [
    ["token", (environment: unknown) => queries.ksefTokenStatus(environment), queryKeys.ksefTokenStatus],
    ["authentication", (environment: unknown) => queries.ksefAuthStatus(environment), queryKeys.ksefAuthStatus],
    [
      "certificate",
      (environment: unknown) => queries.ksefCertificateStatus("authentication", environment),
      queryKeys.ksefCertificateStatus("authentication"),
    ],
  ] as const;

  it.each(ofEnvironment)("%s: one environment's answer is not shown for another", async (_, options, family) => {
    const client = new QueryClient();
    client.setQueryData(options("test").queryKey, { has_token: true });
    expect(client.getQueryData(options("production").queryKey)).toBeUndefined();
    expect(options("production").enabled).toBe(true);
    expect(options(undefined).enabled).toBe(false);
    // the family's refresh still reaches every environment's entry
    await client.invalidateQueries({ queryKey: family });
    expect(client.getQueryState(options("test").queryKey)?.isInvalidated).toBe(true);
  });
});
