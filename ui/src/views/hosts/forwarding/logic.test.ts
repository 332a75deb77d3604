import { describe, expect, it } from "vitest";
import { NEW_RULE, pfErrorText, pfSummary, portFields, rulePayload, ruleForm } from "./logic";

describe("port forwarding", () => {
  it.each([
    [{ pf_type: "L", bound_address: "", local_port: 8080, hostname: "db", remote_port: 5432 }, "local 127.0.0.1:8080 → db:5432"],
    [{ pf_type: "L", bound_address: "::1", local_port: 1, hostname: "x", remote_port: 2 }, "local ::1:1 → x:2"],
    [{ pf_type: "R", bound_address: "", local_port: 3000, hostname: "", remote_port: 9000 }, "servidor :9000 → 127.0.0.1:3000"],
    [{ pf_type: "R", bound_address: "", local_port: 3000, hostname: "web", remote_port: 9000 }, "servidor :9000 → web:3000"],
  ])("summary %#", (r, s) => expect(pfSummary(r)).toBe(s));
  it("a new rule saved with the defaults forwards 127.0.0.1:8080 to port 80", () => {
    const p = rulePayload(7, { ...NEW_RULE, hostname: " alvo " });
    expect(p).toEqual({ host_id: 7, pf_type: "L", label: "", bound_address: "", hostname: "alvo", local_port: 8080, remote_port: 80 });
    expect(pfSummary(p as never)).toBe("local 127.0.0.1:8080 → alvo:80");
  });
  it("ports that are not numbers are sent as 0", () => {
    expect(rulePayload(1, { ...NEW_RULE, local_port: "", remote_port: "x" })).toMatchObject({ local_port: 0, remote_port: 0 });
  });
  it("switching L to R keeps both values and swaps which field edits which", () => {
    const f = { ...NEW_RULE, pf_type: "R" };
    expect([f.local_port, f.remote_port]).toEqual(["8080", "80"]);
    expect(portFields("L")).toEqual({ listen: "local_port", dest: "remote_port" });
    expect(portFields("R")).toEqual({ listen: "remote_port", dest: "local_port" });
  });
  it("edits a stored rule with its ports as text", () => {
    expect(ruleForm({ id: 1, host_id: 2, label: "pg", pf_type: "R", bound_address: "", local_port: 5432, hostname: "", remote_port: 15432 }))
      .toEqual({ pf_type: "R", label: "pg", bound_address: "", local_port: "5432", hostname: "", remote_port: "15432" });
  });
  it.each([
    [{ message: "validation_error", data: { field: "local_port" } }, "Campo inválido: local_port."],
    [{ message: "validation_error" }, "Campo inválido."],
    [{ message: "x" }, "x"],
    [{ message: "" }, "erro"],
  ])("error %j", (e, t) => expect(pfErrorText(e)).toBe(t));
});
