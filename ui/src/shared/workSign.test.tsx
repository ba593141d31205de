import { renderToString } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LOADING_TEXT, WorkBar } from "./ui/WorkSign";
import { createWorkSign, workSign, WORK_SIGN_DELAY_MS } from "./workSign";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// The end of the last work is taken once the running commit is through (a microtask).
const commitDone = () => Promise.resolve();

describe("the sign of work", () => {
  it("shows nothing for work shorter than the delay, however often it comes", async () => {
    const sign = createWorkSign();
    for (let round = 0; round < 5; ++round) {
      const end = sign.begin();
      vi.advanceTimersByTime(WORK_SIGN_DELAY_MS - 1);
      end();
      await commitDone();
      vi.advanceTimersByTime(10 * WORK_SIGN_DELAY_MS);
      expect(sign.shown()).toBe(false);
    }
  });

  it("shows once work has gone on for the delay and goes as soon as it ends", async () => {
    const sign = createWorkSign();
    const seen: boolean[] = [];
    sign.subscribe(() => seen.push(sign.shown()));
    const end = sign.begin();
    vi.advanceTimersByTime(WORK_SIGN_DELAY_MS - 1);
    expect(sign.shown()).toBe(false);
    vi.advanceTimersByTime(1);
    expect(sign.shown()).toBe(true);
    vi.advanceTimersByTime(5000);
    expect(sign.shown()).toBe(true);
    end();
    await commitDone();
    expect(sign.shown()).toBe(false);
    expect(seen).toEqual([true, false]);
  });

  it("counts a hand-over within one commit as one wait", async () => {
    const sign = createWorkSign();
    const readPart = sign.begin();
    vi.advanceTimersByTime(150);
    // The page's part is drawn and its list asked for in the same commit.
    readPart();
    const askList = sign.begin();
    await commitDone();
    vi.advanceTimersByTime(WORK_SIGN_DELAY_MS - 150);
    expect(sign.shown()).toBe(true);
    askList();
    await commitDone();
    expect(sign.shown()).toBe(false);
  });

  it("starts the delay anew for work that follows after a break", async () => {
    const sign = createWorkSign();
    const first = sign.begin();
    vi.advanceTimersByTime(150);
    first();
    await commitDone();
    vi.advanceTimersByTime(10);
    const second = sign.begin();
    vi.advanceTimersByTime(WORK_SIGN_DELAY_MS - 1);
    expect(sign.shown()).toBe(false);
    vi.advanceTimersByTime(1);
    expect(sign.shown()).toBe(true);
    second();
    await commitDone();
  });

  it("stays while any work goes on, and an end given twice ends only its own work", async () => {
    const sign = createWorkSign();
    const page = sign.begin();
    const list = sign.begin();
    vi.advanceTimersByTime(WORK_SIGN_DELAY_MS);
    page();
    page();
    await commitDone();
    expect(sign.shown()).toBe(true);
    list();
    await commitDone();
    expect(sign.shown()).toBe(false);
  });

  it("draws the bar, named in Polish, only while the sign shows", async () => {
    expect(renderToString(<WorkBar />)).toBe("");
    const end = workSign.begin();
    vi.advanceTimersByTime(WORK_SIGN_DELAY_MS);
    const drawn = renderToString(<WorkBar />);
    expect(drawn).toContain('role="progressbar"');
    expect(drawn).toContain(`aria-label="${LOADING_TEXT}"`);
    end();
    await commitDone();
    expect(renderToString(<WorkBar />)).toBe("");
  });
});
