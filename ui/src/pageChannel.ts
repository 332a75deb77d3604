// The page's control channel, opened as the page starts: the entry imports this module before any
// other, so the discovery's first requests reach the desktop program while React and the screens are
// still being evaluated, instead of after the first screen was drawn.
import { ControlChannel } from "./controlChannel";

export const pageChannel = new ControlChannel();
pageChannel.start();
