import { describe, expect, it } from "vitest";
import { snippetPreview } from "./logic";

describe("snippet preview", () => {
  it.each([
    ["\nls -l", "—"],
    ["uptime\nls", "uptime"],
    ["", "—"],
  ])("%j", (script, want) => expect(snippetPreview(script)).toBe(want));
});
