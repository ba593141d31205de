import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { onDemand } from "./onDemand";

function Greeting({ name }: { name: string }) {
  return <p>Dzień dobry, {name}</p>;
}

describe("onDemand", () => {
  it("waits for its part before drawing, and reads it once however often it is shown", async () => {
    let reads = 0;
    const part = onDemand(async () => {
      reads += 1;
      return Greeting;
    });
    expect(renderToString(<part.Page name="Anna" />)).not.toContain("Dzień dobry");
    renderToString(<part.Page name="Anna" />);
    await part.load();
    await part.load();
    expect(reads).toBe(1);
  });

  it("draws at once once its part was read ahead", async () => {
    const part = onDemand(async () => Greeting);
    await part.load();
    expect(renderToString(<part.Page name="Anna" />)).toBe("<p>Dzień dobry, <!-- -->Anna</p>");
  });

  it("reads a part again after a failed read", async () => {
    let reads = 0;
    const part = onDemand(async () => {
      reads += 1;
      if (reads === 1) throw new Error("nie wczytano");
      return Greeting;
    });
    await expect(part.load()).rejects.toThrow("nie wczytano");
    await part.load();
    expect(reads).toBe(2);
    expect(renderToString(<part.Page name="Anna" />)).toContain("Dzień dobry");
  });
});
