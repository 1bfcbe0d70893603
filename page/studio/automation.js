// End-to-end tests drive the real app through WebDriver and need to reach the catalog client,
// which no view calls yet. It is handed out only to a browser under automation.
import { apiGetJson, downloadModel, loadOwnDesigns, loadShopCatalog } from '../account/client.js';

export function exposeForAutomation(win) {
  if (win.navigator?.webdriver !== true) return;
  Object.defineProperty(win, 'tolvenAutomation', {
    value: Object.freeze({ apiGetJson, downloadModel, loadOwnDesigns, loadShopCatalog }),
  });
}
