import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../frame/styles.css';
import { AccountGate } from '../account/AccountGate.jsx';
import { StudioRoot } from './StudioRoot.jsx';
import { exposeForAutomation } from './automation.js';

exposeForAutomation(window);

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <AccountGate>
      <StudioRoot />
    </AccountGate>
  </StrictMode>,
);
