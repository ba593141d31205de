import { describe, expect, it, vi } from "vitest";
import { laterPart } from "./readLater";

describe("a part read later", () => {
  it("is read once however often it is asked for, and heard of in the order the listeners came", async () => {
    const read = vi.fn(async () => ({ name: "part" }));
    const part = laterPart(read, "a part");
    const heard: string[] = [];
    part.onArrived(() => heard.push(`first ${part.loaded()?.name}`));
    const gone = part.onArrived(() => heard.push("removed"));
    part.onArrived(() => heard.push("second"));
    gone();
    expect(part.loaded()).toBeUndefined();
    const [a, b] = await Promise.all([part.load(), part.load()]);
    expect(a).toBe(b);
    expect(await part.load()).toBe(a);
    expect(read).toHaveBeenCalledTimes(1);
    expect(heard).toEqual(["first part", "second"]);
  });

  it("is read again after a reading that failed, and heard of only when it arrives", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const read = vi.fn().mockRejectedValueOnce(new Error("gone")).mockResolvedValueOnce("part");
    const part = laterPart(read, "a part");
    const arrived = vi.fn();
    part.onArrived(arrived);
    await expect(part.load()).rejects.toThrow("gone");
    expect(part.loaded()).toBeUndefined();
    expect(arrived).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalledWith("Failed to load a part:", expect.any(Error));
    expect(await part.load()).toBe("part");
    expect(part.loaded()).toBe("part");
    expect(read).toHaveBeenCalledTimes(2);
    expect(arrived).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });
});
