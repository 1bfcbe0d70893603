import { StrictMode, useState } from 'react';
import { describe, test, expect, vi } from 'vitest';
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { AccountGate } from './AccountGate.jsx';
import { installBridge } from '../test/fake-bridge.js';

const SIGNED_IN = { signedIn: true, email: 'ada@example.test' };
const SIGNED_OUT = { signedIn: false };
const FIRST_TITLE = 'Sign in to TOLVEN Studio';
const AGAIN_TITLE = 'Sign in again to keep working';
const SIGNIN_PENDING = 'Finish signing in in your browser. TOLVEN Studio opens as soon as you are done.';
const REGISTER_PENDING = 'Create your account in the browser. Once your email is verified, TOLVEN Studio opens.';

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The native account: `status` answers with whatever `answer` holds at the time of the call.
function fakeAccount(answer = SIGNED_OUT) {
  const account = {
    answer,
    status: vi.fn(() => (typeof account.answer === 'function' ? account.answer() : Promise.resolve(account.answer))),
    signIn: vi.fn(() => Promise.resolve(null)),
    signOut: vi.fn(() => Promise.resolve(null)),
  };
  installBridge({ account });
  return account;
}

function Studio() {
  const [count, setCount] = useState(0);
  return (
    <main className="tn-studio" id="studio-root">
      <button type="button" onClick={() => setCount(count + 1)}>
        Shots {count}
      </button>
    </main>
  );
}

function renderGate({ strict = true } = {}) {
  const tree = (
    <AccountGate>
      <Studio />
    </AccountGate>
  );
  return render(strict ? <StrictMode>{tree}</StrictMode> : tree);
}

async function sessionChanged(account, answer) {
  account.answer = answer;
  await act(async () => {
    window.dispatchEvent(new Event('tolven-account'));
  });
}

// Starts a sign-in from the card, then lets "Open the browser again" fail; gives the problem line.
async function startThenFailAgain(user, account) {
  await user.click(await screen.findByRole('button', { name: 'Sign in with Corvane' }));
  await screen.findByRole('status');
  account.signIn.mockImplementationOnce(() => Promise.reject('The browser did not open.'));
  await user.click(screen.getByRole('button', { name: 'Open the browser again' }));
  return screen.findByRole('alert');
}

const studio = () => document.getElementById('studio-root');
const card = (name) => screen.findByRole('dialog', { name });

