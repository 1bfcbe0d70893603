import { test, expect } from 'vitest';
import { exposeForAutomation } from './automation.js';
import { loadShopCatalog } from '../account/client.js';

test.each([
  [true, true],
  [false, false],
  [undefined, false],
])('navigator.webdriver %s exposes the catalog client: %s', (webdriver, exposed) => {
  const win = { navigator: { webdriver } };
  exposeForAutomation(win);
  expect('tolvenAutomation' in win).toBe(exposed);
  if (exposed) {
    expect(win.tolvenAutomation.loadShopCatalog).toBe(loadShopCatalog);
    expect(Object.isFrozen(win.tolvenAutomation)).toBe(true);
  }
});
