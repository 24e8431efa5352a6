// The outcome of an image write as the user reads it, from the backend's record:
//
//   { written: true, verified: bool, warning: null | { action: "eject" | "mount", detail: text } }
//
// Only the record decides: a write counts as done when `written` is exactly true,
// and only `verified` says whether it was read back (never the verify check box).

export function burnCompletion(result, t) {
  if (!result || typeof result !== 'object' || result.written !== true || typeof result.verified !== 'boolean') {
    throw new Error(t('burn.incompleteResult'));
  }
  const message = result.verified ? t('burn.writtenVerified') : t('burn.written');

  let warning = '';
  const failed = result.warning;
  if (failed !== undefined && failed !== null) {
    warning = failed.action === 'eject' ? t('burn.ejectWarning') : t('burn.mountWarning');
    const detail = failed.detail === undefined || failed.detail === null ? '' : String(failed.detail);
    if (detail !== '') warning += `\n${detail}`;
  }

  const notification = warning ? `${message}\n${warning}` : message;
  return { message, warning, notification };
}
