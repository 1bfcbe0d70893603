// The text of a failure: the bridge rejects with Errors for the proxy calls and with bare texts
// for the account calls, so both shapes are read.
export function failureText(failure) {
  if (failure == null) return '';
  if (typeof failure === 'object' && failure.message != null) return String(failure.message);
  return String(failure);
}
