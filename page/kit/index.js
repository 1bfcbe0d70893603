import * as React from 'react';
import { kitFor } from './kit.js';

export const { Button, ProductLogo } = kitFor(React);
export { buttonClassName } from './kit.js';
