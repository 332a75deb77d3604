// The application version, shown in the status screens and the sign-in card.
export const APP_VERSION = "0.5.53";
