// Build settings of the page.

/** The product site (account creation lives at /conta/criar); set with VITE_QV_SITE_URL at build time. */
export const SITE_URL: string = (import.meta.env.VITE_QV_SITE_URL as string | undefined) || "https://quorvane.com";

export const SIGNUP_URL = `${SITE_URL.replace(/\/+$/, "")}/conta/criar`;

/** Where a VELQA account and its API key are made; set with VITE_QV_VELQA_SIGNUP_URL at build time. */
export const VELQA_SIGNUP_URL: string =
  (import.meta.env.VITE_QV_VELQA_SIGNUP_URL as string | undefined) || "https://velqa.quorvane.app/cadastro";
