import { useCallback, useEffect, useRef, useState } from 'react';
import { Button, ProductLogo } from '../kit/index.js';
import { nativeAccount } from './client.js';
import { failureText } from './failure.js';

const SIGNED_OUT = Object.freeze({ signedIn: false });

const PENDING_TEXT = {
  register: 'Create your account in the browser. Once your email is verified, TOLVEN Studio opens.',
  signin: 'Finish signing in in your browser. TOLVEN Studio opens as soon as you are done.',
};

// Stands in front of the studio until the user is signed in to Corvane. Once the studio has been
// shown it stays mounted: a later sign-out only lays the card over it, so no work is lost.
export function AccountGate({ children }) {
  const account = nativeAccount();
  const [accountStatus, setAccountStatus] = useState(null);
  const [entered, setEntered] = useState(false);
  const [pendingMode, setPendingMode] = useState(null);
  const [problem, setProblem] = useState('');
  const mounted = useRef(false);

  useEffect(() => {
    if (!account) return undefined;
    mounted.current = true;
    const refreshStatus = () => {
      Promise.resolve()
        .then(() => account.status())
        .then(
          (status) => {
            if (!mounted.current) return;
            if (status === null || typeof status !== 'object') {
              setAccountStatus(SIGNED_OUT);
              return;
            }
            setAccountStatus(status);
            if (status.signedIn === true) {
              setEntered(true);
              setPendingMode(null);
              setProblem('');
            }
          },
          () => {
            if (mounted.current) setAccountStatus(SIGNED_OUT);
          },
        );
    };
    refreshStatus();
    window.addEventListener('tolven-account', refreshStatus);
    return () => {
      mounted.current = false;
      window.removeEventListener('tolven-account', refreshStatus);
    };
  }, [account]);

  const startSignIn = useCallback(
    (mode) => {
      setProblem('');
      Promise.resolve()
        .then(() => (mode === 'register' ? account.signIn('register') : account.signIn()))
        .then(
          () => {
            if (mounted.current) setPendingMode(mode);
          },
          (failure) => {
            if (mounted.current) setProblem(failureText(failure) || 'Could not open your browser.');
          },
        );
    },
    [account],
  );

  if (!account) return children;

  const signedOut = accountStatus !== null && accountStatus.signedIn !== true;

  return (
    <>
      {entered ? children : null}
      {!entered && !signedOut ? <div className="account-gate" aria-busy="true" /> : null}
      {signedOut ? (
        <div className="account-gate" role="dialog" aria-modal="true" aria-labelledby="account-gate-title">
          <div className="account-gate-card">
            <ProductLogo className="account-gate-logo" />
            <h1 id="account-gate-title">{entered ? 'Sign in again to keep working' : 'Sign in to TOLVEN Studio'}</h1>
            <p className="account-gate-lead">
              Use your Corvane account. Your browser opens to sign you in, Google included, and brings you back here.
            </p>
            {pendingMode ? (
              <>
                <p className="account-gate-status" role="status">
                  {pendingMode === 'register' ? PENDING_TEXT.register : PENDING_TEXT.signin}
                </p>
                <div className="account-gate-actions">
                  <Button variant="secondary" onClick={() => startSignIn(pendingMode)}>
                    Open the browser again
                  </Button>
                </div>
              </>
            ) : (
              <div className="account-gate-actions">
                <Button variant="primary" onClick={() => startSignIn('signin')}>
                  Sign in with Corvane
                </Button>
                <Button variant="secondary" onClick={() => startSignIn('register')}>
                  Create a Corvane account
                </Button>
              </div>
            )}
            {problem ? (
              <p className="account-gate-problem" role="alert">
                {problem}
              </p>
            ) : null}
          </div>
        </div>
      ) : null}
    </>
  );
}
