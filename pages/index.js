// Controller page: asks for the microphone at launch and logs the answer; it shows nothing.
import { invoke } from "./bridge.js";

// A failing log must never raise an error in the page.
function log(msg) {
  invoke("log_debug", { msg }).catch(() => {});
}

invoke("request_mic_permission").then(
  (granted) => log(`boot mic auth: ${granted}`),
  () => {},
);
