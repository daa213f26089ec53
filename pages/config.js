// Configuration access shared by the pages; every change is a fresh load–change–save of the whole record.
import { invoke } from "./bridge.js";

export const loadConfig = () => invoke("load_config");
export const saveConfig = (config) => invoke("save_config", { config });

// Loads the whole record, sets one field and saves it whole, so nothing is cached between changes.
export async function updateConfig(field, value) {
  const config = await loadConfig();
  config[field] = value;
  await saveConfig(config);
}