describe('AccountGate', () => {
  test('waits for the first status, then shows the studio alone when signed in', async () => {
    const first = deferred();
    const account = fakeAccount(() => first.promise);
    const { container } = renderGate();
    const waiting = container.querySelector('.account-gate');
    expect(waiting).toHaveAttribute('aria-busy', 'true');
    expect(waiting).toBeEmptyDOMElement();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(studio()).toBeNull();

    await act(async () => first.resolve(SIGNED_IN));
    expect(studio()).toBeInTheDocument();
    expect(container.querySelector('.account-gate')).toBeNull();
    expect(account.status).toHaveBeenCalled();
  });

  test.each([
    ['a failed status call', () => Promise.reject('Could not read the session')],
    ['a null answer', () => Promise.resolve(null)],
    ['an answer that is not an object', () => Promise.resolve('signed in')],
    ['signedIn that is not true', () => Promise.resolve({ signedIn: 'true' })],
    ['signed out', () => Promise.resolve(SIGNED_OUT)],
  ])('%s shows the card at once, with no message and no studio', async (_name, answer) => {
    fakeAccount(answer);
    renderGate();
    const dialog = await card(FIRST_TITLE);
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    expect(dialog).toHaveClass('account-gate');
    expect(within(dialog).getByRole('img', { name: 'TOLVEN' })).toHaveClass('account-gate-logo');
    expect(within(dialog).getByRole('heading', { level: 1 })).toHaveAttribute('id', 'account-gate-title');
    expect(dialog.querySelector('.account-gate-lead')).toHaveTextContent(
      'Use your Corvane account. Your browser opens to sign you in, Google included, and brings you back here.',
    );
    expect(within(dialog).getByRole('button', { name: 'Sign in with Corvane' })).toHaveClass(
      'corvane-ui-button corvane-ui-button--primary',
      { exact: true },
    );
    expect(within(dialog).getByRole('button', { name: 'Create a Corvane account' })).toHaveClass(
      'corvane-ui-button corvane-ui-button--secondary',
      { exact: true },
    );
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(document.querySelectorAll('.account-gate')).toHaveLength(1);
    expect(studio()).toBeNull();
  });

  test('a sign-out after entry lays the card over the still mounted studio, which keeps its state', async () => {
    const user = userEvent.setup();
    const account = fakeAccount(SIGNED_IN);
    renderGate();
    await user.click(await screen.findByRole('button', { name: 'Shots 0' }));
    const root = studio();

    await sessionChanged(account, SIGNED_OUT);
    const dialog = await card(AGAIN_TITLE);
    expect(within(dialog).getByRole('button', { name: 'Sign in with Corvane' })).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: 'Create a Corvane account' })).toBeInTheDocument();
    expect(studio()).toBe(root);
    expect(screen.getByRole('button', { name: 'Shots 1' })).toBeInTheDocument();
    expect(studio().compareDocumentPosition(dialog) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();

    await sessionChanged(account, SIGNED_IN);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(studio()).toBe(root);
    expect(screen.getByRole('button', { name: 'Shots 1' })).toBeInTheDocument();
  });

  test('signed out, then signed in through the event, opens the studio', async () => {
    const account = fakeAccount(SIGNED_OUT);
    renderGate();
    await card(FIRST_TITLE);
    await sessionChanged(account, SIGNED_IN);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(studio()).toBeInTheDocument();
  });

  test('"Sign in with Corvane" starts a sign-in without a mode and shows the started form', async () => {
    const user = userEvent.setup();
    const account = fakeAccount();
    renderGate();
    await user.click(await screen.findByRole('button', { name: 'Sign in with Corvane' }));
    expect(account.signIn.mock.calls).toEqual([[]]);
    expect(await screen.findByRole('status')).toHaveTextContent(SIGNIN_PENDING);
    expect(screen.getByRole('status')).toHaveClass('account-gate-status');
    expect(screen.queryByRole('button', { name: 'Sign in with Corvane' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Create a Corvane account' })).toBeNull();

    await user.click(screen.getByRole('button', { name: 'Open the browser again' }));
    expect(account.signIn.mock.calls).toEqual([[], []]);
  });

  test('"Create a Corvane account" registers, and "Open the browser again" registers again', async () => {
    const user = userEvent.setup();
    const account = fakeAccount();
    renderGate();
    await user.click(await screen.findByRole('button', { name: 'Create a Corvane account' }));
    expect(account.signIn.mock.calls).toEqual([['register']]);
    expect(await screen.findByRole('status')).toHaveTextContent(REGISTER_PENDING);
    const again = screen.getByRole('button', { name: 'Open the browser again' });
    expect(again).toHaveClass('corvane-ui-button corvane-ui-button--secondary', { exact: true });
    expect(again.parentElement).toHaveClass('account-gate-actions');

    await user.click(again);
    expect(account.signIn.mock.calls).toEqual([['register'], ['register']]);
    expect(screen.getByRole('status')).toHaveTextContent(REGISTER_PENDING);
  });

  test.each([
    ['an empty text', '', 'Could not open your browser.'],
    ['a text', 'Could not open the login page: no browser is set up.', 'Could not open the login page: no browser is set up.'],
    ['an Error', new Error('Sign-in is already under way.'), 'Sign-in is already under way.'],
    ['an Error without a message', new Error(''), 'Could not open your browser.'],
    ['nothing', undefined, 'Could not open your browser.'],
  ])('a start that fails with %s shows it in the problem line', async (_name, failure, shown) => {
    const user = userEvent.setup();
    const account = fakeAccount();
    account.signIn.mockImplementation(() => Promise.reject(failure));
    renderGate();
    await user.click(await screen.findByRole('button', { name: 'Sign in with Corvane' }));
    const problem = await screen.findByRole('alert');
    expect(problem).toHaveTextContent(shown, { normalizeWhitespace: false });
    expect(problem).toHaveClass('account-gate-problem');
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByRole('button', { name: 'Sign in with Corvane' })).toBeEnabled();
  });

  test('the next press clears the problem before its own call', async () => {
    const user = userEvent.setup();
    const account = fakeAccount();
    account.signIn.mockImplementationOnce(() => Promise.reject('No browser.'));
    renderGate();
    await user.click(await screen.findByRole('button', { name: 'Create a Corvane account' }));
    await screen.findByRole('alert');
    const slow = deferred();
    account.signIn.mockImplementationOnce(() => slow.promise);
    await user.click(screen.getByRole('button', { name: 'Create a Corvane account' }));
    expect(screen.queryByRole('alert')).toBeNull();
    await act(async () => slow.resolve(null));
    expect(screen.getByRole('status')).toHaveTextContent(REGISTER_PENDING);
  });

  test('a failed start in the started form keeps the status line and adds the problem below it', async () => {
    const user = userEvent.setup();
    const account = fakeAccount();
    renderGate();
    const problem = await startThenFailAgain(user, account);
    const status = screen.getByRole('status');
    expect(status).toHaveTextContent(SIGNIN_PENDING);
    expect(status.compareDocumentPosition(problem) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(account.signIn.mock.calls).toEqual([[], []]);
  });

  test('a signed-in status ends the started form and clears the problem', async () => {
    const user = userEvent.setup();
    const account = fakeAccount();
    renderGate();
    await startThenFailAgain(user, account);

    await sessionChanged(account, SIGNED_IN);
    expect(screen.queryByRole('dialog')).toBeNull();

    await sessionChanged(account, SIGNED_OUT);
    const dialog = await card(AGAIN_TITLE);
    expect(within(dialog).queryByRole('status')).toBeNull();
    expect(within(dialog).queryByRole('alert')).toBeNull();
    expect(within(dialog).getByRole('button', { name: 'Sign in with Corvane' })).toBeInTheDocument();
  });

  test('overlapping status calls: the last answer to arrive wins', async () => {
    const first = deferred();
    const second = deferred();
    const account = fakeAccount(() => first.promise);
    renderGate({ strict: false });
    await act(async () => {});
    expect(account.status).toHaveBeenCalledTimes(1);
    account.answer = () => second.promise;
    await act(async () => window.dispatchEvent(new Event('tolven-account')));
    await act(async () => second.resolve(SIGNED_OUT));
    await card(FIRST_TITLE);
    await act(async () => first.resolve(SIGNED_IN));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(studio()).toBeInTheDocument();
  });

  test('unmounting stops following the session', async () => {
    const account = fakeAccount(SIGNED_IN);
    const { unmount } = renderGate({ strict: false });
    await screen.findByRole('button', { name: 'Shots 0' });
    expect(account.status).toHaveBeenCalledTimes(1);
    unmount();
    window.dispatchEvent(new Event('tolven-account'));
    expect(account.status).toHaveBeenCalledTimes(1);
  });

  test.each([
    ['no bridge', () => {}],
    ['a bridge without an account object', () => installBridge({})],
  ])('with %s the children render at once and nothing else', (_name, setUp) => {
    setUp();
    const { container } = renderGate();
    expect(studio()).toBeInTheDocument();
    expect(container.querySelector('.account-gate')).toBeNull();
    expect(container.children).toHaveLength(1);
  });
});
